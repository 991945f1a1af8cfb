/*
 * Drives the llama.cpp service through its public interface, over a temporary home folder whose
 * installer is a fake with steps that each test chooses. The models are small files written by the
 * test helpers to emit a fixed list of pieces, so the expected text is known exactly, while the
 * runtime libraries underneath are real. Many tests link the runtime into the folder, write a
 * model, create a service with the background start on or off, act, and then compare results, slot
 * state and captured log lines. Several log texts serve as synchronisation points for the
 * background tasks, so rewording one in the service makes a test here wait until its limit. Pure
 * functions (context size, threads, model score, tool-call parsing, message conversion) are
 * checked by tables without a service.
 */
#include "orvane/llamalib/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "orvane/llamalib/testing/models.h"
#include "testkit/capture_sink.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::llamalib {
namespace {

namespace fs = std::filesystem;
namespace t = llamalib::testing;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// The pieces the scripted model emits, one per token. Joined they give kAnswer, whose leading
// space is kept because Generate does not trim; the tests use this one answer for quite different
// prompts.
const std::vector<std::string> kScript = {" The", " quick", " brown", " fox", "."};
constexpr std::string_view kAnswer = " The quick brown fox.";

// The runtime's home as the real installer lays it out, with each download and the
// installation replaced by a function the test chooses.
class FakeInstaller final : public Installer {
 public:
  using Step = std::function<base::Status(const base::Ctx&)>;

  // Computes the two paths and creates nothing on disk, so a test can start with no runtime or no
  // models folder. The layout has to match Bin() and Models() of the fixture, which fill the same
  // folders.
  explicit FakeInstaller(const fs::path& home)
      : bin_(home / ".llama-cpp" / "bin"), models_(home / ".llama-cpp" / "models") {}

  std::string GetLibraryPath() const override { return bin_.string(); }
  std::string GetModelsDirectory() const override { return models_.string(); }
  // Looks at the disk on each call instead of remembering an answer, so a runtime linked in after
  // the service was made is noticed by the next load.
  bool IsLlamaCppInstalled() const override { return fs::exists(bin_ / "libllama.so"); }
  base::Status InstallLlamaCpp(const base::Ctx& ctx) override { return Run(install, ctx); }
  base::Status AutoDownloadRecommendedEmbeddingModel(const base::Ctx& ctx) override {
    return Run(download_embedding, ctx);
  }
  base::Status AutoDownloadRecommendedTextModel(const base::Ctx& ctx) override { return Run(download_text, ctx); }
  base::Status AutoDownloadRecommendedChatModel(const base::Ctx& ctx) override { return Run(download_chat, ctx); }
  std::vector<EmbeddingModel> GetDownloadedEmbeddingModels() const override { return embedding_models; }
  base::Status AutoDownloadRecommendedVLModel(const base::Ctx& ctx) override { return Run(download_vision, ctx); }

  // The steps are plain fields without a lock, and the service's background tasks read them. Set
  // them before the installer is handed to NewService, which is what the configure function of
  // NewTestService is for. A step left unset fails.
  Step install;
  Step download_vision;
  Step download_embedding;
  Step download_text;
  Step download_chat;
  // What an empty path to LoadEmbeddingModel chooses from. Left empty, that load answers "no
  // embedding models available", whatever files lie in the models folder.
  std::vector<EmbeddingModel> embedding_models;

 private:
  // An unset step fails with a fixed text instead of reaching for the network. That text is part
  // of the expected log lines and errors of several start-up tests, so it cannot be changed here
  // alone.
  static base::Status Run(const Step& step, const base::Ctx& ctx) {
    return step ? step(ctx) : base::Fail("no network in tests");
  }
  fs::path bin_;
  fs::path models_;
};

// Gives each test a home folder of its own. The services are locals of the test bodies, so they
// are destroyed, and thereby cleaned up, before the folder member of the fixture goes.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Cuts the runtime's own log output down to errors for the whole process.
    ASSERT_TRUE(t::LoadRuntimeOnce());
  }

  fs::path Bin() const { return home_ / ".llama-cpp" / "bin"; }
  fs::path Models() const { return home_ / ".llama-cpp" / "models"; }

  // A failed ASSERT in this helper, as in WriteChatModel, returns from the helper only; the
  // calling test is marked failed but runs on.
  void InstallRuntime() { ASSERT_TRUE(t::LinkRuntime(Bin())); }
  void WriteChatModel(const std::string& name, const std::vector<std::string>& script = kScript) {
    // Trained on the service's whole chat context, so prompts of every size the tests
    // send fit.
    ASSERT_TRUE(t::WriteScriptedChatModel(Models() / name, {.script = script, .context_length = 16384}));
  }

  // A service over the fake home; `configure` sets the installer's steps first.
  std::unique_ptr<Service> NewTestService(bool background = false,
                                          const std::function<void(FakeInstaller&)>& configure = {}) {
    // The order matters: with the background start on, NewService may call the installer from
    // another thread at once, and after the move the test no longer owns it. The steps must
    // therefore be in place first.
    auto installer = std::make_unique<FakeInstaller>(home_.path());
    if (configure) configure(*installer);
    // Two threads are set explicitly so that the count does not depend on the machine's cores.
    return NewService({.installer = std::move(installer), .initialize_in_background = background, .chat_threads = 2});
  }

  // A service with the runtime installed and `model` loaded from the models folder.
  std::unique_ptr<Service> LoadedService(const std::string& model = "chat.gguf") {
    // No background start runs here; the explicit load brings up the libraries by itself. The
    // check on the load is an EXPECT because ASSERT needs a function returning void, so a failed
    // load still returns a service, with an empty chat slot.
    InstallRuntime();
    WriteChatModel(model);
    auto service = NewTestService();
    auto st = service->LoadChatModel((Models() / model).string());
    EXPECT_TRUE(st) << st.error().message();
    return service;
  }

  testkit::TempDir home_{"llama-home"};
};

// The back-end registry belongs to the process: a runtime folder without a cpu back end
// is tried in a process of its own, in which nothing has registered one yet.
TEST(ServiceStartTest, ARuntimeWithoutACPUBackEndFailsTheStartAndNamesTheFolder) {
  // The threadsafe style starts the test program afresh for the child and runs only this test
  // there. A plain fork would inherit back ends that earlier tests had registered in this process,
  // and the start would then succeed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit code names the step that went wrong: 2 when the runtime could not be linked, 3 when
  // success was logged, 4 when initialisation reported success, and 0 for the expected failure.
  auto run = [] {
    testkit::TempDir home{"llama-home"};
    const fs::path bin = home / ".llama-cpp" / "bin";
    if (!t::LinkRuntime(bin)) return 2;
    for (const auto& entry : fs::directory_iterator(bin)) {
      if (entry.path().filename().string().starts_with("libggml-cpu-")) fs::remove(entry.path());
    }
    testkit::LogCapture log;
    auto service = NewService({.installer = std::make_unique<FakeInstaller>(home.path()),
                               .initialize_in_background = false, .chat_threads = 2});
    auto st = service->InitializeLibrary();
    // The death test compares its pattern with what the child writes to stderr, so the error text
    // has to be printed there to be checked in the parent.
    std::fprintf(stderr, "%s\n", st ? "initialised" : st.error().message().c_str());
    // A start that fails must not have announced success on the way, so the captured lines are
    // searched even though the returned status already tells the outcome.
    for (const auto& line : log.messages()) {
      if (line.find("initialized successfully") != std::string::npos) return 3;
    }
    return st ? 4 : 0;
  };
  // run() returns before _Exit is called, so its service and temporary folder are destroyed
  // normally; _Exit then skips the exit handlers and static destructors of the process. The space
  // at the end of the pattern pins the end of the folder name and shows that the message goes on
  // after it.
  EXPECT_EXIT(std::_Exit(run()), ::testing::ExitedWithCode(0),
              "failed to initialize the llama.cpp back end: no CPU back end found in /.*/\\.llama-cpp/bin ");
}

