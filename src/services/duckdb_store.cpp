/*
 * Stores embeddings in a DuckDB table and answers nearest-neighbour searches, either from an
 * in-memory copy of the table or by SQL. Public calls first pass through Open, which creates the
 * handle and the table once and lets a failed attempt be repeated. Writes take turns under
 * write_mu, go to DuckDB first and are then applied to the copy, or the copy is dropped. Searches
 * use the copy while its write count equals the handle's, rebuild it when it does not, and fall
 * back to DuckDB when the index is loaded or the copy cannot answer. Both routes round components
 * the same way and turn null distances into NaN, so their results agree in form. flat_mu is taken
 * last, after open_mu or write_mu, and is not held while either of them is awaited.
 */
#include "services/duckdb_store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "logger/logger.h"
#include "paths/paths.h"
#include "services/internal/flat_vectors.h"

namespace pelto::services {
namespace {

using duckdb::Value;

// Two connections upserting one id meet in a write-write conflict, or both insert and
// one breaks the key; the loser retries after a random pause that doubles each time, so
// two busy writers part ways instead of colliding again.
constexpr int kUpsertAttempts = 8;

// Constraint errors count as well, because two inserts of one new id can end in a broken primary
// key. Other errors are not retried.
bool IsWriteConflict(const base::Error& err) {
  auto kind = duckdb::KindOf(err);
  return kind == duckdb::ErrorKind::kTransaction || kind == duckdb::ErrorKind::kConstraint;
}

// Attempt 1 draws a pause below 2,000 microseconds and attempt 2 one below 4,000; from attempt 7
// on the bound stays at 128,000. The generator is per thread, so callers need no lock around it.
std::chrono::microseconds Backoff(int attempt) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const int64_t ceiling = int64_t{1000} << std::min(attempt, 7);
  return std::chrono::microseconds(rng() % ceiling);
}

// Makes an SQL string literal by doubling each single quote: it's becomes 'it''s'. Needed where
// text goes into the statement itself and not into a parameter.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('\'');
  for (char c : text) {
    if (c == '\'') out.push_back('\'');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string FormatComponent(float x) {
  // Ample for the largest float, which prints as 39 digits, a point and six decimals, plus a sign.
  char buf[512];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(x));
  return buf;
}

// Maps a distance of 0 to 1, 1 to 0.5 and 3 to 0.25, so nearer rows score higher. NaN stays NaN.
double Similarity(double distance) { return 1.0 / (1.0 + distance); }

base::Result<double> ReadDouble(const duckdb::Cell& cell) {
  if (const double* d = std::get_if<double>(&cell)) return *d;
  if (const int64_t* i = std::get_if<int64_t>(&cell)) return static_cast<double>(*i);
  // A null embedding has no distance. NaN lets such a row stay in the results without failing the
  // whole search, and HitSimilarity gives the same for the copy.
  if (std::holds_alternative<duckdb::Null>(cell)) return std::numeric_limits<double>::quiet_NaN();
  return base::Fail("converting column to float64: unexpected type");
}

base::Result<std::string> ReadText(const duckdb::Cell& cell) {
  if (const std::string* s = std::get_if<std::string>(&cell)) return *s;
  return base::Fail("converting column to string: unexpected type");
}

// The vector as the statement carries it: its literal text, or a placeholder with the
// rounded values appended to `params`.
base::Result<std::string> VectorOperand(VectorForm form, const std::vector<float>& v, std::vector<Value>& params) {
  // The literal form does not reject infinities or NaN here; the bound form below fails on them
  // through RoundAsLiteral.
  if (form == VectorForm::kLiteral) return VectorLiteral(v);
  duckdb::FloatArray array;
  array.values.reserve(v.size());
  for (float x : v) {
    PELTO_ASSIGN_OR_RETURN(float rounded, RoundAsLiteral(x));
    array.values.push_back(rounded);
  }
  // An empty vector is written as text and adds no parameter, so the count of placeholders and of
  // parameters still match.
  if (array.values.empty()) return std::string("[]");
  params.emplace_back(std::move(array));
  return std::string("?");
}

// Appends a parameter only for kFiles, so it must be called at the point where the clause's
// placeholder falls among the others. The text ends in white space because ORDER BY is joined
// directly behind it.
std::string FilterClause(const VectorFilter& filter, std::vector<Value>& params) {
  switch (filter.of) {
    case VectorFilter::Kind::kAll:
      return "";
    case VectorFilter::Kind::kChunks:
      return "WHERE file_id <> '' \n\t\t";
    case VectorFilter::Kind::kMemories:
      return "WHERE file_id = '' \n\t\t";
    case VectorFilter::Kind::kFiles:
      // The whole list is one parameter, so the statement's text is the same for one file id or a
      // hundred.
      params.emplace_back(duckdb::TextList{filter.file_ids});
      return "WHERE list_contains(?::VARCHAR[], file_id) \n\t\t";
  }
  return "";
}

// The query as the statement would store it, when the in-memory copy can answer for
// DuckDB: the store's width and every component finite. Anything else goes to DuckDB,
// which gives its own error.
std::optional<std::vector<float>> FlatQuery(const std::vector<float>& query, int dimension) {
  // The sign is tested first, since a negative dimension cast to size_t would become a huge width.
  if (dimension <= 0 || query.size() != static_cast<size_t>(dimension)) return std::nullopt;
  std::vector<float> rounded;
  rounded.reserve(query.size());
  for (float x : query) {
    auto r = RoundAsLiteral(x);
    if (!r) return std::nullopt;
    rounded.push_back(*r);
  }
  return rounded;
}

internal::FlatVectors::Filter FlatFilter(const VectorFilter& filter) {
  using K = internal::FlatVectors::Filter::Kind;
  K kind = K::kAll;
  switch (filter.of) {
    case VectorFilter::Kind::kAll: kind = K::kAll; break;
    case VectorFilter::Kind::kChunks: kind = K::kChunks; break;
    case VectorFilter::Kind::kFiles: kind = K::kFiles; break;
    case VectorFilter::Kind::kMemories: kind = K::kMemories; break;
  }
  // The ids go along for each kind, though only kFiles selects by them in the SQL counterpart,
  // FilterClause.
  return {.of = kind, .file_ids = filter.file_ids};
}

double HitSimilarity(const internal::FlatHit& hit) {
  return hit.null ? std::numeric_limits<double>::quiet_NaN() : Similarity(static_cast<double>(hit.distance));
}

// The rounded values a write stores for `embedding`, or nothing when they cannot be known.
std::optional<std::vector<float>> StoredValues(const std::vector<float>& embedding, int dimension) {
  return FlatQuery(embedding, dimension);
}

logger::Value ConfigValue(const HNSWConfig& c) {
  return logger::Value::Group({{"Metric", c.metric}, {"EfConstruction", c.ef_construction}, {"EfSearch", c.ef_search}, {"M", c.m}});
}

}  // namespace

