// A file system for tests that forwards every call to the real one: a test derives from
// it and overrides only the calls it makes fail (a write that stops half-way, a removal
// that is refused), so each fault is one method, not a whole file system.
#pragma once

#include "base/fs.h"

namespace pelto::testkit {

class ForwardingFileSystem : public base::FileSystem {
 public:
  base::Result<std::string> ReadFile(const std::string& p, std::size_t max) const override {
    return real().ReadFile(p, max);
  }
  base::Status ReadFileInto(const std::string& p, std::string& b, std::size_t max) const override {
    return real().ReadFileInto(p, b, max);
  }
  base::Status WriteFile(const std::string& p, std::string_view data, mode_t perm) const override {
    return real().WriteFile(p, data, perm);
  }
  base::Status MkdirAll(const std::string& p, mode_t m) const override { return real().MkdirAll(p, m); }
  base::Result<base::FileInfo> Stat(const std::string& p) const override { return real().Stat(p); }
  base::Result<base::FileInfo> Lstat(const std::string& p) const override { return real().Lstat(p); }
  base::Result<std::vector<base::DirEntry>> ReadDir(const std::string& p) const override { return real().ReadDir(p); }
  base::Status Rename(const std::string& f, const std::string& t) const override { return real().Rename(f, t); }
  base::Status Remove(const std::string& p) const override { return real().Remove(p); }
  base::Result<std::string> ReadLink(const std::string& p) const override { return real().ReadLink(p); }
  base::Status CreateFile(const std::string& p, std::string_view data, mode_t perm) const override {
    return real().CreateFile(p, data, perm);
  }

 protected:
  static const base::FileSystem& real() { return base::RealFileSystem(); }
};

}  // namespace pelto::testkit
