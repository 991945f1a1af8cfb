// A file system for tests that forwards every call to the real one: a test derives from
// it and overrides only the calls it makes fail (a write that stops half-way, a removal
// that is refused), so each fault is one method, not a whole file system.
#pragma once

#include <errno.h>

#include <atomic>
#include <cstdint>
#include <memory>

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
  base::Result<std::unique_ptr<base::OpenFile>> Open(const std::string& p, base::OpenMode mode) const override {
    return real().Open(p, mode);
  }
  base::Status SetModified(const std::string& p, std::chrono::system_clock::time_point t) const override {
    return real().SetModified(p, t);
  }
  base::Status Symlink(const std::string& target, const std::string& p) const override {
    return real().Symlink(target, p);
  }
  base::Status Chmod(const std::string& p, mode_t mode) const override { return real().Chmod(p, mode); }
  base::Result<std::string> MakeTempDir(const std::string& pattern) const override {
    return real().MakeTempDir(pattern);
  }

 protected:
  static const base::FileSystem& real() { return base::RealFileSystem(); }
};

// A disk with room for `room` more bytes: writes through the files it opens take from it,
// and the write that does not fit stores what fits and fails with ENOSPC ("write <path>:
// No space left on device"), as a disk filling up mid-transfer does.
class FillingDisk : public ForwardingFileSystem {
 public:
  explicit FillingDisk(std::int64_t room) : room_(std::make_shared<std::atomic<std::int64_t>>(room)) {}

  base::Result<std::unique_ptr<base::OpenFile>> Open(const std::string& p, base::OpenMode mode) const override {
    auto file = real().Open(p, mode);
    if (!file || !mode.write) return file;
    return std::unique_ptr<base::OpenFile>(std::make_unique<File>(p, std::move(*file), room_));
  }
  std::int64_t room() const { return room_->load(); }

 private:
  class File final : public base::OpenFile {
   public:
    File(std::string path, std::unique_ptr<base::OpenFile> real, std::shared_ptr<std::atomic<std::int64_t>> room)
        : path_(std::move(path)), real_(std::move(real)), room_(std::move(room)) {}
    base::Result<std::size_t> Read(char* out, std::size_t size) override { return real_->Read(out, size); }
    base::Status Write(std::string_view data) override {
      const auto want = static_cast<std::int64_t>(data.size());
      std::int64_t left = room_->load();
      while (!room_->compare_exchange_weak(left, left >= want ? left - want : 0)) {
      }
      if (left >= want) return real_->Write(data);
      if (left > 0) PELTO_TRY(real_->Write(data.substr(0, static_cast<std::size_t>(left))));
      return base::Fail(base::FsFailure("write", path_, ENOSPC));
    }
    base::Status Truncate(std::int64_t size) override { return real_->Truncate(size); }
    base::Status Close() override { return real_->Close(); }

   private:
    std::string path_;
    std::unique_ptr<base::OpenFile> real_;
    std::shared_ptr<std::atomic<std::int64_t>> room_;
  };

  std::shared_ptr<std::atomic<std::int64_t>> room_;
};

}  // namespace pelto::testkit
