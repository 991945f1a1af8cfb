#include "app/context.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

#include "base/process.h"
#include "blockchain/client.h"
#include "eth/address.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "builtin/settings.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "orvane/agent.h"
#include "orvane/call.h"
#include "orvane/llamalib/download/download.h"
#include "orvane/llamalib/installer/catalog.h"
#include "orvane/llamalib/service.h"
#include "orvane/llamalib/testing/models.h"
#include "orvane/testing/scripted_model.h"
#include "orvane/tool_registry.h"
#include "paths/paths.h"
#include "quillon/util/reader/testing/fake_node.h"
#include "services/cache/manager.h"
#include "services/duckdb_store.h"
#include "services/file_processor.h"
#include "services/media_enrichment.h"
#include "services/knowledge_base.h"
#include "services/memory_integration.h"
#include "services/testing/fake_embedder.h"
#include "search/search.h"
#include "services/vector_search.h"
#include "store/kv_store.h"
#include "store/testing/fake_kv.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::app {
namespace {

namespace fs = std::filesystem;

class ContextTest : public ::testing::Test {
 protected:
  void SetUp() override { paths::SetBase(dir_.string()); }
  ContextOptions Options() const {
    ContextOptions o;
    o.database_path = (dir_ / "selvarin.db").string();
    o.use_builtin_sentry_dsns = false;
    o.log_handler = log_.handler();
    // The runtime never becomes ready in an empty home; steps that wait for it give up soon.
    o.runtime_wait = std::chrono::milliseconds(200);
    o.settings = given_;
    return o;
  }
  // What the contexts made by Options() read (empty unless a test says otherwise, so no
  // setting of this machine reaches them).
  void UseSettings(const base::Json& file) {
    given_ = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(file));
  }
  std::vector<std::string> Lines() { return log_.messages(); }
  fs::path RuntimeHome() const { return home_ / ".llama-cpp"; }
  testkit::TempDir dir_{"context"};
  testkit::LogCapture log_;
  // The runtime's home of this test alone.
  testkit::TempDir home_{"context-home"};
  testkit::ScopedEnv home_env_{"HOME", home_.string()};
  std::shared_ptr<const builtin::Settings> given_ = std::make_shared<const builtin::Settings>();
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

// Step 3 of the basic services: the transcription service with its two folders, or a
// warning and no service when a folder cannot be made.
TEST_F(ContextTest, TheTranscriptionServiceIsMadeWithItsFolders) {
  struct Case {
    const char* name;
    const char* blocked;  // a file where this folder of the data directory should be
    std::string line;
    bool made;
  };
  const Case cases[] = {
      {"made", nullptr, "Whisper initialized", true},
      {"no library folder", "libraries", "Warning: Whisper init failed: failed to create lib directory: ", false},
      {"no models folder", "models", "Warning: Whisper init failed: failed to create models directory: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "libraries");
    fs::remove_all(dir_ / "models");
    if (c.blocked != nullptr) std::ofstream(dir_ / c.blocked) << "x";
    const auto before = Lines().size();
    auto ctx = NewContext(Options());
    ctx->InitBasicServices();
    EXPECT_EQ(ctx->whisper_service != nullptr, c.made);
    auto lines = Lines();
    EXPECT_TRUE(std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                            [&](const std::string& l) { return l.starts_with(c.line); }))
        << c.line;
    if (c.made) {
      EXPECT_TRUE(fs::is_directory(paths::WhisperLib()));
      EXPECT_TRUE(fs::is_directory(paths::WhisperModels()));
    }
  }
  fs::remove_all(dir_ / "libraries");
  fs::remove_all(dir_ / "models");
}

TEST_F(ContextTest, StepsRunInOrderAndAbsentServicesAreLoggedAsFailures) {
  // No runtime to install: every step that needs it is absent.
  testkit::ScopedEnv no_bundle("PELTO_LLAMA_BUNDLE_DIR", "");
  auto ctx = NewContext(Options());
  ASSERT_TRUE(ctx->InitAll());
  ASSERT_NE(ctx->db, nullptr);
  EXPECT_EQ(ctx->queries, &ctx->db->Queries());
  ASSERT_NE(ctx->tool_registry, nullptr);
  EXPECT_EQ(ctx->tool_registry->GetEnabled().size(), 35u);  // with the database, the describe tools too
  EXPECT_NE(ctx->search_service, nullptr);  // never fails, also without any search setting
  EXPECT_NE(ctx->tts_service, nullptr);
  EXPECT_NE(ctx->audio_recorder, nullptr);
  EXPECT_TRUE(fs::is_directory(paths::FileBase()));
  EXPECT_NE(ctx->lib_service, nullptr);
  EXPECT_EQ(ctx->chat_model, nullptr);
  // The store is made unopened: nothing has used it, so no file and no line of its own.
  ASSERT_NE(ctx->duckdb_store, nullptr);
  EXPECT_FALSE(fs::exists(paths::DuckDB()));

  // The lines that matter for what the rest of start-up sees, in the order of the steps.
  const std::vector<std::string> expected = {
      "TTS initialized",
      "Whisper initialized",
      "Registering builtin tools (qorb)...",
      "✅ Registered: tolv-video-describe (getVideoTranscription)",
      "Tool Registry initialized with builtin tools",
      "LlamaService created (initializing in background)",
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
  for (const auto& l : lines) EXPECT_FALSE(l.starts_with("DuckDB initialized")) << l;
  ASSERT_TRUE(ctx->duckdb_store->Close());
  ASSERT_TRUE(ctx->db->Close());
}

// Start-up's registry serves an agent run: tools of several groups are called through
// the agent's own checks, and their answers reach the model's next step.
TEST_F(ContextTest, AgentRunCallsBuiltinToolsOfStartUpsRegistry) {
  auto ctx = NewContext(Options());
  ASSERT_TRUE(ctx->InitDatabase());
  ctx->InitBasicServices();
  ASSERT_NE(ctx->tool_registry, nullptr);
  const std::string note = (dir_ / "note.txt").string();
  { std::ofstream(note) << "the harbour opens at six\n"; }

  using namespace orvane::testing;
  auto model = std::make_shared<ScriptedModel>();
  StreamScript calls;
  for (auto part : std::vector<orvane::StreamPart>{ToolCallStreamPart("c1", "calculator", R"({"expression":"2*21"})"),
                    ToolCallStreamPart("c2", "tolv-local-system__readLocalFile", R"({"path":")" + note + R"("})"),
                    // The agent compares required keys exactly: other letter case is missing.
                    ToolCallStreamPart("c3", "calculator", R"({"EXPRESSION":"1+1"})"),
                    ToolCallStreamPart("c4", "tolv-code-interpreter__python", R"j({"code":"print(1)"})j"),
                    FinishPart(std::string(orvane::kFinishToolCalls))}) {
    calls.steps.push_back({.part = std::move(part)});
  }
  model->AddStream(std::move(calls));
  model->AddStream(TextAnswer({"done"}));
  orvane::Agent agent = orvane::NewAgent(model, orvane::WithTools(ctx->tool_registry->ToAgentTools({})),
                                         orvane::WithStopConditions(orvane::StepCountIs(5)));
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "go"});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->steps.size(), 2u);

  std::map<std::string, std::string> answers;
  for (const auto& r : orvane::ToolResults(result->steps[0].content)) {
    ASSERT_TRUE(r.result) << r.tool_call_id;
    if (const auto* t = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentText>(*r.result)) {
      answers[r.tool_call_id] = t->text;
    } else if (const auto* e = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentError>(*r.result)) {
      answers[r.tool_call_id] = "error: " + (e->error ? e->error->message() : std::string());
    }
  }
  ASSERT_EQ(answers.size(), 4u);
  EXPECT_NE(answers["c1"].find("42"), std::string::npos) << answers["c1"];
  EXPECT_NE(answers["c2"].find("the harbour opens at six"), std::string::npos) << answers["c2"];
  EXPECT_NE(answers["c3"].find("missing required parameter: expression"), std::string::npos) << answers["c3"];
  EXPECT_NE(answers["c4"].find("missing required parameter: packages"), std::string::npos) << answers["c4"];
  // The model was offered every built-in tool, and saw the answers in its second step.
  ASSERT_EQ(model->Calls().size(), 2u);
  EXPECT_EQ(model->Calls()[0].tools.size(), 35u);
  ASSERT_TRUE(ctx->db->Close());
}

