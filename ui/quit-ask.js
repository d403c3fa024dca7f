// Quit, chosen in the tray: the page asks first and says what stops with the program; only
// "Quit" ends it (quit_tray), and a refusal (a restore runs) is shown beside the question.
import { bridge } from "./program.js";

export function wireQuitAsk() {
  const ask = document.getElementById("q-ask");
  const why = document.getElementById("q-ask-why");
  const yes = document.getElementById("q-ask-yes");
  const no = document.getElementById("q-ask-no");
  const close = () => {
    ask.hidden = true;
    why.hidden = true;
    why.textContent = "";
  };
  bridge.listen("ask-quit", () => {
    close();
    ask.hidden = false;
    ask.scrollIntoView({ block: "nearest" });
    no.focus();
  });
  no.addEventListener("click", close);
  yes.addEventListener("click", async () => {
    yes.disabled = true;
    try {
      await bridge.invoke("quit_tray", {});
    } catch (e) {
      why.textContent = String((e && e.message) || e);
      why.hidden = false;
    } finally {
      yes.disabled = false;
    }
  });
}
