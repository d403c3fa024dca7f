// The restore to a moment in the restore dialog: the moments on offer in local time, the
// latest moment by default, what it will do said before, the typed confirmation, the steps
// and the replay's progress, the outcome, and the data folders kept aside.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { RED, look, plainFailure, said, screenshot } from "./harness.mjs";
import { restoreDialog, rows } from "./restore-dialog.mjs";

const OLDEST = Date.UTC(2026, 11, 14, 2, 0, 30) / 1000;
const UPTO = Date.UTC(2026, 11, 18, 17, 41, 5) / 1000;
const BOUNDS = { oldest: OLDEST, protectedUpTo: UPTO };
const FOLDERS = [{ name: "pos-db.replaced-20261216T093000Z", date: "Wed 16 Dec 2026 10:30:00", size: 52428800 }];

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
    // The range and the box are in the machine's local time.
    const expectUpTo = await p.page.evaluate((s) => {
      const d = new Date(s * 1000);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    }, UPTO);
    assert.equal(await p.page.inputValue("#m-time"), expectUpTo);
    assert.equal(await p.page.getAttribute("#m-time", "max"), expectUpTo);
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
    await p.fire("restore-replay", { replayed: "Fri 18 Dec 2026 18:02:11", moment: "latest" });
    assert.equal((await look(p.page, "m-progress")).text,
      "Replaying the archive: the database is at Fri 18 Dec 2026 18:02:11, on its way to the moment.");
    await p.answer("list_kept_folders", { value: FOLDERS });
    await p.settle("restore_moment", { value: { kept: FOLDERS[0].name } });
    await p.page.waitForFunction(() => !document.getElementById("r-done").hidden);
    assert.equal((await look(p.page, "r-done")).text,
      `Restored the database as it was at the latest moment. The data folder it replaced is kept as ${FOLDERS[0].name}.`);
    await p.page.waitForFunction(() => document.querySelectorAll("#m-kept li").length === 1);
    assert.deepEqual(await rows(p.page, "m-kept"), [`${FOLDERS[0].name} Wed 16 Dec 2026 10:30:00 50.0 MB Remove`]);
    assert.equal((await look(p.page, "m-progress")).hidden, true);
    assert.equal(await p.page.inputValue("#m-confirm"), "");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("a moment outside the archive's range is refused on the page; one inside goes as UTC seconds", async () => {
    const p = await open({ held: ["restore_moment"] });
    await p.page.fill("#m-confirm", "pos");
    const box = (s) => p.page.evaluate((t) => {
      const d = new Date(t * 1000);
      const two = (n) => String(n).padStart(2, "0");
      return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
    }, s);
    const cases = [
      { at: OLDEST - 60, bad: /^The oldest moment that can be restored is / },
      { at: UPTO + 1, bad: /^The database is protected up to .*; choose a moment before that, or the latest moment\.$/ },
      { at: null, bad: /^Choose a date and a time\.$/ },
    ];
    for (const c of cases) {
      await p.page.fill("#m-time", c.at === null ? "" : await box(c.at));
      await p.page.check("#m-at");
      assert.equal(await p.page.isDisabled("#m-go"), true, String(c.at));
      assert.match((await look(p.page, "m-bad")).text, c.bad);
    }
    // Choosing the latest moment again clears the complaint.
    await p.page.check("#m-latest");
    assert.equal((await look(p.page, "m-bad")).hidden, true);
    assert.equal(await p.page.isEnabled("#m-go"), true);

    const inside = OLDEST + 3600 + 17;
    await p.page.fill("#m-time", await box(inside));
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
