// File ingestion: 2,000 small text files through the file processor with an embedder of
// fixed cost (0 and 10 ms per text, one lock held while it works, as the local embedder
// does), beside a minimal loop issuing the same SQLite inserts and DuckDB upserts; and
// search latency while such an import runs, beside the same searches idle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "base/encoding.h"
#include "base/fs.h"
#include "base/text.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "logger/logger.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/file_processor.h"
#include "services/vector_search.h"
#include "smoke.h"
#include "testkit/temp_dir.h"

namespace {

using pelto::base::Ctx;
namespace services = pelto::services;
namespace fs = std::filesystem;

// The embedder's vectors and the DuckDB store must have the same width, so both take it from here.
constexpr int kDim = 384;
// The smoke run of the test suite imports 50.
const int kFiles = pelto::bench::SmokeOr(50, 2000);

// One vector per text after `cost`, one text at a time.
class CostlyEmbedder final : public pelto::orvane::providers::llama_embed::Embedder {
 public:
  explicit CostlyEmbedder(std::chrono::milliseconds cost) : cost_(cost) {}
  // The cost is paid per text and under the lock: three texts at 10 ms take at least 30 ms, and a
  // second caller waits its turn. The lock is released between texts, so the texts of two callers
  // can interleave.
  pelto::base::Result<std::vector<std::vector<float>>> Embed(const Ctx&, const std::vector<std::string>& texts) override {
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      std::lock_guard lock(mu_);
      if (cost_.count() > 0) std::this_thread::sleep_for(cost_);
      std::vector<float> v(kDim);
      const size_t h = std::hash<std::string>{}(t);
      // The components come from the text's hash, so equal texts get equal vectors. The shift is
      // at most 55, which keeps the eight bits taken inside a 64-bit hash; each lands between 0
      // and 1, and the pattern repeats after 56 components.
      for (int i = 0; i < kDim; ++i) v[i] = static_cast<float>((h >> (i % 56)) & 0xff) / 255.0f;
      out.push_back(std::move(v));
    }
    return out;
  }
  int Dimensions() const override { return kDim; }
  pelto::base::Status Close() override { return pelto::base::Ok(); }

 private:
  std::chrono::milliseconds cost_;
  std::mutex mu_;
};

// 2,000 texts of about 600 bytes: one chunk each.
const std::vector<std::string>& Files() {
  // The benchmarks call this once before their loops, so writing the files is not timed. The
  // folder is static because the paths are used for the rest of the run.
  static const pelto::testkit::TempDir dir{"bench-ingest"};
  static std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    fs::create_directories(dir.string() + "/files/uploads");
    for (int i = 0; i < kFiles; ++i) {
      std::string p = dir.string() + "/files/uploads/note-" + std::to_string(i) + ".txt";
      // The stream closes at the end of each round, so a file is complete on disk before its path
      // is handed out.
      std::ofstream f(p);
      for (int line = 0; line < 10; ++line) f << "note " << i << " line " << line << " about the reindeer herd and the river\n";
      out.push_back(std::move(p));
    }
    return out;
  }();
  return paths;
}

// A fresh pair of databases with the services over them, so no import meets rows left by an
// earlier one. The folder is declared first and therefore destroyed last, after the databases in
// it are closed.
struct World {
  const pelto::testkit::TempDir dir{"bench-ingest"};
  std::shared_ptr<pelto::database::Service> db;
  std::shared_ptr<services::DuckDBStore> store;
  std::shared_ptr<CostlyEmbedder> embedder;
  std::unique_ptr<services::FileProcessorService> processor;
  std::unique_ptr<services::VectorSearchService> search;

