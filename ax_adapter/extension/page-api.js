// The page's side of the device adapter: window.PraxoAdapter with promise
// methods, and the events OnDeviceArrival (detail: the serial number) and
// OnDeviceRemove on window. Calls and answers travel as JSON texts in
// "praxo-request" and "praxo-reply" events to and from the extension's relay.
// Every call settles: with the answer, with the error the relay or the host
// gives, or with a time-out longer than the adapter's own longest wait (the
// agent's device query, a busy port and a query of a silent port).
(() => {
  if (window.PraxoAdapter) return;
  const CALL_TIMEOUT_MS = 30000;
  let nextId = 1;
  const pending = new Map();

  function call(method) {
    return new Promise((resolve, reject) => {
      const id = nextId++;
      const timer = setTimeout(() => {
        pending.delete(id);
        // The host drops the call if it has not run it yet, so that later
        // calls do not wait behind it.
        window.dispatchEvent(new CustomEvent("praxo-request", { detail: JSON.stringify({ id, method: "Cancel" }) }));
        reject(new Error("the device adapter did not answer in time"));
      }, CALL_TIMEOUT_MS);
      const settle = (action) => (value) => {
        clearTimeout(timer);
        action(value);
      };
      pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      window.dispatchEvent(new CustomEvent("praxo-request", { detail: JSON.stringify({ id, method }) }));
    });
  }

  window.addEventListener("praxo-reply", (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch {
      return;
    }
    if (message.event === "OnDeviceArrival") {
      window.dispatchEvent(new CustomEvent("OnDeviceArrival", { detail: String(message.serial) }));
    } else if (message.event === "OnDeviceRemove") {
      window.dispatchEvent(new CustomEvent("OnDeviceRemove"));
    } else if (message.event === "Closed") {
      const reason = typeof message.error === "string" ? message.error : "the device adapter is not available";
      for (const call of pending.values()) call.reject(new Error(reason));
      pending.clear();
    } else if (pending.has(message.id)) {
      const call = pending.get(message.id);
      pending.delete(message.id);
      if ("error" in message) call.reject(new Error(message.error));
      else call.resolve(message.result);
    }
  });

  Object.defineProperty(window, "PraxoAdapter", {
    value: Object.freeze({
      GetSerialNumber: () => call("GetSerialNumber"),
      SetNvxUpdateFirmwareCaching: () => call("SetNvxUpdateFirmwareCaching"),
    }),
  });
})();
