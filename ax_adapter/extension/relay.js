// Carries the page's calls to the extension's service worker and its answers
// and events back. The connection (and with it the host program) starts with
// the page's first call, so that pages which never use the adapter start nothing.
let port = null;

function connect() {
  if (port) return port;
  port = chrome.runtime.connect({ name: "praxo" });
  port.onMessage.addListener((message) => {
    window.dispatchEvent(new CustomEvent("praxo-reply", { detail: JSON.stringify(message) }));
  });
  port.onDisconnect.addListener(() => {
    port = null;
    window.dispatchEvent(new CustomEvent("praxo-reply", { detail: JSON.stringify({ event: "Closed" }) }));
  });
  return port;
}

window.addEventListener("praxo-request", (event) => {
  let message;
  try {
    message = JSON.parse(event.detail);
  } catch {
    return;
  }
  if (typeof message?.id !== "number" || typeof message?.method !== "string") return;
  connect().postMessage({ id: message.id, method: message.method });
});
