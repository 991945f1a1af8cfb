/*
 * Checks the memory service against a database and a vector store, reading rows back with SQL
 * beside the service's own answers. The embedder returns vectors the tests choose and the clock
 * stands where they set it, so distances, similarities and times are exact. Failures are caused
 * one at a time, by a text that will not embed, a closed store or a dropped table, to show which
 * reach the caller and which are only logged. Closing the store or dropping the table cannot be
 * undone within a test, so those steps come after everything that needs them.
 */
#include "services/memory_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <regex>

#include "base/text.h"
#include "services/duckdb_store.h"
#include "services/testing/memory_fixture.h"
#include "testkit/scoped_env.h"

namespace pelto::services {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Adds a log check that ties a message to its fields.
class MemoryServiceTest : public testing::MemoryFixture {
 protected:
  // Both parts must be in the same line, the prefix at its start, so a message from one record and
  // a field from another do not pass together.
  bool LoggedLine(std::string_view prefix, std::string_view part) const {
    for (const auto& l : log_.lines()) {
      if (l.starts_with(prefix) && l.find(part) != std::string::npos) return true;
    }
    return false;
  }
};

// Needs no fixture: the missing embedder is refused before the null database service is touched.
TEST(MemoryServiceNewTest, RequiresAnEmbedder) {
  auto svc = NewMemoryService(nullptr, {});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "embedder is required for memory service");
}

TEST_F(MemoryServiceTest, CreateMemoryWritesTheRowAndTheSummaryVector) {
  // The components try the number format: 0.1f must not show its rounding error, 1 has no decimal
  // point, and 1e-7f needs an exponent. The details add 3.4e38f, close to the largest float.
  embedder_->Set("Ana lives in Oulu", {0.1f, 1, -0.25f, 1e-7f});
  embedder_->Set("said so on Monday", {0.5f, 0, 0, 3.4e38f});
  // The layer is "archived" on purpose while the status is left out: the memory must still come
  // out "active", because the two are separate columns.
  auto m = memories_->CreateMemory(ctx_, {.Category = "fact",
                                          .Layer = "archived",
                                          .Title = "Home",
                                          .Summary = "Ana lives in Oulu",
                                          .Details = "said so on Monday"});
  ASSERT_TRUE(m) << m.error().message();
  // The form of a random UUID: the third group starts with the version 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(m->ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << m->ID;
  const std::int64_t now = testing::MillisOf(testing::FixtureStart());
  // Compares the whole struct, so the fields not listed here, the type, access count and
  // similarity, must have their defaults.
  EXPECT_EQ(*m, (Memory{.ID = m->ID,
                        .Category = "fact",
                        .Layer = "archived",
                        .Title = "Home",
                        .Summary = "Ana lives in Oulu",
                        .Details = "said so on Monday",
                        .Status = "active",
                        .LastAccessedAt = now,
                        .CreatedAt = now,
                        .UpdatedAt = now}));
  const std::vector<database::Value> id = {m->ID};
  EXPECT_EQ(Str("SELECT memory_type FROM user_memories WHERE id = ?", id), "<null>");  // empty type: NULL
  // The column holds the JSON as bytes, so it is cast to text for the comparison.
  EXPECT_EQ(Str("SELECT CAST(summary_vector_1024 AS TEXT) FROM user_memories WHERE id = ?", id), "[0.1,1,-0.25,1e-7]");
  EXPECT_EQ(Str("SELECT CAST(details_vector_1024 AS TEXT) FROM user_memories WHERE id = ?", id), "[0.5,0,0,3.4e+38]");
  EXPECT_EQ(Count("SELECT accessed_count FROM user_memories WHERE id = ?", id), 0);
  EXPECT_EQ(VectorsOf(m->ID), 1);
  // Two embeddings of the summary (row and store) and one of the details.
  EXPECT_EQ(embedder_->CallCount(), 3u);
  EXPECT_TRUE(LoggedLine("Memory created", "memory_id=" + m->ID));

  // No summary: no vector anywhere, and empty texts are NULL; a given id and status stay.
  auto bare = memories_->CreateMemory(ctx_, {.ID = "m-bare", .Category = "", .Layer = "", .Status = "archived"});
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->Status, "archived");
  EXPECT_EQ(Str("SELECT memory_category FROM user_memories WHERE id = 'm-bare'"), "");  // always a value
  EXPECT_EQ(Str("SELECT summary FROM user_memories WHERE id = 'm-bare'"), "<null>");
  EXPECT_EQ(Str("SELECT title FROM user_memories WHERE id = 'm-bare'"), "<null>");
  EXPECT_EQ(Str("SELECT summary_vector_1024 FROM user_memories WHERE id = 'm-bare'"), "<null>");
  EXPECT_EQ(VectorsOf("m-bare"), 0);
}