// Components keep six decimals, so {0.5, 0.1234567} becomes "[0.500000, 0.123457]". RoundAsLiteral
// must yield the floats this text parses to, or bound values and the in-memory copy would differ
// from literal ones.
std::string VectorLiteral(const std::vector<float>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ", ";
    out += FormatComponent(v[i]);
  }
  out += "]";
  return out;
}

base::Result<float> RoundAsLiteral(float x) {
  if (!std::isfinite(x)) return base::Fail(fmt::format("vector component {} is not a finite number", x));
  // Printing and parsing cost most of a batch upsert, so the same value is computed
  // directly where that is exact: a float times 10^6 needs at most 38 significant bits,
  // so the product is exact in a double and rounding it half to even is what "%f" does;
  // below 2^53 the quotient by 10^6 is then correctly rounded, as parsing the text is.
  const double scaled = static_cast<double>(x) * 1e6;
  // The bound lies just under 2^53 and means components below 9e9 in size. For 0.1234567 the
  // product is about 123456.7, which rounds to 123457 and gives 0.123457; 1e-7 becomes 0. Both
  // branches pass through a double before narrowing to float, so they round alike. nearbyint
  // follows the current rounding mode and relies on the default, half to even.
  if (std::fabs(scaled) < 9.0e15) return static_cast<float>(std::nearbyint(scaled) / 1e6);
  std::string text = FormatComponent(x);
  return static_cast<float>(std::strtod(text.c_str(), nullptr));
}

// The width is part of the column's type. IF NOT EXISTS leaves a table from an earlier run as it
// is, whatever its width; Rebuild then refuses rows of another width and searches go to DuckDB.
std::string TableStatement(int dimension) {
  return fmt::format(
      "\n\t\tCREATE TABLE IF NOT EXISTS vectors (\n\t\t\tid TEXT PRIMARY KEY,\n\t\t\tfile_id TEXT,\n\t\t\tembedding "
      "FLOAT[{}]\n\t\t)\n\t",
      dimension);
}

// An index that already exists keeps the parameters it was built with, so a changed HNSWConfig has
// no effect on it here.
std::string IndexStatement(const HNSWConfig& c) {
  return fmt::format(
      "\n\t\tCREATE INDEX IF NOT EXISTS vec_idx ON vectors \n\t\tUSING HNSW (embedding) \n\t\tWITH (\n\t\t\tmetric = "
      "'{}',\n\t\t\tef_construction = {},\n\t\t\tef_search = {},\n\t\t\tM = {}\n\t\t)\n\t",
      c.metric, c.ef_construction, c.ef_search, c.m);
}

// Unknown metric names fall back to Euclidean distance. The inner product is negated so that
// smaller means closer for all three functions, which the ascending ORDER BY depends on.
std::string_view DistanceFunction(std::string_view metric) {
  if (metric == "cosine") return "array_cosine_distance";
  if (metric == "inner_product") return "array_negative_inner_product";
  return "array_distance";
}

base::Result<std::unique_ptr<DuckDBStore>> NewDuckDBStore(const std::string& path, int dimension, StoreOptions options) {
  return NewDuckDBStoreWithConfig(path, dimension, HNSWConfig{}, std::move(options));
}

base::Result<std::unique_ptr<DuckDBStore>> NewDuckDBStoreWithConfig(const std::string& path, int dimension,
                                                                   const HNSWConfig& config, StoreOptions options) {
  std::unique_ptr<DuckDBStore> store(new DuckDBStore(path, config, dimension, std::move(options)));
  // Opens at once, so a caller learns of a bad path or a failed setup here. On failure the
  // half-made store is destroyed and only the error is returned.
  PELTO_TRY(store->Open());
  return store;
}

// Touches no database yet: the first call that needs one runs Open and gets its error.
std::unique_ptr<DuckDBStore> NewLazyDuckDBStore(const std::string& path, int dimension, StoreOptions options) {
  return std::unique_ptr<DuckDBStore>(new DuckDBStore(path, HNSWConfig{}, dimension, std::move(options)));
}

namespace {

// For "/data/v.db" this gives "/data/duckdb-extensions". An empty path has no folder beside it, so
// paths::Base() is used; a given folder wins over both.
std::string ExtensionFolder(const std::string& path, const std::string& given) {
  if (!given.empty()) return given;
  std::filesystem::path beside = path.empty() ? std::filesystem::path(paths::Base()) : std::filesystem::path(path).parent_path();
  return (beside / "duckdb-extensions").string();
}

}  // namespace

