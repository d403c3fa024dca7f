// What the card says of a data folder that is gone, the tills' settings at any time, and the
// words of the news: one plain sentence per problem with the tools' words behind Details,
// each cause once, a line gone when it no longer holds, advice that fits the cause.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { GREEN, RED, RUNNING, look, pagesInOneBrowser, plainFailure, said, screenshot } from "./harness.mjs";

const openPage = pagesInOneBrowser();
const STOPPED = { ...RUNNING, state: "Stopped", running: false, clients: null };
const GONE = "The database files are gone (the data folder D:\\Tarvik\\pos-db does not exist): press Restore… to bring the database back from the backups.";
const PG_CTL = 'pg_ctl: directory "D:/Tarvik/pos-db" does not exist';

async function shown(page) {
  return page.$$eval("#statusCard .msg:not([hidden])", (boxes) => boxes.map((b) => `${b.id}: ${b.querySelector(".say").textContent}`));
}

describe("a data folder that is gone", () => {
  test("is named once in red with pg_ctl's words behind Details, and Restore is the one offer", async () => {
    // The service still says Running: the folder was deleted under the running server.
    const st = { ...RUNNING, data_problem: GONE, data_problem_words: PG_CTL, protection_switch_on: false };
    const p = await openPage({ status: st, answers: { list_moments: { value: { oldest: 1, protectedUpTo: 2 } } } });
    assert.deepEqual(await shown(p.page), [`s-problem: ${GONE}`]);
    const box = await said(p.page, "s-problem");
    assert.equal(box.words, PG_CTL);
    assert.equal(box.color, RED);
    assert.notEqual((await look(p.page, "s-state")).color, GREEN, "no green Running beside it");
    assert.equal((await look(p.page, "s-restorefix")).visible, true);
    assert.equal((await look(p.page, "s-start")).disabled, true);
    assert.equal((await look(p.page, "s-state")).text, "Running without its files");
    assert.equal((await look(p.page, "s-poff")).visible, false);
    assert.equal((await look(p.page, "s-clearlock")).visible, false);
    await screenshot(p.page, "status-data-gone.png");
    await p.page.setViewportSize({ width: 480, height: 640 });
    await screenshot(p.page, "narrow-status-data-gone.png");
    await p.page.setViewportSize({ width: 720, height: 640 });

    await p.page.click("#s-restorefix");
    await p.page.waitForSelector("#restore:not([hidden])");

    // Back in place: the line goes with the next status.
    await p.fire("status", RUNNING);
    assert.equal((await look(p.page, "s-problem")).visible, false);
    assert.equal((await look(p.page, "s-restorefix")).visible, false);
    assert.equal((await look(p.page, "s-start")).classes.includes("primary"), false);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });

  test("a failed Start on it says the problem once, with pg_ctl's and the start's words together", async () => {
    const st = { ...STOPPED, data_problem: GONE, data_problem_words: PG_CTL };
    const p = await openPage({ status: { ...STOPPED }, held: ["start_server"] });
    await p.page.click("#s-start");
    await p.setStatus(st);
    await p.settle("start_server", plainFailure(`the service stopped again while it was starting\n${GONE}`, GONE));
    assert.deepEqual(await shown(p.page), [`s-problem: ${GONE}`]);
    const words = (await said(p.page, "s-problem")).words;
    assert.ok(words.includes(PG_CTL) && words.includes("the service stopped again"), words);
    await p.close();
  });
});

describe("the tills' settings", () => {
  const TILLS = { host: "SHOP-PC", addresses: ["192.168.1.20"], port: 7432, database: "pos", role: "tarvik_pos", password: "HARBOR_TIL_DUSK_7319" };

  test("open from the status page at any time, copy as text, and a new password is asked first and said once", async () => {
    const p = await openPage({ status: RUNNING, answers: { till_connection: { value: TILLS } }, held: ["change_till_password"] });
    await p.page.click("#s-tills");
    await p.page.waitForSelector("#tills:not([hidden])");
    assert.equal((await look(p.page, "t-title")).text, "Settings for the tills");
    assert.equal((await look(p.page, "t-password")).text, TILLS.password);
    assert.equal((await look(p.page, "t-nightly")).visible, false);
    assert.equal((await look(p.page, "statusCard")).visible, false);
    await screenshot(p.page, "tills-settings.png");

    await p.page.evaluate(() => {
      window.__copied = null;
      navigator.clipboard.writeText = (t) => ((window.__copied = t), Promise.resolve());
    });
    await p.page.click("#t-copy");
    assert.equal(await p.page.evaluate(() => window.__copied),
      "Server: SHOP-PC (192.168.1.20)\nPort: 7432\nDatabase: pos\nUser: tarvik_pos\nPassword: HARBOR_TIL_DUSK_7319");

    // Asked first: nothing is sent until the owner says so.
    await p.clearCalls();
    await p.page.click("#t-change");
    assert.equal((await look(p.page, "t-ask")).visible, true);
    await p.page.click("#t-change-no");
    assert.deepEqual(await p.commands(), []);
    await p.page.click("#t-change");
    await p.page.click("#t-change-yes");
    const NEW = "k7m2p-9xq4h-ztw3r-b8dfa";
    await p.settle("change_till_password", { value: { ...TILLS, password: NEW } });
    assert.equal((await look(p.page, "t-password")).text, NEW);
    const told = await said(p.page, "t-new");
    assert.equal(told.hidden, false);
    assert.ok(told.say.includes(NEW) && told.say.includes("At each till"), told.say);
    await screenshot(p.page, "tills-new-password.png");
    await p.page.setViewportSize({ width: 480, height: 640 });
    await screenshot(p.page, "narrow-tills-new-password.png");

    // Said once: back to the status and in again, the settings show, the news does not.
    await p.page.click("#t-ok");
    await p.page.waitForSelector("#statusCard:not([hidden])");
    await p.answer("till_connection", { value: { ...TILLS, password: NEW } });
    await p.page.click("#s-tills");
    await p.page.waitForSelector("#tills:not([hidden])");
    assert.equal((await look(p.page, "t-new")).visible, false);
    assert.equal((await look(p.page, "t-password")).text, NEW);

    // A refusal keeps the old password, in the program's words.
    await p.page.click("#t-change");
    await p.page.click("#t-change-yes");
    await p.settle("change_till_password", plainFailure("psql: boom\nThe tills' password was not changed: the server is not running. Press Start, then change it.",
      "The tills' password was not changed: the server is not running. Press Start, then change it."));
    assert.equal((await said(p.page, "t-why")).say, "The tills' password was not changed: the server is not running. Press Start, then change it.");
    assert.equal((await look(p.page, "t-password")).text, NEW);
    assert.deepEqual(p.pageErrors, []);
    await p.close();
  });
});

