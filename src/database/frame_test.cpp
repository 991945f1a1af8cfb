// The generated frame, on a statement file of the tests' own.
#include "database/testgen/queries.h"
#include "database/testgen/records.h"
#include "database/testing/test_support.h"
#include "database/testgen/register.h"
#include "binder/binder.h"

namespace pelto::database {
namespace {

using testing::DatabaseTest;
namespace tg = testgen;
using base::Json;

// Runs the statements in two ways: directly on q_ with typed parameters, and through Call with
// JSON, as the page does. The tests count on four topics a to d of session s1, created at 1000 to
// 4000, of which only b is not a favorite.
class FrameTest : public DatabaseTest {
 protected:
  void SetUp() override {
    q_ = std::make_unique<tg::Queries>(Svc().DB().get());
    tg::RegisterQueries(binder_, q_.get());
    // The session comes first, so that the topics' SessionID names an existing row.
    Exec("INSERT INTO sessions (id) VALUES ('s1')");
    for (auto [id, fav, at] : {std::tuple{"a", 1, 1000}, {"b", 0, 2000}, {"c", 1, 3000}, {"d", 1, 4000}}) {
      tg::FrameCreateTopicParams p{.ID = id,
                                   .Title = Text(std::string("title ") + id),
                                   .Favorite = fav,
                                   .SessionID = Text("s1"),
                                   .CreatedAt = at,
                                   .UpdatedAt = at};
      ASSERT_TRUE(q_->FrameCreateTopic(ctx_, p));
    }
  }
  // The array in args holds the method's arguments in order, so a statement with a parameter
  // record gets an array of one object.
  base::Result<Json> Call(const std::string& method, Json args) {
    return binder_.Call(ctx_, binder::MethodId("pelto/database/testgen.Queries." + method), args);
  }

  // binder_ is declared after q_ and so destroyed before it; its methods were bound to q_'s raw
  // pointer.
  std::unique_ptr<tg::Queries> q_;
  binder::Binder binder_;
};

TEST_F(FrameTest, OneRowReadsTheRecordAndReportsNoRowsByItsText) {
  auto t = q_->FrameGetTopic(ctx_, "a");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Title, Text("title a"));
  EXPECT_EQ(t->SessionID, Text("s1"));
  EXPECT_FALSE(t->GroupID.Valid);

  auto missing = q_->FrameGetTopic(ctx_, "zzz");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kErrNoRows));

  auto page = Call("FrameGetTopic", Json::array({"zzz"}));
  ASSERT_FALSE(page);
  // C++ callers test for kErrNoRows, but the page gets only the message, so this exact text is
  // what it can recognize.
  EXPECT_EQ(page.error().message(), "sql: no rows in result set");
}

TEST_F(FrameTest, NullableColumnsTravelAsValueAndValidRecords) {
  auto j = Call("FrameGetTopic", Json::array({"a"}));
  ASSERT_TRUE(j) << j.error().message();
  EXPECT_EQ((*j)["title"], Json::parse(R"({"String":"title a","Valid":true})"));
  EXPECT_EQ((*j)["groupId"], Json::parse(R"({"String":"","Valid":false})"));
  EXPECT_EQ((*j)["favorite"], 1);
  EXPECT_EQ((*j)["createdAt"], 1000);
  // Even a NULL column is sent as a record with Valid false, so no bare null may appear anywhere
  // in the reply.
  EXPECT_EQ(base::Dump(*j).find("null"), std::string::npos);

  // A record sent by the page: missing keys leave zero values, a NULL record binds NULL.
  auto created = Call("FrameCreateTopic", Json::parse(R"([{"id":"e","title":{"String":"x","Valid":false},"extra":1}])"));
  ASSERT_TRUE(created) << created.error().message();
  // Valid decides, not the text: "x" with Valid false is stored as NULL. The unknown key extra is
  // ignored.
  EXPECT_EQ((*created)["title"]["Valid"], false);
  EXPECT_EQ((*created)["sessionId"]["Valid"], false);
  EXPECT_EQ((*created)["createdAt"], 0);
}

TEST_F(FrameTest, ListPlaceholderExpandsEmptyAndNonEmptyAndBindsBeforeLaterPlaceholders) {
  struct Case {
    std::vector<std::string> ids;
    std::int64_t favorite;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, 1, {}},
      {{"a"}, 1, {"a"}},
      {{"a", "b", "c"}, 1, {"a", "c"}},
      {{"a", "b", "c"}, 0, {"b"}},
      {{"nope"}, 1, {}},
  };
  for (const auto& c : cases) {
    // The list's values must be bound before favorite. With a, b, c and 1 the statement has four
    // placeholders, the last being favorite, and gives a and c; with 0 it gives b.
    auto got = q_->FrameTopicsByIdsAndFavorite(ctx_, {.Ids = c.ids, .Favorite = c.favorite});
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.ids.size() << " ids, favorite " << c.favorite;
  }
  auto page = Call("FrameTopicsByIdsAndFavorite", Json::parse(R"([{"ids":[],"favorite":1}])"));
  ASSERT_TRUE(page);
  // A result without rows must reach the page as an empty array, not as null.
  EXPECT_EQ(base::Dump(*page), "[]");

  EXPECT_EQ(ExpandSlice("x IN (/*SLICE:ids*/?) AND y = ?", "ids", 3), "x IN (?,?,?) AND y = ?");
  // An empty list becomes NULL because comparing with NULL is never true: the statement stays
  // valid and matches no row.
  EXPECT_EQ(ExpandSlice("x IN (/*SLICE:ids*/?)", "ids", 0), "x IN (NULL)");
}

