/*
 * Checks the fallback chains at three levels: the links BuildModelChain returns for given settings
 * and catalogues, the four chains InitLanguageModels leaves in a Context, and a real turn against
 * a local server that refuses every request. The fixture holds the catalogue, the settings and the
 * log capture; a test sets the settings first, then builds chains or a Context from them.
 * FakeLocalProvider plays the on-device runtime and lets a test choose when it becomes ready.
 * Expected log lines are compared as text, so a changed message in the builders must be changed
 * here too.
 */
#include "app/internal/model_chains.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "app/context.h"
#include "builtin/settings.h"
#include "orvane/chain.h"
#include "orvane/llamalib/service.h"
#include "orvane/testing/scripted_model.h"
#include "orvane/tool_registry.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::app {
namespace {

using namespace std::chrono_literals;
using orvane::testing::ScriptedModel;
namespace openrouter = orvane::providers::openrouter;
using ModelPtr = std::shared_ptr<orvane::LanguageModel>;

// A small catalogue: one free model for every chain but the chat chain, which needs a
// reasoning model that takes attachments and 100000 tokens.
constexpr std::string_view kSmallCatalog = R"({"models":[
  {"id":"v/vision-reasoner:free","context_window":128000,"can_reason":true,"supports_attachments":true},
  {"id":"p/paid-reasoner","context_window":200000,"can_reason":true,"supports_attachments":true},
  {"id":"s/plain:free","context_window":64000},
  {"id":"t/tiny:free","context_window":8000}]})";
// No entry meets the chat criteria: the first has neither reasoning nor attachments, and the
// second lacks attachments and has 32000 tokens where 100000 are needed. The first still satisfies
// the summary chain, as 64000 is above its minimum of 50000.
constexpr std::string_view kNoChatModelCatalog = R"({"models":[
  {"id":"s/plain:free","context_window":64000},
  {"id":"r/reasoner:free","context_window":32000,"can_reason":true}]})";

// The runtime behind the local chat provider, which the test makes ready when it likes:
// until then asking for the model waits, as the runtime's own provider waits for the
// library and its chat model.
class FakeLocalProvider final : public orvane::Provider {
 public:
  // A cancellable context serves as a one-way latch: cancelling it means "ready", and it cannot be
  // closed again. Its cancel function is kept for MakeReady.
  FakeLocalProvider() {
    auto [ready, make_ready] = base::WithCancel(base::Ctx::Background());
    ready_ = ready;
    make_ready_ = make_ready;
  }
  void MakeReady() { make_ready_(); }
  // Waits on a context derived from the caller's, which ends in one of two ways: the caller's
  // context ends, or the latch opens and its callback calls stop. That way a single Wait covers
  // both the deadline and readiness.
  base::Result<ModelPtr> LanguageModel(const base::Ctx& ctx, const std::string& model_id) override {
    // The start-up code is expected to ask for the runtime's default model, that is, with an empty
    // id.
    EXPECT_EQ(model_id, "");
    auto [wait, stop] = base::WithCancel(ctx);
    auto registration = ready_.OnCancel(stop);
    wait.Wait();
    stop();
    // Waking up does not tell which of the two events came, so the latch is asked. If both
    // happened, readiness wins. Otherwise the caller's error ends the message, which gives the
    // "context deadline exceeded" that StartUpCases expects.
    if (!ready_.done()) return base::Fail(base::Errorf("library initialization failed: {}", *ctx.err()));
    return ModelPtr(model);
  }
  std::string Name() const override { return "llama"; }

  // Public and shared so that tests can script its answers and compare its address with the last
  // link of a chain.
  const std::shared_ptr<ScriptedModel> model = std::make_shared<ScriptedModel>("llama", "chat.gguf");

 private:
  base::Ctx ready_ = base::Ctx::Background();
  base::CancelFunc make_ready_;
};

// A runtime service that does nothing by itself; only its presence matters here.
class IdleInstaller final : public orvane::llamalib::Installer {
 public:
  std::string GetLibraryPath() const override { return {}; }
  std::string GetModelsDirectory() const override { return {}; }
  bool IsLlamaCppInstalled() const override { return false; }
  base::Status InstallLlamaCpp(const base::Ctx&) override { return base::Fail("not here"); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx&) override { return base::Fail("not here"); }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx&) override { return base::Fail("not here"); }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx&) override { return base::Fail("not here"); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return {}; }
};