// --- one load per slot ---

// The start-up task finishes its download after a caller has loaded the model: it keeps
// that model instead of loading it again (which unloaded the caller's).
TEST_F(ServiceTest, TheStartUpLoadAndACallersLoadMakeOneLoad) {
  // The promise holds the start-up task inside its text-model download while the caller loads the
  // model, which fixes the order of the two loads instead of leaving it to chance.
  InstallRuntime();
  WriteChatModel("chat.gguf");
  std::promise<void> release;
  // A shared future, because the lambda that captures it is stored in a std::function, which needs
  // a copyable callable; a plain std::future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  testkit::LogCapture log;
  auto service = NewTestService(true, [&](FakeInstaller& installer) {
    installer.download_text = [released](const base::Ctx&) {
      released.wait();
      return base::Ok();
    };
  });
  ASSERT_TRUE(service->WaitForInitialization(base::Ctx::Background()));
  // With an empty path any loaded model would do, but the slot is still empty here, so this call
  // makes the one real load of chat.gguf.
  ASSERT_TRUE(service->LoadChatModelUnlessLoaded());
  // A named model already in the slot is kept as well.
  ASSERT_TRUE(service->LoadChatModelUnlessLoaded((Models() / "chat.gguf").string()));
  // From here the start-up task goes on to its own load and finds the slot taken.
  release.set_value();
  // The start-up task's closing line. Only after it is the log complete enough to count loads;
  // counting earlier would pass even if a second load were still to come.
  ASSERT_TRUE(log.WaitFor("✅ Chat model loaded and ready!", 60s));
  int loads = 0;
  for (const auto& m : log.messages()) {
    if (m == "📥 Loading chat model: chat.gguf") ++loads;
    EXPECT_NE(m, "♻️  Unloading previous chat model...");
  }
  EXPECT_EQ(loads, 1);

  // Another file is loaded in its place.
  WriteChatModel("other.gguf");
  // A named path counts as loaded only when the slot holds that very file, so this call replaces
  // chat.gguf although a chat model is present.
  ASSERT_TRUE(service->LoadChatModelUnlessLoaded((Models() / "other.gguf").string()));
  EXPECT_EQ(service->GetLoadedChatModel(), (Models() / "other.gguf").string());
}

// --- the embedding model at the first start ---

// The embedding-model step tells whoever waits for its model once it has succeeded, on
// its own task; whoever asks later is told at once, and nobody when the step failed.
TEST_F(ServiceTest, TheEmbeddingModelStepTellsWhenItsModelIsReady) {
  // Covers both sides of the moment the step succeeds: a callback registered before it runs on the
  // background task, and one registered after it runs inside the registering call.
  InstallRuntime();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto service = NewTestService(true, [&](FakeInstaller& installer) {
    installer.download_embedding = [released](const base::Ctx&) {
      released.wait();
      return base::Ok();
    };
  });
  std::promise<std::thread::id> told;
  // Registered while the download is still blocked, so the callback must be kept for later. If the
  // promise were released first, it might run on this thread and the comparison of thread ids
  // below would fail by chance.
  service->OnEmbeddingModelReady([&] { told.set_value(std::this_thread::get_id()); });
  release.set_value();
  auto on = told.get_future();
  ASSERT_EQ(on.wait_for(60s), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  bool at_once = false;
  // A plain bool without any waiting is enough, because the callback must have run before
  // OnEmbeddingModelReady returns.
  service->OnEmbeddingModelReady([&] { at_once = true; });
  EXPECT_TRUE(at_once);

  auto failing = NewTestService(true, [](FakeInstaller& installer) {
    installer.download_embedding = [](const base::Ctx&) { return base::Fail("hub unreachable"); };
  });
  bool called = false;
  failing->OnEmbeddingModelReady([&] { called = true; });
  // Without the join the next check could pass merely because the failing step had not finished
  // yet.
  failing->Cleanup();  // joins the step
  EXPECT_FALSE(called);
  // Registering after the failure and the cleanup must stay silent too; the callback is neither
  // run at once nor kept for later.
  failing->OnEmbeddingModelReady([&] { called = true; });
  EXPECT_FALSE(called);
}

// --- sizing contexts and threads ---

TEST(ContextSizeTest, TheSmallestOfTheDefaultTheTrainedContextAndWhatMemoryHolds) {
  constexpr int64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    ContextSizeInputs in;
    uint32_t want;
    const char* reason;  // the start of it
  };
  // Two rows worked through: with 10 MiB available, half is 5 MiB, which at 1 MiB a position holds
  // 5 positions, so the floor lifts the size to 512. With a trained context of 256 the same floor
  // must not raise the size above what the model was trained on, so it stays 256. When the
  // available memory is 0, meaning unknown, the memory rule is skipped even though the cost per
  // position is known.
  const Case cases[] = {
      {"nothing known", {.wanted = 16384}, 16384, "the default"},
      {"a longer trained context", {.wanted = 16384, .trained = 131072}, 16384, "the default"},
      {"a shorter trained context", {.wanted = 16384, .trained = 4096}, 4096, "the model's trained context"},
      // 4096 positions at 32 KiB are 128 MiB: fits in half of 512 MiB.
      {"the cache fits", {.wanted = 16384, .trained = 4096, .kv_bytes_per_token = 32768, .available_bytes = 512 * kMiB},
       4096, "the model's trained context"},
      // Half of 100 MiB holds 1600 positions, rounded down to 1536.
      {"the cache does not fit",
       {.wanted = 16384, .trained = 4096, .kv_bytes_per_token = 32768, .available_bytes = 100 * kMiB}, 1536,
       "its cache of 32 KiB a position must fit in half of the 100 MiB available"},
      {"never below 512", {.wanted = 16384, .kv_bytes_per_token = 1 << 20, .available_bytes = 10 * kMiB}, 512, "its cache"},
      {"a trained context below 512 stays", {.wanted = 16384, .trained = 256, .kv_bytes_per_token = 1 << 20,
                                             .available_bytes = 10 * kMiB}, 256, "its cache"},
      {"memory unknown", {.wanted = 16384, .kv_bytes_per_token = 1 << 20}, 16384, "the default"},
      {"a forced size wins", {.wanted = 16384, .forced = 40000, .trained = 4096, .kv_bytes_per_token = 1 << 20,
                              .available_bytes = 10 * kMiB}, 40000, "set in the settings"},
  };
  for (const Case& c : cases) {
    ContextSizeChoice got = ChooseContextSize(c.in);
    EXPECT_EQ(got.size, c.want) << c.name;
    // Only the start is compared, since the reason for a memory-bound size goes on with figures
    // that most of these rows do not spell out.
    EXPECT_THAT(got.reason, ::testing::StartsWith(c.reason)) << c.name;
  }
}

// With no setting the result is the smaller of cores and cap, and never 0: a machine reporting no
// cores gets one thread. A setting wins in both directions, 12 above the cap of 8 and 1 below the
// two cores present.
TEST(ContextSizeTest, ThreadsArePhysicalCoresCappedUnlessSet) {
  EXPECT_EQ(ChooseThreads(16, 8, 0), 8);
  EXPECT_EQ(ChooseThreads(6, 8, 0), 6);
  EXPECT_EQ(ChooseThreads(16, 4, 0), 4);
  EXPECT_EQ(ChooseThreads(0, 8, 0), 1);
  EXPECT_EQ(ChooseThreads(16, 8, 12), 12);
  EXPECT_EQ(ChooseThreads(2, 8, 1), 1);
}