// Renders `text` large and dark on white, for tesseract to read.
void RenderText(const std::string& text, const std::string& out) {
  auto r = base::RunProcess(base::Ctx::Background(),
                            {.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=1200x200",
                                      "-vf",
                                      "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='" + text +
                                          "':fontsize=64:fontcolor=black:x=30:y=60",
                                      "-frames:v", "1", "-y", out},
                             .limit = std::chrono::seconds(60)});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->Succeeded()) << r->error_output;
}

// An image imported over start-up's database is read by the real tesseract in the
// enrichment pool, and the agent's describe-image call answers with the text it read.
// The import goes through the file processor with the start-up's enrichment bodies; the
// desktop's import service above it lives in the program's own module.
TEST_F(ContextTest, AgentRunDescribesAnImportedImageByItsText) {
  auto ctx = NewContext(Options());
  ASSERT_TRUE(ctx->InitDatabase());
  ctx->InitBasicServices();
  ASSERT_NE(ctx->tool_registry, nullptr);
  ctx->InitFileLoader();
  const std::string image = (dir_ / "sign.png").string();
  RenderText("PELTO READS THIS LINE", image);
  auto files = std::make_unique<services::FileProcessorService>(services::FileProcessorConfig{
      .db = ctx->db->DB(),
      .loader = ctx->file_loader,
      .file_base_dir = (dir_ / "files").string(),
      .bind_enrichment = services::BindMediaEnrichment({}),
  });
  auto imported = files->ProcessFile(base::Ctx::Background(), {.file_path = image, .filename = "sign.png"});
  ASSERT_TRUE(imported) << imported.error().message();

  using namespace orvane::testing;
  auto model = std::make_shared<ScriptedModel>();
  StreamScript calls;
  for (auto part : std::vector<orvane::StreamPart>{
           ToolCallStreamPart("d1", "tolv-image-describe__getImageDescription",
                              R"({"file_id":")" + imported->FileID + R"("})"),
           FinishPart(std::string(orvane::kFinishToolCalls))}) {
    calls.steps.push_back({.part = std::move(part)});
  }
  model->AddStream(std::move(calls));
  model->AddStream(TextAnswer({"done"}));
  orvane::Agent agent = orvane::NewAgent(model, orvane::WithTools(ctx->tool_registry->ToAgentTools({})),
                                         orvane::WithStopConditions(orvane::StepCountIs(3)));
  // The tool waits for the enrichment to write its block into the document.
  auto result = agent.Stream(base::Ctx::Background(), {.prompt = "what does the sign say?"});
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->steps.size(), 2u);
  const auto results = orvane::ToolResults(result->steps[0].content);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].result);
  const auto* text = orvane::AsToolResultOutputType<orvane::ToolResultOutputContentText>(*results[0].result);
  ASSERT_NE(text, nullptr);
  EXPECT_NE(text->text.find("OCR Text (Tesseract"), std::string::npos) << text->text;
  EXPECT_NE(text->text.find("PELTO READS THIS LINE"), std::string::npos) << text->text;
  files.reset();
  ASSERT_TRUE(ctx->db->Close());
}

