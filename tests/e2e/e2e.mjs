// End-to-end tests of the real program on an X display (Xvfb) with a private D-Bus session:
// the page is driven through WebKitWebDriver (W3C WebDriver over HTTP), the server is
// installed and run through the stand-ins on Debian's PostgreSQL, and the start-up rules are
// checked from outside (windows on the display, files, the log, exit codes).
//
// Usage: node tests/e2e/e2e.mjs BUILD_DIR   (tests/e2e/run.sh sets up the display and bus)
// Writes the summary line "N passed, M failed" to $TARVIK_E2E_SUMMARY when set.
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = path.resolve(process.argv[2] || "build/linux");
const program = path.join(buildDir, "tarvik-dbserver");
const artifacts = path.resolve(process.env.TARVIK_ARTIFACTS || path.join(buildDir, "artifacts", "e2e"));
const TITLE = "Tarvik DB Server";
const TILL_PASSWORD = "HARBOR_TIL_DUSK_7319";
// The real tools of the server a new install gets, which the build's pgsql folder serves.
const PSQL = path.join(fs.readFileSync(path.join(buildDir, "pgsql", "bin", "real-bin"), "utf8").trim(), "psql");
// The end of the tray's line: how far back the shop is protected, when the status says.
const PROTECTED = "( \u2014 (Protected up to [^\u2014]+|Continuous protection is [^\u2014]+))?";

fs.mkdirSync(artifacts, { recursive: true });
const root = fs.mkdtempSync("/tmp/tarvik-e2e-");
fs.chmodSync(root, 0o755); // the server account must reach the data folder below
const runtimeDir = path.join(root, "run");
fs.mkdirSync(runtimeDir, { mode: 0o700 });
const configHome = path.join(root, "config");
const autostartEntry = path.join(configHome, "autostart", "tarvik-dbserver.desktop");
const standinDir = path.join(root, "standin-state");
fs.mkdirSync(standinDir);

// The desktop's default handler for folders: a script that notes what it was asked to open.
const dataHome = path.join(root, "data");
const openedLog = path.join(root, "opened.txt");
const opener = path.join(root, "file-manager.sh");
fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${openedLog}'\n`, { mode: 0o755 });
fs.mkdirSync(path.join(dataHome, "applications"), { recursive: true });
fs.writeFileSync(
  path.join(dataHome, "applications", "tarvik-e2e-files.desktop"),
  `[Desktop Entry]\nType=Application\nName=Files (test)\nExec=${opener} %u\nMimeType=inode/directory;\n`,
);
fs.mkdirSync(configHome, { recursive: true });
fs.writeFileSync(path.join(configHome, "mimeapps.list"), "[Default Applications]\ninode/directory=tarvik-e2e-files.desktop\n");

const baseEnv = {
  ...process.env,
  PATH: `${path.join(buildDir, "standins")}:${process.env.PATH}`,
  TARVIK_STANDIN_DIR: standinDir,
  XDG_RUNTIME_DIR: runtimeDir,
  XDG_CONFIG_HOME: configHome,
  XDG_DATA_HOME: dataHome,
  TARVIK_SHELL_TRACE: "1",
};
delete baseEnv.WEBKIT_INSPECTOR_SERVER;
const envFor = (programData) => ({ ...baseEnv, ProgramData: programData });

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitFor(what, check, timeoutMs = 15000, everyMs = 200) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ""}`);
    }
    await sleep(everyMs);
  }
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Visible top-level windows with the program's title, as X sees them.
function visibleWindows() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${TITLE}$`], { encoding: "utf8" });
  return r.stdout.split("\n").filter((line) => line.trim() !== "");
}

function dialogWindows() {
  const r = spawnSync("xdotool", ["search", "--onlyvisible", "--name", "^Choose a folder$"], { encoding: "utf8" });
  return r.stdout.split("\n").filter((line) => line.trim() !== "");
}

// The tills' password in force; a test below changes it through the settings.
let tillPassword = TILL_PASSWORD;

function psqlWorks(port, password = tillPassword) {
  const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(port), "-U", "tarvik_pos", "-d", "pos", "-tAc", "select 1"], {
    encoding: "utf8",
    env: { ...process.env, PGPASSWORD: password, PGCONNECT_TIMEOUT: "5" },
  });
  return r.status === 0 && r.stdout.trim() === "1";
}