// Checks the sizing rules end to end: the choice has to reach the native context and the log line,
// not only the function that computes it.
TEST_F(ServiceTest, TheChatContextFollowsTheModelAndTheMemoryAndIsLogged) {
  InstallRuntime();
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "chat.gguf", {.script = kScript, .context_length = 4096}));
  struct Case {
    const char* name;
    uint32_t forced;
    int64_t available;
    uint32_t want;
    std::string log;
  };
  // One byte of available memory, and not zero, because zero means unknown and would switch the
  // memory rule off. Half of one byte holds no position at all, so the floor of 512 applies. The
  // third row has the same single byte but a forced size, which ignores memory.
  const Case cases[] = {
      {"the trained context", 0, int64_t{8} << 30, 4096, "📐 Chat context: 4096 positions (the model's trained context; trained 4096, 2 threads)"},
      {"memory holds less", 0, 1, 512, "📐 Chat context: 512 positions (its cache of "},
      {"forced", 1024, 1, 1024, "📐 Chat context: 1024 positions (set in the settings; trained 4096, 2 threads)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The memory function captures the table row by reference; that holds because the service
    // lives only for this turn of the loop.
    auto service = NewService({.installer = std::make_unique<FakeInstaller>(home_.path()),
                               .initialize_in_background = false,
                               .chat_threads = 2,
                               .context_size = c.forced,
                               .available_memory = [&] { return c.available; }});
    testkit::LogCapture log;
    ASSERT_TRUE(service->LoadChatModel((Models() / "chat.gguf").string()));
    uint32_t size = 0;
    std::pair<int32_t, int32_t> threads;
    // The handles are valid only under the chat lock, so the numbers are copied out and compared
    // after it is released. The second element of the tuple is the context.
    service->WithChatLock([&] {
      auto context = std::get<1>(service->GetChatResourcesUnsafe());
      size = llama::NCtx(context);
      threads = {llama::NThreads(context), llama::NThreadsBatch(context)};
    });
    EXPECT_EQ(size, c.want);
    // A prompt decodes on the batch threads: the setting reaches both.
    EXPECT_EQ(threads, std::make_pair(2, 2));
    EXPECT_THAT(log.messages(), Contains(StartsWith(c.log)));
  }
}

// --- choosing the chat model ---

TEST(ChatModelScoreTest, SumsOneRowOfEachGroup) {
  // Each file gets one size score plus at most one score each for its quantisation, for "chat" or
  // "instruct" in its name, and for its model family; the table writes the sums out in that order.
  struct Case {
    std::string name;
    uint64_t mib;
    int score;
  };
  // The first row reads as 50 for 2500 MiB, 20 for q4, 30 for "instruct" and 150 for the qwen
  // name, 250 in all. The sizes sit at the steps: 999 MiB gives 10 and 1000 gives 25, 3999 gives
  // 50 and 4000 gives 100. A name that matches nothing still gets its size score, so an unknown
  // model remains a candidate.
  const std::vector<Case> cases = {
      {"qwen3-4b-instruct-q4_k_m.gguf", 2500, 50 + 20 + 30 + 150},
      {"nemotron-orchestrator-8b-q4_k_m.gguf", 5000, 100 + 20 + 250},
      {"openthinker-7b-q8_0.gguf", 999, 10 + 50 + 200},
      {"mistral-7b-chat-q6_k.gguf", 1000, 25 + 40 + 30 + 80},
      {"llama-3-q5_k_m.gguf", 3999, 50 + 30 + 100},
      // Within a group the first matching row counts, never two.
      {"q8-q4-llama-mistral.gguf", 4000, 100 + 50 + 100},
      {"plain.gguf", 0, 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScoreChatModel(c.name, c.mib * 1048576), c.score) << c.name;
  }
  // Sizes round down to whole MiB.
  EXPECT_EQ(ScoreChatModel("x.gguf", 4000ull * 1048576 - 1), 50);
}

// No runtime is installed here and the files hold no model data: choosing and listing work from
// names, sizes and file kinds alone.
TEST_F(ServiceTest, SelectsTheBestChatModelFileOfTheFolder) {
  struct File {
    std::string name;
    uint64_t mib;
  };
  struct Case {
    std::string label;
    std::vector<File> files;
    std::string chosen;  // empty: no candidate
    std::vector<std::string> listed;
  };
  // Choosing and listing differ on purpose. The vision, projector and embedding files are listed
  // but cannot be chosen, so a folder holding nothing else gives a list of three and no choice. In
  // the tie both files score 10 for their size alone, and the name decides, not the order in which
  // they were written.
  const std::vector<Case> cases = {
      {"higher score wins",
       {{"qwen3-4b-instruct-q4_k_m.gguf", 2500}, {"nemotron-orchestrator-8b-q4_k_m.gguf", 5000}},
       "nemotron-orchestrator-8b-q4_k_m.gguf",
       {"nemotron-orchestrator-8b-q4_k_m.gguf", "qwen3-4b-instruct-q4_k_m.gguf"}},
      {"equal scores: first by name", {{"b-model.gguf", 10}, {"a-model.gguf", 10}}, "a-model.gguf",
       {"a-model.gguf", "b-model.gguf"}},
      {"vision, projector and embedding files are no chat models",
       {{"qwen3-vl-4b-instruct-q4_k_m.gguf", 1}, {"mmproj-f16.gguf", 1}, {"granite-embedding-107m.gguf", 1}},
       "",
       {"granite-embedding-107m.gguf", "mmproj-f16.gguf", "qwen3-vl-4b-instruct-q4_k_m.gguf"}},
      {"upper-case ending counts, a running download does not",
       {{"MODEL.GGUF", 1}, {"qwen3-8b-q8.gguf.tmp", 6000}},
       "MODEL.GGUF",
       {"MODEL.GGUF"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Files of the previous row must go, or a better-scoring one left behind would win this row
    // too.
    fs::remove_all(Models());
    fs::create_directories(Models());
    for (const auto& f : c.files) {
      std::ofstream(Models() / f.name).put('x');
      fs::resize_file(Models() / f.name, f.mib * 1048576);  // sparse: no disk used
    }
    fs::create_directories(Models() / "folder.gguf");  // folders never count

    auto service = NewTestService();
    auto chosen = service->SelectBestModel();
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen);
      // The error names the folder that was searched; the same text returns later as the tail of
      // the load error "failed to auto-select model: ...".
      EXPECT_EQ(chosen.error().message(), "no GGUF models found in " + Models().string());
    } else {
      ASSERT_TRUE(chosen) << chosen.error().message();
      EXPECT_EQ(*chosen, (Models() / c.chosen).string());
    }
    auto listed = service->GetAvailableModels();
    ASSERT_TRUE(listed);
    std::vector<std::string> expected;
    // The listing gives full paths in name order and keeps the letter case of the file, so the
    // expected list is built from the folder path and compared as a whole.
    for (const auto& name : c.listed) expected.push_back((Models() / name).string());
    EXPECT_EQ(*listed, expected);
  }
}

// Listing only reads and must leave a missing folder missing, while choosing a model creates it,
// even when the choice itself then fails.
TEST_F(ServiceTest, AMissingModelsFolderListsNothingAndIsCreatedForTheChoice) {
  auto service = NewTestService();
  auto listed = service->GetAvailableModels();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_FALSE(fs::exists(Models()));

  EXPECT_FALSE(service->SelectBestModel());
  ASSERT_TRUE(fs::is_directory(Models()));
  // The mask keeps the nine permission bits for owner, group and others and drops any special bits
  // the file system may add. A newly created folder must be open to its owner alone.
  EXPECT_EQ(fs::status(Models()).permissions() & fs::perms::all, fs::perms(0700));
  // Widens the rights to show that a later choice leaves an existing folder as the user set it,
  // instead of resetting it to 0700.
  fs::permissions(Models(), fs::perms(0755));
  EXPECT_FALSE(service->SelectBestModel());
  EXPECT_EQ(fs::status(Models()).permissions() & fs::perms::all, fs::perms(0755));
}

// --- tool calls in model output ---

