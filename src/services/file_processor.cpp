/*
 * Turns a file on disk into database rows and, depending on its type, into chunks with vectors or
 * a queued enrichment task, and takes all of that apart again on deletion. ProcessFile loads the
 * document, writes the file row through SaveFileMetadata, then the document row, and picks one
 * follow-up by file type. Enrichment tasks run later, and AppendContentToDocument lets text
 * produced after the import be added to the stored document, waiting for that row if needed.
 * DeleteFile cancels the enrichment first, deletes the rows in one transaction, and afterwards
 * clears the disk copy, the vectors and an unused global row. The models sit behind their own lock
 * because tasks may read them while they are being replaced.
 */
#include "services/file_processor.h"

#include <fcntl.h>
#include <unistd.h>

#include <botan/hash.h>
#include <botan/hex.h>

#include <cerrno>
#include <filesystem>

#include "base/clock.h"
#include "base/fs.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_annotations.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/sqlite.h"
#include "logger/logger.h"
#include "services/file_loader.h"
#include "services/rag_processor.h"
#include "types/document.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// The limit is tested before a look-up, not during a sleep, so a sleep begun just before it may
// run past it.
constexpr auto kAppendWait = std::chrono::seconds(10);
// Multiplied by the attempt number: 100 ms after the first miss, 200 ms after the second, and so
// on.
constexpr auto kAppendStep = std::chrono::milliseconds(100);

// Finds the chunks through their documents, so it has to run while the document rows still exist.
constexpr std::string_view kDeleteChunks = "DELETE FROM chunks WHERE document_id IN (SELECT id FROM documents WHERE file_id = ?)";
constexpr std::string_view kDeleteDocuments = "DELETE FROM documents WHERE file_id = ?";

// An empty string is stored as NULL, so a column filled this way does not tell "empty" from
// "absent". A document whose loading yielded no text gets NULL content.
database::NullString TextOrNull(const std::string& s) { return s.empty() ? database::NullString{} : database::Text(s); }

// An unset time gets a fixed UTC text and skips the formatter, so the local zone has no effect on
// it.
std::string TimeText(const types::Time& t) {
  return t.IsZero() ? std::string("0001-01-01T00:00:00Z") : base::FormatRfc3339Local(t.at);
}

// The path with links resolved as far as it exists; lexically clean otherwise.
std::string Resolved(const std::string& path) {
  // The error_code overload reports failure through `ec` where the other one would throw. The
  // caller then gets a path that is cleaned as text, with its links unresolved.
  std::error_code ec;
  // Unlike canonical(), this accepts a path whose last parts do not exist: the existing part is
  // resolved and the rest is appended.
  auto p = std::filesystem::weakly_canonical(path, ec);
  return ec ? base::CleanPath(path) : p.string();
}

}  // namespace

// Opens the file directly and not through a base::FileSystem, so a file system set in the config
// has no influence on the hash.
base::Result<std::string> CalculateFileHash(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::FsFailure("open", path, errno));
  std::unique_ptr<Botan::HashFunction> sha;
  // The descriptor is a plain int with no owner, so the paths out of this function close it by
  // hand.
  try {
    sha = Botan::HashFunction::create_or_throw("SHA-256");
  } catch (const std::exception& e) {
    ::close(fd);
    return base::Fail(std::string("sha-256: ") + e.what());
  }
  // Reading in pieces of 64 KiB keeps memory use the same for a large file as for a small one.
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is no failure, and the same
    // read is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close() may overwrite errno.
      int err = errno;
      ::close(fd);
      return base::Fail(base::FsFailure("read", path, err));
    }
    // Zero bytes means end of file. An empty file arrives here at once and gets the hash of no
    // data.
    if (n == 0) break;
    sha->update(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n));
  }
  ::close(fd);
  // The `false` asks for lower-case digits. The text serves as a database key, so a change of case
  // would stop it from matching stored rows.
  return Botan::hex_encode(sha->final(), false);
}

// Goes through `fs`, so a substitute file system sees this call; a Stat failure is passed on
// unchanged.
base::Result<std::int64_t> GetFileInfo(const base::FileSystem& fs, const std::string& path) {
  auto info = fs.Stat(path);
  if (!info) return base::Fail(info.error());
  return info->size;
}

