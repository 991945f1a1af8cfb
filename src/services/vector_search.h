// Semantic search over the chunks of stored files: the query is embedded, the vector
// store gives the nearest chunk vectors, and the chunk rows come from SQLite.
//
// Results are nearest first. The store is asked only for chunks (of the requested files
// when any are named), so memories and other files never take a place before the limit.
//
// Thread safety: the service holds nothing that changes; calls run concurrently.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "services/duckdb_store.h"

namespace pelto::database {
class Pool;
}

namespace pelto::services {

using Embedder = orvane::providers::llama_embed::Embedder;

struct SearchResult {
  std::string ID{};
  float Similarity = 0;
  std::string Text{};
  std::string FileID{};
  std::string FileName{};
  std::string Type{};
  int64_t Index = 0;
  std::map<std::string, std::string> Metadata{};  // "raw": the chunk's metadata, "fileId"
  bool operator==(const SearchResult&) const = default;
};
// The page's form: camelCase keys, the similarity as the shortest text of its 32-bit value.
base::Json PeltoToJson(const SearchResult& r);
base::Status PeltoFromJson(const base::Json& j, SearchResult& out);

class VectorSearchService {
 public:
  VectorSearchService(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store, std::shared_ptr<Embedder> embedder);

  // At most `top_k` chunks (30 when below 1) nearest to `query`, of the files named in
  // `file_ids` or of every file when it is empty.
  base::Result<std::vector<SearchResult>> SemanticSearch(const base::Ctx& ctx, const std::string& query,
                                                         const std::vector<std::string>& file_ids, int top_k);
  base::Result<std::vector<SearchResult>> SemanticSearchMultipleFiles(const base::Ctx& ctx, const std::string& query,
                                                                      const std::vector<std::string>& file_ids, int top_k);
  const std::shared_ptr<Embedder>& GetEmbedder() const { return embedder_; }
  base::Status Close() { return base::Ok(); }

 private:
  std::shared_ptr<database::Pool> db_;
  std::shared_ptr<DuckDBStore> store_;  // may be null
  std::shared_ptr<Embedder> embedder_;
};

// Errors: "embedder is required".
base::Result<std::unique_ptr<VectorSearchService>> NewVectorSearchService(std::shared_ptr<database::Pool> db,
                                                                          std::shared_ptr<DuckDBStore> store,
                                                                          std::shared_ptr<Embedder> embedder);

}  // namespace pelto::services

namespace pelto::binder {
class Binder;
}
namespace pelto::services {
// Registers the page's methods under "pelto/services.VectorSearchService".
void BindVectorSearch(binder::Binder& b, VectorSearchService* service);
}  // namespace pelto::services
