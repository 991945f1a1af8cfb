/*
 * Turns a list of entries into a zip archive in a string, through libarchive with a callback that
 * appends each block of output. Any libarchive failure ends the process with a message, so tests
 * need no error handling. WriteFile puts such bytes on disk for code that takes a path.
 */
#include "office/testing/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pelto::office::testing {

namespace {

// Returning the full size tells libarchive that everything was taken; a smaller count would make
// it offer the rest again.
la_ssize_t Append(archive*, void* client, const void* data, size_t size) {
  static_cast<std::string*>(client)->append(static_cast<const char*>(data), size);
  return static_cast<la_ssize_t>(size);
}

[[noreturn]] void Die(archive* a, const char* what) {
  std::fprintf(stderr, "zip writer: %s: %s\n", what, a ? archive_error_string(a) : "");
  std::abort();
}

}  // namespace

std::string Zip(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  if (archive_write_set_format_zip(a) != ARCHIVE_OK) Die(a, "format");
  archive_write_zip_set_compression_deflate(a);
  // Unblocked output, so the bytes written are exactly the container.
  archive_write_set_bytes_per_block(a, 0);
  if (archive_write_open(a, &out, nullptr, Append, nullptr) != ARCHIVE_OK) Die(a, "open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, AE_IFREG);
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.bytes.size()));
    if (archive_write_header(a, entry) != ARCHIVE_OK) Die(a, "header");
    // An empty entry is complete with its header alone, so there is no data to write.
    if (!e.bytes.empty() && archive_write_data(a, e.bytes.data(), e.bytes.size()) < 0) Die(a, "data");
    archive_entry_free(entry);
  }
  if (archive_write_close(a) != ARCHIVE_OK) Die(a, "close");
  archive_write_free(a);
  return out;
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

}  // namespace pelto::office::testing
