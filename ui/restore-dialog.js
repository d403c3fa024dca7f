// The restore dialog: the backups to restore one from, the restore to a moment (in
// restore-moment.js) and what restores set aside. The program lists the backups; the page
// sends back the folder and the name of the one picked, never a path. Nothing is restored
// before "pos" is typed.
import { backupRows } from "./backup-rows.js";
import { el, reveal, span } from "./dom.js";
import { sizeText, whenOf } from "./format.js";
import { KEPT_DATABASES, KEPT_FOLDERS, loadKept } from "./kept.js";
import { hide, tellFailure } from "./messages.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { loadMoments, updateMomentButton } from "./restore-moment.js";
import { refresh } from "./status-card.js";
import { MARK, stepItem } from "./steps.js";

export const CONFIRM_WORD = "pos";
let rows = [];

function pickedRow() {
  const box = el.rList.querySelector("input:checked");
  return box ? rows[Number(box.value)] : undefined;
}

export function updateRestoreButton() {
  const row = pickedRow();
  el.rGo.disabled = state.restoring || row === undefined || el.rConfirm.value.trim() !== CONFIRM_WORD;
  el.rClose.disabled = state.restoring;
  el.sRestore.disabled = state.restoring;
  updateMomentButton();
  el.rLoss.hidden = row === undefined;
  if (row) {
    el.rLoss.textContent = `Sales after ${whenOf(row.name, row.date)} stay only in the replaced database: the tills' work since then is not in this backup.`;
  }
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
        span("date", whenOf(d.name, d.date)),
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

async function openRestore() {
  el.restore.hidden = false;
  if (state.restoring) return;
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
  hide(el.mKeptWhy);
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
  state.restoring = true;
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
      `Restored the backup of ${whenOf(row.name, row.date)}. ` +
      (kept ? `The database it replaced is kept as ${kept}.` : "");
    el.rDone.hidden = false;
    reveal(el.rDone);
  } catch (err) {
    tellFailure(el.rWhy, "restore_dump", err);
    reveal(el.rWhy);
  }
  state.restoring = false;
  el.rConfirm.value = "";
  updateRestoreButton();
  await Promise.all([loadKept(KEPT_DATABASES), refresh()]);
}

export function wireRestoreDialog() {
  el.sRestore.addEventListener("click", openRestore);
  el.rConfirm.addEventListener("input", updateRestoreButton);
  el.rGo.addEventListener("click", restore);
  el.rClose.addEventListener("click", () => {
    if (!state.restoring) el.restore.hidden = true;
  });
  bridge.listen("restore-step", (step) => {
    el.rSteps.appendChild(stepItem(step.label, step.ok ? "ok" : "bad", step.ok ? MARK.ok : MARK.bad));
  });
}