// Joins provider and model with a slash. A link without a model id shows as "openrouter/", which
// the catalogue test relies on.
std::vector<std::string> Labels(const std::vector<ModelPtr>& models) {
  std::vector<std::string> out;
  for (const auto& m : models) out.push_back(m->Provider() + "/" + m->Model());
  return out;
}

// Yields an empty list for a null pointer or a model that is not a chain, so a comparison with
// expected labels fails instead of crashing.
std::vector<std::string> Labels(const ModelPtr& chain) {
  auto c = std::dynamic_pointer_cast<orvane::ChainLanguageModel>(chain);
  return c ? Labels(c->Models()) : std::vector<std::string>{};
}

class ModelChainsTest : public ::testing::Test {
 protected:
  // Swaps in a new object and leaves the old one untouched. Call it before Options, which copies
  // the pointer of that moment; a Context made earlier keeps its former settings.
  void UseSettings(const base::Json& file) {
    settings_ = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(file));
  }
  // Every key and endpoint set, each endpoint a path of `origin`.
  static base::Json AllSettings(const std::string& origin) {
    return {{"gemini_api_keys", {"gm-key"}},
            {"openrouter_api_keys", {"or-key"}},
            {"zai_api_keys", {"zai-key"}},
            {"gemini_base_url", origin + "/gemini"},
            {"openrouter_base_url", origin + "/api/v1"},
            {"pollinations_base_url", origin + "/openai"},
            {"pollinations_api_key", "abcde"},
            {"zai_base_url", origin + "/api/coding/paas/v4"}};
  }

  // `wait` bounds how long the model step waits for the local runtime. Tests that open the latch
  // beforehand can leave it at the default.
  ContextOptions Options(std::shared_ptr<FakeLocalProvider> local, base::Duration wait = 5s) {
    ContextOptions o;
    o.runtime_wait = wait;
    // Captures the provider by value, so the options keep it alive. The checks inside confirm that
    // the step passes on the service and the registry of the Context.
    o.local_chat_provider = [local](const std::shared_ptr<orvane::llamalib::Service>& service,
                                    const std::shared_ptr<orvane::ToolRegistry>& registry)
        -> base::Result<std::shared_ptr<orvane::Provider>> {
      EXPECT_NE(service, nullptr);
      EXPECT_NE(registry, nullptr);
      return local;
    };
    // A plain pointer into the fixture: a Context built from these options must be gone before the
    // fixture is. Contexts local to a test body meet this.
    o.openrouter_catalog = catalog_.get();
    o.settings = settings_;
    return o;
  }
  // A Context holding the services the model step needs.
  static std::unique_ptr<Context> ContextWithRuntime(ContextOptions options) {
    // InitLanguageModels needs both the service and the registry, so they are put in before it is
    // called. Background initialisation is off, to keep the installer's failures out of the test.
    auto ctx = NewContext(std::move(options));
    ctx->lib_service = orvane::llamalib::NewService(
        {.installer = std::make_unique<IdleInstaller>(), .initialize_in_background = false});
    ctx->tool_registry = orvane::NewToolRegistry();
    return ctx;
  }
  // Same order as kModelChains: chat, title, summary, clean-up.
  static std::vector<ModelPtr> Members(const Context& c) {
    return {c.chat_model, c.title_model, c.summary_model, c.cleanup_model};
  }

  testkit::LogCapture log_;
  std::unique_ptr<openrouter::Catalog> catalog_ = openrouter::DecodeCatalog(kSmallCatalog);
  // What the chains and contexts made here read.
  std::shared_ptr<const builtin::Settings> settings_ =
      std::make_shared<const builtin::Settings>(builtin::Settings::FromJson(base::Json::object()));
};

