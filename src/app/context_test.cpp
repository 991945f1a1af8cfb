#include "app/context.h"

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/process.h"
#include "builtin/settings.h"
#include "database/service.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "paths/paths.h"
#include "services/cache/manager.h"
#include "services/duckdb_store.h"
#include "services/testing/fake_embedder.h"
#include "search/search.h"
#include "services/vector_search.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::SetBase(dir_.string());
    // No download address of any setting source reaches the runtime's installer.
    builtin::Install(builtin::Settings::FromJson(base::Json::object()));
  }
  void TearDown() override { builtin::Install(*settings_); }
  ContextOptions Options() const {
    ContextOptions o;
    o.database_path = (dir_ / "selvarin.db").string();
    o.use_builtin_sentry_dsns = false;
    o.log_handler = log_.handler();
    // The runtime never becomes ready in an empty home; steps that wait for it give up soon.
    o.runtime_wait = std::chrono::milliseconds(200);
    return o;
  }
  std::vector<std::string> Lines() { return log_.messages(); }
  fs::path RuntimeHome() const { return home_ / ".llama-cpp"; }
  testkit::TempDir dir_{"context"};
  testkit::LogCapture log_;
  // The runtime's home of this test alone.
  testkit::TempDir home_{"context-home"};
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  std::shared_ptr<const builtin::Settings> settings_ = builtin::LoadProcessSettings();
};

TEST_F(ContextTest, DatabaseFailureEndsInitAllUnchanged) {
  fs::create_directories(dir_ / "selvarin.db");  // a folder where the file should be
  auto ctx = NewContext(Options());
  auto st = ctx->InitAll();
  ASSERT_FALSE(st);
  auto direct = database::Service::Open((dir_ / "selvarin.db").string());
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().message(), direct.error().message());
  EXPECT_EQ(ctx->db, nullptr);
  EXPECT_EQ(ctx->tool_registry, nullptr);  // no later step ran
  for (const auto& l : Lines()) EXPECT_EQ(l.find("InitLanguageModels"), std::string::npos) << l;
}

TEST_F(ContextTest, StepsRunInOrderAndAbsentServicesAreLoggedAsFailures) {
  auto ctx = NewContext(Options());
  ASSERT_TRUE(ctx->InitAll());
  ASSERT_NE(ctx->db, nullptr);
  EXPECT_EQ(ctx->queries, &ctx->db->Queries());
  EXPECT_NE(ctx->tool_registry, nullptr);
  EXPECT_NE(ctx->search_service, nullptr);  // never fails, also without any search setting
  EXPECT_TRUE(fs::is_directory(paths::FileBase()));
  EXPECT_NE(ctx->lib_service, nullptr);
  EXPECT_EQ(ctx->chat_model, nullptr);
  ASSERT_NE(ctx->duckdb_store, nullptr);
  EXPECT_TRUE(fs::is_regular_file(paths::DuckDB()));

  // The lines that matter for what the rest of start-up sees, in the order of the steps.
  const std::vector<std::string> expected = {
      "Warning: Whisper init failed: ",
      "Warning: Failed to register builtin tools: ",
      "LlamaService created (initializing in background)",
      "DuckDB initialized (path: " + paths::DuckDB() + ")",
      "Warning: Embedder not available, VectorSearch disabled",
      "Warning: Failed to initialize KVStore: ",
      "Warning: Failed to initialize blockchain client: ",
      "  RPC URL: ",
      "  Marketplace will work in local-only mode",
      "Warning: WalletService not initialized, cannot init VoDAService",
      "Warning: WalletService not initialized, cannot init QuillonService",
      "🚀 Starting InitLanguageModels()...",
      "✅ InitLanguageModels() completed",
      "🚀 Starting InitMemoryServices()...",
      "Warning: Prerequisites not met for Memory services",
      "✅ InitMemoryServices() completed",
  };
  auto lines = Lines();
  size_t at = 0;
  for (const auto& want : expected) {
    while (at < lines.size() && !lines[at].starts_with(want)) ++at;
    ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
    ++at;
  }
  ASSERT_TRUE(ctx->duckdb_store->Close());
  ASSERT_TRUE(ctx->db->Close());
}

