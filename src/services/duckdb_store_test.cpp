/*
 * Checks the vector store against real DuckDB databases, in memory or in a temporary folder, in
 * three ways: small cases with known answers, a brute-force ranking computed here in doubles, and
 * DuckDB's own answer to the equivalent SQL. Most tests open the store through a helper whose
 * observer copies each statement into a shared list, which the tests read to prove what was or was
 * not run. The tests of the unopened store use a recorder of their own that also logs the outcome
 * of open attempts, and it has to outlive the store that calls it. Rows written through the raw
 * database handle bypass the store, so they also exercise the rebuilding of its in-memory copy.
 */
#include "services/duckdb_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <numeric>
#include <random>
#include <thread>

#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::services {
namespace {

using base::Ctx;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Opens a store whose every statement is recorded, so each test can check that none
// tried to install anything.
struct Opened {
  // Members are destroyed in reverse order, so the store goes after the two pointers below. That
  // works because the observer inside the store holds its own shared copies: a statement run while
  // the store is destroyed still finds a list and a lock.
  std::unique_ptr<DuckDBStore> store;
  std::shared_ptr<std::vector<std::string>> statements = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();

  // Declaring the move constructor suppresses the implicit default constructor, so it is asked for
  // here. Copying is gone too, which leaves one owner for the store.
  Opened() = default;
  Opened(Opened&&) = default;
  // Returns a copy taken under the lock, so a test can walk or compare the list while threads of
  // the store may still be adding to it.
  std::vector<std::string> Seen() {
    std::lock_guard lock(*mu);
    return *statements;
  }
  ~Opened() {
    // A moved-from object has lost its lock, and Seen would dereference a null pointer. The object
    // that received the members does the check instead.
    if (!mu) return;
    for (const auto& s : Seen()) EXPECT_THAT(s, ::testing::Not(HasSubstr("INSTALL"))) << "a statement installs";
  }
};

// The logged lines ("message k=v ...") holding `fragment`, each with its level.
std::vector<std::pair<logger::Level, std::string>> Matching(const testkit::LogCapture& log, std::string_view fragment) {
  // Pairs line i with level i, which relies on the capture keeping both lists in the same order
  // and nothing being logged between the two calls.
  std::vector<std::pair<logger::Level, std::string>> out;
  auto lines = log.lines();
  auto levels = log.levels();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(fragment) != std::string::npos) out.emplace_back(levels[i], lines[i]);
  }
  return out;
}
bool Has(const testkit::LogCapture& log, std::string_view fragment) { return !Matching(log, fragment).empty(); }

// Returns with a null store when the open fails, after recording the failure, so each caller
// asserts on the store before using it. An empty file name gives an in-memory store; the extension
// folder still lies in the test's own directory.
Opened Open(const testkit::TempDir& dir, const std::string& file, int dimension, VectorForm form = VectorForm::kBound) {
  Opened o;
  // The observer gets shared copies of the list and its lock rather than a reference to the local
  // object, because that object may be moved on return while the observer lives as long as the
  // store.
  auto statements = o.statements;
  auto mu = o.mu;
  auto store = NewDuckDBStore(file.empty() ? "" : (dir / file).string(), dimension,
                              {.form = form,
                               .observer =
                                   [statements, mu](std::string_view sql) {
                                     std::lock_guard lock(*mu);
                                     statements->emplace_back(sql);
                                   },
                               .extension_directory = (dir / "ext").string()});
  // The streamed operand is evaluated just when the expectation fails, so error() is not called on
  // a result that holds a store.
  EXPECT_TRUE(store.has_value()) << store.error().message();
  if (store) o.store = std::move(*store);
  return o;
}

std::vector<std::string> Ids(const std::vector<VectorSearchResult>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// The first store lives in an inner block with its own log capture, so the log checks see one
// set-up and the file is released before the same path is opened again.
TEST(DuckDBStore, SetUpRunsExactWithoutTheExtensionAndARestartKeepsEveryVector) {
  testkit::TempDir dir("store");
  {
    testkit::LogCapture log;
    Opened o = Open(dir, "duckdb.db", 3);
    ASSERT_TRUE(o.store);
    EXPECT_FALSE(o.store->Indexed());
    auto warning = Matching(log, "VSS extension not available, using exact search");
    ASSERT_EQ(warning.size(), 1u);
    EXPECT_EQ(warning[0].first, logger::Level::kWarn);
    EXPECT_THAT(warning[0].second, HasSubstr(" error="));
    EXPECT_TRUE(Has(log, "Creating vectors table"));
    EXPECT_FALSE(Has(log, "Creating HNSW index"));
    EXPECT_FALSE(Has(log, "persistence"));
    // The whole set-up is these three statements in this order. The load is attempted although it
    // fails, and no index statement follows it; adding a statement to the set-up means changing
    // this list.
    EXPECT_EQ(o.Seen(), (std::vector<std::string>{"LOAD vss", "CHECKPOINT", TableStatement(3)}));
    ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "c1", "f1", {1, 0, 0}));
    ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "m1", "", {0, 1, 0}));
    // Closing is asserted rather than left to the destructor, so that a failure to close shows
    // here and not as missing rows after the restart.
    ASSERT_TRUE(o.store->Close());
  }
  Opened again = Open(dir, "duckdb.db", 3);
  ASSERT_TRUE(again.store);
  auto hits = again.store->SearchVectors(Ctx::Background(), {1, 0, 0}, 10);
  ASSERT_TRUE(hits) << hits.error().message();
  // The query equals c1, at distance 0, and m1 lies at the square root of 2, so the order is
  // fixed. A limit above the row count returns what there is.
  EXPECT_EQ(Ids(*hits), (std::vector<std::string>{"c1", "m1"}));
  // is_empty throws for a path that does not exist, so this line demands both that the folder is
  // there and that nothing was put into it.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "ext"));
}

// Two stores with the empty path are open at once, and a row written to one must not be visible in
// the other: the empty path must not lead to a shared database.
TEST(DuckDBStore, EmptyPathIsAPrivateInMemoryStore) {
  testkit::TempDir dir("store");
  testkit::LogCapture log;
  Opened a = Open(dir, "", 2);
  Opened b = Open(dir, "", 2);
  ASSERT_TRUE(a.store && b.store);
  ASSERT_TRUE(a.store->UpsertVector(Ctx::Background(), "x", "f", {1, 1}));
  auto hits = b.store->SearchVectors(Ctx::Background(), {1, 1}, 5);
  ASSERT_TRUE(hits);
  EXPECT_TRUE(hits->empty());
  EXPECT_FALSE(Has(log, "persistence"));
  EXPECT_FALSE(std::filesystem::exists(dir / "duckdb.db"));
}

