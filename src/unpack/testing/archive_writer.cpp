/*
 * Builds a small archive with libarchive from a list of entries, choosing the format by file name.
 * Each entry's header is filled from its kind and written before its content, and closing the
 * archive completes the file.
 */
#include "unpack/testing/archive_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <memory>

#include <fmt/format.h>

namespace pelto::unpack::testing {

namespace fs = std::filesystem;

base::Status WriteArchive(const fs::path& file, const std::vector<ArchiveEntry>& entries) {
  // The handle is freed on each return, including the early failures.
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
  // Format and filter must be set before the archive is opened for writing.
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
        // The size goes into the header, and libarchive accepts no more data for the entry than it
        // declares.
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
        // A hard link is marked by its link name, not by a type of its own, so readers must look
        // for that name first.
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
  // Closing writes the end of the archive and can fail. Doing it here reports that failure, which
  // the deleter would drop.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    return base::Fail(fmt::format("archive {}: {}", file.string(), archive_error_string(a.get())));
  }
  return base::Ok();
}

}  // namespace pelto::unpack::testing
