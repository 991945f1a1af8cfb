// Builds without WebKitGTK: the application always runs headless.
#include "shell/window.h"

namespace pelto::shell::window {

bool Available() { return false; }

base::Status Run(const WindowOptions&, const std::string&, Loop) { return base::Fail("built without a window toolkit"); }

void Quit() {}

void SimulateDropForTesting(std::vector<std::string>, int, int) {}

}  // namespace pelto::shell::window
