/*
 * Opens, reads and replaces files while keeping path lookup below a root folder. A lookup opens
 * the root with OpenRoot and tries Openat2; on the errors WalkInstead picks, Walk repeats it one
 * component at a time. Both routes pass a file's descriptor through CheckedFile, so the type check
 * and later reads concern the same open file. Writes look up only the parent folder and hand its
 * descriptor to WriteFileAt. The only state shared between calls is the g_openat2 switch.
 */
#include "base/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/internal/beneath.h"

namespace pelto::base {

namespace internal {
namespace {
// Process-wide. While false, Openat2 reports ENOSYS and lookups take the walk even on a kernel
// that has the call.
std::atomic<bool> g_openat2{true};
}
void UseOpenat2(bool on) { g_openat2.store(on); }
}  // namespace internal

namespace {

// Counts all links followed in one Walk, not nesting depth. The 41st fails with ELOOP, which is
// what ends a link that names itself.
constexpr int kMaxLinks = 40;

// The code is EINVAL whatever errno held, so a socket refused by open with ENXIO and a FIFO caught
// by fstat look the same to the caller.
Error NotRegular(std::string_view op, const std::string& shown) {
  return Error(fmt::format("{} {}: not a regular file", op, shown)).WithDetail(FsError{.code = EINVAL});
}

// Only for error messages; lookups work on the relative path as it was passed.
std::string Shown(const std::string& root, std::string_view relative) {
  if (relative.empty()) return root;
  return CleanPath(root + "/" + std::string(relative));
}

// "./sub//f" gives {"sub", "f"}. ".." is kept because its effect depends on the folders entered so
// far, and an empty path gives no parts, which Walk takes as the root itself.
std::vector<std::string> SplitPath(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    auto slash = path.find('/');
    std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") out.emplace_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return out;
}

// The rest of an absolute link target after the folder (by either of its names).
std::optional<std::string_view> Below(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& r : roots) {
    // An empty view means the folder itself, unlike nullopt, which means outside.
    if (path == r) return std::string_view();
    if (r == "/") return path.substr(1);
    // The slash after the name is required: with "/srv/root", "/srv/root/sub/f" gives "sub/f" but
    // "/srv/root2/f" is outside.
    if (path.size() > r.size() && path.starts_with(r) && path[r.size()] == '/') return path.substr(r.size() + 1);
  }
  return std::nullopt;
}

// -1 with errno ENOSYS where the kernel (or a sandbox) has no openat2.
int Openat2(int dir, std::string_view relative, int flags) {
  if (!internal::g_openat2.load()) {
    errno = ENOSYS;
    return -1;
  }
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  // RESOLVE_BENEATH refuses every absolute link with EXDEV, even one that points back inside,
  // hence the second try by Walk.
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel answers an empty path with ENOENT, so the folder itself is asked for as ".".
  const std::string path = relative.empty() ? std::string(".") : std::string(relative);
  for (;;) {
    long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
    // EAGAIN means a rename or mount change ran alongside and the kernel could not vouch for a
    // ".." step; the lookup is simply tried again.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return static_cast<int>(fd);
  }
}

// Errors after which the walk, not openat2, gives the answer: no openat2 at all, or a
// refusal that may be an absolute link naming the folder itself.
bool WalkInstead(int err) { return err == ENOSYS || err == EPERM || err == EXDEV || err == ELOOP || err == E2BIG; }

// A regular file opened O_NONBLOCK, checked, and made blocking again.
Result<OpenedFile> CheckedFile(UniqueFd fd, const std::string& shown) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(FsFailure("stat", shown, errno));
  // Opening a folder with O_RDONLY succeeds, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) return Fail(FsFailure("read", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(NotRegular("open", shown));
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return OpenedFile{.fd = std::move(fd), .size = static_cast<std::uint64_t>(st.st_size)};
}

