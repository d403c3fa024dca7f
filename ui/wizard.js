// The install wizard: its refusals before anything is sent, the install's steps as they run,
// and how it ended.
import { browseInto, digitsOnly } from "./boxes.js";
import { el, put } from "./dom.js";
import { DASH } from "./format.js";
import { hide, tell, tellFailure } from "./messages.js";
import { clearNews } from "./news.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { refresh } from "./status-card.js";
import { MARK, markRunning, passStep, skipTheRest, stepItem } from "./steps.js";
import { showTills } from "./tills.js";

const BLANK_BACKUP_MESSAGE =
  "Choose a folder for the backups. A folder on this machine dies with this machine.";
const LOCAL_AS_FAR =
  "That is the folder where this machine keeps its own copy, so there would be only one copy. Choose a share on another machine, a NAS, or a drive that leaves the building.";

export function showDefaults() {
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

// Refusals the page can make at once, before anything is sent.
function wizardRefusal() {
  if (el.wBackup.value.trim() === "") return BLANK_BACKUP_MESSAGE;
  if (sameFolder(el.wBackup.value, localBackupFolder(el.wData.value))) return LOCAL_AS_FAR;
  return "";
}

// The backup folder is checked against this machine's own copy as soon as it is typed.
function checkWizardFolders() {
  const local = el.wBackup.value.trim() !== "" && sameFolder(el.wBackup.value, localBackupFolder(el.wData.value));
  if (local) tell(el.wWhy, LOCAL_AS_FAR, "");
  else if (el.wWhy.dataset.words === LOCAL_AS_FAR) hide(el.wWhy);
}

// The install's steps in the order they run, as the program names them; none when it does
// not say (each step is then listed as it passes).
async function installSteps(firewall) {
  let labels = [];
  try {
    labels = await bridge.invoke("install_steps", { firewall });
  } catch {
    labels = [];
  }
  return Array.isArray(labels) ? labels.filter((l) => typeof l === "string") : [];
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

  const labels = await installSteps(el.wFw.checked);
  el.wSteps.replaceChildren(...labels.map((l) => stepItem(l, "todo", MARK.todo)));
  markRunning(el.wSteps);
  // The steps need the room: Advanced folds while they run (its line still shows the port
  // and the data folder), and opens again when the install was refused before any step.
  if (el.wAdvanced.open) {
    state.advancedFolded = true;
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
      if (state.advancedFolded) el.wAdvanced.open = true;
      state.advancedFolded = false;
    } else {
      skipTheRest(el.wSteps);
    }
    el.wGo.disabled = false;
    return;
  }
  // The status card starts fresh: nothing said before the install belongs to it.
  clearNews();
  await showTills();
  await refresh();
}

// The firewall box says what it does where the program runs: Windows Firewall there; on other
// systems the rule is only recorded and the system's own firewall is left alone.
function sayFirewall() {
  const windows = /Windows/.test(navigator.userAgent || "");
  el.wFwText.textContent = windows
    ? "Open the port in Windows Firewall"
    : "Record a firewall rule for the port (this system's own firewall is left as it is)";
}

export function wireWizard() {
  sayFirewall();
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
  el.wBackup.addEventListener("change", checkWizardFolders);
  el.wData.addEventListener("change", checkWizardFolders);
  // The install's steps as they pass; a failed one says why under the button.
  bridge.listen("install-step", (step) => passStep(el.wSteps, step, el.wWhy));
}
