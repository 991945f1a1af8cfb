// File ingestion: one file on disk becomes a `files` row (and, for a shared request, a
// `global_files` row keyed by the SHA-256 of its content), a `documents` row with its
// Markdown, and then chunks with vectors at once (text documents, through a retrieval
// processor of its own) or a background enrichment task (images and videos, through the
// enrichment pool). DeleteFile removes a file with everything derived from it.
//
// ProcessFile and DeleteFile run in the caller's task under the caller's context.
// DeleteFile commits the removal of the rows (chunks, documents, file) before it removes
// the stored copy and the vectors, so a failed transaction leaves everything as it was;
// a copy or vectors that cannot be removed afterwards are logged and left as orphans
// that nothing reads. The copy is removed only when its path, with links resolved, lies
// below the files folder.
//
// Thread safety: every member may be called from any thread; the models may be set while
// enrichment tasks read them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "services/enrichment_pool.h"

namespace pelto::base {
class FileSystem;
class TimeSource;
}  // namespace pelto::base
namespace pelto::database {
class Pool;
}
namespace pelto::orvane {
class LanguageModel;
class Provider;
namespace llamalib {
class Service;
}
namespace providers::llama_embed {
class Embedder;
}
}  // namespace pelto::orvane
namespace pelto::whisper {
class Service;
}
namespace pelto::types {
struct FileDocument;
}

namespace pelto::services {

class DuckDBStore;
class FileLoader;
class RAGProcessor;
using Embedder = orvane::providers::llama_embed::Embedder;

// An optional source of image descriptions that, when set, is asked before the runtime's
// vision slot. Safe to call from several threads at once.
class VisionProvider {
 public:
  virtual ~VisionProvider() = default;
  virtual base::Result<std::string> ProcessImage(const base::Ctx& ctx, const std::string& image_path,
                                                 std::string_view prompt, int max_tokens) = 0;
};

class FileProcessorService;
// Fills the pool's task bodies once the service exists (they call back into it).
using EnrichmentBinder = std::function<void(FileProcessorService& service, EnrichmentPoolOptions& options)>;

struct ProcessFileRequest {
  std::string file_path{};
  std::string filename{};
  std::string source{};  // empty: none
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
PELTO_JSON(ProcessFileResponse, PELTO_FIELD(FileID, "fileId"), PELTO_FIELD(DocumentID, "documentId"),
           PELTO_FIELD(ChunkIDs, "chunkIds", base::kOmitEmpty),
           PELTO_FIELD(GlobalFileID, "globalFileId", base::kOmitEmpty),
           PELTO_FIELD(Processing, "processing", base::kOmitEmpty))

struct FileProcessorConfig {
  std::shared_ptr<database::Pool> db{};
  std::shared_ptr<FileLoader> loader{};
  std::shared_ptr<DuckDBStore> store{};     // may be null
  std::shared_ptr<Embedder> embedder{};     // may be null (no vector search)
  std::shared_ptr<orvane::llamalib::Service> library{};  // may be null
  std::shared_ptr<whisper::Service> whisper{};           // may be null
  // The only folder below which DeleteFile removes files.
  std::string file_base_dir{};
  // Where enrichment tasks run; null: a group of the service's own, ended with it.
  base::TaskGroup* tasks = nullptr;
  EnrichmentPoolOptions enrichment{};
  // Sets the bodies of `enrichment` over the service; none: the options' bodies as given.
  EnrichmentBinder bind_enrichment{};
  const base::FileSystem* fs = nullptr;    // null: the real one
  const base::TimeSource* time = nullptr;  // null: the system clock
};

class FileProcessorService {
 public:
  explicit FileProcessorService(FileProcessorConfig config);
  ~FileProcessorService();
  FileProcessorService(const FileProcessorService&) = delete;
  FileProcessorService& operator=(const FileProcessorService&) = delete;

  // Errors: "failed to calculate file hash: %w", "failed to get file info: %w",
  // "failed to create global file: %w", "failed to create file: %w", "failed to save file
  // metadata: %w", "failed to create document: %w", "failed to save document: %w".
  // Retrieval failures are logged, never returned.
  base::Result<ProcessFileResponse> ProcessFile(const base::Ctx& ctx, const ProcessFileRequest& request);
  // An id without a row succeeds at once. Errors: "failed to get file: %w", "failed to
  // begin transaction: %w", "failed to delete chunks: %w", "failed to delete documents:
  // %w", "failed to delete file: %w", "failed to commit transaction: %w".
  base::Status DeleteFile(const base::Ctx& ctx, const std::string& file_id);

  void SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model);
  void SetVLProvider(std::shared_ptr<VisionProvider> provider);
  std::shared_ptr<orvane::LanguageModel> LanguageModel() const;
  std::shared_ptr<VisionProvider> VLProvider() const;

  // Appends `text` to the content of the file's first document, waiting up to 10 s
  // (sleeps of 100 ms, 200 ms, ...) for the document to exist. Errors: "failed to get
  // document by file ID on attempt %d: %w", "failed to get document by file ID after
  // multiple attempts: %w", "failed to update document: %w".
  base::Status AppendContentToDocument(const base::Ctx& ctx, const std::string& file_id, std::string_view text);

  const std::shared_ptr<RAGProcessor>& Processor() const { return rag_; }
  const std::shared_ptr<orvane::llamalib::Service>& Library() const { return config_.library; }
  const std::shared_ptr<whisper::Service>& Whisper() const { return config_.whisper; }
  EnrichmentPool& Enrichment() { return *pool_; }
  const std::string& FileBaseDir() const { return config_.file_base_dir; }
  const std::shared_ptr<database::Pool>& DB() const { return config_.db; }
  const base::TimeSource& Time() const { return *time_; }

 private:
  base::Result<std::pair<std::string, std::string>> SaveFileMetadata(const base::Ctx& ctx, const std::string& file_type,
                                                                     const ProcessFileRequest& request);
  void RemoveStoredCopy(const std::string& url);

  // The clean-up model and the vision provider under their lock (file_processor.cpp).
  struct Models;

  FileProcessorConfig config_;
  const base::FileSystem* fs_;
  const base::TimeSource* time_;
  std::shared_ptr<RAGProcessor> rag_;
  std::unique_ptr<Models> models_;
  std::unique_ptr<base::TaskGroup> own_tasks_;  // when the config names no group
  std::unique_ptr<EnrichmentPool> pool_;
};

// The lower-case hexadecimal SHA-256 of the file's bytes, read as a stream; the open or
// read failure unchanged ("open <path>: <reason>").
base::Result<std::string> CalculateFileHash(const std::string& path);
// The file's size in bytes.
base::Result<std::int64_t> GetFileInfo(const base::FileSystem& fs, const std::string& path);
// The `documents.metadata` text of a loaded document: its file facts with alphabetical
// keys, times in RFC 3339 with the local offset ("0001-01-01T00:00:00Z" when unset).
std::string DocumentMetadataJson(const types::FileDocument& doc);
// The `documents.pages` text: the JSON array of the pages, "null" when there are none.
std::string DocumentPagesJson(const types::FileDocument& doc);

}  // namespace pelto::services