// The folder beneath which one call walks, with the names an absolute link may use for it.
struct Root {
  UniqueFd fd;
  std::vector<std::string> names;
};

// Links in the root path are followed, since there is no O_NOFOLLOW. O_PATH is enough for a
// descriptor that only serves as the base of *at calls.
Result<Root> OpenRoot(const std::string& root) {
  Root r{.fd = UniqueFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)), .names = {}};
  if (!r.fd.valid()) return Fail(FsFailure("open", root, errno));
  std::error_code ec;
  r.names.push_back(std::filesystem::absolute(root, ec).lexically_normal().native());
  char real[PATH_MAX];
  // Asks the kernel for the path of the folder already open, with links resolved, instead of
  // looking the root up a second time. If the read fails, only the first name is used.
  ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", r.fd.get()).c_str(), real, sizeof(real) - 1);
  if (n > 0) r.names.emplace_back(real, static_cast<std::size_t>(n));
  for (auto& name : r.names) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  }
  return r;
}

enum class Target { kDir, kFile };

struct Walked {
  UniqueFd dir;   // set for Target::kDir
  OpenedFile file;  // set for Target::kFile
};

// One component at a time from the folder's descriptor, each opened without following a
// link; a link is read and its target walked by the same rules.
Result<Walked> Walk(const Root& root, std::string_view relative, Target target, bool create, mode_t dir_mode,
                    const std::string& shown) {
  // A stack whose last entry is the current folder. Because the descriptors stay open, ".."
  // returns to the folder really entered, even if it was moved meanwhile: "sub/../a.txt" pushes
  // sub, pops it and opens a.txt from the root.
  std::vector<UniqueFd> dirs;  // the folders entered below the root
  auto parts = SplitPath(relative);
  std::deque<std::string> todo(parts.begin(), parts.end());
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      if (dirs.empty()) return Fail(FsFailure("open", shown, EXDEV));
      dirs.pop_back();
      continue;
    }
    const int dir = dirs.empty() ? root.fd.get() : dirs.back().get();
    // The last part of a file path is opened for reading at once. Only ELOOP, the answer of
    // O_NOFOLLOW to a link, goes on to the code below.
    if (target == Target::kFile && todo.empty()) {
      UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
      if (fd.valid()) {
        PELTO_ASSIGN_OR_RETURN(OpenedFile file, CheckedFile(std::move(fd), shown));
        return Walked{.dir = UniqueFd(), .file = std::move(file)};
      }
      if (errno == ENXIO) return Fail(NotRegular("open", shown));  // a socket
      if (errno != ELOOP) return Fail(FsFailure("open", shown, errno));
      // A link: read below, like any other.
    }
    // Gives a descriptor of the link itself if the name is one, so fstat and readlinkat see the
    // same object even when the name is swapped in between.
    UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno == ENOENT && create && target == Target::kDir) {
      // EEXIST is accepted because someone else may have made the name first; the reopening and
      // type checks below judge what is there.
      if (::mkdirat(dir, name.c_str(), dir_mode) != 0 && errno != EEXIST) return Fail(FsFailure("mkdir", shown, errno));
      fd = UniqueFd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!fd.valid()) return Fail(FsFailure("open", shown, errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Fail(FsFailure("stat", shown, errno));
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) return Fail(FsFailure("open", shown, ELOOP));
      char to[PATH_MAX];
      // An empty name reads the link that the descriptor stands for. The result has no terminator,
      // so the length is carried along.
      ssize_t len = ::readlinkat(fd.get(), "", to, sizeof(to) - 1);
      if (len <= 0) return Fail(FsFailure("readlink", shown, len < 0 ? errno : ENOENT));
      std::string_view link(to, static_cast<std::size_t>(len));
      std::vector<std::string> more;
      if (link.front() == '/') {
        auto rest = Below(link, root.names);
        if (!rest) return Fail(FsFailure("open", shown, EXDEV));
        // An absolute link restarts from the root with what is left of its target: for root
        // "/srv/root", "/srv/root/sub/f" becomes "sub", "f".
        dirs.clear();
        more = SplitPath(*rest);
      } else {
        // A relative target starts in the folder holding the link, which is still the current one
        // because links are never pushed.
        more = SplitPath(link);
      }
      // The target goes before the parts still waiting: "out-dir/f" with out-dir pointing to
      // "../outside" becomes "..", "outside", "f", and the ".." fails at the root.
      todo.insert(todo.begin(), more.begin(), more.end());
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      // Reached when the name was a link for the first open and was replaced before the second.
      if (target == Target::kFile && todo.empty()) return Fail(NotRegular("open", shown));
      return Fail(FsFailure("open", shown, ENOTDIR));
    }
    dirs.push_back(std::move(fd));
  }
  if (target == Target::kFile) return Fail(FsFailure("read", shown, EISDIR));
  if (dirs.empty()) {
    // The root's own descriptor stays with the caller's Root, so the result needs a separate one.
    UniqueFd self(::openat(root.fd.get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!self.valid()) return Fail(FsFailure("open", shown, errno));
    return Walked{.dir = std::move(self), .file = {}};
  }
  return Walked{.dir = std::move(dirs.back()), .file = {}};
}

