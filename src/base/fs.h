// The file system behind one small interface, so that code which reads, writes and walks
// files can be tested with entries that cannot be read and writes that fail (tests run
// as root, where permission bits refuse nothing).
//
// Failures read as "<operation> <path>: <reason>" ("open /a/b: No such file or
// directory") and carry the errno as an FsError detail.
//
// Implementations are safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::base {

// Lexical clean-up of a "/"-separated path, as the file tools and stored-file keys need it:
// "." elements and doubled separators go, ".." removes the element before it (kept when
// nothing precedes it, dropped at the root). The empty path becomes ".". The file system
// is not consulted.
std::string CleanPath(std::string_view path);

inline constexpr std::size_t kNoReadLimit = std::numeric_limits<std::size_t>::max();

struct FsError {
  int code = 0;  // errno
};

struct FileInfo {
  std::int64_t size = 0;
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  std::chrono::system_clock::time_point modified{};
};

// One name of a directory listing and what the listing says it is.
struct DirEntry {
  std::string name;
  bool is_dir = false;      // a directory itself, not a link to one
  bool is_regular = false;  // a regular file itself, not a link to one
};

// How Open opens a file: for reading only, or for writing, then optionally created (with
// `perm`, before the umask) when missing and written at its end.
struct OpenMode {
  bool write = false;
  bool create = false;  // with write
  bool append = false;  // with write: every write goes to the end
  // With create: only a new file; any entry of that name, a link included, fails with
  // EEXIST.
  bool exclusive = false;
  mode_t perm = 0666;
};

// A file read or written in pieces (a download's body, a model's header). Closed by its
// destructor when Close was not called. Failures read as the file system's do.
class OpenFile {
 public:
  virtual ~OpenFile() = default;
  // Up to `size` bytes into `out`; 0 at the end of the file.
  virtual Result<std::size_t> Read(char* out, std::size_t size) = 0;
  // All of `data`; a failure (a full disk) may leave a part of it written.
  virtual Status Write(std::string_view data) = 0;
  // Cuts the file to `size` bytes.
  virtual Status Truncate(std::int64_t size) = 0;
  // Closing can report a write that failed late.
  virtual Status Close() = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // The whole file. Anything but a regular file (a FIFO, a device, a socket) is refused
  // before a read could block ("read <path>: not a regular file", EINVAL), and a file of
  // more than `max_bytes` fails with "read <path>: file is larger than <n> bytes" (EFBIG)
  // without being read further.
  virtual Result<std::string> ReadFile(const std::string& path, std::size_t max_bytes = kNoReadLimit) const = 0;
  // The same into `buffer`, reusing its storage.
  virtual Status ReadFileInto(const std::string& path, std::string& buffer,
                              std::size_t max_bytes = kNoReadLimit) const = 0;
  // Creates or truncates the file with `perm` (before the umask) and writes `data`.
  virtual Status WriteFile(const std::string& path, std::string_view data, mode_t perm) const = 0;
  // Creates the directory and any missing ancestors; an existing directory is fine.
  virtual Status MkdirAll(const std::string& path, mode_t perm) const = 0;
  // Follows a final symbolic link (Stat) or describes the link itself (Lstat).
  virtual Result<FileInfo> Stat(const std::string& path) const = 0;
  virtual Result<FileInfo> Lstat(const std::string& path) const = 0;
  // The entries other than "." and "..", sorted by name (bytewise).
  virtual Result<std::vector<DirEntry>> ReadDir(const std::string& path) const = 0;
  // Replaces an existing file at `to`; never copies between volumes.
  virtual Status Rename(const std::string& from, const std::string& to) const = 0;
  // Removes a file or an empty directory; a link is removed, never its target. A file
  // system that cannot remove refuses ("remove <path>: Function not implemented").
  virtual Status Remove(const std::string& path) const;
  // The target text of the symbolic link `path`, as stored (a relative target is relative
  // to the link's folder). Anything but a link fails ("readlink <path>: Invalid
  // argument", EINVAL). A file system without links refuses as Remove does.
  virtual Result<std::string> ReadLink(const std::string& path) const;
  // Creates `path` only when no entry of that name exists (not even a dangling link:
  // "create <path>: File exists", EEXIST), with `perm` (before the umask), writes `data`
  // and syncs it to the disk before closing: the first step of a write that renames a
  // finished file into place. A failure after the file was made leaves it there for the
  // caller to remove. A file system that cannot create refuses as Remove does.
  virtual Status CreateFile(const std::string& path, std::string_view data, mode_t perm) const;
  // The file opened as `mode` says, positioned at its start ("open <path>: <reason>"). A
  // file system without open files refuses as Remove does.
  virtual Result<std::unique_ptr<OpenFile>> Open(const std::string& path, OpenMode mode) const;
  // Sets the file's access and modification times to `t` ("chtimes <path>: <reason>"). A
  // file system without times refuses as Remove does.
  virtual Status SetModified(const std::string& path, std::chrono::system_clock::time_point t) const;
  // Makes `path` a symbolic link holding `target` as given ("symlink <path>: <reason>"; an
  // entry of that name, a dangling link included, fails with EEXIST). A file system
  // without links refuses as Remove does.
  virtual Status Symlink(const std::string& target, const std::string& path) const;
  // Sets the permission bits of `path`, following a final link ("chmod <path>:
  // <reason>"). A file system without modes refuses as Remove does.
  virtual Status Chmod(const std::string& path, mode_t mode) const;
  // A new, empty folder of mode 0700 named as `pattern` with its last six characters,
  // which must be "XXXXXX", replaced so that no other entry has the name: the path made
  // ("mkdtemp <pattern>: <reason>"). A file system that cannot make one refuses as Remove
  // does.
  virtual Result<std::string> MakeTempDir(const std::string& pattern) const;
};

// Removes `path` and, when it is a folder itself (not a link to one), everything in it,
// through `fs`; a path that is not there is no failure. Stops at the first failure
// (Remove's or ReadDir's, e.g. "remove <path>: Permission denied"), leaving what was not
// removed yet.
Status RemoveAll(const FileSystem& fs, const std::string& path);

// The machine's own file system.
const FileSystem& RealFileSystem();

// "<op> <path>: <strerror(code)>" with an FsError detail.
Error FsFailure(std::string_view op, std::string_view path, int code);

// The system's folder for temporary files: $TMPDIR when set, else /tmp.
std::string TempFolder();

// A private folder (mode 0700, made by mkdtemp) removed with all it holds when its owner
// goes: scratch space for one conversion or recognition, so no way out leaves files.
class ScratchDir {
 public:
  // "<parent>/<prefix>XXXXXX"; the system's temporary folder when `parent` is empty.
  // Fails with "mkdtemp <pattern>: <reason>".
  static Result<ScratchDir> Make(std::string_view parent, std::string_view prefix);
  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&&) = delete;
  ~ScratchDir();
  const std::string& path() const { return path_; }

 private:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

}  // namespace pelto::base
