// The plain C interface between the program and its window module, pelto-window.so.
//
// The window toolkit (WebKitGTK and the hundred-odd libraries under it) lives in that
// shared object beside the executable, and the program loads it only when it is about to
// open a window: a headless run maps none of it. Only C types cross, so the module needs
// none of the program's libraries and neither side's exceptions or allocators reach the
// other.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// Raised whenever a struct below changes; the program refuses a module of another version.
#define PELTO_WINDOW_MODULE_VERSION 1

struct PeltoWindowOptions {
  const char* title;
  const char* url;
  bool maximised;
  bool dev_tools;
  bool enable_file_drop;
  std::uint8_t background[4];  // red, green, blue, alpha
};

// Called on the toolkit's thread while run() is running.
struct PeltoWindowCallbacks {
  void* user;
  // `target_json` is the page's description of the element under the point (its id,
  // classes and attributes as a JSON object), or null when the page gave none.
  void (*on_drop)(void* user, const char* const* paths, std::size_t count, int x, int y, const char* target_json);
  void (*on_closed)(void* user);
  bool (*quit_requested)(void* user);
};

struct PeltoWindowModule {
  int version;
  // True when a display can be opened.
  bool (*available)();
  // Opens the window and runs the toolkit's loop on this thread until quit(). On failure
  // returns false with a message in `error` (always terminated).
  bool (*run)(const PeltoWindowOptions* options, const PeltoWindowCallbacks* callbacks, char* error,
              std::size_t error_size);
  // Ends a running run() from any thread.
  void (*quit)();
  // Tests: a drop of `paths` at (x, y) through the same path as a real one.
  void (*simulate_drop)(const char* const* paths, std::size_t count, int x, int y);
};

// The module's one exported symbol.
#define PELTO_WINDOW_MODULE_ENTRY "pelto_window_module"
const PeltoWindowModule* pelto_window_module();

}  // extern "C"
