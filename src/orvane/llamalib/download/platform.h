// The names a llama.cpp release is published under: operating systems, architectures,
// processor kinds, release tags, and the file names of the runtime library and its
// programs on each system. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::orvane::llamalib::download {

struct OS {
  std::string name;
};
struct Arch {
  std::string name;
};
struct Processor {
  std::string name;
};

// Exact, case-sensitive lookups in the fixed tables: "linux", "darwin", "windows";
// "amd64", "arm64"; "cpu", "cuda", "metal", "vulkan". Errors "unknown OS",
// "unknown architecture", "unknown processor".
base::Result<OS> ParseOS(std::string_view name);
base::Result<Arch> ParseArch(std::string_view name);
base::Result<Processor> ParseProcessor(std::string_view name);

// A release tag is a non-empty text starting with "b" ("b6123").
bool VersionIsValid(std::string_view tag);

// The runtime library the loader opens, directly in the library folder: "libllama.so"
// for "linux", "llama.dll" for "windows", "libllama.dylib" for "darwin", else "unknown".
std::string LibraryName(std::string_view os);

// A runtime program's file name: "windows" appends ".exe" unless the name already ends
// in it (case-sensitive); other systems use the name as it is.
std::string ExecutableName(std::string_view os, std::string_view name);

}  // namespace pelto::orvane::llamalib::download
