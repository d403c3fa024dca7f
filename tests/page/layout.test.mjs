// The page's main states as a person meets them in the program's 720×640 window: what they
// need stands above the fold, one button per area stands out, and at 480 px rows wrap rather
// than squeeze their boxes and buttons. Each state leaves a screenshot at both widths.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { NOT_INSTALLED, RUNNING, pagesInOneBrowser, plainFailure, screenshot } from "./harness.mjs";

const PROBLEM = "Port 7432 is already in use by another program (nginx, process 41). Choose another port, or stop that program first.";
const STOPPED = { ...RUNNING, state: "Stopped", running: false, clients: null, start_problem: PROBLEM };
const TILLS = { host: "SHOP-PC", addresses: ["192.168.1.20", "fe80::1c2a:3bff:fe4d:5e6f"], port: 7432, database: "pos", role: "tarvik_pos", password: "HARBOR_TIL_DUSK_7319" };
// Two weeks of nightly backups in both folders, and a database an earlier restore replaced.
const DUMPS = Array.from({ length: 14 }, (_, i) => {
  const day = String(14 - i).padStart(2, "0");
  const d = { name: `pos-202612${day}T020000Z.dump`, date: `Mon ${day} Dec 2026 03:00:07`, size: 262144000 };
  return [{ ...d, folder: "local" }, { ...d, folder: "far" }];
}).flat();
const KEPT = [{ name: "pos_replaced_20261210_101500", date: "Thu 10 Dec 2026 11:15" }];

async function wizardInstalling(p) {
  // The owner opened Advanced and left the firewall ticked: nine steps.
  await p.page.click("#w-advanced summary");
  await p.page.fill("#w-port", "7433");
  await p.page.fill("#w-backup", "\\\\nas01\\shop\\pos-backups");
  await p.page.click("#w-go");
  await p.fire("install-step", { label: "Prepare the backup folder", ok: true, error: "" });
}

async function restoreOpen(p) {
  await p.page.click("#s-restore");
  await p.page.waitForFunction(() => document.querySelectorAll("#r-list li").length > 0);
  await p.page.check("#r-list li:nth-child(3) input");
  await p.page.fill("#r-confirm", "pos");
}

const STATES = [
  {
    name: "wizard",
    init: { status: NOT_INSTALLED },
    see: [".lead", "#w-backup", "#w-browse", "#w-fw", "#w-advanced summary", "#w-go"],
  },
  {
    name: "install-running",
    init: { status: NOT_INSTALLED, held: ["run_install"] },
    act: wizardInstalling,
    see: ["#w-advanced summary", "#w-go", "#w-steps li:first-child", "#w-steps li:nth-child(9)"],
  },
  {
    name: "install-failed",
    init: { status: NOT_INSTALLED, held: ["run_install"] },
    act: async (p) => {
      await wizardInstalling(p);
      const error = "pg_ctl failed with exit code 1:\nFATAL:  could not create lock file \"/run/postgresql/.s.PGSQL.7433.lock\"";
      await p.fire("install-step", { label: "Create the database folder", ok: true, error: "" });
      await p.fire("install-step", { label: "Start the database once", ok: false, error });
      await p.settle("run_install", { error: "Start the database once: " + error });
    },
    see: ["#w-go", "#w-why .say", "#w-why summary", "#w-steps li:nth-child(3)", "#w-steps li:nth-child(9)"],
  },
  {
    name: "tills",
    init: { status: NOT_INSTALLED, held: ["run_install"], answers: { till_connection: { value: TILLS } } },
    act: async (p) => {
      await p.page.fill("#w-backup", "\\\\nas01\\shop\\pos-backups");
      await p.page.click("#w-go");
      await p.setStatus(RUNNING);
      await p.settle("run_install", { value: null });
      await p.page.waitForSelector("#tills:not([hidden])");
    },
    see: ["#t-host", "#t-addrs", "#t-port", "#t-db", "#t-role", "#t-password", "#t-ok"],
  },
  {
    name: "status-running",
    init: { status: { ...RUNNING, local_backup_dir: "D:\\Tarvik\\backups" }, answers: { list_dumps: { value: DUMPS } } },
    see: ["#s-state", "#s-clients", "#s-blast", "#s-bplaces", "#s-bdir", "#s-datafolder", "#s-stop", "#s-backup", "#s-restore", "#s-folder", "#s-newport", "#s-changeport", "#s-changebdir"],
  },
  {
    name: "status-stopped-problem",
    init: {
      status: { ...STOPPED, backup_error: "pg_dump: error: connection to server at \"127.0.0.1\", port 7432 failed: Connection refused\n\tIs the server running on that host and accepting TCP/IP connections?" },
      answers: { list_dumps: { value: DUMPS }, start_server: plainFailure(`the service did not start: it stopped again\n${PROBLEM}\nThe server's log says:\n` + "2026-12-15 10:20:01 UTC [41] LOG:  could not bind IPv4 address\n".repeat(20), PROBLEM) },
    },
    act: async (p) => {
      await p.page.click("#s-start");
      await p.page.waitForFunction(() => document.querySelector("#s-problem details:not([hidden])"));
      await p.page.click("#s-problem summary");
    },
    see: ["#s-state", "#s-start", "#s-problem .say", "#s-problem pre", "#s-problem .copy"],
  },
  {
    name: "stop-asks",
    init: { status: { ...RUNNING, clients: 2 }, answers: { list_dumps: { value: DUMPS } } },
    act: (p) => p.page.click("#s-stop"),
    see: ["#s-state", "#s-ask-text", "#s-ask-yes", "#s-ask-no"],
  },
  {
    name: "restore",
    init: { status: RUNNING, answers: { list_dumps: { value: DUMPS }, list_kept_databases: { value: KEPT } } },
    act: restoreOpen,
    see: ["#restore h2", "#r-list", "#r-loss", "#r-confirm", "#r-go", "#r-close"],
  },
  {
    name: "restore-done",
    init: { status: RUNNING, held: ["restore_dump"], answers: { list_dumps: { value: DUMPS }, list_kept_databases: { value: KEPT } } },
    act: async (p) => {
      await restoreOpen(p);
      await p.page.click("#r-go");
      await p.settle("restore_dump", { value: { kept: "pos_replaced_20261215_102133" } });
      await p.page.waitForSelector("#r-done:not([hidden])");
    },
    see: ["#r-done"],
  },
];

