#pragma once
// The page-side half of the script bridge, placed in every page before its
// own scripts run. Commands go out as one JSON message and come back as a
// promise; channel messages come in through deliver() in order.

namespace plexa::shell {

inline constexpr const char* kBridgeScript = R"JS((() => {
  if (window.__PLEXA_IPC__) return;
  const channels = new Map();
  const post = (message) => window.webkit.messageHandlers.plexa.postMessage(JSON.stringify(message));
  window.__PLEXA_IPC__ = Object.freeze({
    invoke(cmd, payload) {
      return post({ cmd, payload: payload === undefined ? {} : payload }).then(
        (text) => (text === undefined || text === null ? null : JSON.parse(text)),
        (err) => { throw (err && err.message !== undefined ? err.message : String(err)); });
    },
    listen(id, callback) { channels.set(id, callback); },
    unlisten(id) { channels.delete(id); },
    deliver(id, text) {
      const cb = channels.get(id);
      if (cb) cb(JSON.parse(text));
    },
  });
})();)JS";

}  // namespace plexa::shell
