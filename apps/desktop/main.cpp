// The program takes no options and never reads its arguments. A second launch
// only brings the running window forward.

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

#include "app/setup.hpp"
#include "base/process.hpp"
#include "base/secret_store.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/cpu_set.hpp"
#include "shell/secret_service_store.hpp"
#include "shell/single_instance.hpp"
#include "shell/window.hpp"
#ifdef PLEXA_WITH_TEST_BRIDGE
#include <fstream>
#include <string_view>

#include "shell/test_bridge.hpp"
#endif

namespace {

using namespace plexa;

struct Context {
  const shell::AssetTable* assets = nullptr;
};

void* context_thread_main(void* out) {
  static_cast<Context*>(out)->assets = &shell::embedded_assets();
  return nullptr;
}

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(101);
}

struct Running {
  std::unique_ptr<shell::MainWindow> window;
  std::unique_ptr<shell::SingleInstance> instance;
};

// How long the end of the program waits for the running turns to stop and
// their last events to be handed over: the user is promised the end within
// 3 s, and the window's and the bridge's teardown come after this.
constexpr auto kShutdownLimit = std::chrono::seconds(2);

// Set by the page's relaunch request; main execs the program file once the
// window, the engine and the single-instance lock are gone.
std::atomic<bool> g_restart{false};

std::shared_ptr<shell::ShellOperations> shell_operations(const std::filesystem::path& program) {
  shell::UpdaterOptions updater;
  updater.endpoint = shell::config::kUpdateEndpoint;
#ifdef PLEXA_WITH_TEST_BRIDGE
  // Test builds never ask the real release address; a test names its own.
  const char* endpoint = std::getenv("PLEXA_UPDATE_ENDPOINT");
  updater.endpoint = endpoint ? endpoint : "";
#endif
  updater.public_key = shell::config::kUpdatePublicKey;
  updater.current_version = shell::config::kVersion;
  updater.target = shell::config::kUpdateTarget;
  updater.install_path = program;
  return std::make_shared<shell::ShellOperations>(std::move(updater), [] {
    g_restart = true;
    g_idle_add(
        [](gpointer) -> gboolean {
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        },
        nullptr);
  });
}

#ifdef PLEXA_WITH_TEST_BRIDGE
// Test builds only: with PLEXA_TEST_BRIDGE set, the program serves the page
// and its bridge on loopback for a headless browser: without a window until it
// is told to stop, or, with PLEXA_TEST_BRIDGE=window, beside the real window,
// so that a test reaches the engine while it closes the window.
// The bridge's page reaches the shell's own operations as the window's does.
class ShellRouting final : public commands::Dispatcher {
 public:
  ShellRouting(std::shared_ptr<commands::Dispatcher> inner, std::shared_ptr<shell::ShellOperations> ops)
      : inner_(std::move(inner)), ops_(std::move(ops)) {}
  void dispatch(const std::string& name, const nlohmann::json& args, const commands::CallContext& ctx,
                commands::Reply reply) override {
    if (shell::ShellOperations::is_shell_operation(name)) return ops_->call(name, args, ctx.open_channel, std::move(reply));
    inner_->dispatch(name, args, ctx, std::move(reply));
  }
  void page_closed(std::uint64_t page) override { inner_->page_closed(page); }
  bool shutdown(std::chrono::milliseconds limit) override { return inner_->shutdown(limit); }

 private:
  std::shared_ptr<commands::Dispatcher> inner_;
  std::shared_ptr<shell::ShellOperations> ops_;
};

bool bridge_beside_window() {
  const char* mode = std::getenv("PLEXA_TEST_BRIDGE");
  return mode && std::string_view(mode) == "window";
}

// Where a test finds the bridge: on standard output, and in a file if it names one.
void announce_bridge(const shell::TestBridge& bridge) {
  std::string url = bridge.entry_url();
  if (const char* file = std::getenv("PLEXA_TEST_BRIDGE_FILE")) std::ofstream(file) << url << "\n";
  std::printf("PLEXA_TEST_BRIDGE_URL=%s\n", url.c_str());
  std::fflush(stdout);
}
#endif

