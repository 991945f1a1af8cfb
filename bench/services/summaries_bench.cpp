// The summary check that follows every turn, when it writes nothing: a topic of 5,000
// stored messages that already has its summary, with fewer new messages than the
// incremental step waits for. Both steps run per iteration, as the turn's job runs them.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

#include "database/service.h"
#include "services/agent_chat_service.h"
#include "services/history_summary.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelto;
namespace g = database::generated;

struct Fixture {
  // First, so that it goes last, after the database in it.
  pelto::testkit::TempDir dir{"bench-summary"};
  // The database's owner here; chat below is handed a second shared reference, so resetting this
  // pointer alone would not free it while chat lives.
  std::shared_ptr<database::Service> db;
  std::unique_ptr<services::AgentChatService> chat;
  std::unique_ptr<services::HistorySummarizer> summarizer;

  // Throws on any setup failure, so the benchmark never times a half-filled database. The
  // destructor does not run after such a throw; the members already built are then destroyed in
  // reverse order.
  explicit Fixture(int messages) {
    database::ServiceOptions o;
    o.print = [](std::string_view) {};
    auto s = database::Service::Open((dir / "selvarin.db").string(), o);
    if (!s) throw std::runtime_error(s.error().message());
    db = std::move(*s);
    auto ctx = base::Ctx::Background();
    auto st = db->WithTx(ctx, [&](g::Queries& q) -> base::Status {
      if (auto r = q.CreateSession(ctx, {.ID = "s1", .CreatedAt = 1, .UpdatedAt = 1}); !r) return base::Fail(r.error());
      // The metadata marks all but the last ten messages as summarized: 5000 stored gives a count
      // of 4990. That gap keeps the incremental step below its threshold, so raising the 10 could
      // turn the benchmark into one that writes.
      const std::string meta = fmt::format(R"({{"summarized_message_count":{},"summary_version":3}})", messages - 10);
      if (auto r = q.CreateTopic(ctx, {.ID = "t1", .SessionID = database::Text("s1"),
                                       .HistorySummary = database::Text("An earlier summary of the topic."),
                                       .Metadata = database::Text(meta), .CreatedAt = 1, .UpdatedAt = 1});
          !r) {
        return base::Fail(r.error());
      }
      for (int i = 0; i < messages; ++i) {
        // Roles alternate from user at i = 0, and times rise by one per message, from 100 to 5099
        // for 5000 rows, so no two messages tie in time order.
        g::CreateMessageParams p{.ID = fmt::format("m{}", i), .Role = i % 2 == 0 ? "user" : "assistant",
                                 .Content = database::Text(fmt::format("message {} with a sentence or two of text", i)),
                                 .TopicID = database::Text("t1"), .CreatedAt = 100 + i, .UpdatedAt = 100 + i};
        if (auto r = q.CreateMessage(ctx, p); !r) return base::Fail(r.error());
      }
      return base::Ok();
    });
    if (!st) throw std::runtime_error(st.error().message());
    chat = std::make_unique<services::AgentChatService>(services::AgentChatServiceDeps{.db = db});
    summarizer = std::make_unique<services::HistorySummarizer>(*chat);
  }
  // Undoes the constructor backwards: the summarizer was built on *chat and chat was given db, so
  // each goes before what it was built on. A destructor has no way to report a failed Close, so
  // its result is dropped.
  ~Fixture() {
    summarizer.reset();
    chat.reset();
    if (db) (void)db->Close();
    db.reset();
  }
};

void BM_SummaryCheckWritingNothing(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  services::AgentSessionState held;
  for (int i = 0; i < 40; ++i) held.Messages.push_back(orvane::NewUserMessage("x"));
  const services::AgentSession session("s1", "u1", "", g::Session{}, std::move(held));
  auto ctx = base::Ctx::Background();
  // Every iteration meets the same rows only while neither call writes; a stored summary would
  // change what the next iteration measures.
  for (auto _ : state) {
    f.summarizer->AutoSummarizeIfNeeded(ctx, session, "t1");
    f.summarizer->IncrementalSummarizeIfNeeded(ctx, session, "t1");
  }
}
BENCHMARK(BM_SummaryCheckWritingNothing)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
