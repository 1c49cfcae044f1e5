// Carries the page's calls to the extension's service worker and its answers
// and events back. The connection (and with it the host program) starts with
// the page's first call, so that pages which never use the adapter start nothing.
// A connection that ends before the host opened the adapter (a page the host
// refuses, a host that is not installed) is not made again at once: calls
// get its reason until a wait has passed that doubles with every such end in
// a row, so that a page cannot have the browser start host after host. A
// page whose host had opened the adapter goes on hearing its events: when that
// connection ends (the extension's worker was stopped, the host ended, the
// page came back from the back-forward cache) it connects again by itself,
// after a wait that doubles while hosts keep ending on their own soon after
// they opened; the browser stopping the extension's worker is no failure and
// costs only the first wait. Devices that came or went while the page had no
// host are told to it once the new host has opened: the relay asks for the
// device and announces the change from what the page last heard. Once the
// extension is reloaded, updated or removed this script can no longer reach
// it, and calls fail at once.
const NOT_AVAILABLE = "the device adapter is not available";
const FIRST_WAIT_MS = 1000;
const LONGEST_WAIT_MS = 60000;
let port = null;
let wait = 0;
let retryAt = 0;
let failure = NOT_AVAILABLE;
let listening = false;
let rejoinWait = 0;
let rejoinTimer = 0;
// The device the page was last told of: its serial text, "" for none, or
// undefined before it heard of any.
let known;
// The methods of the calls under way, by id; the relay's own calls have
// negative ids and their answers stay with it.
const calls = new Map();
let nextOwnId = -1;

function reply(message) {
  window.dispatchEvent(new CustomEvent("praxo-reply", { detail: JSON.stringify(message) }));
}

function connect() {
  if (port) return port;
  // Throws once the extension's context is gone.
  const connection = chrome.runtime.connect({ name: "praxo" });
  const rejoining = listening;
  let opened = false;
  let openedAt = 0;
  let refusal = null;
  let hostEnded = false;
  connection.onMessage.addListener((message) => {
    if (message?.event === "HostEnded") {
      hostEnded = true;
      return;
    }
    if (message?.event === "Opened") {
      opened = true;
      openedAt = Date.now();
      listening = true;
      wait = 0;
      if (rejoining) askForDevice(connection);
    } else if (!opened && message?.id === null && typeof message.error === "string") {
      refusal = message.error;  // the host's answer to opening
    }
    if (typeof message?.id === "number" && calls.has(message.id)) {
      const method = calls.get(message.id);
      calls.delete(message.id);
      if (method === "GetSerialNumber" && typeof message.result === "string") {
        if (message.id < 0) tellChange(message.result);
        known = message.result;
      }
      if (message.id < 0) return;
    }
    if (message?.event === "OnDeviceArrival") known = String(message.serial);
    if (message?.event === "OnDeviceRemove") known = "";
    reply(message);
  });
  connection.onDisconnect.addListener(() => {
    if (port === connection) port = null;
    calls.clear();
    failure = NOT_AVAILABLE;
    if (!opened) {
      wait = Math.min(LONGEST_WAIT_MS, wait ? wait * 2 : FIRST_WAIT_MS);
      retryAt = Date.now() + wait;
      failure = refusal ?? NOT_AVAILABLE;
    } else if (hostEnded) {
      if (Date.now() - openedAt > LONGEST_WAIT_MS) rejoinWait = 0;
      rejoinWait = Math.min(LONGEST_WAIT_MS, rejoinWait ? rejoinWait * 2 : FIRST_WAIT_MS);
      rejoinLater(rejoinWait);
    } else {
      rejoinLater(FIRST_WAIT_MS);  // the browser stopped the extension's worker
    }
    reply({ event: "Closed", error: failure });
  });
  port = connection;
  return port;
}

function send(connection, id, method) {
  calls.set(id, method);
  connection.postMessage({ id, method });
}

function askForDevice(connection) {
  send(connection, nextOwnId--, "GetSerialNumber");
}

// The page hears what changed since it last heard of the device.
function tellChange(serial) {
  if (serial === known) return;
  if (serial) reply({ event: "OnDeviceArrival", serial });
  else if (known) reply({ event: "OnDeviceRemove" });
}

function rejoinLater(delay) {
  clearTimeout(rejoinTimer);
  rejoinTimer = setTimeout(() => {
    try {
      connect();
    } catch {
      // The extension is gone: calls fail at once, and there is nothing to hear.
    }
  }, delay);
}

// A page put into the back-forward cache loses its connection without being
// told: the browser closes the extension's end, and calls posted on it after
// the page comes back would never be answered. The page lets it go itself, so
// that its calls under way fail now, and connects anew when it comes back.
window.addEventListener("pagehide", (event) => {
  if (!event.persisted) return;
  clearTimeout(rejoinTimer);
  if (!port) return;
  const connection = port;
  port = null;
  connection.disconnect();
  reply({ event: "Closed", error: NOT_AVAILABLE });
});

window.addEventListener("pageshow", (event) => {
  if (event.persisted && listening) rejoinLater(0);
});

window.addEventListener("praxo-request", (event) => {
  let message;
  try {
    message = JSON.parse(event.detail);
  } catch {
    return;
  }
  if (typeof message?.id !== "number" || typeof message?.method !== "string") return;
  // A call given up on concerns only the connection it went out on.
  if (message.method === "Cancel") {
    port?.postMessage({ id: message.id, method: message.method });
    return;
  }
  if (!port && Date.now() < retryAt) {
    reply({ id: message.id, error: failure });
    return;
  }
  try {
    send(connect(), message.id, message.method);
  } catch {
    port = null;
    reply({ id: message.id, error: NOT_AVAILABLE });
  }
});