// What fails on the way is logged and the row is stored without it.
TEST_F(MemoryServiceTest, CreateMemoryToleratesEmbeddingAndStoreFailures) {
  // A failure to arrange, the warning it must log, and which of the three vectors, two in the row
  // and one in the store, are still written.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string warning;
    bool summary_vector;
    bool details_vector;
    bool stored_vector;
    bool store_open = true;
  };
  // The failing texts contain the case's position, "s-0" for the first and "d-1" for the second,
  // so moving a case means renaming its text. The closed store stays closed and has to be last.
  const Case cases[] = {
      {"summary embedding fails", [&] { embedder_->FailOn("s-0", "model crashed"); },
       "Failed to generate summary embedding", false, true, false},
      {"details embedding fails", [&] { embedder_->FailOn("d-1", "model crashed"); },
       "Failed to generate details embedding", true, false, true},
      {"the store refuses the vector", [&] { ASSERT_TRUE(store_->Close()); },
       "Failed to upsert memory vector to DuckDB", true, true, false, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs just before its own memory is created, so an earlier case does not feel a later
    // failure.
    c.arrange();
    const std::string id = "m-" + std::to_string(i);
    auto m = memories_->CreateMemory(
        ctx_, {.ID = id, .Summary = "s-" + std::to_string(i), .Details = "d-" + std::to_string(i)});
    ++i;
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(Logged(c.warning));
    const std::vector<database::Value> args = {id};
    // SQLite gives 1 or 0 for the IS NOT NULL test, read here as text.
    EXPECT_EQ(Str("SELECT summary_vector_1024 IS NOT NULL FROM user_memories WHERE id = ?", args),
              c.summary_vector ? "1" : "0");
    EXPECT_EQ(Str("SELECT details_vector_1024 IS NOT NULL FROM user_memories WHERE id = ?", args),
              c.details_vector ? "1" : "0");
    // A closed store cannot be asked for its vectors, so this check is left out for that case.
    if (c.store_open) {
      EXPECT_EQ(VectorsOf(id), c.stored_vector ? 1 : 0);
    }
  }
}

// The insert must fail before the store is written; otherwise the upsert would put the second
// summary's vector under the first memory's id.
TEST_F(MemoryServiceTest, ADuplicateIdKeepsTheFirstRowAndItsVector) {
  embedder_->Set("first", {1, 0, 0, 0});
  embedder_->Set("second", {0, 1, 0, 0});
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = "same", .Title = "one", .Summary = "first"}));
  auto again = memories_->CreateMemory(ctx_, {.ID = "same", .Title = "two", .Summary = "second"});
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), StartsWith("failed to create memory: "));
  EXPECT_EQ(Str("SELECT title FROM user_memories WHERE id = 'same'"), "one");
  // The stored vector is still the first summary's: a query there finds it at distance 0.
  embedder_->Set("q", {1, 0, 0, 0});
  auto hits = memories_->SemanticSearch(ctx_, "q", 1);
  ASSERT_TRUE(hits) << hits.error().message();
  ASSERT_EQ(hits->size(), 1u);
  // Distance 0 gives 1 / (1 + 0). Had the second vector replaced the first, the distance would be
  // the square root of 2 and the similarity about 0.41.
  EXPECT_DOUBLE_EQ((*hits)[0].Similarity, 1.0);
}

// The memories nearest the query come first, at most the limit, whatever lies nearer
// among the chunks of imported files.
TEST_F(MemoryServiceTest, SemanticSearchFindsTheNearestMemoriesPastNearerChunks) {
  embedder_->Set("q", {0, 0, 0, 0});
  // Memory i lies at distance i + 1. Storing the farthest first keeps the order of insertion from
  // passing as the order of distance.
  for (int i = 6; i >= 1; --i) Remember("m" + std::to_string(i), "summary " + std::to_string(i), float(i) + 1);
  ChunkVectors(1000, 0, 0.0009f);  // all within 0.9 of the query; the nearest memory lies at 2

  struct Case {
    int limit;
    std::vector<std::string> want;
  };
  // A limit of 3 makes the service ask the store for six vectors, and all six memories answer, so
  // the cut back to three is tested. A limit of 10 asks for twenty and gets the six there are.
  const Case cases[] = {
      {3, {"m1", "m2", "m3"}},                          // at most the limit, not twice it
      {0, {"m1", "m2", "m3", "m4", "m5"}},              // 0 is 5
      {10, {"m1", "m2", "m3", "m4", "m5", "m6"}},      // every memory, still nearest first
  };
  for (const auto& c : cases) {
    auto hits = memories_->SemanticSearch(ctx_, "q", c.limit);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(Titles(*hits), c.want) << "limit " << c.limit;
  }
  auto hits = memories_->SemanticSearch(ctx_, "q", 1);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_DOUBLE_EQ((*hits)[0].Similarity, 1.0 / 3);  // 1 / (1 + distance 2)
  EXPECT_EQ((*hits)[0].Memory.Summary, "summary 1");
}

