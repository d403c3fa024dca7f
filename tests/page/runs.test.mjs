// What the card says about long runs and what they hold back: a backup that runs and since
// when, a Stop refused while one runs, a running server the program cannot reach, a backup
// a locked table ended, and the replaced databases with their sizes.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { GREEN, RUNNING, look, pagesInOneBrowser, plainFailure, said, screenshot } from "./harness.mjs";

const openPage = pagesInOneBrowser();

describe("long runs", () => {
  test("a running backup says since when, and the line goes when it ends", async () => {
    const p = await openPage({ status: { ...RUNNING, backup_running: "Backup running since 02:00 (35 min)" } });
    const line = await look(p.page, "s-brun");
    assert.equal(line.visible, true);
    assert.equal(line.text, "Backup running since 02:00 (35 min)");
    await screenshot(p.page, "status-backup-running.png");
    await p.fire("status", { ...RUNNING, backup_running: null });
    assert.equal((await look(p.page, "s-brun")).visible, false);
    await p.close();
  });

  test("a Stop or a backup the program refused says why in its own plain line", async () => {
    const cases = [
      { button: "#s-stop", command: "stop_server", words: "A backup is running. Stop the server once it has finished." },
      {
        button: "#s-backup",
        command: "backup_now",
        words:
          "A till kept a table locked for more than 60 seconds, so the backup could not read it; nothing was kept. The next backup tries again.\npg_dump: error: query failed: ERROR:  canceling statement due to statement timeout",
      },
    ];
    for (const c of cases) {
      const p = await openPage({ status: { ...RUNNING, clients: 0 }, held: [c.command] });
      await p.page.click(c.button);
      await p.settle(c.command, plainFailure(c.words));
      await p.page.waitForFunction(() => !document.getElementById("s-why").hidden || !document.getElementById("s-bwhy").hidden);
      const box = (await look(p.page, "s-why")).hidden ? "s-bwhy" : "s-why";
      const told = await said(p.page, box);
      assert.equal(told.say, c.words.split("\n")[0], c.command);
      await p.close();
    }
  });

  test("a running server the program cannot reach is said under the buttons, and is no green Running", async () => {
    const words =
      "The service says the server is running, but the program cannot reach it on port 7432 of this machine, so the tills may not reach it either. Another program holds that port (nginx, process 812): stop that program or change the port.";
    const p = await openPage({ status: { ...RUNNING, clients: null, unreachable: words } });
    assert.equal((await said(p.page, "s-problem")).say, words);
    const state = await look(p.page, "s-state");
    assert.equal(state.text, "Not reachable on its port");
    assert.notEqual(state.color, GREEN);
    assert.equal((await look(p.page, "s-stop")).disabled, false, "it can still be stopped");
    await screenshot(p.page, "status-unreachable.png");
    await p.fire("status", { ...RUNNING, unreachable: null });
    assert.equal((await look(p.page, "s-problem")).hidden, true);
    assert.equal((await look(p.page, "s-state")).text, "Running");
    assert.equal((await look(p.page, "s-state")).color, GREEN);
    await p.close();
  });
});

describe("what grows", () => {
  test("the replaced databases are on the card with their sizes, and only when there are any", async () => {
    const kept = [
      { name: "pos_replaced_20261214_213507", date: "Mon 14 Dec 2026 22:35", size: 1610612736 },
      { name: "pos_replaced_20261201_020000", date: "Tue 01 Dec 2026 03:00", size: null },
    ];
    const p = await openPage({ status: RUNNING, answers: { list_kept_databases: { value: kept } } });
    await p.page.waitForFunction(() => !document.getElementById("s-kept").hidden);
    assert.equal((await look(p.page, "s-keptlabel")).visible, true);
    assert.equal((await look(p.page, "s-kept")).text, "pos_replaced_20261214_213507 (1.5 GB), pos_replaced_20261201_020000");
    await screenshot(p.page, "status-kept-databases.png");
    await p.close();

    const none = await openPage({ status: RUNNING, answers: { list_kept_databases: { value: [] } } });
    assert.equal((await look(none.page, "s-kept")).visible, false);
    assert.equal((await look(none.page, "s-keptlabel")).visible, false);
    await none.close();
  });
});