describe("words", () => {
  test("a done line goes once it no longer holds", async () => {
    const p = await openPage({ status: STOPPED, answers: { list_dumps: { value: [] } } });
    await p.setStatus(RUNNING);
    await p.page.click("#s-start");
    await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
    assert.equal((await look(p.page, "s-done")).text, "The server is running.");
    await p.fire("status", STOPPED);
    assert.equal((await look(p.page, "s-done")).visible, false);

    await p.setStatus(RUNNING);
    await p.page.click("#s-backup");
    await p.page.waitForFunction(() => !document.getElementById("s-done").hidden);
    await p.fire("status", { ...RUNNING, far_behind: "No copy in the backup folder since Monday 02:00", backup_error: "cp: Permission denied", backup_error_kind: "far" });
    assert.equal((await look(p.page, "s-done")).visible, false, "no \"Backup done\" beside fresh red");
    await p.close();
  });

  test("a folder that refuses writes is not called unreachable, and its trouble is said once", async () => {
    const st = {
      ...RUNNING,
      far_behind: "No copy in the backup folder since Monday 02:00",
      backup_error: "\\\\nas01\\shop\\pos-backups\\pos-x.dump: Permission denied",
      backup_error_kind: "far",
      protection_problems: ["The backup folder's copy of the log is behind (it holds none yet): \\\\nas01\\shop\\pos-backups\\wal: Permission denied."],
      stream_note: "Nothing streams to the backup folder now: it refused a write. Archiving still protects the shop: each minute's log reaches the backup folder by copy.",
    };
    const p = await openPage({ status: st });
    const boxes = await shown(p.page);
    assert.equal(boxes.length, 1, boxes.join("\n"));
    const box = await said(p.page, "s-bwhy");
    assert.match(box.say, /may write to the folder/);
    assert.doesNotMatch(box.say, /can reach/);
    assert.ok(box.words.includes("wal: Permission denied"), box.words);
    await screenshot(p.page, "status-far-unwritable.png");

    // Unplugged: reaching it is the advice.
    await p.fire("status", { ...st, far_behind: "No copy in the backup folder since Monday 02:00", backup_error: "\\\\nas01\\shop\\pos-backups: No such file or directory", protection_problems: [] });
    assert.match((await said(p.page, "s-bwhy")).say, /can reach the folder/);
    await p.close();
  });

  test("the server's and the stream's own words go behind Details", async () => {
    const st = {
      ...RUNNING,
      protection: "Protected up to 14:31",
      stream_note: "Streaming to the backup folder stopped (pg_receivewal: error: replication stream was terminated before stop point); it is tried again shortly. Archiving still protects the shop: each minute's log reaches the backup folder by copy.",
    };
    const p = await openPage({ status: st });
    const note = await said(p.page, "s-snote");
    assert.equal(note.say, "Streaming to the backup folder stopped; it is tried again shortly.");
    assert.equal(note.words, "pg_receivewal: error: replication stream was terminated before stop point");
    await p.close();
  });

  test("the firewall box says what it does here, and no word of the card breaks at 480 px", async () => {
    const p = await openPage({ status: { installed: false, state: "Not installed", running: false, port: 7432, data_dir: "/var/lib/Tarvik/pos-db" } });
    assert.doesNotMatch((await look(p.page, "w-fwtext")).text, /Windows Firewall/);
    await p.close();

    const q = await openPage({ status: { ...RUNNING, protection: "Protected up to 23:01 (streamed to the backup folder)" } });
    await q.page.setViewportSize({ width: 480, height: 640 });
    // Each word of the protection line starts and ends on the same line.
    const broken = await q.page.evaluate(() => {
      const node = document.getElementById("s-protect").firstChild;
      const text = node.textContent;
      const bad = [];
      const re = /\S+/g;
      let m;
      while ((m = re.exec(text))) {
        const r = document.createRange();
        r.setStart(node, m.index);
        r.setEnd(node, m.index + m[0].length);
        if (r.getClientRects().length > 1) bad.push(m[0]);
      }
      return bad;
    });
    assert.deepEqual(broken, []);
    await screenshot(q.page, "narrow-status-protection.png");
    await q.close();
  });
});
