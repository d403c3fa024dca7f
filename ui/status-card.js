// The status card of an installed server: painted from each status, with its buttons. Which
// of the page's cards shows is decided here too, from the same status.
import { backupRows } from "./backup-rows.js";
import { browseInto, digitsOnly } from "./boxes.js";
import { el, put, span } from "./dom.js";
import { DASH, sizeText } from "./format.js";
import { KEPT_DATABASES, loadKept } from "./kept.js";
import { clearNews, noteFailure, paintNews, running, showBusy, showDone } from "./news.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { showDefaults } from "./wizard.js";

export function paint(st) {
  if (!st) return;
  state.last = st;
  const tillsShown = state.tillsShown;
  const installed = st.installed === true;
  put(el.tills, "hidden", !tillsShown);
  put(el.wizard, "hidden", tillsShown || installed);
  put(el.card, "hidden", tillsShown || !installed);

  if (!installed) {
    // Offer the default data folder once; never replace what the user typed.
    if (el.wData.value === "") el.wData.value = st.data_dir;
    showDefaults();
    return;
  }

  // A server whose data folder is gone, or that the tills cannot reach on its port, is not
  // up, whatever the service says.
  const damaged = typeof st.data_problem === "string" && st.data_problem !== "";
  const unreachable = typeof st.unreachable === "string" && st.unreachable !== "";
  const stateWord = st.running !== true ? st.state
    : damaged ? "Running without its files"
      : unreachable ? "Not reachable on its port" : st.state;
  put(el.sState, "textContent", stateWord);
  const up = st.running === true && !damaged && !unreachable;
  if (el.sState.classList.contains("up") !== up) el.sState.classList.toggle("up", up);
  if (el.sState.classList.contains("down") === up) el.sState.classList.toggle("down", !up);
  put(el.sPort, "textContent", String(st.port));
  put(el.sData, "textContent", st.data_dir);
  put(el.sClients, "textContent", st.clients == null ? DASH : String(st.clients));

  put(el.sStart, "disabled", st.running === true || state.busy.has(el.sStart));
  put(el.sStop, "disabled", st.running !== true || state.busy.has(el.sStop));
  // Pressing Start on a folder that is gone can only fail: Restore is the way.
  if (damaged) put(el.sStart, "disabled", true);
  // One main action: Restore while the data folder is gone, Start while the server is down,
  // else none stands out.
  const startMain = !up && !damaged;
  if (el.sStart.classList.contains("primary") !== startMain) el.sStart.classList.toggle("primary", startMain);
  if (el.sProblem.classList.contains("bad") !== damaged) {
    el.sProblem.classList.toggle("bad", damaged);
    el.sProblem.classList.toggle("warn", !damaged);
  }
  // The question before a stop goes once there is nothing left to stop.
  if (!up) put(el.sAsk, "hidden", true);

  if (!state.portTouched) put(el.sNewPort, "value", String(st.port));

  put(el.sProtect, "textContent", typeof st.protection === "string" && st.protection !== "" ? st.protection.split(": ")[0] : DASH);
  const guarded = !(Array.isArray(st.protection_problems) && st.protection_problems.length > 0) && st.protection_switch_on !== true;
  if (el.sProtect.classList.contains("bad") === guarded) el.sProtect.classList.toggle("bad", !guarded);
  put(el.sBdir, "textContent", st.backup_dir ? st.backup_dir : DASH + " not chosen " + DASH);
  put(el.sBlast, "textContent", st.last_backup == null ? "None yet" : st.last_backup);
  const late = typeof st.backup_late === "string";
  if (el.sBlast.classList.contains("late") !== late) el.sBlast.classList.toggle("late", late);
  put(el.sBcheck, "hidden", !(st.last_backup != null && st.last_backup_checked === true));
  put(el.sBcount, "textContent", String(st.backup_count));
  const runLine = typeof st.backup_running === "string" ? st.backup_running : "";
  put(el.sBrun, "textContent", runLine);
  put(el.sBrun, "hidden", runLine === "");
  if (!state.keptAsked && !tillsShown) {
    state.keptAsked = true;
    loadKept(KEPT_DATABASES);
  }
  put(el.sBlocal, "textContent", st.local_backup_dir ? `on this machine, in ${st.local_backup_dir}` : "");

  if (!state.bdirTouched) put(el.sNewBdir, "value", st.backup_dir);
  if (!tillsShown) showPlaces(st);

  paintNews();
}