  explicit World(std::chrono::milliseconds cost) {
    auto d = pelto::database::Service::Open(dir.string() + "/selvarin.db");
    if (!d) std::abort();
    db = std::move(*d);
    auto s = services::NewDuckDBStore(dir.string() + "/duckdb.db", kDim, {.extension_directory = dir.string() + "/ext"});
    if (!s) std::abort();
    store = std::move(*s);
    embedder = std::make_shared<CostlyEmbedder>(cost);
    // The processor and the search share one store and one embedder, so a query's embedding
    // competes with the import for the same lock. The base directory is two levels above a note:
    // for files/uploads/note-0.txt it is files.
    processor = std::make_unique<services::FileProcessorService>(services::FileProcessorConfig{
        .db = db->DB(),
        .loader = std::make_shared<services::FileLoader>(),
        .store = store,
        .embedder = embedder,
        .file_base_dir = fs::path(Files().front()).parent_path().parent_path().string(),
    });
    auto vs = services::NewVectorSearchService(db->DB(), store, embedder);
    if (!vs) std::abort();
    search = std::move(*vs);
  }
  ~World() {
    // The processor holds the store and the database, so it goes before they are closed.
    processor.reset();
    (void)store->Close();
    (void)db->Close();
  }
};

// The pipeline's log lines would measure the terminal; records are dropped unread.
class Discard final : public pelto::logger::Handler {
 public:
  bool Enabled(const Ctx&, pelto::logger::Level) const override { return false; }
  pelto::base::Status Handle(const Ctx&, const pelto::logger::Record&) override { return pelto::base::Ok(); }
  // Loggers derived with attributes or a group must stay silent too, so they get another
  // discarding handler.
  std::shared_ptr<pelto::logger::Handler> WithAttrs(std::vector<pelto::logger::Attr>) const override {
    return std::make_shared<Discard>();
  }
  std::shared_ptr<pelto::logger::Handler> WithGroup(std::string) const override { return std::make_shared<Discard>(); }
};

// Every benchmark calls this, but the static's initializer runs once, so the default logger is
// replaced a single time.
void Quiet() {
  static bool once = [] {
    pelto::logger::SetDefault(pelto::logger::Logger(std::make_shared<Discard>()));
    return true;
  }();
  (void)once;
}

// Files go in one after another on the calling thread. A failed file ends the program, so a
// reported rate never counts files that were not imported.
void Import(World& w) {
  for (const auto& p : Files()) {
    auto r = w.processor->ProcessFile(Ctx::Background(),
                                      {.file_path = p, .filename = fs::path(p).filename().string(), .source = p, .enable_rag = true});
    if (!r) std::abort();
  }
}

