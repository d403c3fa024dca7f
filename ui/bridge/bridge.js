// The bridge both shells put into the page before any of its own code runs: window.tarvik
// (invoke, listen, pickFolder) over the channel that the shell's glue opens (webkit.js for
// the GTK shell, webview2.js for the Windows one). The build joins this file and one glue
// into the script of that shell.
//
// Every message is {id, command, args} or {id, pickFolder}; every answer is {id, ok, value}
// or {id, ok, error}, with "plain" beside "error" when the failure has a sentence of the
// program's own for the owner; every event is {event, payload}.
//
// connect(deliver) opens the channel: it hands each event to deliver(message) and returns
// send(message) -> Promise of the answer, or null when the page has no shell to talk to.

/* exported tarvikBridge */
function tarvikBridge(connect) {
  if (window.tarvik) return;
  const listeners = new Map();
  const deliver = (message) => {
    if (!message || typeof message.event !== "string") return;
    for (const handler of (listeners.get(message.event) || []).slice()) {
      try {
        handler(message.payload);
      } catch (err) {
        console.error(err);
      }
    }
  };
  const send = connect(deliver);
  if (!send) return;
  let nextId = 0;
  // A failure rejects with its words, or, when the program has a sentence for the owner,
  // with an Error of the words whose .plain is that sentence.
  const post = (message) =>
    send(message).then((answer) => {
      if (answer.ok) return answer.value;
      if (typeof answer.plain !== "string" || answer.plain === "") throw answer.error;
      const failure = new Error(answer.error);
      failure.plain = answer.plain;
      throw failure;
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
}