// Runs the chat chain through four settings files and compares links and log lines in full. The
// third row shows the differing treatment of an unset endpoint: Gemini fails at the model look-up,
// OpenRouter at the provider, and the compatible links vanish without a line.
TEST_F(ModelChainsTest, LinksFollowTheSettings) {
  const std::string origin = "http://127.0.0.1:9";  // never contacted while building
  struct Row {
    std::string name;
    base::Json settings;
    std::vector<std::string> want_links;
    std::vector<std::string> want_lines;
  };
  // Drops the four endpoints but keeps all keys, so that the endpoint checks are reached rather
  // than the key checks.
  base::Json keys_only = AllSettings(origin);
  for (const char* key : {"gemini_base_url", "openrouter_base_url", "pollinations_base_url", "zai_base_url"})
    keys_only.erase(key);
  const std::vector<Row> rows = {
      {"every setting present",
       AllSettings(origin),
       {"google/gemini-2.5-flash-lite", "openrouter/v/vision-reasoner:free", "pollinations/openai", "zai/glm-4.7",
        "llama/chat.gguf"},
       {"🔍 ChatModel: Initializing Google Gemini 2.5 Flash-Lite...",
        "✅ ChatModel: Added Google Gemini (gemini-2.5-flash-lite) to chain [15 RPM, 1000 RPD]",
        "🔍 ChatModel: Initializing OpenRouter...", "✅ ChatModel: Added OpenRouter (v/vision-reasoner:free) to chain",
        "ChatModel: Pollinations AI (openai)", "ChatModel: ZAI (glm-4.7)",
        "ChatModel: Chain created with 5 models (fallback: llama/chat.gguf)"}},
      {"no keys",
       [&] {
         // The three key lists go, the endpoints stay. Z.ai therefore keeps its link although its
         // key is empty, and the chain has 3 links: Pollinations, Z.ai and the local model.
         base::Json j = AllSettings(origin);
         j.erase("gemini_api_keys");
         j.erase("openrouter_api_keys");
         j.erase("zai_api_keys");
         return j;
       }(),
       {"pollinations/openai", "zai/glm-4.7", "llama/chat.gguf"},
       {"ℹ️  ChatModel: Skipping Google Gemini (no API key)", "ℹ️  ChatModel: Skipping OpenRouter (no API key)",
        "ChatModel: Pollinations AI (openai)", "ChatModel: ZAI (glm-4.7)",
        "ChatModel: Chain created with 3 models (fallback: llama/chat.gguf)"}},
      {"keys without endpoints",
       keys_only,
       {"llama/chat.gguf"},
       {"🔍 ChatModel: Initializing Google Gemini 2.5 Flash-Lite...",
        "❌ ChatModel: Google Gemini provider initialized but failed to get model: google: no Gemini API base URL "
        "(setting \"gemini_base_url\")",
        "🔍 ChatModel: Initializing OpenRouter...",
        "❌ ChatModel: Failed to initialize OpenRouter provider: openrouter: no endpoint configured (setting "
        "\"openrouter_base_url\")",
        "ChatModel: Chain created with 1 models (fallback: llama/chat.gguf)"}},
      {"nothing configured",
       base::Json::object(),
       {"llama/chat.gguf"},
       {"ℹ️  ChatModel: Skipping Google Gemini (no API key)", "ℹ️  ChatModel: Skipping OpenRouter (no API key)",
        "ChatModel: Chain created with 1 models (fallback: llama/chat.gguf)"}},
  };
  auto local = std::make_shared<ScriptedModel>("llama", "chat.gguf");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    UseSettings(row.settings);
    // Drops the lines of the previous row, since the comparison below covers the whole capture.
    log_.Clear();
    auto links = BuildModelChain(base::Ctx::Background(), local, kChatChain, {.catalog = catalog_.get(), .settings = settings_});
    EXPECT_EQ(Labels(links), row.want_links);
    // Compares pointers, not labels: the last link must be the very object passed in, not an equal
    // one.
    EXPECT_EQ(links.back(), local);
    EXPECT_EQ(log_.messages(), row.want_lines);
  }
}

