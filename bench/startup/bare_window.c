/* The baseline of the start-up benchmark: the least a GTK 3 + WebKitGTK 4.1
 * program needs to show Plexa's page. One window of the same size, one web
 * view on an ephemeral context, and the built page assets served from a
 * folder on disk under the same scheme and origin as the real program.
 * No bridge is injected, so the page runs as it would in a plain browser.
 *
 *   bare_window <page-dist folder>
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

int main(int argc, char** argv) {
  if (argc < 2) {
    g_printerr("usage: bare_window <page-dist folder>\n");
    return 2;
  }
  page_dir = argv[1];
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "plexa", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "plexa");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "plexa");
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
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
