// Page calls into the query set and reads against a concurrent writer.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "database/binding/binding.h"
#include "database/generated/records.h"
#include "database/service.h"
#include "testkit/temp_dir.h"

namespace {

using namespace pelto;
namespace g = database::generated;

struct Fixture {
  // First, so that it goes last, after the connections to the database in it.
  pelto::testkit::TempDir dir{"bench-db"};
  std::unique_ptr<database::Service> svc;
  binder::Binder binder;
  sqlite3* raw = nullptr;  // a plain connection of the benchmark's own, for the floor

  static sqlite3* OpenRaw(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    return db;
  }

  Fixture() {
    database::ServiceOptions o;
    o.print = [](std::string_view) {};
    auto s = database::Service::Open((dir / "selvarin.db").string(), o);
    if (!s) throw std::runtime_error(s.error().message());
    svc = std::move(*s);
    g::RegisterQueries(binder, &svc->Queries());
    auto ctx = base::Ctx::Background();
    // Agents filled as the page fills them: most columns set, a system role of a few
    // hundred characters with quotes and line breaks, JSON kept as text.
    for (int i = 0; i < 50; ++i) {
      std::string n = std::to_string(i);
      g::CreateAgentParams a{
          .ID = "agent-" + n,
          .Title = database::Text("Agent " + n),
          .Description = database::Text("Answers questions about \"topic " + n + "\" with sources."),
          .Tags = database::Text(R"(["research","writing"])"),
          .Avatar = database::Text("\xf0\x9f\xa4\x96"),
          .BackgroundColor = database::Text("#1f6feb"),
          .Plugins = database::Text("[]"),
          .ChatConfig = database::Text(R"({"historyCount":8,"enableHistoryCount":true,"temperature":0.7})"),
          .FewShots = database::Text(R"([{"role":"user","content":"Hi"}])"),
          .Model = database::Text("pelto-auto"),
          .Params = database::Text(R"({"top_p":1})"),
          .Provider = database::Text("pelto"),
          .SystemRole = database::Text(std::string(300, 'r') + "\nBe brief.\n\"Cite\" each <source>."),
          .Tts = database::Text(R"({"voice":"alloy"})"),
          .Virtual = 0,
          .OpeningMessage = database::Text("Hello, what shall we look into?"),
          .OpeningQuestions = database::Text(R"(["What changed?","Summarise this"])"),
          .CreatedAt = 1700000000000 + i,
          .UpdatedAt = 1700000000000 + i,
      };
      (void)svc->Queries().CreateAgent(ctx, a);
    }
    raw = OpenRaw((dir / "selvarin.db").string());
  }
  ~Fixture() {
    sqlite3_close(raw);
    svc.reset();
  }
};

// Made on first use and destroyed by main after the run, so its folder goes with it
// (a function-local static that was never deleted left one behind on every run).
std::unique_ptr<Fixture>& SharedSlot() {
  static std::unique_ptr<Fixture> f;
  return f;
}

Fixture& Shared() {
  auto& f = SharedSlot();
  if (!f) f = std::make_unique<Fixture>();
  return *f;
}

// A page call as the bridge makes it: the result written into the reply's envelope.
base::Status PageCall(Fixture& f, const base::Ctx& ctx, std::uint32_t id, const base::Json& args) {
  std::string body = R"({"result":)";
  PELTO_TRY(f.binder.CallInto(ctx, id, args, body));
  body += '}';
  benchmark::DoNotOptimize(body.data());
  return base::Ok();
}

void BM_BinderCallOneRow(benchmark::State& state) {
  auto& f = Shared();
  auto id = binder::MethodId("pelto/database/generated.Queries.GetSession");
  auto args = base::Json::array({"inbox"});
  auto ctx = base::Ctx::Background();
  for (auto _ : state) {
    auto r = PageCall(f, ctx, id, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BinderCallOneRow)->Threads(1)->Threads(4)->UseRealTime();

void BM_BinderCallList(benchmark::State& state) {
  auto& f = Shared();
  auto id = binder::MethodId("pelto/database/generated.Queries.ListAgents");
  auto args = base::Json::array({base::Json{{"limit", 50}, {"offset", 0}}});
  auto ctx = base::Ctx::Background();
  for (auto _ : state) {
    auto r = PageCall(f, ctx, id, args);
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["rows"] = 50;
}
BENCHMARK(BM_BinderCallList)->Threads(1)->Threads(4)->UseRealTime();

// --- the same rows three ways, side by side ---
//
// raw:   a prepared statement on a plain connection, each cell copied out (SQLite's floor);
// typed: the generated query (pool, cancellation, records);
// page:  the binder's call by number, its result written into a reply as the bridge does;
// page+parse: the same with the request body parsed first.

struct Shape {
  const char* method;
  const char* sql;  // the statement's own text
  const char* args;  // the page's argument list
  void (*bind)(sqlite3_stmt*);
  std::size_t (*typed)(database::generated::Queries&, const base::Ctx&);
};

const Shape kOneRow{
    .method = "pelto/database/generated.Queries.GetSession",
    .sql = "SELECT * FROM sessions WHERE id = ? LIMIT 1",
    .args = R"(["inbox"])",
    .bind = [](sqlite3_stmt* st) { sqlite3_bind_text(st, 1, "inbox", 5, SQLITE_STATIC); },
    .typed = [](g::Queries& q, const base::Ctx& ctx) -> std::size_t {
      auto r = q.GetSession(ctx, "inbox");
      return r ? 1 : 0;
    },
};
const Shape kList{
    .method = "pelto/database/generated.Queries.ListAgents",
    .sql = "SELECT * FROM agents ORDER BY updated_at DESC LIMIT ? OFFSET ?",
    .args = R"([{"limit":50,"offset":0}])",
    .bind =
        [](sqlite3_stmt* st) {
          sqlite3_bind_int64(st, 1, 50);
          sqlite3_bind_int64(st, 2, 0);
        },
    .typed = [](g::Queries& q, const base::Ctx& ctx) -> std::size_t {
      auto r = q.ListAgents(ctx, {.Limit = 50, .Offset = 0});
      return r ? r->size() : 0;
    },
};

class SideBySide {
 public:
  SideBySide(Fixture& f, const Shape& shape)
      : f_(f), shape_(shape), id_(binder::MethodId(shape.method)), args_(*base::ParseJson(shape.args)) {
    if (sqlite3_prepare_v2(f.raw, shape.sql, -1, &stmt_, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(f.raw));
    request_ = fmt::format(R"({{"id":{},"args":{}}})", id_, shape.args);
  }
  ~SideBySide() { sqlite3_finalize(stmt_); }

  std::size_t Raw() {
    shape_.bind(stmt_);
    std::size_t rows = 0;
    while (sqlite3_step(stmt_) == SQLITE_ROW) {
      int n = sqlite3_column_count(stmt_);
      cells_.resize(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) {
        // Each cell read in its own type, as the typed query reads it.
        auto& cell = cells_[static_cast<std::size_t>(i)];
        switch (sqlite3_column_type(stmt_, i)) {
          case SQLITE_INTEGER: ints_ += sqlite3_column_int64(stmt_, i); break;
          case SQLITE_NULL: cell.clear(); break;
          default: {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
            cell.assign(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
          }
        }
      }
      ++rows;
    }
    sqlite3_reset(stmt_);
    return rows;
  }
  std::size_t Typed() { return shape_.typed(f_.svc->Queries(), ctx_); }
  std::size_t Page() { return Reply(args_); }
  std::size_t PageParsed() {
    auto body = base::ParseJson(request_);
    if (!body) return 0;
    return Reply((*body)["args"]);
  }

 private:
  std::size_t Reply(const base::Json& args) {
    std::string body = R"({"result":)";
    if (!f_.binder.CallInto(ctx_, id_, args, body)) return 0;
    body += '}';
    benchmark::DoNotOptimize(body.data());
    return body.size();
  }

  Fixture& f_;
  const Shape& shape_;
  std::uint32_t id_;
  base::Json args_;
  std::string request_;
  sqlite3_stmt* stmt_ = nullptr;
  std::vector<std::string> cells_;
  std::int64_t ints_ = 0;
  base::Ctx ctx_ = base::Ctx::Background();
};

enum class Path { kRaw, kTyped, kPage, kPageParsed };

void BM_Read(benchmark::State& state, const Shape* shape, Path path) {
  SideBySide s(Shared(), *shape);
  for (auto _ : state) {
    std::size_t n = 0;
    switch (path) {
      case Path::kRaw: n = s.Raw(); break;
      case Path::kTyped: n = s.Typed(); break;
      case Path::kPage: n = s.Page(); break;
      case Path::kPageParsed: n = s.PageParsed(); break;
    }
    if (n == 0) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK_CAPTURE(BM_Read, one_row_raw, &kOneRow, Path::kRaw);
BENCHMARK_CAPTURE(BM_Read, one_row_typed, &kOneRow, Path::kTyped);
BENCHMARK_CAPTURE(BM_Read, one_row_page, &kOneRow, Path::kPage);
BENCHMARK_CAPTURE(BM_Read, one_row_page_parse, &kOneRow, Path::kPageParsed);
BENCHMARK_CAPTURE(BM_Read, list50_raw, &kList, Path::kRaw);
BENCHMARK_CAPTURE(BM_Read, list50_typed, &kList, Path::kTyped);
BENCHMARK_CAPTURE(BM_Read, list50_page, &kList, Path::kPage);
BENCHMARK_CAPTURE(BM_Read, list50_page_parse, &kList, Path::kPageParsed);

// The three paths interleaved in each iteration, so that a busy machine slows all of
// them alike: the ratios are the figures to compare with the goals (page at most 1.5
// times typed for one row, 2 times for fifty).
void BM_SideBySide(benchmark::State& state, const Shape* shape) {
  SideBySide s(Shared(), *shape);
  using Clock = std::chrono::steady_clock;
  Clock::duration raw{}, typed{}, page{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(s.Raw());
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(s.Typed());
    auto t2 = Clock::now();
    benchmark::DoNotOptimize(s.Page());
    auto t3 = Clock::now();
    raw += t1 - t0;
    typed += t2 - t1;
    page += t3 - t2;
  }
  auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(std::max<std::int64_t>(state.iterations(), 1));
  };
  state.counters["raw_us"] = us(raw);
  state.counters["typed_us"] = us(typed);
  state.counters["page_us"] = us(page);
  state.counters["typed/raw"] = us(typed) / us(raw);
  state.counters["page/typed"] = us(page) / us(typed);
}
BENCHMARK_CAPTURE(BM_SideBySide, one_row, &kOneRow);
BENCHMARK_CAPTURE(BM_SideBySide, list50, &kList);

// The reply alone for the fifty rows that ListAgents read: written straight into the
// buffer as the page bindings do, and through a JSON tree as replies were built before.
void BM_EncodeList(benchmark::State& state, bool tree) {
  auto ctx = base::Ctx::Background();
  auto rows = Shared().svc->Queries().ListAgents(ctx, {.Limit = 50, .Offset = 0});
  if (!rows) return state.SkipWithError(rows.error().message().c_str());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = R"({"result":)";
    if (tree) {
      base::Json list = base::Json::array();
      for (const auto& row : *rows) list.push_back(PeltoToJson(row));
      body += base::Dump(list);
    } else {
      base::JsonWriter w(body);
      w.BeginArray();
      for (const auto& row : *rows) PeltoWriteJson(w, row);
      w.EndArray();
    }
    body += '}';
    bytes = body.size();
    benchmark::DoNotOptimize(body.data());
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK_CAPTURE(BM_EncodeList, streamed, false);
BENCHMARK_CAPTURE(BM_EncodeList, tree, true);

// Reads while one writer thread inserts and updates without pause.
void BM_ReadsUnderConcurrentWriter(benchmark::State& state) {
  auto& f = Shared();
  auto ctx = base::Ctx::Background();
  std::atomic<bool> stop{false};
  std::atomic<long> writes{0};
  std::thread writer;
  if (state.thread_index() == 0) {
    writer = std::thread([&] {
      long i = 0;
      while (!stop) {
        g::CreateSessionParams s;
        static std::atomic<long> next{0};
        s.ID = "bench-" + std::to_string(next++);
        ++i;
        s.CreatedAt = s.UpdatedAt = i;
        if (f.svc->Queries().CreateSession(ctx, s)) writes++;
      }
    });
  }
  for (auto _ : state) {
    auto r = f.svc->Queries().GetAgent(ctx, "agent-7");
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  if (state.thread_index() == 0) {
    stop = true;
    writer.join();
    state.counters["writes"] = static_cast<double>(writes.load());
  }
  state.counters["reads/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadsUnderConcurrentWriter)->Threads(1)->Threads(4)->UseRealTime();

// One-row writes (CreateSession, which returns the stored row) from 1 and from 8 writer
// threads: writers queue on the pool's write lock, so 8 writers should keep the single
// writer's rate and a bounded tail rather than sleeping in SQLite's busy handler.
void BM_Writes(benchmark::State& state) {
  auto& f = Shared();
  auto ctx = base::Ctx::Background();
  static std::atomic<long> next{0};
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    g::CreateSessionParams s{.ID = "write-" + std::to_string(next++), .CreatedAt = 1, .UpdatedAt = 1};
    auto start = std::chrono::steady_clock::now();
    auto r = f.svc->Queries().CreateSession(ctx, s);
    latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().message().c_str());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) { return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<size_t>(q * (latencies_ms.size() - 1))]; };
  state.counters["writes/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Each writer's own percentiles, averaged over the writers.
  state.counters["p50_ms"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ms"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_Writes)->Threads(1)->Threads(8)->UseRealTime();

// Page writes through the binder (what the bridge runs for each call) from `writers`
// threads while `readers` threads read without pause, against one writer alone on the
// same build. Each iteration is a batch of kWritesPerWriter writes per writer; the
// percentiles are over every write of the run, so a tail that only some writers see
// still shows.
void BM_PageWritesWithReaders(benchmark::State& state) {
  constexpr int kWritesPerWriter = 200;
  auto& f = Shared();
  const int writers = static_cast<int>(state.range(0));
  const int readers = static_cast<int>(state.range(1));
  const auto create = binder::MethodId("pelto/database/generated.Queries.CreateSession");
  const auto get = binder::MethodId("pelto/database/generated.Queries.GetAgent");
  const auto ctx = base::Ctx::Background();
  static std::atomic<long> next{0};
  std::vector<double> latencies_ms;
  long reads = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> batch_reads{0};
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> per_writer(static_cast<size_t>(writers));
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r) {
      threads.emplace_back([&] {
        const auto args = base::Json::array({"agent-7"});
        while (!stop) {
          if (!PageCall(f, ctx, get, args)) failed = true;
          ++batch_reads;
        }
      });
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writing;
    for (int w = 0; w < writers; ++w) {
      writing.emplace_back([&, w] {
        auto& mine = per_writer[static_cast<size_t>(w)];
        mine.reserve(kWritesPerWriter);
        for (int i = 0; i < kWritesPerWriter; ++i) {
          auto args = base::Json::array(
              {base::Json{{"id", "page-write-" + std::to_string(next++)}, {"pinned", 0}, {"createdAt", 1}, {"updatedAt", 1}}});
          const auto t0 = std::chrono::steady_clock::now();
          if (!PageCall(f, ctx, create, args)) failed = true;
          mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    }
    for (auto& t : writing) t.join();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("a page call failed");
    reads += batch_reads;
    for (const auto& mine : per_writer) latencies_ms.insert(latencies_ms.end(), mine.begin(), mine.end());
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  auto at = [&](double q) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[static_cast<size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  state.counters["writes/s"] = seconds > 0 ? static_cast<double>(latencies_ms.size()) / seconds : 0;
  state.counters["reads/s"] = seconds > 0 ? static_cast<double>(reads) / seconds : 0;
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
}
BENCHMARK(BM_PageWritesWithReaders)
    ->ArgNames({"writers", "readers"})
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({8, 8})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  SharedSlot().reset();
  return 0;
}
