// The restore to a moment in the restore dialog: the moments on offer in local time, the
// latest moment by default, what it will do said before, the typed confirmation, the steps
// and the replay's progress, the outcome, and the data folders kept aside.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { RED, RUNNING, look, momentWords, plainFailure, said, screenshot } from "./harness.mjs";
import { restoreDialog, rows } from "./restore-dialog.mjs";

const OLDEST = Date.UTC(2026, 11, 14, 2, 0, 30) / 1000;
const UPTO = Date.UTC(2026, 11, 18, 17, 41, 5) / 1000;
const BOUNDS = { oldest: OLDEST, protectedUpTo: UPTO };
const FOLDERS = [{ name: "pos-db.replaced-20261216T093000Z", date: "Wed 16 Dec 2026 10:30:00", size: 52428800 }];

// The day box's value and the time box's text for a moment, as the page fills them.
function boxesFor(page, seconds) {
  return page.evaluate(async (t) => {
    const f = await import("./format.js");
    const d = new Date(t * 1000);
    return { day: `${d.getFullYear()}-${f.pad2(d.getMonth() + 1)}-${f.pad2(d.getDate())}`, time: f.timeWords(d) };
  }, seconds);
}
const shownBoxes = (page) =>
  page.evaluate(() => ({ day: document.getElementById("m-day").value, time: document.getElementById("m-time").value }));
