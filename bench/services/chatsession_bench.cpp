// Rebuilding a conversation from the database: a session whose topic holds 1000
// messages, a third of them tool results (each with its plugin row), loaded and
// converted into agent messages on every iteration.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "database/service.h"
#include "services/agent_chat_service.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelto;
namespace g = database::generated;

// Seeds a fresh database with one session, "s1", and two topics of equal size under it, then puts
// the chat service on top. The cost of this falls outside the timed loop, since BM_LoadSession
// builds the fixture once before it.
struct Fixture {
  // First, so that it goes last, after the database in it.
  pelto::testkit::TempDir dir{"bench-chat"};
  std::shared_ptr<database::Service> db;
  std::unique_ptr<services::AgentChatService> service;

  explicit Fixture(int messages) {
    database::ServiceOptions o;
    o.print = [](std::string_view) {};
    auto s = database::Service::Open((dir / "selvarin.db").string(), o);
    if (!s) throw std::runtime_error(s.error().message());
    db = std::move(*s);
    auto ctx = base::Ctx::Background();
    // All rows go in through one transaction. The first insert that fails ends the lambda with its
    // error, which comes back in st and is thrown below, so no benchmark runs on a partly filled
    // topic.
    auto st = db->WithTx(ctx, [&](g::Queries& q) -> base::Status {
      if (auto r = q.CreateSession(ctx, {.ID = "s1", .Title = database::Text("bench"), .CreatedAt = 1, .UpdatedAt = 1});
          !r) {
        return base::Fail(r.error());
      }
      // Two topics, so that BM_LoadSession can switch between them on each pass.
      for (const std::string topic : {"t1", "t2"}) {
        if (auto r = q.CreateTopic(ctx, {.ID = topic, .SessionID = database::Text("s1"), .CreatedAt = 1, .UpdatedAt = 1});
            !r) {
          return base::Fail(r.error());
        }
        for (int i = 0; i < messages; ++i) {
          const std::string id = fmt::format("{}-m{}", topic, i);
          // The id of the call made by the message before this one; only tool rows use it. For
          // topic t1, the assistant message i = 1 announces call "t1-c1", and the tool message i =
          // 2 computes c(2 - 1), the same id. Change both formats together or the results lose
          // their calls.
          const std::string call = fmt::format("{}-c{}", topic, i - 1);
          // Times rise by one per message, so ordering by them gives back the order of insertion.
          g::CreateMessageParams p{.ID = id, .TopicID = database::Text(topic), .CreatedAt = 100 + i, .UpdatedAt = 100 + i};
          switch (i % 3) {
            case 0:
              p.Role = "user";
              p.Content = database::Text(fmt::format("question {} about the quarterly figures", i));
              break;
            case 1:
              p.Role = "assistant";
              p.Content = database::Text("Here is what the calculation gives, with a short explanation of the steps.");
              // Doubled braces come out of fmt as single ones, and the arguments are themselves
              // JSON held in a string, hence the escaped quotes.
              p.Tools = database::Text(fmt::format(
                  R"([{{"apiName":"calculate","arguments":"{{\"expression\":\"{}*3\"}}","id":"{}-c{}",)"
                  R"("identifier":"calculator","type":"builtin"}}])",
                  i, topic, i));
              break;
            default:
              p.Role = "tool";
              p.Content = database::Text(fmt::format(R"("{}")", i * 3));
              break;
          }
          if (auto r = q.CreateMessage(ctx, p); !r) return base::Fail(r.error());
          if (i % 3 == 2) {
            // The plugin row shares its message's ID and carries the call id that ties the result
            // to the assistant's request.
            if (auto r = q.CreateMessagePlugin(ctx, {.ID = id, .ToolCallID = database::Text(call),
                                                     .Type = database::Text("builtin"),
                                                     .ApiName = database::Text("calculate"),
                                                     .Identifier = database::Text("calculator")});
                !r) {
              return base::Fail(r.error());
            }
          }
        }
      }
      return base::Ok();
    });
    if (!st) throw std::runtime_error(st.error().message());
    service = std::make_unique<services::AgentChatService>(services::AgentChatServiceDeps{.db = db});
  }
  ~Fixture() {
    // The service holds a share of the database, so it goes before the close.
    service.reset();
    if (db) (void)db->Close();
    db.reset();
  }
};

void BM_LoadSession(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  auto ctx = base::Ctx::Background();
  services::ChatRequest request{.SessionID = "s1"};
  std::size_t history = 0;
  int n = 0;
  for (auto _ : state) {
    // Another topic than the cached one: every lookup rebuilds the history.
    auto s = f.service->GetOrCreateSession(ctx, (n++ % 2 == 0) ? "t1" : "t2", request);
    if (!s) {
      // SkipWithError does not leave the loop by itself, so the break has to follow.
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    history = (*s)->Snapshot().Messages.size();
    benchmark::DoNotOptimize(history);
  }
  // The size from the last pass, which shows that a full history was loaded.
  state.counters["history_msgs"] = static_cast<double>(history);
}
BENCHMARK(BM_LoadSession)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
