// One host program per page connection. The host is told the page's origin
// as the browser reports it (never as the page claims it) and checks it
// against the origins the settings allow; only the adapter's two methods and
// the page's notice that it gave up waiting for a call ("Cancel") pass from
// the page to the host, and only once it has opened the adapter: a
// host that refuses the page ends at once, and a call written to it as it
// ends makes the browser drop the connection before the refusal is read, so
// that the page would never learn why. A host that ends on its own is
// reported to the page before its connection goes, so that the page tells
// that from the browser stopping this worker, which ends the connection
// without a word.
const HOST = "com.kelm.praxo_web_host";
const METHODS = new Set(["GetSerialNumber", "SetNvxUpdateFirmwareCaching", "Cancel"]);

chrome.runtime.onConnect.addListener((page) => {
  if (page.name !== "praxo" || !page.sender?.origin) {
    page.disconnect();
    return;
  }
  const host = chrome.runtime.connectNative(HOST);
  let waiting = [];
  host.postMessage({ method: "Open", origin: page.sender.origin });
  host.onMessage.addListener((message) => {
    if (message?.event === "Opened" && waiting) {
      for (const call of waiting) host.postMessage(call);
      waiting = null;
    }
    page.postMessage(message);
  });
  host.onDisconnect.addListener(() => {
    page.postMessage({ event: "HostEnded" });
    page.disconnect();
  });
  page.onMessage.addListener((message) => {
    if (typeof message?.id === "number" && METHODS.has(message.method)) {
      const call = { id: message.id, method: message.method };
      if (waiting) waiting.push(call);
      else host.postMessage(call);
    }
  });
  page.onDisconnect.addListener(() => host.disconnect());
});