// The runtime step returns at once; installing, loading and the model tasks go on behind.
TEST_F(ContextTest, TheRuntimeServiceStartsInTheBackgroundFromTheHomeFolder) {
  struct Row {
    std::string name;
    bool bundle;                 // the build tree's bundled runtime is there to install
    bool runtime_at_home;        // the libraries are already in place
    bool model_at_home;          // a chat model is in the models folder
    std::vector<std::string> waited;  // lines of the background start, in order
    bool broken_at_home = false;  // the runtime at home, at the bundle's tag, does not load
  };
  const std::string bundle_tag = orvane::llamalib::download::SourceFromSettings(builtin::Settings()).bundle_tag;
  const Row rows[] = {
      {"nothing installed, no release pinned and no bundle",
       false, false, false,
       {"🔧 llama.cpp not found, attempting auto-installation...",
        "⚠️  Failed to install llama.cpp: failed to install llama.cpp: no llama.cpp release is pinned",
        "   llama.cpp features will not be available"}},
      // A fresh clone: the bundle that scripts/setup fetched becomes the runtime, with no
      // download and no pin, and the model put into the folder loads.
      {"nothing installed: the bundle is installed",
       true, false, true,
       {"🔧 llama.cpp not found, attempting auto-installation...", "✅ llama.cpp installed successfully",
        "✅ llama.cpp library initialized successfully!", "✅ Chat model loaded and ready!"}},
      {"runtime and model at home",
       false, true, true,
       {"✅ llama.cpp is already installed", "✅ llama.cpp library initialized successfully!",
        "✅ Chat model loaded and ready!"}},
      // Every file in place and the tag current, but libllama no longer loads: the bundle
      // is installed again before anything is loaded, and the model then answers.
      {"a runtime at home that does not load",
       true, true, true,
       {"✅ llama.cpp is already installed", "✅ llama.cpp library initialized successfully!",
        "✅ Chat model loaded and ready!"},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir home("context-runtime");
    testkit::ScopedEnv home_env("HOME", home.string());
    std::optional<testkit::ScopedEnv> no_bundle;
    if (!row.bundle) no_bundle.emplace("PELTO_LLAMA_BUNDLE_DIR", "");
    testkit::TempDir data("context-data");
    paths::SetBase(data.string());
    const fs::path model = home / ".llama-cpp" / "models" / "chat.gguf";
    namespace t = orvane::llamalib::testing;
    if (row.runtime_at_home) {
      ASSERT_TRUE(t::LinkRuntime(home / ".llama-cpp" / "bin"));
    }
    if (row.broken_at_home) {
      fs::remove(home / ".llama-cpp" / "bin" / "libllama.so");
      std::ofstream(home / ".llama-cpp" / "bin" / "libllama.so") << "overwritten";
      std::ofstream(home / ".llama-cpp" / "bin" / "version.json") << R"({"tag_name":")" + bundle_tag + R"("})";
    }
    if (row.model_at_home) {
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
    if (row.broken_at_home) {
      const auto lines = Lines();
      const std::string repair = fmt::format("🔧 llama.cpp runtime {} in {} does not load (", bundle_tag,
                                             (home / ".llama-cpp" / "bin").string());
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(repair); }))
          << repair;
    }

    // Ready at once, or, once the start has given up, refused at once with its reason.
    const bool runs = row.bundle || row.runtime_at_home;
    auto [wait, stop] = base::WithTimeout(base::Ctx::Background(), std::chrono::seconds(30));
    auto ready = ctx->lib_service->WaitForInitialization(wait);
    stop();
    if (runs) {
      EXPECT_TRUE(ready) << ready.error().message();
    } else {
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().message(),
                "llama.cpp library is not available: failed to install llama.cpp: no llama.cpp release is pinned");
    }
    EXPECT_EQ(ctx->lib_service->IsChatModelLoaded(), runs && row.model_at_home);
    if (runs && row.model_at_home) {
      EXPECT_EQ(ctx->lib_service->GetLoadedChatModel(), model.string());
      EXPECT_EQ(ctx->lib_service->Generate("hi", 10).value_or("?"), " Hi.");
    }
    if (row.bundle) {
      EXPECT_TRUE(fs::exists(home / ".llama-cpp" / "bin" / "version.json"));
      EXPECT_TRUE(fs::is_symlink(home / ".llama-cpp" / "bin" / "libllama.so"));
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

// The store opens on its first use, so the step cannot fail; a store that cannot open
// answers that use with the open's error and logs the step's warning then.
TEST_F(ContextTest, AVectorStoreThatCannotOpenFailsItsFirstUseWithTheWarning) {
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
    ASSERT_NE(ctx->duckdb_store, nullptr) << row.name;
    EXPECT_TRUE(Lines().empty()) << row.name;
    auto found = ctx->duckdb_store->SearchVectors(base::Ctx::Background(), std::vector<float>(384, 0.5f), 3);
    ASSERT_FALSE(found) << row.name;
    EXPECT_TRUE(found.error().message().starts_with("failed to open duckdb: ")) << found.error().message();
    EXPECT_NE(found.error().message().find(row.reason), std::string::npos) << found.error().message();
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u) << row.name;
    EXPECT_EQ(lines[0], "Warning: DuckDB init failed: " + found.error().message());
    ASSERT_TRUE(ctx->duckdb_store->Close());
  }
}

