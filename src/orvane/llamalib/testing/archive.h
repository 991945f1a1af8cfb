// Release archives written on the spot for tests of the runtime installer (nothing binary
// is committed): ".tar.gz" or ".zip" by the file name.
//
//   testing::WriteArchive(dir / "r.tar.gz", {{.name = "top/a.txt", .content = "x"},
//                                           {.name = "top/link", .kind = ArchiveEntry::kSymlink,
//                                            .link = "a.txt"}});
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::orvane::llamalib::testing {

struct ArchiveEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name{};
  std::string content{};  // kFile
  Kind kind = kFile;
  std::string link{};     // kSymlink: the target as stored; kHardlink: the entry linked to
  int mode = 0644;
};

base::Status WriteArchive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries);

// A Linux release of the pinned runtime under the folder `top`: the libraries as files,
// the names the loader opens (libggml.so, libllama.so) as links to them, and one CPU
// back end.
base::Status WriteRuntimeArchive(const std::filesystem::path& file, std::string_view top);

}  // namespace pelto::orvane::llamalib::testing
