// After an install: what to tell the tills, until the owner has read it.
import { el, put } from "./dom.js";
import { DASH } from "./format.js";
import { state } from "./page-state.js";
import { bridge } from "./program.js";
import { paint, refresh } from "./status-card.js";

export async function showTills() {
  let info = null;
  try {
    info = await bridge.invoke("till_connection", {});
  } catch {
    info = null;
  }
  const i = info && typeof info === "object" ? info : {};
  el.tHost.textContent = i.host || DASH;
  const addrs = Array.isArray(i.addresses) ? i.addresses : [];
  el.tAddrs.textContent = addrs.length ? ` (${addrs.join(", ")})` : "";
  el.tPort.textContent = String(i.port || Number(el.wPort.value));
  el.tDb.textContent = i.database || "pos";
  el.tRole.textContent = i.role || "tarvik_pos";
  el.tPassword.textContent = i.password || DASH;
  state.tillsShown = true;
  put(el.tills, "hidden", false);
  put(el.wizard, "hidden", true);
  put(el.card, "hidden", true);
  if (typeof el.tOk.focus === "function") el.tOk.focus();
}

export function wireTills() {
  el.tOk.addEventListener("click", async () => {
    state.tillsShown = false;
    put(el.tills, "hidden", true);
    if (!(await refresh()) && state.last) paint(state.last);
  });
}
