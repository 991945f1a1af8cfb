// Lexical path helpers over "/"-separated paths: nothing here touches the disk.
#pragma once

#include <string>
#include <string_view>

namespace pelto::localfs::internal {

// base::CleanPath(a + "/" + b), ignoring an empty side.
std::string Join(std::string_view a, std::string_view b);
// All but the last element, cleaned ("." when there is no separator).
std::string Dir(std::string_view path);
// The last element after trailing separators are dropped: "." for "", "/" for "/".
std::string Base(std::string_view path);

}  // namespace pelto::localfs::internal
