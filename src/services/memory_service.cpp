/*
 * Keeps memories as database rows with embeddings beside them and finds them again by vector
 * distance or by title. A write embeds the texts, inserts the row and only then puts the summary's
 * vector in the store, so a refused row leaves the store untouched. A search embeds the query,
 * takes ids from the store, reads their rows and joins both in the store's order, turning to
 * titles when the store or the row lookup cannot answer. On writes and deletes the row decides the
 * outcome: its failure is returned, while a failure on the vector side is logged.
 */
#include "services/memory_service.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/service.h"
#include "logger/logger.h"
#include "services/duckdb_store.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// The three defaults replace a limit below 1, negative values included.
constexpr int kDefaultSearchLimit = 5;
constexpr int kDefaultListLimit = 20;
constexpr int kDefaultRecentLimit = 10;
// A title match has no distance to score. This is the value a vector hit at distance 1 gets, 1 /
// (1 + 1).
constexpr double kTitleMatchSimilarity = 0.5;
constexpr char kStatusActive[] = "active";

// Empty text becomes NULL, so a column tells "not given" apart by itself; FromRow turns it back
// into an empty string.
database::NullString TextOrNull(const std::string& s) { return {.String = s, .Valid = !s.empty()}; }

// Text columns are read without looking at Valid, so NULL and empty text look the same to callers.
// Similarity stays 0, since a row knows nothing of a search.
Memory FromRow(const gen::UserMemory& row) {
  return Memory{
      .ID = row.ID,
      .Category = row.MemoryCategory.String,
      .Layer = row.MemoryLayer.String,
      .Type = row.MemoryType.String,
      .Title = row.Title.String,
      .Summary = row.Summary.String,
      .Details = row.Details.String,
      .Status = row.Status.String,
      .AccessCount = row.AccessedCount.Valid ? row.AccessedCount.Int64 : 0,
      .LastAccessedAt = row.LastAccessedAt,
      .CreatedAt = row.CreatedAt,
      .UpdatedAt = row.UpdatedAt,
  };
}

std::vector<Memory> FromRows(const std::vector<gen::UserMemory>& rows) {
  std::vector<Memory> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(FromRow(r));
  return out;
}

// Drops the part below a millisecond; the stored times and the archive cutoff both go through
// here, so they compare in one unit.
std::int64_t Millis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// `now` moved back by `days` calendar days of the local zone: the same clock time on the
// earlier date, so a daylight-saving change inside the span does not shift it by an hour.
std::int64_t DaysBefore(base::WallTime now, int days) {
  // The calendar functions work in whole seconds. The fraction cut off here is added back in the
  // return statement.
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm local{};
  // Fills the caller's own buffer; localtime would share one between the threads that call the
  // service at once.
  localtime_r(&t, &local);
  // The day may fall to zero or below, and mktime carries it into earlier months: 10 April less 30
  // days is day -20 of April, which becomes 11 March.
  local.tm_mday -= days;
  local.tm_isdst = -1;  // whichever offset the earlier date has
  const std::time_t back = std::mktime(&local);
  return static_cast<std::int64_t>(back) * 1000 + Millis(now) - Millis(secs);
}

// The first vector of one text, or nothing when the embedder gives none.
base::Result<std::vector<float>> EmbedOne(Embedder& embedder, const base::Ctx& ctx, const std::string& text) {
  PELTO_ASSIGN_OR_RETURN(auto vectors, embedder.Embed(ctx, {text}));
  // No vector is not an error here; the caller has to test the result for being empty.
  if (vectors.empty()) return std::vector<float>{};
  return std::move(vectors.front());
}

}  // namespace

// Puts a comma before each component but the first, so an empty vector gives "[]".
std::string VectorJson(const std::vector<float>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ',';
    // Formatting at 32-bit precision keeps 0.1f as 0.1; widened to a double first, it would show
    // the digits of its rounding error.
    out += base::FormatJsonFloat32(v[i]);
  }
  out += ']';
  return out;
}

