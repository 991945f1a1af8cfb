// Tests: which window toolkit libraries a process has mapped.
#pragma once

#include <sys/types.h>

#include <array>
#include <fstream>
#include <set>
#include <string>
#include <string_view>

namespace pelto::shell::testing {

// The file names, from /proc/<pid>/maps, of mapped libraries of the window toolkit (GTK,
// GDK, WebKit, its JavaScript engine and HTTP library) or of the program's window module.
inline std::set<std::string> ToolkitLibrariesMapped(pid_t pid) {
  constexpr std::array<std::string_view, 6> kToolkit = {"libgtk-",           "libgdk-", "libwebkit2gtk-",
                                                        "libjavascriptcoregtk-", "libsoup-", "pelto-window"};
  std::set<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    auto slash = line.rfind('/');
    if (slash == std::string::npos) continue;
    std::string name = line.substr(slash + 1);
    for (auto prefix : kToolkit) {
      if (name.starts_with(prefix)) found.insert(name);
    }
  }
  return found;
}

}  // namespace pelto::shell::testing