// Sets a key and an endpoint for OpenRouter alone, so a chain has exactly two links, OpenRouter in
// front and the local model behind. The chains differ here just by their criteria.
TEST_F(ModelChainsTest, EachChainPicksItsOwnFreeOpenRouterModel) {
  UseSettings({{"openrouter_api_keys", {"or-key"}}, {"openrouter_base_url", "http://127.0.0.1:9/api/v1"}});
  struct Row {
    std::string catalog_name;
    std::string_view catalog;
    std::vector<std::string> want;  // the OpenRouter link of chat, title, summary and clean-up
  };
  const std::vector<Row> rows = {
      {"a model for every chain",
       kSmallCatalog,
       {"openrouter/v/vision-reasoner:free", "openrouter/v/vision-reasoner:free",
        "openrouter/v/vision-reasoner:free", "openrouter/v/vision-reasoner:free"}},
      // The chat chain keeps a link without a model id; the others still get one.
      {"no model for the chat chain",
       kNoChatModelCatalog,
       {"openrouter/", "openrouter/s/plain:free", "openrouter/s/plain:free", "openrouter/s/plain:free"}},
      {"no free model at all",
       R"({"models":[{"id":"p/paid","context_window":64000}]})",
       {"openrouter/", "openrouter/", "openrouter/", "openrouter/"}},
  };
  auto local = std::make_shared<ScriptedModel>("llama", "chat.gguf");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.catalog_name);
    // Decoded inside the loop and declared before the links that use it, so it outlives them.
    auto catalog = openrouter::DecodeCatalog(row.catalog);
    log_.Clear();
    std::vector<std::string> got;
    for (const ChainSpec& spec : kModelChains) {
      auto links = BuildModelChain(base::Ctx::Background(), local, spec, {.catalog = catalog.get(), .settings = settings_});
      ASSERT_EQ(links.size(), 2u);
      // The front link is the OpenRouter one; the size check above guards this against a chain
      // that holds nothing but the local model.
      got.push_back(Labels(links).front());
    }
    EXPECT_EQ(got, row.want);
    const auto lines = log_.messages();
    for (std::size_t i = 0; i < kModelChains.size(); ++i) {
      // A bare "openrouter/" means that no model was chosen. Otherwise the id starts after those
      // 11 characters: "openrouter/s/plain:free" gives "s/plain:free" for the expected line.
      const bool matched = row.want[i] != "openrouter/";
      const std::string want_line =
          matched ? fmt::format("✅ {}: Added OpenRouter ({}) to chain", kModelChains[i].name, row.want[i].substr(11))
                  : fmt::format("⚠️  {}: OpenRouter initialized but no free model matched criteria",
                                kModelChains[i].name);
      // Searches instead of comparing the whole log, because the capture also holds the
      // initialisation, skip and summary lines of four chains.
      EXPECT_NE(std::find(lines.begin(), lines.end(), want_line), lines.end()) << want_line;
    }
  }
}