TEST(DuckDBStore, UpsertReplacesAndDeletionsRemoveTheirRows) {
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  auto& s = *o.store;
  const auto ctx = Ctx::Background();
  ASSERT_TRUE(s.UpsertVector(ctx, "a", "f1", {0, 0}));
  ASSERT_TRUE(s.UpsertVector(ctx, "a", "f2", {3, 4}));
  // Reads the table through the raw handle instead of a search, so the check covers what DuckDB
  // holds and not just the store's in-memory copy. One row means the second upsert replaced both
  // the file id and the vector.
  auto rows = s.Database().Query(ctx, "SELECT id, file_id, embedding FROM vectors");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(std::get<std::string>(rows->rows[0][1]), "f2");
  EXPECT_EQ(std::get<std::vector<float>>(rows->rows[0][2]), (std::vector<float>{3, 4}));

  ASSERT_TRUE(s.UpsertVector(ctx, "m1", "", {1, 1}));
  ASSERT_TRUE(s.UpsertVector(ctx, "m2", "", {2, 2}));
  ASSERT_TRUE(s.UpsertVector(ctx, "b", "f3", {5, 5}));
  // The empty file id is the id of every memory, so this call deletes m1 and m2 together and
  // leaves the chunks. Code that passes an unset file id here would wipe all memories.
  ASSERT_TRUE(s.DeleteVectorsByFileID(ctx, ""));
  auto left = s.SearchVectorsIDs(ctx, {0, 0}, 10);
  ASSERT_TRUE(left);
  // From the origin, a at {3, 4} is 5 away and b at {5, 5} about 7.07, hence this order.
  EXPECT_EQ(*left, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(s.DeleteVector(ctx, "a"));
  ASSERT_TRUE(s.DeleteVectorsByFileID(ctx, "f3"));
  left = s.SearchVectorsIDs(ctx, {0, 0}, 10);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST(DuckDBStore, MetricChoosesTheDistanceFunctionAndSimilarityFollowsDistance) {
  struct Case {
    std::string metric;
    std::string function;
    std::vector<float> query;
    double similarity;  // of the one stored vector {1, 0}
  };
  // Each similarity is 1 / (1 + distance) to the stored {1, 0}. For "manhattan", which is no known
  // metric, {2, 0} is at Euclidean distance 1 and gives 0.5. Under cosine {0, 3} is orthogonal,
  // distance 1, and {5, 0} parallel, distance 0. For inner_product, {0.5, 7} has the product 0.5,
  // so the distance is -0.5 and the similarity 1 / 0.5 = 2: this metric can exceed 1.
  const Case cases[] = {
      {"euclidean", "array_distance", {1, 0}, 1.0},
      {"", "array_distance", {0, 0}, 0.5},
      {"manhattan", "array_distance", {2, 0}, 0.5},
      {"cosine", "array_cosine_distance", {0, 3}, 0.5},
      {"cosine", "array_cosine_distance", {5, 0}, 1.0},
      {"inner_product", "array_negative_inner_product", {0.5, 7}, 1.0 / 0.5},
  };
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "v", "f", {1, 0}));
  for (const auto& c : cases) {
    EXPECT_EQ(DistanceFunction(c.metric), c.function) << c.metric;
    auto hits = o.store->SearchVectorsWithMetric(Ctx::Background(), c.query, 1, c.metric);
    ASSERT_TRUE(hits) << hits.error().message();
    ASSERT_EQ(hits->size(), 1u);
    EXPECT_NEAR((*hits)[0].similarity, c.similarity, 1e-6) << c.metric;
    // The last statement recorded has to be the one of this search, so the store must report it
    // even when it answers from memory and must run nothing after it.
    EXPECT_THAT(o.Seen().back(), HasSubstr(c.function + "(embedding, ")) << c.metric;
  }
}

// Runs in both vector forms, since the statement for a batch is built differently when vectors are
// bound and when they are written into the text.
TEST(DuckDBStore, BatchSearchKeepsRequestOrderAndSharesListsOfOneQueryID) {
  testkit::TempDir dir("store");
  for (VectorForm form : {VectorForm::kBound, VectorForm::kLiteral}) {
    Opened o = Open(dir, "", 2, form);
    ASSERT_TRUE(o.store);
    auto& s = *o.store;
    const auto ctx = Ctx::Background();

    // The count is taken before the call so that the check below sees just the statements of the
    // empty batch, not those of the set-up.
    size_t before = o.Seen().size();
    auto none = s.BatchSearchVectors(ctx, {}, 3);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(o.Seen().size(), before) << "an empty batch touched the database";

    auto empty_table = s.BatchSearchVectors(ctx, {{.query_id = "q", .embedding = {1, 1}}}, 3);
    ASSERT_TRUE(empty_table) << empty_table.error().message();
    // A request that finds nothing still gets its entry, with an empty list, so callers can rely
    // on one result per request.
    ASSERT_EQ(empty_table->size(), 1u);
    EXPECT_EQ((*empty_table)[0].query_id, "q");
    EXPECT_TRUE((*empty_table)[0].results.empty());

    ASSERT_TRUE(s.UpsertVector(ctx, "near0", "f", {0, 0}));
    ASSERT_TRUE(s.UpsertVector(ctx, "near10", "f", {10, 10}));
    ASSERT_TRUE(s.UpsertVector(ctx, "mid", "", {5, 5}));
    // One query id contains a quote, which would end an SQL string if it were pasted in unescaped,
    // and it occurs twice with another request between, which shows that results follow the
    // request order and not a grouping by id.
    auto got = s.BatchSearchVectors(ctx,
                                    {{.query_id = "z'quote", .embedding = {10, 10}},
                                     {.query_id = "a", .embedding = {0, 0}},
                                     {.query_id = "z'quote", .embedding = {0, 1}}},
                                    2);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0].query_id, "z'quote");
    EXPECT_EQ((*got)[1].query_id, "a");
    EXPECT_EQ(Ids((*got)[1].results), (std::vector<std::string>{"near0", "mid"}));
    EXPECT_DOUBLE_EQ((*got)[1].results[0].similarity, 1.0);
    // Both requests of the shared id land in one list, nearest first across them.
    auto shared = Ids((*got)[0].results);
    // The limit of 2 holds per request, not per id, so the shared list has four hits and may
    // repeat a row. From {10, 10} near10 is at 0 and mid at about 7.07; from {0, 1} near0 is at 1
    // and mid at about 6.40. Merged by distance that is near10, near0, mid, mid.
    EXPECT_EQ(shared, (std::vector<std::string>{"near10", "near0", "mid", "mid"}));
    EXPECT_EQ(Ids((*got)[2].results), shared);
  }
}

