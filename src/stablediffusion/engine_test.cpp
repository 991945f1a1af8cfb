/*
 * Tests the engine's lifecycle against scripted servers and real shell processes. Initialize
 * returns nothing, so its outcome is read from the log, from the files left on disk and from the
 * requests the servers counted. Where timing matters, the work is held at a known point, by a
 * blocked probe, a named pipe or a stalled body, and the test acts while it is held. The test of
 * the options needs none of this and runs without the fixture.
 */
#include <signal.h>

#include <future>
#include <thread>

#include "builtin/settings.h"
#include "stablediffusion/testing/engine_fixture.h"

namespace pelto::stablediffusion {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using testkit::Reply;

// The initialisation's own lines: those that open with its status signs.
std::vector<std::string> StatusLines(const std::vector<std::string>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    // Indented progress lines such as "   Download progress: 0%" match no sign and drop out; the
    // order of the rest is kept.
    for (const char* sign : {"🚀", "✅ Stable Diffusion", "🔧", "⚠️", "   Stable", "📦", "❌", "⏳"}) {
      if (m.starts_with(sign)) {
        out.push_back(m);
        // Stops at the first match, so a message is taken once at most.
        break;
      }
    }
  }
  return out;
}

class Lifecycle : public EngineTest {
 protected:
  // A file at this path is enough for the engine to count the program as installed.
  void InstallProgram() {
    fs::create_directories(bin());
    std::ofstream(bin() / "sd") << kScript;
  }
  // The name differs from the recommended model's on purpose: the engine finds a model and fetches
  // none, and ModelDownloaded stays false.
  void PlaceModel() {
    fs::create_directories(models());
    std::ofstream(models() / "mine.gguf") << "x";
  }
  bool ModelDownloaded() const { return fs::exists(models() / "stable-diffusion-v2-1-turbo-Q8_0.gguf"); }
};

TEST_F(Lifecycle, BackgroundInitialisationInstallsWhatIsMissing) {
  const std::string start = "🚀 Initializing Stable Diffusion in background...";
  const std::string missing = "🔧 Stable Diffusion binary not found, attempting auto-installation...";
  const std::string unavailable = "   Stable Diffusion features will not be available";
  const std::string checking = "📦 Checking Stable Diffusion models...";
  const std::string ready = "✅ Stable Diffusion model ready!";
  const std::string complete = "✅ Stable Diffusion initialization complete!";
  // The lines must match in full and in order. The flag model tells whether the recommended file
  // was downloaded, not whether a model is there, so it is false for "both present".
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> lines;
    bool installed;
    bool model;
  };
  for (const auto& c : std::vector<Case>{
           {"installed, no model",
            [this] { InstallProgram(); },
            {start, "✅ Stable Diffusion binary is already installed", checking, ready, complete},
            true,
            true},
           {"not installed",
            [this] { ServeRelease("v1", std::string(kLinuxAsset), PinnedArchive()); },
            {start, missing, "✅ Stable Diffusion binary installed successfully", checking, ready, complete},
            true,
            true},
           {"the lookup fails",
            [this] {
              // Called for the digest it pins; without one the run would stop before the lookup
              // that is to fail.
              PinnedArchive();
              api_.Script("GET", "/repos/sd-owner/stable-diffusion.cpp/releases/latest",
                            {Reply{.status = 404, .body = "nf"}});
            },
            {start, missing,
             "⚠️  Failed to get Stable Diffusion release info: failed to fetch latest release: status 404, body: nf",
             unavailable},
            false,
            false},
           {"the installation fails",
            [this] {
              ServeRelease("v1", std::string(kLinuxAsset), PinnedArchive());
              // Replaces the digest that PinnedArchive has just set, so it must come second. 64
              // hex digits are well formed but belong to no archive served here, which leads to
              // the checksum mismatch.
              digests_[std::string(kLinuxAsset)] = std::string(64, 'c');
            },
            {start, missing,
             "⚠️  Failed to install Stable Diffusion binary: failed to download asset: download failed: checksum mismatch",
             unavailable},
            false,
            false},
           {"no digest pinned",
            [this] { ServeRelease("v1", std::string(kLinuxAsset), PinnedArchive()); digests_.clear(); },
            {start, missing,
             "⚠️  Stable Diffusion binary left out: no release digest is pinned (setting "
             "stable_diffusion_release_digests)"},
            false,
            false},
           {"both present",
            [this] {
              InstallProgram();
              PlaceModel();
            },
            {start, "✅ Stable Diffusion binary is already installed", checking, ready, complete},
            true,
            false},
       }) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so files and digests of the case before are removed first.
    fs::remove_all(data());
    digests_.clear();
    ServeModel(1000);
    c.arrange();
    log_.Clear();
    // The servers keep counting across cases, so only the difference from here on tells what this
    // case asked for.
    const size_t api_before = api_.Requests().size();
    const size_t hub_before = hub_.Requests().size();
    // Built after arrange, because an engine's options are fixed at construction and must carry
    // the digests of this case.
    auto engine = Engine();
    engine->Initialize(base::Ctx::Background());
    EXPECT_EQ(StatusLines(log_.messages()), c.lines);
    EXPECT_EQ(fs::exists(bin() / "sd"), c.installed);
    EXPECT_EQ(ModelDownloaded(), c.model);
    if (!c.model) {
      EXPECT_EQ(hub_.Requests().size(), hub_before) << "no model download";
    }
    if (c.name == "no digest pinned") {
      EXPECT_EQ(api_.Requests().size(), api_before) << "nothing looked up";
    }
  }
}

