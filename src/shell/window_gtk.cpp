// The main window on WebKitGTK: the window module, built as pelto-window.so and loaded by
// the program only when it opens a window (see window_loader.cpp).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "shell/internal/window_module.h"

namespace {

std::atomic<bool> g_toolkit_ready{false};
std::atomic<bool> g_running{false};
// The running window's view and state; touched on the toolkit's thread only.
GtkWidget* g_view = nullptr;

struct RunState {
  PeltoWindowCallbacks callbacks;
  GtkWidget* window = nullptr;
  gulong destroy_handler = 0;
};

// WebKit asks for a drag's data while the pointer moves over the view, before anything
// is dropped, and may ask again at the drop. The paths are kept on the drag's own
// context and reported once, when both the data and the drop have been seen.
constexpr const char* kPathsKey = "pelto-dropped-paths";
constexpr const char* kDroppedKey = "pelto-dropped";
constexpr const char* kSentKey = "pelto-drop-sent";

constexpr const char* kXKey = "pelto-drop-x";
constexpr const char* kYKey = "pelto-drop-y";

struct PendingDrop {
  RunState* state;
  std::vector<std::string> paths;
  int x;
  int y;
};

// Reads the page element under the drop point: its id, classes and attributes.
std::string TargetScript(int x, int y) {
  return "(function(x,y){var e=document.elementFromPoint(x,y);if(!e)return '';var a={};"
         "for(var i=0;i<e.attributes.length;i++){a[e.attributes[i].name]=e.attributes[i].value;}"
         "return JSON.stringify({id:e.id||'',classes:Array.from(e.classList),attributes:a});})(" +
         std::to_string(x) + "," + std::to_string(y) + ")";
}

// The page's answer goes to the program as it came; the program reads it.
void OnTargetRead(GObject* view, GAsyncResult* result, gpointer user) {
  std::unique_ptr<PendingDrop> drop(static_cast<PendingDrop*>(user));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
  gchar* target = value != nullptr && jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  // Without the page's answer the drop is still reported, without a target.
  const PeltoWindowCallbacks& cb = drop->state->callbacks;
  if (cb.on_drop != nullptr) {
    std::vector<const char*> paths;
    for (const auto& p : drop->paths) paths.push_back(p.c_str());
    cb.on_drop(cb.user, paths.data(), paths.size(), drop->x, drop->y, target);
  }
  g_free(target);
  if (value != nullptr) g_object_unref(value);
  if (error != nullptr) g_error_free(error);
}

void ReadTargetAndReport(GtkWidget* view, RunState* state, std::vector<std::string> paths, int x, int y) {
  auto* drop = new PendingDrop{.state = state, .paths = std::move(paths), .x = x, .y = y};
  std::string script = TargetScript(x, y);
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view), script.c_str(), -1, nullptr, nullptr, nullptr,
                                      OnTargetRead, drop);
}

RunState* g_state = nullptr;

void ReportOnce(GtkWidget* view, GdkDragContext* context, RunState* state) {
  auto* paths = static_cast<std::vector<std::string>*>(g_object_get_data(G_OBJECT(context), kPathsKey));
  if (paths == nullptr || g_object_get_data(G_OBJECT(context), kDroppedKey) == nullptr) return;
  if (g_object_get_data(G_OBJECT(context), kSentKey) != nullptr) return;
  g_object_set_data(G_OBJECT(context), kSentKey, GINT_TO_POINTER(1));
  if (paths->empty()) return;
  ReadTargetAndReport(view, state, *paths, GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), kXKey)),
                      GPOINTER_TO_INT(g_object_get_data(G_OBJECT(context), kYKey)));
}

