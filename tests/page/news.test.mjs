// What the status card tells the owner: each problem once, in a plain sentence under the
// buttons with the tool's words behind "Details"; what runs and since when; how it ended;
// and a question before a stop that cuts the tills off.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { RUNNING, look, pagesInOneBrowser, plainFailure, said, screenshot } from "./harness.mjs";

const STOPPED = { ...RUNNING, state: "Stopped", running: false, clients: null };

const openPage = pagesInOneBrowser();

// Every message box on the card that is shown, with its sentence.
async function shown(page) {
  return page.$$eval("#statusCard .msg:not([hidden])", (boxes) =>
    boxes.map((b) => `${b.id}: ${b.querySelector(".say").textContent}`),
  );
}

describe("one problem, one place", () => {
  test("a failing start is said once, under the buttons, and goes once the server runs", async () => {
    const problem = "Port 7432 is already in use by another program (nginx, process 41). Choose another port, or stop that program first.";
    const words = `the service did not start: it stopped again\n${problem}\nThe server's log says:\n` +
      Array.from({ length: 20 }, (_, i) => `2026-12-15 10:20:0${i % 10} UTC [41] LOG:  line ${i}`).join("\n");
    const p = await openPage({ status: { ...STOPPED, start_problem: problem }, held: ["start_server"] });
    await p.page.click("#s-start");
    await p.settle("start_server", plainFailure(words, problem));

    assert.deepEqual(await shown(p.page), [`s-problem: ${problem}`]);
    const box = await said(p.page, "s-problem");
    assert.equal(box.words, words, "the start's own words are behind Details");
    assert.equal(await p.page.isVisible("#s-problem pre"), false, "Details is closed at first");
    await p.page.click("#s-problem summary");
    assert.equal(await p.page.isVisible("#s-problem pre"), true);
    assert.equal(await p.page.isVisible("#s-problem .copy"), true);
    // Directly under the buttons, and above the fold.
    const place = await p.page.evaluate(() => {
      const buttons = document.getElementById("s-buttons").getBoundingClientRect();
      const box = document.getElementById("s-problem").getBoundingClientRect();
      return { below: box.top >= buttons.bottom && box.top - buttons.bottom < 40, fold: box.top < window.innerHeight };
    });
    assert.deepEqual(place, { below: true, fold: true });
    await screenshot(p.page, "status-start-failed.png");

    await p.fire("status", RUNNING);
    assert.deepEqual(await shown(p.page), []);
    await p.close();
  });

  test("a start failure without a known cause says so plainly and keeps the tool's words behind Details", async () => {
    const words = "[SC] StartService FAILED 1053:\n\nThe service did not respond to the start or control request in a timely fashion.";
    const p = await openPage({ status: STOPPED, answers: { start_server: { error: words } } });
    await p.page.click("#s-start");
    await p.page.waitForFunction(() => !document.getElementById("s-why").hidden);
    const box = await said(p.page, "s-why");
    assert.match(box.say, /^The server did not start\. /);
    assert.equal(box.words, words);
    assert.deepEqual((await shown(p.page)).length, 1);
    // A later status that still says stopped keeps it; one that says running clears it.
    await p.fire("status", STOPPED);
    assert.equal((await look(p.page, "s-why")).hidden, false);
    await p.fire("status", RUNNING);
    assert.equal((await look(p.page, "s-why")).hidden, true);
    await p.close();
  });

  test("a failed Back up now and the status's backup error with the same words show once", async () => {
    const words = "pg_dump: error: connection to server at \"127.0.0.1\", port 7432 failed: FATAL:  password authentication failed";
    const p = await openPage({ status: RUNNING, answers: { backup_now: { error: words } } });
    await p.setStatus({ ...RUNNING, backup_error: words });
    await p.page.click("#s-backup");
    await p.page.waitForFunction(() => !document.getElementById("s-why").hidden);
    assert.deepEqual(await shown(p.page), ["s-why: The backup did not finish. Press Back up now to try again; if it fails again, send the details to support."]);
    await p.close();
  });

  test("a nightly backup's own sentence is the one shown, its words behind Details", async () => {
    const words = "A till kept a table locked for more than 60 seconds, so the backup could not read it; nothing was kept. The next backup tries again.\npg_dump: error: query failed: ERROR:  canceling statement due to lock timeout";
    const sentence = words.split("\n")[0];
    const p = await openPage({ status: { ...RUNNING, backup_error: words, backup_error_kind: "backup", backup_error_plain: sentence } });
    const told = await said(p.page, "s-bwhy");
    assert.equal(told.say, sentence);
    assert.equal(told.words, words);
    await p.fire("status", { ...RUNNING, backup_error: words, backup_error_kind: "backup" });
    assert.match((await said(p.page, "s-bwhy")).say, /^The last backup failed\./);
    await p.close();
  });

  test("a backup that found no server is no news while the server runs", async () => {
    const words = "pg_dump: error: connection to server at \"127.0.0.1\", port 7432 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?";
    const p = await openPage({ status: { ...STOPPED, backup_error: words } });
    assert.match((await said(p.page, "s-bwhy")).say, /^The last backup found no server/);
    await p.fire("status", { ...RUNNING, backup_error: words });
    assert.deepEqual(await shown(p.page), []);
    await p.close();
  });

  test("a port error goes once the port has changed after all", async () => {
    const p = await openPage({ status: RUNNING, answers: { change_port: { error: "netsh failed" } } });
    await p.page.fill("#s-newport", "7433");
    await p.page.click("#s-changeport");
    await p.page.waitForFunction(() => !document.getElementById("s-why").hidden);
    await p.fire("status", { ...RUNNING, port: 7433 });
    assert.equal((await look(p.page, "s-why")).hidden, true);
    await p.close();
  });
});

