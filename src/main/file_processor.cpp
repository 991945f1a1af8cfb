/*
 * Copies a file from an absolute path into the uploads folder under a time-stamped name, hands the
 * copy to ingestion and returns its ids with a URL for the page. The path and the ingestion object
 * are checked before anything is created, so those failures leave the disk untouched, and a copy
 * that breaks off is unlinked. Removal and the language model go through to the same ingestion
 * object, which may be null. The binder makes import and removal callable by name.
 */
#include "main/internal/file_processor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "base/unique_fd.h"
#include "logger/logger.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

// The error number is a parameter because two callers have no errno to report: they pass EEXIST
// once the names run out and EIO for a write that returns 0.
base::Error Errno(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// Creates the copy without ever replacing a file: another import may have made a copy
// of the same name in the same millisecond, so a taken name moves on to the next one.
base::Result<std::pair<std::string, int>> CreateExclusive(const std::string& dir, std::int64_t millis,
                                                          const std::string& base) {
  // Stamps run from millis to millis + 999: with 1700000000123 taken, the next try is
  // 1700000000124. O_EXCL makes test and creation one step. The caller owns the returned
  // descriptor.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::string name = fmt::format("{}-{}", millis + attempt, base);
    std::string path = (fs::path(dir) / name).string();
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair<std::string, int>{name, fd};
    if (errno != EEXIST) return base::Fail(Errno("open", path, errno));
  }
  return base::Fail(Errno("open", (fs::path(dir) / fmt::format("{}-{}", millis, base)).string(), EEXIST));
}