TEST_F(FrameTest, ListPlaceholderInAnExecTouchesOnlyTheListedRows) {
  // An empty list deletes nothing, so all four topics remain. The next call names a, c and the
  // unknown x, which is no error, and leaves b and d.
  ASSERT_TRUE(q_->FrameDeleteTopics(ctx_, {}));
  EXPECT_EQ(*q_->FrameCountTopics(ctx_), 4);
  ASSERT_TRUE(q_->FrameDeleteTopics(ctx_, {"a", "c", "x"}));
  EXPECT_EQ(*q_->FrameCountTopics(ctx_), 2);
  // The outer array is the argument list and the inner one is the single argument, the ids. Only d
  // is left afterwards.
  auto page = Call("FrameDeleteTopics", Json::parse(R"([["b"]])"));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->is_null());
  EXPECT_EQ(*q_->FrameCountTopics(ctx_), 1);
}

TEST_F(FrameTest, SecondPlaceholderOnOneColumnGetsSuffix) {
  // Both placeholders compare the same column, so the second is named createdAt2. The bounds are
  // exclusive: a at 1000 and d at 4000 drop out, leaving b and c.
  auto page = Call("FrameTopicsCreatedBetween", Json::parse(R"([{"createdAt":1000,"createdAt2":4000}])"));
  ASSERT_TRUE(page) << page.error().message();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0]["id"], "b");
  EXPECT_EQ((*page)[1]["title"]["String"], "title c");
}

TEST_F(FrameTest, UntypedParametersAndColumnsKeepTheEngineTypes) {
  struct Case {
    const char* arg;
    const char* value;
    const char* kind;
  };
  // A JSON number is bound as a real even when whole, so 3 has kind real yet is written back as 3
  // without a fraction. A boolean becomes the integer 1.
  const Case cases[] = {
      {"\"text\"", "\"text\"", "text"}, {"2.5", "2.5", "real"}, {"3", "3", "real"},
      {"true", "1", "integer"},         {"null", "null", "null"},
  };
  for (const auto& c : cases) {
    auto arg = Json::parse(c.arg);
    auto got = Call("FrameEcho", Json::array({Json{{"column1", arg}, {"column2", arg}}}));
    ASSERT_TRUE(got) << c.arg << ": " << got.error().message();
    EXPECT_EQ(base::Dump((*got)["value"]), c.value) << c.arg;
    EXPECT_EQ((*got)["kind"], c.kind) << c.arg;
  }
  // An object has no matching SQLite type, so the call fails.
  auto bad = Call("FrameEcho", Json::parse(R"([{"column1":{"a":1}}])"));
  EXPECT_FALSE(bad);
}

TEST_F(FrameTest, BlobsTravelAsBase64AndNullAsNull) {
  ASSERT_TRUE(q_->FrameCreateMemory(ctx_, {.ID = "m1", .SummaryVector1024 = base::Bytes{1, 2, 3, 250}, .LastAccessedAt = 5}));
  ASSERT_TRUE(q_->FrameCreateMemory(ctx_, {.ID = "m2", .SummaryVector1024 = std::nullopt, .LastAccessedAt = 5}));
  auto one = Call("FrameGetMemoryVector", Json::array({"m1"}));
  ASSERT_TRUE(one);
  // The bytes 1, 2, 3 give AQID. The lone 250 gives "+g" and two padding signs, which shows the
  // standard base64 alphabet and not the URL form.
  EXPECT_EQ((*one)["summaryVector1024"], "AQID+g==");
  auto two = Call("FrameGetMemoryVector", Json::array({"m2"}));
  ASSERT_TRUE(two);
  EXPECT_TRUE((*two)["summaryVector1024"].is_null());
}

TEST_F(FrameTest, NullIntoANonNullableFieldFailsTheCall) {
  Exec("UPDATE topics SET title = NULL WHERE id = 'b'");
  // The same statement still works for a, so the failure depends on the row's value and not on the
  // statement.
  EXPECT_EQ(*q_->FrameTitleNotNull(ctx_, "a"), "title a");
  auto got = q_->FrameTitleNotNull(ctx_, "b");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("converting NULL to string"), std::string::npos) << got.error().message();
}

TEST_F(FrameTest, LeftJoinedColumnsAreNullable) {
  Exec("INSERT INTO sessions (id) VALUES ('s2')");
  auto rows = q_->FrameSessionTitles(ctx_);
  ASSERT_TRUE(rows) << rows.error().message();
  // s2 has no topics, so the left join fills its title with NULL. The check relies on s2 being the
  // last row.
  EXPECT_FALSE(rows->back().TopicTitle.Valid);
  EXPECT_EQ(rows->back().ID, "s2");
}

TEST_F(FrameTest, ConstraintFailuresKeepSQLiteText) {
  auto dup = q_->FrameCreateTopic(ctx_, {.ID = "a", .Favorite = 0, .CreatedAt = 1, .UpdatedAt = 1});
  ASSERT_FALSE(dup);
  // The id a is already taken by SetUp. SQLite's own text must come through without a prefix.
  EXPECT_EQ(dup.error().message(), "UNIQUE constraint failed: topics.id");
}

TEST_F(FrameTest, EveryStatementIsBoundByItsNumber) {
  auto methods = binder_.Methods();
  ASSERT_EQ(methods.size(),
            static_cast<size_t>(tg::kStatementsOne + tg::kStatementsMany + tg::kStatementsExec));
  EXPECT_EQ(methods[0].name, "pelto/database/testgen.Queries.FrameGetTopic");
  // Call finds a method by the id computed from its name, so a bound id that differed from it
  // could not be reached that way.
  for (const auto& m : methods) EXPECT_EQ(m.id, binder::MethodId(m.name));
}

}  // namespace
}  // namespace pelto::database
