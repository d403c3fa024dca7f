// The GTK shell's glue: a message goes to WebKit's script message handler "tarvik" as JSON
// text, whose reply is the answer as JSON text; the shell delivers an event by calling
// window.__tarvikReceive with it.

/* global tarvikBridge */
tarvikBridge((deliver) => {
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.tarvik;
  if (!channel) return null;
  Object.defineProperty(window, "__tarvikReceive", { value: deliver });
  return (message) => channel.postMessage(JSON.stringify(message)).then((text) => JSON.parse(text));
});