TEST(DuckDBStore, IndexStatsCountRowsAndAnEmptyTableGivesANaNRatio) {
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  auto empty = o.store->GetIndexStats();
  ASSERT_TRUE(empty) << empty.error().message();
  // std::get throws when the variant holds another type, so these lines pin the type of each entry
  // as well as its value.
  EXPECT_EQ(std::get<int64_t>(empty->at("total_vectors")), 0);
  EXPECT_EQ(std::get<int64_t>(empty->at("active_vectors")), 0);
  // NaN is unequal to everything, itself included, so it has to be tested with isnan; code that
  // reads the ratio of an empty table has to do the same.
  EXPECT_TRUE(std::isnan(std::get<double>(empty->at("deleted_ratio"))));
  EXPECT_EQ(std::get<HNSWConfig>(empty->at("config")).metric, "l2sq");

  ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "a", "f", {1, 2}));
  ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "b", "", {1, 2}));
  auto filled = o.store->GetIndexStats();
  ASSERT_TRUE(filled);
  EXPECT_EQ(std::get<int64_t>(filled->at("total_vectors")), 2);
  EXPECT_EQ(std::get<int64_t>(filled->at("active_vectors")), 2);
  EXPECT_EQ(std::get<double>(filled->at("deleted_ratio")), 0.0);
}

// These operations need the index extension, which the test's empty folder does not provide, so
// each one must report its own failure text instead of quietly succeeding.
TEST(DuckDBStore, IndexOperationsFailWithTheirTextsWithoutTheExtension) {
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  auto ef = o.store->SetEfSearch(100);
  ASSERT_FALSE(ef);
  EXPECT_THAT(ef.error().message(), StartsWith("failed to set ef_search: "));
  auto reset = o.store->ResetEfSearch();
  ASSERT_FALSE(reset);
  EXPECT_THAT(reset.error().message(), StartsWith("failed to reset ef_search: "));
  auto compact = o.store->CompactIndex("vec'idx");
  ASSERT_FALSE(compact);
  EXPECT_THAT(compact.error().message(), StartsWith("failed to compact index: "));
  // The quote in the name is doubled, so vec'idx stays one SQL string. The observer sees the
  // statement although DuckDB refuses it.
  EXPECT_EQ(o.Seen().back(), "PRAGMA hnsw_compact_index('vec''idx')");
  // The index statement cannot run here, so its text is compared whole, tabs and line breaks
  // included, with values that differ from the defaults to show that each setting reaches its
  // place.
  EXPECT_EQ(IndexStatement({.metric = "cosine", .ef_construction = 200, .ef_search = 50, .m = 8}),
            "\n\t\tCREATE INDEX IF NOT EXISTS vec_idx ON vectors \n\t\tUSING HNSW (embedding) \n\t\tWITH (\n\t\t\tmetric = "
            "'cosine',\n\t\t\tef_construction = 200,\n\t\t\tef_search = 50,\n\t\t\tM = 8\n\t\t)\n\t");
}

// A document's chunks go in as one transaction: every row or none, in either form.
TEST(DuckDBStore, BatchUpsertStoresEveryRowOrNone) {
  testkit::TempDir dir("store");
  for (VectorForm form : {VectorForm::kBound, VectorForm::kLiteral}) {
    SCOPED_TRACE(form == VectorForm::kBound ? "bound" : "literal");
    Opened o = Open(dir, "", 2, form);
    ASSERT_TRUE(o.store);
    auto& s = *o.store;
    const auto ctx = Ctx::Background();
    ASSERT_TRUE(s.UpsertVector(ctx, "old", "f0", {9, 9}));
    // The id "old" is already stored and also occurs twice in the batch, so both rules are tested
    // at once: the stored row is replaced, and of the two new ones the later, {3, 0}, wins.
    const std::vector<VectorRecord> doc{{.id = "c1", .file_id = "f1", .embedding = {1, 0}},
                                        {.id = "c2", .file_id = "f1", .embedding = {2, 0}},
                                        {.id = "old", .file_id = "f1", .embedding = {4, 0}},
                                        {.id = "old", .file_id = "f1", .embedding = {3, 0}}};
    const size_t before = o.Seen().size();
    ASSERT_TRUE(s.UpsertVectors(ctx, doc));
    const auto seen = o.Seen();
    // Cuts off what ran before the call, so the three statements counted below are those of the
    // batch alone, however many rows it has.
    const std::vector<std::string> statements(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
    ASSERT_EQ(statements.size(), 3u) << "one statement for every row";
    EXPECT_EQ(statements.front(), "BEGIN TRANSACTION");
    EXPECT_THAT(statements[1], StartsWith("INSERT OR REPLACE INTO vectors"));
    EXPECT_EQ(statements.back(), "COMMIT");
    auto rows = s.Database().Query(ctx, "SELECT id, file_id, embedding FROM vectors ORDER BY id");
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->rows.size(), 3u);
    // Sorted by id the rows are c1, c2, old, so index 2 is the replaced one.
    EXPECT_EQ(std::get<std::string>(rows->rows[2][0]), "old");
    EXPECT_EQ(std::get<std::string>(rows->rows[2][1]), "f1");
    EXPECT_EQ(std::get<std::vector<float>>(rows->rows[2][2]), (std::vector<float>{3, 0}));

    // A row the table refuses, or a vector that cannot be stored, anywhere in the batch
    // leaves the table as it was and names the row.
    for (const auto& bad : std::vector<std::vector<float>>{{1, 2, 3}, {std::numeric_limits<float>::infinity(), 0}}) {
      // The unusable row comes last, after a new id and a changed one, so a store that wrote rows
      // as it went would already have altered the table when it reached the fault.
      const std::vector<VectorRecord> batch{{.id = "n1", .file_id = "f2", .embedding = {5, 5}},
                                            {.id = "c1", .file_id = "f2", .embedding = {6, 6}},
                                            {.id = "n2", .file_id = "f2", .embedding = bad}};
      auto st = s.UpsertVectors(ctx, batch);
      ASSERT_FALSE(st);
      EXPECT_THAT(st.error().message(), StartsWith("failed to upsert vector n2: "));
      auto ids = s.SearchVectorsIDs(ctx, {0, 0}, 10);
      ASSERT_TRUE(ids);
      // The ids prove more than the absence of n1 and n2. From the origin c1, c2 and old lie at 1,
      // 2 and 3; had c1 been overwritten with {6, 6} it would be about 8.49 away and come last.
      EXPECT_EQ(*ids, (std::vector<std::string>{"c1", "c2", "old"}));
    }
    EXPECT_TRUE(s.UpsertVectors(ctx, {}));
  }
}

