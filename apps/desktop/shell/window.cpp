#include "shell/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>

#include "shell/access_rules.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_message.hpp"
#include "shell/bridge_script.hpp"
#include "shell/deferred_dispatcher.hpp"
#include "shell/page_delivery.hpp"
#include "store/stream_event.hpp"

namespace plexa::shell {

struct MainWindow::State : std::enable_shared_from_this<MainWindow::State> {
  const AssetTable* assets = nullptr;
  std::mutex mu;  // guards alive
  // The command layer once the setup step has opened it; until then the
  // page's commands wait in here.
  std::shared_ptr<DeferredDispatcher> commands = std::make_shared<DeferredDispatcher>();
  std::shared_ptr<ShellOperations> operations;
  bool alive = true;
  std::atomic<std::uint64_t> page_id{1};
  // An answer's (or a thought's) words that wait for the page go as one
  // delta (or one thinking event).
  PageDelivery deliveries{[](std::uint8_t kind, std::string_view text) {
    const auto ev = kind == static_cast<std::uint8_t>(commands::PieceKind::Thinking)
                        ? store::StreamEvent::thinking(std::string(text))
                        : store::StreamEvent::delta(std::string(text));
    auto json = ev.serialize();
    return json.ok() ? *json : std::string();
  }};
  std::atomic<gint64> last_delivery_us{0};
  bool first_load_done = false;  // main loop only
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

namespace {

using State = MainWindow::State;

// Runs fn on the GTK main loop, in the order of the calls.
template <class Fn>
void on_main_thread(Fn fn) {
  auto* boxed = new Fn(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Fn*>(data); });
}

// Runs fn on a later turn of the GTK main loop even when called on it, in the
// order of these and on_main_thread's calls from other threads.
template <class Fn>
void next_main_loop_turn(Fn fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

template <class Fn>
void after_on_main_loop(guint ms, Fn fn) {
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        (*static_cast<Fn*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer data) { delete static_cast<Fn*>(data); });
}

// How often at most a stream's messages are handed to the page.
constexpr gint64 kDeliveryGapUs = 33'000;
// How long a script may stay with the page before the next one goes anyway:
// a page that never answers must not hold every later message back.
constexpr guint kScriptDeadlineMs = 2'000;

void ask_for_delivery(const std::shared_ptr<State>& st, PageDelivery::Take take);

// Whether the machine has a graphics device that WebKit can render with.
bool has_render_node() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

void page_ran(const std::weak_ptr<State>& state, std::uint64_t ticket) {
  if (auto st = state.lock()) ask_for_delivery(st, st->deliveries.finished(ticket));
}

// Hands the page what waits, and asks for the next script once the page has
// run this one.
void deliver(const std::weak_ptr<State>& weak) {
  auto s = weak.lock();
  if (!s || !s->view) return;
  std::uint64_t ticket = 0;
  std::string script = s->deliveries.take_script(s->page_id.load(), &ticket);
  if (script.empty()) return;
  s->last_delivery_us = g_get_monotonic_time();
  struct Handed {
    std::weak_ptr<State> state;
    std::uint64_t ticket;
  };
  webkit_web_view_evaluate_javascript(
      s->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Handed> handed(static_cast<Handed*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value) g_object_unref(value);
        page_ran(handed->state, handed->ticket);
      },
      new Handed{weak, ticket});
  after_on_main_loop(kScriptDeadlineMs, [weak, ticket] { page_ran(weak, ticket); });
}

// Any thread: has the main loop take what waits, at once or at the pace of
// the page's frames.
void ask_for_delivery(const std::shared_ptr<State>& st, PageDelivery::Take take) {
  std::weak_ptr<State> weak = st;
  switch (take) {
    case PageDelivery::Take::None:
      return;
    case PageDelivery::Take::Now:
      next_main_loop_turn([weak] { deliver(weak); });
      return;
    case PageDelivery::Take::Paced: {
      // Every script costs the page a compile and a turn of its own: a stream
      // that keeps coming is handed over at most once per gap, a lone message
      // at once.
      gint64 since = g_get_monotonic_time() - st->last_delivery_us.load();
      if (since >= kDeliveryGapUs) next_main_loop_turn([weak] { deliver(weak); });
      else after_on_main_loop(static_cast<guint>((kDeliveryGapUs - since) / 1000 + 1), [weak] { deliver(weak); });
      return;
    }
  }
}

class PageChannel final : public commands::Channel {
 public:
  PageChannel(std::weak_ptr<State> state, std::uint64_t page, std::uint32_t id)
      : state_(std::move(state)), page_(page), id_(id) {}

  bool send(const std::string& json_text) override {
    auto st = live_state();
    if (!st) return false;
    ask_for_delivery(st, st->deliveries.push(page_, id_, json_text));
    return true;
  }

  bool send_piece(const std::string& json_text, const std::string& piece, commands::PieceKind kind) override {
    auto st = live_state();
    if (!st) return false;
    ask_for_delivery(st, st->deliveries.push_piece(page_, id_, static_cast<std::uint8_t>(kind), piece, json_text));
    return true;
  }

  // The stream's last event is in: it goes on the loop's next turn, not a
  // frame later.
  void end() override {
    if (auto st = live_state()) ask_for_delivery(st, st->deliveries.channel_ended());
  }

 private:
  std::shared_ptr<State> live_state() const {
    auto st = state_.lock();
    if (!st || st->page_id.load() != page_) return nullptr;
    std::lock_guard lock(st->mu);
    return st->alive ? st : nullptr;
  }

