// How the retrieval processor hands a document's vectors to the store: one call per
// document, so that a batched write of the store replaces the loop in one place.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "services/duckdb_store.h"

namespace pelto::services::internal {

struct PendingVector {
  std::string ChunkID{};
  std::vector<float> Embedding{};
};

// One status per vector, in order.
inline std::vector<base::Status> StoreVectors(DuckDBStore& store, const base::Ctx& ctx, const std::string& file_id,
                                              std::span<const PendingVector> vectors) {
  std::vector<base::Status> out;
  out.reserve(vectors.size());
  for (const auto& v : vectors) out.push_back(store.UpsertVector(ctx, v.ChunkID, file_id, v.Embedding));
  return out;
}

}  // namespace pelto::services::internal