TEST(DuckDBStore, WrongDimensionsAndNonFiniteComponentsFail) {
  testkit::TempDir dir("store");
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (VectorForm form : {VectorForm::kBound, VectorForm::kLiteral}) {
    Opened o = Open(dir, "", 3, form);
    ASSERT_TRUE(o.store);
    auto& s = *o.store;
    const auto ctx = Ctx::Background();
    ASSERT_TRUE(s.UpsertVector(ctx, "ok", "f", {1, 2, 3}));
    // Too short, too long, empty, NaN and infinity. Each is tried as a stored vector, a query and
    // a batch query, because the three paths put their own prefix before the reason.
    for (const auto& v : std::vector<std::vector<float>>{{1, 2}, {1, 2, 3, 4}, {}, {1, nan, 3}, {inf, 0, 0}}) {
      auto up = s.UpsertVector(ctx, "bad", "f", v);
      ASSERT_FALSE(up) << v.size();
      EXPECT_THAT(up.error().message(), StartsWith("failed to upsert vector: "));
      auto search = s.SearchVectors(ctx, v, 3);
      ASSERT_FALSE(search) << v.size();
      EXPECT_THAT(search.error().message(), StartsWith("failed to search vectors: "));
      auto batch = s.BatchSearchVectors(ctx, {{.query_id = "q", .embedding = v}}, 3);
      ASSERT_FALSE(batch);
      EXPECT_THAT(batch.error().message(), StartsWith("failed to execute batch search: "));
    }
    auto rows = s.SearchVectorsIDs(ctx, {0, 0, 0}, 10);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, std::vector<std::string>{"ok"});
  }
}

// Vectors whose components sit on the edges of six-decimal rounding.
std::vector<std::vector<float>> AwkwardVectors(int dimension, int count, uint32_t seed) {
  // The seed makes the vectors the same on each run, so a failing component can be found again.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> unit(-1, 1);
  std::uniform_real_distribution<float> wide(-1e6f, 1e6f);
  // Values around half a millionth sit where six decimals round to zero or to one step; 1e-9
  // vanishes, -0.0 tests that the sign survives, and 3.4e38 is close to the largest float.
  // 16777217 is 2^24 + 1, which a float cannot hold, so it is already 16777216 here.
  const float fixed[] = {0.0000005f, -0.0000005f, 0.0000015f, 0.1234565f, 1e-9f, -0.0f, 3.4e38f, 16777217.0f, 0.3f, 2.5e-7f};
  std::vector<std::vector<float>> out;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(dimension);
    for (int d = 0; d < dimension; ++d) {
      // Counts components across all vectors, so with 8 components the special values move to
      // other positions from row to row. In row 0, components 0 and 7 are fixed values and
      // component 1 is a wide one; in row 1, component 6 is fixed and components 0 and 7 are wide.
      int pick = (i * dimension + d) % 7;
      v[d] = pick == 0 ? fixed[(i + d) % std::size(fixed)] : pick == 1 ? wide(rng) : unit(rng);
    }
    out.push_back(std::move(v));
  }
  return out;
}

// The rounding is computed, not printed and parsed; it must give the value the literal's
// text gives, bit for bit: over random bit patterns, ties of the sixth decimal (odd
// multiples of 1/128), and the edges where the computation hands over to the text.
TEST(DuckDBStore, RoundingMatchesTheLiteralsText) {
  // The reference result: print with six decimals, parse as a double, then narrow to float. The
  // computed rounding must reproduce the narrowing step too. The largest float needs 39 digits
  // before the point, so the buffer has ample room.
  auto by_text = [](float x) {
    char buf[512];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(x));
    return static_cast<float>(std::strtod(buf, nullptr));
  };
  std::vector<float> xs = {0.0f, -0.0f, 1e-7f, 5e-7f, -5e-7f, 4.9999997e-7f, 9.0e9f, 8.9e9f, 9.1e9f, 3.4e38f, -3.4e38f,
                           std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max()};
  // An odd multiple of 1/128 has exactly seven decimals, the last a 5: 1/128 is 0.0078125, halfway
  // between 0.007812 and 0.007813. Such values are exact in a float, so the rule for ties decides
  // the result.
  for (int j = -2001; j <= 2001; j += 2) xs.push_back(static_cast<float>(j) / 128.0f);
  std::mt19937 rng(11);
  while (xs.size() < 200000) {
    const float x = std::bit_cast<float>(static_cast<uint32_t>(rng()));
    // Random bit patterns include infinities and NaNs, which RoundAsLiteral refuses, so these are
    // dropped. The second push adds a value on each pass, in the ordinary range of embedding
    // components, so the loop ends regardless.
    if (std::isfinite(x)) xs.push_back(x);
    xs.push_back(std::uniform_real_distribution<float>(-2, 2)(rng));
  }
  for (float x : xs) {
    auto got = RoundAsLiteral(x);
    ASSERT_TRUE(got);
    // Compares bits because == treats 0.0 and -0.0 as equal, while a small negative number prints
    // as "-0.000000" and must come back as -0.0.
    ASSERT_EQ(std::bit_cast<uint32_t>(*got), std::bit_cast<uint32_t>(by_text(x))) << x;
  }
}

TEST(DuckDBStore, BoundAndLiteralFormsStoreTheSameValuesAndFindTheSameHits) {
  testkit::TempDir dir("store");
  const int dim = 8;
  auto vectors = AwkwardVectors(dim, 120, 7);
  Opened bound = Open(dir, "", dim, VectorForm::kBound);
  Opened literal = Open(dir, "", dim, VectorForm::kLiteral);
  ASSERT_TRUE(bound.store && literal.store);
  const auto ctx = Ctx::Background();
  for (size_t i = 0; i < vectors.size(); ++i) {
    ASSERT_TRUE(bound.store->UpsertVector(ctx, fmt::format("v{}", i), "f", vectors[i]));
    ASSERT_TRUE(literal.store->UpsertVector(ctx, fmt::format("v{}", i), "f", vectors[i]));
  }
  // The order is that of text, so v10 comes before v2; it just has to be the same in both stores
  // for the rows to be compared by position.
  const char* sql = "SELECT id, embedding FROM vectors ORDER BY id";
  auto a = bound.store->Database().Query(ctx, sql);
  auto b = literal.store->Database().Query(ctx, sql);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->rows.size(), b->rows.size());
  for (size_t i = 0; i < a->rows.size(); ++i) {
    const auto& va = std::get<std::vector<float>>(a->rows[i][1]);
    const auto& vb = std::get<std::vector<float>>(b->rows[i][1]);
    for (int d = 0; d < dim; ++d) {
      EXPECT_EQ(std::bit_cast<uint32_t>(va[d]), std::bit_cast<uint32_t>(vb[d]))
          << std::get<std::string>(a->rows[i][0]) << "[" << d << "]: " << va[d] << " vs " << vb[d];
    }
  }
  // The queries use another seed than the stored vectors, and they are passed unrounded, so both
  // forms have to round a query alike to rank the rows alike.
  for (const auto& q : AwkwardVectors(dim, 5, 99)) {
    for (const char* metric : {"euclidean", "cosine", "inner_product"}) {
      auto ha = bound.store->SearchVectorsWithMetric(ctx, q, 10, metric);
      auto hb = literal.store->SearchVectorsWithMetric(ctx, q, 10, metric);
      ASSERT_TRUE(ha && hb);
      EXPECT_EQ(Ids(*ha), Ids(*hb)) << metric;
    }
  }
}

