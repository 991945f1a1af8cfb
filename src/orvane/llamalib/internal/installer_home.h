#pragma once

#include <memory>

#include "orvane/llamalib/service.h"

namespace pelto::orvane::llamalib {

// The runtime's home in the user's home folder, as the installer lays it out.
std::unique_ptr<Installer> NewHomeInstaller(std::shared_ptr<const builtin::Settings> settings);

}  // namespace pelto::orvane::llamalib