TEST(ParseToolCallsTest, ReadsBlocksIntoCalls) {
  struct Case {
    std::string label;
    std::string output;
    std::string text;
    std::vector<std::pair<std::string, std::string>> calls;  // name, arguments
    bool has_tools;
  };
  // Arguments given as an object are written anew, so keys are sorted, spaces go and 2.50 becomes
  // 2.5; arguments given as a string are passed through untouched, which is why the space in {"q":
  // "x"} survives. Missing, null and empty arguments become an empty object, so a caller can parse
  // them as JSON in each of these cases. A tagged block with an unusable name yields no call but
  // still sets has_tools, unlike an unfinished native block.
  const std::vector<Case> cases = {
      {"text before a call; arguments with sorted keys",
       "Sure. <tool_call>{\"name\": \"get_time\", \"arguments\": {\"zone\": \"UTC\", \"a\": 1}}</tool_call>",
       "Sure.",
       {{"get_time", R"({"a":1,"zone":"UTC"})"}},
       true},
      {"no block", "  just text \n", "just text", {}, false},
      {"a name that is no text skips the block", "Hi <tool_call>{\"name\": 3, \"arguments\": {}}</tool_call>", "Hi",
       {}, true},
      {"arguments as a string holding JSON",
       "<tool_call>{\"name\": \"f\", \"arguments\": \"{\\\"q\\\": \\\"x\\\"}\"}</tool_call>",
       "",
       {{"f", R"({"q": "x"})"}},
       true},
      {"missing, null and empty arguments",
       "<tool_call>{\"name\": \"a\"}</tool_call><tool_call>{\"name\": \"b\", \"arguments\": null}</tool_call>"
       "<tool_call>{\"name\": \"c\", \"arguments\": \"\"}</tool_call>",
       "",
       {{"a", "{}"}, {"b", "{}"}, {"c", "{}"}},
       true},
      {"other values keep their JSON text; nested objects sorted too",
       "<tool_call>{\"name\": \"n\", \"arguments\": [1, true]}</tool_call>"
       "<tool_call>{\"name\": \"o\", \"arguments\": {\"z\": {\"y\": 2.50, \"b\": null}}}</tool_call>",
       "",
       {{"n", "[1,true]"}, {"o", R"({"z":{"b":null,"y":2.5}})"}},
       true},
      {"the default model's native form; its arguments become texts",
       "Let me look. <start_function_call>call:web_search{query:<escape>zebras, plains<escape>,max:5}"
       "<end_function_call><start_function_call>call:get_time{}<end_function_call>",
       "Let me look.",
       {{"web_search", R"({"max":"5","query":"zebras, plains"})"}, {"get_time", "{}"}},
       true},
      {"a native block cut open claims no call", "Let me look. <start_function_call>call:web_search{query:<esc",
       "Let me look. <start_function_call>call:web_search{query:<esc", {}, false},
      {"a plain answer in another parsed form stays text", R"({"name": "calculator", "parameters": {"x": 1}})",
       R"({"name": "calculator", "parameters": {"x": 1}})", {}, false},
  };
  // The ids are freshly made for each call, so only their shape can be checked: "call_" and eight
  // lower-case hex digits.
  const std::regex id("call_[0-9a-f]{8}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ParsedToolCalls parsed = ParseToolCalls(c.output);
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_EQ(parsed.has_tools, c.has_tools);
    // An ASSERT, because the loop below indexes the parsed calls by the expected count.
    ASSERT_EQ(parsed.calls.size(), c.calls.size());
    for (size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(parsed.calls[i].Name, c.calls[i].first);
      EXPECT_EQ(parsed.calls[i].Arguments, c.calls[i].second);
      EXPECT_TRUE(std::regex_match(parsed.calls[i].ID, id)) << parsed.calls[i].ID;
    }
  }
  // Two calls with the same name and arguments still need different ids, since a tool's answer
  // names its call by id alone.
  const auto twice = ParseToolCalls("<tool_call>{\"name\": \"a\"}</tool_call><tool_call>{\"name\": \"a\"}</tool_call>");
  ASSERT_EQ(twice.calls.size(), 2u);
  EXPECT_NE(twice.calls[0].ID, twice.calls[1].ID);
}

TEST(MessagesToOrvaneTest, KeepsKnownRolesAndOrdersParts) {
  // The rows cover a known role, an unknown one, an assistant turn that consists only of a call,
  // and a tool result with and without the id of the call it answers.
  const auto out = MessagesToOrvane({
      {.role = "system", .content = "be brief"},
      {.role = "narrator", .content = "odd role"},
      {.role = "assistant", .content = "", .tool_calls = {{.ID = "c1", .Name = "f", .Arguments = "{}"}}},
      {.role = "tool", .content = "42", .tool_call_id = "c1"},
      {.role = "tool", .content = "orphan"},
  });
  ASSERT_EQ(out.size(), 5u);
  EXPECT_EQ(out[0].role, "system");
  EXPECT_EQ(out[1].role, "user");
  ASSERT_EQ(out[2].content.size(), 1u);  // no empty text part
  const auto* call = AsMessagePart<ToolCallPart>(out[2].content[0]);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->tool_call_id, "c1");
  EXPECT_EQ(call->tool_name, "f");
  EXPECT_EQ(call->input, "{}");
  // A tool result that names its call is carried twice: first as plain text, then as a result part
  // with the call's id. The order is part of the check, as the two parts are read by position.
  ASSERT_EQ(out[3].content.size(), 2u);
  EXPECT_EQ(AsMessagePart<TextPart>(out[3].content[0])->text, "42");
  const auto* result = AsMessagePart<ToolResultPart>(out[3].content[1]);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->tool_call_id, "c1");
  EXPECT_EQ(std::get<ToolResultOutputContentText>(*result->output).text, "42");
  EXPECT_EQ(out[4].content.size(), 1u);  // a result part needs the call's id
}

// --- loading ---

TEST_F(ServiceTest, LoadsTheChosenModelAndReplacesItOnReload) {
  // An empty path must pick llama-chat-q8.gguf: its name earns points for "chat", for q8 and for
  // llama, while other.gguf scores for its size alone.
  InstallRuntime();
  WriteChatModel("llama-chat-q8.gguf");
  WriteChatModel("other.gguf", {" Something", " else"});
  auto service = NewTestService();
  EXPECT_FALSE(service->IsChatModelLoaded());
  EXPECT_EQ(service->GetLoadedChatModel(), "");

  testkit::LogCapture logs;
  ASSERT_TRUE(service->LoadChatModel(""));
  EXPECT_TRUE(service->IsChatModelLoaded());
  EXPECT_EQ(service->GetLoadedChatModel(), (Models() / "llama-chat-q8.gguf").string());
  EXPECT_NE(service->GetChatSampler(), nullptr);
  // value_or turns a failed generation into "?", so an error shows up as a text mismatch instead
  // of an access to an empty result.
  EXPECT_EQ(service->Generate("hi", 100).value_or("?"), kAnswer);

  ASSERT_TRUE(service->LoadChatModel((Models() / "other.gguf").string()));
  EXPECT_EQ(service->GetLoadedChatModel(), (Models() / "other.gguf").string());
  EXPECT_EQ(service->Generate("hi", 100).value_or("?"), " Something else");
  // Checks that these lines are among those logged; other lines may appear between them, and their
  // order is not tested.
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({
                                   "🤖 Auto-selected chat model: " + (Models() / "llama-chat-q8.gguf").string(),
                                   std::string("📥 Loading chat model: llama-chat-q8.gguf"),
                                   std::string("✅ Chat model loaded successfully: llama-chat-q8.gguf"),
                                   std::string("♻️  Unloading previous chat model..."),
                                   std::string("✅ Chat model loaded successfully: other.gguf"),
                               }));
}