// Where each element lies against the window, and the page's buttons that stand out.
function measure(page, selectors) {
  return page.evaluate((sels) => {
    const out = { height: window.innerHeight, width: window.innerWidth, boxes: {} };
    for (const s of sels) {
      const e = document.querySelector(s);
      const r = e ? e.getBoundingClientRect() : null;
      out.boxes[s] = r && r.height > 0 ? { top: Math.round(r.top), bottom: Math.round(r.bottom) } : null;
    }
    const shown = (e) => e.getClientRects().length > 0;
    out.primaries = [...document.querySelectorAll("section.card")]
      .filter(shown)
      .map((c) => [c.id, [...c.querySelectorAll("button.primary")].filter(shown).length]);
    out.overflow = document.documentElement.scrollWidth > window.innerWidth;
    // A button narrower than its own words, or a folder box squeezed small.
    out.squeezed = [
      ...[...document.querySelectorAll("button")].filter(shown).filter((b) => b.scrollWidth > b.clientWidth + 1).map((b) => b.id || b.textContent),
      ...[...document.querySelectorAll(".row input:not([inputmode=numeric])")].filter(shown).filter((i) => i.getBoundingClientRect().width < 200).map((i) => i.id),
    ];
    return out;
  }, selectors);
}

const openPage = pagesInOneBrowser();

describe("layout of the main states", () => {
  for (const state of STATES) {
    test(`${state.name}: above the fold at 720×640, one main button per area, wrapped at 480 px`, async () => {
      const p = await openPage(state.init);
      if (state.act) await state.act(p);
      await p.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const wide = await measure(p.page, state.see);
      await screenshot(p.page, `fold-${state.name}.png`);
      assert.deepEqual([wide.width, wide.height], [720, 640]);
      const below = Object.entries(wide.boxes).filter(([, b]) => b === null || b.top < 0 || b.bottom > wide.height);
      assert.deepEqual(below, [], "not in view at 720×640");
      for (const [card, n] of wide.primaries) assert.ok(n <= 1, `${n} main buttons in #${card}`);
      assert.equal(wide.overflow, false);

      await p.page.setViewportSize({ width: 480, height: 640 });
      const narrow = await measure(p.page, state.see);
      await screenshot(p.page, `narrow-${state.name}.png`);
      assert.equal(narrow.overflow, false, "wider than 480 px");
      assert.deepEqual(narrow.squeezed, [], "squeezed at 480 px");
      assert.deepEqual(p.pageErrors, []);
      await p.close();
    });
  }
});
