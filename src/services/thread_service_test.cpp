/*
 * Runs the thread service against the database of the shared database fixture, with a clock that
 * moves on at every read so that the order of activity is predictable. The tests cover input
 * checks and defaults, ordering after updates, missing and empty ids, the messages of a thread,
 * and calls through the binder with JSON. Each test starts with one topic, "topic-1", which the
 * threads need as their parent row.
 */
#include "services/thread_service.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "binder/binder.h"
#include "database/testing/test_support.h"

namespace pelto::services {
namespace {

using ::testing::Contains;

// A clock the test moves by hand, one millisecond a read unless told otherwise.
class SteppingClock final : public base::TimeSource {
 public:
  // Each read is one millisecond later than the last, the first giving 1'700'000'000'001, so no
  // two writes of the service share a time. The counter is mutable because Now() is const.
  base::WallTime Now() const override { return base::WallTime(std::chrono::milliseconds(now_ += 1)); }
  // Returns at once without moving the clock.
  base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }

 private:
  mutable std::atomic<std::int64_t> now_{1'700'000'000'000};
};

class ThreadServiceTest : public database::testing::DatabaseTest {
 protected:
  void SetUp() override {
    // The fixture owns the database service, so the shared pointer gets a deleter that does
    // nothing; the default one would delete an object it does not own.
    db_ = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {});
    ASSERT_TRUE(db_->Queries().CreateTopic(ctx_, {.ID = "topic-1", .CreatedAt = 1, .UpdatedAt = 1}));
    service_ = std::make_unique<ThreadManagementService>(db_, &clock_);
  }
  // Reports a failure but still returns an empty response, so the calling test goes on without
  // reading a missing value.
  CreateThreadResponse Create(CreateThreadRequest r) {
    auto got = service_->CreateThread(ctx_, r);
    EXPECT_TRUE(got) << got.error().message();
    return got.value_or(CreateThreadResponse{});
  }

  std::shared_ptr<database::Service> db_;
  // Declared before service_, which holds a reference to it, so that it is destroyed after the
  // service.
  SteppingClock clock_;
  std::unique_ptr<ThreadManagementService> service_;
};

TEST_F(ThreadServiceTest, CreateChecksInputThenStoresTheThread) {
  struct Refused {
    CreateThreadRequest request;
    std::string error;
  };
  // The first row leaves both ids empty, which fixes the order of the checks: the source message
  // is reported first.
  for (const Refused& c : std::vector<Refused>{
           {{.source_message_id = "", .topic_id = ""}, "source_message_id is required"},
           {{.source_message_id = "m", .topic_id = ""}, "topic_id is required"},
       }) {
    auto got = service_->CreateThread(ctx_, c.request);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  // A refused request must leave no row behind.
  EXPECT_EQ(Count("SELECT count(*) FROM threads"), 0);

  struct Case {
    CreateThreadRequest request;
    std::string want_title, want_type;
  };
  const std::string long_id = "0123456789abcdef0123456789abcdef0123";  // 36 characters
  // The rows cover an id cut to its first 8 characters, a shorter id used whole, and a title that
  // is kept. "Standalone" with a capital shows that the type is matched exactly.
  for (const Case& c : std::vector<Case>{
           {{.source_message_id = long_id, .topic_id = "topic-1", .type = "standalone"},
            "Thread from message 01234567", "standalone"},
           {{.source_message_id = "abcde", .topic_id = "topic-1", .type = "Standalone"},
            "Thread from message abcde", "continuation"},
           {{.source_message_id = "m", .topic_id = "topic-1", .title = "Mine", .type = ""}, "Mine", "continuation"},
       }) {
    CreateThreadResponse r = Create(c.request);
    EXPECT_EQ(r.title, c.want_title);
    EXPECT_EQ(r.type, c.want_type);
    EXPECT_EQ(r.status, "active");
    // The length of a UUID in text form with its hyphens.
    EXPECT_EQ(r.thread_id.size(), 36u);
    auto info = service_->GetThread(ctx_, r.thread_id);
    ASSERT_TRUE(info);
    // Creation and activity time come from a single clock read; a second read would differ by a
    // millisecond and fail here.
    EXPECT_EQ(info->created_at, r.created_at);
    EXPECT_EQ(info->last_active_at, r.created_at);
    EXPECT_EQ(info->parent_thread_id, "");
  }
  // A branch of a branch keeps its parent.
  CreateThreadResponse parent = Create({.source_message_id = "m1", .topic_id = "topic-1"});
  CreateThreadResponse child = Create({.source_message_id = "m2", .topic_id = "topic-1", .parent_thread_id = parent.thread_id});
  // The parent must be a real thread, as the column refers to the threads table.
  EXPECT_EQ(service_->GetThread(ctx_, child.thread_id)->parent_thread_id, parent.thread_id);

  // A topic that does not exist is the database's refusal.
  auto orphan = service_->CreateThread(ctx_, {.source_message_id = "m", .topic_id = "no-such-topic"});
  ASSERT_FALSE(orphan);
  EXPECT_THAT(orphan.error().message(), ::testing::StartsWith("Failed to create thread: "));
}

// Counting from the clock's start, the threads are created at 1 and 2, the status update writes 3
// to the first and the activity update 4 to the second. The top of the list therefore changes with
// each step.
TEST_F(ThreadServiceTest, StatusUpdatesMoveAThreadToTheTop) {
  CreateThreadResponse first = Create({.source_message_id = "m1", .topic_id = "topic-1"});
  CreateThreadResponse second = Create({.source_message_id = "m2", .topic_id = "topic-1"});
  auto ids = [&] {
    std::vector<std::string> out;
    auto listed = service_->ListThreadsByTopic(ctx_, {.topic_id = "topic-1"});
    EXPECT_TRUE(listed);
    for (const auto& t : listed.value_or(std::vector<ThreadInfo>{})) out.push_back(t.id);
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{second.thread_id, first.thread_id}));
  ASSERT_TRUE(service_->UpdateThreadStatus(ctx_, first.thread_id, "archived"));
  EXPECT_EQ(ids(), (std::vector<std::string>{first.thread_id, second.thread_id}));
  EXPECT_EQ(service_->GetThread(ctx_, first.thread_id)->status, "archived");
  ASSERT_TRUE(service_->UpdateThreadLastActive(ctx_, second.thread_id));
  EXPECT_EQ(ids(), (std::vector<std::string>{second.thread_id, first.thread_id}));
  EXPECT_EQ(service_->GetThread(ctx_, second.thread_id)->status, "active");  // kept
  // An empty topic id is an error, not an empty list.
  EXPECT_FALSE(service_->ListThreadsByTopic(ctx_, {.topic_id = ""}));
}