// The slot's fate depends on when a load fails: a missing file is noticed before the old model is
// touched, while a file that cannot be read as a model fails only after the old one has been
// freed.
TEST_F(ServiceTest, FailedLoadsSayWhyAndLeaveTheSlotAsTheyFoundIt) {
  auto service = LoadedService();
  const std::string loaded = (Models() / "chat.gguf").string();

  // A missing file leaves the loaded model in place.
  const std::string missing = (Models() / "missing.gguf").string();
  auto st = service->LoadChatModel(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "model file not found: " + missing);
  EXPECT_TRUE(service->IsChatModelLoaded());
  EXPECT_EQ(service->Generate("hi", 100).value_or("?"), kAnswer);

  // A file that is no model frees the previous one first.
  std::ofstream(Models() / "broken.gguf") << "not a model";
  st = service->LoadChatModel((Models() / "broken.gguf").string());
  // The failure leaves no model but still reports the old file name, so GetLoadedChatModel alone
  // does not tell whether a model is loaded; IsChatModelLoaded does.
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("failed to load model from file: "));
  EXPECT_FALSE(service->IsChatModelLoaded());
  EXPECT_EQ(service->GetChatSampler(), nullptr);
  EXPECT_EQ(service->GetLoadedChatModel(), loaded);  // set only by a load that completes
  auto generated = service->Generate("hi", 10);
  ASSERT_FALSE(generated);
  EXPECT_EQ(generated.error().message(), "chat model not loaded");
}

TEST_F(ServiceTest, LoadsFailWithoutARuntimeAndAnEmptyFolderHasNoChoice) {
  // The libraries are brought up before a model is chosen, so the first load complains about the
  // runtime and not about the missing models.
  auto service = NewTestService();
  auto st = service->LoadChatModel("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to initialize library: llama.cpp library not found in " + Bin().string() +
                                      ". Please run installer first");

  // The same service is used on purpose: a failed initialisation is not remembered, and the next
  // load tries again and gets as far as choosing a model.
  InstallRuntime();
  st = service->LoadChatModel("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to auto-select model: no GGUF models found in " + Models().string());
  st = service->LoadEmbeddingModel("");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no embedding models available");
}

TEST_F(ServiceTest, LoadsTheEmbeddingSlot) {
  InstallRuntime();
  ASSERT_TRUE(t::WriteBertEmbedder(Models() / "granite-embedding.gguf", {}));
  auto installer = std::make_unique<FakeInstaller>(home_.path());
  // Pairs a catalog name with a differently named file, so the test can tell the two apart: the
  // log line must show the catalog name, while the slot reports the path of the file.
  installer->embedding_models = {
      {.name = "granite-embedding-107m-multilingual-q6_k_l", .filename = "granite-embedding.gguf"}};
  auto service = NewService(
      {.installer = std::move(installer), .initialize_in_background = false, .embedding_threads = 3});
  testkit::LogCapture logs;
  ASSERT_TRUE(service->LoadEmbeddingModel(""));
  EXPECT_TRUE(service->IsEmbeddingModelLoaded());
  // Every embedded text is one batch, so the setting has to reach the batch threads.
  const auto context = service->GetEmbeddingContext();
  EXPECT_EQ(std::make_pair(llama::NThreads(context), llama::NThreadsBatch(context)), std::make_pair(3, 3));
  EXPECT_EQ(service->GetLoadedEmbeddingModel(), (Models() / "granite-embedding.gguf").string());
  EXPECT_THAT(logs.messages(),
              ::testing::Contains("🤖 Auto-selected embedding model: granite-embedding-107m-multilingual-q6_k_l"));
  // As in the chat slot, a missing file is found out before the loaded model is given up.
  auto st = service->LoadEmbeddingModel((Models() / "gone.gguf").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "embedding model file not found: " + (Models() / "gone.gguf").string());
  EXPECT_TRUE(service->IsEmbeddingModelLoaded());
}

// --- generation ---

TEST_F(ServiceTest, GenerateFollowsTheModelToItsEnd) {
  auto service = LoadedService();
  struct Case {
    std::string label;
    std::string prompt;
    int32_t max_tokens;
    std::string text;
  };
  // The limit counts tokens, here one per piece, so 2 gives " The quick". The repeated first row
  // would fail if positions of the previous run stayed in the context. A limit of zero or less is
  // a successful empty answer, not an error.
  const std::vector<Case> cases = {
      {"whole answer", "Tell me something", 100, std::string(kAnswer)},
      {"same again: the context starts empty", "Tell me something", 100, std::string(kAnswer)},
      {"token limit", "Tell me something", 2, " The quick"},
      {"zero decodes nothing", "Tell me something", 0, ""},
      {"negative decodes nothing", "Tell me something", -5, ""},
      // More tokens than one batch of the chat context takes (byte tokens: one a character).
      {"prompt longer than a batch", std::string(5000, 'w'), 100, std::string(kAnswer)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto text = service->Generate(c.prompt, c.max_tokens);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
  // Past the context's 16384 positions.
  auto too_long = service->Generate(std::string(20000, 'w'), 10);
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(), ::testing::StartsWith("failed to decode prompt batch "));
  // The explicit length keeps the zero byte inside the string; built from the literal alone it
  // would end after "a" and generate normally. A prompt with such a byte is refused.
  auto nul = service->Generate(std::string("a\0b", 3), 10);
  ASSERT_FALSE(nul);
}

// A damaged vocabulary makes the runtime throw from inside llama_tokenize: each way of
// generating answers with the error, the model is unloaded, and the service goes on.
TEST_F(ServiceTest, AModelTheRuntimeThrowsOnIsUnloadedAndTheServiceGoesOn) {
  InstallRuntime();
  WriteChatModel("damaged.gguf");
  // Removes the token for the byte "z", which "zebras" in each prompt below needs. The file still
  // loads, so the damage shows only once a prompt is tokenized.
  ASSERT_TRUE(t::DropByteToken(Models() / "damaged.gguf", 'z'));
  WriteChatModel("chat.gguf");
  auto service = NewTestService();
  const std::string damaged = (Models() / "damaged.gguf").string();
  struct Case {
    std::string label;
    std::function<base::Status()> generate;
  };
  // The three calls return different types; each lambda reduces its own to a plain status so that
  // one set of checks serves them all.
  const std::vector<Case> cases = {
      {"Generate",
       [&]() -> base::Status {
         auto got = service->Generate("Tell me about zebras", 10);
         if (got) return base::Ok();
         return base::Fail(got.error());
       }},
      {"GenerateStream",
       [&] {
         return service->GenerateStream(base::Ctx::Background(), "Tell me about zebras", 10,
                                        [](std::string_view) { return true; });
       }},
      {"GenerateWithTools",
       [&]() -> base::Status {
         auto got = service->GenerateWithTools(base::Ctx::Background(), {{.role = "user", .content = "zebras"}}, {}, 10);
         if (got) return base::Ok();
         return base::Fail(got.error());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each round has to load again, because the fault in the round before has unloaded the model.
    ASSERT_TRUE(service->LoadChatModel(damaged));
    testkit::LogCapture log;
    base::Status st = c.generate();
    ASSERT_FALSE(st);
    // The error's text gains a prefix on the way out, but its kind must survive, since callers
    // recognise a runtime fault by kind and not by wording.
    EXPECT_TRUE(st.error().Is(llama::kErrRuntimeFault));
    EXPECT_THAT(st.error().message(),
                ::testing::StartsWith("chat model unloaded after a runtime fault: failed to tokenize prompt: "
                                      "llama.cpp runtime fault in llama_tokenize: "));
    EXPECT_FALSE(service->IsChatModelLoaded());
    // Here the path is cleared together with the model, unlike after a failed load, where the old
    // path remains.
    EXPECT_EQ(service->GetLoadedChatModel(), "");
    EXPECT_THAT(log.messages(), ::testing::Contains(::testing::StartsWith("⚠️  Unloading chat model " + damaged)));
    auto after = service->Generate("Tell me something", 10);
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "chat model not loaded");
  }
  // The fault costs the slot its model but not the runtime: the same service can load a sound file
  // and generate without being started again.
  ASSERT_TRUE(service->LoadChatModel((Models() / "chat.gguf").string()));
  auto text = service->Generate("Tell me something", 100);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, kAnswer);
}

TEST_F(ServiceTest, APromptLargerThanTheFormatBufferIsFormattedWhole) {
  InstallRuntime();
  // Pieces that merge into ever longer tokens, so a huge prompt stays a few tokens.
  std::vector<std::string> script = {"a", "b"};
  // Doubles the piece from 2 to 64 bytes, adding six pieces to "a" and "b". Merged up to 64 bytes
  // a token, the 80000 bytes below come to about 1250 tokens; at one token a byte they would not
  // fit the context of 16384 positions.
  for (std::string piece = "ab"; piece.size() <= 64; piece += piece) script.push_back(piece);
  WriteChatModel("merge.gguf", script);
  auto service = NewTestService();
  ASSERT_TRUE(service->LoadChatModel((Models() / "merge.gguf").string()));

  std::string prompt;
  for (int i = 0; i < 40000; ++i) prompt += "ab";  // 80000 bytes
  std::string pieces;
  ASSERT_TRUE(service->GenerateStream(base::Ctx::Background(), prompt, 3, [&](std::string_view piece) {
    pieces += piece;
    return true;
  }));
  // Three tokens of the script are "a", "b" and "ab", which join to "abab". Getting there shows
  // that the large prompt was formatted and decoded.
  EXPECT_EQ(pieces, "abab");
}

// The runtime's own formatter knows a fixed set of template styles and answers a negative
// count for a model template it cannot place; that must fail the call, not size a prompt.
TEST_F(ServiceTest, ATemplateTheFormatterCannotPlaceFailsThePlainPrompt) {
  InstallRuntime();
  // The file loads normally; the template is looked at only when a prompt is formatted, so the
  // error belongs to the generation and not to the load.
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "odd.gguf",
                                        {.script = kScript, .chat_template = "{{ no style the formatter knows }}"}));
  auto service = NewTestService();
  ASSERT_TRUE(service->LoadChatModel((Models() / "odd.gguf").string()));

  auto text = service->Generate("hi", 10);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "failed to apply chat template: formatter returned -1");
  std::vector<std::string> pieces;
  auto st = service->GenerateStream(base::Ctx::Background(), "hi", 10, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to apply chat template: formatter returned -1");
  // The template is applied before anything is decoded, so the callback must not have been called.
  EXPECT_TRUE(pieces.empty());
}

