#pragma once
// A loopback stand-in for the window's script bridge, built only into test
// builds, so that a headless browser can drive the real program end to end.
// It serves the embedded page with a bridge script placed before the page's
// own, carries commands as POST requests and channel messages as one event
// stream per page. Every request must carry the per-run token, and the Host
// header must name the loopback address it listens on.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "commands/dispatcher.hpp"
#include "shell/assets.hpp"

namespace plexa::shell {

// The window numbers its pages from 1, one more at each load, and closes
// the one before at each (its first load closes page 1). The bridge numbers
// its pages from here, apart from those, so that a window beside it (a test
// of the real window) never ends a stream a test started through the bridge.
inline constexpr std::uint64_t kFirstBridgePage = std::uint64_t{1} << 48;

class TestBridge {
 public:
  // Listens on 127.0.0.1 (port 0: any free port).
  static base::Result<std::unique_ptr<TestBridge>> start(const AssetTable* assets,
                                                         std::shared_ptr<commands::Dispatcher> dispatcher,
                                                         int port = 0);
  ~TestBridge();
  int port() const;
  const std::string& token() const;
  // The address a browser opens: http://127.0.0.1:<port>/?t=<token>
  std::string entry_url() const;

  struct Impl;

 private:
  TestBridge() = default;
  // Shared with the page channels, which stream forwarders may hold past
  // the bridge's end; theirs are weak, so a send after it fails.
  std::shared_ptr<Impl> impl_;
};

}  // namespace plexa::shell