bool ValidName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

}  // namespace

Result<OpenedFile> OpenFileBeneath(const std::string& root, std::string_view relative) {
  const std::string shown = Shown(root, relative);
  // SplitPath would drop the leading slash and turn "/etc/passwd" into "etc/passwd" beneath the
  // root, so it is refused first.
  if (relative.starts_with('/')) return Fail(FsFailure("open", shown, EXDEV));
  PELTO_ASSIGN_OR_RETURN(Root r, OpenRoot(root));
  UniqueFd fd(Openat2(r.fd.get(), relative, O_RDONLY | O_NONBLOCK | O_NOCTTY));
  if (fd.valid()) return CheckedFile(std::move(fd), shown);
  const int err = errno;
  if (err == ENXIO) return Fail(NotRegular("open", shown));
  if (!WalkInstead(err)) return Fail(FsFailure("open", shown, err));
  PELTO_ASSIGN_OR_RETURN(Walked w, Walk(r, relative, Target::kFile, false, 0, shown));
  return std::move(w.file);
}

Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative, std::size_t max_bytes) {
  const std::string shown = Shown(root, relative);
  PELTO_ASSIGN_OR_RETURN(OpenedFile file, OpenFileBeneath(root, relative));
  auto too_large = [&] {
    return Error(fmt::format("read {}: file is larger than {} bytes", shown, max_bytes)).WithDetail(FsError{.code = EFBIG});
  };
  if (file.size > max_bytes) return Fail(too_large());
  std::string out;
  // The size is a hint: the file may grow or shrink while it is read.
  out.reserve(static_cast<std::size_t>(file.size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(file.fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FsFailure("read", shown, errno));
    }
    if (n == 0) break;
    // out.size() never exceeds max_bytes, so the subtraction cannot wrap. With a cap of 100000, a
    // first chunk of 65536 leaves room for 34464.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return Fail(too_large());
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view relative, bool create, mode_t dir_mode) {
  const std::string shown = Shown(root, relative);
  if (relative.starts_with('/')) return Fail(FsFailure("open", shown, EXDEV));
  PELTO_ASSIGN_OR_RETURN(Root r, OpenRoot(root));
  UniqueFd fd(Openat2(r.fd.get(), relative, O_PATH | O_DIRECTORY));
  if (fd.valid()) return fd;
  const int err = errno;
  // openat2 is not asked to create anything, so ENOENT with create set goes to Walk, which makes
  // the missing folders.
  if (!WalkInstead(err) && !(create && err == ENOENT)) return Fail(FsFailure("open", shown, err));
  PELTO_ASSIGN_OR_RETURN(Walked w, Walk(r, relative, Target::kDir, create, dir_mode, shown));
  return std::move(w.dir);
}

Status WriteFileAt(int dir, std::string_view name, std::string_view data, const std::string& shown,
                   const WriteOptions& options) {
  if (!ValidName(name)) return Fail(FsFailure("open", shown, EINVAL));
  const std::string target(name);
  std::optional<mode_t> keep_mode;
  struct stat st {};
  // Looks at the name itself: a link leaves keep_mode unset, so its replacement gets
  // options.file_mode.
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return Fail(FsFailure("open", shown, EISDIR));
    if (S_ISREG(st.st_mode)) keep_mode = st.st_mode & 07777;
  }

  // Short enough that the temporary name stays under the 255-byte limit of a name.
  const std::string stem = target.substr(0, 200);
  std::string temp;
  UniqueFd fd;
  for (int attempt = 0; attempt < 8 && !fd.valid(); ++attempt) {
    std::uint64_t tag = 0;
    for (auto b : RandomBytes(8)) tag = tag << 8 | b;
    // At most 1 + 200 + 1 + 16 + 4 = 222 bytes. O_EXCL below rejects a name already taken, and
    // only that failure draws a new tag.
    temp = fmt::format(".{}.{:016x}.tmp", stem, tag);
    fd = UniqueFd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           options.file_mode));
    if (!fd.valid() && errno != EEXIST) return Fail(FsFailure("open", shown, errno));
  }
  if (!fd.valid()) return Fail(FsFailure("open", shown, EEXIST));

  // The error is passed in by value because the close and unlink here may change errno.
  auto abandon = [&](std::string_view op, int err) {
    fd = UniqueFd();
    ::unlinkat(dir, temp.c_str(), 0);
    return Fail(FsFailure(op, shown, err));
  };
  while (!data.empty()) {
    const ssize_t n = options.write ? options.write(fd.get(), data.data(), data.size())
                                    : ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("write", errno);
    }
    // Nothing written with data left would repeat forever, so it counts as a failure.
    if (n == 0) return abandon("write", EIO);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // fchmod ignores the umask, and it comes after the writes because writing can clear the
  // set-user-ID and set-group-ID bits.
  if (keep_mode && ::fchmod(fd.get(), *keep_mode) != 0) return abandon("chmod", errno);
  // Must precede the rename, or a crash could leave the final name on incomplete content.
  if (::fsync(fd.get()) != 0) return abandon("sync", errno);
  // Closed by hand to see the error; release() gives up ownership, so abandon does not close it
  // again.
  if (::close(fd.release()) != 0) return abandon("close", errno);
  if (::renameat(dir, temp.c_str(), dir, target.c_str()) != 0) return abandon("rename", errno);
  // The rename itself survives a crash once the folder is synced.
  if (UniqueFd self(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)); self.valid()) ::fsync(self.get());
  // A failed folder sync is not reported, as the new content is already in place.
  return Ok();
}

Status WriteFileBeneath(const std::string& root, std::string_view relative, std::string_view data,
                        const WriteOptions& options) {
  const std::string shown = Shown(root, relative);
  std::string_view rel = relative;
  while (rel.ends_with('/')) rel.remove_suffix(1);
  const std::size_t slash = rel.rfind('/');
  const std::string_view folder = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (name == "..") return Fail(FsFailure("open", shown, EXDEV));
  PELTO_ASSIGN_OR_RETURN(UniqueFd dir, OpenDirBeneath(root, folder, true, options.dir_mode));
  return WriteFileAt(dir.get(), name, data, shown, options);
}

Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options) {
  const std::size_t slash = path.rfind('/');
  // "f" gives folder ".", "/f" gives "/", and "a/b/f" gives "a/b".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return Fail(FsFailure("open", path, errno));
  return WriteFileAt(dir.get(), name, data, path, options);
}

}  // namespace pelto::base
