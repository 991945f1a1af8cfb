// A fresh folder for one test, removed with everything in it when the object goes.
//
//   testkit::TempDir dir;
//   auto db = dir.path() / "data" / "selvarin.db";
//
// The folder is made with mkdtemp (mode 0700, a name no other run can hold) under the
// system's temporary folder. Removal is best effort: a program the test started may
// still be finishing a write into it, and a leftover folder must not fail the test.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace pelto::testkit {

class TempDir {
 public:
  // `prefix` names the folder ("pelto-<prefix>-XXXXXX") so a leftover one tells whose it is.
  explicit TempDir(std::string_view prefix = "test");
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return path_; }
  operator const std::filesystem::path&() const { return path_; }  // NOLINT: reads as the folder it is
  // path() / name
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Writes `script` (a "#!/bin/sh" program, say) to `path` with mode 0755: the stand-in
// for an outside program that a test puts in its place. Throws when it cannot.
void WriteProgram(const std::filesystem::path& path, std::string_view script);

}  // namespace pelto::testkit