// What each folder holds ("This machine: 14, newest …"), read from the list of backups
// again for each change the status reports and at most once a status pass otherwise (a
// folder that comes back is counted again at once), never with every status (the stream's
// moment comes twice a second), and one list at a time: a far folder on a share that does
// not answer holds one worker, not one per status.
const PLACES_EVERY_MS = 5000;
let placesKey = null;
let placesAt = 0;
let placesAsking = false;
const placesKeyOf = (st) => JSON.stringify([st.backup_count, st.last_backup, st.backup_dir, st.far_behind ?? null]);
async function showPlaces(st) {
  const key = placesKeyOf(st);
  if (placesAsking || (key === placesKey && Date.now() - placesAt < PLACES_EVERY_MS)) return;
  placesKey = key;
  placesAt = Date.now();
  placesAsking = true;
  let list = [];
  try {
    list = await bridge.invoke("list_dumps", {});
  } catch {
    list = null;
  }
  placesAsking = false;
  // The backups changed meanwhile: the next status asks again.
  const last = state.last;
  if (last && placesKeyOf(last) !== key) placesKey = null;
  // No backups anywhere yet: the count and "None yet" say it already.
  if (!Array.isArray(list) || list.length === 0) {
    put(el.sBplaces, "hidden", true);
    return;
  }
  const line = (label, folder) => {
    const here = list.filter((d) => d.folder === folder);
    const newest = here.find((d) => !d.future);
    if (here.length === 0) return `${label}: none found`;
    return `${label}: ${here.length}` + (newest ? `, newest ${newest.date}` : "");
  };
  const lines = [line("This machine", "local")];
  if (st.backup_dir) lines.push(line("Backup folder", "far"));
  el.sBplaces.replaceChildren(...lines.map((l) => span("place", l)));
  put(el.sBplaces, "hidden", false);
}

// Resolves true once a status has been painted, false when none came.
export function refresh() {
  return bridge.invoke("status", {}).then(
    (st) => {
      paint(st);
      return true;
    },
    () => false,
  );
}

// Shared procedure of the status card's buttons: says what runs and since when, then how
// it ended in one line, or the problem in the one place for problems.
// `holds` says of each later status whether the done line is still true.
async function act(button, command, args, doing, done, holds = null) {
  clearNews();
  state.busy.add(button);
  button.disabled = true;
  const key = doing;
  running.set(key, new Date());
  showBusy();
  let ok = true;
  let result = null;
  try {
    result = await bridge.invoke(command, args);
  } catch (err) {
    ok = false;
    noteFailure(command, err);
  }
  running.delete(key);
  showBusy();
  state.busy.delete(button);
  // Start and Stop take their state from the refresh, so neither is offered for a moment
  // in the state it has just left; the others are free again at once.
  const byState = button === el.sStart || button === el.sStop;
  if (!byState) button.disabled = false;
  if (!(await refresh()) && byState) button.disabled = false;
  if (ok && done) {
    let line = "";
    try {
      line = await done(result);
    } catch {
      line = "";
    }
    showDone(line, holds);
  }
  return ok;
}

async function backupLine() {
  let list = [];
  try {
    list = await bridge.invoke("list_dumps", {});
  } catch {
    list = [];
  }
  const all = Array.isArray(list) ? list : [];
  const newest = backupRows(all)[0];
  if (!newest) return "Backup done.";
  const last = state.last;
  const where = newest.places.includes("far") && last && last.backup_dir
    ? `copied to ${last.backup_dir}`
    : "kept on this machine only";
  return `Backup done: ${sizeText(newest.size)}, ${where}.`;
}

