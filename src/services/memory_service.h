// Memories about the user: short facts stored as rows of `user_memories`, each with the
// vector of its summary in the vector store under the memory's id and the empty file id.
// They are found again by the nearest memory vectors to a text, or by their title when
// no vector search can answer, and formatted as a block for a language model.
//
// A search asks the store for memory vectors only, so file chunks, however many lie
// nearer, never take a memory's place; its hits come nearest first, at most the limit.
//
// Thread safety: the service holds nothing that changes after construction; the query
// set, the store and the embedder carry their own safety, so calls run concurrently.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/providers/llama-embed/embedder.h"

namespace pelto::database {
class Service;
}

namespace pelto::services {

class DuckDBStore;

using MemoryCategory = std::string;  // "conversation", "fact", "preference", "task", "context"
using MemoryLayer = std::string;

struct Memory {
  std::string ID{};
  MemoryCategory Category{};
  MemoryLayer Layer{};
  std::string Type{};
  std::string Title{};
  std::string Summary{};  // the text that is embedded and searched
  std::string Details{};
  std::string Status{};  // "active" or "archived"
  std::int64_t AccessCount = 0;
  std::int64_t LastAccessedAt = 0;  // milliseconds since the epoch, as the two below
  std::int64_t CreatedAt = 0;
  std::int64_t UpdatedAt = 0;
  double Similarity = 0;  // not filled here: the search result carries it
  bool operator==(const Memory&) const = default;
};
PELTO_JSON(Memory, PELTO_FIELD(ID, "id"), PELTO_FIELD(Category, "category"), PELTO_FIELD(Layer, "layer"),
           PELTO_FIELD(Type, "type"), PELTO_FIELD(Title, "title"), PELTO_FIELD(Summary, "summary"),
           PELTO_FIELD(Details, "details"), PELTO_FIELD(Status, "status"), PELTO_FIELD(AccessCount, "access_count"),
           PELTO_FIELD(LastAccessedAt, "last_accessed_at"), PELTO_FIELD(CreatedAt, "created_at"),
           PELTO_FIELD(UpdatedAt, "updated_at"), PELTO_FIELD(Similarity, "similarity", base::kOmitEmpty))

struct MemorySearchResult {
  services::Memory Memory{};
  double Similarity = 0;  // 1 / (1 + distance); 0.5 for a title match
  bool operator==(const MemorySearchResult&) const = default;
};
PELTO_JSON(MemorySearchResult, PELTO_FIELD(Memory, "memory"), PELTO_FIELD(Similarity, "similarity"))

using Embedder = orvane::providers::llama_embed::Embedder;

struct MemoryServiceConfig {
  std::shared_ptr<DuckDBStore> store{};  // null: only the title search finds memories
  std::shared_ptr<Embedder> embedder{};  // required
  const base::TimeSource* clock = nullptr;  // null: the system clock; must outlive the service
};

class MemoryService {
 public:
  MemoryService(std::shared_ptr<database::Service> querier, MemoryServiceConfig config);

  // Stores `memory` (a new UUID when its id is empty, "active" when it has no status) with
  // the vectors of its summary and details; the summary's vector also goes to the store.
  // A failed embedding or store write is logged and the row stored without it.
  // Errors: "failed to create memory: %w" (an existing id among them).
  base::Result<Memory> CreateMemory(const base::Ctx& ctx, Memory memory);
  // The memories nearest to `query`, nearest first, at most `limit` (5 when below 1).
  // Without a store, when its search fails or finds no memory vector, or when the rows
  // cannot be read: the memories whose title holds `query` (a LIKE pattern), each with
  // the similarity 0.5. Errors: "search query cannot be empty", "failed to generate query
  // embedding: %w", "empty embedding generated", "text search failed: %w".
  base::Result<std::vector<MemorySearchResult>> SemanticSearch(const base::Ctx& ctx, const std::string& query,
                                                               int limit);
  // Marks "archived" every memory not read for `days` calendar days of the local zone.
  // Errors: "failed to archive old memories: %w".
  base::Status ArchiveOldMemories(const base::Ctx& ctx, int days);
  // The memory as it was before this read counted it.
  // Errors: "memory_id cannot be empty", "failed to get memory: %w".
  base::Result<Memory> GetUserMemory(const base::Ctx& ctx, const std::string& id);
  // Most recently read first; `limit` below 1 is 20. Errors: "failed to list memories: %w".
  base::Result<std::vector<Memory>> ListMemories(const base::Ctx& ctx, int limit, int offset);
  // Errors: "failed to get memories by ids: %w".
  base::Result<std::vector<Memory>> GetUserMemoriesByIds(const base::Ctx& ctx, const std::vector<std::string>& ids);
  // Newest first; `limit` below 1 is 10. Errors: "failed to get recent memories: %w".
  base::Result<std::vector<Memory>> GetRecentMemories(const base::Ctx& ctx, int limit);
  // The row, then its vector (a failure there is only logged).
  // Errors: "memory_id cannot be empty", "failed to delete memory: %w".
  base::Status DeleteUserMemory(const base::Ctx& ctx, const std::string& id);

  // The found memories as a text block for a language model; empty for no result.
  std::string FormatForLLM(const std::vector<MemorySearchResult>& results) const;

 private:
  base::Result<std::vector<MemorySearchResult>> TextSearch(const base::Ctx& ctx, const std::string& query, int limit);
  std::int64_t NowMillis() const;

  const std::shared_ptr<database::Service> querier_;
  const std::shared_ptr<DuckDBStore> store_;  // may be null
  const std::shared_ptr<Embedder> embedder_;
  const base::TimeSource& clock_;
};

// Errors: "embedder is required for memory service".
base::Result<std::shared_ptr<MemoryService>> NewMemoryService(std::shared_ptr<database::Service> querier,
                                                              MemoryServiceConfig config);

// A vector as the memory rows keep it: a JSON array of its components, each in the
// shortest text of its 32-bit value ("[0.5,-0.25,1e-7]").
std::string VectorJson(const std::vector<float>& v);

}  // namespace pelto::services