// Pieces are read into a small buffer first; a longer one is read again at the size the
// runtime asks for, and must arrive whole, not cut or dropped.
TEST_F(ServiceTest, PiecesLongerThanThePieceBufferArriveWhole) {
  InstallRuntime();
  std::string wide;  // two-byte characters, so a cut would also break the text
  while (wide.size() < 1000) wide += "\u00e4";
  // The pieces range from one byte to 1000, with 256 and 257 side by side, so short and long reads
  // alternate within one answer; the short "." after the long ones shows that nothing of a longer
  // piece is left over.
  const std::vector<std::string> script = {" Start", std::string(256, 'a'), std::string(257, 'b'), wide, "."};
  WriteChatModel("long.gguf", script);
  auto service = NewTestService();
  ASSERT_TRUE(service->LoadChatModel((Models() / "long.gguf").string()));

  std::vector<std::string> pieces;
  ASSERT_TRUE(service->GenerateStream(base::Ctx::Background(), "go", 100, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  }));
  // Comparing the list and not just the joined text also catches a piece that arrives split in
  // two.
  EXPECT_EQ(pieces, script);
  std::string whole;
  for (const auto& piece : script) whole += piece;
  EXPECT_EQ(service->Generate("go", 100).value_or("?"), whole);
}

// There are two ways to end a stream early, with different outcomes: a false answer from the
// callback is success, while an ended context is an error.
TEST_F(ServiceTest, StreamingStopsOnRequestAndOnCancellation) {
  auto service = LoadedService();
  std::vector<std::string> pieces;
  auto collect = [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  };

  ASSERT_TRUE(service->GenerateStream(base::Ctx::Background(), "go", 100, collect));
  EXPECT_EQ(pieces, kScript);

  pieces.clear();
  ASSERT_TRUE(service->GenerateStream(base::Ctx::Background(), "go", 100, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return false;
  }));
  // The piece for which the callback answers false has already been delivered, so exactly one
  // arrives.
  EXPECT_THAT(pieces, ElementsAre(" The"));

  pieces.clear();
  auto [cancelled, cancel] = base::WithCancel(base::Ctx::Background());
  cancel();
  // The context is tested before the first piece is handed out, so a stream that starts cancelled
  // delivers nothing.
  auto st = service->GenerateStream(cancelled, "go", 100, collect);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  EXPECT_TRUE(pieces.empty());

  // The context is tested between tokens: the piece in hand is delivered first.
  auto [ctx, stop] = base::WithCancel(base::Ctx::Background());
  st = service->GenerateStream(ctx, "go", 100, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    // The callback keeps answering true after cancelling, so only the context can end the stream;
    // the error below proves that it did.
    if (pieces.size() == 2) stop();
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrCanceled));
  EXPECT_THAT(pieces, ElementsAre(" The", " quick"));
}

// --- generation over a conversation with tools ---

const std::vector<std::string> kToolScript = {
    "Sure.", " <tool_call>", R"({"name":"get_time","arguments":{"zone":"UTC","a":1}})", "</tool_call>"};
// The parameters are a JSON schema; its "type" of "object" is read back through a template further
// down.
const std::vector<Tool> kTimeTool = {{.name = "get_time",
                                      .description = "The time in a zone",
                                      .parameters = {{"type", "object"}, {"properties", base::Json::object()}}}};
const std::vector<Message> kAskTime = {{.role = "user", .content = "What time is it?"}};

TEST_F(ServiceTest, TheToolsVariantsReadCallsFromTheAnswer) {
  InstallRuntime();
  WriteChatModel("tools.gguf", kToolScript);  // no template of its own: the universal ChatML one
  auto service = NewTestService();
  // Called before any load: the empty slot is reported as such, with the same text that plain
  // generation gives.
  const auto not_loaded = service->GenerateWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100);
  ASSERT_FALSE(not_loaded);
  EXPECT_EQ(not_loaded.error().message(), "chat model not loaded");
  ASSERT_TRUE(service->LoadChatModel((Models() / "tools.gguf").string()));

  auto with_tools = service->GenerateWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100);
  ASSERT_TRUE(with_tools) << with_tools.error().message();
  // The text is what precedes the block, trimmed; the space that starts the " <tool_call>" piece
  // is gone.
  EXPECT_EQ(with_tools->text, "Sure.");
  EXPECT_TRUE(with_tools->has_tools);
  ASSERT_EQ(with_tools->tool_calls.size(), 1u);
  EXPECT_EQ(with_tools->tool_calls[0].Name, "get_time");
  EXPECT_EQ(with_tools->tool_calls[0].Arguments, R"({"a":1,"zone":"UTC"})");
  EXPECT_TRUE(std::regex_match(with_tools->tool_calls[0].ID, std::regex("call_[0-9a-f]{8}")));

  // Without tools the answer is text, block and all.
  auto without = service->GenerateWithTools(base::Ctx::Background(), kAskTime, {}, 100);
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_EQ(without->text, R"(Sure. <tool_call>{"name":"get_time","arguments":{"zone":"UTC","a":1}}</tool_call>)");
  EXPECT_TRUE(without->tool_calls.empty());
  EXPECT_FALSE(without->has_tools);

  // Streamed: every piece reaches the callback and the result is read from all of them.
  std::vector<std::string> pieces;
  auto streamed = service->GenerateStreamWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100,
                                                   [&](std::string_view piece) {
                                                     pieces.emplace_back(piece);
                                                     return true;
                                                   });
  ASSERT_TRUE(streamed) << streamed.error().message();
  // The callback sees the raw output, tags and call text included; only the returned result has
  // the calls separated out. A caller showing pieces live must expect that markup.
  EXPECT_EQ(pieces, kToolScript);
  ASSERT_EQ(streamed->tool_calls.size(), 1u);
  EXPECT_EQ(streamed->tool_calls[0].Arguments, R"({"a":1,"zone":"UTC"})");

  // Stopped at the first piece: the result is that piece alone.
  pieces.clear();
  auto stopped = service->GenerateStreamWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100,
                                                  [&](std::string_view piece) {
                                                    pieces.emplace_back(piece);
                                                    return false;
                                                  });
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_THAT(pieces, ElementsAre("Sure."));
  EXPECT_EQ(stopped->text, "Sure.");
  EXPECT_TRUE(stopped->tool_calls.empty());
  EXPECT_FALSE(stopped->has_tools);

  // The token limit cuts the block open: no call, and none claimed.
  auto cut = service->GenerateWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 2);
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->text, "Sure. <tool_call>");
  EXPECT_FALSE(cut->has_tools);

  pieces.clear();
  auto [cancelled, cancel] = base::WithCancel(base::Ctx::Background());
  cancel();
  auto refused = service->GenerateStreamWithTools(cancelled, kAskTime, kTimeTool, 100, [&](std::string_view piece) {
    pieces.emplace_back(piece);
    return true;
  });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(base::kErrCanceled));
  EXPECT_TRUE(pieces.empty());
}

