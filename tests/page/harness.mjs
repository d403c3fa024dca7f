// Loads the real control page from disk into Debian's Chromium with a scripted
// program bridge in place of the one the desktop program injects.
import { mkdirSync, readFileSync } from "node:fs";
import { after, before } from "node:test";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
const UI = path.resolve(here, "../../ui");
// The page comes from an origin of its own, as in the shells (a page from file: may not load
// its modules): each of ui/'s files under its name, with its content type.
const PAGE_ORIGIN = "https://tarvik.invalid/";
export const PAGE_URL = `${PAGE_ORIGIN}index.html`;
const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
};

// The install's steps in the order they run, as the program names them; the firewall step
// only when it is ticked.
const INSTALL_STEPS = Object.freeze([
  "Prepare the backup folder",
  "Create the database folder",
  "Start the database once",
  "Create the role and the database",
  "Stop the database",
  "Write the settings files",
  "Install the Windows service",
  "Start the service",
  "Open the port in Windows Firewall",
]);

// A failed command's answer whose words hold a sentence of the program's own, marked as the
// program marks it: by default the first line, after the label of the install step it
// failed in; `plain` names it where it is another line.
export function plainFailure(words, plain = ownLine(words)) {
  return { error: words, plain };
}

function ownLine(words) {
  const first = words.split("\n")[0];
  const step = INSTALL_STEPS.find((label) => first.startsWith(`${label}: `));
  return step ? first.slice(step.length + 2) : first;
}

export const ARTIFACTS = process.env.TARVIK_ARTIFACTS
  ? path.resolve(process.env.TARVIK_ARTIFACTS)
  : path.join(here, "artifacts");

export const NOT_INSTALLED = Object.freeze({
  installed: false,
  state: "Not installed",
  running: false,
  port: 7432,
  data_dir: "C:\\ProgramData\\Tarvik\\pos-db",
  clients: null,
  backup_dir: "",
  last_backup: null,
  last_backup_checked: false,
  backup_count: 0,
  backup_error: null,
  start_problem: null,
  stale_lock: false,
});

export const RUNNING = Object.freeze({
  installed: true,
  state: "Running",
  running: true,
  port: 7432,
  data_dir: "D:\\Tarvik\\pos-db",
  clients: 3,
  backup_dir: "\\\\nas01\\shop\\pos-backups",
  last_backup: "Tue 03 Jun 2025 02:00",
  last_backup_checked: true,
  backup_count: 7,
  backup_error: null,
  start_problem: null,
  stale_lock: false,
});

