/*
 * Implements file access over POSIX calls behind the FileSystem interface, with helpers for paths,
 * recursive removal and temporary folders. Failed system calls go through FsFailure, which puts
 * the operation, the path and the system's text in the message and attaches the errno value as an
 * FsError detail that callers can test. Descriptors are held by UniqueFd, so early returns close
 * them. RealFs has no fields, and one shared instance serves all callers of RealFileSystem.
 * RemoveAll works on any FileSystem through its virtual methods.
 */
#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/unique_fd.h"

namespace pelto::base {

// Works on the text alone and never asks the disk, so symbolic links are not resolved.
// "a//b/./c/.." becomes "a/b", and "a/../../b" becomes "../b".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." removes the part before it, unless that is itself a kept "..". With nothing to
      // remove, a relative path keeps it and a rooted one drops it, so "/.." is "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // Parts that cancel out, as in "a/..", leave an empty text, which stands for the current folder.
  return out.empty() ? "." : out;
}
namespace {

FileInfo InfoOf(const struct stat& st) {
  using namespace std::chrono;
  // Summed in nanoseconds, then cut to the clock's own precision below.
  const auto ns = seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec);
  return FileInfo{
      .size = static_cast<std::int64_t>(st.st_size),
      .is_dir = S_ISDIR(st.st_mode),
      .is_regular = S_ISREG(st.st_mode),
      .is_symlink = S_ISLNK(st.st_mode),
      .modified = system_clock::time_point(duration_cast<system_clock::duration>(ns)),
  };
}

// Owns one open descriptor and keeps the path just for error texts.
class RealOpenFile final : public OpenFile {
 public:
  RealOpenFile(std::string path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}

  // May return fewer bytes than asked; 0 means the end of the file when size is not 0.
  Result<std::size_t> Read(char* out, std::size_t size) override {
    for (;;) {
      ssize_t n = ::read(fd_.get(), out, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(FsFailure("read", path_, errno));
      return static_cast<std::size_t>(n);
    }
  }
  // A write may take only part of the data, so the view shrinks by what was accepted until it is
  // empty.
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FsFailure("write", path_, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return Ok();
  }
  Status Truncate(std::int64_t size) override {
    if (::ftruncate(fd_.get(), static_cast<off_t>(size)) != 0) return Fail(FsFailure("truncate", path_, errno));
    return Ok();
  }
  // Reports the close result, since some file systems deliver a delayed write error there.
  Status Close() override {
    if (fd_.Close() != 0) return Fail(FsFailure("close", path_, errno));
    return Ok();
  }

 private:
  std::string path_;
  UniqueFd fd_;
};

class RealFs final : public FileSystem {
 public:
  // Starts with a new string each time; ReadFileInto lets a caller reuse one buffer's capacity
  // over many reads.
  Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes) const override {
    std::string out;
    PELTO_TRY(ReadFileInto(path, out, max_bytes));
    return out;
  }