// What the setup thread hands to the main loop.
struct SetupHandoff {
  shell::MainWindow* window = nullptr;
  std::mutex mu;
  std::optional<base::Result<std::shared_ptr<commands::Dispatcher>>> result;
  // The backend once set up; main-thread only.
  std::shared_ptr<commands::Dispatcher> dispatcher;
#ifdef PLEXA_WITH_TEST_BRIDGE
  const shell::AssetTable* assets = nullptr;
  std::shared_ptr<shell::ShellOperations> bridge_operations;  // set when a bridge goes beside the window
  std::unique_ptr<shell::TestBridge> bridge;
#endif
};

// Ends the running turns as a cancel ends them, before the page's channels
// go, and waits for their threads; every way out of the program passes here.
// False when something still ran at the limit.
bool shut_down(SetupHandoff& handoff) {
  return !handoff.dispatcher || handoff.dispatcher->shutdown(kShutdownLimit);
}

// Work that did not stop within the limit holds threads that the teardown
// would wait for without end: the program ends here instead, with the code
// it meant to end with, once the running commands' processes are gone.
[[noreturn]] void end_now(int code) {
  base::end_all_processes();
  std::fflush(nullptr);
  std::_Exit(code);
}

gboolean finish_setup(gpointer data) {
  auto& handoff = **static_cast<std::shared_ptr<SetupHandoff>*>(data);
  std::optional<base::Result<std::shared_ptr<commands::Dispatcher>>> result;
  {
    std::lock_guard lock(handoff.mu);
    result.swap(handoff.result);
  }
  if (!result) return G_SOURCE_REMOVE;
  if (!result->ok())
    fatal("Failed to setup app: error encountered during setup hook: " + result->error().chain().front());
  handoff.dispatcher = std::move(*result).take_value();
  handoff.window->set_dispatcher(handoff.dispatcher);
#ifdef PLEXA_WITH_TEST_BRIDGE
  if (handoff.bridge_operations) {
    auto bridge = shell::TestBridge::start(
        handoff.assets, std::make_shared<ShellRouting>(handoff.dispatcher, handoff.bridge_operations));
    if (!bridge.ok()) fatal(bridge.error().to_string());
    handoff.bridge = std::move(bridge).take_value();
    announce_bridge(*handoff.bridge);
  }
#endif
  return G_SOURCE_REMOVE;
}

#ifdef PLEXA_WITH_TEST_BRIDGE
int run_test_bridge(const Context& context, const std::filesystem::path& program) {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  auto dispatcher = app::setup_app(app::default_backend(), std::make_shared<base::MemorySecretStore>(), std::cerr);
  if (!dispatcher.ok())
    fatal("Failed to setup app: error encountered during setup hook: " + dispatcher.error().chain().front());
  auto routed = std::make_shared<ShellRouting>(std::move(dispatcher).take_value(), shell_operations(program));
  auto bridge = shell::TestBridge::start(context.assets, routed);
  if (!bridge.ok()) fatal(bridge.error().to_string());
  announce_bridge(**bridge);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  // The turns end as a cancel ends them while the bridge still carries
  // their last events; only then does the bridge go.
  if (!routed->shutdown(kShutdownLimit)) end_now(0);
  bridge->reset();
  base::end_all_processes();
  return 0;
}
#endif

int run(const std::filesystem::path& program) {
  // The context is assembled on a thread with an 8 MiB stack.
  Context context;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, context_thread_main, &context); rc != 0)
    fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

#ifdef PLEXA_WITH_TEST_BRIDGE
  if (std::getenv("PLEXA_TEST_BRIDGE") && !bridge_beside_window()) return run_test_bridge(context, program);
