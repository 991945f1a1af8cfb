// The local file-system service: the page's and the agent's hands on the user's machine.
//
// Paths are taken as the caller gives them, absolute or relative to the working folder;
// there is no root and no access check. Files go through the injected file system, so
// tests can make entries unreadable and writes fail.
//
// Commands run through "/bin/sh -c", each in a process group of its own, with standard
// input from /dev/null. In the foreground the call waits and captures standard output and
// error as one interleaved text; a context that ends (the page dropped the call) kills the
// group. In the background the command is kept under a "shell_<n>" id known only to this
// instance; it outlives the call that started it and ends when it finishes, when
// KillCommand kills its group, or when the service is destroyed. Files and folders are
// opened with "xdg-open <path>", the path passed as one argument, never through a shell.
//
// Files are read whole up to kMaxReadFileBytes (ReadFile, ReadFiles, EditFile, GrepContent):
// a larger file fails with "read <path>: file is larger than <n> bytes" (GrepContent skips
// it), and anything that is not a regular file (a FIFO, /dev/zero, a socket) is refused
// before a read could block or run forever: "read <path>: not a regular file".
//
// Methods may be called from several threads at once; only the table of background
// shells is locked, so concurrent writes to one file are not coordinated.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/fs.h"
#include "localfs/records.h"

namespace pelto::localfs {

inline constexpr base::Sentinel kErrShellNotFound{"shell command not found"};
// The largest file read whole: 64 MiB.
inline constexpr std::size_t kMaxReadFileBytes = std::size_t{64} << 20;
inline constexpr base::Sentinel kErrOldStringNotFound{"old_string not found in file"};

// A filled result record together with the call's error, for the methods whose callers
// read both: the page receives only the error when there is one.
template <typename T>
struct Outcome {
  T value{};
  std::optional<base::Error> error{};

  base::Result<T> ToResult() const {
    if (error) return base::Fail(*error);
    return value;
  }
};

struct ServiceOptions {
  const base::FileSystem* fs = &base::RealFileSystem();
  // Background-shell ids are read from it.
  const base::TimeSource* clock = &base::SystemTime();
  // Opens a file or a folder with the desktop's default program.
  std::string launcher = "xdg-open";
  // Files larger than this are not read (tests make it small).
  std::size_t max_read_bytes = kMaxReadFileBytes;
};

class Service {
 public:
  explicit Service(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // --- files ---
  base::Result<std::vector<LocalFileItem>> ListFiles(const base::Ctx& ctx, const ListLocalFileParams& p) const;
  base::Result<LocalReadFileResult> ReadFile(const base::Ctx& ctx, const LocalReadFileParams& p) const;
  std::vector<LocalReadFileResult> ReadFiles(const base::Ctx& ctx, const LocalReadFilesParams& p) const;
  Outcome<WriteFileResult> WriteFile(const base::Ctx& ctx, const WriteLocalFileParams& p) const;
  Outcome<EditLocalFileResult> EditFile(const base::Ctx& ctx, const EditLocalFileParams& p) const;
  // Null when nothing matches.
  std::optional<std::vector<LocalFileItem>> SearchFiles(const base::Ctx& ctx, const LocalSearchFilesParams& p) const;
  std::vector<LocalMoveFilesResultItem> MoveFiles(const base::Ctx& ctx, const MoveLocalFilesParams& p) const;
  Outcome<RenameLocalFileResult> RenameFile(const base::Ctx& ctx, const RenameLocalFileParams& p) const;
  GrepContentResult GrepContent(const base::Ctx& ctx, const GrepContentParams& p) const;
  base::Result<GlobFilesResult> GlobFiles(const base::Ctx& ctx, const GlobFilesParams& p) const;

  // --- commands ---
  Outcome<RunCommandResult> RunCommand(const base::Ctx& ctx, const RunCommandParams& p);
  Outcome<GetCommandOutputResult> GetCommandOutput(const base::Ctx& ctx, const GetCommandOutputParams& p) const;
  Outcome<KillCommandResult> KillCommand(const base::Ctx& ctx, const KillCommandParams& p);

  // --- launchers ---
  base::Status OpenFile(const base::Ctx& ctx, const OpenLocalFileParams& p) const;
  base::Status OpenFolder(const base::Ctx& ctx, const OpenLocalFolderParams& p) const;
  base::Status OpenFileOrFolder(const base::Ctx& ctx, const std::string& path, bool is_folder) const;

 private:
  struct Shell;
  // The background shells by id and the lock over them (commands.cpp).
  struct Shells;
  base::Status Launch(const base::Ctx& ctx, const std::string& path) const;

  ServiceOptions options_;
  std::unique_ptr<Shells> shells_;
};

// The content type of a path by the extension of its last element ("/" or "\" separated),
// "application/octet-stream" when unknown.
std::string ContentType(std::string_view path);

// A Windows file time (100 ns intervals since 1601-01-01 UTC) as an instant.
std::chrono::system_clock::time_point FromWindowsFileTime(std::uint64_t ticks);

}  // namespace pelto::localfs
