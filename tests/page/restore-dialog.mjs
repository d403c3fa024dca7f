// The restore dialog's tests share one set-up: a browser for the file, and a page with the
// server running whose Restore button has been clicked and whose dialog has read its lists.
import assert from "node:assert/strict";
import { RUNNING, look, pagesInOneBrowser } from "./harness.mjs";

// `answers` are what the dialog's lists answer unless a test says otherwise; `ready` runs in
// the page and says when the part under test has shown what it read.
export function restoreDialog({ answers, ready }) {
  const openPage = pagesInOneBrowser();

  async function open(init = {}) {
    const p = await openPage({
      status: RUNNING,
      answers: { ...answers, ...init.answers },
      held: init.held,
    });
    assert.equal((await look(p.page, "restore")).visible, false);
    await p.page.click("#s-restore");
    await p.page.waitForSelector("#restore:not([hidden])");
    await p.page.waitForFunction(ready);
    return p;
  }

  return { open };
}

// The text of each row of the list `id`, its white space folded.
export async function rows(page, id) {
  return page.$$eval(`#${id} li`, (items) => items.map((li) => li.innerText.replace(/\s+/g, " ").trim()));
}
