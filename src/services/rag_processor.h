// The retrieval processor: a stored document becomes chunk rows in SQLite and chunk
// vectors in the vector store, and the file's chunk statistics record how many.
//
// Each chunk's row is written first, then the chunk is embedded and its vector stored; a
// chunk whose embedding fails keeps its row without a vector, and a vector that cannot be
// stored still counts its chunk. Only a failed read of the document fails the call;
// running it twice over one document stores every chunk twice.
//
// Without a vector store chunks are embedded and counted but no vector is written;
// without an embedder every chunk is treated like a failed embedding.
//
// Thread safety: the processor holds nothing that changes; calls run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::database {
class Pool;
}
namespace pelto::orvane::providers::llama_embed {
class Embedder;
}

namespace pelto::services {

class DuckDBStore;
class FileLoader;
using Embedder = orvane::providers::llama_embed::Embedder;

struct RAGProcessRequest {
  std::string file_path{};  // not read
  std::string file_id{};
  std::string document_id{};
  std::string filename{};
};

inline constexpr int kRAGChunkSize = 1000;   // bytes
inline constexpr int kRAGOverlapSize = 200;  // bytes

class RAGProcessor {
 public:
  // `store` and `embedder` may be null.
  RAGProcessor(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store,
               std::shared_ptr<FileLoader> loader, std::shared_ptr<Embedder> embedder);

  // The ids of the stored chunks, in order. Errors: "failed to get document: %w".
  base::Result<std::vector<std::string>> ProcessFile(const base::Ctx& ctx, const RAGProcessRequest& request);
  // Deletes the vectors of the file; nothing without a store. An empty id is refused
  // ("file id is empty"): the store keeps the memories under the empty file id.
  base::Status DeleteFileVectors(const base::Ctx& ctx, std::string_view file_id);

  int ChunkSize() const { return chunk_size_; }
  int OverlapSize() const { return overlap_size_; }

 private:
  std::shared_ptr<database::Pool> db_;
  std::shared_ptr<DuckDBStore> store_;
  std::shared_ptr<FileLoader> loader_;
  std::shared_ptr<Embedder> embedder_;
  int chunk_size_ = kRAGChunkSize;
  int overlap_size_ = kRAGOverlapSize;
};

std::shared_ptr<RAGProcessor> NewRAGProcessor(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store,
                                              std::shared_ptr<FileLoader> loader, std::shared_ptr<Embedder> embedder);

// A chunk row's metadata: {"filename": "…", "chunk_index": N, "type": "…"}, a blank
// after each colon and comma, the texts as JSON strings (only quote, backslash and
// control characters escaped; invalid UTF-8 replaced by U+FFFD).
std::string ChunkMetadata(std::string_view filename, std::int64_t chunk_index, std::string_view type);

}  // namespace pelto::services
