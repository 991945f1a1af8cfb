/*
 * Reads one document row, has the loader split its text, and carries each chunk through row
 * insert, embedding and vector queueing before it starts on the next. The queued vectors go to the
 * store together after the loop, and the file's statistics are written last, from the number of
 * embedded chunks. A call that finds no content or gets no chunks returns before that write and
 * leaves the statistics as they were. Past the document read, failures are logged and the work
 * goes on, so the returned ids can be fewer than the rows inserted.
 */
#include "services/rag_processor.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/sqlite.h"
#include "logger/logger.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/internal/vector_writes.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// Only what JSON requires: the quote, the backslash and control characters.
void AppendJsonText(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Invalid bytes are replaced before escaping, so the loop can copy every byte from 0x80 up as it
  // is and multi-byte characters stay whole.
  const std::string valid = base::ToValidUtf8(s);
  out += '"';
  // The bytes must be unsigned: where char is signed, a byte such as 0xC3 would be negative, pass
  // for a control character below 0x20 and index kHex out of range.
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

// A missing type, or one that is not a string, gives an empty string instead of an exception from
// get; the chunk is still stored, with "type": "" in its metadata.
std::string TypeOf(const types::Document& chunk) {
  auto it = chunk.Metadata.find("type");
  if (it == chunk.Metadata.end() || !it->second.is_string()) return "";
  return it->second.get<std::string>();
}

}  // namespace

// Writing the object by hand keeps the key order and the blanks fixed, so equal arguments give
// identical text. The index is plain digits and needs no escaping.
std::string ChunkMetadata(std::string_view filename, std::int64_t chunk_index, std::string_view type) {
  std::string out = "{\"filename\": ";
  AppendJsonText(out, filename);
  out += ", \"chunk_index\": ";
  out += std::to_string(chunk_index);
  out += ", \"type\": ";
  AppendJsonText(out, type);
  out += '}';
  return out;
}

// The loader is used without a null check, so it must be set; the store and the embedder are
// tested before each use.
RAGProcessor::RAGProcessor(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store,
                           std::shared_ptr<FileLoader> loader, std::shared_ptr<Embedder> embedder)
    : db_(std::move(db)), store_(std::move(store)), loader_(std::move(loader)), embedder_(std::move(embedder)) {}

std::shared_ptr<RAGProcessor> NewRAGProcessor(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store,
                                              std::shared_ptr<FileLoader> loader, std::shared_ptr<Embedder> embedder) {
  return std::make_shared<RAGProcessor>(std::move(db), std::move(store), std::move(loader), std::move(embedder));
}

