// The status card's news, in its one place under the buttons: what runs now and since when,
// how the last action ended, and each problem once.
import { el, put } from "./dom.js";
import { clock } from "./format.js";
import { explain, failureOf, hide, tell } from "./messages.js";
import { state } from "./page-state.js";

const NO_FAR_FOLDER = "No backup folder has been chosen yet.";

// The last action that failed: its source, its words, the program's sentence for it and the
// state it was about.
let actionNote = null;
// Actions running now: label -> start time.
export const running = new Map();

export function showBusy() {
  const parts = [...running].map(([label, since]) => `${label} since ${clock(since)}`);
  put(el.sBusy, "textContent", parts.join(" \u00b7 "));
  put(el.sBusy, "hidden", parts.length === 0);
}

// How the last action ended, while it still holds: `holds` says so of each status after it.
let doneHolds = null;
export function showDone(text, holds = null) {
  doneHolds = text ? holds : null;
  put(el.sDone, "textContent", text || "");
  put(el.sDone, "hidden", !text);
}

export function noteFailure(source, err) {
  const last = state.last;
  actionNote = {
    source,
    ...failureOf(err),
    running: last ? last.running === true : null,
    port: last ? last.port : null,
    problem: last ? problemOf(last) : "",
  };
  paintNews();
}

export function clearNews() {
  actionNote = null;
  showDone("");
  paintNews();
}

// The server's one problem: a data folder gone or damaged, a stopped server's reason not to
// start, or a running one the program cannot reach; "" for none.
function problemOf(st) {
  for (const key of ["data_problem", "start_problem", "unreachable"]) {
    if (typeof st[key] === "string" && st[key] !== "") return st[key];
  }
  return "";
}

// A message goes as soon as the state it describes is gone: a start that failed on a problem
// the card showed goes with that problem.
function stillTrue(note, st) {
  if (!st) return true;
  if (["start_server", "stop_server", "server", "clear_stale_lock"].includes(note.source)) {
    if (note.problem && problemOf(st) !== note.problem) return false;
    return note.running === null || st.running === note.running;
  }
  if (note.source === "change_port") return note.port === null || st.port === note.port;
  return true;
}

// The backups' one problem, the most urgent first: no recent backup at all, a failed run,
// then a far copy behind (from the folders themselves, so it outlives a restart).
// What to check for a backup folder that took no copy, by what the system said of it.
function farAdvice(words) {
  if (/denied|not permitted|read-only|EACCES|EPERM|EROFS/i.test(words)) {
    return "Check that this machine may write to the folder (its permissions, or the share's)";
  }
  if (/no space|not enough space|disk full|quota/i.test(words)) return "Make room in the folder";
  return "Check that this machine can reach the folder";
}

function backupProblem(st) {
  const run = runProblem(st);
  const late = typeof st.backup_late === "string" ? st.backup_late : "";
  const behind = typeof st.far_behind === "string" ? st.far_behind : "";
  if (late !== "") {
    const words = run && st.backup_error_kind === "backup" ? run.words : "";
    return { say: `${late}. Press Back up now; if it fails, send the details to support.`, words };
  }
  if (run && st.backup_error_kind !== "far") return run;
  if (behind !== "") {
    const words = st.backup_error_kind === "far" && st.backup_error !== behind ? st.backup_error : "";
    const say = /\?$/.test(behind)
      ? `${behind} Until it is back, the backups are on this machine only; what it missed is copied then.`
      : `${behind}: the backups are on this machine only. ${farAdvice(words)}; what it lacks is copied by itself.`;
    return { say, words };
  }
  return run;
}

function runProblem(st) {
  const text = typeof st.backup_error === "string" ? st.backup_error : "";
  if (text === "") return null;
  if (text === NO_FAR_FOLDER) {
    return { say: `${NO_FAR_FOLDER} Choose one under Backup folder below and press Save folder.`, words: "" };
  }
  if (/Is the server running/i.test(text) || /could not connect to server|connection to server/i.test(text)) {
    // Said of a server that was not running then; it is no news while it runs.
    if (st.running) return null;
    return { say: "The last backup found no server to back up. Press Start, then Back up now.", words: text };
  }
  if (typeof st.backup_error_plain === "string" && st.backup_error_plain !== "") {
    return { say: st.backup_error_plain, words: text };
  }
  if (st.backup_error_kind === "far") {
    return {
      say: `The last backup is on this machine only: it could not be copied to the backup folder. ${farAdvice(text)}; the next backup tries again.`,
      words: text,
    };
  }
  return { say: "The last backup failed. Press Back up now to try again; if it fails again, send the details to support.", words: text };
}