TEST_F(Lifecycle, OneInitialisationAtATimeAndFailuresCaught) {
  // With the program in place, the initialisation goes straight to the model, and so to the hub.
  InstallProgram();
  // The hub holds the first initialisation in its size probe until the test lets go.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Atomic because the handler runs on the server's threads.
  std::atomic<int> probes{0};
  testkit::FakeServer hub([&](httplib::Server& s) {
    s.Options(".*", [](const httplib::Request&, httplib::Response&) {});
    s.set_pre_routing_handler([&, released](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "HEAD") {
        ++probes;
        // Blocks until release is set. The future is shared and stays ready, so probes after that
        // pass at once.
        released.wait();
      }
      // Every request gets a 404, so no model is ever delivered; the test needs only the waiting.
      res.status = 404;
      return httplib::Server::HandlerResponse::Handled;
    });
  });
  auto options = Options();
  options.hub_url = hub.Url();
  auto engine = NewEngine(options);
  engine->InitializeInBackground();
  // The first call set the mark before it returned and its task is still held at the probe, so
  // this call has to be skipped.
  engine->InitializeInBackground();
  EXPECT_THAT(log_.messages(), Contains("⏳ Stable Diffusion initialization already running, call skipped"));
  // Must come before Join, which would otherwise wait for a task stuck in its probe.
  release.set_value();
  EXPECT_THAT(tasks_.Join(30s), IsEmpty());
  auto lines = log_.messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "🚀 Initializing Stable Diffusion in background..."), 1);
  EXPECT_LE(probes.load(), 1);

  // Finished, a new call runs again.
  log_.Clear();
  // Shows that the mark does not stick, and that the closing line is logged even though the hub
  // still answers 404.
  engine->Initialize(base::Ctx::Background());
  EXPECT_THAT(log_.messages(), Contains("✅ Stable Diffusion initialization complete!"));

  // An exception inside is caught and logged.
  struct BrokenClock final : base::TimeSource {
    base::WallTime Now() const override { throw std::runtime_error("clock broke"); }
    base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
  } broken;
  // Removing the program sends the next run down the installation path instead of the "already
  // installed" one.
  fs::remove_all(bin());
  fs::create_directories(metadata());
  std::ofstream(metadata() / "release-cache.json") << "{}";
  // Only the address is stored, so broken has to outlive the engine made below.
  options.time = &broken;
  // Any pinned digest will do: it gets the run past the check for an empty list and on to the
  // release lookup.
  options.digests = {{"a.zip", std::string(64, 'a')}};
  log_.Clear();
  NewEngine(options)->Initialize(base::Ctx::Background());
  EXPECT_THAT(log_.messages(), Contains("❌ [PANIC] Stable Diffusion initialization panic recovered: clock broke"));
}