TEST_F(ServiceTest, TheDefaultModelsNativeCallsFireThroughTheToolsVariants) {
  // The call is spread over four pieces, with its argument split before the closing escape marker,
  // so it can be recognised only in the joined output and not piece by piece.
  const std::vector<std::string> script = {"Checking.", " <start_function_call>", "call:get_time{zone:<escape>UTC",
                                           "<escape>}", "<end_function_call>"};
  InstallRuntime();
  WriteChatModel("native.gguf", script);
  auto service = NewTestService();
  ASSERT_TRUE(service->LoadChatModel((Models() / "native.gguf").string()));

  auto plain = service->GenerateWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100);
  ASSERT_TRUE(plain) << plain.error().message();
  std::vector<std::string> pieces;
  auto streamed = service->GenerateStreamWithTools(base::Ctx::Background(), kAskTime, kTimeTool, 100,
                                                   [&](std::string_view piece) {
                                                     pieces.emplace_back(piece);
                                                     return true;
                                                   });
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(pieces, script);
  // Both results are checked by the same lines, so the streaming and the plain variant cannot
  // drift apart in how they read native calls.
  for (const GenerateResult* got : {&*plain, &*streamed}) {
    EXPECT_EQ(got->text, "Checking.");
    EXPECT_TRUE(got->has_tools);
    ASSERT_EQ(got->tool_calls.size(), 1u);
    EXPECT_EQ(got->tool_calls[0].Name, "get_time");
    EXPECT_EQ(got->tool_calls[0].Arguments, R"({"zone":"UTC"})");
    EXPECT_TRUE(std::regex_match(got->tool_calls[0].ID, std::regex("call_[0-9a-f]{8}")));
  }
}

TEST_F(ServiceTest, TheToolsVariantsRenderTheModelsOwnTemplate) {
  InstallRuntime();
  // A template that shows what it was given by failing with it.
  const std::string reveal =
      "{{ raise_exception(messages | length ~ ' ' ~ messages[0].role ~ ':' ~ messages[0].content ~ ' tools=' ~ "
      "(tools | default([]) | length) ~ ' ' ~ (tools[0].function.name if tools else '-') ~ ' ' ~ "
      "(tools[0].function.parameters.type if tools else '-') ~ ' prompt=' ~ add_generation_prompt) }}";
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "reveal.gguf", {.script = kScript, .chat_template = reveal}));
  auto service = NewTestService();
  ASSERT_TRUE(service->LoadChatModel((Models() / "reveal.gguf").string()));

  struct Case {
    std::string label;
    std::vector<Message> messages;
    std::vector<Tool> tools;
    std::string raised;  // the engine's message ends with it, after where it was raised
  };
  const std::vector<Case> cases = {
      {"tools", kAskTime, kTimeTool, "Jinja Exception: 1 user:What time is it? tools=1 get_time object prompt=True"},
      {"no tools; an unknown role becomes user", {{.role = "narrator", .content = "Once"}}, {},
       "Jinja Exception: 1 user:Once tools=0 - - prompt=True"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> pieces;
    auto result = service->GenerateStreamWithTools(base::Ctx::Background(), c.messages, c.tools, 100,
                                                   [&](std::string_view piece) {
                                                     pieces.emplace_back(piece);
                                                     return true;
                                                   });
    ASSERT_FALSE(result);
    // The engine puts the place of the error between the prefix and the raised text, so only the
    // two ends are compared.
    EXPECT_THAT(result.error().message(),
                ::testing::AllOf(::testing::StartsWith("failed to apply template: "), ::testing::EndsWith(c.raised)));
    EXPECT_TRUE(pieces.empty());
  }

  // A template the engine cannot parse fails the same way.
  ASSERT_TRUE(t::WriteScriptedChatModel(Models() / "broken.gguf", {.script = kScript, .chat_template = "{% if %}"}));
  ASSERT_TRUE(service->LoadChatModel((Models() / "broken.gguf").string()));
  auto broken = service->GenerateWithTools(base::Ctx::Background(), kAskTime, {}, 100);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), ::testing::StartsWith("failed to apply template: "));
}

// --- start-up and shutdown ---

TEST_F(ServiceTest, BackgroundStartUpLoadsTheRuntimeAndTheBestChatModel) {
  InstallRuntime();
  WriteChatModel("qwen3-chat.gguf");
  testkit::LogCapture logs;
  // The text-model step reports success without writing anything, as it would for a model already
  // present. The embedding and vision steps stay unset and fail, which must not keep the chat
  // model from loading.
  auto service = NewTestService(true, [](FakeInstaller& i) {
    i.download_text = [](const base::Ctx&) { return base::Ok(); };
  });
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), 30s);
  ASSERT_TRUE(service->WaitForInitialization(ctx));
  // WaitForInitialization covers the libraries only; the model steps go on after it. Each outcome
  // is therefore awaited by its own log line, in whatever order they come.
  ASSERT_TRUE(logs.WaitFor("✅ Chat model loaded and ready!", 30s));
  ASSERT_TRUE(logs.WaitFor("⚠️  Failed to auto-download embedding model: no network in tests", 30s));
  ASSERT_TRUE(logs.WaitFor("⚠️  Failed to auto-download VL model: failed to download VL model: no network in tests", 30s));
  EXPECT_TRUE(service->IsChatModelLoaded());
  EXPECT_EQ(service->Generate("hi", 100).value_or("?"), kAnswer);
  EXPECT_THAT(logs.messages(), ::testing::IsSupersetOf({
                                   std::string("🚀 Initializing llama.cpp library in background..."),
                                   std::string("✅ llama.cpp is already installed"),
                                   "📚 Loading llama.cpp library from directory: " + Bin().string(),
                                   std::string("✅ llama.cpp library initialized successfully!"),
                                   std::string("📦 Checking text models..."),
                                   std::string("✅ Text model ready!"),
                                   std::string("✅ Found 1 model(s), auto-loading first model..."),
                               }));
  cancel();
}

// An installed runtime is still checked (and, when the check or update fails, kept):
// before, the installer ran only when the library was missing, so a changed pin never
// reached it.
TEST_F(ServiceTest, AnInstalledRuntimeIsCheckedAtEveryStartAndKeptWhenTheCheckFails) {
  InstallRuntime();
  for (bool check_fails : {false, true}) {
    SCOPED_TRACE(check_fails ? "check fails" : "check passes");
    // Atomic because the step runs on the background task while the test reads the count from its
    // own thread.
    std::atomic<int> checks = 0;
    testkit::LogCapture logs;
    auto service = NewTestService(true, [&](FakeInstaller& i) {
      i.install = [&, check_fails](const base::Ctx&) -> base::Status {
        ++checks;
        if (check_fails) return base::Fail("release server unreachable");
        return base::Ok();
      };
    });
    auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), 30s);
    // Must succeed in both rounds: a failing check is only a warning as long as an installed
    // runtime can be loaded.
    ASSERT_TRUE(service->WaitForInitialization(ctx));
    EXPECT_EQ(checks.load(), 1);
    if (check_fails) {
      EXPECT_THAT(logs.messages(),
                  Contains("⚠️  llama.cpp runtime not checked or updated, keeping the installed one: "
                           "release server unreachable"));
    }
    cancel();
    // Ends this round's background tasks before the next service starts on the same folder.
    service->Cleanup();
  }
}