// Checks nothing itself; NewMemoryService refuses a null embedder before coming here. The clock is
// kept as a reference, so one passed in the config has to live as long as the service.
MemoryService::MemoryService(std::shared_ptr<database::Service> querier, MemoryServiceConfig config)
    : querier_(std::move(querier)),
      store_(std::move(config.store)),
      embedder_(std::move(config.embedder)),
      clock_(config.clock ? *config.clock : base::SystemTime()) {}

base::Result<std::shared_ptr<MemoryService>> NewMemoryService(std::shared_ptr<database::Service> querier,
                                                              MemoryServiceConfig config) {
  // The methods use the embedder without testing it, so it is refused here. A null store is
  // accepted, and each use of the store tests for it.
  if (!config.embedder) return base::Fail("embedder is required for memory service");
  auto service = std::make_shared<MemoryService>(std::move(querier), std::move(config));
  logger::Info("Memory service initialized");
  return service;
}

std::int64_t MemoryService::NowMillis() const { return Millis(clock_.Now()); }

// Completes its own copy of the memory, embeds, inserts, then fills the vector store. Times given
// by the caller are overwritten and the access count starts at 0 whatever the argument holds.
base::Result<Memory> MemoryService::CreateMemory(const base::Ctx& ctx, Memory memory) {
  // The id must be fixed before the insert, because the row and the stored vector are linked by it
  // alone.
  if (memory.ID.empty()) memory.ID = base::NewUuid();
  // One reading of the clock serves all three times, so a new memory has them exactly equal.
  const std::int64_t now = NowMillis();
  memory.CreatedAt = now;
  memory.UpdatedAt = now;
  memory.LastAccessedAt = now;
  if (memory.Status.empty()) memory.Status = kStatusActive;

  // Category, layer and status are written as text even when empty; the other texts become NULL.
  gen::CreateUserMemoryParams params{
      .ID = memory.ID,
      .MemoryCategory = database::Text(memory.Category),
      .MemoryLayer = database::Text(memory.Layer),
      .MemoryType = TextOrNull(memory.Type),
      .Title = TextOrNull(memory.Title),
      .Summary = TextOrNull(memory.Summary),
      .Details = TextOrNull(memory.Details),
      .Status = database::Text(memory.Status),
      .AccessedCount = {.Int64 = 0, .Valid = true},
      .LastAccessedAt = now,
      .CreatedAt = now,
      .UpdatedAt = now,
  };
  // Set once the row has a summary vector. Without it the store step below is skipped, so a
  // summary that failed to embed is not tried a second time.
  bool summary_vector = false;
  if (!memory.Summary.empty()) {
    if (auto v = embedder_->Embed(ctx, {memory.Summary}); !v) {
      logger::Warn("Failed to generate summary embedding", {{"error", v.error()}});
    } else if (!v->empty()) {
      params.SummaryVector1024 = base::AsBytes(VectorJson(v->front()));
      summary_vector = true;
    }
  }
  // The details' vector goes into the row only. Vector search compares against summaries, so words
  // found only in the details do not bring a memory nearer.
  if (!memory.Details.empty()) {
    if (auto v = embedder_->Embed(ctx, {memory.Details}); !v) {
      logger::Warn("Failed to generate details embedding", {{"error", v.error()}});
    } else if (!v->empty()) {
      params.DetailsVector1024 = base::AsBytes(VectorJson(v->front()));
    }
  }

  // Inserting before the upsert protects an existing memory: a duplicate id fails here, before the
  // upsert could replace the first memory's vector.
  auto row = querier_->Queries().CreateUserMemory(ctx, params);
  if (!row) return base::Fail(base::Errorf("failed to create memory: {}", row.error()));

  // The summary is embedded again for the store. If this or the upsert fails, the row stays, and
  // the memory can then be found by its title alone.
  if (store_ && summary_vector) {
    auto v = EmbedOne(*embedder_, ctx, memory.Summary);
    if (!v) {
      logger::Warn("Failed to embed memory summary for vector storage",
                   {{"memory_id", memory.ID}, {"error", v.error()}});
    } else if (!v->empty()) {
      // The empty file id is what sets a memory's vector apart from those of file chunks.
      if (auto st = store_->UpsertVector(ctx, memory.ID, "", *v); !st) {
        logger::Warn("Failed to upsert memory vector to DuckDB", {{"memory_id", memory.ID}, {"error", st.error()}});
      }
    }
  }
  logger::Info("Memory created", {{"memory_id", memory.ID}, {"category", memory.Category}, {"type", memory.Type}});
  // Built from the row the database returned, so the caller sees the id, status and times as
  // stored.
  return FromRow(*row);
}

