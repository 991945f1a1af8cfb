// How the retrieval processor hands a document's vectors to the store: one batched write
// per document (one transaction instead of one per row).
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "services/duckdb_store.h"

namespace pelto::services::internal {

struct PendingVector {
  std::string chunk_id{};
  std::vector<float> embedding{};
};

// One status per vector, in order.
inline std::vector<base::Status> StoreVectors(DuckDBStore& store, const base::Ctx& ctx, const std::string& file_id,
                                              std::span<const PendingVector> vectors) {
  std::vector<VectorRecord> rows;
  rows.reserve(vectors.size());
  for (const auto& v : vectors) rows.push_back(VectorRecord{.id = v.chunk_id, .file_id = file_id, .embedding = v.embedding});
  if (store.UpsertVectors(ctx, rows)) return std::vector<base::Status>(vectors.size(), base::Ok());
  // The batch stores all rows or none: row by row, the good ones still land and each
  // failing one is told apart.
  std::vector<base::Status> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(store.UpsertVector(ctx, v.chunk_id, file_id, v.embedding));
  return out;
}

}  // namespace pelto::services::internal