// Locks, flags and the in-memory copy, kept apart from the settings in the store itself. open_mu
// covers opening and closing, write_mu orders the store's writes, and flat_mu guards the copy.
struct DuckDBStore::State {
  // After a write the store made (holding write_mu, `before` the handle's write count
  // when it began): applies `change` to the copy when the write succeeded and nobody
  // else wrote meanwhile, else drops the copy for the next search to rebuild.
  void AfterWrite(const duckdb::Database& db, bool ok, uint64_t before,
                  const std::function<bool(internal::FlatVectors&)>& change) PELTO_REQUIRES(write_mu) {
    base::WriterLock lock(flat_mu);
    if (!flat) return;
    // The order of the tests matters: callers reporting a failure pass an empty `change`, and
    // calling an empty std::function throws. A false result from `change` means the stored values
    // are unknown, so the copy goes as well.
    if (ok && flat_writes == before && change(*flat)) {
      flat_writes = db.Writes();
    } else {
      flat.reset();
    }
  }

  base::Mutex open_mu;  // held for a whole open
  std::atomic<bool> open{false};
  // Compared before and after waiting for open_mu, which tells a waiting caller whether an attempt
  // failed in the meantime.
  std::atomic<uint64_t> failed_opens{0};        // attempts that failed, ever
  std::optional<base::Error> open_error PELTO_GUARDED_BY(open_mu);  // the last attempt's
  bool close_requested PELTO_GUARDED_BY(open_mu) = false;
  std::atomic<bool> indexed{false};  // written by the open, before open
  // DuckDB lets concurrent writers of one row fail with a conflict, and under steady
  // contention a conflicting row stays contended through many retries; our writers
  // (the only ones: DuckDB opens a file in one process) take turns instead. Searches
  // never wait for it.
  base::Mutex write_mu;

  // The in-memory copy and the handle's write count it matches.
  base::SharedMutex flat_mu;
  std::unique_ptr<internal::FlatVectors> flat PELTO_GUARDED_BY(flat_mu);
  uint64_t flat_writes PELTO_GUARDED_BY(flat_mu) = 0;
  // Guarded by flat_mu and not open_mu, so a search can test it under the lock it already holds,
  // and a Rebuild that is still reading cannot install a copy after Close.
  bool closed PELTO_GUARDED_BY(flat_mu) = false;
  // The pool is made by the first search over the copy, so a store that only writes starts no scan
  // pool.
  std::once_flag pool_once;
  std::unique_ptr<internal::ScanPool> pool;
};

// Only keeps the settings and opens nothing. The extension folder is worked out from path_,
// because the parameter has been moved from by then; path_ must therefore be declared before
// extension_directory_.
DuckDBStore::DuckDBStore(std::string path, HNSWConfig config, int dimension, StoreOptions options)
    : path_(std::move(path)),
      extension_directory_(ExtensionFolder(path_, options.extension_directory)),
      duckdb_threads_(options.duckdb_threads),
      on_open_(std::move(options.on_open)),
      config_(std::move(config)),
      form_(options.form),
      dimension_(dimension),
      search_threads_(options.search_threads),
      observer_(std::move(options.observer)),
      state_(std::make_unique<State>()) {}

// False until an open has loaded the extension, so on a lazy store the answer can change with the
// first call.
bool DuckDBStore::Indexed() const { return state_->indexed.load(); }

base::Status DuckDBStore::Open() {
  // The acquire pairs with the release store at the end: a thread that sees true also sees db_ and
  // what SetUp wrote, without taking the lock.
  if (state_->open.load(std::memory_order_acquire)) return base::Ok();
  // Read before waiting: an attempt that fails while this caller waits counts above it,
  // and its error is this caller's answer; one that failed earlier is tried again.
  const uint64_t failed_before = state_->failed_opens.load();
  base::MutexLock lock(state_->open_mu);
  if (state_->close_requested) return base::Fail("duckdb: database is closed");
  // Another caller may have finished the open while this one waited. Relaxed is enough because
  // open_mu already orders the two.
  if (state_->open.load(std::memory_order_relaxed)) return base::Ok();
  // If the count was 2 before waiting and is 3 now, the attempt this caller waited for has failed
  // and its error is returned. A caller that arrives later reads 3 before locking, finds 3 again
  // and makes a new attempt.
  if (state_->failed_opens.load() != failed_before && state_->open_error) return base::Fail(*state_->open_error);
  base::Status st = OpenNow();
  // Runs after each attempt, good or bad, with open_mu held and `open` not yet set, so the
  // callback must not call store methods that open.
  if (on_open_) on_open_(st);
  if (!st) {
    state_->open_error = st.error();
    state_->failed_opens.fetch_add(1);
    return st;
  }
  state_->open.store(true, std::memory_order_release);
  return base::Ok();
}

base::Status DuckDBStore::OpenNow() {
  auto db = duckdb::Database::Open({.path = path_, .extension_directory = extension_directory_, .threads = duckdb_threads_});
  if (!db) return base::Fail(base::Errorf("failed to open duckdb: {}", db.error()));
  // Set before SetUp, so the setup statements run on a handle that already has the observer.
  if (observer_) (*db)->SetObserver(observer_);
  db_ = std::move(*db);
  if (auto st = SetUp(dimension_); !st) {
    (void)db_->Close();
    db_.reset();
    state_->indexed = false;
    return base::Fail(base::Errorf("failed to initialize duckdb store: {}", st.error()));
  }
  return base::Ok();
}

