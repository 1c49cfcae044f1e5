// One host program per page connection. The host is told the page's origin
// as the browser reports it (never as the page claims it) and checks it
// against the origins the settings allow; only the adapter's two methods
// pass from the page to the host.
const HOST = "com.kelm.praxo_web_host";
const METHODS = new Set(["GetSerialNumber", "SetNvxUpdateFirmwareCaching"]);

chrome.runtime.onConnect.addListener((page) => {
  if (page.name !== "praxo" || !page.sender?.origin) {
    page.disconnect();
    return;
  }
  const host = chrome.runtime.connectNative(HOST);
  host.postMessage({ method: "Open", origin: page.sender.origin });
  host.onMessage.addListener((message) => page.postMessage(message));
  host.onDisconnect.addListener(() => page.disconnect());
  page.onMessage.addListener((message) => {
    if (typeof message?.id === "number" && METHODS.has(message.method)) {
      host.postMessage({ id: message.id, method: message.method });
    }
  });
  page.onDisconnect.addListener(() => host.disconnect());
});
