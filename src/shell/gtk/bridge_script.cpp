/*
 * Holds two scripts as raw string literals for the web view. The first turns page calls into JSON
 * messages whose answers settle a promise, and keeps the listeners that incoming events are passed
 * to. The second measures when the page was first painted.
 */
#include "shell/gtk/bridge_script.hpp"

namespace tarvik::gtk {

// A second run in the same page returns early, so the listeners and the id counter survive. Events
// go to a copy of the handler list, so a handler that removes itself does not make the next one be
// skipped.
const char* bridge_script() {
    return R"JS((() => {
  "use strict";
  if (window.tarvik) return;
  const channel = window.webkit.messageHandlers.tarvik;
  const listeners = new Map();
  let nextId = 0;
  // Every message is JSON text {id, command, args} or {id, pickFolder}; every answer is JSON
  // text {id, ok, value} or {id, ok, error}.
  const post = (message) =>
    channel.postMessage(JSON.stringify(message)).then((text) => {
      const answer = JSON.parse(text);
      if (answer.ok) return answer.value;
      throw answer.error;
    });
  const bridge = Object.freeze({
    invoke(command, args) {
      return post({ id: nextId++, command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(handler);
      return () => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(handler);
        if (at >= 0) list.splice(at, 1);
      };
    },
    pickFolder() {
      return post({ id: nextId++, pickFolder: true });
    },
  });
  Object.defineProperty(window, "tarvik", { value: bridge });
  // Events come as {event, payload}.
  Object.defineProperty(window, "__tarvikReceive", {
    value(message) {
      if (!message || typeof message.event !== "string") return;
      for (const handler of (listeners.get(message.event) || []).slice()) {
        try {
          handler(message.payload);
        } catch (err) {
          console.error(err);
        }
      }
    },
  });
})();
)JS";
}

const char* first_paint_script() {
    // The text uses await and return at its top level, so it has to run as the body of an async
    // function. A frame callback runs before its frame is painted; the second, nested one
    // therefore waits until the frame showing the card has gone by.
    return R"JS(const shown = () =>
  !document.getElementById("wizard").hidden || !document.getElementById("statusCard").hidden;
await new Promise((resolve) => {
  const check = () => (shown() ? resolve() : requestAnimationFrame(check));
  check();
});
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const card = performance.timeOrigin + performance.now();
const entry = performance.getEntriesByName("first-contentful-paint")[0];
return JSON.stringify({ card, fcp: entry ? performance.timeOrigin + entry.startTime : null });
)JS";
}

} // namespace tarvik::gtk
