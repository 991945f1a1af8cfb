#include "services/file_service.h"

#include <sys/stat.h>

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

#include "base/fs.h"
#include "binder/binder.h"
#include "logger/logger.h"
#include "services/internal/file_io.h"

namespace pelto::services {
namespace {

namespace fs = std::filesystem;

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

// The target of a valid key with links resolved, or a failure when it lies outside the
// resolved folder.
base::Result<std::string> Resolve(const std::string& base_dir, const std::string& key) {
  if (!ValidKey(key)) return base::Fail(InvalidKey(key));
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(base_dir, ec);
  if (ec) return base::Fail(InvalidKey(key));
  const fs::path target = fs::weakly_canonical(Join(base_dir, key), ec);
  if (ec) return base::Fail(InvalidKey(key));
  const std::string& b = base.native();
  const std::string& t = target.native();
  const bool inside = t == b || (t.size() > b.size() && t.starts_with(b) && (b.ends_with('/') || t[b.size()] == '/'));
  if (!inside) return base::Fail(InvalidKey(key));
  return t;
}

base::Result<base::Bytes> ReadBytes(const std::string& path) {
  auto text = internal::ReadWholeFile(path);
  if (!text) return base::Fail(text.error());
  return base::AsBytes(*text);
}

std::string Sha256Hex(std::string_view bytes) {
  auto sha = Botan::HashFunction::create_or_throw("SHA-256");
  sha->update(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return Botan::hex_encode(sha->final(), false);
}

// Creates `folder` and its missing parents with mode 0755 (less the umask).
base::Status MakeFolders(const std::string& folder) {
  for (std::size_t at = 1; at <= folder.size(); ++at) {
    if (at < folder.size() && folder[at] != '/') continue;
    const std::string prefix = folder.substr(0, at);
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return base::Fail(fmt::format("mkdir {}: {}", prefix, std::strerror(err == EEXIST ? ENOTDIR : err)));
  }
  return base::Ok();
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos || path.size() == 1 ? path : path.substr(slash + 1));
}

}  // namespace

std::string FileService::CreatePreSignedUrl(const std::string& key) const { return Join(BaseDir, key); }

std::string FileService::CreatePreSignedUrlForPreview(const std::string& key) const { return CreatePreSignedUrl(key); }

base::Status FileService::DeleteFile(const std::string& key) const { return DeleteFiles({key}); }

base::Status FileService::DeleteFiles(const std::vector<std::string>& keys) const {
  std::vector<base::Error> failures;
  for (const auto& key : keys) {
    auto target = Resolve(BaseDir, key);
    if (!target) {
      failures.push_back(target.error());
      continue;
    }
    // The entry the key names goes, not what a link there points to.
    const std::string path = Join(BaseDir, key);
    if (std::remove(path.c_str()) != 0) {
      base::Error err(fmt::format("remove {}: {}", path, std::strerror(errno)));
      logger::Printf("Failed to delete file {}: {}", path, err.message());
      failures.push_back(std::move(err));
    }
  }
  if (failures.empty()) return base::Ok();
  return base::Fail(base::Errorf("failed to delete {} files: {}", failures.size(), failures.front()));
}

base::Result<base::Bytes> FileService::GetFileByteArray(const std::string& key) const {
  auto target = Resolve(BaseDir, key);
  if (!target) return base::Fail(target.error());
  return ReadBytes(*target);
}

base::Result<std::string> FileService::GetFileContent(const std::string& key) const {
  auto target = Resolve(BaseDir, key);
  if (!target) return base::Fail(target.error());
  return internal::ReadWholeFile(*target);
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
  auto target = Resolve(BaseDir, key);
  if (!target) return base::Fail(target.error());
  const std::string hash = Sha256Hex(bytes);
  const std::string folder = fs::path(*target).parent_path().string();
  if (auto st = MakeFolders(folder); !st) {
    return base::Fail(base::Errorf("failed to create directory {}: {}", folder, st.error()));
  }
  if (auto st = internal::WriteWholeFile(*target, bytes, 0644); !st) {
    return base::Fail(base::Errorf("failed to write file {}: {}", *target, st.error()));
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
}

}  // namespace pelto::services