// Leftover vectors use up places among the hits asked for, and a result emptied that way stays
// empty.
TEST_F(MemoryServiceTest, HitsWithoutARowDropOutAndTheTitleSearchIsNotTried) {
  embedder_->Set("q", {0, 0, 0, 0});
  Remember("far", "far summary", 5);
  // Its title contains the query, so it would show up in the results if the title search ran.
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.Title = "q matches this title"}));  // no summary: no vector
  // Memory vectors whose rows are gone.
  ASSERT_TRUE(store_->UpsertVector(ctx_, "gone-1", "", {1, 0, 0, 0}));
  ASSERT_TRUE(store_->UpsertVector(ctx_, "gone-2", "", {2, 0, 0, 0}));

  // A limit of 1 asks for two vectors, gone-1 at distance 1 and gone-2 at distance 2; "far" at
  // distance 5 is not among them.
  auto hits = memories_->SemanticSearch(ctx_, "q", 1);  // the 2 nearest are both gone
  ASSERT_TRUE(hits) << hits.error().message();
  EXPECT_TRUE(hits->empty());
  // A limit of 2 asks for four vectors, which takes in all three; the two without rows drop out
  // and "far" is left.
  hits = memories_->SemanticSearch(ctx_, "q", 2);
  ASSERT_TRUE(hits);
  EXPECT_THAT(Titles(*hits), ElementsAre("far"));
}

