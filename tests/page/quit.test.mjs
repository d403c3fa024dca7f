// Quit from the tray asks in the window first and says what stops; "Keep running" ends
// nothing, "Quit" asks the program to, and a refusal stays beside the question. A run that
// ended without Quit is said on the card.
import assert from "node:assert/strict";
import { describe, test } from "node:test";
import { RUNNING, look, pagesInOneBrowser, screenshot } from "./harness.mjs";

const openPage = pagesInOneBrowser();

describe("quit", () => {
  test("the tray's Quit asks first, says what stops, and only Quit ends the program", async () => {
    const p = await openPage({ status: RUNNING });
    assert.equal((await look(p.page, "q-ask")).visible, false);
    await p.fire("ask-quit", null);
    const ask = await look(p.page, "q-ask");
    assert.equal(ask.visible, true);
    assert.match(ask.text, /keeps running for the tills/);
    assert.match(ask.text, /nightly backup/);
    await screenshot(p.page, "quit-ask.png");
    await p.page.click("#q-ask-no");
    assert.equal((await look(p.page, "q-ask")).visible, false);
    assert.equal((await p.commands()).includes("quit_tray"), false);

    await p.answer("quit_tray", { error: "A restore is running. Quit once it has finished.", plain: "A restore is running. Quit once it has finished." });
    await p.fire("ask-quit", null);
    await p.page.click("#q-ask-yes");
    await p.page.waitForFunction(() => !document.getElementById("q-ask-why").hidden);
    assert.equal((await look(p.page, "q-ask-why")).text.includes("A restore is running."), true);
    assert.equal((await p.commands()).filter((c) => c === "quit_tray").length, 1);
    // Asked again: the old refusal is gone.
    await p.fire("ask-quit", null);
    assert.equal((await look(p.page, "q-ask-why")).visible, false);
    await p.close();
  });

  test("a start after a run that ended without Quit says so on the card", async () => {
    const words = "The program ended last time without Quit: until now nothing took the nightly backup, copied to the backup folder or streamed the sales to it.";
    const p = await openPage({ status: { ...RUNNING, unclean_end: words } });
    assert.equal((await look(p.page, "s-snote")).text.includes(words), true);
    await p.close();
  });
});