std::string DocumentMetadataJson(const types::FileDocument& doc) {
  // Alphabetical keys; "error" only when the loader recorded one.
  base::Json m = base::Json::object();
  m["createdTime"] = TimeText(doc.Metadata.CreatedTime);
  if (!doc.Metadata.Error.empty()) m["error"] = doc.Metadata.Error;
  m["fileType"] = doc.Metadata.FileType;
  m["filename"] = doc.Metadata.Filename;
  m["modifiedTime"] = TimeText(doc.Metadata.ModifiedTime);
  m["source"] = doc.Metadata.Source;
  return base::Dump(m);
}

std::string DocumentPagesJson(const types::FileDocument& doc) {
  if (doc.Pages.empty()) return "null";
  return base::Dump(base::ToJson(doc.Pages));
}

// Kept out of the header so that the lock and its annotations stay private to this source. Both
// pointers start as null until a setter is called.
struct FileProcessorService::Models {
  base::Mutex mu;
  std::shared_ptr<orvane::LanguageModel> language_model PELTO_GUARDED_BY(mu);
  std::shared_ptr<VisionProvider> vl_provider PELTO_GUARDED_BY(mu);
};

FileProcessorService::FileProcessorService(FileProcessorConfig config)
    : config_(std::move(config)),
      fs_(config_.fs ? config_.fs : &base::RealFileSystem()),
      time_(config_.time ? config_.time : &base::SystemTime()),
      models_(std::make_unique<Models>()) {
  // The retrieval processor shares the database, store, loader and embedder with the service, and
  // is ready before the binder below receives `*this`.
  rag_ = NewRAGProcessor(config_.db, config_.store, config_.loader, config_.embedder);
  // A group named by the config belongs to the caller; otherwise the service creates one and keeps
  // it in own_tasks_, which the destructor looks at.
  base::TaskGroup* tasks = config_.tasks;
  if (!tasks) {
    own_tasks_ = std::make_unique<base::TaskGroup>();
    tasks = own_tasks_.get();
  }
  // Has to come before the pool is built, since the pool is handed these options with the task
  // bodies in them. The binder may store a reference to the service, but pool_ is still null here,
  // so it must not call Enrichment() yet.
  if (config_.bind_enrichment) config_.bind_enrichment(*this, config_.enrichment);
  pool_ = std::make_unique<EnrichmentPool>(tasks, config_.enrichment);
}

FileProcessorService::~FileProcessorService() {
  // Cancels and then waits up to 5 s, so that running tasks can finish while the members they call
  // back into still exist. A caller's group is not touched here.
  if (own_tasks_) {
    own_tasks_->Cancel();
    (void)own_tasks_->Join(std::chrono::seconds(5));
  }
}

void FileProcessorService::SetLanguageModel(std::shared_ptr<orvane::LanguageModel> model) {
  base::MutexLock lock(models_->mu);
  models_->language_model = std::move(model);
}

void FileProcessorService::SetVLProvider(std::shared_ptr<VisionProvider> provider) {
  base::MutexLock lock(models_->mu);
  models_->vl_provider = std::move(provider);
}

// Hands out a shared pointer copied under the lock. A task that holds it keeps its model alive
// even if SetLanguageModel replaces it midway; the next call sees the new one.
std::shared_ptr<orvane::LanguageModel> FileProcessorService::LanguageModel() const {
  base::MutexLock lock(models_->mu);
  return models_->language_model;
}

std::shared_ptr<VisionProvider> FileProcessorService::VLProvider() const {
  base::MutexLock lock(models_->mu);
  return models_->vl_provider;
}

