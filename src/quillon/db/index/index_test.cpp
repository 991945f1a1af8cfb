#include "quillon/db/index/index.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillon/db/index/internal/text.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::db::index {
namespace {

namespace fs = std::filesystem;

// Addresses of digits only: their one letter, "x", is a stop word, so a row's terms are
// its description's.
std::string Addr(int n) { return fmt::format("0x{:040d}", n); }

class IndexTest : public ::testing::Test {
 protected:
  std::pair<std::unique_ptr<Index>, base::Status> Open(const Data& data) {
    return Index::Open(
        {
            .folder = folder_.string(),
            .db_path = (folder_ / "addressbook.duckdb").string(),
            .stamp_path = (folder_ / "addressbook.hash").string(),
            .sink = sink_,
            .observer =
                [this](std::string_view sql) {
                  std::lock_guard lock(mu_);
                  statements_.emplace_back(sql);
                },
        },
        data);
  }
  // Opens over `entries`, expecting success.
  std::unique_ptr<Index> Build(std::map<std::string, std::string> entries, std::string stamp = "1") {
    auto [index, st] = Open({.entries = std::move(entries), .stamp = std::move(stamp)});
    EXPECT_TRUE(st) << st.error().message();
    return std::move(index);
  }
  std::vector<std::string> Statements() {
    std::lock_guard lock(mu_);
    return statements_;
  }
  static std::vector<std::string> Addresses(const std::vector<Hit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.address);
    return out;
  }

  testkit::TempDir dir_{"index"};
  fs::path folder_ = dir_ / "quillon";
  std::shared_ptr<testkit::CaptureSink> sink_ = std::make_shared<testkit::CaptureSink>();
  std::mutex mu_;
  std::vector<std::string> statements_;
};