describe("progress and outcome", () => {
  test("Stop says what runs and since when, then how it ended", async () => {
    const p = await openPage({ status: { ...RUNNING, clients: 0 }, held: ["stop_server"] });
    await p.page.click("#s-stop");
    const busy = await look(p.page, "s-busy");
    assert.equal(busy.hidden, false);
    assert.match(busy.text, /^Stopping… since \d\d:\d\d$/);
    await screenshot(p.page, "status-stopping.png");
    await p.setStatus(STOPPED);
    await p.settle("stop_server", { value: null });
    await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
    assert.equal((await look(p.page, "s-busy")).hidden, true);
    assert.match((await look(p.page, "s-done")).text, /^The server is stopped/);
    await p.close();
  });

  const actions = [
    { id: "s-start", command: "start_server", from: STOPPED, to: RUNNING, busy: "Starting…", done: "The server is running." },
    { id: "s-changeport", command: "change_port", box: ["#s-newport", "7433"], from: RUNNING, to: { ...RUNNING, port: 7433 }, busy: "Changing the port…", done: "Port is now 7433: set the tills to 7433." },
    { id: "s-changebdir", command: "set_backup_dir", box: ["#s-newbdir", "\\\\nas02\\pos"], from: RUNNING, to: { ...RUNNING, backup_dir: "\\\\nas02\\pos" }, busy: "Saving the backup folder…", done: "Backups are copied to \\\\nas02\\pos from now on." },
  ];
  for (const a of actions) {
    test(`${a.id} says what runs and since when, then its result in one line; a failure leaves no result line`, async () => {
      const p = await openPage({ status: a.from, held: [a.command] });
      if (a.box) await p.page.fill(...a.box);
      await p.page.click(`#${a.id}`);
      assert.match((await look(p.page, "s-busy")).text, new RegExp(`^${a.busy} since \\d\\d:\\d\\d$`));
      await p.setStatus(a.to);
      await p.settle(a.command, { value: null });
      await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
      assert.equal((await look(p.page, "s-busy")).hidden, true);
      assert.equal((await look(p.page, "s-done")).text, a.done);

      await p.setStatus(a.from);
      await p.fire("status", a.from);
      if (a.box) await p.page.fill(...a.box);
      await p.page.click(`#${a.id}`);
      await p.settle(a.command, { error: "injected failure" });
      assert.equal((await look(p.page, "s-done")).hidden, true);
      assert.equal((await look(p.page, "s-busy")).hidden, true);
      assert.equal((await said(p.page, "s-why")).words, "injected failure");
      await p.close();
    });
  }

  test("Enter in the port box changes the port, and the result says what to tell the tills", async () => {
    const p = await openPage({ status: RUNNING });
    await p.page.fill("#s-newport", "7433");
    await p.setStatus({ ...RUNNING, port: 7433 });
    await p.page.press("#s-newport", "Enter");
    await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
    assert.deepEqual((await p.calls()).find((c) => c.command === "change_port").args, { port: 7433 });
    assert.equal((await look(p.page, "s-done")).text, "Port is now 7433: set the tills to 7433.");
    await p.close();
  });

  test("Back up now ends on the backup's size and where it was copied", async () => {
    const p = await openPage({
      status: RUNNING,
      answers: {
        list_dumps: {
          value: [
            { folder: "local", name: "pos-20261215T102100Z.dump", date: "Tue 15 Dec 2026 10:21:00", size: 20971520 },
            { folder: "far", name: "pos-20261215T102100Z.dump", date: "Tue 15 Dec 2026 10:21:00", size: 20971520 },
          ],
        },
      },
    });
    await p.page.click("#s-backup");
    await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
    assert.equal((await look(p.page, "s-done")).text, "Backup done: 20.0 MB, copied to \\\\nas01\\shop\\pos-backups.");
    await p.close();
  });
});