// Loading has no failure path here: a load problem travels in the document's metadata, so an
// unsupported file still gets its rows, with an empty type and NULL content. The file row comes
// before the document row because the document stores the file's id.
base::Result<ProcessFileResponse> FileProcessorService::ProcessFile(const base::Ctx& ctx, const ProcessFileRequest& request) {
  logger::Printf("[INFO] Processing file: filename={}", request.filename);
  const types::FileDocument doc = config_.loader->LoadFile(request.file_path);

  auto saved = SaveFileMetadata(ctx, doc.FileType, request);
  if (!saved) return base::Fail(base::Errorf("failed to save file metadata: {}", saved.error()));
  // `global_id` is the content hash, or empty when the request is not shared.
  const auto& [file_id, global_id] = *saved;

  gen::Queries queries(config_.db.get());
  auto document = queries.CreateDocument(ctx, {.Title = TextOrNull(doc.Filename),
                                               .Content = TextOrNull(doc.Content),
                                               .FileType = doc.FileType,
                                               .Filename = TextOrNull(doc.Filename),
                                               .TotalCharCount = doc.TotalCharCount,
                                               .TotalLineCount = doc.TotalLineCount,
                                               .Metadata = database::Text(DocumentMetadataJson(doc)),
                                               .Pages = database::Text(DocumentPagesJson(doc)),
                                               .SourceType = "file",
                                               .Source = doc.Source,
                                               .FileID = database::Text(file_id)});
  if (!document) {
    // Two layers of wrapping give "failed to save document: failed to create document: ...", the
    // text that callers see.
    return base::Fail(base::Errorf("failed to save document: {}", base::Errorf("failed to create document: {}", document.error())));
  }
  const std::string& document_id = document->ID;

  // enable_rag travels with the task, because images and videos are queued whether or not
  // retrieval was asked for.
  const EnrichmentTask task{.file_path = request.file_path,
                            .filename = request.filename,
                            .document_id = document_id,
                            .file_id = file_id,
                            .enable_rag = request.enable_rag};
  // Images and videos are tested first, so they skip the immediate chunking below even when
  // enable_rag is set.
  if (IsImageFile(doc.FileType)) {
    logger::Printf("[INFO] Starting async image processing (hybrid OCR/VL): filename={} document_id={}", request.filename,
                   document_id);
    pool_->Submit(EnrichmentKind::kImage, task);
  } else if (IsVideoFile(doc.FileType)) {
    logger::Printf("[INFO] Starting async video understanding generation: filename={} document_id={}", request.filename,
                   document_id);
    pool_->Submit(EnrichmentKind::kVideo, task);
  } else if (request.enable_rag && CanChunkForRAG(doc.FileType)) {
    // Runs to its end in the caller's task, so on success the chunks are there when the response
    // is returned.
    auto chunks = rag_->ProcessFile(ctx, {.FilePath = request.file_path,
                                          .FileID = file_id,
                                          .DocumentID = document_id,
                                          .Filename = request.filename});
    // The file and document rows are already stored, so a retrieval failure does not turn the
    // import into an error.
    if (!chunks) {
      logger::Printf("[ERROR] Failed to process file for RAG: error={} file_id={}", chunks.error().message(), file_id);
    } else {
      logger::Printf("[INFO] RAG processing completed: file_id={} chunks={}", file_id, chunks->size());
    }
  } else if (request.enable_rag) {
    logger::Printf("[INFO] Skipping RAG processing for unsupported file type: file_type={} file_id={}", doc.FileType,
                   file_id);
  }
  // ChunkIDs and Processing keep their defaults, and the JSON form leaves empty fields out.
  return ProcessFileResponse{.FileID = file_id, .DocumentID = document_id, .GlobalFileID = global_id};
}