TEST_F(IndexTest, BuildsOnceKeepsTheTableForTheSameStampAndRebuildsForAnother) {
  const std::map<std::string, std::string> entries = {{Addr(1), "alpha token"}, {Addr(2), "beta token"}};
  {
    auto index = Build(entries, "123");
    EXPECT_EQ(index->hash(), "123");
    EXPECT_FALSE(index->fts_loaded());
    EXPECT_EQ(Addresses(index->Search("alpha")), std::vector<std::string>{Addr(1)});
  }
  std::ifstream stamp(folder_ / "addressbook.hash");
  std::string stored((std::istreambuf_iterator<char>(stamp)), {});
  EXPECT_EQ(stored, "123");
  EXPECT_EQ((fs::status(folder_).permissions() & fs::perms::all), fs::perms::owner_all);
  auto contains = [](const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  EXPECT_TRUE(contains(Statements(), kDropTable));
  EXPECT_TRUE(contains(Statements(), kCreateTable));

  statements_.clear();
  {
    auto index = Build({}, "123");  // the same stamp: the old rows stay
    EXPECT_EQ(Addresses(index->Search("beta")), std::vector<std::string>{Addr(2)});
  }
  EXPECT_FALSE(contains(Statements(), kDropTable));
  EXPECT_TRUE(contains(Statements(), kTableExists));

  statements_.clear();
  {
    auto index = Build({{Addr(3), "gamma token"}}, "124");
    EXPECT_TRUE(index->Search("beta").empty());
    EXPECT_EQ(Addresses(index->Search("gamma")), std::vector<std::string>{Addr(3)});
  }
  EXPECT_TRUE(contains(Statements(), kDropTable));

  // Never an INSTALL, never the extension's index; one warning per opening.
  for (const auto& sql : Statements()) {
    EXPECT_EQ(sql.find("INSTALL"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("create_fts_index"), std::string::npos) << sql;
  }
  int warnings = 0;
  for (const auto& line : sink_->lines()) {
    if (line.starts_with("Warning: Failed to install/load FTS extension: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(sink_->lines().size(), 3u) << sink_->last();
}

// A stamp file that cannot be written is reported and the table is still used.
TEST_F(IndexTest, AStampThatCannotBeWrittenIsAWarning) {
  fs::create_directories(folder_ / "addressbook.hash");  // a folder where the file goes
  auto index = Build({{Addr(1), "alpha token"}});
  EXPECT_EQ(Addresses(index->Search("alpha")), std::vector<std::string>{Addr(1)});
  EXPECT_TRUE(sink_->last().starts_with("Warning: failed to write hash file: ")) << sink_->last();
}

TEST_F(IndexTest, WithoutADatabaseNothingIsFound) {
  fs::create_directories(folder_ / "addressbook.duckdb");  // not a database file
  auto [index, st] = Open({.entries = {{Addr(1), "alpha token"}}, .stamp = "1"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("failed to open duckdb: ")) << st.error().message();
  EXPECT_TRUE(index->Search("alpha token").empty());
}

// The text rules: stems, stop words, accents, digits; and how the two scores add up.
TEST_F(IndexTest, FullTextAndEditDistanceRanking) {
  auto index = Build({
      {Addr(1), "USDT token"},
      {Addr(2), "Cafe coin"},
      {Addr(3), "Crème brûlée"},
      {Addr(4), "WETH9 wrapped ether"},
      {Addr(5), "wrapped bitcoin"},
      {Addr(6), "Oracle"},
      {Addr(7), "Oracles"},
      {Addr(8), "Ora"},
      {Addr(13), "Orac"},
      {Addr(9), "Dollar stable"},
      {Addr(10), "the other one"},
      {Addr(11), "running shoes"},
      {Addr(12), "Bridge"},
  });
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {.query = "tokens", .want = {Addr(1)}},           // "tokens" and "token" share the stem
      {.query = "run", .want = {Addr(11)}},             // "running" stems to "run"
      {.query = "the", .want = {}},                     // a stop word alone
      {.query = "café", .want = {Addr(2)}},             // accents stripped in the query
      {.query = "creme brulee", .want = {Addr(3)}},     // and in the rows
      {.query = "weth", .want = {Addr(4)}},             // digits separate words
      {.query = "usdt-2024", .want = {Addr(1)}},
      {.query = "wrapped ether", .want = {Addr(4), Addr(5)}},  // two matching terms outrank one
      {.query = "nothing here", .want = {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(Addresses(index->Search(c.query)), c.want);
  }

  // "Oracle" exactly: 5 / 0.1 from the distance, and the full-text part of the shared stem
  // "oracl" for both rows; "Oracles" is one edit away (5 / 1.1), "Orac" two (5 / 2.1, and
  // no shared term), "Ora" three (nothing).
  auto hits = index->Search("Oracle");
  ASSERT_EQ(Addresses(hits), (std::vector<std::string>{Addr(6), Addr(7), Addr(13)}));
  const double ft = hits[0].score / 100000.0 - 5 / 0.1;  // both rows have one term, the same one
  EXPECT_GT(ft, 0);
  EXPECT_NEAR(hits[1].score / 100000.0, ft + 5 / 1.1, 1e-4);
  EXPECT_EQ(hits[2].score, static_cast<std::int64_t>(5 / 2.1 * 100000));
}

TEST_F(IndexTest, AtMostTwentyAndEqualTotalsInAddressOrder) {
  std::map<std::string, std::string> entries;
  for (int i = 25; i >= 1; --i) entries[Addr(i)] = "twin token";
  entries[Addr(99)] = "other";
  auto index = Build(entries);
  auto hits = index->Search("twin");
  ASSERT_EQ(hits.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(hits[i].address, Addr(i + 1));
  EXPECT_EQ(hits.front().score, hits.back().score);
}

// The formula, worked out by hand. Three rows, N = 3, lengths 2, 2 and 3 (avgdl 7/3):
//   alpha: df 1, idf ln(2.5 / 1.5) = 0.5108256; in row 1 tf 1, len 2:
//          0.5108256 * 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / (7/3))) = 0.5425320
//   coin:  df 1, the same idf; in row 3 tf 2, len 3:
//          0.5108256 * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / (7/3))) = 0.6501417
//   token: df 2, idf ln(1.5 / 2.5) = -0.5108256: a term in most rows counts against them.
// Times 10 and times 100000, cut toward zero; no description is within two edits.
TEST_F(IndexTest, WorkedExamplePinsTheFormula) {
  auto index = Build({{Addr(1), "alpha token"}, {Addr(2), "beta token"}, {Addr(3), "gamma coin coin"}});
  auto hits = index->Search("alpha coin");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].address, Addr(3));
  EXPECT_EQ(hits[0].score, 650141);
  EXPECT_EQ(hits[1].address, Addr(1));
  EXPECT_EQ(hits[1].score, 542532);
  hits = index->Search("token tokens");  // one distinct term
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].address, Addr(1));
  EXPECT_EQ(hits[0].score, -542532);
  EXPECT_EQ(hits[1].address, Addr(2));
  EXPECT_EQ(hits[1].score, -542532);
}

// With the extension loaded (never, offline) the extension's own statements would run;
// their texts are all that can be checked here.
TEST(IndexStatements, TheExtensionsStatementsAreTheIndexesDesign) {
  EXPECT_EQ(kCreateFtsIndex, "PRAGMA create_fts_index('addresses', 'address', 'address', 'description')");
  EXPECT_EQ(kFtsSearch,
            "WITH results AS ( SELECT address, description, fts_main_addresses.match_bm25(address, ?) * 10 AS "
            "score_ft FROM addresses WHERE score_ft IS NOT NULL UNION ALL SELECT address, description, (1.0 / "
            "(levenshtein(description, ?) + 0.1)) * 5 AS score_fuzzy FROM addresses WHERE levenshtein(description, ?) "
            "<= 2 ) SELECT address, description, SUM(score_ft) as total_score FROM results GROUP BY address, "
            "description ORDER BY total_score DESC LIMIT 20");
  EXPECT_EQ(kLoadFts.find("INSTALL"), std::string_view::npos);
}

TEST(IndexTextRules, TermInOneOfTwoRowsScoresZeroAndAbsentTermsGiveNoScore) {
  internal::Bm25 bm25({{.tf = {{"alpha", 1}}, .length = 1}, {.tf = {{"beta", 1}}, .length = 1}});
  auto scores = bm25.Score({"alpha", "alpha"});
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_EQ(scores[0].first, 0u);
  EXPECT_DOUBLE_EQ(scores[0].second, 0.0);
  EXPECT_TRUE(bm25.Score({"gamma"}).empty());
  EXPECT_EQ(internal::SmartStopWords().size(), 571u);
  internal::PorterStemmer stemmer;
  EXPECT_EQ(internal::Terms("the tokens of running", stemmer), (std::vector<std::string>{"token", "run"}));
}

}  // namespace
}  // namespace pelto::quillon::db::index