// Returns a reference and so cannot report an error: a store that does not open ends the process.
// Callers who can handle failure should call Open first.
duckdb::Database& DuckDBStore::Database() {
  if (auto st = Open(); !st) {
    std::fprintf(stderr, "DuckDBStore::Database on a store that does not open: %s\n", st.error().message().c_str());
    std::abort();
  }
  return *db_;
}

DuckDBStore::~DuckDBStore() { (void)Close(); }

// call_once makes concurrent first searches share one pool. Without a positive setting it takes
// one thread per physical core up to 8: 4 cores give 4, 16 give 8.
internal::ScanPool* DuckDBStore::Pool() {
  std::call_once(state_->pool_once, [&] {
    int threads = search_threads_ > 0 ? search_threads_ : std::min(8, internal::PhysicalCores());
    state_->pool = std::make_unique<internal::ScanPool>(threads);
  });
  return state_->pool.get();
}

// Reads the whole table into a new copy and swaps it in at the end. flat_mu is free during the
// read, so other searches are not held up by it. A failure leaves the old copy in place, and
// WithFlat then leaves the answer to DuckDB.
base::Status DuckDBStore::Rebuild(const base::Ctx& ctx) {
  // Writers wait meanwhile, so the copy is read at one point of the table's history.
  base::MutexLock writes(state_->write_mu);
  {
    base::ReaderLock lock(state_->flat_mu);
    if (state_->closed) return base::Fail("duckdb: database is closed");
    // Several searches can find the copy stale at once. The first to get write_mu rebuilds it, and
    // the others see here that the work is done.
    if (state_->flat && state_->flat_writes == db_->Writes()) return base::Ok();
  }
  const uint64_t before = db_->Writes();
  auto flat = std::make_unique<internal::FlatVectors>(static_cast<size_t>(dimension_));
  // Stands for a null embedding, so the row keeps its place in the copy without values.
  const std::vector<float> none;
  PELTO_TRY(db_->QueryChunks(ctx, "SELECT id, file_id, embedding FROM vectors", {}, [&](const duckdb::Rows& chunk) -> base::Status {
    for (const auto& row : chunk.rows) {
      const auto* id = std::get_if<std::string>(&row[0]);
      if (id == nullptr) return base::Fail("vectors: a row without an id");
      const auto* file = std::get_if<std::string>(&row[1]);
      const auto* v = std::get_if<std::vector<float>>(&row[2]);
      if (v == nullptr && !std::holds_alternative<duckdb::Null>(row[2])) return base::Fail("vectors: an embedding of another type");
      // The copy is built for one width, so a row of another makes it unusable as a whole.
      if (v != nullptr && v->size() != static_cast<size_t>(dimension_)) return base::Fail("vectors: an embedding of another width");
      flat->Upsert(*id, file != nullptr ? std::string_view(*file) : std::string_view(), v != nullptr ? *v : none);
    }
    return base::Ok();
  }));
  // write_mu holds back the store's own methods only; a write made directly on the handle shows up
  // as a changed count, and rows read around it may mix two states.
  if (db_->Writes() != before) return base::Fail("vectors: written while read");
  base::WriterLock lock(state_->flat_mu);
  // Close may have run during the read, since it does not wait for write_mu.
  if (state_->closed) return base::Fail("duckdb: database is closed");
  state_->flat = std::move(flat);
  // Keeps the count from before the read. If a write slips in after the check above, the handle's
  // count is higher and the next search sees the copy as stale.
  state_->flat_writes = before;
  return base::Ok();
}

// Calls `search` at most once, under the reader lock, and returns whether it did. The callback
// must not write to the store, as AfterWrite would wait for that same lock. False means the caller
// should ask DuckDB.
bool DuckDBStore::WithFlat(const base::Ctx& ctx, const std::function<void(const internal::FlatVectors&)>& search) {
  // Normally the first round finds a stale copy and rebuilds it, and the second searches it. If a
  // write makes it stale again in between, the loop ends after two rounds, so steady writers
  // cannot keep a search here.
  for (int attempt = 0; attempt < 2; ++attempt) {
    {
      base::ReaderLock lock(state_->flat_mu);
      if (state_->closed) return false;
      if (state_->flat && state_->flat_writes == db_->Writes()) {
        search(*state_->flat);
        return true;
      }
    }
    // The reader lock is released by now; Rebuild needs flat_mu as a writer and would otherwise
    // wait for its own caller.
    if (!Rebuild(ctx)) return false;
  }
  return false;
}

// Extension, setting, table and index come in this order because the index needs the others in
// place. Failing to load the extension, to checkpoint or to set the option is logged and passed
// over; a missing table or a failed index fails the open. No caller's context is used, as other
// callers may be waiting for the same open.
base::Status DuckDBStore::SetUp(int dimension) {
  const base::Ctx ctx = base::Ctx::Background();
  // The extension is never installed: that would fetch code from the network. Without it
  // the table has no index and searches are exact.
  if (auto loaded = db_->Exec(ctx, "LOAD vss"); !loaded) {
    logger::Warn("VSS extension not available, using exact search", {{"error", loaded.error()}});
  } else {
    state_->indexed = true;
  }
  if (auto st = db_->Exec(ctx, "CHECKPOINT"); !st) logger::Warn("Failed to checkpoint WAL", {{"error", st.error()}});
  if (state_->indexed) {
    // DuckDB's HNSW index refuses to be created in a database file unless this is set, so it comes
    // before the index statement.
    if (auto st = db_->Exec(ctx, "SET hnsw_enable_experimental_persistence = true"); !st) {
      logger::Warn("Failed to enable experimental persistence (might be in-memory DB)", {{"error", st.error()}});
    }
  }
  std::string table = TableStatement(dimension);
  logger::Info("Creating vectors table", {{"query", table}});
  if (auto st = db_->Exec(ctx, table); !st) return base::Fail(base::Errorf("failed to create vectors table: {}", st.error()));
  if (state_->indexed) {
    std::string index = IndexStatement(config_);
    logger::Info("Creating HNSW index", {{"query", index}, {"config", ConfigValue(config_)}});
    if (auto st = db_->Exec(ctx, index); !st) return base::Fail(base::Errorf("failed to create HNSW index: {}", st.error()));
  }
  return base::Ok();
}

