/*
 * Keeps address entries in a DuckDB table and ranks them against a query. Open connects, tries the
 * full text extension, lets Load keep or rebuild the table by comparing stamps, and without the
 * extension has ReadRows copy the table into memory. Search then either runs DuckDB's full text
 * statement or adds a distance query to a BM25 score computed here. Both ways end in scores scaled
 * to integers.
 */
#include "quillon/db/index/index.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "quillon/db/index/internal/text.h"

namespace pelto::quillon::db::index {
namespace {

constexpr mode_t kFolderMode = 0700;
constexpr mode_t kStampMode = 0644;
constexpr std::size_t kMaxStampBytes = 64;

void Print(logger::Sink& sink, const std::string& line) { (void)sink.Write(line); }

// A cell that holds no string, SQL NULL included, reads as empty text.
std::string CellText(const duckdb::Cell& c) {
  if (const auto* s = std::get_if<std::string>(&c)) return *s;
  return {};
}

// Turns 1.234567 into 123456: cut off, not rounded. The negated comparisons send NaN to the
// minimum. The maximum becomes 2^63 as a double, so only values strictly below it may be cast.
std::int64_t ScaledScore(double total) {
  const double scaled = std::trunc(total * 100000);
  if (!(scaled > static_cast<double>(std::numeric_limits<std::int64_t>::min()))) return std::numeric_limits<std::int64_t>::min();
  if (!(scaled < static_cast<double>(std::numeric_limits<std::int64_t>::max()))) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(scaled);
}

}  // namespace

// The two members run in parallel: document k of bm25 is the text of rows[k], so both must be
// filled in the same order.
struct Index::Rows {
  std::vector<std::pair<std::string, std::string>> rows;  // address, description
  internal::Bm25 bm25;
};

Index::~Index() = default;

std::pair<std::unique_ptr<Index>, base::Status> Index::Open(const Options& options, const Data& data) {
  std::unique_ptr<Index> index(new Index());
  index->sink_ = options.sink ? options.sink : logger::StdoutSink();
  (void)options.fs->MkdirAll(options.folder, kFolderMode);  // a failure shows in the open
  const std::string extensions =
      !options.extension_directory.empty()
          ? options.extension_directory
          : (std::filesystem::path(options.db_path).parent_path() / "duckdb-extensions").string();
  auto db = duckdb::Database::Open({.path = options.db_path, .extension_directory = extensions});
  // The caller gets an index even now. Its db_ stays null, which Search answers with no hits.
  if (!db) return {std::move(index), base::Fail(base::Errorf("failed to open duckdb: {}", db.error()))};
  index->db_ = std::move(*db);
  // Set before the first statement, so the observer sees the extension being loaded too.
  if (options.observer) index->db_->SetObserver(options.observer);

  // Must come before Load, which creates the full text index only if fts_loaded_ is set. A failure
  // is no error, it just selects the other way of searching.
  if (auto st = index->db_->Exec(base::Ctx::Background(), kLoadFts); !st) {
    Print(*index->sink_, fmt::format("Warning: Failed to install/load FTS extension: {}\n", st.error().message()));
  } else {
    index->fts_loaded_ = true;
  }
  base::Status loaded = index->Load(options, data);
  // Runs whatever Load returned, because Search uses rows_ unchecked whenever the extension is
  // absent.
  if (!index->fts_loaded_) index->ReadRows();
  return {std::move(index), std::move(loaded)};
}

base::Status Index::Load(const Options& options, const Data& data) {
  const base::Ctx& ctx = base::Ctx::Background();
  auto stored = options.fs->ReadFile(options.stamp_path, kMaxStampBytes);
  // An equal stamp is not enough: the database file may have been deleted while the stamp file
  // stayed, so the table is looked for as well.
  if (stored && *stored == data.stamp) {
    auto tables = db_->Query(ctx, kTableExists);
    if (tables && !tables->rows.empty() && !tables->rows[0].empty()) {
      const auto* n = std::get_if<int64_t>(&tables->rows[0][0]);
      if (n != nullptr && *n > 0) {
        hash_ = data.stamp;
        return base::Ok();
      }
    }
  }

  PELTO_TRY(db_->Exec(ctx, kDropTable));
  PELTO_TRY(db_->Exec(ctx, kCreateTable));
  PELTO_TRY(db_->InTransaction(ctx, [&](duckdb::Transaction& tx) -> base::Status {
    PELTO_TRY(tx.Prepare(kInsertRow));
    for (const auto& [address, description] : data.entries) {
      const duckdb::Value row[] = {address, description};
      if (auto st = tx.Exec(kInsertRow, row); !st) {
        Print(*sink_, fmt::format("Failed to insert {}: {}\n", address, st.error().message()));
      }
    }
    return base::Ok();
  }));
  if (fts_loaded_) {
    if (auto st = db_->Exec(ctx, kCreateFtsIndex); !st) {
      return base::Fail(base::Errorf("failed to create fts index: {}", st.error()));
    }
  }
  // Comes after the rows and the index, so a rebuild that returned early does not record the new
  // stamp. If only this write fails, the table is still good and the price is another rebuild at
  // the next start.
  if (auto st = options.fs->WriteFile(options.stamp_path, data.stamp, kStampMode); !st) {
    Print(*sink_, fmt::format("Warning: failed to write hash file: {}\n", st.error().message()));
  }
  hash_ = data.stamp;
  return base::Ok();
}

void Index::ReadRows() {
  // Whatever the table holds, read once: the table changes only when the index is made.
  std::vector<std::pair<std::string, std::string>> rows;
  std::vector<internal::Document> docs;
  // The text is normalized by the same SQL expression that Search applies to the query, and both
  // pass through Terms, so equal words give equal terms.
  auto result = db_->Query(base::Ctx::Background(),
                           fmt::format("SELECT address, description, {} FROM addresses ORDER BY address",
                                       internal::NormalizeSql("concat_ws(' ', address, description)")));
  if (result) {
    internal::PorterStemmer stemmer;
    for (const auto& r : result->rows) {
      if (r.size() < 3) continue;
      internal::Document doc;
      for (std::string& term : internal::Terms(CellText(r[2]), stemmer)) {
        ++doc.tf[std::move(term)];
        // Counts repeats: a word that occurs twice adds two to the length and has a tf of 2.
        ++doc.length;
      }
      rows.emplace_back(CellText(r[0]), CellText(r[1]));
      docs.push_back(std::move(doc));
    }
  }
  // Set even if the query failed, then with no rows, so that Search has something to read.
  rows_ = std::make_unique<Rows>(Rows{.rows = std::move(rows), .bm25 = internal::Bm25(std::move(docs))});
}

std::vector<Hit> Index::Search(std::string_view query) const {
  if (!db_) return {};
  const base::Ctx& ctx = base::Ctx::Background();
  const std::string q(query);
  auto failed = [&](const base::Error& e) {
    Print(*sink_, fmt::format("Address db search failed: {}\n", e.message()));
    return std::vector<Hit>{};
  };

  if (fts_loaded_) {
    const duckdb::Value params[] = {q, q, q};
    auto result = db_->Query(ctx, kFtsSearch, params);
    if (!result) return failed(result.error());
    std::vector<Hit> out;
    for (const auto& r : result->rows) {
      if (r.size() < 3) continue;
      const auto* a = std::get_if<std::string>(&r[0]);
      const auto* d = std::get_if<std::string>(&r[1]);
      const auto* s = std::get_if<double>(&r[2]);
      if (a == nullptr || d == nullptr || s == nullptr) continue;  // a row that cannot be read
      out.push_back({.address = *a, .description = *d, .score = ScaledScore(*s)});
    }
    return out;
  }

  // Summed per address and description, as the statement's GROUP BY does.
  std::map<std::pair<std::string, std::string>, double> totals;
  const duckdb::Value params[] = {q, q};
  auto distance = db_->Query(ctx, kDistanceSearch, params);
  if (!distance) return failed(distance.error());
  for (const auto& r : distance->rows) {
    if (r.size() < 3) continue;
    const auto* a = std::get_if<std::string>(&r[0]);
    const auto* d = std::get_if<std::string>(&r[1]);
    const auto* s = std::get_if<double>(&r[2]);
    if (a == nullptr || d == nullptr || s == nullptr) continue;
    totals[{*a, *d}] += *s;
  }
  const duckdb::Value text[] = {q};
  auto normalized = db_->Query(ctx, fmt::format("SELECT {}", internal::NormalizeSql("?")), text);
  if (!normalized) return failed(normalized.error());
  if (!normalized->rows.empty() && !normalized->rows[0].empty()) {
    internal::PorterStemmer stemmer;
    const auto terms = internal::Terms(CellText(normalized->rows[0][0]), stemmer);
    for (const auto& [k, score] : rows_->bm25.Score(terms)) totals[rows_->rows[k]] += score * 10;
  }

  std::vector<Hit> out;
  // Points at the keys inside totals instead of copying them, so totals must not lose entries from
  // here on.
  std::vector<std::pair<const std::pair<std::string, std::string>*, double>> ranked;
  for (const auto& [key, total] : totals) ranked.emplace_back(&key, total);
  // Equal totals in address order; the map already holds them so, and the sort is stable.
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
  for (const auto& [key, total] : ranked) {
    // Cuts off after ranking, so a row strong in just one of the two scores is not lost early.
    if (out.size() == kMaxResults) break;
    out.push_back({.address = key->first, .description = key->second, .score = ScaledScore(total)});
  }
  return out;
}

}  // namespace pelto::quillon::db::index
