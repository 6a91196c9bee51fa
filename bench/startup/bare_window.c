/* The baseline of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1
 * program needs to show Plexa's page. One window of the same size, one web
 * view on an ephemeral context, and the built page assets served from a
 * folder on disk under the same scheme and origin as the real program.
 * The page's commands are answered from a record of the answers the program
 * gave it (probe.c takes one), by a bridge of a few lines in the page itself,
 * so the page shows the same first screen as in the program, with no host
 * behind it. Without a record the page runs as in a plain browser.
 *
 *   bare_window <page-dist folder> [<record of the page's calls>]
 */

#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* page_dir;

static const char* content_type(const char* path) {
  const char* dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  static const char* table[][2] = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},   {".woff2", "font/woff2"},
      {".woff", "font/woff"},       {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
    if (strcmp(dot, table[i][0]) == 0) return table[i][1];
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!path || !*path || strcmp(path, "/") == 0) path = "/index.html";
  if (strstr(path, "..")) path = "/index.html";
  char* file = g_build_filename(page_dir, path, NULL);
  gchar* body = NULL;
  gsize len = 0;
  if (!g_file_get_contents(file, &body, &len, NULL)) {
    g_free(file);
    /* The page's own routes fall back to its entry, as the real server does. */
    file = g_build_filename(page_dir, "index.html", NULL);
    path = "/index.html";
    if (!g_file_get_contents(file, &body, &len, NULL)) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      g_free(file);
      return;
    }
  }
  g_free(file);
  GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)len, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)len, content_type(path));
  g_object_unref(stream);
}

/* The bridge the page expects, answering each command as the program did:
 * the answer recorded for the same command and payload, else the first one
 * recorded for the command. */
static const char kStubBridge[] =
    "(() => {"
    "  const answers = new Map();"
    "  for (const c of calls) {"
    "    const key = c.command + ' ' + JSON.stringify(c.payload);"
    "    if (!answers.has(key)) answers.set(key, c);"
    "    if (!answers.has(c.command)) answers.set(c.command, c);"
    "  }"
    "  let nextChannel = 1;"
    "  window.__PLEXA_BRIDGE__ = Object.freeze({"
    "    invoke(command, payload) {"
    "      const c = answers.get(command + ' ' + JSON.stringify(payload ?? {})) || answers.get(command);"
    "      if (!c) return Promise.reject('Command ' + command + ' not found');"
    "      if ('error' in c) return Promise.reject(c.error);"
    "      return Promise.resolve(structuredClone(c.value ?? null));"
    "    },"
    "    openChannel() { return nextChannel++; },"
    "    closeChannel() {},"
    "  });"
    "})();";

static gboolean has_render_node(void) {
  GDir* dir = g_dir_open("/dev/dri", 0, NULL);
  gboolean found = FALSE;
  if (!dir) return FALSE;
  for (const gchar* name; !found && (name = g_dir_read_name(dir));) found = g_str_has_prefix(name, "renderD");
  g_dir_close(dir);
  return found;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: bare_window <page-dist folder> [<record of the page's calls>]\n");
    return 2;
  }
  page_dir = argv[1];
  gchar* record = NULL;
  if (argc > 2 && !g_file_get_contents(argv[2], &record, NULL, NULL)) {
    g_printerr("bare_window: cannot read %s\n", argv[2]);
    return 2;
  }
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "plexa", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "plexa");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "plexa");
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (record) {
    gchar* script = g_strconcat("const calls = ", record, ";", kStubBridge, NULL);
    /* A block of its own, so `calls` stays out of the page's globals. */
    gchar* wrapped = g_strconcat("{", script, "}", NULL);
    WebKitUserScript* bridge = webkit_user_script_new(wrapped, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
    webkit_user_content_manager_add_script(content, bridge);
    webkit_user_script_unref(bridge);
    g_free(wrapped);
    g_free(script);
    g_free(record);
  }
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  /* As the program's window: on the CPU when the machine has no graphics device. */
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(content);
  g_object_unref(context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Plexa");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "plexa://localhost/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