void BM_ImportPipeline(benchmark::State& state) {
  Quiet();
  const auto cost = std::chrono::milliseconds(state.range(0));
  (void)Files();
  for (auto _ : state) {
    // Opening the databases and building the services happens with the clock stopped.
    state.PauseTiming();
    World w(cost);
    state.ResumeTiming();
    Import(w);
  }
  // This kind of counter is multiplied by the iterations and divided by the time: 2,000 files in
  // 25 seconds show as 80 files/s.
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

// The same rows and vectors, written directly: read the file, the file row, the document
// row, one chunk row, one embedding, one upsert, the statistics.
void BM_MinimalLoop(benchmark::State& state) {
  Quiet();
  const auto cost = std::chrono::milliseconds(state.range(0));
  (void)Files();
  for (auto _ : state) {
    state.PauseTiming();
    World w(cost);
    state.ResumeTiming();
    auto& q = w.db->Queries();
    for (const auto& p : Files()) {
      auto text = pelto::base::RealFileSystem().ReadFile(p);
      if (!text) std::abort();
      pelto::database::generated::CreateFileParams fp{};
      fp.FileType = "txt";
      fp.Name = fs::path(p).filename().string();
      fp.Size = static_cast<int64_t>(text->size());
      fp.Url = p;
      auto file = q.CreateFile(Ctx::Background(), fp);
      if (!file) std::abort();
      // The order of the inserts matters: the document row needs the ID returned for the file row,
      // and the chunk row needs the document's.
      auto doc = q.CreateDocument(Ctx::Background(), {.Content = pelto::database::Text(*text),
                                                      .FileType = "txt",
                                                      .SourceType = "file",
                                                      .Source = p,
                                                      .FileID = pelto::database::Text(file->ID)});
      if (!doc) std::abort();
      // The chunk row and its vector carry the same id, which is what links a hit in DuckDB to its
      // text in SQLite.
      const std::string id = pelto::base::NewUuid();
      if (!q.CreateChunk(Ctx::Background(), {.ID = id, .DocumentID = pelto::database::Text(doc->ID), .Text = pelto::database::Text(*text)}))
        std::abort();
      // One text in, one vector out, so front() is the file's vector. At a cost of 10 ms these
      // calls alone take at least 20 seconds over 2,000 files.
      auto v = w.embedder->Embed(Ctx::Background(), {*text});
      if (!v || !w.store->UpsertVector(Ctx::Background(), id, file->ID, v->front())) std::abort();
      if (!q.UpdateFileChunkStats(Ctx::Background(), {.ChunkCount = pelto::database::Int(1),
                                                      .ChunkingStatus = pelto::database::Text("success"),
                                                      .EmbeddingStatus = pelto::database::Text("success"),
                                                      .UpdatedAt = pelto::base::UnixMillis(),
                                                      .ID = file->ID}))
        std::abort();
    }
  }
  state.counters["files/s"] = benchmark::Counter(kFiles, benchmark::Counter::kIsIterationInvariantRate);
}

// Takes a copy because it sorts, and the caller reads the same samples again. The index is p times
// the count, rounded down: with 200 samples, 0.95 picks index 190. The cap keeps p = 1 inside the
// vector, and no samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Searches idle, then the same searches while the 2,000 files are imported.
void BM_SearchDuringImport(benchmark::State& state) {
  Quiet();
  const auto cost = std::chrono::milliseconds(state.range(0));
  (void)Files();
  for (auto _ : state) {
    World w(cost);
    // Something to find first: a tenth of the files.
    for (int i = 0; i < kFiles / 10; ++i) {
      auto r = w.processor->ProcessFile(Ctx::Background(), {.file_path = Files()[i], .filename = "seed", .enable_rag = true});
      if (!r) std::abort();
    }
    // Times one whole search, query embedding included, on a clock that cannot be set back. The
    // idle and the busy samples both come from it, so they differ only in what else is running.
    auto time_search = [&] {
      auto t0 = std::chrono::steady_clock::now();
      auto r = w.search->SemanticSearch(Ctx::Background(), "reindeer", {}, 10);
      if (!r) std::abort();
      return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    };
    std::vector<double> idle, busy;
    for (int i = 0; i < 200; ++i) idle.push_back(time_search());
    // Written by the importer and read by the searching thread, hence atomic. It is set after
    // Import returns, so the busy searches go on until the last file is in.
    std::atomic<bool> done{false};
    std::thread importer([&] {
      Import(w);
      done = true;
    });
    while (!done) busy.push_back(time_search());
    // The importer uses w and done by reference, so it must have ended before this round's locals
    // are destroyed.
    importer.join();
    state.counters["idle p50 ms"] = Percentile(idle, 0.5);
    state.counters["idle p95 ms"] = Percentile(idle, 0.95);
    state.counters["busy p50 ms"] = Percentile(busy, 0.5);
    state.counters["busy p95 ms"] = Percentile(busy, 0.95);
    // The goal allows two embeddings on top of the idle figure: with an idle p95 of 12 ms and a
    // cost of 10 ms it is 32 ms.
    state.counters["goal p95 ms"] = Percentile(idle, 0.95) + 2.0 * static_cast<double>(cost.count());
    // The number of busy samples depends on how long the import took, so it is shown beside the
    // percentiles drawn from them.
    state.counters["searches"] = static_cast<double>(busy.size());
  }
}

// One iteration already imports every file, so it is not repeated. Wall time is used because an
// embedder asleep for its cost uses no processor time.
BENCHMARK(BM_ImportPipeline)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_MinimalLoop)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SearchDuringImport)->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
