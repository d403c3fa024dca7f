// The restore dialog: the program's list of dumps, the typed confirmation, the steps, the
// outcome, and the databases restores replaced.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { RED, look, momentWords, plainFailure, said, screenshot } from "./harness.mjs";
import { restoreDialog, rows } from "./restore-dialog.mjs";

const DUMPS = [
  { folder: "local", name: "pos-20261214T020000Z.dump", date: "Mon 14 Dec 2026 03:00:07", size: 262144000 },
  { folder: "far", name: "pos-20261214T020000Z.dump", date: "Mon 14 Dec 2026 03:00:07", size: 262144000 },
  { folder: "far", name: "pos-20261213T020000Z.dump", date: "Sun 13 Dec 2026 03:00:05", size: 5120 },
];
const KEPT = [{ name: "pos_replaced_20261210_101500", date: "Thu 10 Dec 2026 11:15" }];

const { open } = restoreDialog({
  answers: { list_dumps: { value: DUMPS }, list_kept_databases: { value: [] } },
  ready: () => document.querySelectorAll("#r-list li").length > 0 || !document.getElementById("r-none").hidden,
});

describe("restore dialog", () => {
  test("lists one row per backup with the places that keep it, and restores the picked one only once pos is typed", async () => {
    const p = await open({ held: ["restore_dump"] });
    // Each date is the one of its name's stamp, written as every date of the dialog is.
    const d14 = await momentWords(p.page, Date.UTC(2026, 11, 14, 2, 0, 0) / 1000);
    const d13 = await momentWords(p.page, Date.UTC(2026, 11, 13, 2, 0, 0) / 1000);
    assert.deepEqual(await rows(p.page, "r-list"), [
      `${d14} 250.0 MB this machine backup folder`,
      `${d13} 5.0 KB backup folder`,
    ]);
    assert.deepEqual(
      await p.page.$$eval("#r-list li:first-child .tag", (tags) => tags.map((t) => t.textContent)),
      ["this machine", "backup folder"],
    );
    // The confirmation's label stands above its box.
    const above = await p.page.evaluate(() => {
      const l = document.querySelector("label[for=r-confirm]").getBoundingClientRect();
      const b = document.getElementById("r-confirm").getBoundingClientRect();
      return l.bottom <= b.top + 1;
    });
    assert.equal(above, true);
    assert.equal((await look(p.page, "r-loss")).hidden, true);
    assert.equal((await look(p.page, "r-none")).hidden, true);
    assert.equal(await p.page.isDisabled("#r-go"), true);

    // A dump alone, or a dump and anything but the name, is not enough.
    const radios = await p.page.$$("#r-list input[type=radio]");
    await radios[1].check();
    assert.equal(await p.page.isDisabled("#r-go"), true);
    // What is lost is said before anything is done.
    assert.equal(
      (await look(p.page, "r-loss")).text,
      `Sales after ${d13} stay only in the replaced database: the tills' work since then is not in this backup.`,
    );
    for (const typed of ["po", "POS", "pos1", "restore"]) {
      await p.page.fill("#r-confirm", typed);
      assert.equal(await p.page.isDisabled("#r-go"), true, typed);
    }
    await p.page.fill("#r-confirm", "pos");
    assert.equal(await p.page.isEnabled("#r-go"), true);
    await screenshot(p.page, "restore-dialog.png");
    await p.clearCalls();
    await p.page.click("#r-go");

    // While it runs: nothing more can be started or closed, and the steps appear.
    assert.deepEqual(await p.calls(), [
      { command: "restore_dump", args: { folder: "far", name: "pos-20261213T020000Z.dump", confirm: "pos" } },
    ]);
    for (const id of ["#r-go", "#r-close", "#s-restore"]) assert.equal(await p.page.isDisabled(id), true, id);
    await p.fire("restore-step", { label: "Make a new database", ok: true, error: "" });
    await p.fire("restore-step", { label: "Restore the backup into it", ok: true, error: "" });
    assert.deepEqual(await rows(p.page, "r-steps"), ["\u2713Make a new database", "\u2713Restore the backup into it"]);

    await p.answer("list_kept_databases", { value: [{ name: "pos_replaced_20261214_213507", date: "Mon 14 Dec 2026 22:35" }] });
    await p.settle("restore_dump", { value: { kept: "pos_replaced_20261214_213507" } });
    await p.page.waitForFunction(() => !document.getElementById("r-done").hidden);
    assert.equal(
      (await look(p.page, "r-done")).text,
      `Restored the backup of ${d13}. The database it replaced is kept as pos_replaced_20261214_213507.`,
    );
    await p.page.waitForFunction(() => document.querySelectorAll("#r-kept li").length === 1);
    assert.equal((await look(p.page, "r-nokept")).hidden, true);
    // The confirmation is asked again for the next restore.
    assert.equal(await p.page.inputValue("#r-confirm"), "");
    assert.equal(await p.page.isDisabled("#r-go"), true);
    assert.equal(await p.page.isEnabled("#r-close"), true);
    assert.ok((await p.commands()).includes("status"), "the card is read again");
    await p.page.click("#r-close");
    assert.equal((await look(p.page, "restore")).visible, false);
    assert.deepEqual(p.pageErrors, []);
    assert.deepEqual(p.remote, []);
    await p.close();
  });

  test("a failed restore says why and offers the dialog again", async () => {
    const why = "pg_restore could not restore pos-20261213T020000Z.dump: pg_restore: error: could not read input file: end of file The database pos was not changed.";
    const p = await open({ held: ["restore_dump"] });
    await (await p.page.$$("#r-list input[type=radio]"))[0].check();
    await p.page.fill("#r-confirm", " pos ");
    await p.page.click("#r-go");
    await p.fire("restore-step", { label: "Make a new database", ok: true, error: "" });
    await p.fire("restore-step", { label: "Restore the backup into it", ok: false, error: "pg_restore: error: could not read input file" });
    await p.settle("restore_dump", plainFailure(why));
    const box = await said(p.page, "r-why");
    assert.equal(box.hidden, false);
    assert.equal(box.say, why, "the program's sentence ends in what happened to pos");
    assert.equal(box.words, "");
    assert.equal(box.color, RED);
    assert.equal(await p.page.evaluate(() => {
      const r = document.getElementById("r-why").getBoundingClientRect();
      return r.top >= 0 && r.bottom <= window.innerHeight;
    }), true, "the outcome is scrolled into view");
    assert.deepEqual(await rows(p.page, "r-steps"), ["\u2713Make a new database", "\u2715Restore the backup into it"]);
    assert.equal((await look(p.page, "r-done")).hidden, true);
    assert.equal(await p.page.isEnabled("#s-restore"), true);

    // Opening it again starts clean, with the list read again: until the fresh list comes,
    // the old one offers nothing to pick (a pick would be lost when the fresh one lands).
    await p.page.click("#r-close");
    await p.clearCalls();
    await p.page.evaluate(() => window.__held.push("list_dumps"));
    await p.page.click("#s-restore");
    await p.page.waitForFunction(() => document.getElementById("r-steps").children.length === 0);
    assert.equal((await look(p.page, "r-why")).hidden, true);
    assert.deepEqual(await rows(p.page, "r-list"), []);
    assert.equal((await look(p.page, "r-none")).hidden, true);
    assert.equal(await p.page.isDisabled("#r-go"), true);
    assert.deepEqual((await p.commands()).sort(), ["list_dumps", "list_kept_databases", "list_kept_folders", "list_moments"]);
    await p.settle("list_dumps", { value: DUMPS });
    assert.equal((await rows(p.page, "r-list")).length, 2);
    await p.close();
  });

  test("no backups yet, or a list that cannot be read, offers nothing to restore and no box to confirm", async () => {
    const p = await open({ answers: { list_dumps: { value: [] } } });
    assert.equal((await look(p.page, "r-none")).hidden, false);
    assert.equal(await p.page.isVisible("#r-confirm"), false);
    assert.equal(await p.page.isVisible("#r-go"), false);
    await p.close();

    const q = await open({ answers: { list_dumps: { error: "the server is not installed yet" } } });
    const why = await said(q.page, "r-why");
    assert.deepEqual([why.say, why.words], ["The list of backups could not be read.", "the server is not installed yet"]);
    assert.equal(await q.page.isVisible("#r-confirm"), false);
    await q.close();
  });

  test("a replaced database is removed only on a second, deliberate click", async () => {
    const p = await open({ answers: { list_kept_databases: { value: KEPT } } });
    await p.page.waitForFunction(() => document.querySelectorAll("#r-kept li").length === 1);
    const kept = await momentWords(p.page, Date.UTC(2026, 11, 10, 10, 15, 0) / 1000);
    assert.deepEqual(await rows(p.page, "r-kept"), [`pos_replaced_20261210_101500 ${kept} Remove`]);
    await p.clearCalls();
    await p.page.click("#r-kept button");
    assert.deepEqual(await p.calls(), []);
    assert.equal(await p.page.textContent("#r-kept button"), "Remove for good");
    assert.equal((await look(p.page, "r-kept")).text.includes("Deletes pos_replaced_20261210_101500 and every sale in it, for good."), true);
    assert.equal(
      await p.page.$eval("#r-kept button", (b) => getComputedStyle(b).backgroundColor),
      RED,
    );

    await p.answer("drop_kept_database", { error: "pos_replaced_20261210_101500 could not be removed: boom" });
    await p.page.click("#r-kept button");
    await p.page.waitForFunction(() => !document.getElementById("r-keptwhy").hidden);
    assert.equal((await said(p.page, "r-keptwhy")).words, "pos_replaced_20261210_101500 could not be removed: boom");
    assert.deepEqual((await p.calls())[0], { command: "drop_kept_database", args: { name: "pos_replaced_20261210_101500" } });

    await p.answer("drop_kept_database", { value: null });
    await p.answer("list_kept_databases", { value: [] });
    await p.page.click("#r-kept button");
    await p.page.click("#r-kept button");
    await p.page.waitForFunction(() => document.querySelectorAll("#r-kept li").length === 0);
    assert.equal((await look(p.page, "r-nokept")).hidden, false);
    await p.close();
  });
});