// Returns the new file id and the content hash. Only a shared request is hashed; otherwise the
// hash stays empty, file_hash becomes NULL and global_files is not used.
base::Result<std::pair<std::string, std::string>> FileProcessorService::SaveFileMetadata(const base::Ctx& ctx,
                                                                                        const std::string& file_type,
                                                                                        const ProcessFileRequest& request) {
  gen::Queries queries(config_.db.get());
  std::string hash;
  if (request.is_shared) {
    auto h = CalculateFileHash(request.file_path);
    if (!h) return base::Fail(base::Errorf("failed to calculate file hash: {}", h.error()));
    hash = std::move(*h);
    auto existing = queries.GetGlobalFileByHash(ctx, hash);
    // A look-up that failed for another reason than a missing row also leads to the insert, whose
    // own result then decides.
    if (!existing || existing->HashID.empty()) {
      auto size = GetFileInfo(*fs_, request.file_path);
      if (!size) return base::Fail(base::Errorf("failed to get file info: {}", size.error()));
      auto created = queries.CreateGlobalFile(
          ctx, {.HashID = hash, .FileType = file_type, .Size = *size, .Url = request.file_path});
      // Another ingestion of the same content may have inserted the row between the
      // look-up and the insert: its row serves this file as well.
      if (!created && database::IsUniqueViolation(created.error())) {
        // Only confirms that the row is there; its fields are not needed, since the hash is the
        // id. If the look-up fails, the insert's error is the one reported.
        auto winner = queries.GetGlobalFileByHash(ctx, hash);
        if (!winner) return base::Fail(base::Errorf("failed to create global file: {}", created.error()));
      } else if (!created) {
        return base::Fail(base::Errorf("failed to create global file: {}", created.error()));
      }
    }
  }
  // Shared or not, the file gets a row of its own with its own size and path, so two shared copies
  // of "abc" give two file rows over one global row.
  auto size = GetFileInfo(*fs_, request.file_path);
  if (!size) return base::Fail(base::Errorf("failed to get file info: {}", size.error()));
  auto file = queries.CreateFile(ctx, {.FileType = file_type,
                                       .FileHash = TextOrNull(hash),
                                       .Name = request.filename,
                                       .Size = *size,
                                       .Url = request.file_path,
                                       .Source = TextOrNull(request.source)});
  if (!file) return base::Fail(base::Errorf("failed to create file: {}", file.error()));
  return std::pair<std::string, std::string>{file->ID, hash};
}

// Looks the document up again and again with growing pauses, then writes the old content plus
// `text` back as one value.
base::Status FileProcessorService::AppendContentToDocument(const base::Ctx& ctx, const std::string& file_id,
                                                           std::string_view text) {
  gen::Queries queries(config_.db.get());
  const auto deadline = time_->Now() + kAppendWait;
  // Starts as "no rows" so that the check after the loop has an error to report even if no attempt
  // was made.
  base::Result<gen::Document> doc = base::Fail(base::Error(database::kErrNoRows));
  for (int attempt = 1; time_->Now() < deadline; ++attempt) {
    doc = queries.GetDocumentByFileID(ctx, database::Text(file_id));
    if (doc) break;
    // Only a missing row is worth waiting for; another database error ends the wait at once.
    if (!doc.error().Is(database::kErrNoRows)) {
      return base::Fail(base::Errorf("failed to get document by file ID on attempt {}: {}", attempt, doc.error()));
    }
    // Attempt 3 sleeps 300 ms. A sleep that fails, for instance because the context ended, stops
    // the retries.
    if (auto st = time_->Sleep(ctx, attempt * kAppendStep); !st) {
      return base::Fail(base::Errorf("failed to get document by file ID on attempt {}: {}", attempt, st.error()));
    }
  }
  if (!doc) {
    return base::Fail(base::Errorf("failed to get document by file ID after multiple attempts: {}", doc.error()));
  }
  // NULL content counts as empty, so the appended text becomes the whole content.
  std::string content = doc->Content.Valid ? doc->Content.String : "";
  content += text;
  // Title, metadata and editor data are passed back as read; only the content and the update time,
  // in milliseconds since the epoch, are new.
  auto updated = queries.UpdateDocument(ctx, {.Title = doc->Title,
                                              .Content = database::Text(std::move(content)),
                                              .Metadata = doc->Metadata,
                                              .EditorData = doc->EditorData,
                                              .UpdatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               time_->Now().time_since_epoch())
                                                               .count(),
                                              .ID = doc->ID});
  if (!updated) return base::Fail(base::Errorf("failed to update document: {}", updated.error()));
  return base::Ok();
}

