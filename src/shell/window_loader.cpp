// The program's side of the window: the toolkit is in a module beside the executable,
// loaded the first time a window may open. A headless run never gets that far, so it
// maps none of the toolkit's libraries and pays none of their start-up.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/json.h"
#include "logger/logger.h"
#include "shell/internal/window_module.h"
#include "shell/internal/window.h"

namespace pelto::shell::window {
namespace {

std::atomic<const PeltoWindowModule*> g_module{nullptr};

bool HasDisplay() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

// Looked for beside the executable only, never on the library path, so what is loaded is
// the module that was installed with this program.
const PeltoWindowModule* Load() {
#ifdef PELTO_WINDOW_MODULE_FILE
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    logger::Printf("Warning: no window: cannot find the executable: {}", ec.message());
    return nullptr;
  }
  const std::string path = (exe.parent_path() / PELTO_WINDOW_MODULE_FILE).string();
  // Never closed: the toolkit cannot be unloaded once it has started.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    logger::Printf("Warning: no window: {}", ::dlerror());
    return nullptr;
  }
  auto entry = reinterpret_cast<const PeltoWindowModule* (*)()>(::dlsym(handle, PELTO_WINDOW_MODULE_ENTRY));
  const PeltoWindowModule* module = entry != nullptr ? entry() : nullptr;
  if (module == nullptr || module->version != PELTO_WINDOW_MODULE_VERSION) {
    logger::Printf("Warning: no window: {} is not a window module of this version", path);
    return nullptr;
  }
  return module;
#else
  return nullptr;  // built without a window toolkit
#endif
}

const PeltoWindowModule* Module() {
  static const PeltoWindowModule* const module = [] {
    const PeltoWindowModule* m = Load();
    g_module = m;
    return m;
  }();
  return module;
}

// The page's description of the drop target; a drop without a readable one has no target.
std::optional<DropTarget> ParseTarget(const char* json, int x, int y) {
  if (json == nullptr) return std::nullopt;
  auto parsed = base::ParseJson(json);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  DropTarget t{.x = x, .y = y};
  if (auto it = parsed->find("id"); it != parsed->end() && it->is_string()) t.element_id = it->get<std::string>();
  if (auto it = parsed->find("classes"); it != parsed->end() && it->is_array()) {
    for (const auto& c : *it) {
      if (c.is_string()) t.class_list.push_back(c.get<std::string>());
    }
  }
  if (auto it = parsed->find("attributes"); it != parsed->end() && it->is_object()) {
    for (auto a = it->begin(); a != it->end(); ++a) {
      if (a.value().is_string()) t.attributes[a.key()] = a.value().get<std::string>();
    }
  }
  return t;
}

// The module's frames are C: nothing may be thrown through them.
template <typename F>
void Guarded(F&& f) noexcept {
  try {
    f();
  } catch (const std::exception& e) {
    logger::Printf("Warning: window event failed: {}", e.what());
  }
}

}  // namespace

bool Available() {
  if (!HasDisplay()) return false;
  const PeltoWindowModule* m = Module();
  return m != nullptr && m->available();
}

base::Status Run(const WindowOptions& options, const std::string& url, Loop loop) {
  if (!Available()) return base::Fail("no display for the main window");
  const PeltoWindowOptions o{
      .title = options.title.c_str(),
      .url = url.c_str(),
      .maximised = options.maximised,
      .dev_tools = options.dev_tools,
      .enable_file_drop = options.enable_file_drop,
      .background = {options.background.red, options.background.green, options.background.blue,
                     options.background.alpha},
  };
  // The module calls back on this thread, inside run(), so `loop` outlives every call.
  const PeltoWindowCallbacks callbacks{
      .user = &loop,
      .on_drop =
          [](void* user, const char* const* paths, std::size_t count, int x, int y, const char* target) {
            auto& l = *static_cast<Loop*>(user);
            Guarded([&] {
              if (l.on_drop) l.on_drop(FilesDroppedEvent{.paths = {paths, paths + count}, .target = ParseTarget(target, x, y)});
            });
          },
      .on_closed =
          [](void* user) {
            auto& l = *static_cast<Loop*>(user);
            Guarded([&] {
              if (l.on_closed) l.on_closed();
            });
          },
      .quit_requested =
          [](void* user) {
            auto& l = *static_cast<Loop*>(user);
            bool quit = false;
            Guarded([&] { quit = l.quit_requested && l.quit_requested(); });
            return quit;
          },
  };
  char error[512] = {};
  if (!Module()->run(&o, &callbacks, error, sizeof error)) return base::Fail(error);
  return base::Ok();
}

void Quit() {
  if (const PeltoWindowModule* m = g_module.load()) m->quit();
}

void SimulateDropForTesting(std::vector<std::string> paths, int x, int y) {
  const PeltoWindowModule* m = g_module.load();
  if (m == nullptr) return;
  std::vector<const char*> p;
  for (const auto& s : paths) p.push_back(s.c_str());
  m->simulate_drop(p.data(), p.size(), x, y);
}

}  // namespace pelto::shell::window