void OnDragDataReceived(GtkWidget* view, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint,
                        gpointer user) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return;
  auto* paths = new std::vector<std::string>();
  for (gchar** u = uris; *u != nullptr; ++u) {
    gchar* path = g_filename_from_uri(*u, nullptr, nullptr);
    if (path != nullptr) {
      paths->emplace_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
  g_object_set_data_full(G_OBJECT(context), kPathsKey, paths,
                         [](gpointer p) { delete static_cast<std::vector<std::string>*>(p); });
  ReportOnce(view, context, static_cast<RunState*>(user));
}

gboolean OnDragDrop(GtkWidget* view, GdkDragContext* context, gint x, gint y, guint, gpointer user) {
  g_object_set_data(G_OBJECT(context), kDroppedKey, GINT_TO_POINTER(1));
  g_object_set_data(G_OBJECT(context), kXKey, GINT_TO_POINTER(x));
  g_object_set_data(G_OBJECT(context), kYKey, GINT_TO_POINTER(y));
  ReportOnce(view, context, static_cast<RunState*>(user));
  return FALSE;  // the view goes on with its own handling (the page's drop event)
}

void OnDestroy(GtkWidget*, gpointer user) {
  auto* state = static_cast<RunState*>(user);
  state->window = nullptr;
  if (state->callbacks.on_closed != nullptr) state->callbacks.on_closed(state->callbacks.user);
  gtk_main_quit();
}

gboolean QuitIdle(gpointer) {
  if (gtk_main_level() > 0) gtk_main_quit();
  return G_SOURCE_REMOVE;
}

bool Available() {
  if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) return false;
  static const bool ok = [] {
    bool ready = gtk_init_check(nullptr, nullptr);
    g_toolkit_ready = ready;
    return ready;
  }();
  return ok;
}

bool Run(const PeltoWindowOptions* options, const PeltoWindowCallbacks* callbacks, char* error, size_t error_size) {
  if (!Available()) {
    std::snprintf(error, error_size, "%s", "no display for the main window");
    return false;
  }
  // Set before the check: a Quit() that misses this flag has already recorded its quit.
  g_running = true;
  if (callbacks->quit_requested != nullptr && callbacks->quit_requested(callbacks->user)) {
    g_running = false;
    return true;
  }
  RunState state;
  state.callbacks = *callbacks;

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  state.window = win;
  gtk_window_set_title(GTK_WINDOW(win), options->title);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  if (options->maximised) gtk_window_maximize(GTK_WINDOW(win));

  GtkWidget* view = webkit_web_view_new();
  GdkRGBA bg{options->background[0] / 255.0, options->background[1] / 255.0, options->background[2] / 255.0,
             options->background[3] / 255.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, options->dev_tools ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  if (options->enable_file_drop) {
    // Runs before the view's own handler, which then gives the page its drop event.
    g_signal_connect(view, "drag-data-received", G_CALLBACK(OnDragDataReceived), &state);
    g_signal_connect(view, "drag-drop", G_CALLBACK(OnDragDrop), &state);
  }
  gtk_container_add(GTK_CONTAINER(win), view);
  state.destroy_handler = g_signal_connect(win, "destroy", G_CALLBACK(OnDestroy), &state);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), options->url);
  gtk_widget_show_all(win);

  g_view = view;
  g_state = &state;
  gtk_main();
  g_running = false;
  g_view = nullptr;
  g_state = nullptr;

  if (state.window != nullptr) {
    g_signal_handler_disconnect(state.window, state.destroy_handler);
    gtk_widget_destroy(state.window);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  }
  return true;
}

void SimulateDrop(const char* const* paths, size_t count, int x, int y) {
  if (!g_toolkit_ready || !g_running) return;
  struct Sim {
    std::vector<std::string> paths;
    int x, y;
  };
  g_idle_add(
      [](gpointer p) -> gboolean {
        std::unique_ptr<Sim> sim(static_cast<Sim*>(p));
        if (g_view != nullptr && g_state != nullptr) ReadTargetAndReport(g_view, g_state, std::move(sim->paths), sim->x, sim->y);
        return G_SOURCE_REMOVE;
      },
      new Sim{.paths = std::vector<std::string>(paths, paths + count), .x = x, .y = y});
}

void Quit() {
  if (g_toolkit_ready && g_running) g_idle_add(QuitIdle, nullptr);
}

constexpr PeltoWindowModule kModule{
    .version = PELTO_WINDOW_MODULE_VERSION,
    .available = Available,
    .run = Run,
    .quit = Quit,
    .simulate_drop = SimulateDrop,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const PeltoWindowModule* pelto_window_module() { return &kModule; }
