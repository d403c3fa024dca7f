// The bridge both shells put into the page (ui/bridge/), with each shell's glue, against a
// stand-in for the shell's side of the channel: what a call posts, how its answer settles
// the promise (a failure with the program's sentence as an Error with .plain, one without as
// its words) and how events reach the page's handlers.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser } from "./harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const source = (name) => readFileSync(path.resolve(here, "../../ui/bridge", name), "utf8");
// As the build joins them (cmake/page.cmake).
const script = (glue) => `(() => {\n"use strict";\n${source("bridge.js")}\n${source(glue)}})();\n`;

// The shell's side: every message is kept in window.__posted and answered by
// window.__answer(message); window.__event(message) sends an event.
const SHELLS = {
  "webkit.js": () => {
    window.__posted = [];
    window.webkit = {
      messageHandlers: {
        tarvik: {
          postMessage(text) {
            const message = JSON.parse(text);
            window.__posted.push(message);
            return Promise.resolve(JSON.stringify(window.__answer(message)));
          },
        },
      },
    };
    window.__event = (message) => window.__tarvikReceive(message);
  },
  "webview2.js": () => {
    window.__posted = [];
    const handlers = [];
    const send = (data) => setTimeout(() => handlers.forEach((h) => h({ data })), 0);
    window.chrome = {
      webview: {
        postMessage(message) {
          window.__posted.push(message);
          send(window.__answer(message));
        },
        addEventListener(type, handler) {
          if (type === "message") handlers.push(handler);
        },
      },
    };
    window.__event = send;
  },
};

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

for (const [glue, shell] of Object.entries(SHELLS)) {
  describe(`the bridge with ${glue}`, () => {
    test("calls post their command and settle from the answer with their id", async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.addInitScript(shell);
      await page.addInitScript({ content: script(glue) });
      await page.goto("about:blank");
      const got = await page.evaluate(async () => {
        const plain = "Port 7432 is already in use by another program. Choose another port, or stop that program first.";
        window.__answer = (m) => {
          if (m.pickFolder) return { id: m.id, ok: true, value: "D:\\Backups" };
          if (m.command === "status") return { id: m.id, ok: true, value: { port: m.args.port } };
          if (m.command === "start_server") return { id: m.id, ok: false, error: `the service did not start\n${plain}`, plain };
          return { id: m.id, ok: false, error: "sc.exe failed with exit code 1060" };
        };
        const outcome = (promise) =>
          promise.then(
            (value) => ({ value }),
            (err) => (err instanceof Error ? { error: err.message, plain: err.plain } : { rejected: err }),
          );
        return {
          status: await outcome(window.tarvik.invoke("status", { port: 7432 })),
          start: await outcome(window.tarvik.invoke("start_server")),
          stop: await outcome(window.tarvik.invoke("stop_server", {})),
          folder: await outcome(window.tarvik.pickFolder()),
          posted: window.__posted,
        };
      });
      assert.deepEqual(got.status, { value: { port: 7432 } });
      assert.deepEqual(got.start, {
        error: "the service did not start\nPort 7432 is already in use by another program. Choose another port, or stop that program first.",
        plain: "Port 7432 is already in use by another program. Choose another port, or stop that program first.",
      });
      assert.deepEqual(got.stop, { rejected: "sc.exe failed with exit code 1060" }, "no sentence: the words as they are");
      assert.deepEqual(got.folder, { value: "D:\\Backups" });
      assert.deepEqual(got.posted, [
        { id: 0, command: "status", args: { port: 7432 } },
        { id: 1, command: "start_server", args: {} },
        { id: 2, command: "stop_server", args: {} },
        { id: 3, pickFolder: true },
      ]);
      await context.close();
    });

    test("events reach each handler of their name until it stops listening; window.tarvik stays", async () => {
      const context = await browser.newContext();
      const page = await context.newPage();
      await page.addInitScript(shell);
      await page.addInitScript({ content: script(glue) });
      // A second bridge leaves the first one alone.
      await page.addInitScript({ content: script(glue) });
      await page.goto("about:blank");
      const got = await page.evaluate(async () => {
        const heard = [];
        const first = window.tarvik;
        const stop = window.tarvik.listen("status", (p) => heard.push(["a", p]));
        window.tarvik.listen("status", () => {
          throw new Error("a handler that fails");
        });
        window.tarvik.listen("status", (p) => heard.push(["b", p]));
        window.tarvik.listen("focus-port", (p) => heard.push(["focus", p]));
        const settle = () => new Promise((r) => setTimeout(r, 20));
        window.__event({ event: "status", payload: 1 });
        await settle();
        stop();
        window.__event({ event: "status", payload: 2 });
        window.__event({ event: "focus-port", payload: null });
        window.__event({ payload: "no name" });
        await settle();
        window.tarvik = null;
        return { heard, same: window.tarvik === first, frozen: Object.isFrozen(first) };
      });
      assert.deepEqual(got.heard, [["a", 1], ["b", 1], ["b", 2], ["focus", null]]);
      assert.equal(got.same, true);
      assert.equal(got.frozen, true);
      await context.close();
    });
  });
}
