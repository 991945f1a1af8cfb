// Release archives written on the spot for tests of the runtime installer (nothing binary
// is committed), with the unpacking module's archive writer.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "unpack/testing/archive_writer.h"

namespace pelto::orvane::llamalib::testing {

// The archive writer of the unpacking module's tests.
using ::pelto::unpack::testing::ArchiveEntry;
using ::pelto::unpack::testing::WriteArchive;

// A Linux release of the pinned runtime under the folder `top`: the libraries as files,
// the names the loader opens (libggml.so, libllama.so) as links to them, and one cpu
// back end.
base::Status WriteRuntimeArchive(const std::filesystem::path& file, std::string_view top);

}  // namespace pelto::orvane::llamalib::testing
