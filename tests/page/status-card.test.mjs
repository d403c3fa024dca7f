// The status card of an installed server: painting, the user's boxes, the
// buttons and the program's events.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { GREEN, RED, RUNNING, look, pagesInOneBrowser, said, screenshot } from "./harness.mjs";

const DASH = "\u2014";

const openPage = pagesInOneBrowser();

async function values(page) {
  const out = {};
  for (const id of ["s-state", "s-port", "s-data", "s-clients", "s-bdir", "s-blast", "s-bcount"]) {
    out[id] = (await look(page, id)).text;
  }
  return out;
}

describe("status card painting", () => {
  test("a running server shows every value in green with Stop offered", async () => {
    const p = await openPage({
      status: { ...RUNNING, backup_error: "the far copy failed: \\\\nas01\\shop\\pos-backups: access denied (os error 5)" },
    });
    assert.equal((await look(p.page, "statusCard")).visible, true);
    assert.equal((await look(p.page, "wizard")).visible, false);
    assert.deepEqual(await values(p.page), {
      "s-state": "Running",
      "s-port": "7432",
      "s-data": "D:\\Tarvik\\pos-db",
      "s-clients": "3",
      "s-bdir": "\\\\nas01\\shop\\pos-backups",
      "s-blast": "Tue 03 Jun 2025 02:00",
      "s-bcount": "7",
    });
    const state = await look(p.page, "s-state");
    assert.deepEqual(state.classes.sort(), ["state", "up"]);
    assert.equal(state.color, GREEN);
    assert.equal(await p.page.isDisabled("#s-start"), true);
    assert.equal(await p.page.isEnabled("#s-stop"), true);
    assert.equal(await p.page.inputValue("#s-newport"), "7432");
    assert.equal(await p.page.inputValue("#s-newbdir"), "\\\\nas01\\shop\\pos-backups");
    const bwhy = await said(p.page, "s-bwhy");
    assert.equal(bwhy.hidden, false);
    assert.equal(bwhy.color, RED);
    assert.match(bwhy.say, /^The last backup failed\./);
    assert.match(bwhy.words, /access denied \(os error 5\)$/);
    assert.equal((await look(p.page, "s-why")).hidden, true);
    await screenshot(p.page, "status-running.png");

    const check = await look(p.page, "s-bcheck");
    assert.equal(check.visible, true);
    assert.equal(check.text, "\u2713 checked");

    // The next status says all is well: the backup error box goes away.
    await p.fire("status", RUNNING);
    assert.equal((await look(p.page, "s-bwhy")).hidden, true);

    // A newest dump that is not the one that read back carries no check mark.
    await p.fire("status", { ...RUNNING, last_backup_checked: false });
    assert.equal((await look(p.page, "s-bcheck")).visible, false);
    assert.equal((await look(p.page, "s-blast")).text, "Tue 03 Jun 2025 02:00");
    assert.deepEqual(p.remote, [], "the page must not reach the network");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  const notRunning = [
    { state: "Stopped", clients: null },
    { state: "Changing\u2026", clients: null },
    { state: "Not installed", clients: null },
  ];
  for (const row of notRunning) {
    test(`state "${row.state}" is red with Start enabled and Stop disabled`, async () => {
      const status = {
        ...RUNNING,
        state: row.state,
        running: false,
        clients: row.clients,
        backup_dir: "",
        last_backup: null,
        backup_count: 0,
        backup_error: "No backup folder has been chosen yet.",
      };
      const p = await openPage({ status });
      const state = await look(p.page, "s-state");
      assert.equal(state.text, row.state);
      assert.deepEqual(state.classes.sort(), ["down", "state"]);
      assert.equal(state.color, RED);
      assert.equal(await p.page.isEnabled("#s-start"), true);
      assert.equal(await p.page.isDisabled("#s-stop"), true);
      const v = await values(p.page);
      assert.equal(v["s-clients"], DASH);
      assert.equal(v["s-bdir"], `${DASH} not chosen ${DASH}`);
      assert.equal(v["s-blast"], "None yet");
      assert.equal((await look(p.page, "s-bcheck")).visible, false);
      assert.equal(v["s-bcount"], "0");
      assert.equal(await p.page.inputValue("#s-newbdir"), "");
      const bwhy = await said(p.page, "s-bwhy");
      assert.match(bwhy.say, /^No backup folder has been chosen yet\. /);
      assert.equal(bwhy.words, "");
      if (row.state === "Stopped") await screenshot(p.page, "status-stopped.png");
      await p.close();
    });
  }

  test("a gap in the WAL archive is told in red with when protection holds again, until mended", async () => {
    const gap =
      "The WAL archive misses 00000001000000000000000D to 00000001000000000000000E, so a restore " +
      "cannot pass that point. Protection holds again from the base backup of 2026-12-02 14:00 UTC.";
    const p = await openPage({ status: { ...RUNNING, archive_gap: gap } });
    const shown = await said(p.page, "s-gap");
    assert.equal(shown.visible, true);
    assert.equal(shown.color, RED);
    assert.equal(shown.say, gap);
    assert.equal(shown.words, "");
    await screenshot(p.page, "status-archive-gap.png");
    await p.fire("status", { ...RUNNING, archive_gap: null });
    assert.equal((await look(p.page, "s-gap")).hidden, true);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("a long data folder wraps inside the card", async () => {
    const long = "D:\\" + "very-long-folder-name-without-breaks".repeat(6);
    const p = await openPage({ status: { ...RUNNING, data_dir: long } });
    const fits = await p.page.evaluate(() => {
      const card = document.getElementById("statusCard").getBoundingClientRect();
      const dd = document.getElementById("s-data").getBoundingClientRect();
      return dd.right <= card.right && document.documentElement.scrollWidth <= window.innerWidth;
    });
    assert.equal(fits, true);
    await p.close();
  });
});

describe("the backups' freshness on the card", () => {
  const LATE = "No checked backup since Monday 02:00";
  const GONE = "The backup folder \\\\nas01\\shop\\pos-backups is not there: is the drive plugged in or the share reachable?";
  const cases = [
    // [what, status fields, the sentence shown, its details]
    ["late, no failure", { backup_late: LATE }, /^No checked backup since Monday 02:00\. Press Back up now/, ""],
    ["late after a failed try: late first, the failure behind Details",
      { backup_late: LATE, backup_error: "pg_dump: error: connection refused", backup_error_kind: "backup" },
      /^No checked backup since Monday 02:00\./, "pg_dump: error: connection refused"],
    ["a failed run comes before a far copy behind",
      { backup_error: "pg_dump: error: boom", backup_error_kind: "backup", far_behind: "No copy in the backup folder since Monday 02:00" },
      /^The last backup failed\./, "pg_dump: error: boom"],
    ["far copy behind after a restart (no run's words)",
      { far_behind: "No copy in the backup folder since Monday 02:00" },
      /^No copy in the backup folder since Monday 02:00: the backups are on this machine only\./, ""],
    ["far folder gone", { backup_error: GONE, backup_error_kind: "far", far_behind: GONE },
      /^The backup folder .* is not there: is the drive plugged in or the share reachable\? Until it is back/, ""],
  ];
  for (const [what, fields, say, words] of cases) {
    test(what, async () => {
      const p = await openPage({ status: { ...RUNNING, ...fields } });
      const bwhy = await said(p.page, "s-bwhy");
      assert.equal(bwhy.hidden, false);
      assert.equal(bwhy.color, RED);
      assert.match(bwhy.say, say);
      assert.equal(bwhy.words, words);
      const blast = await look(p.page, "s-blast");
      assert.equal(blast.color === RED, fields.backup_late !== undefined, `last backup colour ${blast.color}`);
      if (fields.backup_late) await screenshot(p.page, "status-backup-late.png");
      // Fresh again: the box and the red go.
      await p.fire("status", RUNNING);
      assert.equal((await look(p.page, "s-bwhy")).hidden, true);
      assert.notEqual((await look(p.page, "s-blast")).color, RED);
      assert.deepEqual(p.pageErrors, []);
      await p.close();
    });
  }
});

describe("status card boxes belong to the user while touched", () => {
  test("the port box keeps typed text across status events until Change port", async () => {
    const p = await openPage({ status: RUNNING });
    await p.page.fill("#s-newport", "5433");
    await p.fire("status", { ...RUNNING, port: 7432 });
    assert.equal(await p.page.inputValue("#s-newport"), "5433");

    await p.setStatus({ ...RUNNING, port: 5433 });
    await p.clearCalls();
    await p.page.click("#s-changeport");
    await p.page.waitForFunction(() => window.__calls.some((c) => c.command === "status"));
    const calls = await p.calls();
    assert.deepEqual(calls[0], { command: "change_port", args: { port: 5433 } });

    // Repaints own the box again.
    await p.fire("status", { ...RUNNING, port: 6000 });
    assert.equal(await p.page.inputValue("#s-newport"), "6000");
    await p.close();
  });

  test("an emptied port box is sent as 0 without any check", async () => {
    const p = await openPage({ status: RUNNING, answers: { change_port: { error: "the port must be between 1 and 65535" } } });
    await p.page.fill("#s-newport", "");
    await p.page.click("#s-changeport");
    await p.page.waitForFunction(() => !document.getElementById("s-why").hidden);
    assert.deepEqual((await p.calls()).find((c) => c.command === "change_port").args, { port: 0 });
    assert.deepEqual(await said(p.page, "s-why").then((w) => [w.say, w.words]), [
      "The port was not changed: the server and the tills still use the old port.",
      "the port must be between 1 and 65535",
    ]);
    await p.close();
  });

  test("the backup folder box keeps a typed or browsed folder until Save folder", async () => {
    const p = await openPage({ status: RUNNING, folders: ["G:\\picked"] });
    await p.page.fill("#s-newbdir", "\\\\typed\\share");
    await p.fire("status", RUNNING);
    assert.equal(await p.page.inputValue("#s-newbdir"), "\\\\typed\\share");

    await p.page.click("#s-changebdir");
    await p.page.waitForFunction(() => window.__calls.some((c) => c.command === "set_backup_dir"));
    assert.deepEqual((await p.calls()).find((c) => c.command === "set_backup_dir").args, {
      dir: "\\\\typed\\share",
    });
    await p.fire("status", RUNNING);
    assert.equal(await p.page.inputValue("#s-newbdir"), RUNNING.backup_dir);

    // Browsing counts as the user's own entry.
    await p.page.click("#s-browse");
    await p.page.waitForFunction(() => document.getElementById("s-newbdir").value === "G:\\picked");
    await p.fire("status", RUNNING);
    assert.equal(await p.page.inputValue("#s-newbdir"), "G:\\picked");

    // A cancelled picker changes nothing and does not take the box from the repaints.
    await p.page.click("#s-changebdir");
    await p.page.waitForFunction(
      () => window.__calls.filter((c) => c.command === "set_backup_dir").length === 2,
    );
    await p.fire("status", RUNNING);
    await p.page.click("#s-browse");
    await p.page.waitForFunction(
      () => window.__calls.filter((c) => c.command === "pickFolder").length === 2,
    );
    await p.fire("status", { ...RUNNING, backup_dir: "\\\\new\\place" });
    assert.equal(await p.page.inputValue("#s-newbdir"), "\\\\new\\place");
    assert.equal((await look(p.page, "s-bdir")).text, "\\\\new\\place");
    await p.close();
  });
});

describe("status card buttons", () => {
  const buttons = [
    { id: "s-start", command: "start_server", status: { ...RUNNING, state: "Stopped", running: false, clients: null } },
    { id: "s-stop", command: "stop_server", status: { ...RUNNING, clients: 0 } },
    { id: "s-backup", command: "backup_now", status: RUNNING },
  ];
  for (const b of buttons) {
    test(`${b.id} disables itself, shows a failure in the action box and refreshes`, async () => {
      const p = await openPage({ status: b.status, held: [b.command] });
      await p.fire("server-changed", "an old error"); // an earlier error is cleared by the press
      await p.clearCalls();
      await p.page.click(`#${b.id}`);
      assert.equal(await p.page.isDisabled(`#${b.id}`), true);
      assert.equal((await look(p.page, "s-why")).hidden, true);
      const text = "sc.exe failed with exit code 1060:\nThe specified service does not exist as an installed service.";
      await p.settle(b.command, { error: text });
      const why = await said(p.page, "s-why");
      assert.equal(why.hidden, false);
      assert.equal(why.words, text);
      assert.equal(why.color, RED);
      assert.match(why.say, /^The (server|backup) did not (start|stop|finish)\./);
      assert.match(why.wordsFont, /Consolas/);
      assert.doesNotMatch(why.sayFont, /Consolas/);
      assert.deepEqual(await p.commands(), [b.command, "status"]);
      // Back up now is enabled again; Start and Stop follow the refreshed state.
      if (b.id === "s-backup") assert.equal(await p.page.isEnabled("#s-backup"), true);
      if (b.id === "s-start") assert.equal(await p.page.isEnabled("#s-start"), true);
      if (b.id === "s-stop") assert.equal(await p.page.isEnabled("#s-stop"), true);
      if (b.id === "s-backup") await screenshot(p.page, "status-action-error.png");
      await p.close();
    });
  }

  test("a stopped server's start problem is told, and only a stale lock file is offered to clear", async () => {
    const stopped = { ...RUNNING, state: "Stopped", running: false, clients: null };
    const p = await openPage({ status: RUNNING });
    assert.equal((await look(p.page, "s-problem")).visible, false);

    const live = "A database server (postgres, process 812) is running on this data folder outside the service.";
    await p.fire("status", { ...stopped, start_problem: live, stale_lock: false });
    assert.equal((await look(p.page, "s-problem")).visible, true);
    assert.equal((await said(p.page, "s-problem")).say, live);
    assert.equal((await look(p.page, "s-clearlock")).visible, false);

    const stale = "The server's lock file D:\\Tarvik\\pos-db\\postmaster.pid was left behind when the server last stopped without shutting down (a power cut or a crash).";
    await p.fire("status", { ...stopped, start_problem: stale, stale_lock: true });
    assert.equal((await look(p.page, "s-clearlock")).visible, true);
    await screenshot(p.page, "status-stale-lock.png");
    await p.setStatus(RUNNING);
    await p.clearCalls();
    await p.page.click("#s-clearlock");
    await p.page.waitForFunction(() => document.getElementById("s-state").textContent === "Running");
    assert.deepEqual(await p.commands(), ["clear_stale_lock", "status"]);
    assert.equal((await look(p.page, "s-problem")).visible, false);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("Start that succeeds repaints from the new state", async () => {
    const stopped = { ...RUNNING, state: "Stopped", running: false, clients: null };
    const p = await openPage({ status: stopped });
    await p.setStatus(RUNNING);
    await p.page.click("#s-start");
    await p.page.waitForFunction(() => document.getElementById("s-state").textContent === "Running");
    assert.equal(await p.page.isDisabled("#s-start"), true);
    assert.equal(await p.page.isEnabled("#s-stop"), true);
    assert.equal((await look(p.page, "s-why")).hidden, true);
    await p.close();
  });

  // The status event comes every five seconds, a start may take thirty: a repaint from the
  // old state must not offer the button again while its command runs.
  for (const b of [
    { id: "s-start", command: "start_server", before: { ...RUNNING, state: "Stopped", running: false, clients: null }, after: RUNNING },
    { id: "s-stop", command: "stop_server", before: { ...RUNNING, clients: 0 }, after: { ...RUNNING, state: "Stopped", running: false, clients: null } },
  ]) {
    test(`${b.id} stays disabled through status repaints until its command has ended`, async () => {
      const p = await openPage({ status: b.before, held: [b.command] });
      await p.page.click(`#${b.id}`);
      await p.fire("status", b.before);
      await p.fire("status", { ...b.before, state: "Changing\u2026", running: false });
      assert.equal(await p.page.isDisabled(`#${b.id}`), true);
      await p.page.click(`#${b.id}`, { force: true });
      assert.equal((await p.commands()).filter((c) => c === b.command).length, 1, "pressed twice");
      await p.setStatus(b.after);
      await p.settle(b.command, { value: null });
      // Then the new state decides: the button just used is not offered again.
      assert.equal(await p.page.isDisabled(`#${b.id}`), true);
      assert.equal(await p.page.isEnabled(b.id === "s-start" ? "#s-stop" : "#s-start"), true);
      assert.equal((await look(p.page, "s-why")).hidden, true);
      await p.close();
    });
  }

  test("Open folder opens the backups; the database files are one quiet step away", async () => {
    const p = await openPage({ status: { ...RUNNING, local_backup_dir: "D:\\Tarvik\\backups" }, held: ["open_backup_folder"] });
    await p.fire("server-changed", "kept error");
    await p.clearCalls();
    await p.page.click("#s-folder");
    assert.equal(await p.page.isEnabled("#s-folder"), true);
    await p.settle("open_backup_folder", { value: null });
    assert.deepEqual(await p.calls(), [{ command: "open_backup_folder", args: {} }]);
    assert.equal((await said(p.page, "s-why")).words, "kept error");
    assert.equal((await look(p.page, "s-blocal")).text, "on this machine, in D:\\Tarvik\\backups");
    await p.clearCalls();
    assert.equal(await p.page.textContent("#s-datafolder"), "Database files (do not touch)");
    await p.page.click("#s-datafolder");
    assert.deepEqual(await p.calls(), [{ command: "open_data_folder", args: {} }]);
    await p.close();
  });

  test("the card says what each folder holds, read again when the backups or the backup folder change, and once a pass", async () => {
    const dump = (folder, day, future = false) => ({ folder, name: `pos-202612${day}T020000Z.dump`, date: `${day} Dec 2026 03:00:07`, size: 1024, future });
    const listed = [dump("local", "31", true), dump("local", "14"), dump("local", "13"), dump("far", "13")];
    const p = await openPage({ status: { ...RUNNING, backup_count: 3 }, answers: { list_dumps: { value: listed } } });
    const places = () => p.page.$$eval("#s-bplaces .place", (lines) => lines.map((l) => l.textContent));
    await p.page.waitForSelector("#s-bplaces:not([hidden])");
    // A backup dated in the future (the clock was once ahead) is counted, never the newest.
    assert.deepEqual(await places(), ["This machine: 3, newest 14 Dec 2026 03:00:07", "Backup folder: 1, newest 13 Dec 2026 03:00:07"]);

    await p.clearCalls();
    await p.fire("status", { ...RUNNING, backup_count: 3, clients: 1 });
    assert.deepEqual(await p.commands(), [], "an unchanged status reads no list");
    await p.answer("list_dumps", { value: [dump("local", "15"), ...listed.slice(1, 3)] });
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00" });
    assert.deepEqual(await p.commands(), ["list_dumps"]);
    assert.deepEqual(await places(), ["This machine: 3, newest 15 Dec 2026 03:00:07", "Backup folder: none found"]);
    // The backup folder comes back: counted again with that status, not at the next backup.
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00", far_behind: "The backup folder /far is not there." });
    await p.answer("list_dumps", { value: listed.slice(1) });
    await p.clearCalls();
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00", far_behind: null });
    assert.deepEqual(await p.commands(), ["list_dumps"]);
    assert.deepEqual(await places(), ["This machine: 2, newest 14 Dec 2026 03:00:07", "Backup folder: 1, newest 13 Dec 2026 03:00:07"]);
    // Unchanged, it is read again once a status pass's time has gone by.
    await p.clearCalls();
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00", far_behind: null });
    assert.deepEqual(await p.commands(), [], "within a pass: no list");
    await p.page.evaluate(() => {
      const real = Date.now.bind(Date);
      Date.now = () => real() + 6000;
    });
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00", far_behind: null });
    assert.deepEqual(await p.commands(), ["list_dumps"]);
    await p.answer("list_dumps", { value: [dump("local", "15"), ...listed.slice(1, 3)] });
    // No backup folder chosen: this machine's line alone.
    await p.fire("status", { ...RUNNING, backup_count: 3, last_backup: "Tue 15 Dec 2026 03:00", backup_dir: "" });
    assert.deepEqual(await places(), ["This machine: 3, newest 15 Dec 2026 03:00:07"]);
    await p.close();
  });

  test("a list of backups that does not come is not asked for again with every status", async () => {
    const p = await openPage({ status: { ...RUNNING, backup_count: 1 }, held: ["list_dumps"] });
    for (const n of [2, 3]) await p.fire("status", { ...RUNNING, backup_count: n });
    assert.deepEqual((await p.commands()).filter((c) => c === "list_dumps"), ["list_dumps"]);
    await p.settle("list_dumps", { value: [] });
    assert.equal((await look(p.page, "s-bplaces")).hidden, true, "no backups anywhere: the count says it");
    // It came late and the backups have changed since: the next status asks once more.
    await p.fire("status", { ...RUNNING, backup_count: 3 });
    assert.deepEqual((await p.commands()).filter((c) => c === "list_dumps"), ["list_dumps", "list_dumps"]);
    await p.close();
  });
});

describe("events from the program", () => {
  test("server-changed shows a text in the action box and refreshes either way", async () => {
    const p = await openPage({ status: RUNNING });
    await p.setStatus({ ...RUNNING, state: "Stopped", running: false, clients: null });
    await p.clearCalls();
    await p.fire("server-changed", "the service did not stop within 30 seconds");
    assert.equal((await said(p.page, "s-why")).words, "the service did not stop within 30 seconds");
    assert.equal((await look(p.page, "s-why")).hidden, false);
    assert.equal((await look(p.page, "s-state")).text, "Stopped");

    await p.setStatus(RUNNING);
    await p.fire("server-changed", null);
    assert.deepEqual(await p.commands(), ["status", "status"]);
    assert.equal((await look(p.page, "s-state")).text, "Running");
    await p.close();
  });

  test("a tray failure with the program's own sentence shows that sentence", async () => {
    const p = await openPage({ status: RUNNING });
    const sentence = "A backup is running. Stop the server once it has finished.";
    await p.fire("server-changed", { error: sentence, plain: sentence });
    await p.page.waitForFunction(() => !document.getElementById("s-why").hidden);
    assert.equal((await said(p.page, "s-why")).say, sentence);
    await p.close();
  });

  test("focus-port focuses the port box with its whole text selected", async () => {
    const p = await openPage({ status: RUNNING });
    await p.fire("focus-port", null);
    assert.equal(await p.page.evaluate(() => document.activeElement.id), "s-newport");
    // With the whole text selected, typing replaces it.
    await p.page.keyboard.type("5433");
    assert.equal(await p.page.inputValue("#s-newport"), "5433");
    await p.close();
  });

  test("a status saying not installed swaps back to the wizard", async () => {
    const p = await openPage({ status: RUNNING });
    await p.fire("status", { ...RUNNING, installed: false, state: "Not installed", running: false });
    assert.equal((await look(p.page, "wizard")).visible, true);
    assert.equal((await look(p.page, "statusCard")).visible, false);
    await p.close();
  });
});

describe("continuous protection on the card", () => {
  test("how far back a restore reaches, in red with the reasons, and the offer to switch it on", async () => {
    const guarded = { ...RUNNING, protection: "Protected up to 14:32", protection_problems: [], protection_switch_on: false };
    const p = await openPage({ status: guarded });
    const line = await look(p.page, "s-protect");
    assert.equal(line.text, "Protected up to 14:32");
    assert.notEqual(line.color, RED);
    assert.equal((await look(p.page, "s-pwhy")).visible, false);
    assert.equal((await look(p.page, "s-poff")).visible, false);

    const failing = "Archiving fails since 14:32: the server says \"could not create file \"D:/Tarvik/backups/wal/archtemp\": Permission denied\".";
    await p.fire("status", { ...guarded, protection_problems: [failing] });
    assert.equal((await look(p.page, "s-protect")).color, RED);
    const why = await said(p.page, "s-pwhy");
    assert.equal(why.hidden, false);
    assert.equal(why.color, RED);
    // The program's sentence is the headline; the server's words go behind Details.
    assert.equal(why.say, "Archiving fails since 14:32.");
    assert.equal(why.words, failing);
    await screenshot(p.page, "status-protection-failing.png");

    // Back to green as soon as the status says so.
    await p.fire("status", guarded);
    assert.equal((await look(p.page, "s-pwhy")).visible, false);
    assert.notEqual((await look(p.page, "s-protect")).color, RED);

    // Paused: the line up to its reason, the reason in red.
    const paused = "Continuous protection is off: archiving failed for 30 minutes while the data disk ran out of room.";
    await p.fire("status", { ...guarded, protection: paused, protection_problems: [paused] });
    assert.equal((await look(p.page, "s-protect")).text, "Continuous protection is off");
    assert.equal((await said(p.page, "s-pwhy")).say, paused);

    // An older install: the button says it restarts the server before it is pressed.
    const off = { ...guarded, protection: "Continuous protection is off", protection_switch_on: true };
    await p.fire("status", off);
    assert.equal((await look(p.page, "s-poff")).visible, true);
    assert.match((await said(p.page, "s-poff")).say, /restarts the server for a few seconds/);
    assert.match((await look(p.page, "s-protecton")).text, /restarts the server/);
    await screenshot(p.page, "status-protection-off.png");
    await p.setStatus(guarded);
    await p.clearCalls();
    await p.page.click("#s-protecton");
    await p.page.waitForFunction(() => document.getElementById("s-poff").hidden);
    assert.deepEqual(await p.commands(), ["switch_protection_on", "status"]);
    assert.equal((await look(p.page, "s-done")).text, "Continuous protection is on.");
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("which of the two protects the shop: the stream's line whole, and why it cannot run in plain words", async () => {
    const streamed = { ...RUNNING, protection: "Protected up to 14:32 (streamed to the backup folder)", protection_problems: [], protection_switch_on: false, protection_streamed: true, stream_note: null };
    const p = await openPage({ status: streamed });
    assert.equal((await look(p.page, "s-protect")).text, "Protected up to 14:32 (streamed to the backup folder)");
    assert.equal((await look(p.page, "s-snote")).visible, false);

    const note = "Nothing streams to the backup folder now: The backup folder D:\\Backups is not there: is the drive plugged in or the share reachable? Archiving still protects the shop: each minute's log reaches the backup folder by copy.";
    await p.fire("status", { ...streamed, protection: "Protected up to 14:31", protection_streamed: false, stream_note: note });
    const said_ = await said(p.page, "s-snote");
    assert.equal(said_.hidden, false);
    assert.equal(said_.say, note);
    assert.notEqual(said_.color, RED); // archiving still protects: not red
    assert.notEqual((await look(p.page, "s-protect")).color, RED);
    assert.equal((await look(p.page, "s-protect")).text, "Protected up to 14:31");
    await screenshot(p.page, "status-stream-note.png");

    await p.fire("status", streamed);
    assert.equal((await look(p.page, "s-snote")).visible, false);
    await p.close();
  });

  test("the backup folder's own notes join the stream's: its record made again, a foreign cluster, no access list", async () => {
    const base = { ...RUNNING, protection: "Protected up to 14:32", protection_problems: [], protection_switch_on: false, protection_streamed: false, stream_note: null };
    const p = await openPage({ status: base });
    const notes = {
      far_foreign_note: "The backup folder holds base backups of another database; they are never restored from.",
      ledger_note: "The record of what this machine wrote to the backup folder was made again.",
      far_open: "The backup folder keeps no access list of its own for the copies.",
    };
    await p.fire("status", { ...base, ...notes });
    assert.equal((await said(p.page, "s-snote")).say, `${notes.far_foreign_note} ${notes.ledger_note} ${notes.far_open}`);
    await p.fire("status", base);
    assert.equal((await look(p.page, "s-snote")).visible, false);
    await p.close();
  });
});