TEST_F(ServiceTest, WithoutAnInstallerTheServiceKeepsItsRuntimeInTheHomeFolder) {
  InstallRuntime();
  WriteChatModel("chat.gguf");
  // Set before the service is made, since without an installer the service derives its folders
  // from the home folder.
  testkit::ScopedEnv home("HOME", home_.string());
  testkit::LogCapture logs;
  // The background start stays off because the real installer is in use here, and its steps would
  // try to download.
  auto service = NewService({.initialize_in_background = false, .chat_threads = 2});
  EXPECT_EQ(service->GetModelsDirectory(), Models().string());
  const auto specs = service->GetHardwareSpecs();
  ASSERT_NE(specs, nullptr);
  EXPECT_GT(specs->cpu_cores, 0);

  ASSERT_TRUE(service->LoadChatModel(""));
  EXPECT_EQ(service->GetLoadedChatModel(), (Models() / "chat.gguf").string());
  EXPECT_EQ(service->Generate("hi", 100).value_or("?"), kAnswer);
  EXPECT_THAT(logs.messages(), ::testing::Contains("📚 Loading llama.cpp library from directory: " + Bin().string()));

  // An installer that detected nothing gives no specs rather than failing.
  EXPECT_EQ(NewTestService()->GetHardwareSpecs(), nullptr);
}

TEST_F(ServiceTest, AFailedInstallationReleasesWaitersAndALaterLoadStillSucceeds) {
  testkit::LogCapture logs;
  // No runtime is linked into the folder and the install step is unset, so the background start
  // has to give up.
  auto service = NewTestService(true);  // installing fails: no network
  ASSERT_TRUE(logs.WaitFor("   llama.cpp features will not be available", 30s));
  EXPECT_THAT(logs.messages(), ::testing::Contains("⚠️  Failed to install llama.cpp: no network in tests"));

  // A start still under way holds its waiters until their own limits.
  auto [short_wait, cancel_short] = base::WithTimeout(base::Ctx::Background(), 50ms);
  // This service has no background start and so never gets an outcome, which stands in for a start
  // that is still running. The wait then ends by the caller's own limit of 50 ms, with a deadline
  // error.
  auto pending = NewTestService(false)->WaitForInitialization(short_wait);
  ASSERT_FALSE(pending);
  EXPECT_TRUE(pending.error().Is(base::kErrDeadlineExceeded));
  cancel_short();

  // Start-up must not sit out its time limits for a library that this start will not bring.
  auto [long_wait, cancel_long] = base::WithTimeout(base::Ctx::Background(), 30s);
  const auto start = std::chrono::steady_clock::now();
  auto st = service->WaitForInitialization(long_wait);
  ASSERT_FALSE(st);
  // The limit is 30 seconds, so returning within 5 shows that the known failure released the
  // waiter and not the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(st.error().message(), "llama.cpp library is not available: no network in tests");
  EXPECT_FALSE(st.error().Is(base::kErrDeadlineExceeded));

  // The user installs the runtime by other means; the next load initialises it, and from
  // then on waiting succeeds at once.
  InstallRuntime();
  WriteChatModel("chat.gguf");
  // A later load does not take the start's failure as final. Once it has brought the libraries up,
  // waiting stops returning the old error and reports ready.
  ASSERT_TRUE(service->LoadChatModel(""));
  EXPECT_TRUE(service->WaitForInitialization(long_wait));
  cancel_long();
}

TEST_F(ServiceTest, OnlyAnEmbeddingModelLeavesTheChatTaskWithoutAModel) {
  InstallRuntime();
  ASSERT_TRUE(t::WriteBertEmbedder(Models() / "bge-embed.gguf", {}));
  testkit::LogCapture logs;
  auto service = NewTestService(true);
  // The count comes from the listing, which includes embedding files, while the choice leaves them
  // out. That is why a found model is announced here and the load right after it fails for want of
  // one.
  ASSERT_TRUE(logs.WaitFor("✅ Found 1 model(s), auto-loading first model...", 30s));
  ASSERT_TRUE(logs.WaitFor("⚠️  Failed to auto-load chat model: failed to auto-select model: no GGUF models found in " +
                               Models().string(),
                           30s));
  EXPECT_FALSE(service->IsChatModelLoaded());
}

TEST_F(ServiceTest, CleanupEndsDownloadsFreesTheSlotsAndClosesTheService) {
  InstallRuntime();
  WriteChatModel("chat.gguf");
  std::atomic<bool> download_started = false;
  std::atomic<bool> download_ended = false;
  testkit::LogCapture logs;
  auto service = NewTestService(true, [&](FakeInstaller& i) {
    // A download that runs until the service's context ends, then reports success as a
    // download that finished just then would.
    i.download_embedding = [&](const base::Ctx& ctx) {
      download_started = true;
      // Blocks until the service's context ends. If Cleanup waited for the tasks without ending
      // their context first, the two would wait for each other forever.
      ctx.Wait();
      download_ended = true;
      return base::Ok();
    };
  });
  ASSERT_TRUE(logs.WaitFor("✅ Chat model loaded and ready!", 30s));
  while (!download_started) std::this_thread::sleep_for(1ms);

  service->Cleanup();
  // The flag is set after the wait inside the step, so seeing it here shows that Cleanup joined
  // the task and did not merely signal it.
  EXPECT_TRUE(download_ended);
  EXPECT_FALSE(service->IsChatModelLoaded());
  EXPECT_EQ(service->GetChatModel(), nullptr);
  EXPECT_EQ(service->GetChatSampler(), nullptr);
  EXPECT_THAT(logs.messages(), ::testing::Contains("✅ Service cleaned up"));

  // Closed: nothing brings the runtime back, and readiness stays as it was.
  auto st = service->LoadChatModel((Models() / "chat.gguf").string());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to initialize library: llama.cpp service is closed");
  EXPECT_FALSE(service->IsChatModelLoaded());
  EXPECT_TRUE(service->WaitForInitialization(base::Ctx::Background()));
}

TEST_F(ServiceTest, CleanupWaitsForARunningGeneration) {
  auto service = LoadedService();
  std::atomic<bool> generating = false;
  std::atomic<bool> cleaned = false;
  // Needs no lock: only the generating thread appends, and the test reads the pieces after joining
  // that thread.
  std::vector<std::string> pieces;
  std::thread generation([&] {
    ASSERT_TRUE(service->GenerateStream(base::Ctx::Background(), "go", 100, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      // Set from inside the first callback, when the generation is known to hold the chat lock, so
      // the Cleanup below is sure to meet a running generation.
      generating = true;
      // Give Cleanup every chance to run ahead; it must not.
      std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(cleaned);
      return true;
    }));
  });
  while (!generating) std::this_thread::sleep_for(1ms);
  service->Cleanup();
  // Set only once Cleanup has returned. With five pieces and a 5 ms pause for each, a Cleanup that
  // did not wait would set it while callbacks still check it.
  cleaned = true;
  generation.join();
  // The full answer arrives: Cleanup lets a running generation finish and does not cut it short.
  EXPECT_EQ(pieces, kScript);
  EXPECT_FALSE(service->IsChatModelLoaded());
}

TEST_F(ServiceTest, CleanupOfAServiceThatNeverStartedStillReports) {
  testkit::LogCapture logs;
  auto service = NewTestService();
  service->Cleanup();
  service->Cleanup();  // once only
  const auto messages = logs.messages();
  // Counts exact matches, so a second closing line from the repeated call would be noticed.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "✅ Service cleaned up"), 1);
}

}  // namespace
}  // namespace pelto::orvane::llamalib
