// The restore dialog: the program's list of dumps, the typed confirmation, the steps, the
// outcome, and the databases restores replaced.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { RED, RUNNING, launchBrowser, look, openPage, screenshot } from "./harness.mjs";

const DUMPS = [
  { folder: "local", name: "pos-20261214T020000Z.dump", date: "Mon 14 Dec 2026 03:00", size: 262144000 },
  { folder: "far", name: "pos-20261214T020000Z.dump", date: "Mon 14 Dec 2026 03:00", size: 262144000 },
  { folder: "far", name: "pos-20261213T020000Z.dump", date: "Sun 13 Dec 2026 03:00", size: 5120 },
];
const KEPT = [{ name: "pos_replaced_20261210_101500", date: "Thu 10 Dec 2026 11:15" }];

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function rows(page, id) {
  return page.$$eval(`#${id} li`, (items) => items.map((li) => li.innerText.replace(/\s+/g, " ").trim()));
}

async function open(init = {}) {
  const p = await openPage(browser, {
    status: RUNNING,
    answers: {
      list_dumps: { value: DUMPS },
      list_kept_databases: { value: [] },
      ...init.answers,
    },
    held: init.held,
  });
  assert.equal((await look(p.page, "restore")).visible, false);
  await p.page.click("#s-restore");
  await p.page.waitForSelector("#restore:not([hidden])");
  await p.page.waitForFunction(() => document.querySelectorAll("#r-list li").length > 0 ||
    !document.getElementById("r-none").hidden);
  return p;
}

describe("restore dialog", () => {
  test("lists the program's dumps and restores the picked one only once pos is typed", async () => {
    const p = await open({ held: ["restore_dump"] });
    assert.deepEqual(await rows(p.page, "r-list"), [
      "Mon 14 Dec 2026 03:00 250.0 MB this machine",
      "Mon 14 Dec 2026 03:00 250.0 MB backup folder",
      "Sun 13 Dec 2026 03:00 5.0 KB backup folder",
    ]);
    assert.equal((await look(p.page, "r-none")).hidden, true);
    assert.equal(await p.page.isDisabled("#r-go"), true);

    // A dump alone, or a dump and anything but the name, is not enough.
    const radios = await p.page.$$("#r-list input[type=radio]");
    await radios[2].check();
    assert.equal(await p.page.isDisabled("#r-go"), true);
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
    await p.fire("restore-step", { label: "Restore the dump into it", ok: true, error: "" });
    assert.deepEqual(await rows(p.page, "r-steps"), ["\u2713Make a new database", "\u2713Restore the dump into it"]);

    await p.answer("list_kept_databases", { value: [{ name: "pos_replaced_20261214_213507", date: "Mon 14 Dec 2026 22:35" }] });
    await p.settle("restore_dump", { value: { kept: "pos_replaced_20261214_213507" } });
    await p.page.waitForFunction(() => !document.getElementById("r-done").hidden);
    assert.equal(
      (await look(p.page, "r-done")).text,
      "Restored the backup of Sun 13 Dec 2026 03:00. The database it replaced is kept as pos_replaced_20261214_213507.",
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
    await p.fire("restore-step", { label: "Restore the dump into it", ok: false, error: "pg_restore: error: could not read input file" });
    await p.settle("restore_dump", { error: why });
    const box = await look(p.page, "r-why");
    assert.equal(box.hidden, false);
    assert.equal(box.text, why);
    assert.equal(box.color, RED);
    assert.deepEqual(await rows(p.page, "r-steps"), ["\u2713Make a new database", "\u2715Restore the dump into it"]);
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
    assert.deepEqual((await p.commands()).sort(), ["list_dumps", "list_kept_databases"]);
    await p.settle("list_dumps", { value: DUMPS });
    assert.equal((await rows(p.page, "r-list")).length, 3);
    await p.close();
  });

  test("no dumps yet, or a list that cannot be read, offers nothing to restore", async () => {
    const p = await open({ answers: { list_dumps: { value: [] } } });
    assert.equal((await look(p.page, "r-none")).hidden, false);
    await p.page.fill("#r-confirm", "pos");
    assert.equal(await p.page.isDisabled("#r-go"), true);
    await p.close();

    const q = await open({ answers: { list_dumps: { error: "the server is not installed yet" } } });
    assert.equal((await look(q.page, "r-why")).text, "the server is not installed yet");
    assert.equal(await q.page.isDisabled("#r-go"), true);
    await q.close();
  });

  test("a replaced database is removed only on a second, deliberate click", async () => {
    const p = await open({ answers: { list_kept_databases: { value: KEPT } } });
    await p.page.waitForFunction(() => document.querySelectorAll("#r-kept li").length === 1);
    assert.deepEqual(await rows(p.page, "r-kept"), ["pos_replaced_20261210_101500 Thu 10 Dec 2026 11:15 Remove"]);
    await p.clearCalls();
    await p.page.click("#r-kept button");
    assert.deepEqual(await p.calls(), []);
    assert.equal(await p.page.textContent("#r-kept button"), "Remove for good");

    await p.answer("drop_kept_database", { error: "pos_replaced_20261210_101500 could not be removed: boom" });
    await p.page.click("#r-kept button");
    await p.page.waitForFunction(() => !document.getElementById("r-keptwhy").hidden);
    assert.equal((await look(p.page, "r-keptwhy")).text, "pos_replaced_20261210_101500 could not be removed: boom");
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
