/* Preloaded into the real program by the page benchmark, so the bench can
 * drive the program's own window without the program knowing. It wraps
 * webkit_web_view_load_uri to find the window's view, listens on the Unix
 * socket $PAGE_DRIVER_SOCKET, and runs each line it reads (a base64 encoded
 * async function body) in the page with
 * webkit_web_view_call_async_javascript_function, on the main loop. Each
 * answer is one line: "ok <the function's value as text>" or "err <message>".
 * It also wraps webkit_web_view_evaluate_javascript: each script the program
 * hands its page stream events with is timed in the page, until its
 * microtasks (the renders it caused at once) are done, and the time added to
 * window.__benchEventMs and __benchScriptMs (the longest in __benchLongestScript);
 * window.__benchFirstDeliver and __benchLastDeliver keep when the first and
 * the latest of them started in the page, __benchLastHanded when the program
 * handed the latest over (epoch ms, the host's clock); __benchMarkHanded and
 * __benchMarkRun the same for the latest script that carries the bench's
 * answer mark (an answer's last piece).
 * The preload is removed from the environment at once so that WebKit's own
 * processes do not carry it.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

static WebKitWebView* the_view;
static char* socket_path;

typedef struct {
  GSocketConnection* conn;
  GDataInputStream* in;
  GOutputStream* out;
} Client;

static void read_next(Client* c);

static void answer(Client* c, const char* status, const char* text) {
  GString* line = g_string_new(status);
  g_string_append_c(line, ' ');
  for (const char* p = text; *p; ++p) g_string_append_c(line, *p == '\n' ? ' ' : *p);
  g_string_append_c(line, '\n');
  g_output_stream_write_all(c->out, line->str, line->len, NULL, NULL, NULL);
  g_string_free(line, TRUE);
}

static void on_done(GObject* view, GAsyncResult* result, gpointer data) {
  Client* c = data;
  GError* err = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) {
    char* text = jsc_value_is_undefined(value) || jsc_value_is_null(value) ? g_strdup("null") : jsc_value_to_string(value);
    answer(c, "ok", text);
    g_free(text);
    g_object_unref(value);
  } else {
    answer(c, "err", err ? err->message : "?");
    g_clear_error(&err);
  }
  read_next(c);
}

static void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  Client* c = data;
  gsize len = 0;
  char* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &len, NULL);
  if (!line) {
    g_object_unref(c->in);
    g_object_unref(c->conn);
    g_free(c);
    return;
  }
  gsize body_len = 0;
  guchar* body = g_base64_decode(line, &body_len);
  g_free(line);
  char* script = g_strndup((const char*)body, body_len);
  g_free(body);
  if (!the_view) {
    answer(c, "err", "no view yet");
    read_next(c);
  } else {
    webkit_web_view_call_async_javascript_function(the_view, script, -1, NULL, NULL, NULL, NULL, on_done, c);
  }
  g_free(script);
}

static void read_next(Client* c) { g_data_input_stream_read_line_async(c->in, G_PRIORITY_DEFAULT, NULL, on_line, c); }

static gboolean on_incoming(GSocketService* service, GSocketConnection* conn, GObject* unused, gpointer data) {
  Client* c = g_new0(Client, 1);
  c->conn = g_object_ref(conn);
  c->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(conn)));
  c->out = g_io_stream_get_output_stream(G_IO_STREAM(conn));
  read_next(c);
  return TRUE;
}

static gboolean start_listening(gpointer unused) {
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(socket_path);
  GError* err = NULL;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, NULL, NULL, &err)) {
    g_printerr("page driver: %s\n", err->message);
    g_clear_error(&err);
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), NULL);
  g_socket_service_start(service);
  return G_SOURCE_REMOVE;
}

__attribute__((constructor)) static void driver_init(void) {
  const char* path = getenv("PAGE_DRIVER_SOCKET");
  if (path) socket_path = strdup(path);
  unsetenv("LD_PRELOAD");
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*);
  if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!the_view && socket_path) {
    the_view = view;
    g_object_add_weak_pointer(G_OBJECT(view), (gpointer*)&the_view);
    g_idle_add(start_listening, NULL);
  }
  real(view, uri);
}

void webkit_web_view_evaluate_javascript(WebKitWebView* view, const char* script, gssize length, const char* world,
                                         const char* source_uri, GCancellable* cancellable,
                                         GAsyncReadyCallback callback, gpointer user_data) {
  static void (*real)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                      GAsyncReadyCallback, gpointer);
  if (!real)
    real = (void (*)(WebKitWebView*, const char*, gssize, const char*, const char*, GCancellable*,
                     GAsyncReadyCallback, gpointer))dlsym(RTLD_NEXT, "webkit_web_view_evaluate_javascript");
  static const char prefix[] = "window.__PLEXA_DELIVER__";
  gsize len = length < 0 ? strlen(script) : (gsize)length;
  if (!socket_path || len < sizeof prefix - 1 || strncmp(script, prefix, sizeof prefix - 1) != 0) {
    real(view, script, length, world, source_uri, cancellable, callback, user_data);
    return;
  }
  GString* timed = g_string_new(NULL);
  /* When the host handed the script over, by the host's clock (epoch ms). */
  const double handed = (double)g_get_real_time() / 1000.0;
  g_string_append_printf(timed, "{window.__benchLastHanded=%.3f;", handed);
  /* The script that carries an answer's last piece (the bench ends each
   * answer with its mark) keeps its own times. */
  if (g_strstr_len(script, (gssize)len, "ZQXDONE"))
    g_string_append_printf(timed, "window.__benchMarkHanded=%.3f;window.__benchMarkRun=performance.timeOrigin+performance.now();",
                           handed);
  g_string_append(timed,
                  "const __t0=performance.now();window.__benchLastDeliver=performance.timeOrigin+__t0;"
                  "window.__benchFirstDeliver=window.__benchFirstDeliver||window.__benchLastDeliver;try{");
  g_string_append_len(timed, script, (gssize)len);
  g_string_append(timed,
                  "}finally{queueMicrotask(()=>{const __ms=performance.now()-__t0;"
                  "window.__benchEventMs=(window.__benchEventMs||0)+__ms;"
                  "window.__benchScriptMs=(window.__benchScriptMs||0)+__ms;"
                  "window.__benchLongestScript=Math.max(window.__benchLongestScript||0,__ms);"
                  "window.__benchScripts=(window.__benchScripts||0)+1;});}}");
  real(view, timed->str, (gssize)timed->len, world, source_uri, cancellable, callback, user_data);
  g_string_free(timed, TRUE);
}
