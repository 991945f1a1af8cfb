// Stored files by key for the page: a key is a path relative to the files folder, with
// "/" or "\" between its parts.
//
// A key is valid when, after "\" becomes "/" and the path is cleaned lexically, it is not
// empty, not absolute, and holds no ":" and no ".." anywhere (not even inside a name).
// Reads, writes and deletions by key open the path beneath the folder's descriptor
// (base/beneath.h): links are followed only while they stay inside, even when a folder
// is swapped for a link while the path is walked, and a path that leads out is refused;
// both refusals read "invalid local file path: <key>". Reads refuse anything that is not
// a regular file ("open <path>: not a regular file") without waiting on it. Building a
// URL from a key only joins and cleans.
//
// The service holds nothing that changes; calls run concurrently and meet only in the
// file system.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::binder {
class Binder;
}

namespace pelto::services {

class FileService {
 public:
  explicit FileService(std::string dir) : base_dir(std::move(dir)) {}

  // The files folder joined with the key, cleaned; nothing is checked.
  std::string CreatePreSignedUrl(const std::string& key) const;
  std::string CreatePreSignedUrlForPreview(const std::string& key) const;

  base::Status DeleteFile(const std::string& key) const;
  // Goes on after a failure; fails with "failed to delete <n> files: <first failure>".
  // A missing file and a folder that is not empty are failures.
  base::Status DeleteFiles(const std::vector<std::string>& keys) const;

  base::Result<base::Bytes> GetFileByteArray(const std::string& key) const;
  // The file's bytes as text (the page receives invalid UTF-8 as replacement characters).
  base::Result<std::string> GetFileContent(const std::string& key) const;

  // The decoded path of a URL without its one leading "/" ("" when it cannot be parsed);
  // a text without "://" is returned as it is.
  std::string GetKeyFromFullUrl(const std::string& text) const;
  std::string GetFullFileUrl(const std::string& text) const;

  // Not supported: always fails with "uploadContent not implemented".
  base::Status UploadContent(const std::string& path, const std::string& content) const;

  // Any absolute path; the page bridge's access rules are the guard. Fails with "path
  // must be absolute: <path>" or "file does not exist: <path>".
  base::Result<base::Bytes> ReadFileFromAbsolutePath(const std::string& path) const;

  // Writes `data` (Base64 text from the page) under the key, folders created with mode
  // 0755 and a new file with 0644, and answers the key. The bytes go to a temporary file
  // beside the target, synced and renamed over it: a write that fails leaves the old
  // file whole (and its mode as it was). A link at the key is replaced, not written
  // through.
  base::Result<std::string> UploadMedia(const std::string& key, const base::Json& data) const;
  base::Result<std::string> UploadMedia(const std::string& key, std::string_view bytes) const;

  const std::string base_dir;
};

// Binds the page methods under "pelto/services.FileService".
void BindFileService(binder::Binder& b, FileService* service);

}  // namespace pelto::services