describe("care before harm", () => {
  test("Stop with tills connected asks first", async () => {
    const p = await openPage({ status: { ...RUNNING, clients: 2 } });
    await p.clearCalls();
    await p.page.click("#s-stop");
    assert.equal(await p.page.isVisible("#s-ask"), true);
    assert.match(await p.page.textContent("#s-ask-text"), /^2 tills are connected and will stop working\./);
    assert.deepEqual(await p.commands(), []);
    await screenshot(p.page, "status-stop-asks.png");
    await p.page.click("#s-ask-no");
    assert.equal(await p.page.isVisible("#s-ask"), false);
    assert.deepEqual(await p.commands(), []);
    await p.page.click("#s-stop");
    await p.page.click("#s-ask-yes");
    await p.page.waitForFunction(() => window.__calls.some((c) => c.command === "stop_server"));
    await p.close();
  });
});

describe("layout", () => {
  test("at 720×640 the state, the buttons and a problem are above the fold; at 480 px nothing is cut", async () => {
    const p = await openPage({
      status: { ...STOPPED, start_problem: "Port 7432 is already in use by another program. Choose another port, or stop that program first.", backup_error: "No backup folder has been chosen yet.", backup_dir: "" },
    });
    const fold = await p.page.evaluate(() =>
      ["s-state", "s-start", "s-restore", "s-problem", "s-bwhy"].map((id) => document.getElementById(id).getBoundingClientRect().bottom <= window.innerHeight),
    );
    assert.deepEqual(fold, [true, true, true, true, true]);
    await screenshot(p.page, "status-problems-720.png");

    await p.page.setViewportSize({ width: 480, height: 640 });
    const narrow = await p.page.evaluate(() => {
      const overflow = document.documentElement.scrollWidth > window.innerWidth;
      const box = document.getElementById("s-newbdir").getBoundingClientRect();
      return { overflow, boxWidth: box.width >= 200 };
    });
    assert.deepEqual(narrow, { overflow: false, boxWidth: true });
    await screenshot(p.page, "status-480.png");
    await p.close();
  });
});