base::Result<std::vector<std::string>> RAGProcessor::ProcessFile(const base::Ctx& ctx, const RAGProcessRequest& request) {
  logger::Info("Starting RAG processing", {{"file_id", request.FileID}, {"document_id", request.DocumentID}});
  gen::Queries queries(db_.get());
  auto row = queries.GetDocument(ctx, request.DocumentID);
  if (!row) return base::Fail(base::Errorf("failed to get document: {}", row.error()));
  // NULL and empty content are treated alike, as a success with no ids.
  if (!row->Content.Valid || row->Content.String.empty()) {
    logger::Warn("Document has no content", {{"document_id", request.DocumentID}});
    return std::vector<std::string>{};
  }

  std::vector<types::DocumentPage> pages;
  if (row->Pages.Valid && !row->Pages.String.empty()) {
    auto decoded = base::ParseJson(row->Pages.String);
    // Broken JSON and JSON of the wrong shape end in the same status, and neither stops the call:
    // chunking goes on with the content alone.
    base::Status st = decoded ? base::FromJson(*decoded, pages) : base::Status(base::Fail(decoded.error()));
    if (!st) {
      // A conversion that fails midway may leave entries behind; clearing them means the loader
      // gets the whole page list or none of it.
      pages.clear();
      logger::Warn("Failed to unmarshal pages from database", {{"error", st.error()}, {"document_id", request.DocumentID}});
    } else {
      logger::Info("Unmarshaled pages from database", {{"count", pages.size()}, {"document_id", request.DocumentID}});
    }
  }

  const types::FileDocument doc{
      .Content = row->Content.String,
      .FileType = row->FileType,
      .Filename = request.Filename,
      .Pages = std::move(pages),
  };
  const auto chunks = loader_->ChunkDocument(
      &doc, types::ChunkingConfig{.enabled = true, .chunk_size = chunk_size_, .overlap_size = overlap_size_});
  if (chunks.empty()) {
    logger::Warn("No chunks created from document", {{"document_id", request.DocumentID}});
    return std::vector<std::string>{};
  }
  logger::Info("Created chunks", {{"count", chunks.size()}, {"document_id", request.DocumentID}});

  std::vector<std::string> stored;
  std::vector<internal::PendingVector> vectors;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& chunk = chunks[i];
    const auto index = static_cast<std::int64_t>(i);
    // The id is made here because the row, the vector and the returned list all have to carry the
    // same one.
    std::string id = base::NewUuid();
    auto created = queries.CreateChunk(ctx, {.ID = id,
                                             .DocumentID = database::Text(request.DocumentID),
                                             .Text = database::Text(chunk.Content),
                                             .Metadata = database::Text(ChunkMetadata(request.Filename, index, TypeOf(chunk))),
                                             .ChunkIndex = database::Int(index),
                                             .Type = database::Text("text")});
    // Without its row a chunk is not embedded, so no vector is stored for a chunk id that has no
    // row.
    if (!created) {
      logger::Error("Failed to save chunk to SQLite", {{"error", created.error()}, {"chunk_index", index}});
      continue;
    }
    if (!embedder_) {
      logger::Error("Failed to generate embedding", {{"error", "no embedder"}, {"chunk_index", index}});
      continue;
    }
    // Sending one text per call confines a failure to its own chunk. The index stays the position
    // in the document: if chunk 1 of 0 to 2 fails here, the ids returned belong to indexes 0 and
    // 2.
    auto embedded = embedder_->Embed(ctx, {chunk.Content});
    if (!embedded) {
      logger::Error("Failed to generate embedding", {{"error", embedded.error()}, {"chunk_index", index}});
      continue;
    }
    // Both checks are needed: front() on an empty reply is undefined, and a vector of length zero
    // would otherwise count as an embedded chunk.
    if (embedded->empty() || embedded->front().empty()) {
      logger::Error("Empty embedding response", {{"chunk_index", index}});
      continue;
    }
    // The id is copied here and moved on the next line; the other order would queue a moved-from
    // id.
    if (store_) vectors.push_back({.chunk_id = id, .embedding = std::move(embedded->front())});
    stored.push_back(std::move(id));
  }
  if (store_ && !vectors.empty()) {
    const auto results = internal::StoreVectors(*store_, ctx, request.FileID, vectors);
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (!results[i]) {
        // Results are paired with vectors by position. The chunk's id is already in the returned
        // list and stays there.
        logger::Error("Failed to save vector to DuckDB", {{"error", results[i].error()}, {"chunk_id", vectors[i].chunk_id}});
      }
    }
  }
  logger::Info("RAG processing completed successfully",
               {{"file_id", request.FileID}, {"document_id", request.DocumentID}, {"chunks_stored", stored.size()}});

  const auto count = static_cast<std::int64_t>(stored.size());
  // One status serves both columns, and a single embedded chunk is enough for "success": 1 of 3
  // gives count 1 and "success", 0 of 3 gives "empty".
  const char* status = count > 0 ? "success" : "empty";
  auto updated = queries.UpdateFileChunkStats(ctx, {.ChunkCount = database::Int(count),
                                                    .ChunkingStatus = database::Text(status),
                                                    .EmbeddingStatus = database::Text(status),
                                                    .UpdatedAt = base::UnixMillis(),
                                                    .ID = request.FileID});
  // The chunks are already in place by now, so a failed update is logged and the ids are still
  // returned.
  if (!updated) {
    logger::Error("Failed to update file chunk stats", {{"error", updated.error()}, {"file_id", request.FileID}});
  } else {
    logger::Info("Updated file chunk stats", {{"file_id", request.FileID}, {"chunk_count", count}});
  }
  return stored;
}

base::Status RAGProcessor::DeleteFileVectors(const base::Ctx& ctx, std::string_view file_id) {
  // The store is checked before the id, so without a store even an empty id succeeds.
  if (!store_) return base::Ok();
  if (file_id.empty()) return base::Fail("file id is empty");
  return store_->DeleteVectorsByFileID(ctx, file_id);
}

}  // namespace pelto::services
