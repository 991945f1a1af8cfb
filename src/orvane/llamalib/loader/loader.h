// Opening the llama.cpp runtime libraries at run time and binding their C functions.
//
// Nothing of llama.cpp is linked when the program is built: Load opens libggml,
// libggml-base and libllama from a folder, in that order, by full path, and resolves
// every bound function of the pinned generation (internal/symbols.h). A library that lacks
// one is refused. Libraries are never closed and resolved functions stay for the life of
// the process. Load and Init run under the runtime service's initialisation lock; the
// other functions are safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace pelto::orvane::llamalib::loader {

// The environment variable naming the library folder when Load is given none.
inline constexpr std::string_view kLibraryFolderEnv = "QORB_LIB";

// folder/lib<name>.so
std::string GetLibraryFilename(std::string_view folder, std::string_view name);

// Opens lib<name>.so from `folder`, or from $QORB_LIB when `folder` is empty. Errors:
// "library path not specified and QORB_LIB env variable not set", or
// "<path>: error loading library: <loader's message>".
base::Result<void*> LoadLibrary(std::string_view folder, std::string_view name);

// Opens the three runtime libraries and resolves all their bound functions. The first
// failure ends it: a library that cannot be opened gives LoadLibrary's error, a missing
// function "could not load \"<symbol>\": <loader's message>"; functions resolved before
// it stay resolved. May run again (the same files are opened again and the slots
// overwritten). Remembers `folder` for Init.
base::Status Load(std::string_view folder);

// Starts the backend and registers the compute back ends (the cpu variants) found in the
// folder Load was given; must come before any model loads. This build has no cpu back end
// inside libggml, so without a cpu device afterwards every model load would fail: that
// ends Init with "no CPU back end found in <folder> (<n> back ends registered)".
base::Status Init();

// Registers every ggml compute back end in `folder`; "invalid path" for an empty folder.
base::Status GGMLBackendLoadAllFromPath(std::string_view folder);

// Stops the backend; once, at clean-up, and only after Init.
void BackendFree();

// Whether the named function has been resolved (for diagnostics and tests).
bool IsResolved(std::string_view symbol);

// A text as a C string: its bytes and one zero byte. A text holding a zero byte cannot
// be one ("text contains a NUL byte"); the empty text gives a single terminator.
base::Result<std::string> BytePtrFromString(std::string_view text);
// Copies a C string up to its terminator; null gives "".
std::string BytePtrToString(const char* text);

}  // namespace pelto::orvane::llamalib::loader
