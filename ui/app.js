// Control page of Tarvik DB Server: the entry that sets the page up and wires its parts to
// the program (program.js says what the shell provides).
//
// The page keeps no state of its own beyond what its boxes show, the two "touched" flags and
// what it tells the owner: what runs now, how the last action ended, and each problem once,
// in one place under the buttons.
import { el } from "./dom.js";
import { makeMessageBox } from "./messages.js";
import { noteFailure, showDone } from "./news.js";
import { bridge } from "./program.js";
import { wireQuitAsk } from "./quit-ask.js";
import { wireRestoreDialog } from "./restore-dialog.js";
import { followMoments, wireRestoreMoment } from "./restore-moment.js";
import { paint, refresh, wireStatusCard } from "./status-card.js";
import { wireTills } from "./tills.js";
import { wireWizard } from "./wizard.js";

document.querySelectorAll(".msg").forEach(makeMessageBox);

wireRestoreDialog();
wireRestoreMoment();
wireWizard();
wireTills();
wireStatusCard();
wireQuitAsk();

// Events from the program.
bridge.listen("status", (st) => {
  paint(st);
  followMoments();
});
// The tray's Start or Stop has ended: its failure is about the state read after it.
bridge.listen("server-changed", async (failed) => {
  showDone("");
  await refresh();
  if (typeof failed === "string" && failed !== "") noteFailure("server", failed);
  // A failure with the program's own sentence comes as {error, plain}.
  else if (failed && typeof failed.error === "string") {
    noteFailure("server", Object.assign(new Error(failed.error), { plain: String(failed.plain || "") }));
  }
});
bridge.listen("focus-port", () => {
  el.sNewPort.focus();
  el.sNewPort.select();
});

refresh();
