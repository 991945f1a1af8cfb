// The native main window (WebKitGTK), where the build and the session allow one.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "shell/application.h"

namespace pelto::shell::window {

// True when the build has WebKitGTK and a display can be opened.
bool Available();

struct Loop {
  std::function<void(FilesDroppedEvent)> on_drop;
  std::function<void()> on_closed;
};

// Opens the window on `url` and runs the toolkit's loop on this thread until Quit().
base::Status Run(const WindowOptions& options, const std::string& url, Loop loop);
// Ends Run() from any thread.
void Quit();

}  // namespace pelto::shell::window