// Creates `dir` and its missing parents with `mode` (less the umask). A folder that exists
// keeps its mode: the user may have narrowed it on purpose.
std::error_code MakeFolders(const fs::path& dir, mode_t mode) {
  fs::path at;
  // Goes from the first part down, so a parent is there before mkdir is asked for its child.
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), mode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  }
  std::error_code ec;
  // mkdir also answers EEXIST for a plain file of that name, so passing the loop does not yet
  // prove that dir is a folder.
  if (!fs::is_directory(dir, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

}  // namespace

// Encodes segment by segment and keeps the slashes between them: "uploads/1-a b" becomes
// "/files/uploads/1-a%20b". An empty path gives "/files/".
std::string FilesUrl(std::string_view relative_path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "/files/";
  bool first = true;
  while (true) {
    auto slash = relative_path.find('/');
    std::string_view seg = relative_path.substr(0, slash);
    if (!first) out.push_back('/');
    first = false;
    for (unsigned char c : seg) {
      // isalnum depends on the C locale and may accept bytes above 0x7F. The second test keeps
      // those encoded, so a UTF-8 é comes out as %C3%A9.
      if (std::isalnum(c) != 0 && c < 0x80) {
        out.push_back(static_cast<char>(c));
      } else if (c == '-' || c == '.' || c == '_' || c == '~') {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        // The high half comes first: '#' is 0x23, which gives %23.
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    if (slash == std::string_view::npos) break;
    relative_path.remove_prefix(slash + 1);
  }
  return out;
}

FileProcessorService::FileProcessorService(std::shared_ptr<Ingestion> processor, std::string file_base_dir,
                                           MillisClock clock)
    : processor_(std::move(processor)), file_base_dir_(std::move(file_base_dir)), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return base::UnixMillis(); };
}

base::Result<ProcessFileFromPathResponse> FileProcessorService::ProcessFileFromPath(const base::Ctx& ctx, std::string path) {
  if (path.empty() || path.front() != '/') return base::Fail(fmt::format("path must be absolute: {}", path));
  struct stat st {};
  // Other stat errors, such as a missing right on a parent, are not called "does not exist"; they
  // are left for open below to report.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return base::Fail(fmt::format("file does not exist: {}", path));
  if (!processor_) {
    return base::Fail(base::Errorf("failed to process file: {}", base::Error("file ingestion is not part of this build")));
  }

  std::string base = fs::path(path).filename().string();
  fs::path uploads = fs::path(file_base_dir_) / "uploads";
  if (std::error_code ec = MakeFolders(uploads, 0755)) {
    return base::Fail(base::Errorf("failed to create directory {}: {}", uploads.string(),
                                   base::Error(fmt::format("mkdir {}: {}", uploads.string(), ec.message()))));
  }

  // Opened before the destination is created, so an unreadable source leaves no empty copy.
  base::UniqueFd src(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) return base::Fail(base::Errorf("failed to open source file: {}", Errno("open", path, errno)));

  auto created = CreateExclusive(uploads.string(), clock_(), base);
  if (!created) return base::Fail(base::Errorf("failed to create destination file: {}", created.error()));
  base::UniqueFd dst(created->second);
  std::string rel = "uploads/" + created->first;
  std::string dest = (fs::path(file_base_dir_) / rel).string();

  std::int64_t copied = 0;
  char buf[128 * 1024];
  for (;;) {
    ssize_t n = ::read(src.get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    // The context is looked at after each completed read, the one at end of file included. A
    // cancel during the last write therefore still drops the copy instead of passing it on.
    base::Error failure;
    bool failed = false;
    if (n < 0) {
      failed = true;
      failure = Errno("read", path, errno);
    } else if (auto done = ctx.err()) {
      failed = true;
      failure = *done;
    }
    // write may take less than asked: if 100 of 300 bytes go out, off becomes 100 and the next
    // call sends the other 200. At end of file n is 0 and the loop is skipped.
    for (ssize_t off = 0; !failed && off < n;) {
      ssize_t w = ::write(dst.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      // Zero counts as a failure as well, since off would stand still and the loop might not end.
      if (w <= 0) {
        failed = true;
        failure = Errno("write", dest, w < 0 ? errno : EIO);
        break;
      }
      off += w;
    }
    if (failed) {
      // A half-written copy is never left behind to be mistaken for the file.
      ::unlink(dest.c_str());
      return base::Fail(base::Errorf("failed to copy file: {}", failure));
    }
    if (n == 0) break;
    copied += n;
  }

  logger::Info("File copied successfully", {{"filename", base}, {"destPath", rel}, {"bytes", copied}});

  // Ingestion gets the copy as both path and source, so the original may move or vanish
  // afterwards. The filename is the plain one, without the stamp.
  auto res = processor_->ProcessFile(
      ctx, {.file_path = dest, .filename = base, .source = dest, .enable_rag = true, .is_shared = false});
  if (!res) return base::Fail(base::Errorf("failed to process file: {}", res.error()));
  return ProcessFileFromPathResponse{.FileID = res->FileID,
                                     .DocumentID = res->DocumentID,
                                     .ChunkIDs = res->ChunkIDs,
                                     .GlobalFileID = res->GlobalFileID,
                                     .Processing = res->Processing,
                                     .RelativeURL = FilesUrl(rel),
                                     .Filename = base};
}

// One failure does not stop the rest; the failures are gathered into a single error. An empty list
// succeeds even when there is no ingestion object.
base::Status FileProcessorService::RemoveFiles(const base::Ctx& ctx, std::vector<std::string> ids) {
  logger::Info("RemoveFiles called", {{"count", ids.size()}});
  std::vector<std::string> failed;
  for (const auto& id : ids) {
    base::Status st = processor_ ? processor_->DeleteFile(ctx, id)
                                 : base::Status(base::Fail("file ingestion is not part of this build"));
    if (!st) {
      logger::Error("Failed to delete file", {{"id", id}, {"error", st.error()}});
      failed.push_back(fmt::format("{} ({})", id, st.error().message()));
    }
  }
  if (failed.empty()) return base::Ok();
  std::string list;
  for (const auto& f : failed) list += (list.empty() ? "" : ", ") + f;
  return base::Fail(fmt::format("failed to delete {} of {} files: {}", failed.size(), ids.size(), list));
}

// Without an ingestion object the model is dropped silently.
void FileProcessorService::SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model) {
  if (processor_) processor_->SetLanguageModel(std::move(model));
}

void BindService(binder::Binder& b, FileProcessorService* s) {
  auto svc = b.Service("main.FileProcessorService", s);
  svc.Method("ProcessFileFromPath", &FileProcessorService::ProcessFileFromPath)
      .Method("RemoveFiles", &FileProcessorService::RemoveFiles);
  // The page cannot hand over a model object; the method keeps its number and says so.
  b.Register("main.FileProcessorService.SetLanguageModel", 1, [](const base::Ctx&, const base::Json&) -> base::Result<base::Json> {
    return base::Fail("a language model cannot be set from the page");
  });
}

}  // namespace pelto::main