base::Status DuckDBStore::UpsertVector(const base::Ctx& ctx, std::string_view id, std::string_view file_id,
                                       const std::vector<float>& embedding) {
  PELTO_TRY(Open());
  // The order follows the placeholders: id, file id, then the vector if VectorOperand binds one.
  std::vector<Value> params = {Value{std::string(id)}, Value{std::string(file_id)}};
  auto operand = VectorOperand(form_, embedding, params);
  if (!operand) return base::Fail(base::Errorf("failed to upsert vector: {}", operand.error()));
  // The width is the embedding's own and not the store's, so a vector of the wrong width is left
  // for DuckDB to answer with its error.
  std::string sql = fmt::format("INSERT OR REPLACE INTO vectors (id, file_id, embedding) VALUES (?, ?, {}::FLOAT[{}])", *operand,
                                embedding.size());
  base::MutexLock lock(state_->write_mu);
  // Read under write_mu and before the first attempt; AfterWrite needs it to tell whether the copy
  // was current when the write began.
  const uint64_t before = db_->Writes();
  base::Status st = base::Ok();
  for (int attempt = 1; attempt <= kUpsertAttempts; ++attempt) {
    st = db_->Exec(ctx, sql, params);
    if (st || !IsWriteConflict(st.error())) break;
    // The pause ends early with an error when the context does. The outcome is then reported as
    // failed, which drops the copy, and the caller gets the context's error and not the conflict.
    if (auto slept = ctx.Sleep(Backoff(attempt)); !slept) {
      state_->AfterWrite(*db_, false, before, {});
      return slept;
    }
  }
  state_->AfterWrite(*db_, st.has_value(), before, [&](internal::FlatVectors& flat) {
    // DuckDB accepted the statement, but if the rounded values cannot be worked out the copy is
    // dropped and the next search reads them from the table.
    auto values = StoredValues(embedding, dimension_);
    if (!values) return false;
    flat.Upsert(id, file_id, *values);
    return true;
  });
  if (!st) return base::Fail(base::Errorf("failed to upsert vector: {}", st.error()));
  return base::Ok();
}

// Writes the batch in one transaction, so it is stored as a whole or not at all. An empty batch
// ends without a statement, though the store is opened.
base::Status DuckDBStore::UpsertVectors(const base::Ctx& ctx, std::span<const VectorRecord> rows) {
  PELTO_TRY(Open());
  // The rows are checked and rounded before the transaction starts, so a bad one fails
  // the call without touching the table and the write lock is held for the writes only.
  // A statement may replace a key only once, so of rows sharing an id the last one wins.
  std::unordered_map<std::string_view, size_t> last;
  // For ids a, b, a this ends as a = 2 and b = 1, so rows 1 and 2 are written and row 0 is
  // skipped. The keys are views into `rows`, which must stay unchanged during the call.
  for (size_t i = 0; i < rows.size(); ++i) last[rows[i].id] = i;
  std::vector<std::vector<Value>> values;
  values.reserve(last.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const VectorRecord& row = rows[i];
    // Checked for rows that a later one replaces as well, because the skip comes further down: one
    // bad row fails the batch even if its values would not be stored.
    if (row.embedding.size() != static_cast<size_t>(dimension_)) {
      return base::Fail(base::Errorf("failed to upsert vector {}: {} components where the store has {}", row.id,
                                     row.embedding.size(), dimension_));
    }
    duckdb::FloatArray array;
    array.values.reserve(row.embedding.size());
    for (float x : row.embedding) {
      auto rounded = RoundAsLiteral(x);
      if (!rounded) return base::Fail(base::Errorf("failed to upsert vector {}: {}", row.id, rounded.error()));
      array.values.push_back(*rounded);
    }
    if (last[row.id] != i) continue;
    values.push_back({Value{row.id}, Value{row.file_id}, Value{std::move(array)}});
  }
  if (values.empty()) return base::Ok();
  // The order must match the values pushed for each row, and the names are those the SELECT reads
  // from `rows`.
  const duckdb::BulkColumn columns[] = {
      {.name = "id", .kind = duckdb::BulkColumn::Kind::kText},
      {.name = "file_id", .kind = duckdb::BulkColumn::Kind::kText},
      {.name = "embedding", .kind = duckdb::BulkColumn::Kind::kFloatArray, .width = static_cast<size_t>(dimension_)},
  };
  // May run several times, once per attempt, so it only reads `values` and must not move from
  // them. The copy is updated from the same rows afterwards.
  auto body = [&](duckdb::Transaction& tx) -> base::Status {
    return tx.ExecOverRows("INSERT OR REPLACE INTO vectors (id, file_id, embedding) SELECT id, file_id, embedding FROM rows",
                           columns, values);
  };
  base::MutexLock lock(state_->write_mu);
  const uint64_t before = db_->Writes();
  base::Status st = base::Ok();
  for (int attempt = 1; attempt <= kUpsertAttempts; ++attempt) {
    st = db_->InTransaction(ctx, body);
    if (st || !IsWriteConflict(st.error())) break;
    if (auto slept = ctx.Sleep(Backoff(attempt)); !slept) {
      state_->AfterWrite(*db_, false, before, {});
      return slept;
    }
  }
  // Applied after the transaction has ended, and with the floats that were sent to DuckDB, so no
  // second rounding is needed.
  state_->AfterWrite(*db_, st.has_value(), before, [&](internal::FlatVectors& flat) {
    for (const auto& row : values) {
      flat.Upsert(std::get<std::string>(row[0]), std::get<std::string>(row[1]), std::get<duckdb::FloatArray>(row[2]).values);
    }
    return true;
  });
  if (!st) return base::Fail(base::Errorf("failed to upsert vectors: {}", st.error()));
  return base::Ok();
}

