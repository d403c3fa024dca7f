// The install wizard, as a person setting up the shop meets it.
import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import {
  GREEN,
  NOT_INSTALLED,
  RED,
  RUNNING,
  launchBrowser,
  look,
  openPage,
  screenshot,
} from "./harness.mjs";

const BLANK_REFUSAL =
  "Choose a folder for the backups. A folder on this machine dies with this machine.";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

describe("install wizard", () => {
  test("before any status both cards are hidden and every value is a dash", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED, held: ["status"] });
    assert.equal(await p.page.title(), "Tarvik DB Server");
    assert.equal(await p.page.textContent("h1"), "Tarvik DB Server");
    assert.equal((await look(p.page, "wizard")).hidden, true);
    assert.equal((await look(p.page, "statusCard")).hidden, true);
    for (const id of ["s-state", "s-port", "s-data", "s-clients", "s-bdir", "s-blast", "s-bcount"]) {
      assert.equal((await look(p.page, id)).text, "\u2014", id);
    }
    // The first status event shows a card even while the command is still out.
    await p.fire("status", NOT_INSTALLED);
    assert.equal((await look(p.page, "wizard")).hidden, false);
    await p.close();
  });

  test("offers 7432, the default data folder once, an empty backup box and a ticked firewall box", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED });
    assert.equal((await look(p.page, "wizard")).visible, true);
    assert.equal((await look(p.page, "statusCard")).visible, false);
    assert.equal(await p.page.inputValue("#w-port"), "7432");
    assert.equal(await p.page.inputValue("#w-data"), NOT_INSTALLED.data_dir);
    assert.equal(await p.page.inputValue("#w-backup"), "");
    assert.equal(
      await p.page.getAttribute("#w-backup", "placeholder"),
      "\\\\server\\share\\pos-backups",
    );
    assert.equal(await p.page.isChecked("#w-fw"), true);
    assert.equal(await p.page.isEnabled("#w-go"), true);
    assert.match(await p.page.textContent(".hint"), /^A folder on this machine dies with this machine\./);
    await screenshot(p.page, "wizard.png");

    // A folder the user typed survives later status events; the backup box is never filled.
    await p.page.fill("#w-data", "E:\\shopdb");
    await p.fire("status", { ...NOT_INSTALLED, data_dir: "C:\\Other\\pos-db" });
    assert.equal(await p.page.inputValue("#w-data"), "E:\\shopdb");
    assert.equal(await p.page.inputValue("#w-backup"), "");
    assert.deepEqual(p.remote, [], "the page must not reach the network");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("refuses a backup box of blanks without calling the program", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED });
    await p.page.fill("#w-backup", "   \t ");
    await p.clearCalls();
    await p.page.click("#w-go");
    const why = await look(p.page, "w-why");
    assert.equal(why.hidden, false);
    assert.equal(why.text, BLANK_REFUSAL);
    assert.equal(why.color, RED);
    assert.equal(await p.page.isEnabled("#w-go"), true);
    assert.deepEqual(await p.commands(), []);
    await p.close();
  });

  test("a failing install ticks the steps one by one, shows the errors and lets the user retry", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED, held: ["run_install"] });
    await p.page.fill("#w-port", "5544");
    await p.page.fill("#w-data", "E:\\pos-db");
    await p.page.fill("#w-backup", "  \\\\nas\\backups  ");
    await p.page.uncheck("#w-fw");
    await p.page.click("#w-go");

    assert.equal(await p.page.isDisabled("#w-go"), true);
    const call = (await p.calls()).find((c) => c.command === "run_install");
    assert.deepEqual(call.args, {
      port: 5544,
      dataDir: "E:\\pos-db",
      backupDir: "  \\\\nas\\backups  ",
      openFirewall: false,
    });

    const steps = () =>
      p.page.$$eval("#w-steps li", (lis) =>
        lis.map((li) => ({
          cls: li.className,
          mark: li.querySelector(".mark").textContent,
          markColor: getComputedStyle(li.querySelector(".mark")).color,
          text: li.textContent,
        })),
      );
    await p.fire("install-step", { label: "Create the database folder", ok: true, error: "" });
    assert.deepEqual(await steps(), [
      { cls: "ok", mark: "\u2713", markColor: GREEN, text: "\u2713Create the database folder" },
    ]);
    await p.fire("install-step", { label: "Start the database once", ok: true, error: "" });
    assert.equal((await steps()).length, 2);
    assert.equal((await look(p.page, "w-why")).hidden, true);

    const stepError = "pg_ctl failed with exit code 1:\nFATAL:  could not bind IPv4 address";
    await p.fire("install-step", { label: "Create the role and the database", ok: false, error: stepError });
    const last = (await steps()).at(-1);
    assert.deepEqual(last, {
      cls: "bad",
      mark: "\u2715",
      markColor: RED,
      text: "\u2715Create the role and the database",
    });
    assert.equal((await look(p.page, "w-why")).text, stepError);
    await screenshot(p.page, "wizard-failed.png");

    await p.settle("run_install", { error: "the install failed: psql exited with code 2" });
    const why = await look(p.page, "w-why");
    assert.equal(why.hidden, false);
    assert.equal(why.text, "the install failed: psql exited with code 2");
    assert.equal(await p.page.isEnabled("#w-go"), true);
    assert.equal((await steps()).length, 3, "the steps stay until the next press");

    // The next press starts afresh.
    await p.page.click("#w-go");
    assert.equal((await steps()).length, 0);
    assert.equal((await look(p.page, "w-why")).hidden, true);
    await p.close();
  });

  test("a successful install refreshes into the status card and leaves Install disabled", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED, held: ["run_install"] });
    await p.page.fill("#w-backup", "\\\\nas\\backups");
    await p.page.click("#w-go");
    await p.fire("install-step", { label: "Create the database folder", ok: true, error: "" });
    await p.setStatus(RUNNING);
    await p.clearCalls();
    await p.settle("run_install", { value: null });
    assert.deepEqual(await p.commands(), ["status"]);
    assert.equal((await look(p.page, "wizard")).visible, false);
    assert.equal((await look(p.page, "statusCard")).visible, true);
    assert.equal(await p.page.isDisabled("#w-go"), true);
    await p.close();
  });

  test("Browse fills the backup box with the picked folder; a cancelled picker leaves it alone", async () => {
    const p = await openPage(browser, { status: NOT_INSTALLED, folders: ["F:\\offsite"] });
    await p.page.click("#w-browse");
    await p.page.waitForFunction(() => document.getElementById("w-backup").value !== "");
    assert.equal(await p.page.inputValue("#w-backup"), "F:\\offsite");
    await p.page.click("#w-browse"); // no folder queued: the picker answers null
    await p.page.waitForFunction(
      () => window.__calls.filter((c) => c.command === "pickFolder").length === 2,
    );
    assert.equal(await p.page.inputValue("#w-backup"), "F:\\offsite");
    await p.close();
  });
});
