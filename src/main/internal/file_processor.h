// The file import service: copies a file from anywhere on the user's disk into the
// uploads folder of the files folder and hands the copy to file ingestion. Bound to the
// page as "main.FileProcessorService"; the files-dropped handler imports through it.
//
// Holds no lock of its own: calls may run at once, each on a copy of its own. The
// clean-up model may be set at any time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "binder/binder.h"

namespace pelto::orvane {
class LanguageModel;
}

namespace pelto::main {

// What the file ingestion service takes and gives (the knowledge-base subsystem
// implements Ingestion).
struct ProcessFileRequest {
  std::string file_path{};
  std::string filename{};
  std::string source{};
  bool enable_rag = false;
  bool is_shared = false;
};

struct ProcessFileResponse {
  std::string FileID{};
  std::string DocumentID{};
  std::vector<std::string> ChunkIDs{};
  std::string GlobalFileID{};
  bool Processing = false;
};

class Ingestion {
 public:
  virtual ~Ingestion() = default;
  virtual base::Result<ProcessFileResponse> ProcessFile(const base::Ctx& ctx, const ProcessFileRequest& request) = 0;
  virtual base::Status DeleteFile(const base::Ctx& ctx, const std::string& file_id) = 0;
  // The clean-up model for text extracted from images and videos (null: none).
  virtual void SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model) = 0;
};

struct ProcessFileFromPathResponse {
  std::string FileID{};
  std::string DocumentID{};
  std::vector<std::string> ChunkIDs{};
  std::string GlobalFileID{};
  bool Processing = false;
  std::string RelativeURL{};
  std::string Filename{};
};
PELTO_JSON(ProcessFileFromPathResponse, PELTO_FIELD(FileID, "fileId"), PELTO_FIELD(DocumentID, "documentId"),
           PELTO_FIELD(ChunkIDs, "chunkIds", base::kOmitEmpty),
           PELTO_FIELD(GlobalFileID, "globalFileId", base::kOmitEmpty),
           PELTO_FIELD(Processing, "processing", base::kOmitEmpty), PELTO_FIELD(RelativeURL, "relativeUrl"),
           PELTO_FIELD(Filename, "filename"))

// Milliseconds since the Unix epoch; replaceable in tests.
using MillisClock = std::function<std::int64_t()>;

class FileProcessorService {
 public:
  // `processor` may be null when this build has no file ingestion: imports then fail
  // before anything is copied.
  FileProcessorService(std::shared_ptr<Ingestion> processor, std::string file_base_dir, MillisClock clock = {});

  // Imports the file at an absolute path. Errors: "path must be absolute: %s",
  // "file does not exist: %s", "failed to create directory %s: %w", "failed to open
  // source file: %w", "failed to create destination file: %w", "failed to copy file:
  // %w", "failed to process file: %w".
  // A copy cut short by `ctx` is removed: "failed to copy file: context canceled".
  base::Result<ProcessFileFromPathResponse> ProcessFileFromPath(const base::Ctx& ctx, std::string path);
  // Deletes every file by id, also after a failure; the error names each id that
  // could not be deleted.
  base::Status RemoveFiles(const base::Ctx& ctx, std::vector<std::string> ids);
  void SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model);

 private:
  std::shared_ptr<Ingestion> processor_;
  std::string file_base_dir_;
  MillisClock clock_;
};

// "/files/" followed by the relative path with each segment percent-encoded (all but
// RFC 3986's unreserved characters), so names with "#", "?", "%", blanks or non-ASCII
// letters load as they are.
std::string FilesUrl(std::string_view relative_path);

// Binds "main.FileProcessorService" (ProcessFileFromPath, RemoveFiles, SetLanguageModel).
void BindService(binder::Binder& b, FileProcessorService* s);

}  // namespace pelto::main
