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
    sWhy: $("s-why"),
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

  function addStep(step) {
    const li = document.createElement("li");
    li.className = step.ok ? "ok" : "bad";
    const mark = document.createElement("span");
    mark.className = "mark";
    mark.textContent = step.ok ? "\u2713" : "\u2715";
    li.appendChild(mark);
    li.appendChild(document.createTextNode(step.label));
    el.wSteps.appendChild(li);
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

  // Wizard.
  el.wGo.addEventListener("click", install);
  el.wBrowse.addEventListener("click", () => browseInto(el.wBackup));

  // Status card.
  el.sStart.addEventListener("click", () => act(el.sStart, "start_server", {}));
  el.sStop.addEventListener("click", () => act(el.sStop, "stop_server", {}));
  el.sBackup.addEventListener("click", () => act(el.sBackup, "backup_now", {}));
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