TEST_F(ThreadServiceTest, MissingThreadsAndEmptyIds) {
  auto missing = service_->GetThread(ctx_, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to get thread: sql: no rows in result set");
  // The wrapped message still carries its cause, so callers can test for a missing row without
  // comparing text.
  EXPECT_TRUE(missing.error().Is(database::kErrNoRows));

  auto status = service_->UpdateThreadStatus(ctx_, "nope", "archived");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().Is(database::kErrNoRows));
  // An update of an unknown thread fails in the read that comes before the write, hence "get" and
  // not "update" in the message.
  EXPECT_EQ(status.error().message(), "failed to get thread: sql: no rows in result set");
  // Unlike reading or updating, deleting an unknown id counts as success.
  EXPECT_TRUE(service_->DeleteThread(ctx_, "nope"));

  for (auto st : {service_->UpdateThreadStatus(ctx_, "", "active"), service_->UpdateThreadLastActive(ctx_, ""),
                  service_->DeleteThread(ctx_, "")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "thread_id is required");
  }
  EXPECT_EQ(service_->GetThread(ctx_, "").error().message(), "thread_id is required");
  EXPECT_EQ(service_->GetThreadMessages(ctx_, "").error().message(), "thread_id is required");
}

TEST_F(ThreadServiceTest, MessagesOfAThreadOldestFirst) {
  CreateThreadResponse t = Create({.source_message_id = "m1", .topic_id = "topic-1"});
  auto& q = db_->Queries();
  // Neither the order of insertion (late, early, mid) nor that of the ids (early, late, mid)
  // equals the expected one, so only sorting by creation time passes.
  for (auto [id, at] : std::vector<std::pair<std::string, std::int64_t>>{{"late", 30}, {"early", 10}, {"mid", 20}}) {
    ASSERT_TRUE(q.CreateMessage(ctx_, {.ID = id, .Role = "user", .TopicID = {.String = "topic-1", .Valid = true},
                                       .ThreadID = {.String = t.thread_id, .Valid = true},
                                       .CreatedAt = at, .UpdatedAt = at}));
  }
  // Belongs to no thread: it must not appear in the list below and must survive the deletion.
  ASSERT_TRUE(q.CreateMessage(ctx_, {.ID = "elsewhere", .Role = "user", .CreatedAt = 1, .UpdatedAt = 1}));
  auto rows = service_->GetThreadMessages(ctx_, t.thread_id);
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *rows) ids.push_back(m.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "mid", "late"}));
  // The schema removes a thread's messages with it; the service itself deletes only the row.
  ASSERT_TRUE(service_->DeleteThread(ctx_, t.thread_id));
  EXPECT_FALSE(service_->GetThread(ctx_, t.thread_id));
  EXPECT_EQ(Count("SELECT count(*) FROM messages WHERE id = 'elsewhere'"), 1);
}

TEST_F(ThreadServiceTest, ThePageCallsTheSevenMethods) {
  binder::Binder b;
  BindThreadManagementService(b, service_.get());
  // Must be raised together with the binding when a method is added.
  EXPECT_EQ(b.Methods().size(), 7u);
  // The arguments travel as a JSON array with one element per parameter; the context is passed
  // separately.
  auto created = b.Call(ctx_, binder::MethodId("pelto/services.ThreadManagementService.CreateThread"),
                        base::Json::parse(R"([{"source_message_id":"m1","topic_id":"topic-1","type":"standalone"}])"));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ((*created)["type"], "standalone");
  // An empty error is left out of the JSON altogether, and so is an empty parent id in the list
  // below.
  EXPECT_FALSE(created->contains("error"));
  auto listed = b.Call(ctx_, binder::MethodId("pelto/services.ThreadManagementService.ListThreadsByTopic"),
                       base::Json::parse(R"([{"topic_id":"topic-1"}])"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_FALSE((*listed)[0].contains("parent_thread_id"));
  EXPECT_EQ((*listed)[0]["id"], (*created)["thread_id"]);
}

}  // namespace
}  // namespace pelto::services