export async function launchBrowser() {
  return chromium.launch({
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// Runs inside the page before its own script. Every command is recorded in
// window.__calls. "status" answers with window.__status and "install_steps" with the
// install's steps unless scripted otherwise; a command listed in window.__held waits until
// the test settles it; every other command answers from window.__answers ({value}, or
// {error} with "plain" beside it when the program marks a sentence of its own), and with
// null when nothing is scripted. A failure rejects as the shells' bridge does: with the
// words, or with an Error of the words whose .plain is the sentence.
function fakeBridge(init) {
  const listeners = {};
  window.__calls = [];
  window.__status = init.status;
  window.__answers = init.answers || {};
  window.__held = init.held || [];
  window.__pending = {};
  window.__folders = init.folders || [];

  window.__fire = (name, payload) => {
    for (const handler of listeners[name] || []) handler(payload);
  };
  const failure = (outcome) => {
    if (typeof outcome.plain !== "string") return outcome.error;
    const err = new Error(outcome.error);
    err.plain = outcome.plain;
    return err;
  };
  window.__settle = (command, outcome) => {
    const waiting = window.__pending[command];
    delete window.__pending[command];
    if ("error" in outcome) waiting.reject(failure(outcome));
    else waiting.resolve(outcome.value === undefined ? null : outcome.value);
  };

  window.tarvik = {
    invoke(command, args) {
      window.__calls.push({ command, args });
      if (window.__held.includes(command)) {
        return new Promise((resolve, reject) => {
          window.__pending[command] = { resolve, reject };
        });
      }
      const answer = window.__answers[command];
      if (answer && "error" in answer) return Promise.reject(failure(answer));
      if (answer) return Promise.resolve(answer.value);
      if (command === "status") return Promise.resolve(window.__status);
      if (command === "install_steps") {
        // The firewall step is the last.
        return Promise.resolve(args.firewall ? init.installSteps : init.installSteps.slice(0, -1));
      }
      return Promise.resolve(null);
    },
    listen(name, handler) {
      (listeners[name] ||= []).push(handler);
    },
    pickFolder() {
      window.__calls.push({ command: "pickFolder" });
      return Promise.resolve(window.__folders.length ? window.__folders.shift() : null);
    },
  };
}

// One browser for a test file, launched before its first test and closed after its last;
// the function it returns opens the page in that browser as openPage does.
export function pagesInOneBrowser() {
  let browser;
  before(async () => {
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
  });
  return (init) => openPage(browser, init);
}

// Opens the page with the given first status; returns the page and helpers.
export async function openPage(browser, init) {
  const context = await browser.newContext({ viewport: { width: 720, height: 640 } });
  // No network of any kind: the page must stand on its own files.
  const remote = [];
  await context.route(/.*/, (route) => {
    const url = route.request().url();
    if (!url.startsWith(PAGE_ORIGIN)) {
      remote.push(url);
      return route.abort();
    }
    const name = decodeURIComponent(new URL(url).pathname.slice(1));
    const type = TYPES[path.extname(name)];
    if (!type || !/^[\w.-]+$/.test(name)) return route.fulfill({ status: 404 });
    try {
      return route.fulfill({ status: 200, contentType: type, body: readFileSync(path.join(UI, name)) });
    } catch {
      return route.fulfill({ status: 404 });
    }
  });
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(e));
  await page.addInitScript(fakeBridge, { ...init, installSteps: INSTALL_STEPS });
  await page.goto(PAGE_URL);
  await settled(page);
  return {
    page,
    remote,
    pageErrors,
    close: () => context.close(),
    calls: () => page.evaluate(() => window.__calls),
    commands: async () => (await page.evaluate(() => window.__calls)).map((c) => c.command),
    clearCalls: () => page.evaluate(() => (window.__calls.length = 0)),
    fire: async (name, payload) => {
      await page.evaluate(([n, p]) => window.__fire(n, p), [name, payload]);
      await settled(page);
    },
    setStatus: (st) => page.evaluate((s) => (window.__status = s), st),
    answer: (command, outcome) =>
      page.evaluate(([c, o]) => (window.__answers[c] = o), [command, outcome]),
    settle: async (command, outcome) => {
      await page.waitForFunction((c) => c in window.__pending, command);
      await page.evaluate(([c, o]) => window.__settle(c, o), [command, outcome]);
      await settled(page);
    },
    queueFolder: (folder) => page.evaluate((f) => window.__folders.push(f), folder),
  };
}

// Lets the page's promise chains run to their end.
export async function settled(page) {
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  const file = path.join(ARTIFACTS, name);
  await page.screenshot({ path: file, fullPage: false });
  return file;
}

// What a person sees in one element.
export async function look(page, id) {
  return page.evaluate((i) => {
    const e = document.getElementById(i);
    const cs = getComputedStyle(e);
    return {
      text: e.textContent,
      value: "value" in e ? e.value : undefined,
      hidden: e.hidden,
      visible: e.offsetParent !== null || cs.position === "fixed",
      disabled: e.disabled,
      classes: [...e.classList],
      color: cs.color,
    };
  }, id);
}

export const GREEN = "rgb(23, 114, 69)";
export const RED = "rgb(179, 38, 30)";

// What a message box tells: its plain sentence, and the tool's words behind "Details"
// ("" when it has none to offer).
export async function said(page, id) {
  return page.evaluate((i) => {
    const box = document.getElementById(i);
    const details = box.querySelector("details");
    const pre = details.querySelector("pre");
    return {
      hidden: box.hidden,
      visible: box.offsetParent !== null,
      say: box.querySelector(".say").textContent,
      words: details.hidden ? "" : pre.textContent,
      color: getComputedStyle(box.querySelector(".say")).color,
      wordsFont: getComputedStyle(pre).fontFamily,
      sayFont: getComputedStyle(box.querySelector(".say")).fontFamily,
    };
  }, id);
}

// A moment (UTC seconds) as the page writes it: in the browser's locale and time zone.
export async function momentWords(page, seconds) {
  return page.evaluate(async (s) => (await import("./format.js")).localWords(s), seconds);
}
