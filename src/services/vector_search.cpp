/*
 * Turns a text query into the stored file chunks nearest to it and converts the results to and
 * from JSON. A search embeds the query, asks the vector store for twice as many hits as wanted,
 * then loads the matching chunk rows from SQLite in one query. The store decides order and
 * similarity; SQLite supplies text, type, index and file. Hits without a usable row are dropped,
 * and the surplus hits fill their places.
 */
#include "services/vector_search.h"

#include <unordered_map>

#include "base/text.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/sqlite.h"

namespace pelto::services {
namespace {

// Also sets the size of the store's search: a default request asks it for 60 hits.
constexpr int kDefaultTopK = 30;

}  // namespace

base::Json PeltoToJson(const SearchResult& r) {
  base::Json metadata = base::Json::object();
  for (const auto& [k, v] : r.Metadata) metadata[k] = v;
  // Keys come out in the order they are added here, so moving a line changes the text the page
  // receives.
  base::Json j = base::Json::object();
  j["id"] = r.ID;
  j["similarity"] = base::Float32ForJson(r.Similarity);
  j["text"] = r.Text;
  j["fileId"] = r.FileID;
  j["fileName"] = r.FileName;
  j["type"] = r.Type;
  j["index"] = r.Index;
  j["metadata"] = std::move(metadata);
  return j;
}

// Lenient by field: a missing key or a value of the wrong type leaves that field at its default.
// Only a value that is not an object is an error, and then `out` keeps its old content.
base::Status PeltoFromJson(const base::Json& j, SearchResult& out) {
  if (!j.is_object()) return base::Fail("json: cannot unmarshal into SearchResult");
  out = {};
  auto text = [&](const char* key, std::string& field) {
    if (auto it = j.find(key); it != j.end() && it->is_string()) field = it->get<std::string>();
  };
  text("id", out.ID);
  text("text", out.Text);
  text("fileId", out.FileID);
  text("fileName", out.FileName);
  text("type", out.Type);
  // Whole numbers are accepted here, so 1 reads as 1.0. The index below is stricter: 2.0 is not an
  // integer in JSON terms and leaves it at 0.
  if (auto it = j.find("similarity"); it != j.end() && it->is_number()) out.Similarity = it->get<float>();
  if (auto it = j.find("index"); it != j.end() && it->is_number_integer()) out.Index = it->get<int64_t>();
  if (auto it = j.find("metadata"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      // Metadata values that are not strings are skipped, not converted.
      if (v.is_string()) out.Metadata[k] = v.get<std::string>();
    }
  }
  return base::Ok();
}

VectorSearchService::VectorSearchService(std::shared_ptr<database::Pool> db, std::shared_ptr<DuckDBStore> store,
                                         std::shared_ptr<Embedder> embedder)
    : db_(std::move(db)), store_(std::move(store)), embedder_(std::move(embedder)) {}

base::Result<std::unique_ptr<VectorSearchService>> NewVectorSearchService(std::shared_ptr<database::Pool> db,
                                                                          std::shared_ptr<DuckDBStore> store,
                                                                          std::shared_ptr<Embedder> embedder) {
  // A missing embedder is refused here because the search uses it without a check. A missing store
  // is accepted and reported by each search instead.
  if (!embedder) return base::Fail("embedder is required");
  return std::make_unique<VectorSearchService>(std::move(db), std::move(store), std::move(embedder));
}

base::Result<std::vector<SearchResult>> VectorSearchService::SemanticSearch(const base::Ctx& ctx, const std::string& query,
                                                                            const std::vector<std::string>& file_ids, int top_k) {
  // Checked first, so an empty query costs no embedding call.
  if (query.empty()) return base::Fail("search query cannot be empty");
  if (top_k < 1) top_k = kDefaultTopK;

  // A batch of one text, so the first vector is the query's.
  auto vectors = embedder_->Embed(ctx, {query});
  if (!vectors) return base::Fail(base::Errorf("failed to generate embedding: {}", vectors.error()));
  if (vectors->empty() || vectors->front().empty()) return base::Fail("empty embedding generated");
  // Comes after the embedding, so with no store an embedding error is still the one reported.
  if (!store_) return base::Fail("DuckDB not initialized");

  // Narrowed in the store, before its limit: the nearest chunks of the wanted files.
  VectorFilter filter = file_ids.empty() ? VectorFilter{.of = VectorFilter::Kind::kChunks}
                                         : VectorFilter{.of = VectorFilter::Kind::kFiles, .file_ids = file_ids};
  // The factor of two leaves spare hits for those dropped below. With top_k 30 the store gives up
  // to 60: if 30 are dropped the result is still full, if 31 are dropped it holds 29.
  auto hits = store_->SearchVectorsWithMetric(ctx, vectors->front(), 2 * top_k, "euclidean", filter);
  if (!hits) return base::Fail(base::Errorf("DuckDB search failed: {}", hits.error()));
  if (hits->empty()) return std::vector<SearchResult>{};

  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (const auto& h : *hits) ids.push_back(h.id);
  database::generated::Queries queries(db_.get());
  auto rows = queries.GetChunksByIDs(ctx, ids);
  if (!rows) return base::Fail(base::Errorf("failed to fetch chunks from SQLite: {}", rows.error()));
  // The map points into `rows`, which must stay unchanged while the map is in use.
  std::unordered_map<std::string, const database::generated::GetChunksByIDsRow*> by_id;
  for (const auto& row : *rows) by_id.emplace(row.ID, &row);

  std::vector<SearchResult> results;
  // Walks the hits and not the rows, because the hits carry the nearest-first order and the rows
  // need not come back in the order of the ids.
  for (const auto& hit : *hits) {
    if (results.size() >= static_cast<size_t>(top_k)) break;
    auto it = by_id.find(hit.id);
    if (it == by_id.end()) continue;  // a memory, or a chunk whose row is gone
    const auto& row = *it->second;
    // The store filtered by the file id saved with the vector; this checks the one SQLite gives
    // for the chunk. Where the two differ, SQLite decides, and a chunk without a file never
    // matches a named file.
    if (!file_ids.empty() && (!row.FileID.Valid || std::find(file_ids.begin(), file_ids.end(), row.FileID.String) == file_ids.end())) {
      continue;
    }
    // NULL columns become an empty text or 0, so a result does not show whether a value was
    // missing.
    SearchResult r{
        .ID = row.ID,
        .Similarity = static_cast<float>(hit.similarity),
        .Text = row.Text.Valid ? row.Text.String : "",
        .FileID = row.FileID.Valid ? row.FileID.String : "",
        .Type = row.Type.Valid ? row.Type.String : "",
        .Index = row.ChunkIndex.Valid ? row.ChunkIndex.Int64 : 0,
    };
    // Kept as the stored text under one key, without parsing it.
    if (row.Metadata.Valid) r.Metadata["raw"] = row.Metadata.String;
    if (row.FileID.Valid) {
      r.Metadata["fileId"] = row.FileID.String;
      // One lookup per result. If it fails, the result stays, with its file id but an empty name.
      if (auto file = queries.GetFile(ctx, row.FileID.String)) r.FileName = file->Name;
    }
    results.push_back(std::move(r));
  }
  return results;
}

base::Result<std::vector<SearchResult>> VectorSearchService::SemanticSearchMultipleFiles(const base::Ctx& ctx, const std::string& query,
                                                                                         const std::vector<std::string>& file_ids,
                                                                                         int top_k) {
  return SemanticSearch(ctx, query, file_ids, top_k);
}

}  // namespace pelto::services

#include "binder/binder.h"

namespace pelto::services {

void BindVectorSearch(binder::Binder& b, VectorSearchService* service) {
  // Callers reach the methods by these strings, so renaming one breaks them even though the code
  // still compiles.
  b.Service("pelto/services.VectorSearchService", service)
      .Method("Close", &VectorSearchService::Close)
      .Method("SemanticSearch", &VectorSearchService::SemanticSearch)
      .Method("SemanticSearchMultipleFiles", &VectorSearchService::SemanticSearchMultipleFiles);
}

}  // namespace pelto::services
