#pragma once
// The page-side half of the script bridge, placed in every page before its
// own scripts run. Commands go out as one JSON message and come back as a
// promise; channel messages come in through the deliver hook, in batches, in
// order.

namespace plexa::shell {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PLEXA_BRIDGE__) return;
  const channels = new Map();
  let nextChannel = 1;
  const post = (message) => window.webkit.messageHandlers.plexa.postMessage(JSON.stringify(message));
  const report = (e) => (typeof reportError === "function" ? reportError(e) : console.error(e));
  // The host hands over what queued since its last turn: [[channel, text], ...]
  // in the order it was sent, of one channel or several.
  Object.defineProperty(window, "__PLEXA_DELIVER__", {
    value: (batch) => {
      for (const [id, text] of batch) {
        const cb = channels.get(id);
        if (!cb) continue;
        try { cb(JSON.parse(text)); } catch (e) { report(e); }
      }
    },
  });
  window.__PLEXA_BRIDGE__ = Object.freeze({
    invoke(command, payload) {
      return post({ cmd: command, payload: payload === undefined ? {} : payload }).then(
        (text) => (text === undefined || text === null ? null : JSON.parse(text)),
        (err) => { throw (err && err.message !== undefined ? err.message : String(err)); });
    },
    openChannel(onMessage) {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return id;
    },
    closeChannel(id) { channels.delete(id); },
  });
})();)JS";

}  // namespace plexa::shell
