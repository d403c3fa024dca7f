// The page's Content-Security-Policy: its own files run, anything it did not bring does not.
import assert from "node:assert/strict";
import { test } from "node:test";
import { NOT_INSTALLED, pagesInOneBrowser } from "./harness.mjs";

const openPage = pagesInOneBrowser();

test("the page's own script runs; inline script, handlers, frames and other origins are refused", async () => {
  const p = await openPage({ status: NOT_INSTALLED });
  try {
    // The page's own script ran and drew the wizard.
    assert.equal(await p.page.isVisible("#wizard"), true);
    assert.deepEqual(p.pageErrors, []);
    const refused = await p.page.evaluate(async () => {
      const violations = [];
      document.addEventListener("securitypolicyviolation", (e) =>
        violations.push(e.violatedDirective.split(" ")[0]),
      );
      window.__ran = [];
      const inline = document.createElement("script");
      inline.textContent = "window.__ran.push('inline')";
      document.body.append(inline);
      const handler = document.createElement("img");
      handler.setAttribute("onerror", "window.__ran.push('handler')");
      handler.src = "no-such-image.png";
      document.body.append(handler);
      const frame = document.createElement("iframe");
      frame.src = "index.html";
      document.body.append(frame);
      const far = document.createElement("script");
      far.src = "https://example.invalid/x.js";
      document.body.append(far);
      let fetched = "no";
      try {
        await fetch("index.html");
        fetched = "yes";
      } catch {
        fetched = "refused";
      }
      await new Promise((r) => setTimeout(r, 300));
      return { ran: window.__ran, fetched, violations: [...new Set(violations)].sort() };
    });
    assert.deepEqual(refused.ran, []);
    assert.equal(refused.fetched, "refused");
    for (const directive of ["connect-src", "frame-src", "script-src-attr", "script-src-elem"]) {
      assert.ok(refused.violations.includes(directive), `${directive} in ${refused.violations}`);
    }
    assert.deepEqual(p.remote, [], "nothing was asked of the network");
  } finally {
    await p.close();
  }
});
