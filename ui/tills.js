// What to tell the tills: shown after an install until the owner has read it, and from the
// status page at any time ("Settings for the tills"), with Copy and the change of the tills'
// password.
import { el, put } from "./dom.js";
import { DASH } from "./format.js";
import { copyText, hide, tell, tellFailure } from "./messages.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { paint, refresh } from "./status-card.js";

function fill(info) {
  const i = info && typeof info === "object" ? info : {};
  el.tHost.textContent = i.host || DASH;
  const addrs = Array.isArray(i.addresses) ? i.addresses : [];
  el.tAddrs.textContent = addrs.length ? ` (${addrs.join(", ")})` : "";
  el.tPort.textContent = String(i.port || (state.last && state.last.port) || Number(el.wPort.value));
  el.tDb.textContent = i.database || "pos";
  el.tRole.textContent = i.role || "tarvik_pos";
  el.tPassword.textContent = i.password || DASH;
}

// The settings as text, one a line, for a till's set-up or a note.
function settingsText() {
  return [
    `Server: ${el.tHost.textContent}${el.tAddrs.textContent}`,
    `Port: ${el.tPort.textContent}`,
    `Database: ${el.tDb.textContent}`,
    `User: ${el.tRole.textContent}`,
    `Password: ${el.tPassword.textContent}`,
  ].join("\n");
}

// `afterInstall`: the install has just ended, and the panel says so.
export async function showTills(afterInstall = true) {
  let info = null;
  try {
    info = await bridge.invoke("till_connection", {});
  } catch {
    info = null;
  }
  fill(info);
  el.tTitle.textContent = afterInstall ? "Installed. Tell the tills:" : "Settings for the tills";
  el.tOk.textContent = afterInstall ? "Go to the status" : "Back to the status";
  put(el.tNightly, "hidden", !afterInstall);
  hide(el.tNew);
  hide(el.tWhy);
  put(el.tAsk, "hidden", true);
  state.tillsShown = true;
  put(el.tills, "hidden", false);
  put(el.wizard, "hidden", true);
  put(el.card, "hidden", true);
  if (typeof el.tOk.focus === "function") el.tOk.focus();
}

async function changePassword() {
  put(el.tAsk, "hidden", true);
  hide(el.tWhy);
  el.tChange.disabled = true;
  try {
    const info = await bridge.invoke("change_till_password", {});
    fill(info);
    // Said once, here: the panel shows the password later, but not what to do with it.
    tell(
      el.tNew,
      `The tills' new password is ${el.tPassword.textContent}. At each till, open its database settings, ` +
        "put this password in place of the old one and save; a till that is connected now goes on until it reconnects.",
      "",
    );
  } catch (err) {
    tellFailure(el.tWhy, "change_till_password", err);
  }
  el.tChange.disabled = false;
}

export function wireTills() {
  el.tOk.addEventListener("click", async () => {
    state.tillsShown = false;
    put(el.tills, "hidden", true);
    hide(el.tNew);
    if (!(await refresh()) && state.last) paint(state.last);
  });
  el.sTills.addEventListener("click", () => showTills(false));
  el.tCopy.addEventListener("click", () => copyText(settingsText(), el.tCopy));
  el.tChange.addEventListener("click", () => {
    hide(el.tWhy);
    put(el.tAsk, "hidden", false);
    el.tChangeNo.focus();
  });
  el.tChangeNo.addEventListener("click", () => put(el.tAsk, "hidden", true));
  el.tChangeYes.addEventListener("click", changePassword);
}
