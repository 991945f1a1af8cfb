#include "services/file_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <memory>

#include <botan/hash.h>
#include <botan/hex.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include "base/beneath.h"
#include "base/fs.h"
#include "binder/binder.h"
#include "logger/logger.h"

namespace pelto::services {
namespace {

std::string Slashed(std::string_view key) {
  std::string slashed(key);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  return slashed;
}

std::string Join(const std::string& base, std::string_view key) { return pelto::base::CleanPath(base + "/" + Slashed(key)); }

base::Error InvalidKey(const std::string& key) { return base::Error(fmt::format("invalid local file path: {}", key)); }

bool ValidKey(const std::string& key) {
  if (key.empty()) return false;
  const std::string cleaned = base::CleanPath(Slashed(key));
  return cleaned.front() != '/' && cleaned.find(':') == std::string::npos &&
         cleaned.find("..") == std::string::npos;
}

// The modes the page's uploads are given, folders and files.
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kFileMode = 0644;

base::Result<base::Bytes> ReadBytes(const std::string& path) {
  auto text = base::RealFileSystem().ReadFile(path);
  if (!text) return base::Fail(text.error());
  return base::AsBytes(*text);
}

// The key as a path relative to the folder, or the refusal of an invalid key.
base::Result<std::string> Relative(const std::string& key) {
  if (!ValidKey(key)) return base::Fail(InvalidKey(key));
  return base::CleanPath(Slashed(key));
}

bool LeadsOut(const base::Error& err) {
  const base::FsError* fs_err = err.As<base::FsError>();
  return fs_err != nullptr && fs_err->code == EXDEV;
}

// A path that leads out of the folder (through a link) reads as an invalid key.
base::Error Refusal(const std::string& key, base::Error err) {
  return LeadsOut(err) ? InvalidKey(key) : err;
}

// The file a key names, opened beneath the folder's descriptor: a folder swapped for a
// link while the path is walked cannot lead out, and a FIFO or device is refused
// before it could block the read.
base::Result<std::string> ReadBeneath(const std::string& base_dir, const std::string& key) {
  PELTO_ASSIGN_OR_RETURN(std::string rel, Relative(key));
  auto text = base::ReadFileBeneath(base_dir, rel);
  if (!text) return base::Fail(Refusal(key, text.error()));
  return text;
}

std::string Sha256Hex(std::string_view bytes) {
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return Botan::hex_encode(sha->final(), false);
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

}  // namespace

std::string FileService::CreatePreSignedUrl(const std::string& key) const { return Join(base_dir, key); }

std::string FileService::CreatePreSignedUrlForPreview(const std::string& key) const { return CreatePreSignedUrl(key); }

base::Status FileService::DeleteFile(const std::string& key) const { return DeleteFiles({key}); }

base::Status FileService::DeleteFiles(const std::vector<std::string>& keys) const {
  std::vector<base::Error> failures;
  for (const auto& key : keys) {
    auto rel = Relative(key);
    if (!rel) {
      failures.push_back(rel.error());
      continue;
    }
    const std::string path = Join(base_dir, key);
    // The entry the key names goes, not what a link there points to; its folder is
    // opened beneath the files folder, so a swapped link cannot point the removal out.
    const std::size_t slash = rel->rfind('/');
    const std::string folder = slash == std::string::npos ? "" : rel->substr(0, slash);
    const std::string name = slash == std::string::npos ? *rel : rel->substr(slash + 1);
    auto dir = base::OpenDirBeneath(base_dir, folder, false);
    if (!dir) {
      failures.push_back(Refusal(key, dir.error()));
      continue;
    }
    // A link whose target lies outside is refused as reads refuse it, though only the
    // link itself would go.
    struct stat st {};
    if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      auto file = base::OpenFileBeneath(base_dir, *rel);
      if (!file && LeadsOut(file.error())) {
        failures.push_back(InvalidKey(key));
        continue;
      }
    }
    int rc = name == "." ? (errno = EINVAL, -1) : ::unlinkat(dir->get(), name.c_str(), 0);
    if (rc != 0 && errno == EISDIR) rc = ::unlinkat(dir->get(), name.c_str(), AT_REMOVEDIR);
    if (rc != 0) {
      base::Error err(fmt::format("remove {}: {}", path, std::strerror(errno)));
      logger::Printf("Failed to delete file {}: {}", path, err.message());
      failures.push_back(std::move(err));
    }
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Errorf("failed to delete {} files: {}", failures.size(), failures.front()));
}

base::Result<base::Bytes> FileService::GetFileByteArray(const std::string& key) const {
  PELTO_ASSIGN_OR_RETURN(std::string text, ReadBeneath(base_dir, key));
  return base::AsBytes(text);
}

base::Result<std::string> FileService::GetFileContent(const std::string& key) const {
  return ReadBeneath(base_dir, key);
}

std::string FileService::GetKeyFromFullUrl(const std::string& text) const {
  if (text.find("://") == std::string::npos) return text;
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), &curl_url_cleanup);
  if (!url) return "";
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* path = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(url.get(), CURLUPART_PATH, &path, CURLU_URLDECODE);
  if (rc != CURLUE_OK) {
    logger::Printf("Failed to parse URL {}: {}", text, curl_url_strerror(rc));
    return "";
  }
  std::string key(path);
  curl_free(path);
  if (key.starts_with('/')) key.erase(0, 1);
  return key;
}