base::Status FileProcessorService::DeleteFile(const base::Ctx& ctx, const std::string& file_id) {
  logger::Printf("[INFO] Deleting file: file_id={}", file_id);
  gen::Queries queries(config_.db.get());
  auto file = queries.GetFile(ctx, file_id);
  if (!file) {
    // A missing row counts as already deleted, so repeating a delete succeeds. Nothing is
    // cancelled or removed in that case.
    if (file.error().Is(database::kErrNoRows)) return base::Ok();
    return base::Fail(base::Errorf("failed to get file: {}", file.error()));
  }
  // Its enrichment would only write into a document that is about to go.
  pool_->CancelFile(file_id);

  {
    // The block ends the transaction object's life before the later queries go through the pool
    // again.
    auto tx = config_.db->Begin(ctx);
    if (!tx) return base::Fail(base::Errorf("failed to begin transaction: {}", tx.error()));
    const database::Value id[] = {file_id};
    if (auto st = (*tx)->Exec(ctx, kDeleteChunks, id); !st) {
      (void)(*tx)->Rollback();
      return base::Fail(base::Errorf("failed to delete chunks: {}", st.error()));
    }
    // Comes after the chunks, whose statement selects by these very rows.
    if (auto st = (*tx)->Exec(ctx, kDeleteDocuments, id); !st) {
      (void)(*tx)->Rollback();
      return base::Fail(base::Errorf("failed to delete documents: {}", st.error()));
    }
    // WithTx ties the generated query to this transaction; called on `queries` itself it would run
    // outside it and escape the rollback.
    if (auto st = queries.WithTx(tx->get()).DeleteFile(ctx, file_id); !st) {
      (void)(*tx)->Rollback();
      return base::Fail(base::Errorf("failed to delete file: {}", st.error()));
    }
    if (auto st = (*tx)->Commit(); !st) return base::Fail(base::Errorf("failed to commit transaction: {}", st.error()));
  }

  // The rows are gone: what follows only removes derived data nothing reads any more.
  if (!file->Url.empty()) RemoveStoredCopy(file->Url);
  if (auto st = rag_->DeleteFileVectors(ctx, file_id); !st) {
    logger::Printf("[WARN] Failed to delete vectors from DuckDB: {}", st.error().message());
  }

  // Only files imported as shared carry a hash, so the others skip the global row.
  if (file->FileHash.Valid && !file->FileHash.String.empty()) {
    const std::string& hash = file->FileHash.String;
    // Counted after the commit, so this file is no longer included. With two files over one hash,
    // the first delete finds 1 and keeps the global row, the second finds 0 and removes it.
    auto left = queries.CountFilesByHash(ctx, file->FileHash);
    if (!left) {
      logger::Printf("[WARN] Failed to count files by hash: {}", left.error().message());
    } else if (*left == 0) {
      if (auto st = queries.DeleteGlobalFile(ctx, hash); !st) {
        logger::Printf("[WARN] Failed to delete global file: {}", st.error().message());
      } else {
        logger::Printf("[INFO] Deleted global file orphan: {}", hash);
      }
    }
  }
  return base::Ok();
}

// Decides by path alone whether the copy may be removed. Every refusal or failure is logged and
// swallowed, because the rows are already gone by now.
void FileProcessorService::RemoveStoredCopy(const std::string& url) {
  logger::Printf("[DEBUG] Checking physical file deletion. DbUrl={}", url);
  const std::string cleaned = base::CleanPath(url);
  // The closing slash makes the match end at a folder boundary: with "/data/files" as base,
  // "/data/files-old/a.txt" does not match. An empty base gives an empty prefix, which the test
  // below treats as "remove nothing".
  const std::string prefix = config_.file_base_dir.empty() ? std::string() : base::CleanPath(config_.file_base_dir) + "/";
  // Links are followed on both sides, so a link inside the folder never leads a removal
  // outside it.
  const std::string base_resolved = config_.file_base_dir.empty() ? std::string() : Resolved(config_.file_base_dir) + "/";
  // The cleaned text must lie below the folder, and so must the resolved path. A link inside the
  // folder that points elsewhere passes the first test and fails the second.
  const bool inside = !prefix.empty() && !cleaned.starts_with("http") && cleaned.starts_with(prefix) &&
                      Resolved(cleaned).starts_with(base_resolved);
  if (!inside) {
    logger::Printf("[WARN] Safety check failed for path: {} (Expected prefix: {})", cleaned, prefix);
    return;
  }
  auto info = fs_->Stat(cleaned);
  // A copy that has already disappeared is no error, and a directory is left in place.
  if (!info || info->is_dir) {
    logger::Printf("[DEBUG] File not found or is directory, skipping delete: {} (err: {})", cleaned,
                   info ? std::string("<nil>") : info.error().message());
    return;
  }
  if (auto st = fs_->Remove(cleaned); !st) {
    logger::Printf("[WARN] Failed to delete physical file: {} path={}", st.error().message(), cleaned);
    return;
  }
  logger::Printf("[INFO] Deleted physical file: {}", cleaned);
}

}  // namespace pelto::services
