// Control page of Tarvik DB Server.
//
// The program sets up window.tarvik before this script runs:
//   invoke(command, args) -> Promise of the JSON result; rejects with the error text
//   listen(eventName, handler)
//   pickFolder() -> Promise of a folder path, or null when the dialog was cancelled
//
// The page keeps no state of its own beyond what its boxes show, the two "touched" flags and
// what it tells the owner: what runs now, how the last action ended, and each problem once,
// in one place under the buttons.
(function () {
  "use strict";

  const DASH = "\u2014";
  const BLANK_BACKUP_MESSAGE =
    "Choose a folder for the backups. A folder on this machine dies with this machine.";
  const NO_FAR_FOLDER = "No backup folder has been chosen yet.";

  // The install's steps in the order they run; the firewall step only when it is ticked.
  const INSTALL_STEPS = [
    "Prepare the backup folder",
    "Create the database folder",
    "Start the database once",
    "Create the role and the database",
    "Stop the database",
    "Write the settings files",
    "Install the Windows service",
    "Start the service",
    "Open the port in Windows Firewall",
  ];

  const bridge = window.tarvik;
  const $ = (id) => document.getElementById(id);

  const el = {
    wizard: $("wizard"),
    wPort: $("w-port"),
    wData: $("w-data"),
    wDataBrowse: $("w-dbrowse"),
    wBackup: $("w-backup"),
    wBrowse: $("w-browse"),
    wFw: $("w-fw"),
    wGo: $("w-go"),
    wSteps: $("w-steps"),
    wWhy: $("w-why"),
    wDefaults: $("w-defaults"),
    wAdvanced: $("w-advanced"),
    tills: $("tills"),
    tHost: $("t-host"),
    tAddrs: $("t-addrs"),
    tPort: $("t-port"),
    tDb: $("t-db"),
    tRole: $("t-role"),
    tPassword: $("t-password"),
    tOk: $("t-ok"),
    card: $("statusCard"),
    sState: $("s-state"),
    sPort: $("s-port"),
    sData: $("s-data"),
    sClients: $("s-clients"),
    sBdir: $("s-bdir"),
    sBlast: $("s-blast"),
    sBcheck: $("s-bcheck"),
    sBcount: $("s-bcount"),
    sBrun: $("s-brun"),
    sKeptLabel: $("s-keptlabel"),
    sKept: $("s-kept"),
    sBlocal: $("s-blocal"),
    sBplaces: $("s-bplaces"),
    sDataFolder: $("s-datafolder"),
    sStart: $("s-start"),
    sStop: $("s-stop"),
    sFolder: $("s-folder"),
    sBackup: $("s-backup"),
    sAsk: $("s-ask"),
    sAskText: $("s-ask-text"),
    sAskYes: $("s-ask-yes"),
    sAskNo: $("s-ask-no"),
    sBusy: $("s-busy"),
    sDone: $("s-done"),
    sNewPort: $("s-newport"),
    sChangePort: $("s-changeport"),
    sNewBdir: $("s-newbdir"),
    sBrowse: $("s-browse"),
    sChangeBdir: $("s-changebdir"),
    sBwhy: $("s-bwhy"),
    sGap: $("s-gap"),
    sProtect: $("s-protect"),
    sPwhy: $("s-pwhy"),
    sSnote: $("s-snote"),
    sPoff: $("s-poff"),
    sProtectOn: $("s-protecton"),
    sProblem: $("s-problem"),
    sClearLock: $("s-clearlock"),
    sWhy: $("s-why"),
    sRestore: $("s-restore"),
    restore: $("restore"),
    rList: $("r-list"),
    rNone: $("r-none"),
    rLoss: $("r-loss"),
    rConfirmRow: $("r-confirmrow"),
    rConfirm: $("r-confirm"),
    rGo: $("r-go"),
    rClose: $("r-close"),
    rSteps: $("r-steps"),
    rWhy: $("r-why"),
    rDone: $("r-done"),
    rKept: $("r-kept"),
    rNoKept: $("r-nokept"),
    rKeptWhy: $("r-keptwhy"),
    mNone: $("m-none"),
    mBox: $("m-box"),
    mRange: $("m-range"),
    mLatest: $("m-latest"),
    mAt: $("m-at"),
    mTime: $("m-time"),
    mUpTo: $("m-upto"),
    mBad: $("m-bad"),
    mConfirm: $("m-confirm"),
    mGo: $("m-go"),
    mProgress: $("m-progress"),
    mKept: $("m-kept"),
    mNoKept: $("m-nokept"),
    mKeptWhy: $("m-keptwhy"),
  };

  // A box whose flag is set belongs to the user until its button is pressed.
  let portTouched = false;
  let bdirTouched = false;
  // Buttons whose command is still running: no repaint enables them before it ends.
  const busy = new Set();
  // The last status painted, for the questions asked before harm.
  let last = null;
  // After an install the tills' panel stays until the owner has read it.
  let tillsShown = false;
  // The owner had opened Advanced and an install folded it away.
  let advancedFolded = false;
  // The replaced databases are asked for once the card first shows, then after each
  // restore and removal.
  let keptAsked = false;

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err instanceof Error) return err.message;
    return String(err);
  }

  // A status comes every five seconds and usually says what the page already shows: only
  // what differs is touched, so an unchanged status costs no layout and no repaint.
  function put(node, key, value) {
    if (node[key] !== value) node[key] = value;
  }

  function clock(date) {
    return `${String(date.getHours()).padStart(2, "0")}:${String(date.getMinutes()).padStart(2, "0")}`;
  }

  // --- telling: one plain sentence, and the tool's own words behind "Details" ---------------

  function copyText(text, button) {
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
      } catch (_) {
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

  function makeMessageBox(box) {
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
  document.querySelectorAll(".msg").forEach(makeMessageBox);

  // Shows a sentence in a message box; the tool's words go behind "Details" when they add
  // anything to it.
  function tell(box, say, words) {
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

  function hide(box) {
    put(box, "hidden", true);
    if ("words" in box.dataset) delete box.dataset.words;
  }

  // The program's own sentences that already say what happened and what to do; the first
  // line of an answer that is one of them becomes the sentence shown.
  const PLAIN = [
    /^Port \d+ is already in use by another program/,
    /^A database server \(.*\) is running on this data folder/,
    /^The server's lock file .* was left behind/,
    /^The server's account may not write /,
    /already holds a database\. Pick an empty folder/,
    /is not empty\. Pick an empty folder/,
    /^Choose /,
    /^The backup folder is the folder this machine's own copy already uses/,
    /^The .* must be a full path/,
    /^A backup is already running\./,
    /^An install is already running/,
    /The database pos was not changed\.$/,
    /^That backup is no longer there/,
    /^Only a database a restore replaced/,
    /^Only a data folder a restore kept aside/,
    /^Nothing was changed: /,
    /^The restore failed \(.*\) and the data folder could not be put back/,
    /^The server is (Running|Changing…|Not installed), not stopped/,
    /^A till kept a table locked for more than/,
    /^The backup took longer than/,
    /^A (backup|restore) is running\. /,
    /^There is not enough free space on the drive of/,
  ];

  function plainLine(words) {
    for (let line of words.split("\n")) {
      // A step's message comes after its label.
      for (const label of INSTALL_STEPS) {
        if (line.startsWith(label + ": ")) line = line.slice(label.length + 2);
      }
      if (PLAIN.some((re) => re.test(line))) return line;
    }
    return "";
  }

  // What each action's failure means, in a sentence, when the program's words hold none.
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
  };

  function explain(source, err) {
    const words = errorText(err);
    const plain = plainLine(words);
    return { say: plain || FAILED[source] || words, words };
  }

  function tellFailure(box, source, err) {
    const e = explain(source, err);
    tell(box, e.say, e.words);
  }

  // --- the status card's news ------------------------------------------------------------

  // The last action that failed: its source, its words and the state it was about.
  let actionNote = null;
  // Actions running now: label -> start time.
  const running = new Map();

  function showBusy() {
    const parts = [...running].map(([label, since]) => `${label} since ${clock(since)}`);
    put(el.sBusy, "textContent", parts.join(" \u00b7 "));
    put(el.sBusy, "hidden", parts.length === 0);
  }

  function showDone(text) {
    put(el.sDone, "textContent", text || "");
    put(el.sDone, "hidden", !text);
  }

  function noteFailure(source, err) {
    actionNote = {
      source,
      words: errorText(err),
      running: last ? last.running === true : null,
      port: last ? last.port : null,
    };
    paintNews();
  }

  function clearNews() {
    actionNote = null;
    showDone("");
    paintNews();
  }

  // A message goes as soon as the state it describes is gone.
  function stillTrue(note, st) {
    if (!st) return true;
    if (["start_server", "stop_server", "server", "clear_stale_lock"].includes(note.source)) {
      return note.running === null || st.running === note.running;
    }
    if (note.source === "change_port") return note.port === null || st.port === note.port;
    return true;
  }

  // The backups' one problem, the most urgent first: no recent backup at all, a failed run,
  // then a far copy behind (from the folders themselves, so it outlives a restart).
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
        : `${behind}: the backups are on this machine only. Check that this machine can reach the folder; what it lacks is copied by itself.`;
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
    const plain = plainLine(text);
    if (plain) return { say: plain, words: text };
    if (st.backup_error_kind === "far") {
      return {
        say: "The last backup is on this machine only: it could not be copied to the backup folder. Check that this machine can reach the folder; the next backup tries again.",
        words: text,
      };
    }
    return { say: "The last backup failed. Press Back up now to try again; if it fails again, send the details to support.", words: text };
  }

  function paintNews() {
    const st = last;
    if (actionNote && !stillTrue(actionNote, st)) actionNote = null;

    // A stopped server's reason not to start, or a running one the program cannot reach.
    const problem =
      st && typeof st.start_problem === "string"
        ? st.start_problem
        : st && typeof st.unreachable === "string"
          ? st.unreachable
          : "";
    const startWords = actionNote && actionNote.source !== "backup_now" ? actionNote.words : "";
    // A failed start says the same as the stopped server's problem, and more: the problem
    // is shown once, with the start's words behind Details.
    const merged = problem !== "" && startWords.includes(problem);

    if (actionNote && !merged) {
      const e = explain(actionNote.source, actionNote.words);
      tell(el.sWhy, e.say, e.words);
    } else {
      hide(el.sWhy);
    }

    if (problem !== "") tell(el.sProblem, problem, merged ? startWords : "");
    else hide(el.sProblem);
    put(el.sClearLock, "hidden", !(st && st.stale_lock === true));
    put(el.sClearLock, "disabled", busy.has(el.sClearLock));

    const bp = st ? backupProblem(st) : null;
    const sameAsAction = bp && actionNote && actionNote.words === st.backup_error;
    if (bp && !sameAsAction) tell(el.sBwhy, bp.say, bp.words);
    else hide(el.sBwhy);

    // A gap in the WAL archive: restores cannot pass it until the moment it names.
    const gap = st && typeof st.archive_gap === "string" ? st.archive_gap : "";
    if (gap !== "") tell(el.sGap, gap, "");
    else hide(el.sGap);
    // Continuous protection: what is wrong with it in red, and the offer to switch it on.
    const pp = st && Array.isArray(st.protection_problems) ? st.protection_problems : [];
    if (pp.length > 0) tell(el.sPwhy, pp.join(" "), "");
    else hide(el.sPwhy);
    // Why the stream to the backup folder does not run: plain, archiving still protects.
    // With it, what the owner is told of the backup folder's record: that it was made again,
    // and that the folder holds another database's base backups.
    const sn = [st && st.far_foreign_note, st && st.stream_note, st && st.ledger_note]
      .filter((t) => typeof t === "string" && t !== "")
      .join(" ");
    if (sn !== "") tell(el.sSnote, sn, "");
    else hide(el.sSnote);
    if (st && st.protection_switch_on === true) {
      tell(el.sPoff, "Continuous protection is off: a lost disk would lose every sale since the last nightly backup. Switching it on restarts the server for a few seconds, so the tills wait that long; without a click it is switched on at the next backup hour.", "");
    } else {
      hide(el.sPoff);
    }
    put(el.sProtectOn, "disabled", busy.has(el.sProtectOn));
  }

  // --- painting ----------------------------------------------------------------------------

  function paint(st) {
    if (!st) return;
    last = st;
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

    put(el.sState, "textContent", st.state);
    const up = st.running === true;
    if (el.sState.classList.contains("up") !== up) el.sState.classList.toggle("up", up);
    if (el.sState.classList.contains("down") === up) el.sState.classList.toggle("down", !up);
    put(el.sPort, "textContent", String(st.port));
    put(el.sData, "textContent", st.data_dir);
    put(el.sClients, "textContent", st.clients == null ? DASH : String(st.clients));

    put(el.sStart, "disabled", st.running === true || busy.has(el.sStart));
    put(el.sStop, "disabled", st.running !== true || busy.has(el.sStop));
    // One main action: Start while the server is down, else none stands out.
    if (el.sStart.classList.contains("primary") === up) el.sStart.classList.toggle("primary", !up);
    // The question before a stop goes once there is nothing left to stop.
    if (!up) put(el.sAsk, "hidden", true);

    if (!portTouched) put(el.sNewPort, "value", String(st.port));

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
    if (!keptAsked && !tillsShown) {
      keptAsked = true;
      loadKept(KEPT_DATABASES);
    }
    put(el.sBlocal, "textContent", st.local_backup_dir ? `on this machine, in ${st.local_backup_dir}` : "");

    if (!bdirTouched) put(el.sNewBdir, "value", st.backup_dir);
    if (!tillsShown) showPlaces(st);

    paintNews();
  }

  // What each folder holds ("This machine: 14, newest …"), read from the list of backups
  // once for each change the status reports, never with every status, and one list at a
  // time: a far folder on a share that does not answer holds one worker, not one per status.
  let placesKey = null;
  let placesAsking = false;
  async function showPlaces(st) {
    const key = JSON.stringify([st.backup_count, st.last_backup, st.backup_dir]);
    if (key === placesKey || placesAsking) return;
    placesKey = key;
    placesAsking = true;
    let list = [];
    try {
      list = await bridge.invoke("list_dumps", {});
    } catch (_) {
      list = null;
    }
    placesAsking = false;
    // The backups changed meanwhile: the next status asks again.
    if (last && JSON.stringify([last.backup_count, last.last_backup, last.backup_dir]) !== key) placesKey = null;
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
  function refresh() {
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
  async function act(button, command, args, doing, done) {
    actionNote = null;
    showDone("");
    paintNews();
    busy.add(button);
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
    busy.delete(button);
    // Start and Stop take their state from the refresh, so neither is offered for a moment
    // in the state it has just left; the others are free again at once.
    const byState = button === el.sStart || button === el.sStop;
    if (!byState) button.disabled = false;
    if (!(await refresh()) && byState) button.disabled = false;
    if (ok && done) {
      let line = "";
      try {
        line = await done(result);
      } catch (_) {
        line = "";
      }
      showDone(line);
    }
    return ok;
  }

  async function browseInto(box) {
    let folder = null;
    try {
      folder = await bridge.pickFolder();
    } catch (_) {
      folder = null;
    }
    if (typeof folder !== "string" || folder === "") return false;
    box.value = folder;
    return true;
  }

  // --- the install wizard ------------------------------------------------------------------

  function digitsOnly(box) {
    const clean = box.value.replace(/\D+/g, "").slice(0, 5);
    if (clean !== box.value) box.value = clean;
  }

  function showDefaults() {
    put(el.wDefaults, "textContent", `port ${el.wPort.value || DASH}, data folder ${el.wData.value || DASH}`);
  }

  // Where this machine keeps its own copy: "backups" beside the data folder.
  function localBackupFolder(dataDir) {
    const sep = dataDir.includes("\\") ? "\\" : "/";
    const trimmed = dataDir.replace(/[\\/]+$/, "");
    const cut = Math.max(trimmed.lastIndexOf("\\"), trimmed.lastIndexOf("/"));
    if (cut < 0 || /^[A-Za-z]:$/.test(trimmed)) return trimmed + sep + "backups";
    return trimmed.slice(0, cut) + sep + "backups";
  }

  function sameFolder(a, b) {
    const norm = (p) => p.trim().replace(/[\\/]+$/, "").replace(/\//g, "\\").toLowerCase();
    return norm(a) !== "" && norm(a) === norm(b);
  }

  const LOCAL_AS_FAR =
    "That is the folder where this machine keeps its own copy, so there would be only one copy. Choose a share on another machine, a NAS, or a drive that leaves the building.";

  // Refusals the page can make at once, before anything is sent.
  function wizardRefusal() {
    if (el.wBackup.value.trim() === "") return BLANK_BACKUP_MESSAGE;
    if (sameFolder(el.wBackup.value, localBackupFolder(el.wData.value))) return LOCAL_AS_FAR;
    return "";
  }

  function stepItem(label, cls, mark) {
    const li = document.createElement("li");
    li.className = cls;
    li.append(span("mark", mark), document.createTextNode(label));
    return li;
  }

  const MARK = { ok: "\u2713", bad: "\u2715", run: "\u25B8", todo: "\u00B7", skip: "\u00B7" };

  function setStep(li, cls) {
    li.className = cls;
    li.querySelector(".mark").textContent = MARK[cls];
  }

  // Marks the first step still waiting as the one that runs now.
  function markRunning(list) {
    const next = [...list.children].find((li) => li.className === "todo");
    if (next) setStep(next, "run");
  }

  // A step's outcome: its line is ticked or crossed, and the next one runs.
  function passStep(list, step, box) {
    let li = [...list.children].find(
      (x) => x.textContent.slice(1) === step.label && (x.className === "run" || x.className === "todo"),
    );
    if (!li) {
      li = stepItem(step.label, "todo", MARK.todo);
      list.appendChild(li);
    }
    setStep(li, step.ok ? "ok" : "bad");
    if (step.ok) markRunning(list);
    else {
      for (const x of list.children) if (x.className === "run" || x.className === "todo") setStep(x, "skip");
      if (box) tellFailure(box, "run_install", step.error);
    }
  }

  async function install() {
    el.wGo.disabled = true;
    el.wSteps.replaceChildren();
    hide(el.wWhy);

    const refusal = wizardRefusal();
    if (refusal) {
      tell(el.wWhy, refusal, "");
      el.wGo.disabled = false;
      return;
    }

    const labels = el.wFw.checked ? INSTALL_STEPS : INSTALL_STEPS.slice(0, 8);
    el.wSteps.replaceChildren(...labels.map((l) => stepItem(l, "todo", MARK.todo)));
    markRunning(el.wSteps);
    // The steps need the room: Advanced folds while they run (its line still shows the port
    // and the data folder), and opens again when the install was refused before any step.
    if (el.wAdvanced.open) {
      advancedFolded = true;
      el.wAdvanced.open = false;
    }

    try {
      await bridge.invoke("run_install", {
        port: Number(el.wPort.value),
        dataDir: el.wData.value,
        backupDir: el.wBackup.value,
        openFirewall: el.wFw.checked,
      });
    } catch (err) {
      tellFailure(el.wWhy, "run_install", err);
      // Refused before any step ran: no list of steps that never started.
      if (!el.wSteps.querySelector(".ok, .bad")) {
        el.wSteps.replaceChildren();
        if (advancedFolded) el.wAdvanced.open = true;
        advancedFolded = false;
      } else {
        for (const x of el.wSteps.children) if (x.className === "run" || x.className === "todo") setStep(x, "skip");
      }
      el.wGo.disabled = false;
      return;
    }
    // The status card starts fresh: nothing said before the install belongs to it.
    clearNews();
    await showTills();
    await refresh();
  }

  async function showTills() {
    let info = null;
    try {
      info = await bridge.invoke("till_connection", {});
    } catch (_) {
      info = null;
    }
    const i = info && typeof info === "object" ? info : {};
    el.tHost.textContent = i.host || DASH;
    const addrs = Array.isArray(i.addresses) ? i.addresses : [];
    el.tAddrs.textContent = addrs.length ? ` (${addrs.join(", ")})` : "";
    el.tPort.textContent = String(i.port || Number(el.wPort.value));
    el.tDb.textContent = i.database || "pos";
    el.tRole.textContent = i.role || "tarvik_pos";
    el.tPassword.textContent = i.password || DASH;
    tillsShown = true;
    put(el.tills, "hidden", false);
    put(el.wizard, "hidden", true);
    put(el.card, "hidden", true);
    if (typeof el.tOk.focus === "function") el.tOk.focus();
  }

  // --- the restore dialog ------------------------------------------------------------------

  // The program lists the backups; the page sends back the folder and the name of the one
  // picked, never a path. Nothing is restored before "pos" is typed.
  const CONFIRM_WORD = "pos";
  let rows = [];
  let restoring = false;

  function sizeText(bytes) {
    const units = ["bytes", "KB", "MB", "GB", "TB"];
    let n = Number(bytes);
    let u = 0;
    while (n >= 1024 && u < units.length - 1) {
      n /= 1024;
      u += 1;
    }
    return u === 0 ? `${n} bytes` : `${n.toFixed(1)} ${units[u]}`;
  }

  function span(cls, text) {
    const s = document.createElement("span");
    s.className = cls;
    s.textContent = text;
    return s;
  }

  // One row per backup, whichever folders hold it; this machine's copy is restored first.
  function backupRows(list) {
    const byName = new Map();
    for (const d of list) {
      let row = byName.get(d.name);
      if (!row) {
        row = { name: d.name, date: d.date, size: d.size, places: [], future: !!d.future };
        byName.set(d.name, row);
      }
      row.places.push(d.folder);
    }
    const out = [...byName.values()];
    // Newest first; backups dated in the future (the clock was once ahead) come apart, last.
    out.sort((a, b) =>
      a.future !== b.future ? (a.future ? 1 : -1) : a.name < b.name ? 1 : a.name > b.name ? -1 : 0,
    );
    for (const r of out) r.folder = r.places.includes("local") ? "local" : "far";
    return out;
  }

  function pickedRow() {
    const box = el.rList.querySelector("input:checked");
    return box ? rows[Number(box.value)] : undefined;
  }

  function updateRestoreButton() {
    const row = pickedRow();
    el.rGo.disabled = restoring || row === undefined || el.rConfirm.value.trim() !== CONFIRM_WORD;
    el.rClose.disabled = restoring;
    el.sRestore.disabled = restoring;
    updateMomentButton();
    el.rLoss.hidden = row === undefined;
    if (row) {
      el.rLoss.textContent = `Sales after ${row.date} stay only in the replaced database: the tills' work since then is not in this backup.`;
    }
  }

  // --- the restore to a moment ----------------------------------------------------------

  // The bounds come as UTC seconds; the page shows and takes local time, as the shop reads it.
  let bounds = { oldest: null, protectedUpTo: null };

  function pad2(n) {
    return String(n).padStart(2, "0");
  }
  // "YYYY-MM-DDTHH:MM:SS" in local time, as a datetime-local box holds it.
  function boxValue(seconds) {
    const d = new Date(seconds * 1000);
    return (
      `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}` +
      `T${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`
    );
  }
  function localWords(seconds) {
    return new Date(seconds * 1000).toLocaleString(undefined, {
      weekday: "short", day: "numeric", month: "short", year: "numeric",
      hour: "2-digit", minute: "2-digit", second: "2-digit",
    });
  }
  // The moment typed, as UTC seconds; null when the box holds none.
  function typedMoment() {
    const v = el.mTime.value;
    if (!v) return null;
    const t = new Date(v).getTime();
    return Number.isFinite(t) ? Math.floor(t / 1000) : null;
  }
  function hasMoments() {
    return Number.isFinite(bounds.oldest) && Number.isFinite(bounds.protectedUpTo);
  }
  // Why the moment chosen cannot be restored; "" when it can.
  function momentProblem() {
    if (!hasMoments()) return "No moment can be restored yet.";
    if (el.mLatest.checked) return "";
    const t = typedMoment();
    if (t === null) return "Choose a date and a time.";
    if (t < bounds.oldest) return `The oldest moment that can be restored is ${localWords(bounds.oldest)}.`;
    if (t > bounds.protectedUpTo) return `The database is protected up to ${localWords(bounds.protectedUpTo)}; choose a moment before that, or the latest moment.`;
    return "";
  }
  function updateMomentButton() {
    const problem = momentProblem();
    el.mBad.textContent = el.mAt.checked ? problem : "";
    el.mBad.hidden = !el.mAt.checked || !problem;
    el.mGo.disabled = restoring || problem !== "" || el.mConfirm.value.trim() !== CONFIRM_WORD;
  }
  async function loadMoments() {
    let got = null;
    try {
      got = await bridge.invoke("list_moments", {});
    } catch (err) {
      tellFailure(el.rWhy, "list_moments", err);
    }
    bounds = {
      oldest: got && Number.isFinite(got.oldest) ? got.oldest : null,
      protectedUpTo: got && Number.isFinite(got.protectedUpTo) ? got.protectedUpTo : null,
    };
    const any = hasMoments();
    el.mBox.hidden = !any;
    el.mNone.hidden = any;
    if (any) {
      el.mRange.textContent = `Any moment from ${localWords(bounds.oldest)} up to ${localWords(bounds.protectedUpTo)} (protected up to).`;
      el.mUpTo.textContent = `(${localWords(bounds.protectedUpTo)})`;
      el.mTime.min = boxValue(bounds.oldest);
      el.mTime.max = boxValue(bounds.protectedUpTo);
      if (!el.mTime.value) el.mTime.value = boxValue(bounds.protectedUpTo);
    }
    updateMomentButton();
  }

  async function restoreMoment() {
    if (momentProblem() !== "" || el.mConfirm.value.trim() !== CONFIRM_WORD) return;
    const latest = el.mLatest.checked;
    const moment = latest ? "latest" : String(typedMoment());
    const words = latest ? "the latest moment" : localWords(Number(moment));
    restoring = true;
    updateRestoreButton();
    el.rSteps.replaceChildren();
    hide(el.rWhy);
    el.rDone.hidden = true;
    el.mProgress.hidden = true;
    try {
      const done = await bridge.invoke("restore_moment", { moment, confirm: el.mConfirm.value });
      const kept = done && typeof done.kept === "string" ? done.kept : "";
      el.rDone.textContent =
        `Restored the database as it was at ${words}. ` +
        (kept ? `The data folder it replaced is kept as ${kept}.` : "");
      el.rDone.hidden = false;
      reveal(el.rDone);
    } catch (err) {
      tellFailure(el.rWhy, "restore_moment", err);
      reveal(el.rWhy);
    }
    restoring = false;
    el.mProgress.hidden = true;
    el.mConfirm.value = "";
    updateRestoreButton();
    await Promise.all([loadKept(KEPT_FOLDERS), loadMoments(), refresh()]);
  }

  async function loadDumps() {
    let list = [];
    try {
      list = await bridge.invoke("list_dumps", {});
    } catch (err) {
      tellFailure(el.rWhy, "list_dumps", err);
    }
    rows = backupRows(Array.isArray(list) ? list : []);
    el.rList.replaceChildren(
      ...rows.map((d, i) => {
        const li = document.createElement("li");
        const label = document.createElement("label");
        const box = document.createElement("input");
        box.type = "radio";
        box.name = "r-dump";
        box.value = String(i);
        box.addEventListener("change", updateRestoreButton);
        const tags = span("tags", "");
        const words = [];
        if (d.places.includes("local")) words.push("this machine");
        if (d.places.includes("far")) words.push("backup folder");
        words.forEach((w, n) => tags.append(...(n ? [" "] : []), span("tag", w)));
        label.append(
          box,
          span("date", d.date),
          span("size", sizeText(d.size)),
          tags,
          ...(d.future ? [span("future", "dated in the future")] : []),
        );
        li.appendChild(label);
        return li;
      }),
    );
    el.rNone.hidden = rows.length > 0;
    el.rConfirmRow.hidden = rows.length === 0;
    el.rGo.hidden = rows.length === 0;
    updateRestoreButton();
  }

  // What a restore set aside, each in its own list: the databases a restore replaced and the
  // data folders a restore to a moment replaced. A row goes for good only on a second click.
  const KEPT_DATABASES = {
    list: "list_kept_databases",
    remove: "drop_kept_database",
    source: "kept",
    why: el.rKeptWhy,
    rows: el.rKept,
    none: el.rNoKept,
    warning: (name) => `Deletes ${name} and every sale in it, for good.`,
    sizeMayLack: true,
    shown: (kept) => {
      const onCard = kept.map((k) => (k.size != null ? `${k.name} (${sizeText(k.size)})` : k.name)).join(", ");
      el.sKept.textContent = onCard;
      el.sKept.hidden = onCard === "";
      el.sKeptLabel.hidden = onCard === "";
    },
  };
  const KEPT_FOLDERS = {
    list: "list_kept_folders",
    remove: "remove_kept_folder",
    source: "kept_folders",
    why: el.mKeptWhy,
    rows: el.mKept,
    none: el.mNoKept,
    warning: (name) => `Deletes the data folder ${name} and every sale in it, for good.`,
    sizeMayLack: false,
    shown: () => {},
  };

  async function removeKept(what, button, note, name) {
    if (!button.classList.contains("sure")) {
      button.classList.add("sure", "danger");
      button.textContent = "Remove for good";
      note.hidden = false;
      return;
    }
    button.disabled = true;
    hide(what.why);
    try {
      await bridge.invoke(what.remove, { name });
    } catch (err) {
      tellFailure(what.why, what.source, err);
    }
    await loadKept(what);
  }

  async function loadKept(what) {
    let list = [];
    try {
      list = await bridge.invoke(what.list, {});
    } catch (err) {
      tellFailure(what.why, what.source, err);
    }
    const kept = Array.isArray(list) ? list : [];
    what.rows.replaceChildren(
      ...kept.map((k) => {
        const li = document.createElement("li");
        const remove = document.createElement("button");
        remove.type = "button";
        remove.textContent = "Remove";
        const note = span("warnline", what.warning(k.name));
        note.hidden = true;
        remove.addEventListener("click", () => removeKept(what, remove, note, k.name));
        li.append(span("name", k.name), span("date", k.date));
        if (!what.sizeMayLack || k.size != null) li.append(span("size", sizeText(k.size)));
        li.append(remove, note);
        return li;
      }),
    );
    what.none.hidden = kept.length > 0;
    what.shown(kept);
  }

  function reveal(node) {
    if (typeof node.scrollIntoView === "function") node.scrollIntoView({ block: "center" });
  }

  async function openRestore() {
    el.restore.hidden = false;
    if (restoring) return;
    el.rSteps.replaceChildren();
    hide(el.rWhy);
    hide(el.rKeptWhy);
    el.rDone.hidden = true;
    el.rConfirm.value = "";
    // The last list goes while the fresh one comes: a backup picked from it would be dropped
    // unseen when the fresh list replaces it.
    rows = [];
    el.rList.replaceChildren();
    el.rNone.hidden = true;
    updateRestoreButton();
    el.mConfirm.value = "";
    el.mProgress.hidden = true;
    // The dialog says it is still reading its lists until all have come and it is in view.
    el.restore.dataset.loading = "1";
    try {
      await Promise.all([loadDumps(), loadKept(KEPT_DATABASES), loadMoments(), loadKept(KEPT_FOLDERS)]);
      if (typeof el.restore.scrollIntoView === "function") el.restore.scrollIntoView();
    } finally {
      delete el.restore.dataset.loading;
    }
  }

  async function restore() {
    const row = pickedRow();
    if (row === undefined || el.rConfirm.value.trim() !== CONFIRM_WORD) return;
    restoring = true;
    updateRestoreButton();
    el.rSteps.replaceChildren();
    hide(el.rWhy);
    el.rDone.hidden = true;
    try {
      const done = await bridge.invoke("restore_dump", {
        folder: row.folder,
        name: row.name,
        confirm: el.rConfirm.value,
      });
      const kept = done && typeof done.kept === "string" ? done.kept : "";
      el.rDone.textContent =
        `Restored the backup of ${row.date}. ` +
        (kept ? `The database it replaced is kept as ${kept}.` : "");
      el.rDone.hidden = false;
      reveal(el.rDone);
    } catch (err) {
      tellFailure(el.rWhy, "restore_dump", err);
      reveal(el.rWhy);
    }
    restoring = false;
    el.rConfirm.value = "";
    updateRestoreButton();
    await Promise.all([loadKept(KEPT_DATABASES), refresh()]);
  }

  el.sRestore.addEventListener("click", openRestore);
  el.rConfirm.addEventListener("input", updateRestoreButton);
  el.rGo.addEventListener("click", restore);
  el.mGo.addEventListener("click", restoreMoment);
  el.mConfirm.addEventListener("input", updateMomentButton);
  el.mLatest.addEventListener("change", updateMomentButton);
  el.mAt.addEventListener("change", updateMomentButton);
  el.mTime.addEventListener("input", () => {
    el.mAt.checked = true;
    updateMomentButton();
  });
  bridge.listen("restore-replay", (r) => {
    const target = r && r.moment && r.moment !== "latest" ? ` of ${localWords(Number(r.moment))}` : "";
    el.mProgress.textContent =
      r && r.replayed
        ? `Replaying the archive: the database is at ${r.replayed}, on its way to the moment${target}.`
        : "Replaying the archive…";
    el.mProgress.hidden = false;
  });
  el.rClose.addEventListener("click", () => {
    if (!restoring) el.restore.hidden = true;
  });
  bridge.listen("restore-step", (step) => {
    el.rSteps.appendChild(stepItem(step.label, step.ok ? "ok" : "bad", step.ok ? MARK.ok : MARK.bad));
  });

  // --- wiring ------------------------------------------------------------------------------

  // Wizard.
  el.wGo.addEventListener("click", install);
  el.wBrowse.addEventListener("click", async () => {
    if (await browseInto(el.wBackup)) checkWizardFolders();
  });
  el.wDataBrowse.addEventListener("click", async () => {
    if (await browseInto(el.wData)) showDefaults();
  });
  el.wPort.addEventListener("input", () => {
    digitsOnly(el.wPort);
    showDefaults();
  });
  el.wData.addEventListener("input", showDefaults);
  // The backup folder is checked against this machine's own copy as soon as it is typed.
  function checkWizardFolders() {
    const local = el.wBackup.value.trim() !== "" && sameFolder(el.wBackup.value, localBackupFolder(el.wData.value));
    if (local) tell(el.wWhy, LOCAL_AS_FAR, "");
    else if (el.wWhy.dataset.words === LOCAL_AS_FAR) hide(el.wWhy);
  }
  el.wBackup.addEventListener("change", checkWizardFolders);
  el.wData.addEventListener("change", checkWizardFolders);

  el.tOk.addEventListener("click", async () => {
    tillsShown = false;
    put(el.tills, "hidden", true);
    if (!(await refresh()) && last) paint(last);
  });

  // Status card.
  const startLine = () => (last && last.running ? "The server is running." : "");
  el.sStart.addEventListener("click", () =>
    act(el.sStart, "start_server", {}, "Starting\u2026", startLine),
  );
  function stopNow() {
    put(el.sAsk, "hidden", true);
    act(el.sStop, "stop_server", {}, "Stopping\u2026", () =>
      last && !last.running ? "The server is stopped: the tills cannot work until you press Start." : "",
    );
  }
  el.sStop.addEventListener("click", () => {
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

  async function backupLine() {
    let list = [];
    try {
      list = await bridge.invoke("list_dumps", {});
    } catch (_) {
      list = [];
    }
    const all = Array.isArray(list) ? list : [];
    const newest = backupRows(all)[0];
    if (!newest) return "Backup done.";
    const where = newest.places.includes("far") && last && last.backup_dir
      ? `copied to ${last.backup_dir}`
      : "kept on this machine only";
    return `Backup done: ${sizeText(newest.size)}, ${where}.`;
  }
  el.sBackup.addEventListener("click", () =>
    act(el.sBackup, "backup_now", {}, "Backing up\u2026", backupLine),
  );
  el.sProtectOn.addEventListener("click", () =>
    act(el.sProtectOn, "switch_protection_on", {}, "Restarting the server to switch protection on\u2026", () => "Continuous protection is on."),
  );
  el.sClearLock.addEventListener("click", () =>
    act(el.sClearLock, "clear_stale_lock", {}, "Clearing the lock file\u2026", startLine),
  );
  // The main folder button opens the backups; the server's own files are one step away.
  el.sFolder.addEventListener("click", () => {
    bridge.invoke("open_backup_folder", {}).catch(() => {});
  });
  el.sDataFolder.addEventListener("click", () => {
    bridge.invoke("open_data_folder", {}).catch(() => {});
  });
  function changePort() {
    portTouched = false;
    const port = Number(el.sNewPort.value);
    act(el.sChangePort, "change_port", { port }, "Changing the port\u2026", () =>
      last && last.port === port ? `Port is now ${port}: set the tills to ${port}.` : "",
    );
  }
  el.sChangePort.addEventListener("click", changePort);
  el.sNewPort.addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !el.sChangePort.disabled) {
      e.preventDefault();
      changePort();
    }
  });
  el.sChangeBdir.addEventListener("click", () => {
    bdirTouched = false;
    act(el.sChangeBdir, "set_backup_dir", { dir: el.sNewBdir.value }, "Saving the backup folder\u2026", () =>
      last && last.backup_dir ? `Backups are copied to ${last.backup_dir} from now on.` : "",
    );
  });
  el.sNewPort.addEventListener("input", () => {
    digitsOnly(el.sNewPort);
    portTouched = true;
  });
  el.sNewBdir.addEventListener("input", () => {
    bdirTouched = true;
  });
  el.sBrowse.addEventListener("click", async () => {
    if (await browseInto(el.sNewBdir)) bdirTouched = true;
  });

  // Events from the program.
  bridge.listen("status", paint);
  bridge.listen("install-step", (step) => passStep(el.wSteps, step, el.wWhy));
  // The tray's Start or Stop has ended: its failure is about the state read after it.
  bridge.listen("server-changed", async (text) => {
    showDone("");
    await refresh();
    if (typeof text === "string" && text !== "") noteFailure("server", text);
  });
  bridge.listen("focus-port", () => {
    el.sNewPort.focus();
    el.sNewPort.select();
  });

  refresh();
})();
