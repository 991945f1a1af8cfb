/*
 * Reads a whole regular file into a string and turns each failure into an error that names the
 * operation, the path and the system's reason. The descriptor is owned by a small guard, so every
 * early return closes it.
 */
#include "services/internal/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace pelto::services::internal {
namespace {

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

}  // namespace

base::Result<std::string> ReadWholeFile(const std::string& path) {
  // Opened without waiting, so that a FIFO or a device is refused before a read blocks.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Opening a socket file, for one, fails with ENXIO; it gets the same wording as the other
  // non-regular files below.
  if (fd.get() < 0 && errno == ENXIO) return base::Fail(base::Error(fmt::format("open {}: not a regular file", path)));
  if (fd.get() < 0) return base::Fail(PathError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::Fail(PathError("stat", path, errno));
  // A folder opens for reading without error, so it is caught here and reported as a failed read.
  if (S_ISDIR(st.st_mode)) return base::Fail(PathError("read", path, EISDIR));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Error(fmt::format("open {}: not a regular file", path)));
  // The file is known to be regular now, so reads go back to ordinary blocking mode.
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::string out;
  // The size is a hint only: a file may grow or shrink while it is read.
  out.reserve(st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return base::Fail(PathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace pelto::services::internal
