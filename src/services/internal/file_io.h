// The few file-system calls of the services, with failure texts that name the operation
// and the path ("open <path>: <reason>").
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::services::internal {

// A regular file's bytes; anything else (a FIFO, a device) is refused before a read
// could block: "open <path>: not a regular file".
base::Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace pelto::services::internal