  // Reads a whole regular file of at most max_bytes. The buffer is replaced, and it is empty after
  // any failure.
  Status ReadFileInto(const std::string& path, std::string& buffer, std::size_t max_bytes) const override {
    buffer.clear();
    auto not_regular = [&] {
      return Error(fmt::format("read {}: not a regular file", path)).WithDetail(FsError{.code = EINVAL});
    };
    auto too_large = [&] {
      buffer.clear();
      return Error(fmt::format("read {}: file is larger than {} bytes", path, max_bytes))
          .WithDetail(FsError{.code = EFBIG});
    };
    // Opened without waiting, so that a FIFO or a device is refused before a read blocks.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    // Opening a socket, or a device with nothing behind it, gives ENXIO, which is reported like
    // other files that are not regular. A FIFO does open and is caught by the type check below.
    if (fd.get() < 0 && errno == ENXIO) return Fail(not_regular());
    if (fd.get() < 0) return Fail(FsFailure("open", path, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(FsFailure("stat", path, errno));
    // A folder can be opened for reading, so it has to be refused by type.
    if (S_ISDIR(st.st_mode)) return Fail(FsFailure("read", path, EISDIR));
    if (!S_ISREG(st.st_mode)) return Fail(not_regular());
    // Non-blocking mode was wanted for the open alone, so the flag is taken off again before
    // reading.
    if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    // Refuses early, before memory for the content is allocated; the check in the loop covers a
    // file that grows afterwards.
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return Fail(too_large());
    // The size is a hint: the file may grow or shrink while it is read (files of /proc
    // say 0). One byte more than the size lets the end show in the first read.
    std::size_t len = 0;
    buffer.resize(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 4096);
    for (;;) {
      // There must be room before each read: a read of zero bytes returns 0 and would pass for the
      // end of the file.
      if (len == buffer.size()) buffer.resize(buffer.size() * 2);
      ssize_t n = ::read(fd.get(), buffer.data() + len, buffer.size() - len);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because later calls may change errno.
        int err = errno;
        buffer.clear();
        return Fail(FsFailure("read", path, err));
      }
      if (n == 0) break;
      len += static_cast<std::size_t>(n);
      if (len > max_bytes) return Fail(too_large());
    }
    // Cuts the spare room, so the size equals the bytes read.
    buffer.resize(len);
    return Ok();
  }

  // Writes in place: existing content is dropped at the open, and perm, less the umask, counts
  // only when the file is created.
  Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const override {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm));
    if (fd.get() < 0) return Fail(FsFailure("open", path, errno));
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FsFailure("write", path, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    if (fd.Close() != 0) return Fail(FsFailure("close", path, errno));
    return Ok();
  }