// The reference distance, summed in double from float inputs. The inner product is negated so that
// for all three metrics a smaller value means nearer. Both vectors must have the same length, and
// under cosine neither may be zero, since 0 / 0 would give NaN and break the sorting of the
// expected rows.
double Distance(const std::string& metric, const std::vector<float>& a, const std::vector<float>& b) {
  double dot = 0, na = 0, nb = 0, sq = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += double{a[i]} * b[i];
    na += double{a[i]} * a[i];
    nb += double{b[i]} * b[i];
    sq += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  }
  if (metric == "cosine") return 1 - dot / (std::sqrt(na) * std::sqrt(nb));
  if (metric == "inner_product") return -dot;
  return std::sqrt(sq);
}

// Seeds many rows in a few statements (an upsert per row costs milliseconds).
void BulkInsert(DuckDBStore& store, int dimension, const std::vector<std::tuple<std::string, std::string, std::vector<float>>>& rows) {
  constexpr size_t kPerStatement = 500;
  for (size_t first = 0; first < rows.size(); first += kPerStatement) {
    std::string sql = "INSERT INTO vectors VALUES ";
    std::vector<duckdb::Value> params;
    // The upper bound is cut to the row count for the last statement: 2000 rows give four
    // statements of 500 rows with 1500 parameters each, and no rows give no statement at all.
    for (size_t i = first; i < std::min(rows.size(), first + kPerStatement); ++i) {
      if (i > first) sql += ", ";
      sql += fmt::format("(?, ?, ?::FLOAT[{}])", dimension);
      const auto& [id, file, v] = rows[i];
      params.emplace_back(id);
      params.emplace_back(file);
      params.emplace_back(duckdb::FloatArray{v});
    }
    auto st = store.Database().Exec(base::Ctx::Background(), sql, params);
    ASSERT_TRUE(st) << st.error().message();
  }
}

// Brings a vector to the values the store keeps for it. The result is dereferenced unchecked, so
// each component has to be finite.
std::vector<float> Rounded(std::vector<float> v) {
  for (float& x : v) x = *RoundAsLiteral(x);
  return v;
}

TEST(DuckDBStore, SearchFindsTheTrueNearestForEveryMetricAndFilter) {
  testkit::TempDir dir("store");
  const int dim = 16, count = 2000, k = 25;
  std::mt19937 rng(42);
  std::normal_distribution<float> g(0, 1);
  struct Row {
    std::string id, file;
    std::vector<float> v;
  };
  std::vector<Row> rows;
  for (int i = 0; i < count; ++i) {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    // One row in four is a memory; chunks spread over ten files.
    std::string file = i % 4 == 0 ? "" : fmt::format("file-{}", i % 10);
    // The row is kept in its rounded form, because the brute-force ranking must work on the same
    // numbers as the table.
    rows.push_back({fmt::format("id-{}", i), file, Rounded(v)});
  }
  const VectorFilter filters[] = {
      {},
      {.of = VectorFilter::Kind::kChunks},
      {.of = VectorFilter::Kind::kMemories},
      {.of = VectorFilter::Kind::kFiles, .file_ids = {"file-3", "file-7"}},
      {.of = VectorFilter::Kind::kFiles, .file_ids = {"no-such-file"}},
  };
  // States each filter a second time in plain C++, independent of the SQL and of the scan in the
  // store, to select the rows of the expected ranking.
  auto keep = [](const VectorFilter& f, const Row& r) {
    switch (f.of) {
      case VectorFilter::Kind::kAll: return true;
      case VectorFilter::Kind::kChunks: return !r.file.empty();
      case VectorFilter::Kind::kMemories: return r.file.empty();
      case VectorFilter::Kind::kFiles: return std::ranges::find(f.file_ids, r.file) != f.file_ids.end();
    }
    return false;
  };
  for (VectorForm form : {VectorForm::kBound, VectorForm::kLiteral}) {
    Opened o = Open(dir, "", dim, form);
    ASSERT_TRUE(o.store);
    std::vector<std::tuple<std::string, std::string, std::vector<float>>> seed;
    for (const auto& r : rows) seed.emplace_back(r.id, r.file, r.v);
    BulkInsert(*o.store, dim, seed);
    for (int q = 0; q < 3; ++q) {
      std::vector<float> query(dim);
      for (float& x : query) x = g(rng);
      // The store rounds a query before it searches, so the reference has to start from the
      // rounded query as well.
      query = Rounded(query);
      for (const char* metric : {"euclidean", "cosine", "inner_product"}) {
        for (const auto& filter : filters) {
          std::vector<std::pair<double, std::string>> expected;
          for (const auto& r : rows) {
            // The filter is applied before the list is cut to k, which is the rule under test:
            // filtering after the cut would return too few rows whenever nearer rows of other
            // kinds fill the limit.
            if (keep(filter, r)) expected.emplace_back(Distance(metric, query, r.v), r.id);
          }
          // Pairs sort by distance first and by id on a tie, so the expected order is fully
          // determined.
          std::ranges::sort(expected);
          if (expected.size() > static_cast<size_t>(k)) expected.resize(k);
          auto hits = o.store->SearchVectorsWithMetric(Ctx::Background(), query, k, metric, filter);
          ASSERT_TRUE(hits) << hits.error().message();
          ASSERT_EQ(hits->size(), expected.size()) << metric;
          for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ((*hits)[i].id, expected[i].second) << metric << " rank " << i;
            EXPECT_NEAR((*hits)[i].similarity, 1 / (1 + expected[i].first), 1e-4) << metric << " rank " << i;
          }
        }
      }
    }
  }
}