// The embedder and vector-search steps once a model has loaded, with and without a store.
TEST_F(ContextTest, ALoadedModelGetsTheCacheAndVectorSearchIsMadeOverIt) {
  struct Row {
    std::string name;
    bool store_opens;
  };
  const Row rows[] = {{"with a store", true}, {"with a store that cannot open", false}};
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
    // Made unopened either way; the first search opens it or meets its failure.
    ASSERT_NE(ctx->duckdb_store, nullptr) << row.name;

    // Repeated texts are answered by the cache in front of the model.
    auto first = ctx->vector_search->SemanticSearch(base::Ctx::Background(), "q", {}, 3);
    auto second = ctx->vector_search->SemanticSearch(base::Ctx::Background(), "q", {}, 3);
    EXPECT_EQ(model->CallCount(), 1u) << row.name;
    if (row.store_opens) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_TRUE(first->empty());
    } else {
      ASSERT_FALSE(second);
      EXPECT_NE(second.error().message().find("failed to open duckdb: "), std::string::npos) << second.error().message();
    }

    std::vector<std::string> expected = {
        "Embedder initialized (model: test-model, dims: 384)",
        "Cache layer initialized",
        "VectorSearch initialized",
        row.store_opens ? "DuckDB initialized (path: " + paths::DuckDB() + ")" : "Warning: DuckDB init failed: ",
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

// The knowledge base step: nothing without vector search, the processor alone when the
// asset folder cannot be made, and both with everything present.
TEST_F(ContextTest, KnowledgeBaseStepNeedsVectorSearchAndItsAssetFolder) {
  struct Row {
    std::string name;
    bool vector_search;
    bool assets_blocked;
    std::string line;  // empty: no line of the step
  };
  const Row rows[] = {
      {"without vector search", false, false, ""},
      {"with an asset folder that cannot be made", true, true, "Warning: KnowledgeBase init failed: failed to create asset directory: "},
      {"with everything present", true, false, "KnowledgeBase initialized"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir("context-kb");
    paths::SetBase(dir.string());
    if (row.assets_blocked) std::ofstream(paths::KBAssets()) << "a file where the folder should be";
    log_.Clear();
    ContextOptions o = Options();
    o.database_path = (dir / "selvarin.db").string();
    auto ctx = NewContext(o);
    ASSERT_TRUE(ctx->InitDatabase());
    ctx->InitVectorStore();
    if (row.vector_search) {
      auto model = std::make_shared<services::testing::FakeEmbedder>(384);
      model->SetFallback([](const std::string&) { return std::vector<float>(384, 0.25f); });
      ctx->UseEmbeddingModel(model, "test-model");
      ctx->InitVectorSearch();
      ASSERT_NE(ctx->vector_search, nullptr);
    }
    ctx->InitFileLoader();
    ctx->InitKnowledgeBase();

    EXPECT_EQ(ctx->rag_processor != nullptr, row.vector_search);
    EXPECT_EQ(ctx->kb_service != nullptr, row.vector_search && !row.assets_blocked);
    auto lines = Lines();
    const bool any_kb_line = std::ranges::any_of(lines, [](const std::string& l) { return l.find("KnowledgeBase") != std::string::npos; });
    if (row.line.empty()) {
      EXPECT_FALSE(any_kb_line);
    } else {
      EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(row.line); })) << row.line;
    }
    if (ctx->kb_service) {
      EXPECT_TRUE(fs::is_directory(paths::KBAssets()));
      // The processor adds a file's chunks and the service finds them.
      std::ofstream(dir / "notes.txt") << "reindeer migrate north";
      auto id = ctx->kb_service->CreateKnowledgeBase(base::Ctx::Background(), "kb", "");
      ASSERT_TRUE(id);
      ASSERT_TRUE(ctx->kb_service->AddFileToKnowledgeBase(base::Ctx::Background(), *id, (dir / "notes.txt").string(), {}));
      auto docs = ctx->kb_service->QueryKnowledgeBase(base::Ctx::Background(), *id, "reindeer", 3);
      ASSERT_TRUE(docs) << docs.error().message();
      EXPECT_EQ(docs->size(), 1u);
    }
    if (ctx->duckdb_store) {
      ASSERT_TRUE(ctx->duckdb_store->Close());
    }
    ASSERT_TRUE(ctx->db->Close());
  }
}