  std::weak_ptr<State> state_;
  std::uint64_t page_;
  std::uint32_t id_;
};

void serve_scheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* st = static_cast<State*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(*st->assets, path ? path : "/", config::kContentSecurityPolicy);
  if (!served) {
    static constexpr char kNotFound[] = "not found";
    GInputStream* stream = g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  gsize len = served->body.size();
  GBytes* bytes = g_bytes_new(served->body.data(), len);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(len));
  webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (served->content_security_policy)
    soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
  // With nosniff, WebKit judges a style sheet by the header, not by the
  // response's content type, so both carry it.
  soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* st = static_cast<State*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // The page lives as long as the window: nothing it shows may replace it.
    if (!uri || !window_may_navigate(uri, st->first_load_done)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    st->first_load_done = true;
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* st = static_cast<State*>(data);
  if (event != WEBKIT_LOAD_STARTED) return;
  // A new page: channels of the old one stop delivering.
  std::uint64_t old = st->page_id.fetch_add(1);
  st->commands->page_closed(old);
}

void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// Hands one page call to `start` with the page's channels, and carries its
// answer, from whatever thread it comes, back to the page on the main loop.
template <class Start>
void call_and_reply(State* st, JSCValue* value, WebKitScriptMessageReply* reply, Start&& start) {
  std::uint64_t page = st->page_id.load();
  std::weak_ptr<State> weak = st->shared_from_this();
  commands::CallContext call{[weak, page](std::uint32_t id) -> std::shared_ptr<commands::Channel> {
                               return std::make_shared<PageChannel>(weak, page, id);
                             },
                             page};
  JSCContext* ctx = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  webkit_script_message_reply_ref(reply);
  start(call, [ctx, reply](base::Result<std::string> result) {
    on_main_thread([ctx, reply, result = std::move(result)] {
      if (result.ok()) {
        JSCValue* out = jsc_value_new_string(ctx, result.value().c_str());
        webkit_script_message_reply_return_value(reply, out);
        g_object_unref(out);
      } else {
        reply_error(reply, result.error().to_string());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* st = static_cast<State*>(data);
  const char* uri = webkit_web_view_get_uri(st->view);
  CallOrigin origin{config::kMainWindowLabel, uri ? uri : ""};

  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto msg = read_bridge_message(raw ? raw : "");
  g_free(raw);
  if (!msg.ok()) {
    reply_error(reply, msg.error().to_string());
    return TRUE;
  }
  std::string cmd = std::move(msg->cmd);
  nlohmann::json payload = std::move(msg->payload);

  if (ShellOperations::is_shell_operation(cmd)) {
    if (!allows(CallKind::ShellOperation, origin, cmd)) {
      reply_error(reply, std::string(refusal_prefix()) + cmd);
      return TRUE;
    }
    call_and_reply(st, value, reply, [&](const commands::CallContext& call, commands::Reply done) {
      if (st->operations) st->operations->call(cmd, payload, call.open_channel, std::move(done));
      else done(base::Error("operation not available: " + cmd));
    });
    return TRUE;
  }

  if (!allows(CallKind::AppCommand, origin)) {
    reply_error(reply, std::string(refusal_prefix()) + cmd);
    return TRUE;
  }
  call_and_reply(st, value, reply, [&](const commands::CallContext& call, commands::Reply done) {
    st->commands->dispatch(cmd, payload, call, std::move(done));
  });
  return TRUE;
}

}  // namespace

std::unique_ptr<MainWindow> MainWindow::create(WindowOptions options) {
  std::unique_ptr<MainWindow> w(new MainWindow());
  auto st = std::make_shared<State>();
  w->state_ = st;
  st->assets = options.assets;
  if (options.dispatcher) st->commands->open(std::move(options.dispatcher));
  st->operations = std::move(options.operations);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  std::string scheme(config::kScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_scheme, st.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge);
  webkit_user_script_unref(bridge);
  g_signal_connect(content, "script-message-with-reply-received::plexa", G_CALLBACK(on_message), st.get());
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "plexa", nullptr);

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            content, nullptr));
  g_object_unref(content);
  g_object_unref(context);
  st->view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(st->view);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a graphics device WebKit composites the page through software
  // OpenGL, which draws the whole window again for every change: about a
  // core while an answer streams or anything moves. Drawing on the CPU
  // without compositing costs a fraction of that.
  if (!has_render_node()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), st.get());
  g_signal_connect(view, "create", G_CALLBACK(on_create), st.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), st.get());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  st->window = window;
  std::string title(config::kWindowTitle);
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), config::kWindowWidth, config::kWindowHeight);
  GdkGeometry geometry{};
  geometry.min_width = config::kWindowMinWidth;
  geometry.min_height = config::kWindowMinHeight;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  gtk_widget_set_name(window, "main");
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     {
                       std::lock_guard lock(s->mu);
                       s->alive = false;
                     }
                     s->view = nullptr;
                     s->window = nullptr;
                     gtk_main_quit();
                   }),
                   st.get());
  std::string entry(config::kEntryUrl);
  webkit_web_view_load_uri(st->view, entry.c_str());
  gtk_widget_show_all(window);
  return w;
}

MainWindow::~MainWindow() {
  if (state_ && state_->window) gtk_widget_destroy(state_->window);
}

void MainWindow::set_dispatcher(std::shared_ptr<commands::Dispatcher> dispatcher) {
  state_->commands->open(std::move(dispatcher));
}

void MainWindow::bring_forward() {
  if (!state_->window) return;
  GtkWindow* w = GTK_WINDOW(state_->window);
  gtk_window_deiconify(w);
  gtk_widget_show(state_->window);
  gtk_window_present(w);
}

void* MainWindow::gtk_window() const { return state_->window; }

}  // namespace plexa::shell