// Whenever vector search cannot answer, the title search does, each hit at 0.5.
TEST_F(MemoryServiceTest, TitleSearchAnswersWithoutVectors) {
  // Each query gets a vector, so the embedding step succeeds and the search reaches the point
  // where it turns to titles.
  embedder_->Set("coffee", {0, 0, 0, 0});
  embedder_->Set("c_ffee", {0, 0, 0, 0});
  embedder_->Set("%fee", {0, 0, 0, 0});
  // None of these memories has a summary, so none has a vector. The capitals show that LIKE in
  // SQLite ignores the case of ASCII letters.
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = "t1", .Title = "Likes COFFEE black"}));
  // Creation sets the last-read time, so the hour's difference places t2 before t1 in the results.
  clock_.Set(testing::FixtureStart() + std::chrono::hours(1));
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = "t2", .Title = "coffee at nine"}));
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = "t3", .Title = "tea"}));
  ChunkVectors(20, 0, 0.01f);  // chunks only: no memory vector at all

  // The service comes from a function called inside the loop, so the store is closed when its case
  // runs and not while the table is being built.
  struct Case {
    std::string name;
    std::function<std::shared_ptr<MemoryService>()> service;
    std::string query;
    std::vector<std::string> want;  // most recently read first
  };
  // The case that closes the store is last, because the two before it need it open to reach the
  // "no memory vector" branch.
  const Case cases[] = {
      {"no store", [&] { return NewService(nullptr); }, "coffee", {"coffee at nine", "Likes COFFEE black"}},
      {"no memory vector", [&] { return memories_; }, "coffee", {"coffee at nine", "Likes COFFEE black"}},
      {"'_' matches one character", [&] { return memories_; }, "c_ffee", {"coffee at nine", "Likes COFFEE black"}},
      {"'%' matches any run", [&] { return memories_; }, "%fee", {"coffee at nine", "Likes COFFEE black"}},
      {"the store's search fails",
       [&] {
         EXPECT_TRUE(store_->Close());
         return memories_;
       },
       "coffee", {"coffee at nine", "Likes COFFEE black"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hits = c.service()->SemanticSearch(ctx_, c.query, 5);
    ASSERT_TRUE(hits) << hits.error().message();
    EXPECT_EQ(Titles(*hits), c.want);
    for (const auto& h : *hits) EXPECT_EQ(h.Similarity, 0.5);
  }
  // This warning belongs to the failing store; a missing store or an empty hit list goes to titles
  // without it.
  EXPECT_TRUE(Logged("DuckDB search failed, falling back to SQLite"));
  // The title search keeps the limit.
  auto one = NewService(nullptr)->SemanticSearch(ctx_, "coffee", 1);
  ASSERT_TRUE(one);
  EXPECT_THAT(Titles(*one), ElementsAre("coffee at nine"));
}

TEST_F(MemoryServiceTest, SemanticSearchErrors) {
  embedder_->FailOn("broken", "model crashed");
  // Embeds without an error but to a vector with no components, which cannot be compared and must
  // be refused.
  embedder_->Set("hollow", {});
  struct Case {
    std::string query;
    std::string want;
  };
  // The empty query is refused before the embedder is asked, the other two because of what the
  // embedder returns.
  const Case cases[] = {
      {"", "search query cannot be empty"},
      {"broken", "failed to generate query embedding: model crashed"},
      {"hollow", "empty embedding generated"},
  };
  for (const auto& c : cases) {
    auto hits = memories_->SemanticSearch(ctx_, c.query, 5);
    ASSERT_FALSE(hits) << c.query;
    EXPECT_EQ(hits.error().message(), c.want);
  }
  // A title search that fails ends the search.
  embedder_->Set("q", {0, 0, 0, 0});
  // With the table gone and no store to ask, the title search is the last resort, and its own
  // error has to reach the caller.
  ASSERT_TRUE(db_->DB()->Exec(ctx_, "DROP TABLE user_memories", {}));
  auto hits = NewService(nullptr)->SemanticSearch(ctx_, "q", 5);
  ASSERT_FALSE(hits);
  EXPECT_THAT(hits.error().message(), StartsWith("text search failed: "));
}

TEST_F(MemoryServiceTest, FormatForLLM) {
  EXPECT_EQ(memories_->FormatForLLM({}), "");
  // The second hit has no summary, so its line must be missing. Its 0.125 is exact in binary and
  // lies halfway between two roundings; it goes to the even digit, 0.12.
  const std::vector<MemorySearchResult> hits = {
      {.Memory = {.Category = "fact", .Title = "User Name", .Summary = "The user is Ana"}, .Similarity = 0.8},
      {.Memory = {.Category = "task", .Title = "Thesis"}, .Similarity = 0.125},
  };
  EXPECT_EQ(memories_->FormatForLLM(hits),
            "Relevant memories from past conversations:\n\n"
            "1. [fact] User Name\n"
            "   Summary: The user is Ana\n"
            "   (Relevance: 0.80)\n\n"
            "2. [task] Thesis\n"
            "   (Relevance: 0.12)\n\n");
}

// Reads twice at the start time and once five minutes later, so the values returned by the third
// read can be told from those it writes.
TEST_F(MemoryServiceTest, GetUserMemoryCountsItsReads) {
  ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = "read", .Title = "t"}));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(memories_->GetUserMemory(ctx_, "read"));
  const auto later = testing::FixtureStart() + std::chrono::minutes(5);
  clock_.Set(later);
  auto m = memories_->GetUserMemory(ctx_, "read");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->AccessCount, 2);  // as read, before this read counted
  EXPECT_EQ(m->LastAccessedAt, testing::MillisOf(testing::FixtureStart()));
  // The row has counted the third read although the memory returned by it still says 2.
  EXPECT_EQ(Count("SELECT accessed_count FROM user_memories WHERE id = 'read'"), 3);
  EXPECT_EQ(Count("SELECT last_accessed_at FROM user_memories WHERE id = 'read'"), testing::MillisOf(later));

  auto empty = memories_->GetUserMemory(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "memory_id cannot be empty");
  auto missing = memories_->GetUserMemory(ctx_, "nope");
  ASSERT_FALSE(missing);
  // The database's own text for a missing row follows the service's prefix unchanged.
  EXPECT_EQ(missing.error().message(), "failed to get memory: sql: no rows in result set");
}

