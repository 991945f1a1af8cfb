// Test helpers of the local file-system service: a file system whose chosen paths fail,
// and a record's JSON text as the page receives it.
#pragma once

#include <errno.h>

#include <set>
#include <string>

#include "base/fs.h"
#include "base/json_writer.h"

namespace pelto::localfs::testing {

// The real file system, except that each operation named in a set fails for the paths
// in it, as a disk or a permission would refuse them.
class FaultyFs final : public base::FileSystem {
 public:
  std::set<std::string> unreadable;  // ReadFile, ReadFileInto, ReadDir fail with EACCES
  std::set<std::string> unstatable;  // Stat, Lstat and ReadLink fail with EACCES
  std::set<std::string> unwritable;  // WriteFile and CreateFile fail with ENOSPC

  base::Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = base::kNoReadLimit) const override {
    if (unreadable.contains(path)) return base::Fail(base::FsFailure("open", path, EACCES));
    return real().ReadFile(path, max_bytes);
  }
  base::Status ReadFileInto(const std::string& path, std::string& buffer,
                            std::size_t max_bytes = base::kNoReadLimit) const override {
    if (unreadable.contains(path)) return base::Fail(base::FsFailure("open", path, EACCES));
    return real().ReadFileInto(path, buffer, max_bytes);
  }
  base::Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const override {
    if (unwritable.contains(path)) return base::Fail(base::FsFailure("write", path, ENOSPC));
    return real().WriteFile(path, data, perm);
  }
  base::Status MkdirAll(const std::string& path, mode_t perm) const override { return real().MkdirAll(path, perm); }
  base::Result<base::FileInfo> Stat(const std::string& path) const override {
    if (unstatable.contains(path)) return base::Fail(base::FsFailure("stat", path, EACCES));
    return real().Stat(path);
  }
  base::Result<base::FileInfo> Lstat(const std::string& path) const override {
    if (unstatable.contains(path)) return base::Fail(base::FsFailure("lstat", path, EACCES));
    return real().Lstat(path);
  }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& path) const override {
    if (unreadable.contains(path)) return base::Fail(base::FsFailure("open", path, EACCES));
    return real().ReadDir(path);
  }
  base::Status Rename(const std::string& from, const std::string& to) const override {
    return real().Rename(from, to);
  }
  base::Status Remove(const std::string& path) const override { return real().Remove(path); }
  base::Result<std::string> ReadLink(const std::string& path) const override {
    if (unstatable.contains(path)) return base::Fail(base::FsFailure("readlink", path, EACCES));
    return real().ReadLink(path);
  }
  // Fails as WriteFile does for the unwritable paths.
  base::Status CreateFile(const std::string& path, std::string_view data, mode_t perm) const override {
    if (unwritable.contains(path)) return base::Fail(base::FsFailure("write", path, ENOSPC));
    return real().CreateFile(path, data, perm);
  }
  base::Result<std::unique_ptr<base::OpenFile>> Open(const std::string& path, base::OpenMode mode) const override {
    return real().Open(path, mode);
  }
  base::Status SetModified(const std::string& path, std::chrono::system_clock::time_point t) const override {
    return real().SetModified(path, t);
  }

 private:
  static const base::FileSystem& real() { return base::RealFileSystem(); }
};

template <typename T>
std::string JsonText(const T& value) {
  std::string out;
  base::JsonWriter w(out);
  base::WriteJson(w, value);
  return out;
}

}  // namespace pelto::localfs::testing
