/* Preloaded into both sides of the start-up benchmark, so both are timed by
 * the same code without either knowing. It wraps webkit_web_view_load_uri and
 * writes CLOCK_MONOTONIC times (seconds) to $STARTUP_PROBE_FILE:
 *   load_uri  the program asked the view to load its page
 *   mapped    the X server mapped the top-level window (map-event)
 *   loaded    WebKit finished the first load (WEBKIT_LOAD_FINISHED)
 *   painted   the page's root element has content and two animation frames
 *             have passed since, i.e. the first screen has been painted
 *   answered  (pages with the program's bridge only) a command sent after
 *             `painted` has been answered: the page can reach the engine
 * The preload is removed from the environment at once so that WebKit's own
 * processes do not carry it.
 */

#define _GNU_SOURCE
#include <dlfcn.h>
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static FILE* out;
static int seen_mapped, seen_loaded, seen_load_uri;

static void mark(const char* what) {
  if (!out) return;
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  fprintf(out, "%s %.6f\n", what, (double)ts.tv_sec + (double)ts.tv_nsec / 1e9);
  fflush(out);
}

__attribute__((constructor)) static void probe_init(void) {
  const char* file = getenv("STARTUP_PROBE_FILE");
  if (file) out = fopen(file, "w");
  unsetenv("LD_PRELOAD");
}

static const char kWaitForFirstScreen[] =
    "return await new Promise((resolve) => {"
    "  const ready = () => { const r = document.getElementById('root'); return !!r && r.hasChildNodes(); };"
    "  const done = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve(true)));"
    "  if (ready()) { done(); return; }"
    "  const mo = new MutationObserver(() => { if (ready()) { mo.disconnect(); done(); } });"
    "  mo.observe(document.documentElement, { childList: true, subtree: true });"
    "});";

static const char kAskTheEngine[] =
    "if (!window.__PLEXA_BRIDGE__) return 'no bridge';"
    "return JSON.stringify(await window.__PLEXA_BRIDGE__.invoke('chats', {}));";

static void on_answered(GObject* view, GAsyncResult* result, gpointer unused) {
  GError* err = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!value) {
    mark("answer_failed");
    if (out) fprintf(out, "# %s\n", err ? err->message : "?");
    g_clear_error(&err);
    return;
  }
  char* text = jsc_value_to_string(value);
  if (strcmp(text, "no bridge") != 0) mark("answered");
  if (out) fprintf(out, "# answer: %.200s\n", text);
  if (out) fflush(out);
  g_free(text);
  g_object_unref(value);
}

static void on_painted(GObject* view, GAsyncResult* result, gpointer unused) {
  GError* err = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) {
    mark("painted");
    g_object_unref(value);
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kAskTheEngine, -1, NULL, NULL, NULL, NULL,
                                                   on_answered, NULL);
  } else {
    mark("painted_failed");
    if (out) fprintf(out, "# %s\n", err ? err->message : "?");
    g_clear_error(&err);
  }
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer unused) {
  if (event != WEBKIT_LOAD_FINISHED || seen_loaded) return;
  seen_loaded = 1;
  mark("loaded");
  webkit_web_view_call_async_javascript_function(view, kWaitForFirstScreen, -1, NULL, NULL, NULL, NULL, on_painted,
                                                 NULL);
}

static gboolean on_map_event(GtkWidget* widget, GdkEvent* event, gpointer unused) {
  if (!seen_mapped) {
    seen_mapped = 1;
    mark("mapped");
  }
  return FALSE;
}

static void watch_toplevel(GtkWidget* view) {
  static int watched;
  GtkWidget* top = gtk_widget_get_toplevel(view);
  if (watched || !gtk_widget_is_toplevel(top)) return;
  watched = 1;
  gtk_widget_add_events(top, GDK_STRUCTURE_MASK);
  g_signal_connect(top, "map-event", G_CALLBACK(on_map_event), NULL);
}

static void on_hierarchy_changed(GtkWidget* view, GtkWidget* previous, gpointer unused) { watch_toplevel(view); }

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static void (*real)(WebKitWebView*, const gchar*);
  if (!real) real = (void (*)(WebKitWebView*, const gchar*))dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!seen_load_uri) {
    seen_load_uri = 1;
    mark("load_uri");
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    if (gtk_widget_is_toplevel(gtk_widget_get_toplevel(GTK_WIDGET(view)))) watch_toplevel(GTK_WIDGET(view));
    else g_signal_connect(view, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), NULL);
  }
  real(view, uri);
}
