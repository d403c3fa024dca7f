// The restore of the whole database as it was at a moment: the latest one the archive
// reaches, or one the owner picks in local time (a day from the range, a time typed as people
// type times). The range and the latest moment follow each status while the dialog is open.
import { el, reveal } from "./dom.js";
import { dayWords, localWords, pad2, parseTime, timeWords } from "./format.js";
import { KEPT_FOLDERS, loadKept } from "./kept.js";
import { hide, tellFailure } from "./messages.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { CONFIRM_WORD, updateRestoreButton } from "./restore-dialog.js";
import { refresh } from "./status-card.js";

// The bounds come as UTC seconds; the page shows and takes local time, as the shop reads it.
let bounds = { oldest: null, protectedUpTo: null };
// The owner has picked a day or typed a time: the boxes are theirs until the dialog opens again.
let touched = false;
let asking = false;

const dayKey = (d) => `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())}`;

// The moment picked, as UTC seconds; null when the time box holds none.
function typedMoment() {
  const secs = parseTime(el.mTime.value);
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(el.mDay.value);
  if (secs === null || !m) return null;
  const d = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]), 0, 0, 0);
  d.setHours(Math.floor(secs / 3600), Math.floor(secs / 60) % 60, secs % 60);
  return Math.floor(d.getTime() / 1000);
}
function hasMoments() {
  return Number.isFinite(bounds.oldest) && Number.isFinite(bounds.protectedUpTo);
}
// Why the moment chosen cannot be restored; "" when it can.
function momentProblem() {
  if (!hasMoments()) return "No moment can be restored yet.";
  if (el.mLatest.checked) return "";
  if (el.mTime.value.trim() === "") return "Choose a day and type a time.";
  const t = typedMoment();
  if (t === null) return `Type the time as hours, minutes and seconds, such as ${timeWords(new Date(2000, 0, 1, 23, 5, 30))}.`;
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

// The days the range covers, newest first, as the day box offers them.
function fillDays() {
  const days = [];
  const last = new Date(bounds.protectedUpTo * 1000);
  const d = new Date(bounds.oldest * 1000);
  d.setHours(12, 0, 0, 0);
  for (let n = 0; n < 400 && dayKey(d) <= dayKey(last); n++) {
    days.unshift([dayKey(d), dayWords(d)]);
    d.setDate(d.getDate() + 1);
  }
  const keys = days.map(([k]) => k).join(",");
  if (el.mDay.dataset.keys !== keys) {
    const picked = el.mDay.value;
    el.mDay.replaceChildren(
      ...days.map(([k, words]) => {
        const o = document.createElement("option");
        o.value = k;
        o.textContent = words;
        return o;
      }),
    );
    el.mDay.dataset.keys = keys;
    if (picked && keys.split(",").includes(picked)) el.mDay.value = picked;
  }
}

// Shows the bounds read; `fresh`: the dialog has just opened, and the boxes start over on the
// latest moment.
function showBounds(got, fresh) {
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
    fillDays();
    if (fresh || !touched) {
      const latest = new Date(bounds.protectedUpTo * 1000);
      el.mDay.value = dayKey(latest);
      el.mTime.value = timeWords(latest);
    }
  }
  updateMomentButton();
}

// Opened: the latest moment is chosen again, whatever was chosen last time.
export async function loadMoments() {
  touched = false;
  el.mLatest.checked = true;
  el.mTime.value = "";
  hide(el.mKeptWhy);
  let got = null;
  try {
    got = await bridge.invoke("list_moments", {});
  } catch (err) {
    tellFailure(el.rWhy, "list_moments", err);
  }
  showBounds(got, true);
}

// With each status while the dialog is open and no restore runs: the range and the latest
// moment as they are now. A read that fails leaves what is shown.
export async function followMoments() {
  if (el.restore.hidden || state.restoring || asking || "loading" in el.restore.dataset) return;
  asking = true;
  try {
    const got = await bridge.invoke("list_moments", {});
    if (!state.restoring) showBounds(got, false);
  } catch {
    // the next status asks again
  } finally {
    asking = false;
  }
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
    // Said when the new timeline's first base backup has not passed yet.
    const note = done && typeof done.protectionNote === "string" ? done.protectionNote : "";
    el.rDone.textContent =
      `Restored the database as it was at ${words}. ` +
      (kept ? `The data folder it replaced is kept as ${kept}.` : "") +
      (note ? (kept ? " " : "") + note : "");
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
  await Promise.all([loadKept(KEPT_FOLDERS), followMoments(), refresh()]);
}

export function wireRestoreMoment() {
  el.mGo.addEventListener("click", restoreMoment);
  el.mConfirm.addEventListener("input", updateMomentButton);
  el.mLatest.addEventListener("change", updateMomentButton);
  el.mAt.addEventListener("change", updateMomentButton);
  const picked = () => {
    touched = true;
    el.mAt.checked = true;
    updateMomentButton();
  };
  el.mTime.addEventListener("input", picked);
  el.mDay.addEventListener("change", picked);
  bridge.listen("restore-replay", (r) => {
    const target = r && r.moment && r.moment !== "latest" ? ` of ${localWords(Number(r.moment))}` : "";
    const at = r && Number.isFinite(r.replayed_at) ? localWords(r.replayed_at) : r && r.replayed;
    el.mProgress.textContent = at
      ? `Replaying the archive: the database is at ${at}, on its way to the moment${target}.`
      : "Replaying the archive…";
    el.mProgress.hidden = false;
  });
}