std::string FileService::GetFullFileUrl(const std::string& text) const {
  if (text.empty()) return "";
  return GetKeyFromFullUrl(text);
}

base::Status FileService::UploadContent(const std::string& path, const std::string& /*content*/) const {
  logger::Printf("UploadContent not implemented for path: {}", path);
  return base::Fail("uploadContent not implemented");
}

base::Result<base::Bytes> FileService::ReadFileFromAbsolutePath(const std::string& path) const {
  if (path.empty() || path.front() != '/') return base::Fail(fmt::format("path must be absolute: {}", path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return base::Fail(fmt::format("file does not exist: {}", path));
  return ReadBytes(path);
}

base::Result<std::string> FileService::UploadMedia(const std::string& key, const base::Json& data) const {
  if (!data.is_string()) return base::Fail(fmt::format("unsupported buffer type: {}", data.type_name()));
  auto bytes = base::Base64Decode(data.get_ref<const std::string&>());
  if (!bytes) return base::Fail(base::Errorf("failed to decode base64 data: {}", bytes.error()));
  return UploadMedia(key, base::AsText(*bytes));
}

base::Result<std::string> FileService::UploadMedia(const std::string& key, std::string_view bytes) const {
  PELTO_ASSIGN_OR_RETURN(std::string rel, Relative(key));
  const std::string hash = Sha256Hex(bytes);
  const std::size_t slash = rel.rfind('/');
  const std::string folder_rel = slash == std::string::npos ? "" : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string folder = Join(base_dir, folder_rel);
  const std::string target = Join(base_dir, rel);
  if (auto st = base::RealFileSystem().MkdirAll(base_dir, kFolderMode); !st) {
    return base::Fail(base::Errorf("failed to create directory {}: {}", folder, st.error()));
  }
  auto dir = base::OpenDirBeneath(base_dir, folder_rel, true, kFolderMode);
  if (!dir) {
    if (base::Error err = Refusal(key, dir.error()); err.message() != dir.error().message()) return base::Fail(err);
    return base::Fail(base::Errorf("failed to create directory {}: {}", folder, dir.error()));
  }
  // Written whole beside the old file and renamed over it: a write that fails (a full
  // disk) leaves the old file as it was.
  if (auto st = base::WriteFileAt(dir->get(), name, bytes, target, {.file_mode = kFileMode, .dir_mode = kFolderMode, .write = {}});
      !st) {
    return base::Fail(base::Errorf("failed to write file {}: {}", target, st.error()));
  }
  logger::Printf("File uploaded successfully: {} (size: {} bytes, hash: {})", BaseName(Slashed(key)), bytes.size(), hash);
  return key;
}

void BindFileService(binder::Binder& b, FileService* service) {
  using S = FileService;
  b.Service("pelto/services.FileService", service)
      .Method("CreatePreSignedUrl", &S::CreatePreSignedUrl)
      .Method("CreatePreSignedUrlForPreview", &S::CreatePreSignedUrlForPreview)
      .Method("DeleteFile", &S::DeleteFile)
      .Method("DeleteFiles", &S::DeleteFiles)
      .Method("GetFileByteArray", &S::GetFileByteArray)
      .Method("GetFileContent", &S::GetFileContent)
      .Method("GetFullFileUrl", &S::GetFullFileUrl)
      .Method("GetKeyFromFullUrl", &S::GetKeyFromFullUrl)
      .Method("UploadContent", &S::UploadContent)
      .Method("ReadFileFromAbsolutePath", &S::ReadFileFromAbsolutePath)
      .Method("UploadMedia", static_cast<base::Result<std::string> (S::*)(const std::string&, const base::Json&) const>(
                                 &S::UploadMedia));
  // Path arithmetic on the key, nothing read. The URL readers log a key they cannot
  // parse, so they stay with the workers.
  b.MarkNonBlocking("pelto/services.FileService.CreatePreSignedUrl");
  b.MarkNonBlocking("pelto/services.FileService.CreatePreSignedUrlForPreview");
}

}  // namespace pelto::services
