// The few file-system calls of the services, with failure texts that name the operation
// and the path ("open <path>: <reason>").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::services::internal {

base::Result<std::string> ReadWholeFile(const std::string& path);
// Writes `bytes` to `path` with `mode` for a new file, replacing any file there.
base::Status WriteWholeFile(const std::string& path, std::string_view bytes, unsigned mode);

}  // namespace pelto::services::internal