// Start-up steps 5 to 7 for each way the embedder can be missing, and with everything in
// place: the real embedder of a generated width-384 model behind the cache, searched
// through vector search.
TEST_F(ContextTest, EmbedderStepTakesTheRuntimeTheCatalogueAndTheModelFile) {
  namespace installer = orvane::llamalib::installer;
  namespace t = orvane::llamalib::testing;
  ASSERT_TRUE(t::LoadRuntimeOnce());
  const std::string name(installer::kRecommendedEmbeddingModel);
  const std::string filename = installer::EmbeddingModelCatalog(builtin::Settings()).at(name).filename;
  // Written once; each home that holds the model links to it.
  testkit::TempDir generated("context-model");
  ASSERT_TRUE(t::WriteBertEmbedder(generated / filename, {.width = 384, .heads = 6, .feed_forward = 96}));

  enum class Runtime { kAbsent, kUninstallable, kNeverReady, kReady };
  struct Row {
    std::string name;
    Runtime runtime;
    bool catalogued;  // the catalogue has the model
    bool model_file;  // its file is in the models folder
    std::vector<std::string> lines;  // expected in this order, each a line's beginning; "@" is the model's path
  };
  const std::vector<Row> rows = {
      {"no runtime", Runtime::kAbsent, true, true,
       {"Warning: LibService not available, skipping embedder initialization",
        "Warning: Embedder not available, VectorSearch disabled"}},
      // Nothing installed at home and no release pinned to install: the wait ends as soon
      // as the runtime's start gives up, long before its limit.
      {"a runtime that cannot be installed", Runtime::kUninstallable, true, true,
       {"Warning: Failed to wait for llama library initialization: llama.cpp library is not available: "
        "failed to install llama.cpp: no llama.cpp release is pinned",
        "Embedder will not be available", "Warning: Embedder not available, VectorSearch disabled"}},
      // Installed, but its start is still running when the limit passes.
      {"a runtime that is not ready within the limit", Runtime::kNeverReady, true, true,
       {"Warning: Failed to wait for llama library initialization: context deadline exceeded",
        "Embedder will not be available", "Warning: Embedder not available, VectorSearch disabled"}},
      {"a catalogue without the model", Runtime::kReady, false, true,
       {"Warning: Embedding model not found: " + name, "Warning: Embedder not available, VectorSearch disabled"}},
      // The first start: the model is still downloading. Vector search starts over an
      // embedder that loads the model once it has arrived (written below, after the steps).
      {"a model file that arrives later", Runtime::kReady, true, false,
       {"Embedder waits for its model: @", "Embedder initialized (model: " + name + ", dims: 384)",
        "Cache layer initialized", "VectorSearch initialized"}},
      {"everything present", Runtime::kReady, true, true,
       {"Embedder initialized (model: " + name + ", dims: 384)", "Cache layer initialized", "VectorSearch initialized"}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir home("context-embedder-home");
    testkit::ScopedEnv home_env("HOME", home.string());
    std::optional<testkit::ScopedEnv> no_bundle;
    if (row.runtime == Runtime::kUninstallable) no_bundle.emplace("PELTO_LLAMA_BUNDLE_DIR", "");
    testkit::TempDir dir("context-embedder");
    paths::SetBase(dir.string());
    const fs::path model = home / ".llama-cpp" / "models" / filename;
    if (row.runtime == Runtime::kReady) {
      ASSERT_TRUE(t::LinkRuntime(home / ".llama-cpp" / "bin"));
    }
    if (row.model_file) {
      fs::create_directories(model.parent_path());
      fs::create_symlink(generated / filename, model);
    }
    log_.Clear();

    ContextOptions o = Options();
    o.database_path = (dir / "selvarin.db").string();
    // A ready runtime answers the wait at once; the other is given up on soon.
    o.runtime_wait = row.runtime == Runtime::kNeverReady ? base::Duration(std::chrono::milliseconds(200))
                                                         : base::Duration(std::chrono::seconds(30));
    if (!row.catalogued) {
      o.embedding_catalog = [] {
        auto catalog = installer::EmbeddingModelCatalog(builtin::Settings());
        catalog.erase(std::string(installer::kRecommendedEmbeddingModel));
        return catalog;
      };
    }
    auto ctx = NewContext(o);
    ASSERT_TRUE(ctx->InitDatabase());
    if (row.runtime == Runtime::kNeverReady) {
      // A service whose start never finishes: nothing releases the wait but its limit.
      ctx->lib_service = orvane::llamalib::NewService({.initialize_in_background = false});
    } else if (row.runtime != Runtime::kAbsent) {
      ctx->InitLlamaService();
    }
    ctx->InitVectorStore();
    ASSERT_NE(ctx->duckdb_store, nullptr);
    ctx->InitEmbedder();
    ctx->InitVectorSearch();

    const bool made = row.runtime == Runtime::kReady && row.catalogued;
    EXPECT_EQ(ctx->embedder != nullptr, made);
    EXPECT_EQ(ctx->cache_manager != nullptr, made);
    EXPECT_EQ(ctx->vector_search != nullptr, made);
    auto lines = Lines();
    size_t at = 0;
    for (std::string want : row.lines) {
      if (auto p = want.find('@'); p != std::string::npos) want.replace(p, 1, model.string());
      while (at < lines.size() && !lines[at].starts_with(want)) ++at;
      ASSERT_LT(at, lines.size()) << "missing or out of order: " << want;
      ++at;
    }

    if (made && !row.model_file) {
      fs::create_directories(model.parent_path());
      fs::create_symlink(generated / filename, model);
    }
    if (made) {
      EXPECT_EQ(ctx->embedder, ctx->cache_manager->EmbeddingCacheOf());
      EXPECT_EQ(ctx->embedder->Dimensions(), 384);
      // Chunks embedded by the loaded model are found by their own text, nearest first.
      auto file = ctx->queries->CreateFile(base::Ctx::Background(),
                                           {.FileType = "text/plain", .Name = "notes.txt", .Size = 1, .Url = "u"});
      ASSERT_TRUE(file) << file.error().message();
      database::generated::CreateDocumentParams doc{.FileType = "txt", .SourceType = "file", .Source = "s"};
      doc.FileID = database::Text(file->ID);
      auto document = ctx->queries->CreateDocument(base::Ctx::Background(), doc);
      ASSERT_TRUE(document) << document.error().message();
      const std::vector<std::string> texts = {"the reindeer migrate north in spring",
                                              "compile the project with ninja and cmake",
                                              "a recipe for blueberry pie with cardamom"};
      auto vectors = ctx->embedder->Embed(base::Ctx::Background(), texts);
      ASSERT_TRUE(vectors) << vectors.error().message();
      for (size_t i = 0; i < texts.size(); ++i) {
        const std::string id = "chunk-" + std::to_string(i);
        ASSERT_TRUE(ctx->queries->CreateChunk(base::Ctx::Background(),
                                              {.ID = id,
                                               .DocumentID = database::Text(document->ID),
                                               .Text = database::Text(texts[i]),
                                               .ChunkIndex = database::NullInt64{.Int64 = int64_t(i), .Valid = true}}));
        ASSERT_TRUE(ctx->duckdb_store->UpsertVector(base::Ctx::Background(), id, file->ID, (*vectors)[i]));
      }
      auto found = ctx->vector_search->SemanticSearch(base::Ctx::Background(), texts[1], {}, 3);
      ASSERT_TRUE(found) << found.error().message();
      ASSERT_EQ(found->size(), 3u);
      EXPECT_EQ((*found)[0].ID, "chunk-1");
      EXPECT_NEAR((*found)[0].Similarity, 1.0, 1e-3);
      EXPECT_LT((*found)[1].Similarity, (*found)[0].Similarity);
      EXPECT_EQ((*found)[0].FileName, "notes.txt");
    }

    if (ctx->lib_service) ctx->lib_service->Cleanup();
    if (ctx->embedder) {
      EXPECT_TRUE(ctx->embedder->Close());
    }
    ASSERT_TRUE(ctx->duckdb_store->Close());
    ASSERT_TRUE(ctx->db->Close());
  }
}

// An installed runtime is not waited for: the embedder, vector search and the memories are
// made while its libraries load, and the chain step with no chat model in the folder says
// so without waiting. Here the installed library does not load (and there is nothing to
// repair it from): the runtime's start logs the embedder's warnings when it gives up, and
// every embedding fails with its reason.
TEST_F(ContextTest, AnInstalledRuntimeIsNotWaitedForAndOneThatDoesNotLoadFailsEachEmbedding) {
  namespace t = orvane::llamalib::testing;
  testkit::ScopedEnv no_bundle("PELTO_LLAMA_BUNDLE_DIR", "");
  const fs::path bin = RuntimeHome() / "bin";
  ASSERT_TRUE(t::LinkRuntime(bin));
  fs::remove(bin / "libllama.so");
  std::ofstream(bin / "libllama.so") << "overwritten";
  ContextOptions o = Options();
  o.runtime_wait = std::chrono::seconds(30);
  auto ctx = NewContext(o);
  ASSERT_TRUE(ctx->InitAll());
  ASSERT_NE(ctx->embedder, nullptr);
  ASSERT_NE(ctx->vector_search, nullptr);
  EXPECT_NE(ctx->memory_service, nullptr);
  EXPECT_EQ(ctx->chat_model, nullptr);
  const auto models = RuntimeHome() / "models";
  EXPECT_TRUE(log_.WaitFor("Warning: Local LLM failed: failed to load chat model: failed to auto-select model: "
                           "no GGUF models found in " + models.string(),
                           std::chrono::seconds(0)));

  ASSERT_TRUE(log_.WaitFor("Embedder will not be available", std::chrono::seconds(60)));
  const std::string gave_up = "Warning: Failed to wait for llama library initialization: llama.cpp library is not available: ";
  const auto lines = Lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(gave_up); })) << gave_up;
  auto vectors = ctx->embedder->Embed(base::Ctx::Background(), {"reindeer"});
  ASSERT_FALSE(vectors);
  EXPECT_TRUE(vectors.error().message().starts_with("llama.cpp library is not available: ")) << vectors.error().message();
  auto found = ctx->vector_search->SemanticSearch(base::Ctx::Background(), "reindeer", {}, 3);
  ASSERT_FALSE(found);
  EXPECT_NE(found.error().message().find("llama.cpp library is not available: "), std::string::npos)
      << found.error().message();

  ctx->lib_service->Cleanup();
  EXPECT_TRUE(ctx->embedder->Close());
  ASSERT_TRUE(ctx->duckdb_store->Close());
  ASSERT_TRUE(ctx->db->Close());
}