base::Result<std::vector<MemorySearchResult>> MemoryService::SemanticSearch(const base::Ctx& ctx,
                                                                            const std::string& query, int limit) {
  // The query is embedded before the store is looked at, so an embedder failure is returned even
  // where a title search could have answered.
  if (query.empty()) return base::Fail("search query cannot be empty");
  auto embedded = embedder_->Embed(ctx, {query});
  if (!embedded) return base::Fail(base::Errorf("failed to generate query embedding: {}", embedded.error()));
  if (embedded->empty() || embedded->front().empty()) return base::Fail("empty embedding generated");
  // Has to come before the limit is doubled for the store or passed on to the title search,
  // neither of which corrects it.
  if (limit < 1) limit = kDefaultSearchLimit;
  if (!store_) return TextSearch(ctx, query, limit);

  // Memory vectors only: chunks share the table, and once files are imported the nearest
  // vectors of the whole table would be theirs. Twice the limit leaves room for vectors
  // whose memory row is gone.
  auto hits = store_->SearchVectorsWithMetric(ctx, embedded->front(), 2 * limit, "euclidean",
                                              {.of = VectorFilter::Kind::kMemories});
  if (!hits) {
    logger::Warn("DuckDB search failed, falling back to SQLite", {{"error", hits.error()}});
    return TextSearch(ctx, query, limit);
  }
  // Only a store without any memory vector leads to titles here. Hits whose rows are all gone give
  // an empty result further down instead.
  if (hits->empty()) return TextSearch(ctx, query, limit);

  std::vector<std::string> ids;
  ids.reserve(hits->size());
  for (const auto& h : *hits) ids.push_back(h.id);
  auto rows = querier_->Queries().GetUserMemoriesByIds(ctx, ids);
  if (!rows) return TextSearch(ctx, query, limit);
  // The map points into `rows`, which must stay alive and unchanged until the loop below is done.
  std::unordered_map<std::string, const gen::UserMemory*> by_id;
  for (const auto& r : *rows) by_id.emplace(r.ID, &r);

  // The store's order, nearest first; the rows come in no order of their own.
  std::vector<MemorySearchResult> results;
  for (const auto& h : *hits) {
    // The store may return twice the limit, so the count is checked before each hit is added.
    if (static_cast<int>(results.size()) == limit) break;
    auto it = by_id.find(h.id);
    // A vector without a row is passed over and the next hit moves up: for "gone, gone, far" and a
    // limit of 2 the result is "far" alone.
    if (it == by_id.end()) continue;
    results.push_back({.Memory = FromRow(*it->second), .Similarity = h.similarity});
  }
  return results;
}

// Passes the query on as the pattern, so its '%' and '_' act as wildcards. Expects a limit already
// raised to at least 1 by SemanticSearch.
base::Result<std::vector<MemorySearchResult>> MemoryService::TextSearch(const base::Ctx& ctx, const std::string& query,
                                                                        int limit) {
  auto rows = querier_->Queries().SearchMemoriesByTitle(ctx, {.Column1 = database::Text(query), .Limit = limit});
  if (!rows) return base::Fail(base::Errorf("text search failed: {}", rows.error()));
  std::vector<MemorySearchResult> results;
  results.reserve(rows->size());
  for (const auto& r : *rows) results.push_back({.Memory = FromRow(r), .Similarity = kTitleMatchSimilarity});
  return results;
}

