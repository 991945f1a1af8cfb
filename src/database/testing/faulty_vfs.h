// A file system for tests that fails the way a full or broken disk does: once a write
// budget is spent, every further write to a database file or its WAL fails with the
// chosen code (SQLITE_FULL, SQLITE_IOERR_WRITE), while reads go on working.
//
// Open a pool on FaultyVfs::Uri(path) to route its files through it. The budget is
// process-wide; tests that arm it run one at a time within the test binary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace pelto::database::testing {

class FaultyVfs {
 public:
  // Registers the file system under its name on first use.
  static void Install();
  // A URI that opens `path` through this file system.
  static std::string Uri(const std::filesystem::path& path);
  // Lets `bytes` more bytes be written, then fails writes with `code`.
  static void FailWritesAfter(std::int64_t bytes, int code);
  // Writes never fail again.
  static void Heal();
};

// Arms the budget for a scope and heals the file system when it ends.
class ScopedDiskFault {
 public:
  ScopedDiskFault(std::int64_t bytes, int code) { FaultyVfs::FailWritesAfter(bytes, code); }
  ~ScopedDiskFault() { FaultyVfs::Heal(); }
  ScopedDiskFault(const ScopedDiskFault&) = delete;
  ScopedDiskFault& operator=(const ScopedDiskFault&) = delete;
};

}  // namespace pelto::database::testing
