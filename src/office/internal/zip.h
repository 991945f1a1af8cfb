// Writing zip containers (writer.cpp, templates.cpp).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pelto::office::internal {

// A deflated zip holding the entries in order. Errors: "write zip: <reason>".
base::Result<std::string> WriteZip(const std::vector<std::pair<std::string, std::string_view>>& entries);

}  // namespace pelto::office::internal