// Thirty calendar days back from a summer noon is a winter noon: 23 hours before the
// same count of 24-hour days.
TEST_F(MemoryServiceTest, ArchiveOldMemoriesCountsCalendarDaysAcrossADaylightSavingChange) {
  // Central European rules: one hour ahead of UTC, two from the last Sunday of March to the last
  // Sunday of October. In 2026 the change falls on 29 March, inside the thirty days tested.
  testkit::ScopedEnv tz("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
  // Makes the C library take up the new TZ value, since localtime_r is not required to read it by
  // itself.
  tzset();
  using namespace std::chrono;
  const base::WallTime now = sys_days(2026y / April / 10) + 10h;   // 12:00 CEST
  const base::WallTime cutoff = sys_days(2026y / March / 11) + 11h;  // 12:00 CET
  // When the memory was last read, the status it starts with, and whether this run must archive
  // it.
  struct Row {
    std::string id;
    base::WallTime last_read;
    std::string status;
    bool archived_now;
  };
  // Thirty times 24 hours before `now` is 10:00 UTC on 11 March, while the calendar cutoff is
  // 11:00 UTC. The first row, read at 10:30, is archived only if calendar days are counted. The
  // row exactly at the cutoff stays active, so the comparison is strict.
  const Row rows[] = {
      {"inside-the-hour", cutoff - 30min, "active", true},  // not yet 30 × 24 h old
      {"just-before", cutoff - 1ms, "active", true},
      {"at-the-cutoff", cutoff, "active", false},
      {"recent", now - 24h, "active", false},
      {"already-archived", cutoff - 24h * 5, "archived", false},
  };
  for (const auto& r : rows) {
    // The service stamps the last-read time from the clock, so setting the clock before each
    // creation is how a row gets its age.
    clock_.Set(r.last_read);
    ASSERT_TRUE(memories_->CreateMemory(ctx_, {.ID = r.id, .Status = r.status}));
  }
  clock_.Set(now);
  ASSERT_TRUE(memories_->ArchiveOldMemories(ctx_, 30));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    const std::vector<database::Value> id = {r.id};
    EXPECT_EQ(Str("SELECT status FROM user_memories WHERE id = ?", id),
              r.archived_now || r.status == "archived" ? "archived" : "active");
    // Only rows archived by this run get the new time. The one archived before keeps its old
    // stamp, which shows that it was not written again.
    EXPECT_EQ(Count("SELECT updated_at FROM user_memories WHERE id = ?", id),
              testing::MillisOf(r.archived_now ? now : r.last_read));
  }
  EXPECT_TRUE(LoggedLine("Archived memories", "older_than_days=30"));
  ASSERT_TRUE(db_->DB()->Exec(ctx_, "DROP TABLE user_memories", {}));
  auto st = memories_->ArchiveOldMemories(ctx_, 30);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), StartsWith("failed to archive old memories: "));
}

TEST_F(MemoryServiceTest, ListsAndDeletes) {
  // Twenty-two memories are more than both default limits, and one second between them gives each
  // a distinct place in the order.
  for (int i = 0; i < 22; ++i) {
    clock_.Set(testing::FixtureStart() + std::chrono::seconds(i));
    Remember("m" + std::to_string(i), "s" + std::to_string(i), float(i));
  }
  auto listed = memories_->ListMemories(ctx_, 0, 0);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 20u);  // 0 is 20
  EXPECT_EQ(listed->front().Title, "m21");  // most recently read first
  // Skipping 20 of the 22 leaves two, m1 and m0, although five were asked for.
  listed = memories_->ListMemories(ctx_, 5, 20);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->back().Title, "m0");
  auto recent = memories_->GetRecentMemories(ctx_, 0);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 10u);  // 0 is 10
  EXPECT_EQ(recent->front().Title, "m21");
  const std::string id = listed->back().ID;
  // The unknown id is passed over without an error, so one memory comes back for two ids.
  auto by_ids = memories_->GetUserMemoriesByIds(ctx_, {id, "nope"});
  ASSERT_TRUE(by_ids);
  ASSERT_EQ(by_ids->size(), 1u);
  EXPECT_EQ((*by_ids)[0].Title, "m0");

  // Confirms that the vector exists first; otherwise finding none after the deletion would prove
  // nothing.
  ASSERT_EQ(VectorsOf(id), 1);
  ASSERT_TRUE(memories_->DeleteUserMemory(ctx_, id));
  EXPECT_EQ(Count("SELECT count(*) FROM user_memories WHERE id = ?", {id}), 0);
  EXPECT_EQ(VectorsOf(id), 0);
  EXPECT_TRUE(LoggedLine("Memory deleted", "memory_id=" + id));
  auto empty = memories_->DeleteUserMemory(ctx_, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "memory_id cannot be empty");
  // A store that cannot delete the vector does not fail the deletion.
  const std::string other = (*recent)[0].ID;
  // From here on the vector cannot be deleted, so success must rest on the row alone and the
  // failure show up in the log.
  ASSERT_TRUE(store_->Close());
  ASSERT_TRUE(memories_->DeleteUserMemory(ctx_, other));
  EXPECT_TRUE(Logged("Failed to delete memory vector from DuckDB"));
}

}  // namespace
}  // namespace pelto::services
