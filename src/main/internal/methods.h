// The page's method list as the program binds it: every bound method, in registration
// order, with its number. docs/bridge.md carries it between two markers, written by the
// `pelto-methods` tool.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "binder/binder.h"

namespace pelto::main {

inline constexpr std::string_view kMethodsBegin = "<!-- methods:begin (written by pelto-methods) -->";
inline constexpr std::string_view kMethodsEnd = "<!-- methods:end -->";

// Binds the program's service list with every service absent (those bound only when they
// exist included) and lists the methods.
std::vector<binder::MethodInfo> BoundMethods();
// The Markdown table of the methods.
std::string MethodTable(const std::vector<binder::MethodInfo>& methods);
// `doc` with the text between the markers replaced by `table`.
base::Result<std::string> ReplaceMethodTable(std::string_view doc, std::string_view table);

}  // namespace pelto::main
