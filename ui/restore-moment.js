// The restore of the whole database as it was at a moment: the latest one the archive
// reaches, or one the owner types in local time.
import { el, reveal } from "./dom.js";
import { boxValue, localWords } from "./format.js";
import { KEPT_FOLDERS, loadKept } from "./kept.js";
import { hide, tellFailure } from "./messages.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { CONFIRM_WORD, updateRestoreButton } from "./restore-dialog.js";
import { refresh } from "./status-card.js";

// The bounds come as UTC seconds; the page shows and takes local time, as the shop reads it.
let bounds = { oldest: null, protectedUpTo: null };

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
export function updateMomentButton() {
  const problem = momentProblem();
  el.mBad.textContent = el.mAt.checked ? problem : "";
  el.mBad.hidden = !el.mAt.checked || !problem;
  el.mGo.disabled = state.restoring || problem !== "" || el.mConfirm.value.trim() !== CONFIRM_WORD;
}
export async function loadMoments() {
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
  state.restoring = true;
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
  state.restoring = false;
  el.mProgress.hidden = true;
  el.mConfirm.value = "";
  updateRestoreButton();
  await Promise.all([loadKept(KEPT_FOLDERS), loadMoments(), refresh()]);
}

export function wireRestoreMoment() {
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
}
