// The Windows shell's glue: messages go to WebView2's host as web messages, and the answers
// (by the id of their message) and the events come back on the same channel.

/* global tarvikBridge */
tarvikBridge((deliver) => {
  const channel = window.chrome && window.chrome.webview;
  if (!channel) return null;
  const waiting = new Map();
  channel.addEventListener("message", (e) => {
    const message = e.data;
    if (!message || typeof message !== "object") return;
    if (typeof message.event === "string") {
      deliver(message);
      return;
    }
    const call = waiting.get(message.id);
    if (!call) return;
    waiting.delete(message.id);
    call.resolve(message);
  });
  return (message) =>
    new Promise((resolve, reject) => {
      waiting.set(message.id, { resolve, reject });
      try {
        channel.postMessage(message);
      } catch (err) {
        waiting.delete(message.id);
        reject(String(err));
      }
    });
});