// Picks the moment's day and types its time as a person would, "HH:MM:SS".
async function pick(page, seconds) {
  const { day } = await boxesFor(page, seconds);
  const time = await page.evaluate((t) => {
    const d = new Date(t * 1000);
    return [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
  }, seconds);
  const offered = await page.$$eval("#m-day option", (os) => os.map((o) => o.value));
  if (offered.includes(day)) await page.selectOption("#m-day", day);
  await page.fill("#m-time", time);
}

const { open } = restoreDialog({
  answers: {
    list_dumps: { value: [] },
    list_kept_databases: { value: [] },
    list_moments: { value: BOUNDS },
    list_kept_folders: { value: [] },
  },
  ready: () => !document.getElementById("m-box").hidden || !document.getElementById("m-none").hidden,
});

describe("restore to a moment", () => {
  test("offers the latest moment by default, says what it does, and restores only once pos is typed", async () => {
    const p = await open({ held: ["restore_moment"] });
    // The range, the latest moment and the boxes are in the machine's local time, written one way.
    const upTo = await momentWords(p.page, UPTO);
    assert.deepEqual(await shownBoxes(p.page), await boxesFor(p.page, UPTO));
    assert.equal((await look(p.page, "m-upto")).text, `(${upTo})`);
    assert.equal(await p.page.isChecked("#m-latest"), true);
    assert.match((await look(p.page, "m-range")).text, /^Any moment from .* up to .* \(protected up to\)\.$/);
    const what = (await look(p.page, "m-what")).text;
    for (const words of ["server stops", "tills are disconnected", "data folder is kept aside", "nothing is changed"]) {
      assert.ok(what.includes(words), words);
    }
    assert.equal(await p.page.isDisabled("#m-go"), true);
    for (const typed of ["po", "POS", "restore"]) {
      await p.page.fill("#m-confirm", typed);
      assert.equal(await p.page.isDisabled("#m-go"), true, typed);
    }
    await p.page.fill("#m-confirm", "pos");
    assert.equal(await p.page.isEnabled("#m-go"), true);
    await screenshot(p.page, "restore-moment.png");
    await p.clearCalls();
    await p.page.click("#m-go");
    assert.deepEqual(await p.calls(), [{ command: "restore_moment", args: { moment: "latest", confirm: "pos" } }]);
    for (const id of ["#m-go", "#r-go", "#r-close", "#s-restore"]) assert.equal(await p.page.isDisabled(id), true, id);

    await p.fire("restore-step", { label: "Stop the server (the tills are disconnected)", ok: true, error: "" });
    const replayedAt = Date.UTC(2026, 11, 18, 17, 2, 11) / 1000;
    await p.fire("restore-replay", { replayed: "Fri 18 Dec 2026 18:02:11", replayed_at: replayedAt, moment: "latest" });
    assert.equal((await look(p.page, "m-progress")).text,
      `Replaying the archive: the database is at ${await momentWords(p.page, replayedAt)}, on its way to the moment.`);
    await p.answer("list_kept_folders", { value: FOLDERS });
    await p.settle("restore_moment", { value: { kept: FOLDERS[0].name } });
    await p.page.waitForFunction(() => !document.getElementById("r-done").hidden);
    assert.equal((await look(p.page, "r-done")).text,
      `Restored the database as it was at the latest moment. The data folder it replaced is kept as ${FOLDERS[0].name}.`);
    await p.page.waitForFunction(() => document.querySelectorAll("#m-kept li").length === 1);
    const keptAt = await momentWords(p.page, Date.UTC(2026, 11, 16, 9, 30, 0) / 1000);
    assert.deepEqual(await rows(p.page, "m-kept"), [`${FOLDERS[0].name} ${keptAt} 50.0 MB Remove`]);
    assert.equal((await look(p.page, "m-progress")).hidden, true);
    assert.equal(await p.page.inputValue("#m-confirm"), "");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("a moment outside the archive's range is refused on the page; one inside goes as UTC seconds", async () => {
    const p = await open({ held: ["restore_moment"] });
    await p.page.fill("#m-confirm", "pos");
    const cases = [
      { at: OLDEST - 60, bad: /^The oldest moment that can be restored is / },
      { at: UPTO + 1, bad: /^The database is protected up to .*; choose a moment before that, or the latest moment\.$/ },
      { at: null, bad: /^Choose a day and type a time\.$/ },
    ];
    for (const c of cases) {
      if (c.at === null) await p.page.fill("#m-time", "");
      else await pick(p.page, c.at);
      await p.page.check("#m-at");
      assert.equal(await p.page.isDisabled("#m-go"), true, String(c.at));
      assert.match((await look(p.page, "m-bad")).text, c.bad);
    }
    // Choosing the latest moment again clears the complaint.
    await p.page.check("#m-latest");
    assert.equal((await look(p.page, "m-bad")).hidden, true);
    assert.equal(await p.page.isEnabled("#m-go"), true);

    const inside = OLDEST + 3600 + 17;
    await p.page.check("#m-latest");
    await pick(p.page, inside);
    assert.equal(await p.page.isChecked("#m-at"), true, "typing a time picks it");
    await p.clearCalls();
    await p.page.click("#m-go");
    assert.deepEqual(await p.calls(), [{ command: "restore_moment", args: { moment: String(inside), confirm: "pos" } }]);

    // A failure says that nothing was changed, with the reason.
    const why = "Nothing was changed: the server stopped while it replayed the archive.\n2026-12-18 18:20:29 GMT FATAL:  recovery ended before configured recovery target was reached";
    await p.fire("restore-step", { label: "Start the server and replay the archive", ok: false, error: "the server stopped" });
    await p.settle("restore_moment", plainFailure(why));
    const said_ = await said(p.page, "r-why");
    assert.equal(said_.say, "Nothing was changed: the server stopped while it replayed the archive.");
    assert.equal(said_.color, RED);
    assert.equal(await p.page.isEnabled("#s-restore"), true);
    await p.close();
  });

  test("without a base backup nothing is offered; a kept folder is removed only on a second click", async () => {
    const p = await open({ answers: { list_moments: { value: { oldest: null, protectedUpTo: null } }, list_kept_folders: { value: FOLDERS } } });
    assert.equal((await look(p.page, "m-none")).hidden, false);
    assert.equal(await p.page.isVisible("#m-go"), false);
    await p.page.waitForFunction(() => document.querySelectorAll("#m-kept li").length === 1);
    await p.clearCalls();
    await p.page.click("#m-kept button");
    assert.deepEqual(await p.calls(), []);
    assert.ok((await look(p.page, "m-kept")).text.includes(`Deletes the data folder ${FOLDERS[0].name} and every sale in it, for good.`));
    await p.answer("remove_kept_folder", { value: null });
    await p.answer("list_kept_folders", { value: [] });
    await p.page.click("#m-kept button");
    await p.page.waitForFunction(() => document.querySelectorAll("#m-kept li").length === 0);
    assert.deepEqual((await p.calls())[0], { command: "remove_kept_folder", args: { name: FOLDERS[0].name } });
    assert.equal((await look(p.page, "m-nokept")).hidden, false);
    await p.close();
  });
});

describe("the restore dialog each time it opens and while it is open", () => {
  test("opens on the latest moment with old errors gone, and follows the range with each status", async () => {
    const p = await open({});
    // Last time: a moment of its own, and an error.
    await p.page.check("#m-at");
    await pick(p.page, OLDEST + 7200);
    await p.page.evaluate(() => {
      const box = document.getElementById("r-why");
      box.querySelector(".say").textContent = "old trouble";
      box.hidden = false;
    });
    await p.page.click("#r-close");
    await p.page.click("#s-restore");
    await p.page.waitForFunction(() => !("loading" in document.getElementById("restore").dataset));
    assert.equal(await p.page.isChecked("#m-latest"), true);
    assert.deepEqual(await shownBoxes(p.page), await boxesFor(p.page, UPTO));
    assert.equal((await look(p.page, "r-why")).hidden, true);

    // A status event while it is open: the latest moment and the range move with the archive.
    const later = UPTO + 95;
    await p.answer("list_moments", { value: { oldest: OLDEST, protectedUpTo: later } });
    await p.fire("status", { ...RUNNING });
    assert.equal((await look(p.page, "m-upto")).text, `(${await momentWords(p.page, later)})`);
    assert.ok((await look(p.page, "m-range")).text.includes(await momentWords(p.page, later)));
    assert.deepEqual(await shownBoxes(p.page), await boxesFor(p.page, later));

    // A time the owner typed stays theirs while the range moves.
    await pick(p.page, OLDEST + 3600);
    const typed = await shownBoxes(p.page);
    await p.answer("list_moments", { value: { oldest: OLDEST, protectedUpTo: later + 60 } });
    await p.fire("status", { ...RUNNING });
    assert.equal((await look(p.page, "m-upto")).text, `(${await momentWords(p.page, later + 60)})`);
    assert.deepEqual(await shownBoxes(p.page), typed);
    assert.equal(await p.page.isChecked("#m-at"), true);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("the time box takes times as people type them", async () => {
    const p = await open({});
    const parsed = await p.page.evaluate(async () => {
      const { parseTime } = await import("./format.js");
      return ["23:05", "23:05:30", "2305", "230530", "23.05", "9", "9:05", "11:05 pm", "11:05:30 PM", "12:30 am", "7 p.m.",
        "24:00", "23:60", "13 pm", "0 am", "noon", "", "23:5"].map((t) => parseTime(t));
    });
    const hms = (h, m, s = 0) => h * 3600 + m * 60 + s;
    assert.deepEqual(parsed, [hms(23, 5), hms(23, 5, 30), hms(23, 5), hms(23, 5, 30), hms(23, 5), hms(9, 0), hms(9, 5),
      hms(23, 5), hms(23, 5, 30), hms(0, 30), hms(19, 0), null, null, null, null, null, null, null]);
    await p.page.check("#m-at");
    await p.page.fill("#m-time", "half past");
    assert.match((await look(p.page, "m-bad")).text, /^Type the time as hours, minutes and seconds, such as /);
    assert.equal(await p.page.isDisabled("#m-go"), true);
    await p.close();
  });
});
