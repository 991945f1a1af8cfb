#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "base/utf8.h"
#include "office/markdown/internal/images.h"
#include "office/markdown/markdown.h"

namespace pelto::office::markdown {

namespace fs = std::filesystem;

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

base::Status WriteExclusive(const base::FileSystem& files, const std::string& path, std::string_view bytes) {
  PELTO_ASSIGN_OR_RETURN(auto file, files.Open(path, {.write = true, .create = true, .exclusive = true, .perm = 0644}));
  PELTO_TRY(file->Write(bytes));
  return file->Close();
}

}  // namespace

std::string ImagesFolder() {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty() || !fs::path(config).is_absolute()) {
    std::string home = Env("HOME");
    config = home.empty() ? std::string(".") : (fs::path(home) / ".config").string();
  }
  return (fs::path(config) / "selvarin" / "images").string();
}

base::Status CreateImagesFolder(const std::string& folder, const base::FileSystem& files) {
  if (auto made = files.MkdirAll(folder, 0755); !made) {
    return base::Fail(base::Errorf("failed to create image directory: {}", made.error()));
  }
  // The folder is served to the page: readable whatever the umask (the seam has no mode
  // change, so a folder it does not hold on the disk is left as it is).
  ::chmod(folder.c_str(), 0755);
  return base::Ok();
}

base::Status ImageSaver::EnsureSubfolder() {
  if (!subfolder_.empty()) return base::Ok();
  // A readable time first, so folders sort by conversion; the random tail makes the
  // name unique, and mkdtemp creates it exclusively (on the real disk: the file-system seam
  // has no exclusive folder creation).
  std::time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string path = (fs::path(folder_) / fmt::format("{}-XXXXXX", stamp)).string();
  if (::mkdtemp(path.data()) == nullptr) return base::Fail(fmt::format("mkdir {}: {}", path, std::strerror(errno)));
  ::chmod(path.c_str(), 0755);
  subfolder_ = fs::path(path).filename().string();
  return base::Ok();
}

base::Result<ImageSaver::Saved> ImageSaver::Save(const Image& image) {
  ++counter_;
  if (image.source.empty()) return base::Fail("image has no source path");
  auto bytes = package_.Bytes(image.source);
  if (!bytes) {
    return base::Fail(base::Errorf("failed to read image data: {}", base::Error(fmt::format("missing part {}", image.source))));
  }
  // Only formats we recognise from the bytes name a file; a name or type given inside
  // the document never becomes part of a path.
  if (image.format.empty()) {
    return base::Fail(base::Errorf("failed to read image data: {}",
                                   base::Error(fmt::format("{}: unrecognised image format", image.source))));
  }
  Saved saved{.file_name = fmt::format("image{}.{}", counter_, image.format), .link_path = {}};
  auto written = EnsureSubfolder();
  if (written) written = WriteExclusive(fs_, (fs::path(folder_) / subfolder_ / saved.file_name).string(), *bytes);
  if (!written) return base::Fail(base::Errorf("failed to write image to directory: {}", written.error()));
  saved.link_path = subfolder_ + "/" + saved.file_name;
  return saved;
}

std::string ImageLink(std::string_view url_base, const ImageSaver::Saved& saved) {
  return fmt::format("{}/images/{}", url_base, saved.link_path);
}

std::string Stem(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.rfind('.');
  return std::string(dot == std::string_view::npos ? base : base.substr(0, dot));
}

}  // namespace pelto::office::markdown
