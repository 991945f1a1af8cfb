/*
 * Turns outside names for a system, architecture or processor kind into typed values by searching
 * fixed tables, and derives file names from a system name. The parsers refuse unlisted names with
 * an error, while the file-name functions take raw text and have no error path.
 */
#include "orvane/llamalib/download/platform.h"

#include <algorithm>
#include <array>

namespace pelto::orvane::llamalib::download {
namespace {

// N comes from the table's type, so a count in a table's declaration must match its list. A count
// of 4 over three names would leave an empty fourth entry, and the empty name would then be found.
template <std::size_t N>
bool Known(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

constexpr std::array<std::string_view, 3> kSystems{"linux", "darwin", "windows"};
constexpr std::array<std::string_view, 2> kArchitectures{"amd64", "arm64"};
constexpr std::array<std::string_view, 4> kProcessors{"cpu", "cuda", "metal", "vulkan"};

}  // namespace

base::Result<OS> ParseOS(std::string_view name) {
  if (!Known(kSystems, name)) return base::Fail("unknown OS");
  return OS{.name = std::string(name)};
}

base::Result<Arch> ParseArch(std::string_view name) {
  if (!Known(kArchitectures, name)) return base::Fail("unknown architecture");
  return Arch{.name = std::string(name)};
}

base::Result<Processor> ParseProcessor(std::string_view name) {
  if (!Known(kProcessors, name)) return base::Fail("unknown processor");
  return Processor{.name = std::string(name)};
}

// The empty test comes first because front() on an empty view is undefined.
bool VersionIsValid(std::string_view tag) { return !tag.empty() && tag.front() == 'b'; }

std::string LibraryName(std::string_view os) {
  if (os == "linux") return "libllama.so";
  if (os == "windows") return "llama.dll";
  if (os == "darwin") return "libllama.dylib";
  return "unknown";
}

std::string ExecutableName(std::string_view os, std::string_view name) {
  if (os == "windows" && !name.ends_with(".exe")) return std::string(name) + ".exe";
  return std::string(name);
}

}  // namespace pelto::orvane::llamalib::download