// What the model step leaves behind in each start-up case.
TEST_F(ModelChainsTest, StartUpCases) {
  // When the latch opens relative to InitLanguageModels: before it, 100 ms into it from another
  // thread, after it has returned, or not at all.
  enum class Ready { kAtOnce, kSoon, kAfterTheStep, kNever };
  struct Row {
    std::string name;
    bool runtime = true;        // the Context holds a runtime service
    bool provider_made = true;  // the local chat provider can be made
    Ready ready = Ready::kAtOnce;
    bool want_chains = false;
    std::vector<std::string> want_lines{};
  };
  // Shared by two rows, since a runtime that comes too late looks the same to the step as one that
  // never comes.
  const std::string timed_out = "Warning: Local LLM failed: library initialization failed: context deadline exceeded";
  const std::vector<Row> rows = {
      {.name = "no runtime", .runtime = false},
      {.name = "the local provider cannot be made",
       .provider_made = false,
       .want_lines = {"Warning: Llama provider failed: no runtime bindings"}},
      {.name = "the runtime never becomes ready", .ready = Ready::kNever, .want_lines = {timed_out}},
      {.name = "the chat model loads only after the limit", .ready = Ready::kAfterTheStep, .want_lines = {timed_out}},
      {.name = "the chat model loads late but within the limit",
       .ready = Ready::kSoon,
       .want_chains = true,
       .want_lines = {"ℹ️  Using SIMPLE providers (single API key)",
                      "ChatModel: Chain created with 1 models (fallback: llama/chat.gguf)",
                      "TitleModel: Chain created with 1 models (fallback: llama/chat.gguf)",
                      "SummaryModel: Chain created with 1 models (fallback: llama/chat.gguf)",
                      "CleanupModel: Chain created with 1 models (fallback: llama/chat.gguf)",
                      "Language models initialized with SIMPLE providers"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto local = std::make_shared<FakeLocalProvider>();
    // The limit stands in for the 30 s: long enough for "soon", short enough that a
    // runtime that never comes ends the step quickly.
    const bool waits_in_vain = row.ready == Ready::kNever || row.ready == Ready::kAfterTheStep;
    // The limit must exceed the 100 ms after which "soon" opens the latch, with room for a slow
    // machine, hence 20 s. Rows that run into the limit get 200 ms, as they spend all of it
    // waiting.
    ContextOptions options = Options(local, waits_in_vain ? 200ms : 20s);
    int provider_calls = 0;
    if (!row.provider_made) {
      // Replaces the factory from Options with one that fails and counts its calls. The counter is
      // captured by reference and so must outlive the Context's use of the options.
      options.local_chat_provider = [&](const auto&, const auto&) -> base::Result<std::shared_ptr<orvane::Provider>> {
        ++provider_calls;
        return base::Fail("no runtime bindings");
      };
    }
    auto ctx = row.runtime ? ContextWithRuntime(options) : NewContext(options);
    // Supplies the registry by hand, so that the absent runtime service is the sole difference
    // from the other rows.
    if (!row.runtime) ctx->tool_registry = orvane::NewToolRegistry();
    if (row.ready == Ready::kAtOnce) local->MakeReady();
    std::jthread runtime;
    if (row.ready == Ready::kSoon) {
      // Started before the step, because InitLanguageModels blocks this thread until the latch
      // opens. The provider is captured by value and stays alive for the thread.
      runtime = std::jthread([local] {
        std::this_thread::sleep_for(100ms);
        local->MakeReady();
      });
    }
    // Clears what building the Context may have logged; from here on the capture belongs to the
    // model step.
    log_.Clear();
    ctx->InitLanguageModels();
    if (runtime.joinable()) runtime.join();
    // Opens the latch before lines and members are read, so the checks below would notice chains
    // added by a late runtime.
    if (row.ready == Ready::kAfterTheStep) local->MakeReady();

    std::vector<std::string> lines = log_.messages();
    // Without keys each chain logs two skip lines, for Gemini and OpenRouter, which makes 8 over
    // four chains. They are covered by LinksFollowTheSettings and dropped here.
    std::erase_if(lines, [](const std::string& l) { return l.find(": Skipping ") != std::string::npos; });
    EXPECT_EQ(lines, row.want_lines);
    // Nothing is added once the step is over, also when the runtime becomes ready later.
    for (const auto& m : Members(*ctx)) EXPECT_EQ(m != nullptr, row.want_chains);
    if (!row.provider_made) {
      // A factory that fails is asked once and not retried.
      EXPECT_EQ(provider_calls, 1);
    }
  }
}

// Opens the latch before the step, so no waiting is involved, and gives all settings, so each
// chain has four cloud links plus the local model.
TEST_F(ModelChainsTest, ChainsHoldTheirOwnCloudLinksAndShareTheLocalModel) {
  UseSettings(AllSettings("http://127.0.0.1:9"));
  auto local = std::make_shared<FakeLocalProvider>();
  local->MakeReady();
  auto ctx = ContextWithRuntime(Options(local));
  ctx->InitLanguageModels();
  const std::vector<std::string> names = {"ChatModel", "TitleModel", "SummaryModel", "CleanupModel"};
  std::vector<std::shared_ptr<orvane::ChainLanguageModel>> chains;
  for (const auto& m : Members(*ctx)) {
    auto chain = std::dynamic_pointer_cast<orvane::ChainLanguageModel>(m);
    ASSERT_NE(chain, nullptr);
    ASSERT_EQ(chain->Models().size(), 5u);
    // Checked for all four chains, this proves that they share one local object.
    EXPECT_EQ(chain->Models().back(), local->model);
    chains.push_back(chain);
  }
  EXPECT_EQ(Labels(ctx->title_model),
            (std::vector<std::string>{"google/gemini-2.5-flash-lite", "openrouter/v/vision-reasoner:free",
                                      "pollinations/openai", "zai/glm-4.7", "llama/chat.gguf"}));
  // Compares the chat and title chains by address. Equal labels would not do, since both chains
  // name the same models.
  for (std::size_t link = 0; link < 4; ++link) EXPECT_NE(chains[0]->Models()[link], chains[1]->Models()[link]);
  // The chains were built in order, chat first.
  std::vector<std::string> order;
  // Keeps the closing line of each chain and cuts it at the first colon: "ChatModel: Chain created
  // with 5 models" gives "ChatModel".
  for (const auto& l : log_.messages())
    if (l.find(": Chain created with") != std::string::npos) order.push_back(l.substr(0, l.find(':')));
  EXPECT_EQ(order, names);
}

// Every cloud link answers with an error the first time: the chain falls through to the
// local model, and from then on skips the cloud links it holds, while the other chains
// still try theirs.
TEST_F(ModelChainsTest, AFailingCloudChainFallsBackToTheLocalModel) {
  // Guards `seen`, which the server's handler fills while the test body reads it.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // path, credential
  testkit::FakeServer fake([&](httplib::Server& s) {
    s.Post(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu);
        // Gemini sends its bare key in x-goog-api-key, the other three send "Bearer" and the key
        // in Authorization. Taking whichever is present lets one handler record them all.
        std::string credential =
            req.has_header("Authorization") ? req.get_header_value("Authorization") : req.get_header_value("x-goog-api-key");
        // Appended in order of arrival, so the comparison further down proves the order of the
        // links as well as the paths and keys.
        seen.emplace_back(req.path, credential);
      }
      res.status = 401;
      res.set_content(R"({"error":{"code":401,"message":"invalid key","status":"UNAUTHENTICATED"}})",
                      "application/json");
    });
  });
  // Must follow the start of the server, whose address goes into the endpoints, and precede
  // Options, which takes over the settings.
  UseSettings(AllSettings(fake.Url()));
  auto local = std::make_shared<FakeLocalProvider>();
  local->MakeReady();
  // One scripted answer for each of the two turns below. Their differing texts show that the
  // second turn reached the local model anew.
  local->model->AddStream(orvane::testing::TextAnswer({"Hello from ", "the machine"}));
  local->model->AddStream(orvane::testing::TextAnswer({"again"}));
  auto ctx = ContextWithRuntime(Options(local));
  ctx->InitLanguageModels();
  ASSERT_NE(ctx->chat_model, nullptr);

  // Runs one turn and returns the joined text deltas. An error part is a test failure here: the
  // refusals of the cloud links must stay inside the chain and not reach the caller.
  auto ask = [&] {
    std::string text;
    std::optional<base::Error> error;
    auto stream = ctx->chat_model->Stream(base::Ctx::Background(), orvane::Call{.prompt = {orvane::NewUserMessage("hi")}});
    EXPECT_TRUE(stream);
    stream->Run([&](const orvane::StreamPart& p) {
      if (p.type == orvane::kStreamTextDelta) text += p.delta;
      if (p.type == orvane::kStreamError) error = p.error;
      return true;
    });
    // The message is evaluated just when the check fails, that is, when `error` holds a value.
    EXPECT_FALSE(error) << error->message();
    return text;
  };
  EXPECT_EQ(ask(), "Hello from the machine");
  {
    std::lock_guard lock(mu);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"/gemini/v1beta/models/gemini-2.5-flash-lite:streamGenerateContent", "gm-key"},
        {"/api/v1/chat/completions", "Bearer or-key"},
        {"/openai/chat/completions", "Bearer abcde"},
        {"/api/coding/paas/v4/chat/completions", "Bearer zai-key"},
    };
    // Four entries, one per cloud link, also show that a refused request is not repeated within
    // the turn.
    EXPECT_EQ(seen, want);
  }
  auto chat = std::dynamic_pointer_cast<orvane::ChainLanguageModel>(ctx->chat_model);
  // One failure is enough to open a link's circuit, as kLinkFailureThreshold is 1. Link 4 is the
  // local model, which answered and stays closed.
  for (std::size_t link = 0; link < 4; ++link) EXPECT_TRUE(chat->Breaker(link).open) << link;
  EXPECT_FALSE(chat->Breaker(4).open);

  // The open circuits keep the next turn off the network.
  EXPECT_EQ(ask(), "again");
  {
    std::lock_guard lock(mu);
    // Still the four requests of the first turn. This holds because the second turn follows well
    // within the 60 s of kLinkRetryAfter, after which a link would be tried again.
    EXPECT_EQ(seen.size(), 4u);
  }
  auto title = std::dynamic_pointer_cast<orvane::ChainLanguageModel>(ctx->title_model);
  // Circuit state belongs to a chain, not to a provider or model: the title chain has links to the
  // same endpoints, yet all five of its circuits are closed.
  for (std::size_t link = 0; link < 5; ++link) EXPECT_FALSE(title->Breaker(link).open) << link;
}

}  // namespace
}  // namespace pelto::app
