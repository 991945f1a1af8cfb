// Archives written on the spot for tests of code that unpacks them (nothing binary is
// committed): ".tar.gz" or ".zip" by the file name, entries stored exactly as given, so a
// test can write names and links no sound archiver would.
//
//   unpack::testing::WriteArchive(dir / "r.tar.gz", {{.name = "top/a.txt", .content = "x"},
//                                                    {.name = "top/link", .kind = ArchiveEntry::kSymlink,
//                                                     .link = "a.txt"}});
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace pelto::unpack::testing {

struct ArchiveEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  std::string name{};
  std::string content{};  // kFile
  Kind kind = kFile;
  std::string link{};     // kSymlink: the target as stored; kHardlink: the entry linked to
  int mode = 0644;
};

base::Status WriteArchive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries);

}  // namespace pelto::unpack::testing