base::Result<std::vector<VectorSearchResult>> DuckDBStore::SearchVectorsWithMetric(const base::Ctx& ctx,
                                                                                   const std::vector<float>& query, int limit,
                                                                                   const DistanceMetric& metric,
                                                                                   const VectorFilter& filter) {
  PELTO_TRY(Open());
  // The index, were it ever there, answers approximately: its answers come from DuckDB.
  auto rounded = state_->indexed || limit < 0 ? std::nullopt : FlatQuery(query, dimension_);
  // Empty when the index is loaded, the limit is negative, or the query has the wrong width or a
  // component that is not finite. A negative limit must not get further, since it is cast to
  // size_t below.
  if (rounded) {
    std::string stands_for;
    // Observers receive the SQL that the scan replaces, so they see a search whichever route
    // answers it. It is built before the copy is locked, to keep that lock short.
    if (observer_) {
      PELTO_ASSIGN_OR_RETURN(Statement statement, SearchStatement(query, limit, metric, filter));
      stands_for = std::move(statement.sql);
    }
    // The scan itself takes no context, so a cancelled call has to be stopped before it starts.
    if (auto st = ctx.Check(); !st) return base::Fail(base::Errorf("failed to search vectors: {}", st.error()));
    std::vector<VectorSearchResult> hits;
    const bool answered = WithFlat(ctx, [&](const internal::FlatVectors& flat) {
      if (observer_) observer_(stands_for);
      auto found = flat.Search(*rounded, static_cast<size_t>(limit), internal::MetricOf(metric), FlatFilter(filter), Pool());
      hits.reserve(found.size());
      // Row numbers hold only while the copy is locked, so they are turned into ids inside the
      // callback.
      for (const auto& hit : found) hits.push_back({.id = flat.ID(hit.row), .similarity = HitSimilarity(hit)});
    });
    if (answered) return hits;
  }
  return SearchInDuckDB(ctx, query, limit, metric, filter);
}

// Builds text and parameters in step: the vector if bound, then the file ids if filtered, then the
// limit. For a bound vector of width 3 filtered by files, the placeholders are the array, the list
// and the LIMIT, in that order.
base::Result<DuckDBStore::Statement> DuckDBStore::SearchStatement(const std::vector<float>& query, int limit,
                                                                  const DistanceMetric& metric, const VectorFilter& filter) const {
  std::vector<Value> params;
  auto operand = VectorOperand(form_, query, params);
  if (!operand) return base::Fail(base::Errorf("failed to search vectors: {}", operand.error()));
  std::string where = FilterClause(filter, params);
  std::string sql = fmt::format(
      "\n\t\tSELECT id, {}(embedding, {}::FLOAT[{}]) as distance\n\t\tFROM vectors \n\t\t{}ORDER BY distance ASC \n\t\tLIMIT ?\n\t",
      DistanceFunction(metric), *operand, query.size(), where);
  params.emplace_back(int64_t{limit});
  return Statement{.sql = std::move(sql), .params = std::move(params)};
}

// Rows arrive nearest first and are kept in that order. A cell of an unexpected type fails the
// whole search, while a null distance gives a NaN similarity.
base::Result<std::vector<VectorSearchResult>> DuckDBStore::SearchInDuckDB(const base::Ctx& ctx, const std::vector<float>& query,
                                                                          int limit, const DistanceMetric& metric,
                                                                          const VectorFilter& filter) {
  PELTO_ASSIGN_OR_RETURN(Statement statement, SearchStatement(query, limit, metric, filter));
  auto rows = db_->Query(ctx, statement.sql, statement.params);
  if (!rows) return base::Fail(base::Errorf("failed to search vectors: {}", rows.error()));
  std::vector<VectorSearchResult> hits;
  hits.reserve(rows->rows.size());
  for (const auto& row : rows->rows) {
    auto id = ReadText(row[0]);
    if (!id) return base::Fail(base::Errorf("failed to scan row: {}", id.error()));
    auto distance = ReadDouble(row[1]);
    if (!distance) return base::Fail(base::Errorf("failed to scan row: {}", distance.error()));
    hits.push_back({.id = std::move(*id), .similarity = Similarity(*distance)});
  }
  return hits;
}

base::Result<std::vector<VectorSearchResult>> DuckDBStore::SearchVectors(const base::Ctx& ctx, const std::vector<float>& query,
                                                                         int limit) {
  // The filter is left to the default in the method's declaration.
  return SearchVectorsWithMetric(ctx, query, limit, "euclidean");
}

base::Result<std::vector<std::string>> DuckDBStore::SearchVectorsIDs(const base::Ctx& ctx, const std::vector<float>& query,
                                                                     int limit) {
  // Ids keep the order of the hits, so the nearest comes first.
  PELTO_ASSIGN_OR_RETURN(auto hits, SearchVectors(ctx, query, limit));
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (auto& h : hits) ids.push_back(std::move(h.id));
  return ids;
}

