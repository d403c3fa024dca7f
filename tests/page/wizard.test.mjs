// The install wizard, as a person setting up the shop meets it.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { GREEN, NOT_INSTALLED, RED, RUNNING, look, pagesInOneBrowser, plainFailure, said, screenshot } from "./harness.mjs";

const BLANK_REFUSAL =
  "Choose a folder for the backups. A folder on this machine dies with this machine.";

const openPage = pagesInOneBrowser();

describe("install wizard", () => {
  test("before any status both cards are hidden and every value is a dash", async () => {
    const p = await openPage({ status: NOT_INSTALLED, held: ["status"] });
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
    const p = await openPage({ status: NOT_INSTALLED });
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
    await p.page.click("#w-advanced summary");
    await p.page.fill("#w-data", "E:\\shopdb");
    await p.fire("status", { ...NOT_INSTALLED, data_dir: "C:\\Other\\pos-db" });
    assert.equal(await p.page.inputValue("#w-data"), "E:\\shopdb");
    assert.equal(await p.page.inputValue("#w-backup"), "");
    assert.deepEqual(p.remote, [], "the page must not reach the network");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("refuses a backup box of blanks without calling the program", async () => {
    const p = await openPage({ status: NOT_INSTALLED });
    await p.page.fill("#w-backup", "   \t ");
    await p.clearCalls();
    await p.page.click("#w-go");
    const why = await said(p.page, "w-why");
    assert.equal(why.hidden, false);
    assert.equal(why.say, BLANK_REFUSAL);
    assert.equal(why.words, "", "a sentence of the page's own has no details");
    assert.equal(why.color, RED);
    assert.equal(await p.page.isEnabled("#w-go"), true);
    assert.deepEqual(await p.commands(), []);
    await p.close();
  });

  test("a failing install lists its steps at once, marks the running one and says what failed once", async () => {
    const p = await openPage({ status: NOT_INSTALLED, held: ["run_install"] });
    await p.page.click("#w-advanced summary");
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
          text: li.textContent.slice(1),
        })),
      );
    // Before any step has passed, all eight are listed and the first one runs.
    let list = await steps();
    assert.deepEqual(list.map((s) => s.text), [
      "Prepare the backup folder",
      "Create the database folder",
      "Start the database once",
      "Create the role and the database",
      "Stop the database",
      "Write the settings files",
      "Install the Windows service",
      "Start the service",
    ]);
    assert.deepEqual(list.map((s) => s.cls), ["run", "todo", "todo", "todo", "todo", "todo", "todo", "todo"]);
    assert.equal(await p.page.isVisible("#w-port"), false, "Advanced folds while the steps run");
    await screenshot(p.page, "wizard-running.png");

    await p.fire("install-step", { label: "Prepare the backup folder", ok: true, error: "" });
    await p.fire("install-step", { label: "Create the database folder", ok: true, error: "" });
    list = await steps();
    assert.deepEqual(list[0], { cls: "ok", mark: "\u2713", markColor: GREEN, text: "Prepare the backup folder" });
    assert.deepEqual(list.map((s) => s.cls).slice(0, 4), ["ok", "ok", "run", "todo"]);
    assert.equal((await look(p.page, "w-why")).hidden, true);

    const stepError = "pg_ctl failed with exit code 1:\nFATAL:  could not bind IPv4 address";
    await p.fire("install-step", { label: "Start the database once", ok: false, error: stepError });
    list = await steps();
    assert.deepEqual(list[2], { cls: "bad", mark: "\u2715", markColor: RED, text: "Start the database once" });
    assert.deepEqual(list.slice(3).map((s) => s.cls), ["skip", "skip", "skip", "skip", "skip"]);
    assert.equal((await said(p.page, "w-why")).words, stepError);

    await p.settle("run_install", { error: "Start the database once: " + stepError });
    const why = await said(p.page, "w-why");
    assert.equal(why.hidden, false);
    assert.match(why.say, /^Install did not finish/);
    assert.equal(why.words, "Start the database once: " + stepError);
    assert.equal(await p.page.isEnabled("#w-go"), true);
    assert.equal((await steps()).length, 8, "the steps stay until the next press");
    await screenshot(p.page, "wizard-failed.png");

    // A refusal the program's own words explain is said in them.
    await p.page.click("#w-go");
    await p.settle("run_install", plainFailure("Port 5544 is already in use by another program (nginx, process 77). Choose another port, or stop that program first."));
    assert.equal((await said(p.page, "w-why")).say, "Port 5544 is already in use by another program (nginx, process 77). Choose another port, or stop that program first.");
    assert.equal((await steps()).length, 0, "no step ran: no list");
    assert.equal(await p.page.isVisible("#w-port"), true, "Advanced opens again on a refusal before any step");
    await p.close();
  });

  test("the wizard keeps port and data folder under Advanced, takes digits only and refuses this machine's own copy as the far folder", async () => {
    const p = await openPage({ status: NOT_INSTALLED, folders: ["D:\\Data\\pos-db"] });
    assert.equal(await p.page.isVisible("#w-port"), false);
    assert.match(await p.page.textContent("#w-defaults"), /port 7432, data folder C:\\ProgramData\\Tarvik\\pos-db/);
    await p.page.click("#w-advanced summary");
    await p.page.fill("#w-port", "");
    await p.page.type("#w-port", "74a3-3");
    assert.equal(await p.page.inputValue("#w-port"), "7433");
    await p.page.click("#w-dbrowse");
    await p.page.waitForFunction(() => document.getElementById("w-data").value === "D:\\Data\\pos-db");
    assert.match(await p.page.textContent("#w-defaults"), /port 7433, data folder D:\\Data\\pos-db/);

    await p.page.fill("#w-backup", "d:\\data\\backups\\");
    await p.page.press("#w-backup", "Tab");
    assert.match((await said(p.page, "w-why")).say, /^That is the folder where this machine keeps its own copy/);
    await p.clearCalls();
    await p.page.click("#w-go");
    assert.deepEqual(await p.commands(), []);
    await p.page.fill("#w-backup", "\\\\nas\\pos");
    await p.page.press("#w-backup", "Tab");
    assert.equal((await look(p.page, "w-why")).hidden, true);
    await p.close();
  });

  test("a successful install ends on the tills' panel, then the status card starts fresh", async () => {
    const p = await openPage({
      status: NOT_INSTALLED,
      held: ["run_install"],
      answers: {
        till_connection: {
          value: { host: "SHOP-PC", addresses: ["192.168.1.20"], port: 7432, database: "pos", role: "tarvik_pos", password: "HARBOR_TIL_DUSK_7319" },
        },
      },
    });
    await p.page.fill("#w-backup", "\\\\nas\\backups");
    await p.page.click("#w-go");
    await p.fire("install-step", { label: "Prepare the backup folder", ok: true, error: "" });
    await p.setStatus({ ...RUNNING, backup_error: null });
    await p.clearCalls();
    await p.settle("run_install", { value: null });
    assert.deepEqual(await p.commands(), ["till_connection", "status"]);
    assert.equal((await look(p.page, "wizard")).visible, false);
    assert.equal((await look(p.page, "statusCard")).visible, false);
    assert.equal((await look(p.page, "tills")).visible, true);
    const panel = await p.page.innerText("#tills");
    for (const part of ["SHOP-PC", "192.168.1.20", "7432", "pos", "tarvik_pos", "HARBOR_TIL_DUSK_7319"]) {
      assert.ok(panel.includes(part), part);
    }
    // A status event meanwhile does not take the panel away.
    await p.fire("status", RUNNING);
    assert.equal((await look(p.page, "tills")).visible, true);
    await screenshot(p.page, "install-tills.png");
    await p.page.click("#t-ok");
    await p.page.waitForFunction(() => !document.getElementById("statusCard").hidden);
    assert.equal((await look(p.page, "tills")).visible, false);
    assert.equal(await p.page.isDisabled("#w-go"), true);
    for (const id of ["s-why", "s-problem", "s-bwhy", "s-done", "s-busy"]) {
      assert.equal((await look(p.page, id)).hidden, true, id);
    }
    await p.close();
  });

  test("Browse fills the backup box with the picked folder; a cancelled picker leaves it alone", async () => {
    const p = await openPage({ status: NOT_INSTALLED, folders: ["F:\\offsite"] });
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
