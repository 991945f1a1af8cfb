/*
 * Reads each library file whole into memory and hands the entries to the archive writer in one
 * list: the folder first, then the files, then the links. The first file that cannot be opened
 * ends the call before anything is written.
 */
#include "orvane/llamalib/testing/archive.h"

#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "orvane/llamalib/testing/models.h"

namespace pelto::orvane::llamalib::testing {

namespace fs = std::filesystem;

base::Status WriteRuntimeArchive(const fs::path& file, std::string_view top) {
  const fs::path lib = RuntimeLibraryDir();
  std::vector<ArchiveEntry> entries{{.name = fmt::format("{}/", top), .kind = ArchiveEntry::kDir, .mode = 0755}};
  for (const char* name : {"libggml-base.so", "libggml.v0.9.0.so", "libllama.v0.9.0.so", "libggml-cpu-x64.so"}) {
    std::ifstream in(lib / name, std::ios::binary);
    if (!in) return base::Fail(fmt::format("read {}", (lib / name).string()));
    std::ostringstream bytes;
    bytes << in.rdbuf();
    entries.push_back({.name = fmt::format("{}/{}", top, name), .content = std::move(bytes).str(), .mode = 0755});
  }
  // The target is a bare file name, so the link resolves beside itself wherever the archive is
  // unpacked.
  entries.push_back({.name = fmt::format("{}/libggml.so", top), .kind = ArchiveEntry::kSymlink, .link = "libggml.v0.9.0.so"});
  entries.push_back({.name = fmt::format("{}/libllama.so", top), .kind = ArchiveEntry::kSymlink, .link = "libllama.v0.9.0.so"});
  return WriteArchive(file, entries);
}

}  // namespace pelto::orvane::llamalib::testing
