/*
 * Holds the JavaScript that turns the web view's message channel into promises and event
 * listeners. A call is entered in a map under its id before it is posted, and the reply with that
 * id removes the entry and settles the promise. Messages with an event name go to that event's
 * listeners instead.
 */
#include "shell/win32/webview/bridge_script.hpp"

namespace tarvik::win32 {

const wchar_t* webview_bridge_script() {
    // The first test makes a second run in the same document do nothing. Listeners are called over
    // a copy of their list, so one that unsubscribes during an event does not make the loop skip
    // its neighbour, and one that throws does not stop the rest. A post that throws removes its
    // entry again.
    return LR"JS((() => {
  "use strict";
  if (window.tarvik || !window.chrome || !window.chrome.webview) return;
  const channel = window.chrome.webview;
  const listeners = new Map();
  const waiting = new Map();
  let nextId = 0;
  const post = (message) =>
    new Promise((resolve, reject) => {
      waiting.set(message.id, { resolve, reject });
      try {
        channel.postMessage(message);
      } catch (err) {
        waiting.delete(message.id);
        reject(String(err));
      }
    });
  channel.addEventListener("message", (e) => {
    const message = e.data;
    if (!message || typeof message !== "object") return;
    if (typeof message.event === "string") {
      for (const handler of (listeners.get(message.event) || []).slice()) {
        try {
          handler(message.payload);
        } catch (err) {
          console.error(err);
        }
      }
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    if (message.ok) call.resolve(message.value);
    else call.reject(message.error);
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
})();
)JS";
}

} // namespace tarvik::win32
