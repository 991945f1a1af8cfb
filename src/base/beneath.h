// Files beneath a folder the program confines paths to, and files replaced whole.
//
// A path below the folder is opened relative to the folder's descriptor, never checked
// by name and reopened: `openat2` with RESOLVE_BENEATH where the kernel has it, else a
// walk that opens one component at a time with O_NOFOLLOW and resolves each link itself,
// only while it stays inside (an absolute link may name the folder by the path it was
// given or by its real path). A folder swapped for a link during the walk can therefore
// not lead out. Anything that is not a regular file (a FIFO, a device, a socket) is
// refused before a read could block: the file is opened O_NONBLOCK and checked with
// fstat.
//
// A file is written whole into a temporary file in its own folder, synced and renamed
// over the old one; on any failure the temporary file is removed and the old file stays
// as it was. A replaced file keeps its permission bits.
//
// Failures read as "<operation> <path>: <reason>" with an FsError detail (see fs.h);
// the path is the folder joined with the relative path. A path that leads outside the
// folder fails with EXDEV, a file that is not a regular file with "not a regular file"
// and EINVAL, a file over a read cap with "file is larger than <n> bytes" and EFBIG.
//
// Every function is safe to call from several threads.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "base/unique_fd.h"

namespace pelto::base {

struct OpenedFile {
  UniqueFd fd;  // open for reading, blocking
  std::uint64_t size = 0;
};

// Opens the regular file `relative` ("/"-separated; "." and empty parts skipped, ".."
// allowed while it stays inside) beneath `root` for reading.
Result<OpenedFile> OpenFileBeneath(const std::string& root, std::string_view relative);

// The whole file, refused with EFBIG when it holds more than `max_bytes`.
Result<std::string> ReadFileBeneath(const std::string& root, std::string_view relative,
                                    std::size_t max_bytes = kNoReadLimit);

struct WriteOptions {
  mode_t file_mode = 0600;  // a new file (less the umask); a replaced file keeps its own
  mode_t dir_mode = 0700;   // folders made on the way (less the umask)
  // The one write of the file's bytes, replaceable so that a test can fail it part way
  // as a full disk does; ::write when empty.
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
};

// The folder `relative` beneath `root`, opened for use as the folder of *at calls;
// missing folders are made when `create` is set.
Result<UniqueFd> OpenDirBeneath(const std::string& root, std::string_view relative, bool create,
                                mode_t dir_mode = 0700);

// Replaces (or creates) the file `name` of the open folder `dir` with `data`. `shown` is
// the path failures name. A link at `name` is replaced, never written through.
Status WriteFileAt(int dir, std::string_view name, std::string_view data, const std::string& shown,
                   const WriteOptions& options = {});

// OpenDirBeneath of the parent (folders made with options.dir_mode), then WriteFileAt.
Status WriteFileBeneath(const std::string& root, std::string_view relative, std::string_view data,
                        const WriteOptions& options = {});

// The same replacement for a file the program does not confine: `path`'s folder must
// exist.
Status WriteFileAtomic(const std::string& path, std::string_view data, const WriteOptions& options = {});

}  // namespace pelto::base