// A line of the program's that carries a tool's or the server's words: its own sentence for
// the headline, the words for Details, and whether it is about the backup folder's copy.
function splitWords(text) {
  const whole = String(text);
  const far = /^The backup folder's copy of the log is behind/.test(whole);
  let m = /^(.*?): the server (?:says|could not archive) (.*)$/s.exec(whole);
  if (m) return { say: `${m[1]}.`, words: whole, whole, far };
  m = /^(Streaming to the backup folder stopped) \((.*)\); (.*?)(?: Archiving still .*)?$/s.exec(whole);
  if (m) return { say: `${m[1]}; ${m[3]}`, words: m[2], whole, far };
  m = /^(The backup folder's copy of the log is behind)(?: \([^)]*\))?: (.*)$/s.exec(whole);
  if (m) return { say: `${m[1]}.`, words: m[2].replace(/\?\.$/, "?"), whole, far };
  return { say: whole, words: "", whole, far };
}

export function paintNews() {
  const st = state.last;
  if (actionNote && !stillTrue(actionNote, st)) actionNote = null;
  if (st && doneHolds && !doneHolds(st)) showDone("");

  // A data folder gone or damaged, a stopped server's reason not to start, or a running one
  // the program cannot reach: one of them, the first that holds.
  const dataProblem = st && typeof st.data_problem === "string" ? st.data_problem : "";
  const problem =
    dataProblem !== ""
      ? dataProblem
      : st && typeof st.start_problem === "string"
        ? st.start_problem
        : st && typeof st.unreachable === "string"
          ? st.unreachable
          : "";
  const startWords = actionNote && actionNote.source !== "backup_now" ? actionNote.words : "";
  // A failed start says the same as the stopped server's problem, and more: the problem
  // is shown once, with the start's words behind Details.
  const merged = problem !== "" && startWords.includes(problem);

  if (actionNote && !merged) {
    const e = explain(actionNote.source, actionNote);
    tell(el.sWhy, e.say, e.words);
  } else {
    hide(el.sWhy);
  }

  // Behind Details: what pg_ctl says of a damaged data folder, and a failed start's words.
  const toolWords = [dataProblem !== "" ? st.data_problem_words || "" : "", merged ? startWords : ""]
    .filter((w) => typeof w === "string" && w.trim() !== "")
    .join("\n\n");
  if (problem !== "") tell(el.sProblem, problem, toolWords);
  else hide(el.sProblem);
  // Restore is the one way back for a data folder that is gone.
  put(el.sRestoreFix, "hidden", dataProblem === "");
  put(el.sRestoreFix, "disabled", state.restoring);
  put(el.sClearLock, "hidden", dataProblem !== "" || !(st && st.stale_lock === true));
  put(el.sClearLock, "disabled", state.busy.has(el.sClearLock));

  const bp = st ? backupProblem(st) : null;
  const sameAsAction = bp && actionNote && actionNote.words === st.backup_error;
  // The backup folder's trouble is one cause: the log's copy behind and the stream stopped
  // go behind the same Details, not into boxes of their own.
  const farTrouble = !!bp && (typeof st.far_behind === "string" || st.backup_error_kind === "far");
  const pp = st && Array.isArray(st.protection_problems) ? st.protection_problems.map(splitWords) : [];
  const farLines = farTrouble ? pp.filter((p) => p.far) : [];
  const sn = st && typeof st.stream_note === "string" && st.stream_note !== "" ? splitWords(st.stream_note) : null;
  if (bp && !sameAsAction) {
    const more = [...farLines.map((p) => p.whole), ...(farTrouble && sn ? [sn.whole] : [])];
    tell(el.sBwhy, bp.say, [bp.words, ...more].filter((w) => w).join("\n\n"));
  } else hide(el.sBwhy);

  // A gap in the WAL archive: restores cannot pass it until the moment it names.
  const gap = st && typeof st.archive_gap === "string" ? st.archive_gap : "";
  if (gap !== "") tell(el.sGap, gap, "");
  else hide(el.sGap);
  // Continuous protection: what is wrong with it in red, and the offer to switch it on.
  const own = pp.filter((p) => !farLines.includes(p));
  if (own.length > 0) {
    tell(el.sPwhy, own.map((p) => p.say).join(" "), own.filter((p) => p.words).map((p) => p.words).join("\n\n"));
  } else hide(el.sPwhy);
  // Why the stream to the backup folder does not run: plain, archiving still protects.
  // Beside it, what the owner is told of the backup folder's record: that it was made again,
  // that the folder holds another database's base backups, and that it keeps no access list
  // of its own for the copies.
  const notes = [st && st.unclean_end, st && st.far_foreign_note, st && st.ledger_note, st && st.far_open].filter(
    (t) => typeof t === "string" && t !== "",
  );
  if (sn && !farTrouble) tell(el.sSnote, [sn.say, ...notes].join(" "), sn.words);
  else if (notes.length > 0) tell(el.sSnote, notes.join(" "), "");
  else hide(el.sSnote);
  if (st && st.protection_switch_on === true && dataProblem === "") {
    tell(el.sPoff, "Continuous protection is off: a lost disk would lose every sale since the last nightly backup. Switching it on restarts the server for a few seconds, so the tills wait that long; without a click it is switched on at the next backup hour.", "");
  } else {
    hide(el.sPoff);
  }
  put(el.sProtectOn, "disabled", state.busy.has(el.sProtectOn));
}