  // Creates missing parents by calling itself on the shortened path. A folder that is already
  // there is a success and keeps its mode.
  Status MkdirAll(const std::string& path, mode_t perm) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return Ok();
      return Fail(FsFailure("mkdir", path, ENOTDIR));
    }
    // The parent first, then this one; "a//b/" and the like trim to their parent.
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    // For "/a//b/" the trimmed end is 5 and the slash found is at 3; trimming the double slash
    // leaves "/a" as the parent.
    std::size_t slash = path.rfind('/', end - 1);
    // No slash means a relative name in the current folder, and a slash at 0 means the parent is
    // the root; both end the recursion.
    if (slash != std::string::npos && slash > 0) {
      std::size_t parent_end = slash;
      while (parent_end > 1 && path[parent_end - 1] == '/') --parent_end;
      PELTO_TRY(MkdirAll(path.substr(0, parent_end), perm));
    }
    if (::mkdir(path.c_str(), perm) != 0) {
      // Kept because the stat below may overwrite errno, and the caller should see why mkdir
      // failed.
      int err = errno;
      // Someone else made it in between, or it is there and a symbolic link to a folder.
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
      return Fail(FsFailure("mkdir", path, err));
    }
    return Ok();
  }

  // Follows symbolic links, so it describes the target; Lstat describes the link itself.
  Result<FileInfo> Stat(const std::string& path) const override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(FsFailure("stat", path, errno));
    return InfoOf(st);
  }

  Result<FileInfo> Lstat(const std::string& path) const override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return Fail(FsFailure("lstat", path, errno));
    return InfoOf(st);
  }

  // Lists a folder without "." and "..", sorted by name because readdir promises no order. A
  // symbolic link has both flags false, even when it points to a folder.
  Result<std::vector<DirEntry>> ReadDir(const std::string& path) const override {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return Fail(FsFailure("open", path, errno));
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure; only a changed errno tells them
      // apart, so it is reset before each call.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) break;
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      DirEntry entry{.name = std::string(name)};
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) {
        // Some file systems leave the type out; ask for it.
        struct stat st {};
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          // The flags below ask just for folder or regular file, so one value does for the other
          // kinds. If the lookup fails, both flags stay false.
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
      }
      entry.is_dir = type == DT_DIR;
      entry.is_regular = type == DT_REG;
      out.push_back(std::move(entry));
    }
    // Taken before closedir, which may change errno.
    int err = errno;
    ::closedir(dir);
    if (err != 0) return Fail(FsFailure("readdirent", path, err));
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    return out;
  }

  // An existing file at the new name is replaced. The error names both paths.
  Status Rename(const std::string& from, const std::string& to) const override {
    if (::rename(from.c_str(), to.c_str()) != 0) return Fail(FsFailure("rename", from + " " + to, errno));
    return Ok();
  }

  // Removes a file, a symbolic link itself or an empty folder; RemoveAll handles folders with
  // content.
  Status Remove(const std::string& path) const override {
    if (::remove(path.c_str()) != 0) return Fail(FsFailure("remove", path, errno));
    return Ok();
  }

  Result<std::string> ReadLink(const std::string& path) const override {
    std::string target(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return Fail(FsFailure("readlink", path, errno));
      // A full buffer may mean the target was cut; try again with more room.
      if (static_cast<std::size_t>(n) < target.size()) {
        // readlink adds no terminating zero, so its return value is the length.
        target.resize(static_cast<std::size_t>(n));
        return target;
      }
      // The buffer doubles from 256 bytes up to 1 MiB, and a target that still fills it is
      // refused, so the loop ends.
      if (target.size() >= (std::size_t{1} << 20)) return Fail(FsFailure("readlink", path, ENAMETOOLONG));
      target.resize(target.size() * 2);
    }
  }

  Status CreateFile(const std::string& path, std::string_view data, mode_t perm) const override {
    // O_EXCL with O_CREAT also refuses a link at the name, dangling or not.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
    if (fd.get() < 0) return Fail(FsFailure("create", path, errno));
    while (!data.empty()) {
      ssize_t n = ::write(fd.get(), data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(FsFailure("write", path, errno));
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    // Forces the content to disk before success is reported, which WriteFile does not do.
    if (::fsync(fd.get()) != 0) return Fail(FsFailure("sync", path, errno));
    if (fd.Close() != 0) return Fail(FsFailure("close", path, errno));
    return Ok();
  }

  // create and append count only together with write, and exclusive only together with create.
  // Existing content is kept, so a caller who wants an empty file calls Truncate.
  Result<std::unique_ptr<OpenFile>> Open(const std::string& path, OpenMode mode) const override {
    int flags = O_CLOEXEC | (mode.write ? O_WRONLY : O_RDONLY);
    if (mode.write && mode.create) flags |= O_CREAT;
    if (mode.write && mode.append) flags |= O_APPEND;
    if (mode.write && mode.create && mode.exclusive) flags |= O_EXCL | O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags, mode.perm));
    if (fd.get() < 0) return Fail(FsFailure("open", path, errno));
    // The descriptor moves into the returned object, which closes it from then on.
    return std::unique_ptr<OpenFile>(std::make_unique<RealOpenFile>(path, std::move(fd)));
  }

  Status SetModified(const std::string& path, std::chrono::system_clock::time_point t) const override {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    struct timespec at {
      .tv_sec = static_cast<time_t>(ns / 1'000'000'000), .tv_nsec = static_cast<long>(ns % 1'000'000'000)
    };
    // Division rounds toward zero, but tv_nsec must lie between 0 and 999,999,999. For 1.5 s
    // before the epoch, -1 s and -500,000,000 ns become -2 s and 500,000,000 ns.
    if (at.tv_nsec < 0) {
      at.tv_nsec += 1'000'000'000;
      at.tv_sec -= 1;
    }
    // The first entry is the access time, the second the modification time; both get the same
    // value.
    const struct timespec times[2] = {at, at};
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return Fail(FsFailure("chtimes", path, errno));
    return Ok();
  }

  // The target is stored as given and need not exist.
  Status Symlink(const std::string& target, const std::string& path) const override {
    if (::symlink(target.c_str(), path.c_str()) != 0) return Fail(FsFailure("symlink", path, errno));
    return Ok();
  }

  Status Chmod(const std::string& path, mode_t mode) const override {
    if (::chmod(path.c_str(), mode) != 0) return Fail(FsFailure("chmod", path, errno));
    return Ok();
  }

  Result<std::string> MakeTempDir(const std::string& pattern) const override {
    // mkdtemp writes the chosen name over the trailing "XXXXXX" of its argument, so it works on a
    // copy.
    std::string path = pattern;
    if (::mkdtemp(path.data()) == nullptr) return Fail(FsFailure("mkdtemp", pattern, errno));
    return path;
  }
};

}  // namespace