// Step 16: the memory services need the database, the store and the embedder; the chat
// chain, when there is one, draws the facts of each exchange.
TEST_F(ContextTest, MemoryStepNeedsTheDatabaseTheStoreAndTheEmbedder) {
  struct Row {
    std::string name;
    bool database, store, embedder, chain;
    std::vector<std::string> lines;  // in this order
  };
  const std::vector<std::string> absent = {"Warning: Prerequisites not met for Memory services"};
  const Row rows[] = {
      {"no database", false, true, true, true, absent},
      {"no store", true, false, true, true, absent},
      {"no embedder", true, true, false, true, absent},
      {"with the chat chain", true, true, true, true,
       {"Memory service initialized", "Memory enrichment: using LLM", "Memory services initialized (MemGPT-style)"}},
      {"without the chat chain", true, true, true, false,
       {"Memory service initialized", "Memory enrichment: rule-based fallback",
        "Memory services initialized (MemGPT-style)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testkit::TempDir dir("context-memory");
    paths::SetBase(dir.string());
    ContextOptions o = Options();
    o.database_path = (dir / "selvarin.db").string();
    auto ctx = NewContext(o);
    if (row.database) {
      ASSERT_TRUE(ctx->InitDatabase());
    }
    if (row.store) ctx->InitVectorStore();
    if (row.embedder) {
      auto model = std::make_shared<services::testing::FakeEmbedder>(384);
      model->SetFallback([](const std::string& t) { return std::vector<float>(384, t.size() % 7 / 7.0f); });
      ctx->UseEmbeddingModel(model, "test-model");
    }
    auto chain = std::make_shared<orvane::testing::ScriptedModel>();
    chain->AddResponse(orvane::Response{.content = {orvane::TextContent{.text = R"([{"type":"task","title":"Thesis","summary":"Ana writes a thesis"}])"}}});
    if (row.chain) ctx->chat_model = chain;
    log_.Clear();
    ctx->InitMemoryServices();

    auto lines = Lines();
    ASSERT_EQ(lines.size(), row.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], row.lines[i]);
    const bool made = row.database && row.store && row.embedder;
    EXPECT_EQ(ctx->memory_service != nullptr, made);
    EXPECT_EQ(ctx->memory_enrichment != nullptr, made);
    EXPECT_EQ(ctx->memory_integration != nullptr, made);
    if (made) {
      const auto& integration = *ctx->memory_integration;
      EXPECT_EQ(integration.GetMemoryService(), ctx->memory_service);
      EXPECT_EQ(integration.GetEnrichmentService(), ctx->memory_enrichment);
      EXPECT_EQ(integration.Config().max_buffer_size, 20);
      EXPECT_EQ(integration.Config().archive_batch_size, 5);
      EXPECT_EQ(integration.Config().archive_threshold, 15);
      // The facts come from the chain when there is one, else from the user's cues.
      ASSERT_TRUE(ctx->memory_integration->StoreConversationMemory(base::Ctx::Background(), "my name is Ana", "Hi Ana"));
      auto stored = ctx->memory_service->ListMemories(base::Ctx::Background(), 10, 0);
      ASSERT_TRUE(stored) << stored.error().message();
      ASSERT_EQ(stored->size(), 1u);
      EXPECT_EQ((*stored)[0].Title, row.chain ? "Thesis" : "User Name");
      EXPECT_EQ(chain->Calls().size(), row.chain ? 1u : 0u);
      // And a later turn finds it by its vector in the store.
      auto block = ctx->memory_integration->BuildHybridContext(base::Ctx::Background(), "what is my name", {});
      ASSERT_TRUE(block);
      EXPECT_NE(block->find((*stored)[0].Title), std::string::npos) << *block;
    }
    if (ctx->duckdb_store) {
      ASSERT_TRUE(ctx->duckdb_store->Close());
    }
    if (ctx->db) {
      ASSERT_TRUE(ctx->db->Close());
    }
  }
}

// The first start: the embedding model is still downloading at the embedder step. The
// embedder is loaded the moment the runtime's download has finished, not on the first
// embedding, so vector search is ready as soon as the model is there.
TEST_F(ContextTest, TheFirstStartLoadsTheEmbedderWhenItsModelDownloadFinishes) {
  namespace installer = orvane::llamalib::installer;
  namespace t = orvane::llamalib::testing;
  ASSERT_TRUE(t::LoadRuntimeOnce());
  const std::string name(installer::kRecommendedEmbeddingModel);
  const std::string filename = installer::EmbeddingModelCatalog(builtin::Settings()).at(name).filename;
  testkit::TempDir generated("context-model");
  ASSERT_TRUE(t::WriteBertEmbedder(generated / filename, {.width = 384, .heads = 6, .feed_forward = 96}));
  std::string model_bytes;
  {
    std::ifstream in(generated / filename, std::ios::binary);
    model_bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The hub answers the download only once the embedder step has made its embedder, so
  // the model arrives after it, as at a first start. (Set before any request can come;
  // the promise below outlives nothing of the server, so an early return releases it.)
  std::shared_future<void> embedder_made;
  testkit::FakeServer hub([&](httplib::Server& server) {
    server.Get(".*/resolve/main/" + filename, [&](const httplib::Request&, httplib::Response& res) {
      embedder_made.wait();
      res.set_content(model_bytes, "application/octet-stream");
    });
  });
  std::promise<void> step_done;
  embedder_made = step_done.get_future().share();
  UseSettings({{"model_hub_domain", hub.Url()}});
  ASSERT_TRUE(t::LinkRuntime(RuntimeHome() / "bin"));

  ContextOptions o = Options();
  o.runtime_wait = std::chrono::seconds(30);
  auto ctx = NewContext(o);
  ASSERT_TRUE(ctx->InitDatabase());
  ctx->InitLlamaService();
  ctx->InitVectorStore();
  ctx->InitEmbedder();
  ctx->InitVectorSearch();
  step_done.set_value();
  ASSERT_NE(ctx->vector_search, nullptr);
  EXPECT_TRUE(log_.WaitFor("Embedder waits for its model: " + (RuntimeHome() / "models" / filename).string() +
                               " (loaded once downloaded)",
                           std::chrono::seconds(0)));
  // Loaded by the download's end: nothing has asked for an embedding yet.
  ASSERT_TRUE(log_.WaitFor("Embedder initialized once its model arrived: " + filename + " (dims: 384)",
                           std::chrono::seconds(60)));
  auto vectors = ctx->embedder->Embed(base::Ctx::Background(), {"the reindeer migrate north in spring"});
  ASSERT_TRUE(vectors) << vectors.error().message();
  EXPECT_EQ(vectors->at(0).size(), 384u);

  ctx->lib_service->Cleanup();
  EXPECT_TRUE(ctx->embedder->Close());
  ASSERT_TRUE(ctx->duckdb_store->Close());
  ASSERT_TRUE(ctx->db->Close());
}

// The chain step: the client made from the four settings, or the failure road, with the
// endpoint's keys never shown.
TEST_F(ContextTest, ChainClientStepMakesTheClientOrGoesLocalOnly) {
  int closed_port;
  {
    quillon::util::reader::testing::FakeNode gone;
    closed_port = gone.port();
  }
  quillon::util::reader::testing::FakeNode stalled;
  stalled.On("eth_chainId", {.stall = true});
  auto anvil = eth::testing::Anvil::Start({});
  ASSERT_TRUE(anvil) << anvil.error().message();
  auto eth_client = eth::Client::Dial(base::Ctx::Background(), (*anvil)->url());
  ASSERT_TRUE(eth_client);
  const auto& owner = (*anvil)->keys()[0];
  std::string addresses[3];
  const char* names[] = {"PeltoToken", "OTCMarket", "MockStablecoin"};
  for (int i : {0, 2, 1}) {
    std::vector<eth::AbiValue> args;
    if (i == 0) args = {eth::AbiValue(owner.address()), eth::AbiValue(owner.address())};
    if (i == 1) {
      args = {eth::AbiValue(*eth::ParseAddress(addresses[0])), eth::AbiValue(*eth::ParseAddress(addresses[2])),
              eth::AbiValue(owner.address())};
    }
    auto at = eth::testing::Deploy(base::Ctx::Background(), **eth_client, owner, names[i], args);
    ASSERT_TRUE(at) << at.error().message();
    addresses[i] = eth::ChecksumHex(*at);
  }

  const std::string secret_url =
      "http://user:hunter2@127.0.0.1:" + std::to_string(closed_port) + "/v1?apikey=0123456789abcdef&net=main";
  struct Case {
    std::string name;
    std::string url;
    std::vector<std::string> want;  // each line starts with its entry, in this order
    bool made;
  };
  const std::string failed = "Warning: Failed to initialize blockchain client: ";
  const std::string local_only = "  Marketplace will work in local-only mode";
  const Case cases[] = {
      {"no endpoint", "",
       {failed + "failed to connect to RPC: no known transport for URL scheme \"\"", "  RPC URL: ", local_only},
       false},
      {"closed port", secret_url,
       {failed + "failed to get chain ID: ", "  RPC URL: http://[REDACTED]@127.0.0.1:", local_only},
       false},
      {"silent endpoint", stalled.Url(), {failed + "failed to get chain ID: ", "  RPC URL: " + stalled.Url(), local_only},
       false},
      {"anvil",
       (*anvil)->url(),
       {"Connected to Chain ID: 31337", "✅ Blockchain client initialized", "  RPC URL: " + (*anvil)->url(),
        "  Chain ID: 31337", "  Token Address: " + addresses[0], "  Escrow Address: " + addresses[1],
        "  USDT Address: " + addresses[2]},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UseSettings({{"chain_rpc_url", c.url},
                 {"contract_pelto_token", addresses[0]},
                 {"contract_otc_market", addresses[1]},
                 {"contract_stablecoin", addresses[2]}});
    const std::size_t before = Lines().size();
    auto options = Options();
    options.chain_connect_wait = std::chrono::milliseconds(300);
    auto ctx = NewContext(options);
    ctx->InitBlockchainClient();
    const auto all = Lines();
    const std::vector<std::string> lines(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(lines.size(), c.want.size()) << ::testing::PrintToString(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.want[i])) << lines[i];
      EXPECT_EQ(lines[i].find("hunter2"), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("0123456789abcdef"), std::string::npos) << lines[i];
      // The ledger is absent: nothing is injected and no deposit sync is made.
      EXPECT_EQ(lines[i].find("KVStore"), std::string::npos) << lines[i];
      EXPECT_EQ(lines[i].find("DepositSyncService"), std::string::npos) << lines[i];
    }
    EXPECT_EQ(ctx->blockchain_client != nullptr, c.made);
    if (c.made) {
      EXPECT_TRUE(ctx->blockchain_client->IsConnected());
      EXPECT_EQ(ctx->blockchain_client->token.contract().address(), *eth::ParseAddress(addresses[0]));
    }
  }
}

TEST_F(ContextTest, TheLedgerExistsOnlyWithTokenAccountAndBaseUrl) {
  store::testing::FakeKV kv;
  struct Case {
    const char* name;
    base::Json settings;
    std::string line;
    bool present;
  };
  const Case cases[] = {
      {"settings empty", base::Json::object(),
       "Warning: Failed to initialize KVStore: failed to create cloudflare client: API token is required", false},
      {"token without account id", {{"cf_api_token", "test-token"}, {"cf_kv_base_url", kv.BaseUrl()}},
       "Warning: Failed to initialize KVStore: failed to create cloudflare client: account ID is required", false},
      {"no base URL", {{"cf_api_token", "test-token"}, {"cf_account_id", "test-account"}},
       "Warning: Failed to initialize KVStore: failed to create cloudflare client: KV base URL is required", false},
      {"everything set",
       {{"cf_api_token", "test-token"},
        {"cf_account_id", "test-account"},
        {"cf_kv_base_url", kv.BaseUrl()},
        {"cf_kv_p2p_marketplace_namespace_id", "market"}},
       "KVStore initialized with Cloudflare KV", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    UseSettings(c.settings);
    auto ctx = NewContext(Options());
    ctx->InitKVStore();
    const auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.line);
    ASSERT_EQ(ctx->kv_store != nullptr, c.present);
    if (!c.present) continue;
    // The ledger reaches the service, and its alerter runs on the context's tasks.
    ASSERT_TRUE(ctx->kv_store->StoreMarketplaceData(base::Ctx::Background(), "order:1", "{}"));
    EXPECT_EQ(kv.Value("market", "order:1"), "{}");
    EXPECT_NE(ctx->kv_store->GetTelegramAlerter(), nullptr);
  }
}

}  // namespace
}  // namespace pelto::app