// The runtime step returns at once; installing, loading and the model tasks go on behind.
TEST_F(ContextTest, TheRuntimeServiceStartsInTheBackgroundFromTheHomeFolder) {
  struct Row {
    std::string name;
    bool runtime_at_home;        // the libraries and a chat model are already in place
    std::vector<std::string> waited;  // lines of the background start, in order
  };
  const Row rows[] = {
      {"nothing installed and no release to install",
       false,
       {"🔧 llama.cpp not found, attempting auto-installation...",
        "⚠️  Failed to install llama.cpp: failed to install llama.cpp: no llama.cpp release is pinned",
        "   llama.cpp features will not be available"}},
      {"runtime and model at home",
       true,
       {"✅ llama.cpp is already installed", "✅ llama.cpp library initialized successfully!",
        "✅ Chat model loaded and ready!"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir home("context-runtime");
    testkit::ScopedEnv home_env("HOME", home.string());
    testkit::TempDir data("context-data");
    paths::SetBase(data.string());
    const fs::path model = home / ".llama-cpp" / "models" / "chat.gguf";
    if (row.runtime_at_home) {
      namespace t = orvane::llamalib::testing;
      ASSERT_TRUE(t::LinkRuntime(home / ".llama-cpp" / "bin"));
      ASSERT_TRUE(t::WriteScriptedChatModel(model, {.script = {" Hi", "."}}));
    }
    log_.Clear();
    ContextOptions o = Options();
    o.database_path = (data / "selvarin.db").string();
    auto ctx = NewContext(o);
    ASSERT_TRUE(ctx->InitAll());
    ASSERT_NE(ctx->lib_service, nullptr);
    EXPECT_EQ(ctx->lib_service->GetModelsDirectory(), model.parent_path().string());
    for (const auto& line : row.waited) ASSERT_TRUE(log_.WaitFor(line, std::chrono::seconds(60))) << line;

    // Ready at once, or held until the waiter's own deadline.
    auto [wait, stop] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(50));
    auto ready = ctx->lib_service->WaitForInitialization(wait);
    stop();
    if (row.runtime_at_home) {
      EXPECT_TRUE(ready) << ready.error().message();
    } else {
      ASSERT_FALSE(ready);
      EXPECT_TRUE(ready.error().Is(base::kErrDeadlineExceeded)) << ready.error().message();
    }
    EXPECT_EQ(ctx->lib_service->IsChatModelLoaded(), row.runtime_at_home);
    if (row.runtime_at_home) {
      EXPECT_EQ(ctx->lib_service->GetLoadedChatModel(), model.string());
    }

    ctx->lib_service->Cleanup();
    EXPECT_FALSE(ctx->lib_service->IsChatModelLoaded());
    EXPECT_TRUE(log_.WaitFor("✅ Service cleaned up", std::chrono::seconds(0)));
    if (ctx->duckdb_store) {
      ASSERT_TRUE(ctx->duckdb_store->Close());
    }
    ASSERT_TRUE(ctx->db->Close());
  }
}

TEST_F(ContextTest, AVectorStoreThatCannotOpenIsLeftAbsent) {
  struct Row {
    std::string name;
    std::function<std::optional<base::Child>()> block;  // keeps the store from opening
    std::string reason;                                 // in the warning
  };
  const Row rows[] = {
      {"its path is a folder",
       [] {
         fs::create_directories(paths::DuckDB());
         return std::nullopt;
       },
       ""},
      {"another process holds the file",
       []() -> std::optional<base::Child> {
         auto ready = std::make_shared<std::promise<void>>();
         auto said = std::make_shared<std::once_flag>();
         auto child = base::Child::Start(
             base::Ctx::Background(),
             {.args = {"python3", "-c",
                       "import fcntl, sys, time\n"
                       "f = open(sys.argv[1], 'a+')\n"
                       "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                       "print('locked', flush=True)\n"
                       "time.sleep(60)\n",
                       paths::DuckDB()},
              .output = base::ProcessOutput::Stream([ready, said](std::string_view) {
                std::call_once(*said, [&] { ready->set_value(); });
              })});
         EXPECT_TRUE(child) << child.error().message();
         if (!child) return std::nullopt;
         EXPECT_EQ(ready->get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
         return std::move(*child);
       },
       "lock"},
  };
  for (const auto& row : rows) {
    testkit::TempDir dir("context-store");
    paths::SetBase(dir.string());
    log_.Clear();
    auto holder = row.block();
    auto ctx = NewContext(Options());
    ctx->InitVectorStore();
    EXPECT_EQ(ctx->duckdb_store, nullptr) << row.name;
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_TRUE(lines[0].starts_with("Warning: DuckDB init failed: failed to open duckdb: ")) << lines[0];
    EXPECT_NE(lines[0].find(row.reason), std::string::npos) << lines[0];
  }
}

// The embedder and vector-search steps once a model has loaded, with and without a store.
TEST_F(ContextTest, ALoadedModelGetsTheCacheAndVectorSearchIsMadeOverIt) {
  struct Row {
    std::string name;
    bool store_opens;
  };
  const Row rows[] = {{"with a store", true}, {"without a store", false}};
  for (const auto& row : rows) {
    testkit::TempDir dir("context-row");
    paths::SetBase(dir.string());
    if (!row.store_opens) fs::create_directories(paths::DuckDB());
    log_.Clear();
    ContextOptions o = Options();
    o.database_path = (dir / "selvarin.db").string();
    auto ctx = NewContext(o);
    ASSERT_TRUE(ctx->InitDatabase());
    ctx->InitVectorStore();
    auto model = std::make_shared<services::testing::FakeEmbedder>(
        384, services::testing::FakeEmbedder::Table{{"q", std::vector<float>(384, 0.5f)}});
    ctx->UseEmbeddingModel(model, "test-model");
    ctx->InitVectorSearch();

    ASSERT_NE(ctx->cache_manager, nullptr) << row.name;
    EXPECT_EQ(ctx->embedder, ctx->cache_manager->EmbeddingCacheOf()) << row.name;
    ASSERT_NE(ctx->vector_search, nullptr) << row.name;
    EXPECT_EQ(ctx->vector_search->GetEmbedder(), ctx->embedder);
    EXPECT_EQ(ctx->duckdb_store != nullptr, row.store_opens) << row.name;

    // Repeated texts are answered by the cache in front of the model.
    auto first = ctx->vector_search->SemanticSearch(base::Ctx::Background(), "q", {}, 3);
    auto second = ctx->vector_search->SemanticSearch(base::Ctx::Background(), "q", {}, 3);
    EXPECT_EQ(model->CallCount(), 1u) << row.name;
    if (row.store_opens) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_TRUE(first->empty());
    } else {
      ASSERT_FALSE(second);
      EXPECT_EQ(second.error().message(), "DuckDB not initialized");
    }

    std::vector<std::string> expected = {
        row.store_opens ? "DuckDB initialized (path: " + paths::DuckDB() + ")" : "Warning: DuckDB init failed: ",
        "Embedder initialized (model: test-model, dims: 384)",
        "Cache layer initialized",
        "VectorSearch initialized",
    };
    auto lines = Lines();
    size_t at = 0;
    for (const auto& want : expected) {
      while (at < lines.size() && !lines[at].starts_with(want)) ++at;
      ASSERT_LT(at, lines.size()) << row.name << ": missing or out of order: " << want;
      ++at;
    }
    if (ctx->duckdb_store) {
      ASSERT_TRUE(ctx->duckdb_store->Close());
    }
    ASSERT_TRUE(ctx->db->Close());
  }
}

TEST_F(ContextTest, ChainAddressIsLoggedWithoutItsKeys) {
  builtin::Install(builtin::Settings::FromJson(
      {{"chain_rpc_url", "https://user:hunter2@rpc.example/v1?apikey=0123456789abcdef&net=main"}}));
  auto ctx = NewContext(Options());
  ctx->InitBlockchainClient();
  builtin::Install(builtin::Settings());
  bool logged = false;
  for (const auto& l : Lines()) {
    EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
    EXPECT_EQ(l.find("0123456789abcdef"), std::string::npos) << l;
    logged = logged || l == "  RPC URL: https://[REDACTED]@rpc.example/v1?[REDACTED]";
  }
  EXPECT_TRUE(logged);
}

}  // namespace
}  // namespace pelto::app
