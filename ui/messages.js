// Telling the owner: one plain sentence in a message box, and the tool's own words behind
// "Details" with a Copy button.
import { put } from "./dom.js";

export function copyText(text, button) {
  const done = () => {
    button.textContent = "Copied";
    setTimeout(() => (button.textContent = "Copy"), 1500);
  };
  const byHand = () => {
    const area = document.createElement("textarea");
    area.value = text;
    document.body.appendChild(area);
    area.select();
    try {
      document.execCommand("copy");
    } catch {
      // nothing more to try: the words stay selectable in the box
    }
    area.remove();
    done();
  };
  if (navigator.clipboard && navigator.clipboard.writeText) {
    navigator.clipboard.writeText(text).then(done, byHand);
  } else {
    byHand();
  }
}

export function makeMessageBox(box) {
  const say = document.createElement("p");
  say.className = "say";
  const details = document.createElement("details");
  details.className = "words";
  const summary = document.createElement("summary");
  summary.textContent = "Details";
  const pre = document.createElement("pre");
  const copy = document.createElement("button");
  copy.type = "button";
  copy.className = "copy";
  copy.textContent = "Copy";
  copy.addEventListener("click", () => copyText(pre.textContent, copy));
  details.append(summary, pre, copy);
  // Opened, the tool's words and their Copy button come into view.
  details.addEventListener("toggle", () => {
    if (details.open && typeof box.scrollIntoView === "function") box.scrollIntoView({ block: "nearest" });
  });
  box.prepend(say, details);
}

// Shows a sentence in a message box; the tool's words go behind "Details" when they add
// anything to it.
export function tell(box, say, words) {
  const w = typeof words === "string" && words.trim() !== "" && words.trim() !== say ? words : "";
  put(box.querySelector(".say"), "textContent", say);
  const details = box.querySelector("details");
  put(details.querySelector("pre"), "textContent", w);
  put(details, "hidden", w === "");
  if (w === "" && details.open) details.open = false;
  const said = words || say;
  if (box.dataset.words !== said) box.dataset.words = said;
  put(box, "hidden", false);
}

export function hide(box) {
  put(box, "hidden", true);
  if ("words" in box.dataset) delete box.dataset.words;
}

// What each action's failure means, in a sentence, when the program gave none of its own.
const FAILED = {
  start_server: "The server did not start. Open Details to see what it said, put that right, then press Start again.",
  stop_server: "The server did not stop. Press Stop again; if it still runs, restart this machine.",
  server: "The tray could not start or stop the server. Open Details to see what it said.",
  backup_now: "The backup did not finish. Press Back up now to try again; if it fails again, send the details to support.",
  change_port: "The port was not changed: the server and the tills still use the old port.",
  set_backup_dir: "The backup folder was not saved. Check that this machine can reach it, then press Save folder again.",
  clear_stale_lock: "The leftover lock file was not cleared. Open Details to see why.",
  switch_protection_on: "Continuous protection was not switched on. Open Details to see why; the next backup hour tries again.",
  run_install: "Install did not finish, and what it had done was taken back. Put right what Details says, then press Install again.",
  restore_dump: "The restore did not finish. The database pos was not changed.",
  list_dumps: "The list of backups could not be read.",
  kept: "The replaced databases could not be listed or removed.",
  restore_moment: "The restore did not finish. Open Details to see what happened to the data folder.",
  list_moments: "The base backups and the archive could not be read.",
  kept_folders: "The data folders kept aside could not be listed or removed.",
  change_till_password: "The tills' password was not changed; the tills keep the one they have.",
};

// A failure as the bridge hands it over: all its words, and the program's own sentence for
// the owner when it has one ("" when not).
export function failureOf(err) {
  if (typeof err === "string") return { words: err, plain: "" };
  if (err instanceof Error) {
    return { words: err.message, plain: typeof err.plain === "string" ? err.plain : "" };
  }
  return { words: String(err), plain: "" };
}

// The sentence shown for a failure of `source`: the program's own, else the action's, else
// the words themselves; the words go behind Details.
export function explain(source, failure) {
  return { say: failure.plain || FAILED[source] || failure.words, words: failure.words };
}

export function tellFailure(box, source, err) {
  const e = explain(source, failureOf(err));
  tell(box, e.say, e.words);
}