#endif

  Running app;
  auto instance = shell::SingleInstance::acquire(std::string(shell::config::kIdentifier),
                                                 shell::SingleInstance::default_runtime_dir());
  if (instance.ok()) {
    app.instance = std::move(instance).take_value();
    if (app.instance->role() == shell::SingleInstance::Role::Secondary) {
      app.instance->hand_over();
      return 0;
    }
  }

  if (!gtk_init_check(nullptr, nullptr)) fatal("error while running the app: cannot open the display");
  app.window = shell::MainWindow::create({context.assets, nullptr, shell_operations(program)});
  if (app.instance) {
    app.instance->listen([&app] {
      g_idle_add(
          [](gpointer data) -> gboolean {
            static_cast<shell::MainWindow*>(data)->bring_forward();
            return G_SOURCE_REMOVE;
          },
          app.window.get());
    });
  }

  auto handoff = std::make_shared<SetupHandoff>();
  handoff->window = app.window.get();
  bool memory_secrets = false;
#ifdef PLEXA_WITH_TEST_BRIDGE
  if (bridge_beside_window()) {
    handoff->assets = context.assets;
    handoff->bridge_operations = shell_operations(program);
    memory_secrets = true;
  }
#endif
  // SIGTERM and SIGINT end the running turns as a cancel does, then every
  // running command's process tree, then the program ends by that signal
  // as it always did.
  static SetupHandoff* signalled = handoff.get();  // lives until run returns; the handler runs inside it
  for (int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        [](gpointer data) -> gboolean {
          const int sig = GPOINTER_TO_INT(data);
          shut_down(*signalled);
          base::end_all_processes();
          std::signal(sig, SIG_DFL);
          std::raise(sig);
          return G_SOURCE_REMOVE;
        },
        GINT_TO_POINTER(sig));
  }
  // Closing the window ends the turns before the page's channels close, so
  // a cut answer is dropped as a cancel drops it, not kept as if complete.
  g_signal_connect(app.window->gtk_window(), "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     if (!shut_down(*static_cast<SetupHandoff*>(data))) end_now(0);
                     return FALSE;
                   }),
                   handoff.get());
  // The setup step runs beside the event loop, once the window exists: the
  // window shows and the page loads while the engine opens (the first-run
  // probe alone may take seconds), and the page's commands wait for it.
  std::thread setup([handoff, memory_secrets] {
    std::shared_ptr<base::SecretStore> secrets;
    if (memory_secrets) secrets = std::make_shared<base::MemorySecretStore>();
    else secrets = std::make_shared<shell::SecretServiceStore>(std::string(shell::config::kSecretService));
    auto dispatcher = app::setup_app(app::default_backend(), secrets, std::cerr);
    {
      std::lock_guard lock(handoff->mu);
      handoff->result = std::move(dispatcher);
    }
    g_idle_add_full(G_PRIORITY_DEFAULT, finish_setup, new std::shared_ptr<SetupHandoff>(handoff),
                    [](gpointer data) { delete static_cast<std::shared_ptr<SetupHandoff>*>(data); });
  });
  gtk_main();
  // A restart, or a close that came by another way than the window's button.
  // A restart goes on through the teardown: the new program needs the lock.
  if (!shut_down(*handoff) && !g_restart) end_now(0);
#ifdef PLEXA_WITH_TEST_BRIDGE
  handoff->bridge.reset();
#endif
  // A window closed while the engine was still opening: the engine is
  // released here, before the process ends.
  setup.join();
  std::lock_guard lock(handoff->mu);
  handoff->result.reset();
  return 0;
}

}  // namespace

int main(int, char** argv) {
  shell::fit_web_engine_to_cpu_set();
  shell::keep_web_engine_off_realtime();
  shell::leave_out_web_engine_top_compiler_tier();
  const std::filesystem::path program = shell::running_program_path();
  int rc = run(program);
  if (g_restart && !program.empty()) {
    // The new program finds the environment as the user gave it and makes
    // its own settings again.
    std::vector<std::string> env = base::environment_for_children();
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv, envp.data());
    std::perror("restarting Plexa");
    return 1;
  }
  return rc;
}