// The batch is answered by one route as a whole: a single query the copy cannot take sends all of
// them to DuckDB. Results come back one per request and in request order.
base::Result<std::vector<BatchSearchResult>> DuckDBStore::BatchSearchVectors(const base::Ctx& ctx,
                                                                             const std::vector<BatchSearchRequest>& requests,
                                                                             int limit) {
  if (requests.empty()) return std::vector<BatchSearchResult>{};
  PELTO_TRY(Open());
  std::vector<std::vector<float>> queries;
  bool flat_can = !state_->indexed && limit >= 0;
  for (size_t i = 0; i < requests.size() && flat_can; ++i) {
    auto rounded = FlatQuery(requests[i].embedding, dimension_);
    if (rounded) queries.push_back(std::move(*rounded));
    // Stops at the first unusable query. When the loop runs to its end, queries[i] is the rounded
    // form of requests[i], which the scan below relies on.
    flat_can = rounded.has_value();
  }
  if (flat_can) {
    std::string stands_for;
    if (observer_) {
      PELTO_ASSIGN_OR_RETURN(Statement statement, BatchStatement(requests, limit));
      stands_for = std::move(statement.sql);
    }
    if (auto st = ctx.Check(); !st) return base::Fail(base::Errorf("failed to execute batch search: {}", st.error()));
    // As the statement does: the hits of requests sharing a query id form one list,
    // ordered by distance.
    std::map<std::string, std::vector<std::pair<internal::FlatHit, std::string>>> by_query;
    const bool answered = WithFlat(ctx, [&](const internal::FlatVectors& flat) {
      if (observer_) observer_(stands_for);
      // Two requests with the same query id and a limit of 2 can put up to 4 hits in one list, and
      // both results then carry that list. The ids are stored with the hits because the lock is
      // gone when the results are built.
      for (size_t i = 0; i < requests.size(); ++i) {
        auto& list = by_query[requests[i].query_id];
        for (const auto& hit : flat.Search(queries[i], static_cast<size_t>(limit), internal::Metric::kEuclidean, {}, Pool())) {
          list.emplace_back(hit, flat.ID(hit.row));
        }
      }
    });
    if (answered) {
      std::vector<BatchSearchResult> out;
      out.reserve(requests.size());
      for (const auto& r : requests) {
        auto& list = by_query[r.query_id];
        // Nulls go last and count as equal to each other, as a strict ordering needs; ties keep
        // the order in which the requests were scanned. A repeated query id sorts its list again
        // without changing it.
        std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
          if (a.first.null != b.first.null) return b.first.null;
          return !a.first.null && a.first.distance < b.first.distance;
        });
        BatchSearchResult result{.query_id = r.query_id, .results = {}};
        // Copies the ids, since a later request with the same query id reads the list again.
        for (const auto& [hit, id] : list) result.results.push_back({.id = id, .similarity = HitSimilarity(hit)});
        out.push_back(std::move(result));
      }
      return out;
    }
  }
  return BatchSearchInDuckDB(ctx, requests, limit);
}

base::Result<DuckDBStore::Statement> DuckDBStore::BatchStatement(const std::vector<BatchSearchRequest>& requests,
                                                                 int limit) const {
  // Needs at least one request; BatchSearchVectors returns early for none. The first request's
  // width is used for all rows, so a query of another width is left for DuckDB to answer.
  const size_t dimension = requests.front().embedding.size();
  std::vector<Value> params;
  std::string sql = "WITH queries AS (SELECT * FROM (VALUES ";
  for (size_t i = 0; i < requests.size(); ++i) {
    if (i > 0) sql += ", ";
    const bool bound = form_ == VectorForm::kBound;
    // Pushed before the vector, because each row reads (query id, vector). Two bound requests thus
    // give id, vector, id, vector.
    if (bound) params.emplace_back(requests[i].query_id);
    auto operand = VectorOperand(form_, requests[i].embedding, params);
    if (!operand) return base::Fail(base::Errorf("failed to execute batch search: {}", operand.error()));
    sql += fmt::format("({}, {}::FLOAT[{}])", bound ? std::string("?") : Quote(requests[i].query_id), *operand, dimension);
  }
  sql += ") AS t(query_id, embedding)) ";
  // LATERAL runs the inner SELECT once per query row, so the limit applies to each query and not
  // to the whole result. The limit is printed into the text and not bound.
  sql += fmt::format(
      "\n\t\tSELECT \n\t\t\tqueries.query_id,\n\t\t\titems.id,\n\t\t\titems.distance\n\t\tFROM queries, LATERAL (\n\t\t\tSELECT\n\t\t\t\t"
      "vectors.id,\n\t\t\t\tarray_distance(queries.embedding, vectors.embedding) AS distance\n\t\t\tFROM vectors\n\t\t\tORDER BY "
      "distance ASC\n\t\t\tLIMIT {}\n\t\t) AS items\n\t\tORDER BY queries.query_id, items.distance\n\t",
      limit);
  return Statement{.sql = std::move(sql), .params = std::move(params)};
}

base::Result<std::vector<BatchSearchResult>> DuckDBStore::BatchSearchInDuckDB(const base::Ctx& ctx,
                                                                              const std::vector<BatchSearchRequest>& requests,
                                                                              int limit) {
  PELTO_ASSIGN_OR_RETURN(Statement statement, BatchStatement(requests, limit));
  auto rows = db_->Query(ctx, statement.sql, statement.params);
  if (!rows) return base::Fail(base::Errorf("failed to execute batch search: {}", rows.error()));
  // Rows come sorted by query id and distance, so appending keeps each list nearest first.
  std::map<std::string, std::vector<VectorSearchResult>> by_query;
  for (const auto& row : rows->rows) {
    auto query_id = ReadText(row[0]);
    if (!query_id) return base::Fail(base::Errorf("failed to scan row: {}", query_id.error()));
    auto id = ReadText(row[1]);
    if (!id) return base::Fail(base::Errorf("failed to scan row: {}", id.error()));
    auto distance = ReadDouble(row[2]);
    if (!distance) return base::Fail(base::Errorf("failed to scan row: {}", distance.error()));
    by_query[*query_id].push_back({.id = std::move(*id), .similarity = Similarity(*distance)});
  }
  std::vector<BatchSearchResult> out;
  out.reserve(requests.size());
  // A query without rows gets an empty list, and requests sharing an id each get a copy of the
  // same one.
  for (const auto& r : requests) out.push_back({.query_id = r.query_id, .results = by_query[r.query_id]});
  return out;
}