export function wireStatusCard() {
  const upNow = (st) => st.running === true && !st.data_problem;
  const startLine = () => (state.last && upNow(state.last) ? "The server is running." : "");
  el.sStart.addEventListener("click", () =>
    act(el.sStart, "start_server", {}, "Starting\u2026", startLine, upNow),
  );
  function stopNow() {
    put(el.sAsk, "hidden", true);
    act(el.sStop, "stop_server", {}, "Stopping\u2026", () =>
      state.last && !state.last.running ? "The server is stopped: the tills cannot work until you press Start." : "",
    (st) => st.running !== true);
  }
  el.sStop.addEventListener("click", () => {
    const last = state.last;
    const n = last && typeof last.clients === "number" ? last.clients : 0;
    if (n > 0) {
      el.sAskText.textContent =
        (n === 1 ? "1 till is connected and will stop working." : `${n} tills are connected and will stop working.`) +
        " Stop the server anyway?";
      showDone("");
      put(el.sAsk, "hidden", false);
      el.sAskNo.focus();
      return;
    }
    stopNow();
  });
  el.sAskYes.addEventListener("click", stopNow);
  el.sAskNo.addEventListener("click", () => put(el.sAsk, "hidden", true));

  el.sBackup.addEventListener("click", () =>
    act(el.sBackup, "backup_now", {}, "Backing up\u2026", backupLine,
      (st) => !st.backup_error && !st.far_behind && !st.backup_late),
  );
  el.sProtectOn.addEventListener("click", () =>
    act(el.sProtectOn, "switch_protection_on", {}, "Restarting the server to switch protection on\u2026", () => "Continuous protection is on.",
      (st) => st.protection_switch_on !== true && !(Array.isArray(st.protection_problems) && st.protection_problems.length)),
  );
  el.sClearLock.addEventListener("click", () =>
    act(el.sClearLock, "clear_stale_lock", {}, "Clearing the lock file\u2026", startLine, upNow),
  );
  // The main folder button opens the backups; the server's own files are one step away.
  el.sFolder.addEventListener("click", () => {
    bridge.invoke("open_backup_folder", {}).catch(() => {});
  });
  el.sRestoreFix.addEventListener("click", () => el.sRestore.click());
  el.sDataFolder.addEventListener("click", () => {
    bridge.invoke("open_data_folder", {}).catch(() => {});
  });
  function changePort() {
    state.portTouched = false;
    const port = Number(el.sNewPort.value);
    act(el.sChangePort, "change_port", { port }, "Changing the port\u2026", () =>
      state.last && state.last.port === port ? `Port is now ${port}: set the tills to ${port}.` : "",
    (st) => st.port === port);
  }
  el.sChangePort.addEventListener("click", changePort);
  el.sNewPort.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !el.sChangePort.disabled) {
      e.preventDefault();
      changePort();
    }
  });
  el.sChangeBdir.addEventListener("click", () => {
    state.bdirTouched = false;
    const dir = el.sNewBdir.value;
    act(el.sChangeBdir, "set_backup_dir", { dir }, "Saving the backup folder\u2026", () =>
      state.last && state.last.backup_dir ? `Backups are copied to ${state.last.backup_dir} from now on.` : "",
    (st) => st.backup_dir !== "" && !st.far_behind);
  });
  el.sNewPort.addEventListener("input", () => {
    digitsOnly(el.sNewPort);
    state.portTouched = true;
  });
  el.sNewBdir.addEventListener("input", () => {
    state.bdirTouched = true;
  });
  el.sBrowse.addEventListener("click", async () => {
    if (await browseInto(el.sNewBdir)) state.bdirTouched = true;
  });
}