// A stand-in switch (fail/... or delay/...) in the test's stand-in state folder.
function standinSwitch(kind, name, content) {
  const file = path.join(standinDir, kind, name);
  if (content === undefined) {
    fs.rmSync(file, { force: true });
    return;
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
}

function readText(file) {
  try {
    return fs.readFileSync(file, "utf8");
  } catch {
    return "";
  }
}

// --- the program, started directly --------------------------------------------------------

const runs = [];
let runCount = 0;

class ProgramRun {
  constructor(args, env, name) {
    this.name = `${String(++runCount).padStart(2, "0")}-${name}`;
    this.output = "";
    this.child = spawn(program, args, { env, stdio: ["ignore", "pipe", "pipe"] });
    this.child.stdout.on("data", (d) => (this.output += d));
    this.child.stderr.on("data", (d) => (this.output += d));
    this.exit = null;
    this.exited = new Promise((resolve) => {
      this.child.on("exit", (code, signal) => {
        this.exit = { code, signal };
        fs.writeFileSync(path.join(artifacts, `${this.name}.log`), this.output);
        resolve(this.exit);
      });
    });
    runs.push(this);
  }

  // The shell's timing lines: [{ t, what }].
  traces() {
    return this.output
      .split("\n")
      .map((line) => line.match(/^tarvik-trace (\d+) (.*)$/))
      .filter(Boolean)
      .map((m) => ({ t: Number(m[1]), what: m[2] }));
  }

  first(prefix) {
    return this.traces().find((entry) => entry.what.startsWith(prefix));
  }

  waitTrace(prefix, timeoutMs = 20000) {
    return waitFor(`"${prefix}" from ${this.name}`, () => {
      if (this.exit && !this.first(prefix)) throw new Error(`the program ended (${JSON.stringify(this.exit)})`);
      return this.first(prefix);
    }, timeoutMs);
  }

  async waitExit(timeoutMs = 15000) {
    return waitFor(`${this.name} to end`, () => this.exit, timeoutMs);
  }

  async stop() {
    if (this.exit) return this.exit;
    this.child.kill("SIGTERM");
    try {
      return await this.waitExit(10000);
    } catch {
      this.child.kill("SIGKILL");
      return this.exited;
    }
  }
}

// --- WebDriver ---------------------------------------------------------------------------------

class Driver {
  static async start(env) {
    const d = new Driver();
    d.port = await freePort();
    d.output = "";
    d.proc = spawn("WebKitWebDriver", [`--port=${d.port}`], { env, stdio: ["ignore", "pipe", "pipe"] });
    d.proc.stdout.on("data", (x) => (d.output += x));
    d.proc.stderr.on("data", (x) => (d.output += x));
    await waitFor("WebKitWebDriver", async () => (await fetch(`http://127.0.0.1:${d.port}/status`)).ok, 10000);
    const session = await d.call("POST", "/session", {
      capabilities: {
        alwaysMatch: { "webkitgtk:browserOptions": { binary: program, args: ["--automation"] } },
      },
    });
    d.session = session.sessionId;
    return d;
  }

  async call(method, route, body) {
    const base = `http://127.0.0.1:${this.port}`;
    const url = route === "/session" ? base + route : `${base}/session/${this.session}${route}`;
    const response = await fetch(url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const answer = await response.json();
    if (answer.value && answer.value.error) {
      throw new Error(`${method} ${route}: ${answer.value.error}: ${answer.value.message}`);
    }
    return answer.value;
  }

  async element(css) {
    const found = await this.call("POST", "/element", { using: "css selector", value: css });
    return Object.values(found)[0];
  }

  async click(css) {
    await this.call("POST", `/element/${await this.element(css)}/click`, {});
  }

  async type(css, text) {
    const id = await this.element(css);
    await this.call("POST", `/element/${id}/clear`, {});
    await this.call("POST", `/element/${id}/value`, { text: String(text) });
  }

  async text(css) {
    return this.call("GET", `/element/${await this.element(css)}/text`);
  }

  async displayed(css) {
    return this.call("GET", `/element/${await this.element(css)}/displayed`);
  }

  async script(body, args = []) {
    return this.call("POST", "/execute/sync", { script: body, args });
  }

  // The window's view and, when given, one element cut out of it, as PNG files in the
  // artifacts. (WebKitGTK's own element screenshots come out partly black, so the card is
  // cropped from the page with ImageMagick.)
  async screenshot(name, css) {
    await this.call("POST", "/execute/async", {
      script: "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
      args: [],
    });
    const file = path.join(artifacts, `${name}.png`);
    fs.writeFileSync(file, Buffer.from(await this.call("GET", "/screenshot"), "base64"));
    if (css) {
      const r = await this.call("GET", `/element/${await this.element(css)}/rect`);
      const geometry = `${Math.ceil(r.width)}x${Math.ceil(r.height)}+${Math.floor(r.x)}+${Math.floor(r.y)}`;
      spawnSync("convert", [file, "-crop", geometry, "+repage", path.join(artifacts, `${name}-card.png`)]);
    }
  }

  // What must be in view in the window as the program opens it (720×640): every element
  // named lies inside the window, none below the fold; reports the window when one is not.
  async inView(name, selectors) {
    const seen = await this.script(
      `const out = { width: innerWidth, height: innerHeight, outside: [] };
      for (const s of arguments[0]) {
        const e = document.querySelector(s);
        const r = e && e.getBoundingClientRect();
        if (!r || r.height === 0 || r.top < 0 || r.bottom > innerHeight) out.outside.push(s + (r ? " " + Math.round(r.top) + "-" + Math.round(r.bottom) : " missing"));
      }
      return out;`,
      [selectors],
    );
    assert(seen.width === 720 && seen.height === 640, `${name}: the page is ${seen.width}×${seen.height}, not 720×640`);
    assert(seen.outside.length === 0, `${name}: not in view at 720×640: ${seen.outside.join(", ")}`);
  }

  async quit() {
    try {
      if (this.session) await this.call("DELETE", "");
    } catch {
      // the program may already be gone
    }
    this.session = null;
    this.proc.kill("SIGTERM");
    fs.writeFileSync(path.join(artifacts, "webdriver.log"), this.output);
  }
}

// --- a desktop tray host (tray_host.py): the panel side of the status-notifier protocol ----

class TrayHost {
  static async start(env) {
    const h = new TrayHost();
    h.events = [];
    h.pending = [];
    h.buffer = "";
    h.errors = "";
    h.proc = spawn("/usr/bin/python3", [path.join(here, "tray_host.py")], { env, stdio: ["pipe", "pipe", "pipe"] });
    h.proc.stderr.on("data", (d) => (h.errors += d));
    h.proc.stdout.on("data", (d) => {
      h.buffer += d;
      let cut;
      while ((cut = h.buffer.indexOf("\n")) >= 0) {
        const message = JSON.parse(h.buffer.slice(0, cut));
        h.buffer = h.buffer.slice(cut + 1);
        if (message.event) h.events.push(message);
        else h.pending.shift()?.(message);
      }
    });
    await waitFor("the tray host", () => {
      if (h.errors) throw new Error(h.errors);
      return h.events.some((e) => e.event === "ready");
    }, 10000);
    return h;
  }

  ask(command) {
    return new Promise((resolve, reject) => {
      this.pending.push((message) => (message.error ? reject(new Error(`${command}: ${message.error}`)) : resolve(message.answer)));
      this.proc.stdin.write(command + "\n");
    });
  }

  registrations() {
    return this.events.filter((e) => e.event === "registered").length;
  }

  async labels() {
    return (await this.ask("layout")).map((e) => (e.type === "separator" ? "---" : e.label));
  }

  stop() {
    this.proc.stdin.end();
    this.proc.kill("SIGTERM");
  }
}

// --- the tests -----------------------------------------------------------------------------

const results = [];
// TARVIK_E2E_ONLY (a regular expression) runs only the tests it matches, and the install
// they stand on.
const only = process.env.TARVIK_E2E_ONLY ? new RegExp(process.env.TARVIK_E2E_ONLY) : null;
async function test(name, body) {
  if (only && !only.test(name) && !name.startsWith("the wizard")) return;
  const started = Date.now();
  try {
    await body();
    results.push({ name, ok: true });
    console.log(`ok   ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}\n     ${String(err && err.stack ? err.stack : err).split("\n").join("\n     ")}`);
  }
}

const fresh = path.join(root, "pd-fresh");
const broken = path.join(root, "pd-broken");
const main = path.join(root, "pd-main");
const dataDir = path.join(root, "shop", "pos-db");
const localBackups = path.join(root, "shop", "backups");
const farBackups = path.join(root, "far", "pos-backups");
let installed = false;
let serverPort = 0;
let driver = null;

async function stopAllRuns() {
  for (const run of runs) await run.stop();
}

async function main_() {
  await test("not installed: --tray still shows the window, and start-up writes the autostart entry", async () => {
    const run = new ProgramRun(["--tray"], envFor(fresh), "fresh-tray");
    await run.waitTrace("setup-done");
    await waitFor("a visible window", () => visibleWindows().length === 1);
    const entry = readText(autostartEntry);
    assert(entry.includes(`Exec="${program}" --tray`), `autostart entry:\n${entry}`);
    const log = readText(path.join(fresh, "Tarvik", "logs", "dbserver.log"));
    assert(/^\d\d:\d\d:\d\d \[INFO\] Tarvik DB Server \S+ starting \(not installed\)$/m.test(log), `log:\n${log}`);
    // The page paints the wizard with the default data folder.
    await run.waitTrace("first-paint");

    // The first "status" goes out at the end of start-up, before the page asks for one; the
    // page gets it (queued until it has loaded) and then every five seconds.
    const emitted = run.first("emit status");
    const asked = run.first("command status");
    assert(emitted && asked && emitted.t <= asked.t, `emit ${JSON.stringify(emitted)} ask ${JSON.stringify(asked)}`);
    const setup = run.first("setup-done");
    assert(emitted.t - setup.t < 2000, "the first status came long after start-up");
    const loaded = run.traces().findIndex((e) => e.what === "page-loaded");
    assert(run.traces().slice(loaded).some((e) => e.what.startsWith("deliver")), "no event reached the page");
    assert((await run.stop()).code === 0, "SIGTERM did not end the program with 0");
  });

  await test("a deleted autostart entry comes back at the next start; the page paints with no GL driver in the window's process; the close button ends the program with 0", async () => {
    fs.rmSync(autostartEntry);
    const run = new ProgramRun([], envFor(fresh), "fresh-restart");
    await run.waitTrace("setup-done");
    assert(fs.existsSync(autostartEntry), "the autostart entry was not written again");
    const [window] = await waitFor("a visible window", () => {
      const w = visibleWindows();
      return w.length === 1 && w;
    });
    // The page paints although the window's process never loaded a GL driver (it draws in
    // software); the web process, which needs one, has it.
    await run.waitTrace("first-paint");
    const glDriver = (pid) => /\/dri\/|libLLVM/.test(readText(`/proc/${pid}/maps`));
    assert(!glDriver(run.child.pid), "the window's process loaded the GL driver");
    const web = spawnSync("pgrep", ["-P", String(run.child.pid), "WebKitWebProces"], { encoding: "utf8" })
      .stdout.split("\n").filter(Boolean);
    assert(web.length === 1 && glDriver(web[0]), `web process ${JSON.stringify(web)} without its GL driver`);
    spawnSync("python3", [path.join(here, "close_window.py"), window]);
    const exit = await run.waitExit();
    assert(exit.code === 0, `exit ${JSON.stringify(exit)}`);
    assert(visibleWindows().length === 0, "a window is still on the screen");
  });

  await test("invalid settings JSON: a warning naming the file comes before the 'not installed' line", async () => {
    const settingsFile = path.join(broken, "Tarvik", "dbserver.json");
    fs.mkdirSync(path.dirname(settingsFile), { recursive: true });
    fs.writeFileSync(settingsFile, '{"port": 7432,');
    const run = new ProgramRun([], envFor(broken), "broken-settings");
    await run.waitTrace("setup-done");
    const lines = readText(path.join(broken, "Tarvik", "logs", "dbserver.log")).split("\n");
    const warning = lines.findIndex((l) => l.includes("[WARN]") && l.includes(settingsFile));
    const info = lines.findIndex((l) => l.includes("[INFO] Tarvik DB Server") && l.endsWith("(not installed)"));
    assert(warning >= 0 && info > warning, `log:\n${lines.join("\n")}`);
    await waitFor("the wizard's window", () => visibleWindows().length === 1);
    await run.stop();
  });

  await test("the wizard refuses a data or backup folder that is not a full path, before any step", async () => {
    driver = await Driver.start(envFor(main));
    await waitFor("the wizard", () => driver.displayed("#wizard"));
    // Port and data folder wait under "Advanced".
    await driver.click("#w-advanced summary");
    // A data folder that already holds someone's files.
    const heldData = path.join(root, "held-data");
    fs.mkdirSync(heldData);
    fs.writeFileSync(path.join(heldData, "notes.txt"), "mine");
    // The program's working folder is this one (WebKitWebDriver starts it from here).
    const cases = [
      { data: "pos-db", backup: farBackups, made: "pos-db", why: /^The data folder must be a full path, such as \/srv\/pos-db: "pos-db" is not one\.$/ },
      { data: dataDir, backup: "pos-backups", made: "pos-backups", why: /^The backup folder must be a full path, such as \/mnt\/pos-backups: "pos-backups" is not one\.$/ },
      { data: dataDir, backup: " /mnt/x", made: " ", why: /^The backup folder must be a full path, such as \/mnt\/pos-backups: " \/mnt\/x" is not one\.$/ },
      { data: heldData, backup: farBackups, made: farBackups, why: /is not empty\. Pick an empty folder, or a new one\.$/ },
    ];
    for (const c of cases) {
      await driver.type("#w-data", c.data);
      await driver.type("#w-backup", c.backup);
      await driver.click("#w-go");
      await waitFor("the refusal", async () => (await driver.displayed("#w-why")) && (await driver.text("#w-why")) !== "", 15000);
      const why = await driver.text("#w-why");
      assert(c.why.test(why), `for ${JSON.stringify(c)}: ${why}`);
      const steps = await driver.script("return document.querySelectorAll('#w-steps li').length");
      assert(steps === 0, `${steps} install steps ran for ${JSON.stringify(c)}`);
      await waitFor("Install to be offered again", async () => (await driver.call("GET", `/element/${await driver.element("#w-go")}/enabled`)) === true, 5000);
      assert(!fs.existsSync(path.resolve(c.made)), `${path.resolve(c.made)} was made`);
    }
    assert(!fs.existsSync("/mnt/x") && !fs.existsSync(dataDir), "a folder was made");
    assert(fs.readdirSync(heldData).join() === "notes.txt", "the held data folder was touched");
  });

  await test("the real window keeps to the page's policy: script the page did not bring does not run, no frame loads", async () => {
    driver = driver || (await Driver.start(envFor(main)));
    await waitFor("the wizard", () => driver.displayed("#wizard"));
    const seen = await driver.call("POST", "/execute/async", {
      script: `const done = arguments[0];
        const violations = [];
        document.addEventListener("securitypolicyviolation", (e) => violations.push(e.violatedDirective.split(" ")[0]));
        window.__ran = [];
        const inline = document.createElement("script");
        inline.textContent = "window.__ran.push('inline')";
        document.body.append(inline);
        const frame = document.createElement("iframe");
        frame.src = "index.html";
        document.body.append(frame);
        setTimeout(() => { frame.remove(); done({ ran: window.__ran, violations }); }, 500);`,
      args: [],
    });
    assert(seen.ran.length === 0, `script ran: ${JSON.stringify(seen)}`);
    for (const directive of ["script-src-elem", "frame-src"]) {
      assert(seen.violations.some((v) => v === directive || v === directive.replace(/-elem$/, "")), `no ${directive} refusal: ${JSON.stringify(seen)}`);
    }
  });

  await test("the wizard installs a real server through the stand-ins; the status card shows it running", async () => {
    serverPort = await freePort();
    driver = driver || (await Driver.start(envFor(main)));
    await waitFor("the wizard", () => driver.displayed("#wizard"));
    await driver.script("document.getElementById('w-advanced').open = true");
    await driver.type("#w-port", serverPort);
    await driver.type("#w-data", dataDir);
    await driver.type("#w-backup", farBackups);
    await driver.screenshot("wizard", "#wizard");
    await driver.inView("wizard", ["#w-backup", "#w-browse", "#w-fw", "#w-port", "#w-data", "#w-dbrowse", "#w-go"]);
    // A first try fails at the service start; it takes back what it made, so the same
    // answers, tried again from the wizard, install.
    standinSwitch("fail", "sc-start", "[SC] StartService FAILED 1053: injected");
    await driver.click("#w-go");
    // All nine steps are listed at once, in view, while the first ones run.
    await waitFor("the steps", async () => (await driver.script("return document.querySelectorAll('#w-steps li').length")) === 9, 10000, 100);
    await driver.screenshot("install-running", "#wizard");
    await driver.inView("install-running", ["#w-go", "#w-steps li:first-child", "#w-steps li:nth-child(9)"]);
    await waitFor("the failed step", async () => (await driver.displayed("#w-why")) && (await driver.text("#w-why")) !== "", 240000, 500);
    standinSwitch("fail", "sc-start");
    const failed = await driver.script(
      "return [...document.querySelectorAll('#w-steps li')].map((li) => li.className + ' ' + li.textContent)",
    );
    assert(failed.length === 9 && failed[7].startsWith("bad") && failed[8].startsWith("skip"), `steps of the failed try: ${JSON.stringify(failed)}`);
    // One plain sentence; the tool's words behind Details.
    const words = await driver.script("return document.querySelector('#w-why pre').textContent");
    assert(words.includes("injected"), `details: ${words}`);
    assert(/^Install did not finish/.test(await driver.text("#w-why .say")), `why: ${await driver.text("#w-why")}`);
    await waitFor("Install to be offered again", async () => (await driver.call("GET", `/element/${await driver.element("#w-go")}/enabled`)) === true, 60000);
    assert(!fs.existsSync(dataDir), "the failed try left its data folder");
    assert(!psqlWorks(serverPort), "the failed try left a server on the port");
    await driver.screenshot("wizard-failed", "#wizard");
    await driver.inView("wizard-failed", ["#w-go", "#w-why .say", "#w-why summary", "#w-steps li:nth-child(8)", "#w-steps li:nth-child(9)"]);
    await driver.click("#w-go");
    // The install ends on what to tell the tills, then leads to the status card.
    await waitFor("the tills' panel", () => driver.displayed("#tills"), 240000, 500);
    installed = true;
    const tills = await driver.text("#tills");
    for (const part of [String(serverPort), "pos", "tarvik_pos", tillPassword]) {
      assert(tills.includes(part), `the tills' panel lacks ${part}:\n${tills}`);
    }
    assert((await driver.text("#t-host")) !== "\u2014", "no machine name on the tills' panel");
    await driver.screenshot("install-tills", "#tills");
    await driver.inView("install-tills", ["#t-host", "#t-port", "#t-db", "#t-role", "#t-password", "#t-ok"]);
    await driver.click("#t-ok");
    await waitFor("the status card", () => driver.displayed("#statusCard"), 30000, 500);
    const marks = await driver.script(
      "return [...document.querySelectorAll('#w-steps li')].map((li) => li.className + ' ' + li.textContent)",
    );
    assert(marks.length === 9 && marks.every((m) => m.startsWith("ok ✓")), `steps: ${JSON.stringify(marks)}`);
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 30000);
    assert((await driver.text("#s-port")) === String(serverPort), "the card shows another port");
    assert((await driver.text("#s-data")) === dataDir, "the card shows another data folder");
    await waitFor("a client count", async () => /^\d+$/.test(await driver.text("#s-clients")), 15000);
    assert(psqlWorks(serverPort), `psql cannot reach port ${serverPort}`);
    const rules = readText(path.join(standinDir, "firewall-rules.tsv"));
    // The rule admits the port from the local subnet only.
    assert(rules === `Tarvik POS DB\tin\tallow\tTCP\t${serverPort}\tLocalSubnet\n`, `firewall rules:\n${rules}`);
    await driver.screenshot("status-running", "#statusCard");
    await driver.inView("status-running", ["#s-state", "#s-clients", "#s-blast", "#s-bdir", "#s-stop", "#s-backup", "#s-restore", "#s-folder", "#s-changeport", "#s-changebdir"]);
  });

  await test("'Back up now' makes a dump beside the data folder and copies it to the far folder; a hand-named file is no dump", async () => {
    assert(installed, "not installed");
    // A file a person put there, named like a dump: never counted, never deleted.
    fs.mkdirSync(localBackups, { recursive: true });
    fs.writeFileSync(path.join(localBackups, "pos-before-update.dump"), "mine");
    await driver.click("#s-backup");
    const dumps = await waitFor("a dump", () => {
      const list = fs.existsSync(localBackups) ? fs.readdirSync(localBackups).filter((f) => /^pos-\d{8}T\d{6}Z\.dump$/.test(f)) : [];
      return list.length === 1 && list;
    }, 60000);
    assert(fs.statSync(path.join(localBackups, dumps[0])).size > 0, "the dump is empty");
    await waitFor("the far copy", () => fs.existsSync(path.join(farBackups, dumps[0])), 30000);
    await waitFor("the card's backup lines", async () => (await driver.text("#s-bcount")) === "1", 15000);
    assert((await driver.text("#s-blast")) !== "None yet", "no last backup shown");
    // What each folder holds, from the folders themselves.
    await waitFor("what each folder holds", async () => {
      const lines = await driver.script("return [...document.querySelectorAll('#s-bplaces .place')].map((l) => l.textContent)");
      return lines.length === 2 && /^This machine: 1, newest \w{3} \d\d \w{3} \d{4} \d\d:\d\d:\d\d$/.test(lines[0]) && /^Backup folder: 1, newest /.test(lines[1]);
    }, 15000);
    assert(readText(path.join(localBackups, "pos-before-update.dump")) === "mine", "the hand-named file is gone");
    assert(!(await driver.displayed("#s-why")), `action error: ${await driver.text("#s-why")}`);
    await driver.screenshot("status-after-backup", "#statusCard");
  });

  await test("during a slow backup the card says since when it runs, Stop is refused in plain words, and the backup ends with its dump", async () => {
    assert(installed, "not installed");
    const count = () => fs.readdirSync(localBackups).filter((f) => /^pos-\d{8}T\d{6}Z\.dump$/.test(f)).length;
    // The run before this one goes on after its dump (its base backup): a click meanwhile
    // would start nothing.
    await waitFor("the earlier run to end", async () =>
      (await driver.call("GET", `/element/${await driver.element("#s-backup")}/enabled`)) === true, 60000);
    const before = count();
    await sleep(1100); // the new dump gets a name of its own
    standinSwitch("delay", "pg_dump-run", "12");
    try {
      await driver.click("#s-backup");
      await waitFor("the running line", async () =>
        (await driver.displayed("#s-brun")) && /^Backup running since \d\d:\d\d \(\d+ min\)$/.test(await driver.text("#s-brun")), 15000);
      await driver.screenshot("status-backup-running", "#statusCard");
      await driver.click("#s-stop");
      if (await driver.displayed("#s-ask")) await driver.click("#s-ask-yes");
      await waitFor("the refusal", async () => (await driver.displayed("#s-why")) && (await driver.text("#s-why")).includes("A backup is running. Stop the server once it has finished."), 15000);
      assert((await driver.text("#s-state")) === "Running", "the server was stopped under the backup");
      await waitFor("the backup's dump", () => count() === before + 1, 60000);
    } finally {
      standinSwitch("delay", "pg_dump-run");
    }
    await waitFor("the running line goes", async () => !(await driver.displayed("#s-brun")), 15000);
    assert(psqlWorks(serverPort), "the tills cannot reach the server after the backup");
  });

  await test("a till's rows reach the archive and the far folder, the card says Protected up to, and a read-only archive folder turns it red and back", async () => {
    assert(installed, "not installed");
    const superPassword = JSON.parse(readText(path.join(main, "Tarvik", "dbserver.json"))).superuser_password;
    const sql = (user, password, db, text) => {
      const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", user, "-d", db, "-v", "ON_ERROR_STOP=1", "-tAc", text], {
        encoding: "utf8",
        env: { ...process.env, PGPASSWORD: password },
      });
      assert(r.status === 0, `psql: ${r.stderr}`);
      return r.stdout.trim();
    };
    const su = (text) => sql("postgres", superPassword, "postgres", text);
    const wal = path.join(localBackups, "wal");
    const farWal = path.join(farBackups, "wal");
    // A till's rows, then the end of their segment (as archive_timeout does a minute later).
    const sale = () => {
      sql("tarvik_pos", tillPassword, "pos", "CREATE TABLE IF NOT EXISTS archived_sales (id serial, at timestamptz DEFAULT now())");
      sql("tarvik_pos", tillPassword, "pos", "INSERT INTO archived_sales DEFAULT VALUES");
      const segment = su("SELECT pg_walfile_name(pg_current_wal_lsn())");
      su("SELECT pg_switch_wal()");
      return segment;
    };
    const written = new Date();
    const segment = sale();
    await waitFor("the segment in the archive", () => fs.existsSync(path.join(wal, segment)), 70000);
    await waitFor("the segment in the far folder", () => fs.existsSync(path.join(farWal, segment)), 15000);
    assert(fs.statSync(path.join(farWal, segment)).size === fs.statSync(path.join(wal, segment)).size, "the far copy is not whole");
    const clock = (d) => `${String(d.getHours()).padStart(2, "0")}:${String(d.getMinutes()).padStart(2, "0")}`;
    await waitFor("Protected up to", async () => /^Protected up to \d\d:\d\d( \(streamed to the backup folder\))?$/.test(await driver.text("#s-protect")), 15000);
    const shown = (await driver.text("#s-protect")).match(/\d\d:\d\d/)[0];
    assert(shown >= clock(written), `protected up to ${shown}, the rows were written at ${clock(written)}`);
    assert(!(await driver.displayed("#s-pwhy")), `protection problem: ${await driver.text("#s-pwhy")}`);
    await driver.screenshot("status-protected", "#statusCard");

    // The archive folder read-only: red with the server's words within a status pass or two.
    fs.chmodSync(wal, 0o550);
    try {
      const refused = sale();
      await waitFor("the card in red", async () => (await driver.displayed("#s-pwhy")) && /Archiving fails/.test(await driver.text("#s-pwhy")), 30000);
      assert(/Permission denied/.test(await driver.text("#s-pwhy")), await driver.text("#s-pwhy"));
      await driver.screenshot("status-archiving-fails", "#statusCard");
      assert(!fs.existsSync(path.join(wal, refused)), "a segment went into a read-only folder");
    } finally {
      fs.chmodSync(wal, 0o750);
    }
    const after = sale();
    await waitFor("the kept segments archived", () => fs.existsSync(path.join(wal, after)), 70000);
    await waitFor("the card green again", async () => !(await driver.displayed("#s-pwhy")), 15000);
  });

  await test("a server that stops answering on its port while its process lives: the card says so under Running, and Running alone once it answers again", async () => {
    assert(installed, "not installed");
    const superPassword = JSON.parse(readText(path.join(main, "Tarvik", "dbserver.json"))).superuser_password;
    await waitFor("a client count", async () => /^\d+$/.test(await driver.text("#s-clients")), 15000);
    // The kept counting session's backends, found while the server still answers.
    const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", "postgres", "-d", "postgres", "-tAc",
      "SELECT pid FROM pg_stat_activity WHERE usename = 'tarvik_pos'"], {
      encoding: "utf8",
      env: { ...process.env, PGPASSWORD: superPassword },
    });
    assert(r.status === 0, `psql: ${r.stderr}`);
    const backends = r.stdout.split("\n").filter(Boolean).map(Number);
    assert(backends.length >= 1, "no kept session to the server");
    const postmaster = Number(readText(path.join(dataDir, "postmaster.pid")).split("\n")[0]);
    assert(postmaster > 0, "no postmaster.pid");
    const words = `The service says the server is running, but the program cannot reach it on port ${serverPort} of this machine`;
    // The postmaster frozen takes no new connection, yet its process lives, so the service
    // stays Running; its backend ended, the kept session must connect again and cannot.
    process.kill(postmaster, "SIGSTOP");
    try {
      for (const pid of backends) process.kill(pid, "SIGTERM");
      await waitFor("the card's words", async () => (await driver.displayed("#s-problem")) && (await driver.text("#s-problem")).startsWith(words), 45000, 500);
      assert((await driver.text("#s-state")) === "Running", `the state is ${await driver.text("#s-state")}`);
      assert(!/^\d+$/.test(await driver.text("#s-clients")), "a client count while the server does not answer");
      await driver.screenshot("status-unreachable", "#statusCard");
    } finally {
      process.kill(postmaster, "SIGCONT");
    }
    await waitFor("the words to go", async () => !(await driver.displayed("#s-problem")), 30000, 500);
    await waitFor("a client count again", async () => /^\d+$/.test(await driver.text("#s-clients")), 15000);
    assert((await driver.text("#s-state")) === "Running", `the state is ${await driver.text("#s-state")}`);
    assert(psqlWorks(serverPort), "the tills cannot reach the server after it answers again");
  });

  await test("while the program runs, a till's rows stream to the far folder within seconds, the card says the stream protects the shop, and its moment follows a new commit within a couple of seconds", async () => {
    assert(installed, "not installed");
    const farWal = path.join(farBackups, "wal");
    const till = (text) => {
      const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", "tarvik_pos", "-d", "pos", "-v", "ON_ERROR_STOP=1", "-tAc", text], {
        encoding: "utf8",
        env: { ...process.env, PGPASSWORD: tillPassword },
      });
      assert(r.status === 0, `psql: ${r.stderr}`);
      return r.stdout.trim();
    };
    const partials = () => fs.readdirSync(farWal).filter((f) => /^[0-9A-F]{24}\.partial$/.test(f));
    await waitFor("the stream's .partial in the far folder", () => partials().length > 0, 30000);
    till("CREATE TABLE IF NOT EXISTS streamed_sales (id serial, item text)");
    till("INSERT INTO streamed_sales (item) VALUES ('streamed-sale-7731')");
    // The row is in the far folder's unfinished segment, not yet in any archived one.
    const waldump = path.join(path.dirname(PSQL), "pg_waldump");
    const copyDir = fs.mkdtempSync("/tmp/tarvik-e2e-waldump-");
    const inPartial = () => {
      for (const f of partials()) {
        const copy = path.join(copyDir, f.slice(0, 24));
        fs.copyFileSync(path.join(farWal, f), copy);
        const r = spawnSync(waldump, [copy], { encoding: "utf8" });
        if (/rmgr: Heap .*INSERT/.test(r.stdout || "")) return true;
      }
      return false;
    };
    await waitFor("the till's insert in the far .partial", inPartial, 10000);
    fs.rmSync(copyDir, { recursive: true, force: true });
    await waitFor("the streamed wording", async () => /^Protected up to \d\d:\d\d \(streamed to the backup folder\)$/.test(await driver.text("#s-protect")), 20000);
    assert(!(await driver.displayed("#s-snote")), `stream note: ${await driver.text("#s-snote")}`);
    // Between passes the page's moment follows the stream: told of a moment past a till's new
    // commit within a couple of seconds, not only at the next pass.
    const stopListening = await driver.script(`window.__e2eMoments = [];
      window.__e2eStopMoments = window.tarvik.listen("status", (st) => window.__e2eMoments.push([st.protected_until_ms, st.protection_streamed]));
      return true;`);
    assert(stopListening === true, "the page's listener was not set up");
    till("INSERT INTO streamed_sales (item) VALUES ('followed-sale-7732')");
    const committed = Date.now();
    const moved = await waitFor("the page's moment past the new commit", async () => {
      const seen = await driver.script("return window.__e2eMoments;");
      return seen.some(([ms, streamed]) => streamed === true && ms >= committed) ? Date.now() : null;
    }, 3000, 100);
    console.log(`     the page's moment passed the commit after ${moved - committed} ms`);
    assert((await driver.script("return window.__e2eMoments.every(([ms]) => ms <= Date.now());")) === true, "a moment later than now");
    await driver.script("window.__e2eStopMoments(); return true;");
    assert(!(await driver.displayed("#s-pwhy")), `protection problem: ${await driver.text("#s-pwhy")}`);
    await driver.screenshot("status-streamed", "#statusCard");
  });

  await test("'Restore…' brings back an earlier dump's rows for the tills, keeps the replaced database until removed, and a damaged dump changes nothing", async () => {
    assert(installed, "not installed");
    const till = (sql) => {
      const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", "tarvik_pos", "-d", "pos", "-v", "ON_ERROR_STOP=1", "-tAc", sql], {
        encoding: "utf8",
        env: { ...process.env, PGPASSWORD: tillPassword },
      });
      assert(r.status === 0, `psql: ${r.stderr}`);
      return r.stdout.trim();
    };
    const realDumps = () => fs.readdirSync(localBackups).filter((f) => /^pos-\d{8}T\d{6}Z\.dump$/.test(f)).sort();
    const rows = "SELECT string_agg(id::text, ',' ORDER BY id) FROM sales";
    const kept = "SELECT string_agg(datname, ',') FROM pg_database WHERE datname LIKE 'pos\\_replaced\\_%'";
    const logFile = path.join(main, "Tarvik", "logs", "dbserver.log");

    // A dump taken with rows 1-3; then rows 4-6 come.
    till("CREATE TABLE sales (id int PRIMARY KEY)");
    till("INSERT INTO sales SELECT generate_series(1, 3)");
    const before = realDumps().length;
    await sleep(1100); // the new dump gets a name of its own
    await driver.click("#s-backup");
    await waitFor("the dump with rows", () => realDumps().length === before + 1, 60000);
    till("INSERT INTO sales SELECT generate_series(4, 6)");
    const good = fs.readFileSync(path.join(localBackups, realDumps().at(-1)));
    // The oldest on offer: the good dump cut short.
    fs.writeFileSync(path.join(localBackups, "pos-20200101T020000Z.dump"), good.subarray(0, good.length / 2));

    // The dialog lists the backups afresh each time it opens; the rows of an earlier opening
    // are marked, so none of them is picked before the click has reached the page.
    const openDialog = async () => {
      await driver.script("document.querySelectorAll('#r-list li').forEach((li) => (li.dataset.earlier = '1'))");
      await driver.click("#s-restore");
      await waitFor("the dumps on offer", async () => (await driver.script("return document.querySelectorAll('#r-list li:not([data-earlier]) input').length")) >= 3);
      // Every list of the dialog has come: nothing moves under the clicks that follow.
      await waitFor("the dialog's lists", async () => !(await driver.script("return document.getElementById('restore').dataset.loading")), 30000);
    };
    const restore = async (which) => {
      await openDialog();
      await driver.script(`const boxes = document.querySelectorAll('#r-list input'); boxes[${which === "newest" ? 0 : "boxes.length - 1"}].click();`);
      await driver.type("#r-confirm", "pos");
      await waitFor("Restore offered", async () => driver.call("GET", `/element/${await driver.element("#r-go")}/enabled`), 10000);
      await driver.click("#r-go");
    };

    // One row per backup, tagged with the folders that keep it, its time with seconds.
    await openDialog();
    const offered = await driver.script(
      "return [...document.querySelectorAll('#r-list li')].map((li) => li.querySelector('.date').textContent + ' | ' + [...li.querySelectorAll('.tag')].map((t) => t.textContent).join(', '))",
    );
    const far = new Set(fs.readdirSync(farBackups));
    const expected = realDumps().reverse().map((f) => (far.has(f) ? "this machine, backup folder" : "this machine"));
    assert(offered.length === expected.length, `rows ${JSON.stringify(offered)} for dumps ${JSON.stringify(realDumps())}`);
    offered.forEach((row, i) => {
      assert(/\d\d:\d\d:\d\d( [AP]M)? \| /.test(row) && row.endsWith(`| ${expected[i]}`), `row ${i}: ${row}, expected ${expected[i]}`);
    });
    assert(offered.at(-1).endsWith("| this machine"), `the damaged dump is only here: ${offered.at(-1)}`);
    await driver.screenshot("restore-dialog", "#restore");
    await driver.inView("restore-dialog", ["#restore h2", "#r-list", "#r-confirm", "#r-go", "#r-close"]);
    await driver.click("#r-close");

    await restore("damaged");
    await waitFor("the reason", () => driver.displayed("#r-why"), 60000);
    assert(/The database pos was not changed\.$/.test(await driver.text("#r-why")), await driver.text("#r-why"));
    assert(till(rows) === "1,2,3,4,5,6", "the damaged dump changed pos");
    assert(till(kept) === "", "a database was kept after a failed restore");
    await driver.click("#r-close");

    // A slow restore: a backup asked for meanwhile waits for it.
    standinSwitch("delay", "pg_restore-run", "3");
    const dumpsBefore = realDumps().length;
    await restore("newest");
    await sleep(300);
    await driver.click("#s-backup");
    await waitFor("the restore's end", () => driver.displayed("#r-done"), 90000);
    standinSwitch("delay", "pg_restore-run");
    assert(till(rows) === "1,2,3", "the tills do not see the dump's rows");
    await waitFor("the backup after the restore", () => realDumps().length === dumpsBefore + 1, 60000);
    await waitFor("the backup's log line after the restore's", () => {
      const log = readText(logFile);
      const restored = log.lastIndexOf("[INFO] restored ");
      return restored >= 0 && log.lastIndexOf("[INFO] backup taken: ") > restored;
    }, 30000);
    // The run goes on with its base backup after the dump; the port change below must not
    // restart the server under it.
    await waitFor("the backup run's end, its base backup included", () => {
      const log = readText(logFile);
      return log.lastIndexOf("[INFO] backup_now done") > log.lastIndexOf("[INFO] restored ");
    }, 60000);
    await driver.screenshot("restore-done", "#restore");
    await driver.inView("restore-done", ["#r-done"]);

    // The replaced database is kept, holds the later rows, and goes from the page.
    const name = till(kept);
    assert(/^pos_replaced_\d{8}_\d{6}$/.test(name), `kept: ${name}`);
    assert((await driver.text("#r-kept")).includes(name), "the kept database is not listed");
    await driver.click("#r-kept button");
    await driver.click("#r-kept button");
    await waitFor("the kept database's removal", async () => (await driver.script("return document.querySelectorAll('#r-kept li').length")) === 0, 30000);
    assert(till(kept) === "", "the kept database is still there");
    assert(till(rows) === "1,2,3", "the removal touched pos");
    await driver.click("#r-close");
  });

  await test("'Change port' onto a port another program holds on 127.0.0.1 is refused in the install's words; the tills stay on the old port", async () => {
    assert(installed, "not installed");
    const holder = net.createServer();
    await new Promise((resolve, reject) => {
      holder.on("error", reject);
      holder.listen(0, "127.0.0.1", resolve);
    });
    const taken = holder.address().port;
    try {
      await driver.type("#s-newport", taken);
      await driver.click("#s-changeport");
      await waitFor("the refusal", async () => (await driver.displayed("#s-why")) && (await driver.text("#s-why")).startsWith(`Port ${taken} is already in use by another program`), 30000);
      await driver.screenshot("change-port-refused", "#statusCard");
      assert((await driver.text("#s-port")) === String(serverPort), "the card shows another port");
      assert((await driver.text("#s-state")) === "Running", "the server is not running");
      assert(psqlWorks(serverPort), "the tills cannot reach the old port");
    } finally {
      holder.close();
    }
  });

  await test("'Restore…' brings the database back as it was at a moment: rows before it, none after, the old data folder kept aside until removed", async () => {
    assert(installed, "not installed");
    const settings = JSON.parse(readText(path.join(main, "Tarvik", "dbserver.json")));
    const sql = (user, password, db, statement) => {
      const r = spawnSync(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", user, "-d", db, "-v", "ON_ERROR_STOP=1", "-tAc", statement], {
        encoding: "utf8",
        env: { ...process.env, PGPASSWORD: password },
      });
      assert(r.status === 0, `psql: ${r.stderr}`);
      return r.stdout.trim();
    };
    const till = (statement) => sql("tarvik_pos", tillPassword, "pos", statement);
    const superuser = (statement) => sql("postgres", settings.superuser_password, "postgres", statement);
    // The archive folder the server writes to, owned by its account.
    const wal = path.join(localBackups, "wal");
    fs.mkdirSync(wal, { recursive: true });
    const owner = fs.statSync(dataDir);
    fs.chownSync(wal, owner.uid, owner.gid);
    // A base backup as the backup run makes it.
    const stamp = new Date().toISOString().replace(/[-:]/g, "").replace(/\.\d+Z$/, "Z");
    const part = path.join(localBackups, `base-${stamp}.part`);
    const made = spawnSync(path.join(path.dirname(PSQL), "pg_basebackup"), ["-h", "127.0.0.1", "-p", String(serverPort), "-U", "postgres", "-w", "-D", part, "-Fp", "-X", "none", "--manifest-checksums=CRC32C"], {
      encoding: "utf8",
      env: { ...process.env, PGPASSWORD: settings.superuser_password },
    });
    assert(made.status === 0, `pg_basebackup: ${made.stderr}`);
    fs.renameSync(part, path.join(localBackups, `base-${stamp}`));
    till("CREATE TABLE moments (id int PRIMARY KEY)");
    await sleep(1100);
    till("INSERT INTO moments SELECT generate_series(1, 3)");
    await sleep(1500);
    const moment = Math.floor(Date.now() / 1000);
    await sleep(1500);
    till("INSERT INTO moments SELECT generate_series(4, 6)");
    const segment = superuser("SELECT pg_walfile_name(pg_switch_wal())");
    await waitFor("the archived segment", () => fs.existsSync(path.join(wal, segment)), 30000);

    await driver.click("#s-restore");
    await waitFor("the moments on offer", () => driver.displayed("#m-box"), 15000);
    // Every list of the dialog has come: nothing moves under the clicks that follow.
    await waitFor("the dialog's lists", async () => !(await driver.script("return document.getElementById('restore').dataset.loading")), 30000);
    // The day picked from its box, the time typed as a person types it.
    await driver.script(`const d = new Date(${moment} * 1000); const two = (n) => String(n).padStart(2, "0");
      const day = document.getElementById("m-day");
      day.value = d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate());
      day.dispatchEvent(new Event("change"));
      const box = document.getElementById("m-time");
      box.value = two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
      box.dispatchEvent(new Event("input"));`);
    await driver.type("#m-confirm", "pos");
    await waitFor("Restore offered", async () => driver.call("GET", `/element/${await driver.element("#m-go")}/enabled`), 10000);
    await driver.click("#m-go");
    await waitFor("the restore's end", async () => (await driver.displayed("#r-done")) || (await driver.displayed("#r-why")), 180000);
    assert(await driver.displayed("#r-done"), `why: ${await driver.text("#r-why")}`);
    await driver.screenshot("restore-moment-done", "#restore");
    assert(till("SELECT string_agg(id::text, ',' ORDER BY id) FROM moments") === "1,2,3", "rows after the moment came back, or rows before it did not");
    const keptName = fs.readdirSync(path.dirname(dataDir)).find((n) => /^pos-db\.replaced-\d{8}T\d{6}Z$/.test(n));
    assert(keptName, "no data folder kept aside");
    await waitFor("the kept folder listed", async () => (await driver.text("#m-kept")).includes(keptName), 15000);
    await driver.click("#m-kept button");
    await driver.click("#m-kept button");
    await waitFor("the kept folder's removal", () => !fs.existsSync(path.join(path.dirname(dataDir), keptName)), 30000);
    assert(till("SELECT count(*) FROM moments") === "3", "the removal touched the data");
    await driver.click("#r-close");
  });

  await test("'Change port' moves the server: psql reaches the new port, not the old one", async () => {
    assert(installed, "not installed");
    const newPort = await freePort();
    await driver.type("#s-newport", newPort);
    await driver.click("#s-changeport");
    await waitFor("the new port on the card", async () => (await driver.text("#s-port")) === String(newPort), 120000, 500);
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 60000);
    assert(!(await driver.displayed("#s-why")), `action error: ${await driver.text("#s-why")}`);
    await waitFor("psql on the new port", () => psqlWorks(newPort), 30000);
    assert(!psqlWorks(serverPort), "the old port still answers");
    const rules = readText(path.join(standinDir, "firewall-rules.tsv"));
    assert(rules === `Tarvik POS DB\tin\tallow\tTCP\t${newPort}\tLocalSubnet\n`, `firewall rules:\n${rules}`);
    serverPort = newPort;
    await driver.screenshot("status-new-port", "#statusCard");
  });

  await test("during a slow port change, status and Open folder answer within a second", async () => {
    assert(installed, "not installed");
    const newPort = await freePort();
    // Open folder shows the backups; the data folder's own button shows the data folder.
    const opened = () => readText(openedLog).split("\n").filter((l) => l.includes(dataDir) || l === localBackups).length;
    const before = opened();
    // What a status costs on this machine right now (its sc.exe and psql runs), for a loaded
    // machine; a status held up by the change would take the change's 8 seconds.
    const baseline = await driver.call("POST", "/execute/async", {
      script: `const done = arguments[arguments.length - 1]; const t0 = performance.now();
        window.tarvik.invoke("status", {}).then(() => done(performance.now() - t0), (e) => done(String(e)));`,
      args: [],
    });
    const limit = Math.max(1000, 3 * baseline);
    standinSwitch("delay", "netsh-add", "8\n"); // the firewall step of the change takes 8 s
    try {
      await driver.type("#s-newport", newPort);
      await driver.click("#s-changeport");
      // The service is down: the change is under way and now waits on netsh.
      await waitFor("the server to stop for the change", () => !psqlWorks(serverPort), 30000, 200);
      const timed = await driver.call("POST", "/execute/async", {
        script: `const done = arguments[arguments.length - 1];
          const t0 = performance.now();
          window.tarvik.invoke("status", {}).then((st) => {
            const t1 = performance.now();
            return window.tarvik.invoke("open_data_folder", {}).then(() =>
              done({ status: t1 - t0, folder: performance.now() - t1, port: st.port, state: st.state }));
          }).catch((e) => done({ error: String(e) }));`,
        args: [],
      });
      assert(!timed.error, timed.error);
      console.log(`     status ${timed.status.toFixed(0)} ms (${baseline.toFixed(0)} ms before the change), open_data_folder ${timed.folder.toFixed(0)} ms (${timed.state}, port ${timed.port})`);
      assert(timed.status < limit && timed.folder < 1000, `too slow (limit ${limit.toFixed(0)} ms): ${JSON.stringify(timed)}`);
      // The answer came during the change: the settings still hold the old port.
      assert(timed.port === serverPort, `the status came after the change: ${JSON.stringify(timed)}`);
      // The button works too, while the change still runs.
      await driver.click("#s-folder");
      await waitFor("the file manager's calls", () => opened() === before + 2, 10000);
    } finally {
      standinSwitch("delay", "netsh-add");
    }
    await waitFor("the new port on the card", async () => (await driver.text("#s-port")) === String(newPort), 120000, 500);
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 60000);
    assert(!(await driver.displayed("#s-why")), `action error: ${await driver.text("#s-why")}`);
    serverPort = newPort;
  });

  await test("Stop with a till connected asks first, and 'Keep running' keeps the server running", async () => {
    assert(installed, "not installed");
    // A till that stays logged in.
    const till = spawn(PSQL, ["-h", "127.0.0.1", "-p", String(serverPort), "-U", "tarvik_pos", "-d", "pos", "-c", "SELECT pg_sleep(600)"], {
      env: { ...process.env, PGPASSWORD: tillPassword },
      stdio: "ignore",
    });
    try {
      await waitFor("the till on the card", async () => (await driver.text("#s-clients")) === "1", 20000, 300);
      await driver.click("#s-stop");
      await waitFor("the question", () => driver.displayed("#s-ask"), 5000, 100);
      const asked = await driver.text("#s-ask-text");
      assert(asked.startsWith("1 till is connected and will stop working."), `asked: ${asked}`);
      await driver.screenshot("status-stop-asks", "#statusCard");
      await driver.inView("status-stop-asks", ["#s-state", "#s-ask-text", "#s-ask-yes", "#s-ask-no"]);
      await driver.click("#s-ask-no");
      await sleep(1500);
      assert(!(await driver.displayed("#s-ask")), "the question stays");
      assert((await driver.text("#s-state")) === "Running" && psqlWorks(serverPort), "Keep running stopped the server");
      assert(till.exitCode === null, "the till was cut off");
    } finally {
      till.kill("SIGTERM");
    }
  });

  await test("Start pressed during a slow start cannot be pressed again until the start has ended", async () => {
    assert(installed, "not installed");
    const enabled = async (css) => driver.call("GET", `/element/${await driver.element(css)}/enabled`);
    await driver.click("#s-stop");
    // With tills connected the card asks first.
    await sleep(300);
    if (await driver.displayed("#s-ask")) await driver.click("#s-ask-yes");
    await waitFor("Stopped", async () => (await driver.text("#s-state")) === "Stopped", 60000, 300);
    standinSwitch("delay", "pg_ctl-start", "12\n"); // the service stays START_PENDING for 12 s
    try {
      await driver.click("#s-start");
      assert((await enabled("#s-start")) === false, "Start is offered right after the press");
      // A "status" event repaints the card with the pending state: Start stays disabled.
      await waitFor("the pending state on the card", async () => (await driver.text("#s-state")) === "Changing…", 20000, 200);
      assert((await enabled("#s-start")) === false, "a status repaint offered Start again");
      await driver.screenshot("start-pending", "#statusCard");
      await sleep(5500); // one more repaint
      assert((await enabled("#s-start")) === false, "a later repaint offered Start again");
      await driver.click("#s-start").catch(() => {}); // a second press does nothing
    } finally {
      standinSwitch("delay", "pg_ctl-start");
    }
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 60000, 300);
    assert((await enabled("#s-start")) === false && (await enabled("#s-stop")) === true, "Start and Stop do not follow the state");
    await sleep(500);
    assert(!(await driver.displayed("#s-why")), `a second start ran: ${await driver.text("#s-why")}`);
    assert(psqlWorks(serverPort), "the server does not answer");
  });

  await test("a failing start is said once under the buttons, with the tool's words behind Details, and goes once the server runs", async () => {
    assert(installed, "not installed");
    const shownBoxes = () => driver.script(
      "return [...document.querySelectorAll('#statusCard .msg')].filter((b) => !b.hidden).map((b) => b.id + ': ' + b.querySelector('.say').textContent)",
    );
    await driver.click("#s-stop");
    await sleep(300);
    if (await driver.displayed("#s-ask")) await driver.click("#s-ask-yes");
    await waitFor("Stopped", async () => (await driver.text("#s-state")) === "Stopped", 60000, 300);
    standinSwitch("fail", "sc-start", "[SC] StartService FAILED 1053: injected");
    try {
      await driver.click("#s-start");
      await waitFor("the start's failure", async () => (await shownBoxes()).length > 0, 60000, 300);
      await sleep(5500); // a status repaint in between changes nothing
      const boxes = await shownBoxes();
      assert(boxes.length === 1 && /^s-why: The server did not start\./.test(boxes[0]), `messages: ${JSON.stringify(boxes)}`);
      const words = await driver.script("return document.querySelector('#s-why pre').textContent");
      assert(words.includes("injected"), `details: ${words}`);
      await driver.click("#s-why summary");
      await driver.screenshot("status-start-failed", "#statusCard");
      await driver.inView("status-start-failed", ["#s-state", "#s-start", "#s-why .say", "#s-why summary", "#s-why .copy"]);
    } finally {
      standinSwitch("fail", "sc-start");
    }
    await driver.click("#s-start");
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 60000, 300);
    await waitFor("the message to go", async () => (await shownBoxes()).length === 0, 10000, 300);
  });

  await test("a till on this machine's network is admitted, one from another network is refused", async () => {
    assert(installed, "not installed");
    assert(process.getuid() === 0, "network namespaces need root");
    // One namespace for the till, joined to this one by a veth pair; documentation addresses
    // only: 198.51.100.0/24 is the server's network, 203.0.113.0/24 another one.
    const ns = `tarvik-till-${process.pid}`;
    const hostEnd = `tvh${process.pid}`.slice(0, 15);
    const tillEnd = `tvt${process.pid}`.slice(0, 15);
    const ip = (...args) => {
      const r = spawnSync("ip", args, { encoding: "utf8" });
      if (r.status !== 0) throw new Error(`ip ${args.join(" ")}: ${r.stderr}`);
    };
    const tillLogin = () =>
      spawnSync("ip", ["netns", "exec", ns, PSQL, "-h", "198.51.100.1", "-p", String(serverPort), "-U", "tarvik_pos", "-d", "pos", "-tAc", "select inet_client_addr()"], {
        encoding: "utf8",
        env: { ...process.env, PGPASSWORD: tillPassword, PGCONNECT_TIMEOUT: "5" },
      });
    try {
      ip("netns", "add", ns);
      ip("link", "add", hostEnd, "type", "veth", "peer", "name", tillEnd, "netns", ns);
      ip("addr", "add", "198.51.100.1/24", "dev", hostEnd);
      ip("link", "set", hostEnd, "up");
      ip("-n", ns, "link", "set", "lo", "up");
      ip("-n", ns, "addr", "add", "198.51.100.2/24", "dev", tillEnd);
      ip("-n", ns, "link", "set", tillEnd, "up");
      const same = await waitFor("a till on the server's network", () => {
        const r = tillLogin();
        return r.status === 0 && r;
      }, 15000, 500);
      assert(same.stdout.trim() === "198.51.100.2", `logged in as ${same.stdout}`);

      // The same till moved to another network, still with a route to the server.
      ip("-n", ns, "addr", "flush", "dev", tillEnd);
      ip("-n", ns, "addr", "add", "203.0.113.2/24", "dev", tillEnd);
      ip("-n", ns, "route", "add", "198.51.100.1/32", "dev", tillEnd);
      ip("route", "add", "203.0.113.0/24", "dev", hostEnd);
      const other = tillLogin();
      assert(other.status !== 0, `a till from another network got in: ${other.stdout}`);
      assert(other.stderr.includes('no pg_hba.conf entry for host "203.0.113.2", user "tarvik_pos", database "pos"'), other.stderr);
    } finally {
      spawnSync("ip", ["link", "del", hostEnd]);
      spawnSync("ip", ["netns", "del", ns]);
    }
  });

  await test("the tills' settings open from the status page; a changed tills' password logs in and the old one no longer does", async () => {
    assert(installed, "not installed");
    if (!(await driver.displayed("#s-state")) || (await driver.text("#s-state")) !== "Running") {
      await driver.click("#s-start");
      await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 60000, 300);
    }
    await driver.click("#s-tills");
    await waitFor("the tills' settings", async () => driver.displayed("#t-password"), 10000);
    assert((await driver.text("#t-title")) === "Settings for the tills", await driver.text("#t-title"));
    assert((await driver.text("#t-port")) === String(serverPort), `port ${await driver.text("#t-port")}`);
    const old = await driver.text("#t-password");
    assert(old === tillPassword, `password shown: ${old}`);
    await driver.screenshot("tills-settings", "#tills");
    await driver.click("#t-change");
    await waitFor("the question", async () => driver.displayed("#t-change-yes"), 5000);
    await driver.click("#t-change-yes");
    await waitFor("the new password", async () => driver.displayed("#t-new"), 30000, 300);
    const made = await driver.text("#t-password");
    assert(/^[a-z1-9]{5}(-[a-z1-9]{5}){3}$/.test(made), `new password: ${made}`);
    assert((await driver.text("#t-new .say")).includes(made), await driver.text("#t-new"));
    await driver.screenshot("tills-new-password", "#tills");
    assert(psqlWorks(serverPort, made), "the new password does not log in");
    assert(!psqlWorks(serverPort, old), "the old password still logs in");
    const log = readText(path.join(main, "Tarvik", "logs", "dbserver.log"));
    assert(!log.includes(made), "the new password is in the log");
    tillPassword = made;
    await driver.click("#t-ok");
    await waitFor("the status card", async () => driver.displayed("#s-state"), 10000);
  });

  await test("a data folder moved away under a running server: within a status pass the card names it and offers Restore alone, and the line goes once it is back", async () => {
    assert(installed, "not installed");
    const away = `${dataDir}.away`;
    fs.renameSync(dataDir, away);
    try {
      await waitFor("the data folder named", async () => (await driver.displayed("#s-problem")) && /database files are gone/.test(await driver.text("#s-problem .say")), 8000, 300);
      assert(await driver.displayed("#s-restorefix"), "no Restore in the box");
      assert(!(await driver.displayed("#s-poff")), "Switch on offered beside it");
      assert((await driver.text("#s-state")) !== "Running", `state ${await driver.text("#s-state")}`);
      const words = await driver.script("return document.querySelector('#s-problem pre').textContent");
      assert(/pg_ctl/.test(words), `details: ${words}`);
      await driver.click("#s-problem summary");
      await driver.screenshot("status-data-gone", "#statusCard");
      await driver.inView("status-data-gone", ["#s-state", "#s-problem .say", "#s-restorefix"]);
    } finally {
      fs.renameSync(away, dataDir);
    }
    await waitFor("the line to go", async () => !(await driver.displayed("#s-problem")), 12000, 300);
    await waitFor("Running", async () => (await driver.text("#s-state")) === "Running", 12000, 300);
  });

  await test("'Open folder' hands the backups to the desktop's default file manager, the data folder's button the data folder", async () => {
    assert(installed, "not installed");
    const calls = () => readText(openedLog).split("\n");
    const before = calls().length;
    await driver.click("#s-folder");
    await waitFor("the file manager's call for the backups", () => calls().slice(before - 1).includes(localBackups), 10000);
    await driver.click("#s-datafolder");
    await waitFor("the file manager's call for the data folder", () => calls().slice(before - 1).includes(dataDir), 10000);
  });

  await test("'Browse…' opens the folder dialog; a chosen folder fills the box, a cancelled one leaves it", async () => {
    assert(installed, "not installed");
    const before = await driver.script("return document.getElementById('s-newbdir').value");
    await driver.click("#s-browse");
    let [dialog] = await waitFor("the folder dialog", () => {
      const w = dialogWindows();
      return w.length === 1 && w;
    });
    spawnSync("python3", [path.join(here, "close_window.py"), dialog]);
    await waitFor("the dialog to close", () => dialogWindows().length === 0);
    await sleep(300);
    assert((await driver.script("return document.getElementById('s-newbdir').value")) === before, "cancel changed the box");

    const chosen = path.join(root, "chosen");
    fs.mkdirSync(chosen);
    await driver.click("#s-browse");
    [dialog] = await waitFor("the folder dialog", () => {
      const w = dialogWindows();
      return w.length === 1 && w;
    });
    // Type the folder into the dialog's location box and accept it.
    spawnSync("xdotool", ["windowfocus", "--sync", dialog]);
    await sleep(500);
    spawnSync("xdotool", ["key", "ctrl+l"]);
    await sleep(300);
    spawnSync("xdotool", ["type", "--delay", "20", chosen]);
    await sleep(500);
    spawnSync("xdotool", ["key", "Return"]); // into the folder
    await sleep(800);
    spawnSync("import", ["-window", "root", path.join(artifacts, "folder-dialog.png")]);
    spawnSync("xdotool", ["key", "alt+c"]); // "Choose" takes the folder shown
    await waitFor("the chosen folder in the box", async () =>
      (await driver.script("return document.getElementById('s-newbdir').value")) === chosen, 10000);
    await sleep(5500); // one "status" repaint later the box still holds the user's folder
    assert((await driver.script("return document.getElementById('s-newbdir').value")) === chosen, "a repaint replaced it");
  });

  if (driver) {
    await driver.quit();
    driver = null;
    await sleep(1000);
  }

  await test("a restore to a moment the program died in is undone at the next start, before anything else runs", async () => {
    assert(installed, "not installed");
    const logFile = path.join(main, "Tarvik", "logs", "dbserver.log");
    const journal = path.join(main, "Tarvik", "restore-journal.json");
    const sc = (verb) => spawnSync(path.join(buildDir, "standins", "sc.exe"), [verb, "TarvikPosDb"], { encoding: "utf8", env: envFor(main) });
    const state = () => sc("query").stdout;
    // Where the program died: the service stopped, the data folder aside, a half-copied base
    // backup in its place, the journal written.
    sc("stop");
    await waitFor("the service to stop", () => /STOPPED/.test(state()), 60000);
    const kept = `${dataDir}.replaced-20261218T120000Z`;
    fs.renameSync(dataDir, kept);
    fs.mkdirSync(path.join(dataDir, "base"), { recursive: true });
    fs.writeFileSync(path.join(dataDir, "PG_VERSION"), "15\n");
    fs.writeFileSync(journal, JSON.stringify({ phase: "moving", dataDir, kept, hadData: true }));
    const logBefore = readText(logFile).length;

    const run = new ProgramRun(["--tray"], envFor(main), "restore-undone");
    try {
      await run.waitTrace("setup-done", 120000);
      const log = readText(logFile).slice(logBefore);
      // Right after the start-up line, before anything else the program does.
      const lines = log.split("\n").map((l) => l.replace(/^\S+ /, ""));
      const start = lines.findIndex((l) => / starting \(installed\)$/.test(l));
      assert(start >= 0, `log:\n${log}`);
      assert(/^\[WARN\] a restore to a moment was under way when the program ended/.test(lines[start + 1]), `log:\n${log}`);
      assert(lines.slice(start + 2).some((l) => l === "[INFO] the unfinished restore was undone; nothing was changed"), `log:\n${log}`);
      assert(!fs.existsSync(journal), "the journal is still there");
      assert(!fs.existsSync(kept), "the kept folder was not renamed back");
      assert(/RUNNING/.test(state()), `service: ${state()}`);
      assert(psqlWorks(serverPort, tillPassword), "the tills cannot log in to the data put back");
    } finally {
      await run.stop();
    }
  });

  let trayRun = null;
  await test("installed and started with --tray: no window on the screen", async () => {
    assert(installed, "not installed");
    trayRun = new ProgramRun(["--tray"], envFor(main), "installed-tray");
    await trayRun.waitTrace("setup-done");
    await trayRun.waitTrace("tray-text Running \u2014 port");
    await sleep(1500);
    assert(visibleWindows().length === 0, "a window is on the screen");
  });

  await test("a second start hands over: the first window shows, the second ends with 0 and writes nothing", async () => {
    assert(trayRun && !trayRun.exit, "no first instance");
    const logFile = path.join(main, "Tarvik", "logs", "dbserver.log");
    const starts = () => readText(logFile).split("\n").filter((l) => l.includes("starting (")).length;
    const before = starts();
    const second = new ProgramRun(["--tray"], envFor(main), "second-start");
    const exit = await second.waitExit(20000);
    assert(exit.code === 0, `second start ended with ${JSON.stringify(exit)}`);
    assert(second.first("handover"), "the second start did not hand over");
    await trayRun.waitTrace("second-instance", 10000);
    await waitFor("the first window", () => visibleWindows().length === 1, 10000);
    assert(starts() === before, "the second start wrote to the log");
    assert((await trayRun.stop()).code === 0, "the first did not end with 0");
  });

  await test("installed and started with --TRAY (other letter case): the window shows", async () => {
    assert(installed, "not installed");
    const run = new ProgramRun(["--TRAY"], envFor(main), "installed-TRAY");
    await run.waitTrace("setup-done");
    await waitFor("a visible window", () => visibleWindows().length === 1);
    await run.stop();
  });
  await test("the tray through a desktop tray host: its menu and status line, Stop and Start, Open folder, Status, Quit tray", async () => {
    assert(installed, "not installed");
    const host = await TrayHost.start(baseEnv);
    try {
      const run = new ProgramRun(["--tray"], envFor(main), "tray-host");
      await waitFor("the tray icon to register", () => host.registrations() === 1);
      const props = await host.ask("props");
      assert(props.Title === TITLE && props.Status === "Active" && props.Id === "tarvik-dbserver", JSON.stringify(props));
      assert(fs.existsSync(path.join(props.IconThemePath, `${props.IconName}.png`)), `no icon for ${JSON.stringify(props)}`);

      const line = (state) =>
        new RegExp(state === "Running" ? `^Running \u2014 port ${serverPort}( \u2014 \\d+ connected)?${PROTECTED}$` : `^${state} \u2014 port ${serverPort}${PROTECTED}$`);
      await waitFor("the status line", async () => line("Running").test((await host.labels())[0]), 15000);
      const entries = await host.ask("layout");
      assert(!entries[0].enabled, "the status line can be clicked");
      // Start and Stop are offered by state, and the icon shows it.
      const offered = async () => Object.fromEntries((await host.ask("layout")).map((e) => [e.label, e.enabled]));
      await waitFor("Start greyed out while running", async () => (await offered()).Start === false && (await offered()).Stop === true, 15000);
      await waitFor("the running icon", async () => (await host.ask("props")).IconName === "tarvik-running-128", 15000);
      const labels = await host.labels();
      const expected = ["Status", "Start", "Stop", "Open folder", "Change port...", "---", "Quit tray"];
      assert(JSON.stringify(labels.slice(1)) === JSON.stringify(["---", ...expected]), `menu: ${JSON.stringify(labels)}`);

      await host.ask("click Stop");
      await waitFor("the server to stop", () => !psqlWorks(serverPort), 60000, 500);
      await waitFor("the line to say Stopped", async () => line("Stopped").test((await host.labels())[0]), 15000);
      await waitFor("the stopped icon", async () => (await host.ask("props")).IconName === "tarvik-stopped-128", 15000);
      await waitFor("Start offered once stopped", async () => (await offered()).Start === true && (await offered()).Stop === false, 15000);
      spawnSync("import", ["-window", "root", path.join(artifacts, "tray-stopped.png")]);
      // Another program takes the port: the stopped server now has a problem, and the icon
      // says so until the port is free again.
      const squatter = net.createServer();
      await new Promise((resolve, reject) => squatter.once("error", reject).listen(serverPort, resolve));
      try {
        await waitFor("the problem icon", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      } finally {
        await new Promise((resolve) => squatter.close(resolve));
      }
      await waitFor("the stopped icon again", async () => (await host.ask("props")).IconName === "tarvik-stopped-128", 15000);
      await host.ask("click Start");
      await waitFor("the server to run again", () => psqlWorks(serverPort), 60000, 500);
      await waitFor("the line to say Running", async () => line("Running").test((await host.labels())[0]), 15000);

      // Open folder shows the backups; the data folder's own button shows the data folder.
    const opened = () => readText(openedLog).split("\n").filter((l) => l.includes(dataDir) || l === localBackups).length;
      const before = opened();
      await host.ask("click Open folder");
      await waitFor("the file manager's call", () => opened() === before + 1, 10000);
      assert(visibleWindows().length === 0, "a window showed before Status was chosen");

      await host.ask("click Status");
      await waitFor("the window", () => visibleWindows().length === 1, 10000);
      await host.ask("click Quit tray");
      const exit = await run.waitExit();
      assert(exit.code === 0, `Quit tray ended the program with ${JSON.stringify(exit)}`);
      assert(psqlWorks(serverPort), "quitting the tray stopped the server");
      await waitFor("the icon to leave the tray", async () => (await host.ask("items")).length === 0, 10000);
    } finally {
      host.stop();
    }
  });

  await test("the tray's middle click shows the window; 'Change port...' shows it and points the page at the port box", async () => {
    assert(installed, "not installed");
    const host = await TrayHost.start(baseEnv);
    try {
      let run = new ProgramRun(["--tray"], envFor(main), "tray-middle-click");
      await waitFor("the tray icon to register", () => host.registrations() === 1);
      await run.waitTrace("setup-done");
      assert(visibleWindows().length === 0, "a window is on the screen");
      await host.ask("secondary");
      await waitFor("the window", () => visibleWindows().length === 1, 10000);
      await run.stop();

      run = new ProgramRun(["--tray"], envFor(main), "tray-change-port");
      await waitFor("the tray icon to register", () => host.registrations() === 2);
      await run.waitTrace("setup-done");
      await host.ask("click Change port...");
      await waitFor("the window", () => visibleWindows().length === 1, 10000);
      // The event reaches the page at once, or with the queued ones when the page loads.
      const emitted = await run.waitTrace("emit focus-port");
      await waitFor("focus-port to reach the page", () => {
        const later = run.traces().filter((e) => e.t >= emitted.t).map((e) => e.what);
        return later.includes("deliver focus-port") || (later.includes("page-loaded") && later.includes("deliver queued focus-port"));
      }, 15000);
      assert((await run.stop()).code === 0, "SIGTERM did not end the program with 0");
    } finally {
      host.stop();
    }
  });

  await test("news from before the window first opened is not shown: a tray error with no page is dropped", async () => {
    assert(installed, "not installed");
    const host = await TrayHost.start(baseEnv);
    standinSwitch("fail", "sc-stop", "[SC] ControlService FAILED 1061: injected for the test\n");
    let run = null;
    try {
      run = new ProgramRun(["--tray"], envFor(main), "tray-stale-news");
      await waitFor("the tray icon to register", () => host.registrations() === 1);
      await run.waitTrace("setup-done");
      await host.ask("click Stop");
      await run.waitTrace("drop server-changed", 30000);
      standinSwitch("fail", "sc-stop");
      await host.ask("click Status");
      await waitFor("the window", () => visibleWindows().length === 1, 10000);
      const shown = await run.waitTrace("show-window", 20000);
      await run.waitTrace("first-paint", 20000);
      await sleep(1000);
      spawnSync("import", ["-window", "root", path.join(artifacts, "tray-stale-news.png")]);
      const delivered = run.traces().filter((e) => e.what.includes("server-changed") && e.what.startsWith("deliver"));
      assert(delivered.length === 0, `the old news reached the page: ${JSON.stringify(delivered)}`);
      // The page did ask for a fresh status once it was made.
      assert(run.traces().some((e) => e.t >= shown.t && e.what.startsWith("command status")), "the page did not refresh");
      assert(psqlWorks(serverPort), "the server stopped");
      assert((await run.stop()).code === 0, "SIGTERM did not end the program with 0");
    } finally {
      standinSwitch("fail", "sc-stop");
      if (run) await run.stop();
      host.stop();
    }
  });

  await test("a changed pos_password: after a restart the tills log in with it, and an older pg_hba.conf is narrowed", async () => {
    assert(installed, "not installed");
    const settingsFile = path.join(main, "Tarvik", "dbserver.json");
    const logFile = path.join(main, "Tarvik", "logs", "dbserver.log");
    const settings = JSON.parse(readText(settingsFile));
    assert(settings.till_network === "samenet", `settings: ${JSON.stringify(settings)}`);
    // An older install: no till_network key, and the tills admitted from every address.
    const newPassword = "Till's new pw 42";
    settings.pos_password = newPassword;
    delete settings.till_network;
    fs.writeFileSync(settingsFile, JSON.stringify(settings, null, 2));
    const hbaFile = path.join(dataDir, "pg_hba.conf");
    const hba = readText(hbaFile);
    assert(hba.includes("tarvik_pos  samenet       scram-sha-256"), hba);
    fs.writeFileSync(hbaFile, hba.replace("tarvik_pos  samenet      ", "tarvik_pos  0.0.0.0/0    "));
    const logBefore = readText(logFile).length;

    const run = new ProgramRun(["--tray"], envFor(main), "new-till-password");
    try {
      await waitFor("the password line in the log", () => readText(logFile).slice(logBefore).includes("[INFO] the tills' role now has the password from the settings"), 30000);
      assert(psqlWorks(serverPort, newPassword), "the tills cannot log in with the new password");
      assert(!psqlWorks(serverPort, TILL_PASSWORD), "the old password still works");
      tillPassword = newPassword;
      // The client count logs in with it: the tray line shows a number.
      await run.waitTrace(`tray-text Running \u2014 port ${serverPort}`, 20000);
      await waitFor("a count on the tray line", () => run.traces().some((e) => new RegExp(`^tray-text Running \u2014 port \\d+ \u2014 \\d+ connected${PROTECTED}$`).test(e.what)), 20000);
      const log = readText(logFile).slice(logBefore);
      assert(log.includes("[INFO] pg_hba.conf now admits the tills from samenet"), log);
      assert(readText(hbaFile) === hba, `pg_hba.conf:\n${readText(hbaFile)}`);
      assert(!log.includes(newPassword) && !run.output.includes(newPassword), "the password reached the log");
    } finally {
      await run.stop();
    }
  });

  // The newest dump here, by name (names carry their UTC time).
  const newestDump = (folder) => {
    const list = fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => /^pos-\d{8}T\d{6}Z\.dump$/.test(f)).sort() : [];
    return list[list.length - 1] || null;
  };
  const cardReady = async (d) => {
    await waitFor("the status card", () => d.displayed("#statusCard"), 30000, 500);
    await waitFor("Running", async () => (await d.text("#s-state")) === "Running", 30000);
  };

  await test("a far folder that vanished is not made again: the run says so, a restart still shows the far copy behind, and what it missed is copied once it is back; each change notified once", async () => {
    assert(installed, "not installed");
    await stopAllRuns(); // no other instance may take the start over
    const host = await TrayHost.start(baseEnv);
    const away = `${farBackups}.away`;
    const gone = `The backup folder ${farBackups} is not there: is the drive plugged in or the share reachable?`;
    const notices = () => host.events.filter((e) => e.event === "notify");
    let d = null;
    try {
      fs.renameSync(farBackups, away);
      d = await Driver.start(envFor(main));
      await cardReady(d);
      const before = newestDump(localBackups);
      await sleep(1100); // a new dump name, a second later
      await d.click("#s-backup");
      const made = await waitFor("a new dump", () => newestDump(localBackups) !== before && newestDump(localBackups), 60000);
      await waitFor("the card to say where the folder went", async () => (await d.text("#s-bwhy")).startsWith(gone), 30000);
      assert(!fs.existsSync(farBackups), "the far folder was made again as a plain local folder");
      await waitFor("the problem icon", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      await waitFor("the tray line", async () => new RegExp(`\u2014 backup folder behind${PROTECTED}$`).test((await host.labels())[0]), 15000);
      await waitFor("a notification", () => notices().length === 1, 15000);
      assert(notices()[0].body.includes(gone) && notices()[0].app === TITLE, JSON.stringify(notices()));
      await d.screenshot("far-folder-gone", "#statusCard");
      await d.quit();
      d = null;

      // A restart remembers nothing of the run: the folders still say the far copy is behind.
      d = await Driver.start(envFor(main));
      await cardReady(d);
      await waitFor("the card after the restart", async () => (await d.text("#s-bwhy")).startsWith(gone), 30000);
      await waitFor("the problem icon after the restart", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      await waitFor("the notification of the new start", () => notices().length === 2, 15000);

      // Back again: the missed dump is copied within a status pass or two, and all clears.
      fs.renameSync(away, farBackups);
      await waitFor("the missed dump in the far folder", () => fs.existsSync(path.join(farBackups, made)), 30000);
      await waitFor("the card to clear", async () => !(await d.displayed("#s-bwhy")), 15000);
      await waitFor("the running icon", async () => (await host.ask("props")).IconName === "tarvik-running-128", 15000);
      await waitFor("the all-clear", () => notices().length === 3, 15000);
      assert(notices()[2].summary === "Backups are fine again", JSON.stringify(notices()));
      await sleep(11000); // two more passes: nothing new to tell
      assert(notices().length === 3, `notified again: ${JSON.stringify(notices())}`);
    } finally {
      if (d) await d.quit();
      if (!fs.existsSync(farBackups) && fs.existsSync(away)) fs.renameSync(away, farBackups);
      host.stop();
    }
  });

  await test("a far folder made unwritable, even for root: Back up now leaves the far copy behind, a restart still says since when, and the copy is made once it is writable again", async () => {
    assert(installed, "not installed");
    await stopAllRuns(); // no other instance may take the start over
    // Root may write anywhere a file's rights say no; a read-only mount or an immutable
    // folder it may not.
    const run = (cmd, args) => spawnSync(cmd, args, { encoding: "utf8" });
    const probe = path.join(farBackups, "write-probe");
    const writable = () => {
      try {
        fs.writeFileSync(probe, "x");
        fs.rmSync(probe);
        return true;
      } catch {
        return false;
      }
    };
    let undo = null;
    const makeUnwritable = () => {
      const bound = run("mount", ["--bind", farBackups, farBackups]);
      if (bound.status === 0) {
        const ro = run("mount", ["-o", "remount,bind,ro", farBackups]);
        undo = () => run("umount", [farBackups]);
        if (ro.status === 0 && !writable()) return "a read-only bind mount";
        undo();
        undo = null;
      }
      const immutable = run("chattr", ["+i", farBackups]);
      if (immutable.status === 0) {
        undo = () => run("chattr", ["-i", farBackups]);
        if (!writable()) return "an immutable folder";
        undo();
        undo = null;
      }
      throw new Error(`the far folder cannot be made unwritable here: mount ${bound.stderr.trim()}; chattr ${immutable.stderr.trim()}`);
    };
    const makeWritable = () => {
      if (undo) undo();
      undo = null;
    };
    // The local time of a dump's stamp, as the card says it: "Thursday 23:41".
    const sinceWords = (dump) => {
      const m = dump.match(/^pos-(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z\.dump$/);
      const at = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
      const day = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"][at.getDay()];
      return `${day} ${String(at.getHours()).padStart(2, "0")}:${String(at.getMinutes()).padStart(2, "0")}`;
    };
    // Back up now, once no other run (a nightly one at the start, a catch-up) is under way.
    const backUpNow = async (d) => {
      const before = newestDump(localBackups);
      await sleep(1100); // a new dump name, a second later
      for (let attempt = 0; ; attempt++) {
        await waitFor("no backup running", async () => !(await d.displayed("#s-brun")), 60000, 500);
        await d.click("#s-backup");
        try {
          return await waitFor("a new dump", () => newestDump(localBackups) !== before && newestDump(localBackups), attempt < 2 ? 20000 : 60000);
        } catch (err) {
          if (attempt >= 2) throw err;
        }
      }
    };
    const host = await TrayHost.start(baseEnv);
    let d = null;
    try {
      d = await Driver.start(envFor(main));
      await cardReady(d);
      // A backup while the folder takes it.
      const copied = await backUpNow(d);
      await waitFor("its far copy", () => newestDump(farBackups) === copied, 30000);
      await waitFor("a clean card", async () => !(await d.displayed("#s-bwhy")), 15000);

      const how = makeUnwritable();
      console.log(`     the far folder is unwritable through ${how}`);
      const missed = await backUpNow(d);
      const behind = `No copy in the backup folder since ${sinceWords(copied)}`;
      await waitFor("the card to say the far copy is behind", async () => (await d.text("#s-bwhy .say")).startsWith(behind), 30000);
      assert(newestDump(farBackups) === copied, "a copy landed in the unwritable folder");
      await waitFor("the problem icon", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      await d.screenshot("far-folder-unwritable", "#statusCard");
      await d.quit();
      d = null;

      // A restart remembers nothing of the run: the folder itself still lacks the new dump.
      d = await Driver.start(envFor(main));
      await cardReady(d);
      await waitFor("the card after the restart", async () => (await d.text("#s-bwhy .say")).startsWith(behind), 30000);
      await waitFor("the problem icon after the restart", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      await d.screenshot("far-folder-unwritable-restarted", "#statusCard");

      // Writable again: what it missed is copied by itself, and the card clears.
      makeWritable();
      await waitFor("the missed dump in the far folder", () => fs.existsSync(path.join(farBackups, missed)), 90000, 500);
      await waitFor("the card to clear", async () => !(await d.displayed("#s-bwhy")), 15000);
      await waitFor("the running icon", async () => (await host.ask("props")).IconName === "tarvik-running-128", 15000);
    } finally {
      makeWritable();
      if (d) await d.quit();
      host.stop();
    }
  });

  // The far folder as a FUSE share of what it holds (tests/integration/slow_share); the
  // share's process stopped, the folder answers nothing at all, as a share whose server went
  // away. close() puts the folder back as it was.
  const farShare = async () => {
    const backing = path.join(root, "far-backing");
    fs.mkdirSync(backing, { recursive: true });
    const sh = (cmd, args) => spawnSync(cmd, args, { encoding: "utf8" });
    const mounted = () => readText("/proc/mounts").includes(` ${farBackups} fuse`);
    const fusepy = sh("/usr/bin/python3", ["-c", "import fusepy"]);
    assert(fusepy.status === 0 && fs.existsSync("/dev/fuse"), `a FUSE share needs /dev/fuse and python3-fusepy: ${fusepy.stderr}`);
    const bound = sh("mount", ["--bind", farBackups, backing]);
    assert(bound.status === 0, `mount --bind: ${bound.stderr}`);
    const share = spawn("/usr/bin/python3", [path.join(here, "..", "integration", "slow_share", "slow_share.py"), backing, farBackups, "0"], { stdio: "ignore" });
    // The share's process may still hold files of the backing folder open (a receiver
    // streaming into the share had one open): the backing folder is let go once it has ended.
    const close = async () => {
      share.kill("SIGCONT");
      if (mounted()) sh("umount", ["-l", farBackups]);
      if (share.exitCode === null && share.signalCode === null) {
        const ended = new Promise((resolve) => share.once("exit", resolve));
        share.kill("SIGTERM");
        await ended;
      }
      for (let i = 0; i < 50 && sh("umount", [backing]).status !== 0; i++) await sleep(100);
    };
    try {
      await waitFor("the share mounted", () => mounted(), 10000, 100);
    } catch (err) {
      await close();
      throw err;
    }
    return { stop: () => share.kill("SIGSTOP"), answer: () => share.kill("SIGCONT"), close };
  };
  const gone = `The backup folder ${farBackups} is not there: is the drive plugged in or the share reachable?`;

  await test("a far folder whose share stops answering never holds the status pass: the card says the folder is not there, and clears once it answers", async () => {
    assert(installed, "not installed");
    await stopAllRuns(); // no other instance may take the start over
    const share = await farShare();
    let d = null;
    try {
      d = await Driver.start(envFor(main));
      await cardReady(d);
      await waitFor("a card without a backup problem", async () => !(await d.displayed("#s-bwhy")), 30000);
      share.stop();
      const stopped = Date.now();
      await waitFor("the card to say the folder is not there", async () => (await d.text("#s-bwhy")).startsWith(gone), 30000, 500);
      console.log(`     said ${((Date.now() - stopped) / 1000).toFixed(1)} s after the share stopped answering`);
      assert((await d.text("#s-state")) === "Running", `the state is ${await d.text("#s-state")}`);
      // The passes go on: the client count still comes every five seconds.
      await waitFor("a client count", async () => /^\d+$/.test(await d.text("#s-clients")), 15000);
      await d.screenshot("far-share-not-answering", "#statusCard");
      share.answer();
      await waitFor("the card to clear", async () => !(await d.displayed("#s-bwhy")), 30000, 500);
    } finally {
      if (d) await d.quit();
      await share.close();
    }
  });

  await test("Back up now with a far share that stops answering ends within the copy's limit with a plain reason; the dump stays here and reaches the share once it answers", async () => {
    assert(installed, "not installed");
    await stopAllRuns(); // no other instance may take the start over
    const share = await farShare();
    let d = null;
    try {
      // Each step may take 4 seconds here, the far copies too.
      d = await Driver.start({ ...envFor(main), TARVIK_TEST_STEP_LIMIT_MS: "4000" });
      await cardReady(d);
      await waitFor("no backup running", async () => !(await d.displayed("#s-brun")), 60000, 500);
      const before = newestDump(localBackups);
      await sleep(1100); // a new dump name, a second later
      share.stop();
      const began = Date.now();
      await d.click("#s-backup");
      // The dump takes its name once its far copy has been given up: the copy's limit and
      // the wait for a write that does not come back.
      const made = await waitFor("a new dump here", () => newestDump(localBackups) !== before && newestDump(localBackups), 60000, 500);
      await waitFor("the run to end", async () => !(await d.displayed("#s-brun")), 60000, 500);
      const took = (Date.now() - began) / 1000;
      console.log(`     the run ended ${took.toFixed(1)} s after Back up now`);
      assert(took < 50, `the run took ${took} s`);
      // The run's reason: the copy given up at its limit, or, when the system gave up on the
      // share first and said so, the folder that is not there (then the card's own words).
      const reason = "The copy to the backup folder took longer than 1 minute and was stopped: the folder answers too slowly or not at all.";
      const details = () => d.script("const pre = document.querySelector('#s-bwhy details:not([hidden]) pre'); return pre ? pre.textContent : ''");
      await waitFor("the card's words and the run's reason", async () =>
        (await d.displayed("#s-bwhy")) && (await d.text("#s-bwhy .say")).startsWith(gone) &&
        ((await details()).startsWith(reason) || (await details()) === ""), 15000, 500);
      console.log(`     the run's reason: ${(await details()) || "the folder is not there"}`);
      await d.screenshot("far-share-backup-stopped", "#statusCard");
      // Answering again: what it missed is copied, and the card clears.
      share.answer();
      await waitFor("the dump in the far folder", () => fs.existsSync(path.join(farBackups, made)), 90000, 500);
      await waitFor("the card to clear", async () => !(await d.displayed("#s-bwhy")), 30000, 500);
    } finally {
      if (d) await d.quit();
      await share.close();
    }
  });

  await test("a clock moved 27 h past the last dump turns the card and the tray line red with the problem icon, notified once", async () => {
    assert(installed, "not installed");
    await stopAllRuns(); // no other instance may take the start over
    const host = await TrayHost.start(baseEnv);
    const notices = () => host.events.filter((e) => e.event === "notify");
    let d = null;
    try {
      d = await Driver.start({ ...envFor(main), TARVIK_TEST_CLOCK_AHEAD: String(27 * 3600) });
      await cardReady(d);
      const late = /^No checked backup since (Monday|Tuesday|Wednesday|Thursday|Friday|Saturday|Sunday) \d\d:\d\d\. Press Back up now/;
      await waitFor("the late backup on the card", async () => late.test(await d.text("#s-bwhy .say")), 30000);
      const red = "rgb(179, 38, 30)";
      const colour = (css) => d.script(`return getComputedStyle(document.querySelector('${css}')).color`);
      assert((await colour("#s-bwhy .say")) === red, `the line is ${await colour("#s-bwhy .say")}`);
      assert((await colour("#s-blast")) === red, `the last backup is ${await colour("#s-blast")}`);
      await waitFor("the tray line", async () => new RegExp(` \u2014 no checked backup since \\w+day \\d\\d:\\d\\d${PROTECTED}$`).test((await host.labels())[0]), 15000);
      await waitFor("the problem icon", async () => (await host.ask("props")).IconName === "tarvik-problem-128", 15000);
      await waitFor("a notification", () => notices().length >= 1, 15000);
      await d.screenshot("backup-late", "#statusCard");
      spawnSync("import", ["-window", "root", path.join(artifacts, "backup-late-screen.png")]);
      await sleep(11000);
      assert(notices().length === 1 && /^No checked backup since /.test(notices()[0].body) && notices()[0].urgency === 2,
        `notices: ${JSON.stringify(notices())}`);
      await d.quit();
      d = null;

      // On the real clock the same dumps are fresh.
      d = await Driver.start(envFor(main));
      await cardReady(d);
      await sleep(6000);
      assert(!(await d.displayed("#s-bwhy")), `the card says: ${await d.text("#s-bwhy")}`);
      await waitFor("the running icon", async () => (await host.ask("props")).IconName === "tarvik-running-128", 15000);
    } finally {
      if (d) await d.quit();
      host.stop();
    }
  });
}

async function cleanUp() {
  if (driver) await driver.quit();
  await stopAllRuns();
  // Every server under the test folder stops, whatever happened above.
  spawnSync("sc.exe", ["stop", "TarvikPosDb"], { env: baseEnv });
  const stack = [root];
  while (stack.length) {
    const dir = stack.pop();
    let entries = [];
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const e of entries) {
      if (e.isDirectory()) stack.push(path.join(dir, e.name));
      else if (e.name === "postmaster.pid") {
        spawnSync(path.join(buildDir, "pgsql", "bin", "pg_ctl.exe"), ["-D", dir, "-m", "immediate", "-w", "stop"], {
          env: baseEnv,
          stdio: "ignore",
        });
      }
    }
  }
  // The program's own logs outlive the test folder, for a failure's reader.
  for (const folder of [fresh, broken, main]) {
    const log = path.join(folder, "Tarvik", "logs", "dbserver.log");
    if (fs.existsSync(log)) fs.copyFileSync(log, path.join(artifacts, `dbserver-${path.basename(folder)}.log`));
  }
  if (!process.env.TARVIK_E2E_KEEP) fs.rmSync(root, { recursive: true, force: true });
  else console.log(`kept ${root}`);
}

try {
  await main_();
} finally {
  await cleanUp();
}
const passed = results.filter((r) => r.ok).length;
const failed = results.length - passed;
const summary = `${passed} passed, ${failed} failed`;
console.log(`artifacts: ${artifacts}`);
if (process.env.TARVIK_E2E_SUMMARY) fs.writeFileSync(process.env.TARVIK_E2E_SUMMARY, summary + "\n");
else console.log(summary);
process.exit(failed === 0 ? 0 : 1);
