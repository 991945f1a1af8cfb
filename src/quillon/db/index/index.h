// The address book's index: the table "addresses" of the DuckDB file "addressbook.duckdb",
// rebuilt only when the change stamp of the user's address files differs from the one in
// "addressbook.hash" (or the table is missing), and searched by full text and by edit
// distance.
//
// Nothing reaches the network: the database is opened offline (src/duckdb) and set-up only
// tries "LOAD fts", never INSTALL. Without the extension (always, offline) the full-text
// score is computed here, an exact scan over the rows with the extension's documented
// rules (docs/chain-access.md); with it, its own index and BM25 macro are used.
//
// Problems are written to the sink in the lines docs/chain-access.md lists. An Index is
// made once and then only read: Search may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "duckdb/database.h"
#include "logger/logger.h"

namespace pelto::quillon::db::index {

// The statements of the index, as they run.
inline constexpr std::string_view kLoadFts = "LOAD fts";
inline constexpr std::string_view kTableExists =
    "SELECT count(*) FROM information_schema.tables WHERE table_name = 'addresses'";
inline constexpr std::string_view kDropTable = "DROP TABLE IF EXISTS addresses";
inline constexpr std::string_view kCreateTable = "CREATE TABLE addresses (address TEXT PRIMARY KEY, description TEXT)";
inline constexpr std::string_view kInsertRow = "INSERT INTO addresses (address, description) VALUES (?, ?)";
inline constexpr std::string_view kCreateFtsIndex =
    "PRAGMA create_fts_index('addresses', 'address', 'address', 'description')";
// The search with the extension loaded: the query is all three parameters.
inline constexpr std::string_view kFtsSearch =
    "WITH results AS ( SELECT address, description, fts_main_addresses.match_bm25(address, ?) * 10 AS score_ft "
    "FROM addresses WHERE score_ft IS NOT NULL UNION ALL SELECT address, description, "
    "(1.0 / (levenshtein(description, ?) + 0.1)) * 5 AS score_fuzzy FROM addresses "
    "WHERE levenshtein(description, ?) <= 2 ) SELECT address, description, SUM(score_ft) as total_score "
    "FROM results GROUP BY address, description ORDER BY total_score DESC LIMIT 20";
// Its edit-distance half, which runs without the extension.
inline constexpr std::string_view kDistanceSearch =
    "SELECT address, description, (1.0 / (levenshtein(description, ?) + 0.1)) * 5 AS score_fuzzy "
    "FROM addresses WHERE levenshtein(description, ?) <= 2";

inline constexpr std::size_t kMaxResults = 20;

// What the table is built from: address text (as written) -> description, and the change
// stamp in decimal.
struct Data {
  std::map<std::string, std::string> entries{};
  std::string stamp{};
};

struct Hit {
  std::string address{};
  std::string description{};
  std::int64_t score = 0;  // total score x 100000, cut toward zero
};

struct Options {
  std::string folder{};       // created (0700) before the database is opened
  std::string db_path{};      // "addressbook.duckdb"
  std::string stamp_path{};   // "addressbook.hash"
  std::string extension_directory{};  // empty: "duckdb-extensions" beside db_path
  const base::FileSystem* fs = &base::RealFileSystem();
  std::shared_ptr<logger::Sink> sink{};
  duckdb::Observer observer{};  // sees every statement (tests)
};

class Index {
 public:
  // Opens the database and loads `data`. The index is always returned; without a
  // database ("failed to open duckdb: ...") it finds nothing, and after a failed load it
  // searches whatever the table holds. The status is that failure.
  static std::pair<std::unique_ptr<Index>, base::Status> Open(const Options& options, const Data& data);
  ~Index();

  // Up to 20 hits, best first (equal totals in address order). A failed query writes
  // "Address db search failed: <error>" and finds nothing.
  std::vector<Hit> Search(std::string_view query) const;

  // The stamp the table was built for (empty until a load got that far).
  const std::string& hash() const { return hash_; }
  bool fts_loaded() const { return fts_loaded_; }

 private:
  struct Rows;
  Index() = default;
  base::Status Load(const Options& options, const Data& data);
  void ReadRows();

  std::unique_ptr<duckdb::Database> db_;
  std::shared_ptr<logger::Sink> sink_;
  std::string hash_;
  bool fts_loaded_ = false;
  std::unique_ptr<Rows> rows_;  // the in-memory full-text side
};

}  // namespace pelto::quillon::db::index
