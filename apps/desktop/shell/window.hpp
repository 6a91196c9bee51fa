#pragma once
// The one native window: GTK 3 with a WebKitGTK view that shows the embedded
// page from the program's own scheme, carries the page's commands to the
// dispatcher and the command layer's channel messages back to the page.
// Everything here runs on the GTK main thread, except Channel::send, which
// may be called from any thread and queues the message onto the main loop.

#include <memory>

#include "commands/dispatcher.hpp"
#include "shell/assets.hpp"
#include "shell/shell_operations.hpp"

namespace plexa::shell {

struct WindowOptions {
  const AssetTable* assets = nullptr;
  // Filled in by the setup step; until then the page's commands wait for it.
  std::shared_ptr<commands::Dispatcher> dispatcher;
  // The shell's own operations (version, updater, restart); none refuses them.
  std::shared_ptr<ShellOperations> operations;
};

class MainWindow {
 public:
  // gtk_init must have run. The window is shown at once.
  static std::unique_ptr<MainWindow> create(WindowOptions options);
  ~MainWindow();

  // Called once; hands over, in their order, the commands that waited.
  void set_dispatcher(std::shared_ptr<commands::Dispatcher> dispatcher);
  // Restores, shows and focuses the window (a second launch asked for it).
  void bring_forward();
  void* gtk_window() const;  // GtkWindow*

  struct State;

 private:
  MainWindow() = default;
  std::shared_ptr<State> state_;
};

}  // namespace plexa::shell
