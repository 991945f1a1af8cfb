// The native main window (WebKitGTK, loaded from its module only when a window opens),
// where the build and the session allow one.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "shell/application.h"

namespace pelto::shell::window {

// True when the build has WebKitGTK and a display can be opened.
bool Available();

struct Loop {
  std::function<void(FilesDroppedEvent)> on_drop;
  std::function<void()> on_closed;
  // True once the application was asked to quit (checked before the loop starts).
  std::function<bool()> quit_requested;
};

// Opens the window on `url` and runs the toolkit's loop on this thread until Quit().
base::Status Run(const WindowOptions& options, const std::string& url, Loop loop);
// Ends a running Run() from any thread. The caller records its quit first, so a Run()
// that has not reached its loop yet sees it through Loop::quit_requested.
void Quit();

// Tests: runs a drop of `paths` at (x, y) of the running window through the same path as
// a real one (the page element under the point becomes the drop target). No-op without a
// running window.
void SimulateDropForTesting(std::vector<std::string> paths, int x, int y);

}  // namespace pelto::shell::window
