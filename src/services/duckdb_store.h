// The vectors of file chunks and of memories, in one DuckDB table that never reaches the
// network, and nearest-neighbour searches over it.
//
// Chunks carry the id of their file; memories the empty file id. A search returns ids of
// both kinds unless a filter narrows it; callers keep the ids they find rows for.
//
// Without the "vss" extension (always so offline: it is never installed) the table has
// no index and every search is exact: the true nearest rows.
//
// Exact searches are answered from a copy of the vectors in one contiguous float array,
// built on the first search and kept in step with every write the store makes; DuckDB
// stays the store of record, and the copy is rebuilt from it whenever a statement the
// store did not make may have changed the table. docs/vector-store.md states its memory.
//
// A store may be made unopened (NewLazyDuckDBStore): it loads nothing and touches no file
// until its first call, which opens it; start-up makes it so, since opening DuckDB costs
// tens of milliseconds and megabytes that a start which never searches should not pay.
//
// Thread safety: every member may be called from any thread; searches run in parallel,
// writes take turns. Of calls that find a lazy store unopened, one opens it and the
// others wait for that open and share its outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "duckdb/database.h"

namespace pelto::services {

namespace internal {
class FlatVectors;
class ScanPool;
}  // namespace internal

struct HNSWConfig {
  std::string metric = "l2sq";
  int ef_construction = 128;
  int ef_search = 64;
  int m = 16;
};

// "cosine", "inner_product" or "euclidean"; any other text searches as "euclidean".
using DistanceMetric = std::string;

struct VectorSearchResult {
  std::string id{};
  double similarity = 0;  // 1 / (1 + distance)
};

struct BatchSearchRequest {
  std::string query_id{};
  std::vector<float> embedding{};
};

struct BatchSearchResult {
  std::string query_id{};
  std::vector<VectorSearchResult> results{};
};

// Narrows a search before its limit is taken, so the nearest rows of the wanted kind
// are found however many rows of other kinds lie nearer.
struct VectorFilter {
  enum class Kind {
    kAll,       // chunks and memories
    kChunks,    // rows with a file id
    kFiles,     // rows whose file id is one of file_ids
    kMemories,  // rows with the empty file id
  };
  Kind of = Kind::kAll;
  std::vector<std::string> file_ids{};
};

// How a vector enters a statement: bound as an array value, or written into the text as
// a literal with six decimals (which costs milliseconds of parsing per statement). Both
// store the same values: a bound component is rounded to six decimals first.
enum class VectorForm { kBound, kLiteral };

struct StoreOptions {
  VectorForm form = VectorForm::kBound;
  // Sees every statement, those of the set-up included; a search answered from memory
  // shows it the statement it stands for, which DuckDB would have run.
  duckdb::Observer observer{};
  // The empty folder DuckDB is pointed at for extensions; empty for "duckdb-extensions"
  // beside the database file (in the data directory for an in-memory store).
  std::string extension_directory{};
  // Threads a search of the in-memory copy runs on; 0 for the physical cores, at most 8.
  int search_threads = 0;
  // DuckDB's own worker threads; 0 for duckdb::DefaultThreads() (a quarter of the cores).
  int duckdb_threads = 0;
  // Told the outcome of every attempt to open the store, on the opening caller's thread
  // (a lazy store's owner logs it there; an eager store's open is its constructor's result).
  std::function<void(const base::Status&)> on_open{};
};

// One row of a batch upsert.
struct VectorRecord {
  std::string id{};
  std::string file_id{};
  std::vector<float> embedding{};
};

using IndexStat = std::variant<int64_t, double, HNSWConfig>;

class DuckDBStore {
 public:
  ~DuckDBStore();
  DuckDBStore(const DuckDBStore&) = delete;
  DuckDBStore& operator=(const DuckDBStore&) = delete;

  base::Status UpsertVector(const base::Ctx& ctx, std::string_view id, std::string_view file_id,
                            const std::vector<float>& embedding);
  // Upserts every row in one transaction and one statement that reads the rows in column
  // chunks: all rows are stored or none. A row of the wrong width or with a component
  // that is not finite fails the call before anything is written, naming its id; of rows
  // sharing an id the last is stored. Values are rounded as UpsertVector rounds them, in
  // either form. Errors: "failed to upsert vector <id>: <reason>", "failed to upsert
  // vectors: <cause>".
  base::Status UpsertVectors(const base::Ctx& ctx, std::span<const VectorRecord> rows);
  // Nearest first, at most `limit` hits.
  base::Result<std::vector<VectorSearchResult>> SearchVectorsWithMetric(const base::Ctx& ctx, const std::vector<float>& query,
                                                                        int limit, const DistanceMetric& metric,
                                                                        const VectorFilter& filter = {});
  base::Result<std::vector<VectorSearchResult>> SearchVectors(const base::Ctx& ctx, const std::vector<float>& query, int limit);
  base::Result<std::vector<std::string>> SearchVectorsIDs(const base::Ctx& ctx, const std::vector<float>& query, int limit);
  // One result per request, in request order; requests sharing a query id share one list.
  base::Result<std::vector<BatchSearchResult>> BatchSearchVectors(const base::Ctx& ctx,
                                                                  const std::vector<BatchSearchRequest>& requests, int limit);
  base::Status SetEfSearch(int ef_search);
  base::Status ResetEfSearch();
  base::Status CompactIndex(std::string_view index_name);
  // "total_vectors", "active_vectors" (int64_t), "deleted_ratio" (double), "config".
  base::Result<std::map<std::string, IndexStat>> GetIndexStats();
  base::Status DeleteVector(const base::Ctx& ctx, std::string_view id);
  base::Status DeleteVectorsByFileID(const base::Ctx& ctx, std::string_view file_id);
  // Opens the store unless it is open: every member that reaches the table calls it first. A failed open
  // leaves the store unopened and is tried again by the next call that finds it so; the
  // calls that waited for the failed attempt get its error (the errors of NewDuckDBStore).
  // After Close: "duckdb: database is closed".
  base::Status Open();
  // Closes the database when it was opened; afterwards no call opens it.
  base::Status Close();