// This default and those below fail with ENOSYS, so an implementation can leave out operations it
// does not support. RealFs overrides all of them.
Status FileSystem::Remove(const std::string& path) const { return Fail(FsFailure("remove", path, ENOSYS)); }
Result<std::string> FileSystem::ReadLink(const std::string& path) const {
  return Fail(FsFailure("readlink", path, ENOSYS));
}
Status FileSystem::CreateFile(const std::string& path, std::string_view, mode_t) const {
  return Fail(FsFailure("create", path, ENOSYS));
}
Result<std::unique_ptr<OpenFile>> FileSystem::Open(const std::string& path, OpenMode) const {
  return Fail(FsFailure("open", path, ENOSYS));
}
Status FileSystem::SetModified(const std::string& path, std::chrono::system_clock::time_point) const {
  return Fail(FsFailure("chtimes", path, ENOSYS));
}

Status FileSystem::Symlink(const std::string&, const std::string& path) const {
  return Fail(FsFailure("symlink", path, ENOSYS));
}
Status FileSystem::Chmod(const std::string& path, mode_t) const { return Fail(FsFailure("chmod", path, ENOSYS)); }
Result<std::string> FileSystem::MakeTempDir(const std::string& pattern) const {
  return Fail(FsFailure("mkdtemp", pattern, ENOSYS));
}

// Deletes depth first, as a folder must be empty before Remove accepts it. The first failure stops
// the walk, and what was already deleted stays deleted.
Status RemoveAll(const FileSystem& fs, const std::string& path) {
  // Lstat rather than Stat, so that a link to a folder is removed as a link and its target is left
  // alone.
  auto info = fs.Lstat(path);
  if (!info) {
    const auto* detail = info.error().As<FsError>();
    // Nothing at the path counts as success.
    if (detail != nullptr && detail->code == ENOENT) return Ok();
    return Fail(info.error());
  }
  if (info->is_dir && !info->is_symlink) {
    PELTO_ASSIGN_OR_RETURN(auto entries, fs.ReadDir(path));
    for (const auto& entry : entries) PELTO_TRY(RemoveAll(fs, path + "/" + entry.name));
  }
  return fs.Remove(path);
}

// Built on first use; being a function static, it is initialized once even with several threads.
const FileSystem& RealFileSystem() {
  static const RealFs fs;
  return fs;
}

// Callers pass errno straight after the failed call or from a saved copy, before another call can
// change it.
Error FsFailure(std::string_view op, std::string_view path, int code) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(code))).WithDetail(FsError{.code = code});
}

std::string TempFolder() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

// An empty parent means the temporary folder: with TMPDIR unset, prefix "job-" gives the pattern
// "/tmp/job-XXXXXX". The returned object owns the new folder.
Result<ScratchDir> ScratchDir::Make(std::string_view parent, std::string_view prefix) {
  std::string pattern = (parent.empty() ? TempFolder() : std::string(parent)) + "/" + std::string(prefix) + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(FsFailure("mkdtemp", pattern, errno));
  return ScratchDir(std::move(pattern));
}

// A moved-from string may still hold its text, so it is cleared; otherwise the old object's
// destructor would delete the folder the new one owns.
ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

// Deletes the folder with its content; an empty path marks an object that was moved from.
ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // With an error code, remove_all reports failures there instead of throwing, and they are
  // ignored.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace pelto::base
