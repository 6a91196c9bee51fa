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
 * and `nodes`, the number of elements of the painted first screen, so that
 * both sides are seen to show the same one.
 *
 * With $STARTUP_RECORD_FILE set (one run of the program before the timed
 * ones), it also records every command the page sends and its answer, and
 * writes them there as JSON once the first screen has settled: the bare
 * window answers the page from that record.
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
static const char* record_file;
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
  record_file = getenv("STARTUP_RECORD_FILE");
  if (record_file) record_file = strdup(record_file);
  unsetenv("STARTUP_RECORD_FILE");
  unsetenv("LD_PRELOAD");
}

static const char kWaitForFirstScreen[] =
    "return await new Promise((resolve) => {"
    "  const ready = () => { const r = document.getElementById('root'); return !!r && r.hasChildNodes(); };"
    "  const done = () => requestAnimationFrame(() => requestAnimationFrame(() =>"
    "    resolve(document.getElementsByTagName('*').length)));"
    "  if (ready()) { done(); return; }"
    "  const mo = new MutationObserver(() => { if (ready()) { mo.disconnect(); done(); } });"
    "  mo.observe(document.documentElement, { childList: true, subtree: true });"
    "});";

static const char kAskTheEngine[] =
    "if (!window.__PLEXA_BRIDGE__) return 'no bridge';"
    "return JSON.stringify(await window.__PLEXA_BRIDGE__.invoke('chats', {}));";

// Runs after the program's bridge is in place and before the page's script:
// the page's calls go through this wrapper, which keeps each with its answer.
static const char kRecorder[] =
    "(() => {"
    "  const real = window.__PLEXA_BRIDGE__;"
    "  if (!real) return;"
    "  const calls = [];"
    "  Object.defineProperty(window, '__STARTUP_CALLS__', { value: calls });"
    "  window.__PLEXA_BRIDGE__ = Object.freeze({"
    "    invoke(command, payload) {"
    "      const answer = real.invoke(command, payload);"
    "      answer.then((value) => calls.push({ command, payload: payload ?? {}, value }),"
    "                  (error) => calls.push({ command, payload: payload ?? {}, error: String(error) }));"
    "      return answer;"
    "    },"
    "    openChannel: (onMessage) => real.openChannel(onMessage),"
    "    closeChannel: (id) => real.closeChannel(id),"
    "  });"
    "})();";

static const char kTakeRecord[] =
    "await new Promise((resolve) => setTimeout(resolve, 2000));"
    "return JSON.stringify(window.__STARTUP_CALLS__ || []);";

static void on_recorded(GObject* view, GAsyncResult* result, gpointer unused) {
  GError* err = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (!value) {
    mark("record_failed");
    g_clear_error(&err);
    return;
  }
  char* text = jsc_value_to_string(value);
  if (g_file_set_contents(record_file, text, -1, NULL)) mark("recorded");
  else mark("record_failed");
  g_free(text);
  g_object_unref(value);
}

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
  if (record_file)
    webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view), kTakeRecord, -1, NULL, NULL, NULL, NULL,
                                                   on_recorded, NULL);
}

static void on_painted(GObject* view, GAsyncResult* result, gpointer unused) {
  GError* err = NULL;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &err);
  if (value) {
    mark("painted");
    if (out && jsc_value_is_number(value)) {
      fprintf(out, "nodes %d\n", jsc_value_to_int32(value));
      fflush(out);
    }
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
    if (record_file) {
      WebKitUserScript* recorder = webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), recorder);
      webkit_user_script_unref(recorder);
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    if (gtk_widget_is_toplevel(gtk_widget_get_toplevel(GTK_WIDGET(view)))) watch_toplevel(GTK_WIDGET(view));
    else g_signal_connect(view, "hierarchy-changed", G_CALLBACK(on_hierarchy_changed), NULL);
  }
  real(view, uri);
}