std::string MemoryService::FormatForLLM(const std::vector<MemorySearchResult>& results) const {
  // No heading without entries: the empty string tells the caller that there is nothing to add to
  // the prompt.
  if (results.empty()) return "";
  std::string text = "Relevant memories from past conversations:\n\n";
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // Entries are numbered from 1. The summary line is left out when there is none, and the
    // relevance has two decimals, so 1/3 reads 0.33.
    text += fmt::format("{}. [{}] {}\n", i + 1, r.Memory.Category, r.Memory.Title);
    if (!r.Memory.Summary.empty()) text += fmt::format("   Summary: {}\n", r.Memory.Summary);
    text += fmt::format("   (Relevance: {:.2f})\n\n", r.Similarity);
  }
  return text;
}

base::Status MemoryService::ArchiveOldMemories(const base::Ctx& ctx, int days) {
  // Read once, so the time written to the archived rows and the cutoff counted back from it belong
  // to the same moment.
  const base::WallTime now = clock_.Now();
  auto st = querier_->Queries().ArchiveOldMemories(
      ctx, {.UpdatedAt = Millis(now), .LastAccessedAt = DaysBefore(now, days)});
  if (!st) return base::Fail(base::Errorf("failed to archive old memories: {}", st.error()));
  logger::Info("Archived memories", {{"older_than_days", days}});
  return base::Ok();
}

// Reads the row first and counts the read afterwards, which is why the returned count and times
// are the earlier ones.
base::Result<Memory> MemoryService::GetUserMemory(const base::Ctx& ctx, const std::string& id) {
  if (id.empty()) return base::Fail("memory_id cannot be empty");
  auto row = querier_->Queries().GetUserMemory(ctx, id);
  if (!row) return base::Fail(base::Errorf("failed to get memory: {}", row.error()));
  const std::int64_t now = NowMillis();
  // Also moves the last-read time, which postpones archiving. Searches and lists make no such
  // update. A failure is only logged, since the memory itself has been read.
  if (auto st = querier_->Queries().UpdateMemoryAccessCount(ctx, {.LastAccessedAt = now, .UpdatedAt = now, .ID = id});
      !st) {
    logger::Warn("Failed to update memory access count", {{"memory_id", id}, {"error", st.error()}});
  }
  return FromRow(*row);
}

base::Result<std::vector<Memory>> MemoryService::ListMemories(const base::Ctx& ctx, int limit, int offset) {
  if (limit < 1) limit = kDefaultListLimit;
  auto rows = querier_->Queries().ListUserMemories(ctx, {.Limit = limit, .Offset = offset});
  if (!rows) return base::Fail(base::Errorf("failed to list memories: {}", rows.error()));
  return FromRows(*rows);
}

// An id without a row is left out without an error, so the result can be shorter than `ids`; match
// by id, not by position.
base::Result<std::vector<Memory>> MemoryService::GetUserMemoriesByIds(const base::Ctx& ctx,
                                                                      const std::vector<std::string>& ids) {
  auto rows = querier_->Queries().GetUserMemoriesByIds(ctx, ids);
  if (!rows) return base::Fail(base::Errorf("failed to get memories by ids: {}", rows.error()));
  return FromRows(*rows);
}

base::Result<std::vector<Memory>> MemoryService::GetRecentMemories(const base::Ctx& ctx, int limit) {
  if (limit < 1) limit = kDefaultRecentLimit;
  auto rows = querier_->Queries().GetRecentMemories(ctx, limit);
  if (!rows) return base::Fail(base::Errorf("failed to get recent memories: {}", rows.error()));
  return FromRows(*rows);
}

base::Status MemoryService::DeleteUserMemory(const base::Ctx& ctx, const std::string& id) {
  if (id.empty()) return base::Fail("memory_id cannot be empty");
  // The row goes first. If that fails, the vector is still in place; if the vector's deletion
  // fails afterwards, searches skip the leftover because its row is gone.
  if (auto st = querier_->Queries().DeleteUserMemory(ctx, id); !st) {
    return base::Fail(base::Errorf("failed to delete memory: {}", st.error()));
  }
  if (store_) {
    if (auto st = store_->DeleteVector(ctx, id); !st) {
      logger::Warn("Failed to delete memory vector from DuckDB", {{"memory_id", id}, {"error", st.error()}});
    }
  }
  logger::Info("Memory deleted", {{"memory_id", id}});
  return base::Ok();
}

}  // namespace pelto::services