TEST(DuckDBStore, ConcurrentUpsertsOfOneIDAllSucceed) {
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Writers of one id (a file re-imported while its chunks are stored) would conflict
  // inside DuckDB; the store lets none of them fail.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // The four threads write different vectors under one id, so each write contends for the
        // same row; which value survives is left open, and just the success of the writes is
        // checked.
        auto st = o.store->UpsertVector(Ctx::Background(), "same", "f", {float(t), float(i)});
        if (!st) {
          ADD_FAILURE() << st.error().message();
          failures++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pelto::services

namespace pelto::services {
namespace {

// What DuckDB itself answers for a search, by the statement the store used to run for
// every search; the store's answers from memory must equal it.
std::vector<VectorSearchResult> AskDuckDB(DuckDBStore& store, const std::vector<float>& query, int limit, std::string_view metric,
                                          const VectorFilter& filter) {
  // The query is rounded as the store would round it; otherwise the two answers could differ in
  // score for reasons unrelated to the scan.
  std::vector<duckdb::Value> params{duckdb::FloatArray{Rounded(query)}};
  std::string where;
  if (filter.of == VectorFilter::Kind::kChunks) where = "WHERE file_id <> ''";
  if (filter.of == VectorFilter::Kind::kMemories) where = "WHERE file_id = ''";
  if (filter.of == VectorFilter::Kind::kFiles) {
    where = "WHERE list_contains(?::VARCHAR[], file_id)";
    // Added after the query vector because parameters are matched by position, and the marker in
    // the select list comes before the one in the WHERE clause.
    params.emplace_back(duckdb::TextList{filter.file_ids});
  }
  auto rows = store.Database().Query(Ctx::Background(),
                                     fmt::format("SELECT id, {}(embedding, ?::FLOAT[{}]) AS d FROM vectors {} ORDER BY d LIMIT {}",
                                                 DistanceFunction(metric), query.size(), where, limit),
                                     params);
  EXPECT_TRUE(rows) << rows.error().message();
  std::vector<VectorSearchResult> out;
  if (!rows) return out;
  for (const auto& row : rows->rows) {
    // A row without a vector has a NULL distance, which is not a double, so get_if yields null and
    // the score becomes NaN. The store must report such a row with NaN as well.
    const double* d = std::get_if<double>(&row[1]);
    out.push_back({.id = std::get<std::string>(row[0]),
                   .similarity = d != nullptr ? 1 / (1 + *d) : std::numeric_limits<double>::quiet_NaN()});
  }
  return out;
}

// NaN is not equal to itself, so without the second test each row lacking a score would form a
// group of its own and its order would be compared.
bool SameScore(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Equal ids in equal order with scores to 1e-6; among hits of one score (a zero query
// under cosine ties every row) DuckDB promises no order, so there the same ids in any
// order, and where the limit cuts through them, any of them.
void ExpectSameHits(const std::vector<VectorSearchResult>& got, const std::vector<VectorSearchResult>& want,
                    const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    // EXPECT_NEAR fails when either side is NaN, so these ranks need a test of their own.
    if (std::isnan(want[i].similarity)) {
      EXPECT_TRUE(std::isnan(got[i].similarity)) << what << " rank " << i;
    } else {
      EXPECT_NEAR(got[i].similarity, want[i].similarity, 1e-6) << what << " rank " << i;
    }
  }
  for (size_t first = 0; first < want.size();) {
    size_t end = first + 1;
    while (end < want.size() && SameScore(want[end].similarity, want[first].similarity)) ++end;
    // A tie of two or more that reaches the end may have been cut by the limit, so both sides may
    // hold different members of it; its scores were compared above and its ids are left out. For
    // scores 1, 0.5, 0.5, 0.2 the middle pair is compared as a set and the last rank, being
    // single, still by id.
    if (end == want.size() && end > first + 1) break;
    std::vector<std::string> a, b;
    for (size_t i = first; i < end; ++i) {
      a.push_back(got[i].id);
      b.push_back(want[i].id);
    }
    // Both groups are sorted by id, which turns the comparison into one of sets and ignores the
    // order within the tie.
    std::ranges::sort(a);
    std::ranges::sort(b);
    ASSERT_EQ(a, b) << what << " ranks " << first << " to " << end - 1;
    first = end;
  }
}

// Random vectors (a zero one and a row without a vector among them) in a store large
// enough that searches run on several threads; after every kind of write, the store's
// own and foreign, each metric and filter answers as DuckDB does.
TEST(DuckDBStore, SearchesFromMemoryEqualDuckDBsAnswersThroughEveryWrite) {
  testkit::TempDir dir("store");
  // 40 components: the 32-wide steps of the scan and their remainder; 30,000 rows make
  // the array large enough for the threads.
  const int dim = 40, count = 30000;
  // The thread count is set rather than left to the machine, so the parallel scan is requested
  // even where there are few cores.
  auto opened = NewDuckDBStore("", dim, {.extension_directory = (dir / "ext").string(), .search_threads = 4});
  ASSERT_TRUE(opened) << opened.error().message();
  DuckDBStore& store = **opened;
  const auto ctx = Ctx::Background();
  std::mt19937 rng(7);
  std::normal_distribution<float> g(0, 1);
  auto random_vector = [&] {
    std::vector<float> v(dim);
    for (float& x : v) x = g(rng);
    return v;
  };
  std::vector<VectorRecord> rows;
  for (int i = 0; i < count; ++i) {
    // Every fiftieth row is a memory, 600 in all, so a limit of 700 exceeds their number and a
    // search for memories has to return the lot. The remaining rows spread over seven files.
    std::string file = i % 50 == 0 ? "" : fmt::format("file-{}", i % 7);
    rows.push_back({.id = fmt::format("id-{}", i), .file_id = file, .embedding = random_vector()});
  }
  // A zero vector has no direction, so its cosine distance is the special case in which the store
  // must follow DuckDB.
  rows[1].embedding.assign(dim, 0.0f);
  ASSERT_TRUE(store.UpsertVectors(ctx, rows));

  const VectorFilter filters[] = {
      {},
      {.of = VectorFilter::Kind::kChunks},
      {.of = VectorFilter::Kind::kMemories},
      {.of = VectorFilter::Kind::kFiles, .file_ids = {"file-2", "file-5"}},
      {.of = VectorFilter::Kind::kFiles, .file_ids = {"no-such-file"}},
  };
  auto compare_all = [&](const std::string& after) {
    // Fresh random queries are drawn on each call, so each round probes other neighbours; the zero
    // query ties all rows under inner_product and leaves cosine without a direction.
    std::vector<std::vector<float>> queries = {random_vector(), random_vector(), std::vector<float>(dim, 0.0f)};
    for (const auto& query : queries) {
      for (const char* metric : {"euclidean", "cosine", "inner_product"}) {
        for (const auto& filter : filters) {
          // 700 takes every memory, and with them the rows without a vector.
          for (int limit : {10, 700}) {
            auto hits = store.SearchVectorsWithMetric(ctx, query, limit, metric, filter);
            ASSERT_TRUE(hits) << hits.error().message();
            ExpectSameHits(*hits, AskDuckDB(store, query, limit, metric, filter),
                           fmt::format("after {}: {} filter {} limit {}", after, metric, static_cast<int>(filter.of), limit));
          }
        }
      }
    }
    // The batch is checked against single Euclidean queries without a filter, since a batch takes
    // neither a metric nor a filter.
    auto batch = store.BatchSearchVectors(ctx, {{.query_id = "a", .embedding = queries[0]}, {.query_id = "b", .embedding = queries[1]}}, 10);
    ASSERT_TRUE(batch) << batch.error().message();
    ASSERT_EQ(batch->size(), 2u);
    ExpectSameHits((*batch)[0].results, AskDuckDB(store, queries[0], 10, "euclidean", {}), "batch a after " + after);
    ExpectSameHits((*batch)[1].results, AskDuckDB(store, queries[1], 10, "euclidean", {}), "batch b after " + after);
  };
  compare_all("the batch upsert");

  // A row without a vector and a changed one, written past the store: the copy rebuilds.
  ASSERT_TRUE(store.Database().Exec(ctx, "INSERT INTO vectors VALUES ('no-vector', '', NULL)"));
  // Moves id-3 from file-3 into file-2, one of the files the filter names, so a copy with the old
  // file id would give a different answer.
  ASSERT_TRUE(store.Database().Exec(ctx, "UPDATE vectors SET file_id = 'file-2' WHERE id = 'id-3'"));
  compare_all("foreign writes");

  // The store's own writes of every kind, each moving rows near the next query.
  for (int i = 0; i < 20; ++i) {
    // The ids 0, 3, up to 57 exist already, so these writes change rows in place and swap them
    // between file-5 and the memories, while the new ids below make the copy grow.
    ASSERT_TRUE(store.UpsertVector(ctx, fmt::format("id-{}", i * 3), i % 2 ? "file-5" : "", random_vector()));
    ASSERT_TRUE(store.UpsertVector(ctx, fmt::format("new-{}", i), "file-2", random_vector()));
  }
  ASSERT_TRUE(store.DeleteVector(ctx, "id-4"));
  // Deleting an id that has no row succeeds and must leave the copy as it is.
  ASSERT_TRUE(store.DeleteVector(ctx, "no-such-id"));
  ASSERT_TRUE(store.DeleteVectorsByFileID(ctx, "file-6"));
  std::vector<VectorRecord> again;
  // These ids mix rows still present, which are replaced, with rows deleted just above, which must
  // be added again: id-55 was in file-6 (55 modulo 7 is 6), while id-11 was in file-4 and is still
  // there.
  for (int i = 0; i < 300; ++i) again.push_back({.id = fmt::format("id-{}", i * 11), .file_id = "file-5", .embedding = random_vector()});
  ASSERT_TRUE(store.UpsertVectors(ctx, again));
  compare_all("the store's writes");

  // A failed write leaves nothing out of step.
  EXPECT_FALSE(store.UpsertVector(ctx, "short", "", {1, 2}));
  compare_all("a failed write");
}

TEST(DuckDBStore, SearchesAfterCloseFailAsBefore) {
  testkit::TempDir dir("store");
  Opened o = Open(dir, "", 2);
  ASSERT_TRUE(o.store);
  ASSERT_TRUE(o.store->UpsertVector(Ctx::Background(), "v", "f", {1, 0}));
  // Searching before the close gives the store its in-memory copy, so afterwards it could have
  // answered without the database. The search below must fail all the same.
  ASSERT_TRUE(o.store->SearchVectors(Ctx::Background(), {1, 0}, 1));
  ASSERT_TRUE(o.store->Close());
  auto hits = o.store->SearchVectors(Ctx::Background(), {1, 0}, 1);
  ASSERT_FALSE(hits);
  EXPECT_THAT(hits.error().message(), HasSubstr("database is closed"));
}

// What a lazy store's owner sees of its opens, and every statement it runs.
struct LazyRecord {
  // Guards both lists, since the callbacks can run on whichever thread calls the store. It also
  // makes the record impossible to copy or move, which the callbacks need.
  std::mutex mu;
  std::vector<std::string> opens;  // "ok" or the attempt's error
  std::vector<std::string> statements;
  // Both callbacks hold the address of this record, so it must outlive the store; the tests
  // declare the record first, and the store is then destroyed before it.
  StoreOptions Options(const testkit::TempDir& dir) {
    return {.observer =
                [this](std::string_view sql) {
                  std::lock_guard lock(mu);
                  statements.emplace_back(sql);
                },
            .extension_directory = (dir / "ext").string(),
            .on_open =
                [this](const base::Status& st) {
                  std::lock_guard lock(mu);
                  opens.push_back(st ? "ok" : st.error().message());
                }};
  }
  std::vector<std::string> Opens() {
    std::lock_guard lock(mu);
    return opens;
  }
  size_t Count(std::string_view sql) {
    std::lock_guard lock(mu);
    // Counts whole statements that are equal to the text, not those that merely contain it.
    return static_cast<size_t>(std::count(statements.begin(), statements.end(), sql));
  }
};

TEST(DuckDBStore, ALazyStoreOpensOnItsFirstCallAndNotBefore) {
  testkit::TempDir dir("store");
  const auto file = dir / "duckdb.db";
  // Each case is a different kind of first call, because each entry point has to trigger the open
  // by itself. The search and the statistics turn their results into a plain status so that all
  // four fit one signature.
  struct Case {
    const char* name;
    std::function<base::Status(DuckDBStore&)> first;
  };
  const Case cases[] = {
      {"a search",
       [](DuckDBStore& s) -> base::Status {
         auto hits = s.SearchVectors(Ctx::Background(), {1, 0}, 3);
         if (!hits) return base::Fail(hits.error());
         return base::Ok();
       }},
      {"an upsert", [](DuckDBStore& s) { return s.UpsertVector(Ctx::Background(), "c", "f", {0, 1}); }},
      {"a deletion", [](DuckDBStore& s) { return s.DeleteVectorsByFileID(Ctx::Background(), "f"); }},
      {"the index statistics",
       [](DuckDBStore& s) -> base::Status {
         auto stats = s.GetIndexStats();
         if (!stats) return base::Fail(stats.error());
         return base::Ok();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the database left by the previous case; otherwise the check that no file exists yet
    // would fail, and the one after the first call would prove nothing.
    std::filesystem::remove_all(file);
    testkit::LogCapture log;
    LazyRecord record;
    auto store = NewLazyDuckDBStore(file.string(), 2, record.Options(dir));
    // Nothing is touched before the first call: no file, no statement, no set-up lines.
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(record.Opens().empty());
    EXPECT_EQ(record.Count("LOAD vss"), 0u);
    EXPECT_FALSE(Has(log, "Creating vectors table"));
    EXPECT_FALSE(store->Indexed());

    // The table is still empty at this point in each case, so the search finds nothing and the
    // deletion removes nothing, yet both must open the store and succeed.
    ASSERT_TRUE(c.first(*store));
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(record.Opens(), std::vector<std::string>{"ok"});
    EXPECT_TRUE(Has(log, "Creating vectors table"));
    // Later calls use the open store.
    ASSERT_TRUE(store->UpsertVector(Ctx::Background(), "m", "", {1, 0}));
    auto hits = store->SearchVectors(Ctx::Background(), {1, 0}, 3);
    ASSERT_TRUE(hits) << hits.error().message();
    // Where the first call was the upsert, c at {0, 1} is stored as well, but m equals the query
    // and so comes first in each case.
    EXPECT_EQ(Ids(*hits).front(), "m");
    EXPECT_EQ(record.Opens().size(), 1u);
    EXPECT_EQ(record.Count("LOAD vss"), 1u);
    ASSERT_TRUE(store->Close());
  }

  // Closed before any call: nothing was opened, and nothing opens afterwards.
  std::filesystem::remove_all(file);
  LazyRecord record;
  auto store = NewLazyDuckDBStore(file.string(), 2, record.Options(dir));
  // Closing an unopened store succeeds without opening it, and it is final: the upsert that
  // follows must not create the file.
  ASSERT_TRUE(store->Close());
  auto st = store->UpsertVector(Ctx::Background(), "c", "f", {0, 1});
  ASSERT_FALSE(st);
  // The whole message is compared: the error of the open is passed on without the "failed to
  // upsert vector" prefix that a refused write carries.
  EXPECT_EQ(st.error().message(), "duckdb: database is closed");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(record.Opens().empty());
}

TEST(DuckDBStore, ConcurrentFirstCallsOfALazyStoreOpenItOnce) {
  testkit::TempDir dir("store");
  LazyRecord record;
  auto store = NewLazyDuckDBStore((dir / "duckdb.db").string(), 2, record.Options(dir));
  constexpr int kCallers = 16;
  std::atomic<int> arrived{0};
  // Sized before the threads start, so the vector does not reallocate and each thread writes its
  // own element without a lock.
  std::vector<base::Status> results(kCallers, base::Ok());
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Released together, so that many find the store unopened.
      arrived.fetch_add(1);
      while (arrived.load() < kCallers) std::this_thread::yield();
      // Half of the callers write and half search, so both kinds meet the unopened store. A search
      // may see anywhere from none to all eight rows, depending on timing, so just its success is
      // recorded.
      if (i % 2 == 0) {
        results[i] = store->UpsertVector(Ctx::Background(), "id-" + std::to_string(i), "f", {float(i), 1});
      } else {
        auto hits = store->SearchVectors(Ctx::Background(), {1, 1}, 100);
        results[i] = hits ? base::Ok() : base::Fail(hits.error());
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_TRUE(results[i]) << i << ": " << results[i].error().message();
  EXPECT_EQ(record.Opens(), std::vector<std::string>{"ok"});
  EXPECT_EQ(record.Count("LOAD vss"), 1u);
  // Counting the table statement as well shows that the set-up ran once in full, and not that a
  // second caller skipped the load and repeated the rest.
  EXPECT_EQ(record.Count(TableStatement(2)), 1u);
  auto hits = store->SearchVectors(Ctx::Background(), {1, 1}, 100);
  ASSERT_TRUE(hits);
  // The even callers each wrote a distinct id, so eight rows must be there once all threads have
  // joined.
  EXPECT_EQ(hits->size(), size_t{kCallers / 2});
  ASSERT_TRUE(store->Close());
}

// A store that cannot open fails every call with the open's error, each call that finds
// it unopened tries again (and the owner hears of every attempt), and once the obstacle
// is gone the next call opens it. Callers that arrive together share attempts: every
// one of them gets the error, and there are never more attempts than callers.
TEST(DuckDBStore, ALazyStoreThatCannotOpenTellsEveryCallerAndTriesAgainOnTheNextCall) {
  testkit::TempDir dir("store");
  const auto file = dir / "duckdb.db";
  std::filesystem::create_directories(file);  // a folder where the file belongs
  LazyRecord record;
  auto store = NewLazyDuckDBStore(file.string(), 2, record.Options(dir));

  auto first = store->UpsertVector(Ctx::Background(), "c", "f", {0, 1});
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().message(), StartsWith("failed to open duckdb: "));
  auto second = store->SearchVectors(Ctx::Background(), {0, 1}, 1);
  ASSERT_FALSE(second);
  // The search returns the open's error word for word, as the upsert did, with no prefix of its
  // own.
  EXPECT_EQ(second.error().message(), first.error().message());
  // Two calls one after the other make two attempts: a failure is not remembered, and the owner is
  // told of each.
  EXPECT_EQ(record.Opens(), (std::vector<std::string>{first.error().message(), first.error().message()}));

  constexpr int kCallers = 8;
  std::atomic<int> arrived{0};
  std::vector<std::string> errors(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      arrived.fetch_add(1);
      while (arrived.load() < kCallers) std::this_thread::yield();
      auto st = store->DeleteVector(Ctx::Background(), "c");
      errors[i] = st ? "no error" : st.error().message();
    });
  }
  for (auto& t : callers) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, first.error().message());
  // Takes off the two attempts made above. The number left depends on timing, since callers that
  // arrive during an attempt share it, so it is checked as a range.
  const auto attempts = record.Opens().size() - 2;
  EXPECT_GE(attempts, 1u);
  EXPECT_LE(attempts, size_t{kCallers});

  // remove deletes a folder just when it is empty and throws otherwise, so this line also requires
  // that the failed attempts left nothing inside.
  std::filesystem::remove(file);
  ASSERT_TRUE(store->UpsertVector(Ctx::Background(), "c", "f", {0, 1}));
  EXPECT_EQ(record.Opens().back(), "ok");
  // The one load belongs to the open that succeeded: the failed attempts must stop before the
  // set-up runs its first statement.
  EXPECT_EQ(record.Count("LOAD vss"), 1u);
  auto hits = store->SearchVectors(Ctx::Background(), {0, 1}, 1);
  ASSERT_TRUE(hits);
  EXPECT_EQ(Ids(*hits), std::vector<std::string>{"c"});
  ASSERT_TRUE(store->Close());
}

}  // namespace
}  // namespace pelto::services