TEST_F(Lifecycle, CleanupWithNothingRunning) {
  auto engine = Engine();
  engine->Cleanup();
  EXPECT_THAT(log_.messages(), ElementsAre("Cleaning up Stable Diffusion processes...", "✅ Stable Diffusion cleanup complete"));
  engine->Cleanup();  // and again: the engine still works
  // Two lines for each of the two calls.
  EXPECT_EQ(log_.messages().size(), 4u);
}

// Signal 0 sends nothing and only asks whether the process can be signalled. A process that has
// ended but was not reaped still answers, hence the look at its state.
bool Gone(int pid) {
  if (::kill(pid, 0) != 0) return true;
  // A zombie nobody has reaped yet has ended too.
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may hold spaces or ")" itself, so the search is for
  // the last one. In "123 (sh) Z 1" it is at index 7 and the state letter at 9. Empty text means
  // the process vanished between the two checks.
  const auto close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

TEST_F(Lifecycle, CleanupEndsARunningProgramAndItsChildren) {
  auto engine = Engine();
  const auto pidfile = dir_ / "pid";
  const auto fifo = dir_ / "started";
  // Opening a named pipe for reading blocks until a writer opens it, which lets the test wait for
  // the shell without polling.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<base::Status> done;
  // Run returns only when the program has ended, so it needs a thread of its own. The shell writes
  // the pid of its background sleep to the file first and opens the pipe second.
  std::thread runner([&] {
    done.set_value(engine->Executor().Run(
        base::Ctx::Background(), "/bin/sh",
        {"-c", fmt::format("sleep 600 & echo $! > '{}'; echo go > '{}'; wait", pidfile.string(), fifo.string())}));
  });
  // The program says when its child runs.
  { std::ifstream(fifo) >> std::ws; }
  // The pid file is complete by now, since the shell wrote it before the pipe. This is the sleep;
  // the pid taken from ActivePids below is the shell.
  const int child_pid = std::stoi(Read(pidfile));
  ASSERT_EQ(engine->ActivePids().size(), 1u);
  const int pid = engine->ActivePids().front();
  log_.Clear();
  engine->Cleanup();
  // Waits until Run has returned, so its removal from the list is over before ActivePids is
  // checked.
  auto result = done.get_future().get();
  runner.join();
  ASSERT_FALSE(result);
  // The context passed in was never cancelled; a process ended by Cleanup is reported with the
  // same words.
  EXPECT_EQ(result.error().message(), "command execution failed: /bin/sh: context canceled, stderr: ");
  EXPECT_THAT(log_.messages(), ElementsAre("Cleaning up Stable Diffusion processes...",
                                           fmt::format("Killing Stable Diffusion process (PID: {})", pid),
                                           "✅ Stable Diffusion cleanup complete"));
  EXPECT_THAT(engine->ActivePids(), IsEmpty());
  // Needs no polling, unlike the sleep below: Run has already waited for the shell.
  EXPECT_TRUE(Gone(pid));
  // The group went with it; its reaping may trail the kill by a momen
  for (int i = 0; i < 500 && !Gone(child_pid); ++i) std::this_thread::sleep_for(10ms);
  // The loop above allows up to 500 waits of 10 ms, about five seconds.
  EXPECT_TRUE(Gone(child_pid)) << "the program's own child is ended with its group";
}

TEST_F(Lifecycle, RunReportsTheExitStatusAndStandardError) {
  auto engine = Engine();
  auto failed = engine->Executor().Run(base::Ctx::Background(), "/bin/sh", {"-c", "echo out; echo bad thing >&2; exit 3"});
  ASSERT_FALSE(failed);
  // Standard output, "out", is not part of the message, and the newline that ends the standard
  // error is kept.
  EXPECT_EQ(failed.error().message(), "command execution failed: /bin/sh: exit status 3, stderr: bad thing\n");
  auto missing = engine->Executor().Run(base::Ctx::Background(), (dir_ / "none").string(), {});
  ASSERT_FALSE(missing);
  // Only the opening is compared, since the reason comes from the failed start.
  EXPECT_THAT(missing.error().message(), StartsWith("command execution failed: "));
  EXPECT_THAT(engine->ActivePids(), IsEmpty());
  // Without an engine the process is run but tracked nowhere.
  DefaultCommandExecutor alone(nullptr);
  EXPECT_TRUE(alone.Run(base::Ctx::Background(), "/bin/true", {}));
}

TEST_F(Lifecycle, CleanupLeavesADownloadRunningAndShutdownEndsIt) {
  InstallProgram();
  const std::string path = ServeModel(1000);
  const std::string model(1000, 'm');
  // Sends 300 of the 1000 bytes and then goes silent, so the download is surely unfinished when
  // Cleanup is called.
  hub_.Script("GET", path, {Reply{.pieces = {{.bytes = model.substr(0, 300)}}, .end = testkit::BodyEnd::kStall}});
  auto engine = Engine();
  engine->InitializeInBackground();
  // The first progress tick comes once the download has opened its file (the chunked
  // body has no length, so it reads 0 %).
  ASSERT_TRUE(log_.WaitFor("   Download progress: 0%", 30s));
  const auto partial = models() / "stable-diffusion-v2-1-turbo-Q8_0.gguf.tmp";
  engine->Cleanup();
  // Cleanup cancels the engine's background context, but the task runs under the group's, which
  // only the Cancel below reaches.
  EXPECT_THAT(tasks_.Running(), ElementsAre("stable diffusion initialization")) << "Cleanup stops no download";
  tasks_.Cancel();
  EXPECT_THAT(tasks_.Join(30s), IsEmpty());
  EXPECT_THAT(log_.messages(), Contains(StartsWith("⚠️  Failed to auto-download Stable Diffusion model: failed to "
                                                   "download model: failed to download model sd-turbo-q8_0: download "
                                                   "failed: ")));
  // The model's final name is absent while the ".tmp" file remains, so a later start cannot take
  // the part for a whole model.
  EXPECT_TRUE(fs::exists(partial)) << "kept to resume at the next start";
  EXPECT_FALSE(ModelDownloaded());
}

// The engine's options come from the settings value it is given: origins without their
// trailing "/", a bare hub host as https, only the digests that parse, and the value
// itself for the remote generators.
TEST(OptionsFromSettingsTest, ReadsTheGivenSettings) {
  // Upper case, to show that a digest is stored in lower case.
  const std::string digest(64, 'A');
  auto settings = std::make_shared<const builtin::Settings>(builtin::Settings::FromJson({
      {"stable_diffusion_release_api_url", " https://api.example/ "},
      {"stable_diffusion_release_download_url", "https://dl.example//"},
      {"stable_diffusion_repository_owner", " owner "},
      {"stable_diffusion_release_tag", "v1 "},
      {"model_hub_domain", "hub.example/"},
      {"stable_diffusion_release_digests",
       base::Json::array({"sd-linux.zip = " + digest, "no-equals", "short=abc", "=" + digest})},
  }));
  const EngineOptions options = OptionsFromSettings(settings);
  EXPECT_EQ(options.api_url, "https://api.example");
  EXPECT_EQ(options.download_url, "https://dl.example");
  EXPECT_EQ(options.owner, "owner");
  EXPECT_EQ(options.pinned_tag, "v1");
  EXPECT_EQ(options.hub_url, "https://hub.example");
  // One entry of four survives: the others lack the "=", have only 3 digits, or name no asset.
  EXPECT_EQ(options.digests, (std::map<std::string, std::string>{{"sd-linux.zip", std::string(64, 'a')}}));
  EXPECT_EQ(options.settings, settings);

  const EngineOptions none = OptionsFromSettings(nullptr);
  EXPECT_EQ(none.api_url, "");
  EXPECT_EQ(none.hub_url, "");
  EXPECT_TRUE(none.digests.empty());
  ASSERT_NE(none.settings, nullptr);
}

}  // namespace
}  // namespace pelto::stablediffusion
