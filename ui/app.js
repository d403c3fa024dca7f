// Control page of Tarvik DB Server.
//
// The program sets up window.tarvik before this script runs:
//   invoke(command, args) -> Promise of the JSON result; rejects with the error text
//   listen(eventName, handler)
//   pickFolder() -> Promise of a folder path, or null when the dialog was cancelled
//
// The page keeps no state of its own beyond what its boxes show and the two
// "touched" flags: everything else comes from the program's status.
(function () {
  "use strict";

  const DASH = "\u2014";
  const BLANK_BACKUP_MESSAGE =
    "Choose a folder for the backups. A folder on this machine dies with this machine.";

  const bridge = window.tarvik;
  const $ = (id) => document.getElementById(id);

  const el = {
    wizard: $("wizard"),
    wPort: $("w-port"),
    wData: $("w-data"),
    wBackup: $("w-backup"),
    wBrowse: $("w-browse"),
    wFw: $("w-fw"),
    wGo: $("w-go"),
    wSteps: $("w-steps"),
    wWhy: $("w-why"),
    card: $("statusCard"),
    sState: $("s-state"),
    sPort: $("s-port"),
    sData: $("s-data"),
    sClients: $("s-clients"),
    sBdir: $("s-bdir"),
    sBlast: $("s-blast"),
    sBcheck: $("s-bcheck"),
    sBcount: $("s-bcount"),
    sStart: $("s-start"),
    sStop: $("s-stop"),
    sFolder: $("s-folder"),
    sBackup: $("s-backup"),
    sNewPort: $("s-newport"),
    sChangePort: $("s-changeport"),
    sNewBdir: $("s-newbdir"),
    sBrowse: $("s-browse"),
    sChangeBdir: $("s-changebdir"),
    sBwhy: $("s-bwhy"),
    sProblem: $("s-problem"),
    sProblemText: $("s-problem-text"),
    sClearLock: $("s-clearlock"),
    sWhy: $("s-why"),
    sRestore: $("s-restore"),
    restore: $("restore"),
    rList: $("r-list"),
    rNone: $("r-none"),
    rConfirm: $("r-confirm"),
    rGo: $("r-go"),
    rClose: $("r-close"),
    rSteps: $("r-steps"),
    rWhy: $("r-why"),
    rDone: $("r-done"),
    rKept: $("r-kept"),
    rNoKept: $("r-nokept"),
    rKeptWhy: $("r-keptwhy"),
  };

  // A box whose flag is set belongs to the user until its button is pressed.
  let portTouched = false;
  let bdirTouched = false;
  // Buttons whose command is still running: no repaint enables them before it ends.
  const busy = new Set();

  function errorText(err) {
    if (typeof err === "string") return err;
    if (err instanceof Error) return err.message;
    return String(err);
  }

  function fail(box, err) {
    box.textContent = errorText(err);
    box.hidden = false;
  }

  function hide(box) {
    box.hidden = true;
  }

  // A status comes every five seconds and usually says what the page already shows: only
  // what differs is touched, so an unchanged status costs no layout and no repaint.
  function put(node, key, value) {
    if (node[key] !== value) node[key] = value;
  }

  function paint(st) {
    if (!st) return;
    put(el.wizard, "hidden", st.installed === true);
    put(el.card, "hidden", st.installed !== true);

    if (!st.installed) {
      // Offer the default data folder once; never replace what the user typed.
      if (el.wData.value === "") el.wData.value = st.data_dir;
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

    if (!portTouched) put(el.sNewPort, "value", String(st.port));

    put(el.sBdir, "textContent", st.backup_dir ? st.backup_dir : DASH + " not chosen " + DASH);
    put(el.sBlast, "textContent", st.last_backup == null ? "None yet" : st.last_backup);
    put(el.sBcheck, "hidden", !(st.last_backup != null && st.last_backup_checked === true));
    put(el.sBcount, "textContent", String(st.backup_count));

    if (!bdirTouched) put(el.sNewBdir, "value", st.backup_dir);

    const problem = typeof st.start_problem === "string" ? st.start_problem : "";
    put(el.sProblemText, "textContent", problem);
    put(el.sProblem, "hidden", problem === "");
    put(el.sClearLock, "hidden", st.stale_lock !== true);
    put(el.sClearLock, "disabled", busy.has(el.sClearLock));

    const bwhy = typeof st.backup_error === "string" ? st.backup_error : "";
    put(el.sBwhy, "textContent", bwhy);
    put(el.sBwhy, "hidden", bwhy === "");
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

  // Shared procedure of the status card's buttons.
  async function act(button, command, args) {
    hide(el.sWhy);
    busy.add(button);
    button.disabled = true;
    try {
      await bridge.invoke(command, args);
    } catch (err) {
      fail(el.sWhy, err);
    }
    busy.delete(button);
    // Start and Stop take their state from the refresh, so neither is offered for a moment
    // in the state it has just left; the others are free again at once.
    const byState = button === el.sStart || button === el.sStop;
    if (!byState) button.disabled = false;
    if (!(await refresh()) && byState) button.disabled = false;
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

  function stepItem(step) {
    const li = document.createElement("li");
    li.className = step.ok ? "ok" : "bad";
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.textContent = step.ok ? "\u2713" : "\u2715";
    li.appendChild(mark);
    li.appendChild(document.createTextNode(step.label));
    return li;
  }

  function addStep(step) {
    el.wSteps.appendChild(stepItem(step));
    if (!step.ok) fail(el.wWhy, step.error);
  }

  async function install() {
    el.wGo.disabled = true;
    el.wSteps.replaceChildren();
    hide(el.wWhy);

    if (el.wBackup.value.trim() === "") {
      fail(el.wWhy, BLANK_BACKUP_MESSAGE);
      el.wGo.disabled = false;
      return;
    }

    try {
      await bridge.invoke("run_install", {
        port: Number(el.wPort.value),
        dataDir: el.wData.value,
        backupDir: el.wBackup.value,
        openFirewall: el.wFw.checked,
      });
    } catch (err) {
      fail(el.wWhy, err);
      el.wGo.disabled = false;
      return;
    }
    await refresh();
  }

  // The restore dialog. The program lists the dumps; the page sends back the folder and the
  // name of the one picked, never a path. Nothing is restored before "pos" is typed.
  const CONFIRM_WORD = "pos";
  let dumps = [];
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

  function pickedDump() {
    const box = el.rList.querySelector("input:checked");
    return box ? dumps[Number(box.value)] : undefined;
  }

  function updateRestoreButton() {
    el.rGo.disabled =
      restoring || pickedDump() === undefined || el.rConfirm.value.trim() !== CONFIRM_WORD;
    el.rClose.disabled = restoring;
    el.sRestore.disabled = restoring;
  }

  async function loadDumps() {
    let list = [];
    try {
      list = await bridge.invoke("list_dumps", {});
    } catch (err) {
      fail(el.rWhy, err);
    }
    dumps = Array.isArray(list) ? list : [];
    el.rList.replaceChildren(
      ...dumps.map((d, i) => {
        const li = document.createElement("li");
        const label = document.createElement("label");
        const box = document.createElement("input");
        box.type = "radio";
        box.name = "r-dump";
        box.value = String(i);
        box.addEventListener("change", updateRestoreButton);
        label.append(
          box,
          span("date", d.date),
          span("size", sizeText(d.size)),
          span("place", d.folder === "far" ? "backup folder" : "this machine"),
          ...(d.future ? [span("future", "dated in the future")] : []),
        );
        li.appendChild(label);
        return li;
      }),
    );
    el.rNone.hidden = dumps.length > 0;
    updateRestoreButton();
  }

  async function removeKept(button, name) {
    if (!button.classList.contains("sure")) {
      button.classList.add("sure");
      button.textContent = "Remove for good";
      return;
    }
    button.disabled = true;
    hide(el.rKeptWhy);
    try {
      await bridge.invoke("drop_kept_database", { name });
    } catch (err) {
      fail(el.rKeptWhy, err);
    }
    await loadKept();
  }

  async function loadKept() {
    let list = [];
    try {
      list = await bridge.invoke("list_kept_databases", {});
    } catch (err) {
      fail(el.rKeptWhy, err);
    }
    const kept = Array.isArray(list) ? list : [];
    el.rKept.replaceChildren(
      ...kept.map((k) => {
        const li = document.createElement("li");
        const remove = document.createElement("button");
        remove.type = "button";
        remove.textContent = "Remove";
        remove.addEventListener("click", () => removeKept(remove, k.name));
        li.append(span("name", k.name), span("date", k.date), remove);
        return li;
      }),
    );
    el.rNoKept.hidden = kept.length > 0;
  }

  async function openRestore() {
    el.restore.hidden = false;
    if (restoring) return;
    el.rSteps.replaceChildren();
    hide(el.rWhy);
    hide(el.rKeptWhy);
    el.rDone.hidden = true;
    el.rConfirm.value = "";
    // The last list goes while the fresh one comes: a dump picked from it would be dropped
    // unseen when the fresh list replaces it.
    dumps = [];
    el.rList.replaceChildren();
    el.rNone.hidden = true;
    updateRestoreButton();
    await Promise.all([loadDumps(), loadKept()]);
    if (typeof el.restore.scrollIntoView === "function") el.restore.scrollIntoView();
  }

  async function restore() {
    const dump = pickedDump();
    if (dump === undefined || el.rConfirm.value.trim() !== CONFIRM_WORD) return;
    restoring = true;
    updateRestoreButton();
    el.rSteps.replaceChildren();
    hide(el.rWhy);
    el.rDone.hidden = true;
    try {
      const done = await bridge.invoke("restore_dump", {
        folder: dump.folder,
        name: dump.name,
        confirm: el.rConfirm.value,
      });
      const kept = done && typeof done.kept === "string" ? done.kept : "";
      el.rDone.textContent =
        `Restored the backup of ${dump.date}. ` +
        (kept ? `The database it replaced is kept as ${kept}.` : "");
      el.rDone.hidden = false;
    } catch (err) {
      fail(el.rWhy, err);
    }
    restoring = false;
    el.rConfirm.value = "";
    updateRestoreButton();
    await Promise.all([loadKept(), refresh()]);
  }

  el.sRestore.addEventListener("click", openRestore);
  el.rConfirm.addEventListener("input", updateRestoreButton);
  el.rGo.addEventListener("click", restore);
  el.rClose.addEventListener("click", () => {
    if (!restoring) el.restore.hidden = true;
  });
  bridge.listen("restore-step", (step) => {
    el.rSteps.appendChild(stepItem(step));
  });

  // Wizard.
  el.wGo.addEventListener("click", install);
  el.wBrowse.addEventListener("click", () => browseInto(el.wBackup));

  // Status card.
  el.sStart.addEventListener("click", () => act(el.sStart, "start_server", {}));
  el.sStop.addEventListener("click", () => act(el.sStop, "stop_server", {}));
  el.sBackup.addEventListener("click", () => act(el.sBackup, "backup_now", {}));
  el.sClearLock.addEventListener("click", () => act(el.sClearLock, "clear_stale_lock", {}));
  el.sFolder.addEventListener("click", () => {
    bridge.invoke("open_data_folder", {}).catch(() => {});
  });
  el.sChangePort.addEventListener("click", () => {
    portTouched = false;
    act(el.sChangePort, "change_port", { port: Number(el.sNewPort.value) });
  });
  el.sChangeBdir.addEventListener("click", () => {
    bdirTouched = false;
    act(el.sChangeBdir, "set_backup_dir", { dir: el.sNewBdir.value });
  });
  el.sNewPort.addEventListener("input", () => {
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
  bridge.listen("install-step", addStep);
  bridge.listen("server-changed", (text) => {
    if (typeof text === "string" && text !== "") fail(el.sWhy, text);
    refresh();
  });
  bridge.listen("focus-port", () => {
    el.sNewPort.focus();
    el.sNewPort.select();
  });

  refresh();
})();
