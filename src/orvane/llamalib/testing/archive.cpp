#include "orvane/llamalib/testing/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <fmt/format.h>

#include "orvane/llamalib/testing/models.h"

namespace pelto::orvane::llamalib::testing {

namespace fs = std::filesystem;

base::Status WriteArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  if (file.string().ends_with(".zip")) {
    archive_write_set_format_zip(a.get());
  } else {
    archive_write_set_format_pax_restricted(a.get());
    archive_write_add_filter_gzip(a.get());
  }
  if (archive_write_open_filename(a.get(), file.c_str()) != ARCHIVE_OK) {
    return base::Fail(fmt::format("archive {}: {}", file.string(), archive_error_string(a.get())));
  }
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.name.c_str());
    archive_entry_set_perm(entry.get(), static_cast<mode_t>(e.mode));
    switch (e.kind) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case ArchiveEntry::kDir:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::kHardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case ArchiveEntry::kFifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) {
      return base::Fail(fmt::format("archive entry {}: {}", e.name, archive_error_string(a.get())));
    }
    if (e.kind == ArchiveEntry::kFile && !e.content.empty()) {
      archive_write_data(a.get(), e.content.data(), e.content.size());
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(fmt::format("archive {}: {}", file.string(), archive_error_string(a.get())));
  }
  return base::Ok();
}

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
  entries.push_back({.name = fmt::format("{}/libggml.so", top), .kind = ArchiveEntry::kSymlink, .link = "libggml.v0.9.0.so"});
  entries.push_back({.name = fmt::format("{}/libllama.so", top), .kind = ArchiveEntry::kSymlink, .link = "libllama.v0.9.0.so"});
  return WriteArchive(file, entries);
}

}  // namespace pelto::orvane::llamalib::testing