// Changes the running database's setting only. config_ keeps the value the store was made with,
// and GetIndexStats goes on reporting that. Without the extension DuckDB does not know the setting
// and the error is returned.
base::Status DuckDBStore::SetEfSearch(int ef_search) {
  PELTO_TRY(Open());
  if (auto st = db_->Exec(base::Ctx::Background(), fmt::format("SET hnsw_ef_search = {}", ef_search)); !st) {
    return base::Fail(base::Errorf("failed to set ef_search: {}", st.error()));
  }
  logger::Info("Updated ef_search parameter", {{"ef_search", ef_search}});
  return base::Ok();
}

base::Status DuckDBStore::ResetEfSearch() {
  PELTO_TRY(Open());
  if (auto st = db_->Exec(base::Ctx::Background(), "RESET hnsw_ef_search"); !st) {
    return base::Fail(base::Errorf("failed to reset ef_search: {}", st.error()));
  }
  logger::Info("Reset ef_search to default");
  return base::Ok();
}

base::Status DuckDBStore::CompactIndex(std::string_view index_name) {
  PELTO_TRY(Open());
  if (auto st = db_->Exec(base::Ctx::Background(), fmt::format("PRAGMA hnsw_compact_index({})", Quote(index_name))); !st) {
    return base::Fail(base::Errorf("failed to compact index: {}", st.error()));
  }
  logger::Info("Compacted HNSW index", {{"index_name", std::string(index_name)}});
  return base::Ok();
}

base::Result<std::map<std::string, IndexStat>> DuckDBStore::GetIndexStats() {
  PELTO_TRY(Open());
  auto rows = db_->Query(base::Ctx::Background(),
                         "\n\t\tSELECT \n\t\t\tCOUNT(*) as total_vectors,\n\t\t\tCOUNT(CASE WHEN id IS NOT NULL THEN 1 END) as "
                         "active_vectors\n\t\tFROM vectors\n\t");
  if (!rows) return base::Fail(base::Errorf("failed to get index stats: {}", rows.error()));
  // An aggregate without GROUP BY yields exactly one row, even for an empty table, so another
  // number is treated as an error.
  if (rows->rows.size() != 1) return base::Fail(base::Errorf("failed to get index stats: {}", base::Error("sql: no rows in result set")));
  const auto* total = std::get_if<int64_t>(&rows->rows[0][0]);
  const auto* active = std::get_if<int64_t>(&rows->rows[0][1]);
  if (total == nullptr || active == nullptr) {
    return base::Fail(base::Errorf("failed to get index stats: {}", base::Error("converting column to int64: unexpected type")));
  }
  return std::map<std::string, IndexStat>{
      {"total_vectors", *total},
      {"active_vectors", *active},
      {"deleted_ratio", static_cast<double>(*total - *active) / static_cast<double>(*total)},
      {"config", config_},
  };
}

// An id that is not in the table deletes nothing and still succeeds. Unlike the upserts, a
// conflict is not retried, and the error is returned as DuckDB gave it.
base::Status DuckDBStore::DeleteVector(const base::Ctx& ctx, std::string_view id) {
  PELTO_TRY(Open());
  std::vector<Value> params = {Value{std::string(id)}};
  base::MutexLock lock(state_->write_mu);
  const uint64_t before = db_->Writes();
  base::Status st = db_->Exec(ctx, "DELETE FROM vectors WHERE id = ?", params);
  state_->AfterWrite(*db_, st.has_value(), before, [&](internal::FlatVectors& flat) {
    flat.Erase(id);
    return true;
  });
  return st;
}

// An empty file id matches the rows that the kMemories filter selects, so passing one removes all
// of those.
base::Status DuckDBStore::DeleteVectorsByFileID(const base::Ctx& ctx, std::string_view file_id) {
  PELTO_TRY(Open());
  std::vector<Value> params = {Value{std::string(file_id)}};
  base::MutexLock lock(state_->write_mu);
  const uint64_t before = db_->Writes();
  // Deletes by the same file id that EraseFile uses on the copy; both must select the same rows
  // for the copy to stay valid.
  base::Status st = db_->Exec(ctx, "DELETE FROM vectors WHERE file_id = ?", params);
  state_->AfterWrite(*db_, st.has_value(), before, [&](internal::FlatVectors& flat) {
    flat.EraseFile(file_id);
    return true;
  });
  return st;
}

base::Status DuckDBStore::Close() {
  // Waits for an open in progress, so the handle it makes is closed here too.
  base::MutexLock open_lock(state_->open_mu);
  // Set even if the store was never opened, so a later first call fails and does not create a
  // database after Close.
  state_->close_requested = true;
  {
    // Waits for scans in progress to finish, then frees the copy. Searches that come later see
    // `closed` and no longer use or rebuild it.
    base::WriterLock lock(state_->flat_mu);
    state_->closed = true;
    state_->flat.reset();
  }
  // A lazy store that was never used has no handle. The handle is kept after closing, so the
  // destructor calls its Close again after an explicit one.
  return db_ ? db_->Close() : base::Ok();
}

}  // namespace pelto::services