  // True when the "vss" extension was loaded and the table has its index (false while a
  // lazy store is unopened).
  bool Indexed() const;
  const HNSWConfig& Config() const { return config_; }
  // For tests and benchmarks: the handle the store runs on, opened first (a store that
  // cannot open is a fault of the test). A write through it makes the next search rebuild
  // the in-memory copy; it must not run while a store write does.
  duckdb::Database& Database();

 private:
  friend base::Result<std::unique_ptr<DuckDBStore>> NewDuckDBStoreWithConfig(const std::string&, int, const HNSWConfig&,
                                                                            StoreOptions);
  friend std::unique_ptr<DuckDBStore> NewLazyDuckDBStore(const std::string&, int, StoreOptions);
  DuckDBStore(std::string path, HNSWConfig config, int dimension, StoreOptions options);
  struct State;
  // Called holding the state's open lock.
  base::Status OpenNow();
  base::Status SetUp(int dimension);
  struct Statement {
    std::string sql{};
    std::vector<duckdb::Value> params{};
  };
  base::Result<Statement> SearchStatement(const std::vector<float>& query, int limit, const DistanceMetric& metric,
                                          const VectorFilter& filter) const;
  base::Result<Statement> BatchStatement(const std::vector<BatchSearchRequest>& requests, int limit) const;
  base::Result<std::vector<VectorSearchResult>> SearchInDuckDB(const base::Ctx& ctx, const std::vector<float>& query, int limit,
                                                               const DistanceMetric& metric, const VectorFilter& filter);
  base::Result<std::vector<BatchSearchResult>> BatchSearchInDuckDB(const base::Ctx& ctx,
                                                                   const std::vector<BatchSearchRequest>& requests, int limit);
  // Runs `search` over the in-memory copy under the shared lock, first building or
  // rebuilding the copy when it is missing or out of step. False when the copy cannot be
  // had (the store is closed, or reading the table failed): DuckDB answers instead.
  bool WithFlat(const base::Ctx& ctx, const std::function<void(const internal::FlatVectors&)>& search);
  base::Status Rebuild(const base::Ctx& ctx);
  internal::ScanPool* Pool();

  // Set once by the open that succeeds, under the state's open lock, and published by
  // the state's open flag: members read it only after Open has returned success.
  std::unique_ptr<duckdb::Database> db_;
  const std::string path_;
  const std::string extension_directory_;
  const int duckdb_threads_;
  std::function<void(const base::Status&)> on_open_;
  HNSWConfig config_;
  VectorForm form_;
  int dimension_;
  int search_threads_;
  duckdb::Observer observer_;
  // The locks and what they guard: the open's outcome, the writers' turn, the in-memory
  // copy and the search pool (duckdb_store.cpp). Last, so it goes first.
  std::unique_ptr<State> state_;
};

// Opens `path` (in memory when empty) for vectors of `dimension` components.
// Errors: "failed to open duckdb: <cause>", "failed to initialize duckdb store: <cause>".
base::Result<std::unique_ptr<DuckDBStore>> NewDuckDBStore(const std::string& path, int dimension, StoreOptions options = {});
base::Result<std::unique_ptr<DuckDBStore>> NewDuckDBStoreWithConfig(const std::string& path, int dimension,
                                                                   const HNSWConfig& config, StoreOptions options = {});
// The same store, unopened: its first call opens it (see Open), so this cannot fail.
std::unique_ptr<DuckDBStore> NewLazyDuckDBStore(const std::string& path, int dimension, StoreOptions options = {});

// The vector's literal: "[0.500000, -0.250000]".
std::string VectorLiteral(const std::vector<float>& v);
// The value the literal form stores for `x`; fails for a component that is not finite.
base::Result<float> RoundAsLiteral(float x);
// The statements of the set-up, as they are logged and run.
std::string TableStatement(int dimension);
std::string IndexStatement(const HNSWConfig& config);
// The distance function a metric selects.
std::string_view DistanceFunction(std::string_view metric);

}  // namespace pelto::services
