// The program as a whole: started as a process with a data directory of its own.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/process.h"
#include "binder/binder.h"
#include "crashreport/sentry.h"
#include "database/generated/queries.h"
#include "database/service.h"
#include "main/internal/startup.h"
#include "main/testing/page.h"
#include "main/testing/strict_endpoint.h"
#include "orvane/llamalib/installer/installer.h"
#include "orvane/llamalib/testing/models.h"
#include "orvane/providers/llama-embed/embedder.h"
#include "paths/paths.h"
#include "services/duckdb_store.h"
#include "shell/testing/test_http.h"
#include "shell/testing/test_maps.h"
#include "tarvik/tarvik.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"
#include "unpack/testing/archive_writer.h"

// Runs the built program as a child process over a data folder of its own and judges it from
// outside: by exit status, by its captured output, by calls through its bridge and by the files
// and rows it leaves. `Process` puts the environment together and launches the binary; a test then
// waits for the printed address, calls the bridge, sends SIGTERM and expects status 0, or expects
// status 1 when start-up must fail. Fake servers inside the test process stand for the outside
// services, and the program learns their addresses from its environment or from a settings file,
// which has to be written before the launch. Stored rows are read after the program has ended. The
// `FinishRun` test is the exception: it calls the function in this process.
extern char** environ;

namespace pelto::main {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::Delta;
using testing::NextCompletion;
using testing::NextPayload;
using testing::PageEvents;

// Cuts at each newline and leaves the newline out. "a\nb" and "a\nb\n" both give {"a", "b"},
// "a\n\nb" keeps an empty middle line, and an empty text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    size_t eol = text.find('\n', at);
    // A last line without a newline runs to the end of the text; `at` then becomes size + 1, which
    // ends the loop.
    if (eol == std::string::npos) eol = text.size();
    lines.push_back(text.substr(at, eol - at));
    at = eol + 1;
  }
  return lines;
}

// A file that cannot be opened reads as an empty string, with no error, so pollers can call this
// again and again. It also reads the zip archive of the image engine test: on Linux a text-mode
// stream changes no bytes.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// One run of the program. Its output goes to the files "stdout" and "stderr" in `dir`, so two runs
// with the same `dir` share these names: what a test needs from the first run's output it must
// read before it starts the second.
class Process {
 public:
  // The environment is built in three layers: this process's own variables without those that
  // would steer the program, then the defaults that `extra_env` does not name, then `extra_env`
  // itself. A failed launch is not thrown; it leaves `child_` empty, which `ok()` reports.
  Process(const fs::path& dir, const fs::path& data_dir, std::vector<std::string> extra_env = {}) : dir_(dir) {
    std::vector<std::string> env;
    // `environ` has no length; its end is a null pointer.
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // Inherited PELTO_ variables would let the caller's shell change what a test sees, and an
      // inherited display would make the result depend on the machine. A test that wants one of
      // them passes it in `extra_env`, which this filter does not touch.
      if (v.starts_with("PELTO_") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      env.emplace_back(v);
    }
    // `extra_env` may replace these defaults.
    std::vector<std::string> defaults = {"PELTO_DATA_DIR=" + data_dir.string(), "PELTO_HEADLESS=1",
                                         "PELTO_SETTINGS_FILE=" + (dir / "no-settings.json").string()};
    for (auto& d : defaults) {
      // The key keeps its "=": "PELTO_HEADLESS=1" gives "PELTO_HEADLESS=". So an entry with an
      // empty value still replaces the default, while a longer variable name that merely begins
      // the same way does not.
      std::string key = d.substr(0, d.find('=') + 1);
      // The default is left out rather than followed by its replacement: with one name twice in an
      // environment, a lookup commonly finds the first, which would be the default.
      if (std::ranges::none_of(extra_env, [&](const std::string& e) { return e.starts_with(key); })) env.push_back(d);
    }
    for (auto& e : extra_env) env.push_back(std::move(e));
    // The program's working directory is the test's folder, so a relative path it might use ends
    // up there and not in the source tree.
    auto child = base::Child::Start(base::Ctx::Background(),
                                    {.args = {PELTO_BINARY},
                                     .env = std::move(env),
                                     .dir = dir.string(),
                                     .output = base::ProcessOutput::File((dir / "stdout").string()),
                                     .error_output = base::ProcessOutput::File((dir / "stderr").string())});
    if (child) child_.emplace(std::move(*child));
  }
  // Has to hold before `pid`, `Signal` or `Wait` is called, since these dereference `child_`
  // without looking. The tests therefore assert it right after construction.
  bool ok() const { return child_.has_value(); }
  int pid() const { return child_->pid(); }
  bool Signal(int sig) const { return child_->Signal(sig); }
  // The exit status, or -1 when the process did not end within `limit`.
  int Wait(std::chrono::seconds limit) {
    auto r = child_->WaitFor(limit);
    if (!r) return -1;
    // A death by signal is reported the way a shell does it: SIGTERM, number 15, gives 128 + 15 =
    // 143. A test that expects 0 thus also proves that the signal was handled and did not kill the
    // process.
    return r->signal != 0 ? 128 + r->signal : r->exit_code;
  }
  // The page address printed on standard output.
  std::string WaitForUrl(std::chrono::seconds limit) {
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = Read(dir_ / "stdout");
      auto at = out.find("http://127.0.0.1:");
      auto eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
      if (eol != std::string::npos) return out.substr(at, eol - at);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Empty means that the limit ran out. The loop does not notice a program that has already
    // ended, so in that case too the full limit passes; callers assert on the result and print
    // standard error as the reason.
    return {};
  }
  std::string Stdout() const { return Read(dir_ / "stdout"); }
  std::string Stderr() const { return Read(dir_ / "stderr"); }

 private:
  // Kept to find the two output files again, also after the program has ended.
  fs::path dir_;
  std::optional<base::Child> child_;  // killed with its group when the test ends
};

// The models a started program finds at home for the chat road: the width-384 embedder
// under the catalogue's name and a scripted local chat model (the chat chain is made only
// when a local model is loaded; an endpoint comes first in it). The chat model goes again
// with the guard.
struct ChatModelsAtHome {
  // Writes both models and leaves the outcome in `ok`, which a test has to assert before it
  // launches the program. The models go where the installer of this process looks; the program
  // gets the same home and finds them there.
  ChatModelsAtHome() {
    namespace installer = orvane::llamalib::installer;
    namespace t = orvane::llamalib::testing;
    const fs::path models = installer::NewLlamaCppInstaller().models_dir;
    // The `&&` stops at the first failure. `chat` gets its path inside the second call's argument,
    // so when the embedder could not be written it stays empty and the destructor has nothing to
    // remove. The width of 384 divides evenly among the 6 heads, 64 each.
    ok = t::WriteBertEmbedder(
             models / installer::EmbeddingModelCatalog(builtin::Settings())
                          .at(std::string(installer::kRecommendedEmbeddingModel))
                          .filename,
             {.width = 384, .heads = 6, .feed_forward = 96}) &&
         t::WriteScriptedChatModel(chat = models / "startup-chat.gguf", {.script = {" Local", "."}});
  }
  // The home is shared by the tests, so a chat model left behind would give later programs chat
  // chains they do not expect. The embedder stays. The error code overload keeps a failed removal
  // from throwing out of a destructor.
  ~ChatModelsAtHome() {
    std::error_code ec;
    if (!chat.empty()) fs::remove(chat, ec);
  }
  // A copy would remove the chat model when it ends, while the first object still needs it.
  ChatModelsAtHome(const ChatModelsAtHome&) = delete;
  ChatModelsAtHome& operator=(const ChatModelsAtHome&) = delete;
  bool ok = false;
  fs::path chat;
};

// "role:content" of the stored messages of a session, sorted, read after the program ended.
std::vector<std::string> StoredMessages(const fs::path& data, const std::string& session) {
  // Failures are returned as entries of the list rather than asserted here, so the caller's
  // comparison fails and shows the reason in its output.
  std::vector<std::string> got;
  // `paths::Database()` gives the path for this process, not for the program that ran; just its
  // file name is taken and joined to the program's data folder.
  auto db = database::Service::Open((data / fs::path(paths::Database()).filename()).string());
  if (!db) return {"cannot open: " + db.error().message()};
  const database::Value args[] = {session};
  auto st = (*db)->DB()->Query(base::Ctx::Background(), "SELECT role, content FROM messages WHERE session_id = ?",
                               args, [&](const database::Row& r) -> base::Result<bool> {
                                 got.push_back(r.Text(0) + ":" + r.Text(1));
                                 return true;
                               });
  if (!st) got.push_back("cannot read: " + st.error().message());
  (void)(*db)->Close();
  // The query names no order, so SQL promises none. Sorting makes the list comparable and groups
  // it by role: "assistant:" before "tool:" before "user:".
  std::ranges::sort(got);
  return got;
}

// Gives each test a fresh folder with an empty "data" inside and puts the runtime into the shared
// home. `dir_` belongs to the fixture, so it outlives the locals of a test body: a `Process` there
// is gone before its folder is.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made ahead of the program because several tests place files or folders in it before the
    // launch.
    fs::create_directories(dir_ / "data");
    // The programs share the test program's home. With the runtime in place there, the
    // start-up steps that wait for it go on at once instead of waiting out their limit.
    ASSERT_TRUE(orvane::llamalib::testing::LinkRuntime(RuntimeHome() / "bin"));
  }
  // The folder above the models folder: with models in "/h/models" this is "/h", and `SetUp` links
  // the runtime into "/h/bin" beside it.
  static fs::path RuntimeHome() {
    return fs::path(orvane::llamalib::installer::NewLlamaCppInstaller().models_dir).parent_path();
  }
  testkit::TempDir dir_{"startup"};
};

// The folder at the database's path makes `InitAll` fail, so `Run` returns 1 before it creates the
// application. That is why no address may appear on standard output.
TEST_F(StartupTest, UnopenableDatabaseEndsWithStatusOne) {
  fs::create_directories(dir_ / "data" / "selvarin.db");  // a folder where the file belongs
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  EXPECT_NE(p.Stderr().find("Failed to initialize: "), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stdout().find("http://"), std::string::npos);
  // A fatal error is an error record, not an information line.
  for (const auto& line : Lines(p.Stderr())) {
    // Standard error holds lines of several levels, so the level is checked on the very line that
    // carries the message, not somewhere in the text.
    if (line.find("Failed to initialize: ") != std::string::npos) {
      EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
    }
  }
}

// `Run` logs the problems of the settings before it initializes anything. The test stops the
// program at the database, the first failure after that which it can bring about easily, and
// compares the positions of the two messages.
TEST_F(StartupTest, SettingsFileProblemsAreLoggedFirstWithoutTheirText) {
  // The file the process is pointed at, made unreadable as JSON.
  std::ofstream(dir_ / "no-settings.json") << R"({"cf_api_token": "very-secret-token" oops})";
  fs::create_directories(dir_ / "data" / "selvarin.db");  // ends the run early
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  std::string err = p.Stderr();
  // The expected text ends just before the byte offset, so the test pins the path and the wording
  // but not the number.
  auto problem = err.find(fmt::format("settings file {} is not valid JSON (at byte ", (dir_ / "no-settings.json").string()));
  EXPECT_NE(problem, std::string::npos) << err;
  EXPECT_LT(problem, err.find("Failed to initialize: ")) << err;
  // Searches for the first part of the value, so that a message quoting a shortened piece of the
  // file would be caught as well.
  EXPECT_EQ(err.find("very-secret"), std::string::npos) << err;
}

// Calls `FinishRun` directly. The fake service takes 300 ms to record an envelope, so the record
// can be in the list right after the return only because `FinishRun` waited for the queue to be
// sent.
TEST(FinishRunTest, CrashRecordIsSentBeforeTheExitStatusIsReturned) {
  // Guards `envelopes`: the server's handler fills the list on a server thread while the test
  // reads it on its own.
  std::mutex mu;
  std::vector<std::string> envelopes;
  testkit::FakeServer fake([&](httplib::Server& s) {
    s.Post(R"(/api/(\d+)/envelope/)", [&](const httplib::Request& req, httplib::Response& res) {
      // Slow on purpose: only a flush waits for the answer.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      std::lock_guard lock(mu);
      envelopes.push_back(req.body);
      res.set_content("{}", "application/json");
    });
  });
  // The DSN leads to the fake server's port, and its last path part is the number that the route's
  // `(\d+)` matches.
  ASSERT_TRUE(crashreport::InitSentry(
      {fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/1234567890123456", fake.port())}));
  // A good status returns 0 at once, without a record and without a flush.
  EXPECT_EQ(FinishRun(base::Ok()), 0);
  EXPECT_EQ(FinishRun(base::Fail("the display went away")), 1);
  {
    // The lock is held for this block and no longer, so a handler still waiting for it can finish
    // before the server is torn down.
    std::lock_guard lock(mu);
    bool sent = false;
    for (const auto& e : envelopes) sent = sent || e.find("the display went away") != std::string::npos;
    EXPECT_TRUE(sent) << envelopes.size() << " envelopes";
  }
  // The logger and the crash-report client belong to the whole process. They are put back so that
  // later tests here do not report to a server that no longer exists.
  logger::ResetDefault();
  crashreport::BindClient(nullptr);
}

// The same promise as for `FinishRun`, for the failure path in `Run`: the report is queued by the
// error record and must be sent before the process returns 1. Once `Wait` has returned, no further
// envelope can come from the child.
TEST_F(StartupTest, FatalStartupErrorReachesTheCrashReportServiceBeforeExit) {
  std::mutex mu;
  std::vector<std::string> envelopes;
  testkit::FakeServer fake([&](httplib::Server& s) {
    s.Post(R"(/api/(\d+)/envelope/)", [&](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      envelopes.push_back(req.body);
      res.set_content("{}", "application/json");
    });
  });
  std::string dsn = fmt::format("http://0123456789abcdef0123456789abcdef@127.0.0.1:{}/1234567890123456", fake.port());
  fs::create_directories(dir_ / "data" / "selvarin.db");
  Process p(dir_, dir_ / "data", {"PELTO_SENTRY_DSNS=" + dsn});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  // The report carries the error as an exception, the same text the log line shows.
  std::string err = p.Stderr();
  // Taken after the child has ended and held to the end of the test. Being declared after `fake`,
  // it is released before the server is destroyed.
  std::lock_guard lock(mu);
  bool reported = false;
  for (const auto& e : envelopes) {
    // An envelope is a series of lines, and its event is the last one. The search starts at size -
    // 2 to step over a closing newline: in "a\nb\n" it finds index 1 and leaves "b\n". Without a
    // closing newline, "a\nb" gives "b" in the same way.
    auto body = base::ParseJson(e.substr(e.rfind('\n', e.size() - 2) + 1));
    // Envelopes can carry other things than an exception; those are passed over.
    if (!body || !body->contains("exception")) continue;
    std::string value = (*body)["exception"]["values"][0]["value"].get<std::string>();
    // Ties the report to the log: the exception's text must follow "Failed to initialize: " in
    // standard error, so both show the same error.
    reported = reported || err.find("Failed to initialize: " + value) != std::string::npos;
  }
  EXPECT_TRUE(reported) << "no report of the database failure among " << envelopes.size() << " envelopes"
                        << (envelopes.empty() ? "" : ":\n" + envelopes.front());
}

// The whole life of a program in one run: address and token, calls to services of different kinds,
// then SIGTERM and the order of the cleanups. Later calls depend on earlier ones, such as Get on
// Set and the thread on its topic.
TEST_F(StartupTest, ServesCallsAndShutsDownInOrderOnSigterm) {
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  std::string url = p.WaitForUrl(std::chrono::seconds(60));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  int port = std::stoi(url.substr(17));
  // The token is what follows the 7 characters of "#token=", up to the end of the address line.
  std::string token = url.substr(url.find("#token=") + 7);

  // The secret never reaches the log.
  EXPECT_EQ(p.Stderr().find(token), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "bridge.json"));

  // Builds the request by hand, so the test sees the bridge's bare protocol: the method goes by
  // its numeric id, the arguments as a JSON array, the token in a header. Content-Length counts
  // the bytes of the body and has to match it. The doubled braces are how fmt writes a single one.
  auto call = [&](std::string_view method, const std::string& args) {
    std::string body = fmt::format(R"({{"id":{},"args":{}}})", binder::MethodId(method), args);
    return shell::testing::RawRequest(
        port, fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          port, token, body.size(), body));
  };
  EXPECT_EQ(call("pelto/shell.KeyValueStore.Set", R"(["k", 7])").body, R"({"result":null})");
  EXPECT_EQ(call("pelto/shell.KeyValueStore.Get", R"(["k"])").body, R"({"result":7})");
  // The page's SQLite service is opened by the start hook set in `BuildServiceList`, so an answer
  // shows that the hook ran. The bound 41 plus 1 gives 42.
  EXPECT_EQ(call("pelto/shell.SQLiteService.Select", R"(["SELECT ? + 1 AS n", [41]])").body, R"({"result":[{"n":42}]})");
  auto agents = call("pelto/database/generated.Queries.ListSessions", "[]");
  EXPECT_EQ(agents.status, 200);
  // The file service works on the data directory's files folder.
  EXPECT_EQ(call("pelto/services.FileService.UploadMedia", R"(["uploads/n.txt", "aGk="])").body,
            R"({"result":"uploads/n.txt"})");
  // The content came in as base64 and must lie decoded on disk; the next call reads the same file
  // back and gets it encoded again.
  EXPECT_EQ(Read(dir_ / "data" / "files" / "uploads" / "n.txt"), "hi");
  EXPECT_EQ(call("pelto/services.FileService.GetFileByteArray", R"(["uploads/n.txt"])").body, R"({"result":"aGk="})");
  // Threads and titles follow the list once the application exists.
  EXPECT_EQ(call("pelto/database/generated.Queries.CreateTopic",
                 R"([{"ID":"t1","CreatedAt":1,"UpdatedAt":1}])").status, 200);
  // Needs the topic "t1" created just before. The request has no title, so the expected one is
  // made from the source message's id.
  auto thread = call("pelto/services.ThreadManagementService.CreateThread",
                     R"([{"source_message_id":"m1","topic_id":"t1","type":"standalone"}])");
  EXPECT_NE(thread.body.find(R"("title":"Thread from message m1","type":"standalone","status":"active")"),
            std::string::npos) << thread.body;
  EXPECT_NE(call("pelto/services.ThreadManagementService.ListThreadsByTopic", R"([{"topic_id":"t1"}])")
                .body.find(R"("source_message_id":"m1")"), std::string::npos);
  // No chat model was put in place for this run, and the title falls back to the fixed "New
  // Conversation".
  EXPECT_EQ(call("pelto/topic.TopicService.GenerateTitleFromPrompt", R"(["a question", "en-US"])").body,
            R"({"result":"New Conversation"})");

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  std::string err = p.Stderr();
  // The positions of the cleanup lines in the log stand for their order in time.
  auto sentry = err.find("🧹 Cleaning up: Sentry Flush");
  auto database = err.find("🧹 Cleaning up: Database Connection");
  auto duckdb = err.find("🧹 Cleaning up: DuckDB Store");
  auto runtime = err.find("🧹 Cleaning up: Llama Library");
  auto engine = err.find("🧹 Cleaning up: Stable Diffusion Engine");
  // Presence is asserted before the order is compared: a missing line has the position npos, the
  // largest value there is, and would pass as the later one of a pair.
  ASSERT_NE(sentry, std::string::npos) << err;
  ASSERT_NE(duckdb, std::string::npos) << err;
  ASSERT_NE(runtime, std::string::npos) << err;
  ASSERT_NE(engine, std::string::npos) << err;
  ASSERT_NE(database, std::string::npos) << err;
  // The reverse of the order in `RegisterAgentServices`, which registers database, image engine,
  // runtime, vector store and crash-report flush. The database goes last because it was registered
  // first, so the other cleanups run while it is still open.
  EXPECT_LT(sentry, duckdb);
  EXPECT_LT(duckdb, runtime);
  EXPECT_LT(runtime, engine);
  EXPECT_LT(engine, database);
  // The search begins at the engine's heading, so the line must come from its cleanup or later,
  // not from start-up.
  EXPECT_NE(err.find("Cleaning up Stable Diffusion processes...", engine), std::string::npos) << err;
  // The runtime service was made at start-up (from the runtime at home, in the
  // background) and released in its turn.
  auto created = err.find("LlamaService created (initializing in background)");
  // Searched from the runtime's heading on. When the line is missing, npos is not below
  // `database`, so the comparison that follows fails for an absent line too.
  auto released = err.find("✅ Service cleaned up", runtime);
  EXPECT_NE(created, std::string::npos) << err;
  EXPECT_LT(released, database) << err;
  // Five is the full set: database, image engine, runtime, vector store and crash-report flush.
  // Four of them depend on their part having been made, so a smaller number would mean that one is
  // absent.
  EXPECT_NE(err.find("✅ Registered 5 cleanup handlers"), std::string::npos) << err;
  // The file was there during the run and must be gone after an orderly end.
  EXPECT_FALSE(fs::exists(dir_ / "data" / "bridge.json"));
}

// The image engine at start-up, against a fake release API, download host and model
// hub: an archive whose digest is not the pinned one is refused; the pinned one installs
// the program, and the recommended model follows, in the background.
TEST_F(StartupTest, InstallsTheImageEngineFromAPinnedArchiveInTheBackground) {
  // The name appears in the release's asset list, in the download path and in the list of pinned
  // digests; the three have to agree for the archive to be found and checked.
  const std::string asset = "sd-master-abc1234-bin-Linux-Ubuntu-24.04-x86_64.zip";
  const auto archive = dir_ / asset;
  // The program and its library lie in different folders of the archive. The checks at the end
  // expect both in one "bin" folder after the installation.
  ASSERT_TRUE(unpack::testing::WriteArchive(
      archive, {{.name = "build/bin/sd", .content = "#!/bin/sh\nexit 0\n"},
                {.name = "build/lib/libstable-diffusion.so", .content = "ELF"}}));
  const std::string bytes = Read(archive);
  // Lower-case hex, two digits a byte, the form the pinned digests take. The loop variable is
  // `unsigned char` because a signed one would print bytes from 0x80 up as negative numbers; the
  // 02 keeps the leading zero, as in "0a".
  auto sha = [](const std::string& b) {
    auto h = tarvik::NewSHA256();
    h->Write(b);
    std::string hex;
    for (unsigned char c : h->Sum()) hex += fmt::format("{:02x}", c);
    return hex;
  };
  testkit::FakeServer api;
  testkit::FakeServer downloads;
  testkit::FakeServer hub;
  // The release names the download server as the asset's address and gives the archive's true
  // size, so metadata and file come from two servers, as the settings say.
  base::Json release = {{"tag_name", "v9"},
                        {"assets", base::Json::array({{{"name", asset},
                                                       {"browser_download_url", downloads.Url("/dl/" + asset)},
                                                       {"size", bytes.size()}}})}};
  api.Script("GET", "/repos/sd-owner/stable-diffusion.cpp/releases/tags/v9", {testkit::Reply{.body = release.dump()}});
  downloads.Script("HEAD", "/dl/" + asset, {testkit::Reply{.headers = {{"Accept-Ranges", "bytes"}}, .body = bytes}});
  downloads.Script("GET", "/dl/" + asset, {testkit::Reply{.body = bytes}});
  const std::string model_path =
      "/gpustack/stable-diffusion-v2-1-turbo-GGUF/resolve/main/stable-diffusion-v2-1-turbo-Q8_0.gguf";
  // The content of the model does not matter here, just its length: the 2000 bytes are compared
  // with the file's size at the end.
  hub.Script("HEAD", model_path, {testkit::Reply{.body = std::string(2000, 'm')}});
  hub.Script("GET", model_path, {testkit::Reply{.body = std::string(2000, 'm')}});

  // Writes the settings anew with the given digest and starts a program over the same data folder.
  // The two runs therefore differ in the pinned digest alone, and the second starts from whatever
  // the first left behind.
  auto start = [&](const std::string& digest) {
    base::Json settings = {{"stable_diffusion_release_api_url", api.Url()},
                           {"stable_diffusion_release_download_url", downloads.Url()},
                           {"stable_diffusion_repository_owner", "sd-owner"},
                           {"stable_diffusion_release_tag", "v9"},
                           {"stable_diffusion_release_digests", base::Json::array({asset + "=" + digest})},
                           {"model_hub_domain", hub.Url()}};
    std::ofstream(dir_ / "settings.json", std::ios::trunc) << settings.dump();
    return std::make_unique<Process>(dir_, dir_ / "data",
                                     std::vector<std::string>{"PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string()});
  };
  // Polls 3000 times with 20 ms between, so it gives up after about 60 seconds. The installation
  // runs in the background, so neither the launch nor the address tells that it is done.
  auto wait_for = [](Process& p, std::string_view line) {
    for (int i = 0; i < 3000; ++i) {
      if (p.Stderr().find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  };
  const fs::path bin = dir_ / "data" / "libraries" / "stable-diffusion" / "bin";
  const fs::path model = dir_ / "data" / "models" / "stable-diffusion-v2-1-turbo-Q8_0.gguf";

  // A digest of the right length, 64 hex digits, that is not the archive's: the download itself
  // works and the comparison is what refuses it.
  auto refused = start(std::string(64, '0'));
  ASSERT_TRUE(refused->ok());
  ASSERT_TRUE(wait_for(*refused, "   Stable Diffusion features will not be available")) << refused->Stderr();
  // The engine starts before the program watches for signals; the address comes after.
  ASSERT_FALSE(refused->WaitForUrl(std::chrono::seconds(60)).empty()) << refused->Stderr();
  EXPECT_NE(refused->Stderr().find("⚠️  Failed to install Stable Diffusion binary: failed to download asset: download "
                                   "failed: checksum mismatch"),
            std::string::npos)
      << refused->Stderr();
  ASSERT_TRUE(refused->Signal(SIGTERM));
  EXPECT_EQ(refused->Wait(std::chrono::seconds(30)), 0) << refused->Stderr();
  // The refused archive leaves no program, and the model is not fetched without one.
  EXPECT_FALSE(fs::exists(bin / "sd"));
  EXPECT_FALSE(fs::exists(model));

  // The same archive with its true digest, after a refused attempt in the same folder: the refusal
  // must not stand in the way of a later installation.
  auto installed = start(sha(bytes));
  ASSERT_TRUE(installed->ok());
  ASSERT_TRUE(wait_for(*installed, "✅ Stable Diffusion initialization complete!")) << installed->Stderr();
  ASSERT_FALSE(installed->WaitForUrl(std::chrono::seconds(60)).empty()) << installed->Stderr();
  ASSERT_TRUE(installed->Signal(SIGTERM));
  EXPECT_EQ(installed->Wait(std::chrono::seconds(30)), 0) << installed->Stderr();
  const std::string err = installed->Stderr();
  EXPECT_NE(err.find("✅ Stable Diffusion binary installed successfully"), std::string::npos) << err;
  EXPECT_NE(err.find("✅ Stable Diffusion model ready!"), std::string::npos) << err;
  // The archive entry was written without giving a mode, yet the installed program has to be
  // executable: owner may write, everyone may read and run it.
  EXPECT_EQ(fs::status(bin / "sd").permissions() & fs::perms::mask, fs::perms(0755));
  EXPECT_TRUE(fs::exists(bin / "libstable-diffusion.so"));
  EXPECT_EQ(fs::file_size(model), 2000u);
  // The recorded version is the release's tag, "v9", not the build name inside the asset's file
  // name.
  EXPECT_NE(Read(dir_ / "data" / "libraries" / "stable-diffusion" / "metadata" / "installed-version.json")
                .find(R"("version": "v9")"),
            std::string::npos);
}

// A started program with a generated width-384 model under the catalogue's file name: the
// real embedder loads behind the cache at start-up and the page finds chunks that were
// stored before the start, embedded by the same model.
TEST_F(StartupTest, PageFindsStoredChunksWithTheLocalEmbeddingModel) {
  namespace installer = orvane::llamalib::installer;
  namespace t = orvane::llamalib::testing;
  const std::string name(installer::kRecommendedEmbeddingModel);
  const fs::path model = fs::path(installer::NewLlamaCppInstaller().models_dir) /
                         installer::EmbeddingModelCatalog(builtin::Settings()).at(name).filename;
  // The width must be the one the vector store is opened with further down, 384; the program's log
  // line about its embedder names the same number.
  ASSERT_TRUE(t::WriteBertEmbedder(model, {.width = 384, .heads = 6, .feed_forward = 96}));

  const std::vector<std::string> texts = {"the reindeer migrate north in spring", "compile the project with ninja",
                                          "a recipe for blueberry pie with cardamom"};
  {
    // This block plays an earlier run of the program: it embeds the texts and stores them. Its end
    // releases the embedder and both databases before the child starts and opens the same files.
    ASSERT_TRUE(t::LoadRuntimeOnce());
    orvane::providers::llama_embed::LlamaConfig config{.model_path = model.string()};
    auto embedder = orvane::providers::llama_embed::NewLlamaEmbedder(&config);
    ASSERT_TRUE(embedder) << embedder.error().message();
    // The three texts are embedded in one call; the loop below relies on vector i belonging to
    // text i.
    auto vectors = (*embedder)->Embed(base::Ctx::Background(), texts);
    ASSERT_TRUE(vectors) << vectors.error().message();

    // Points the paths of this process at the child's data folder, and has to come before
    // `Database()` and `DuckDB()` are asked. The child itself gets the folder through its
    // environment.
    paths::SetBase((dir_ / "data").string());
    auto db = database::Service::Open(paths::Database());
    ASSERT_TRUE(db) << db.error().message();
    auto store = services::NewDuckDBStore(paths::DuckDB(), 384);
    ASSERT_TRUE(store) << store.error().message();
    auto& q = (*db)->Queries();
    auto file = q.CreateFile(base::Ctx::Background(), {.FileType = "text/plain", .Name = "notes.txt", .Size = 1, .Url = "u"});
    ASSERT_TRUE(file) << file.error().message();
    // Rows are made from the top down because each needs the id of the one before: file, then
    // document, then chunks.
    database::generated::CreateDocumentParams doc{.FileType = "txt", .SourceType = "file", .Source = "s"};
    doc.FileID = database::Text(file->ID);
    auto document = q.CreateDocument(base::Ctx::Background(), doc);
    ASSERT_TRUE(document) << document.error().message();
    for (size_t i = 0; i < texts.size(); ++i) {
      // The same id goes into both stores, the text into the database and the vector into DuckDB.
      // It is what joins a vector found by the search to its text and file.
      const std::string id = "chunk-" + std::to_string(i);
      ASSERT_TRUE(q.CreateChunk(base::Ctx::Background(), {.ID = id,
                                                          .DocumentID = database::Text(document->ID),
                                                          .Text = database::Text(texts[i]),
                                                          .ChunkIndex = database::NullInt64{.Int64 = int64_t(i), .Valid = true}}));
      ASSERT_TRUE((*store)->UpsertVector(base::Ctx::Background(), id, file->ID, (*vectors)[i]));
    }
    // Both are closed explicitly and checked. DuckDB lets a single process hold a file open for
    // writing, so the child could not open it while this process still did.
    ASSERT_TRUE((*store)->Close());
    ASSERT_TRUE((*db)->Close());
  }

  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  std::string url = p.WaitForUrl(std::chrono::seconds(60));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  // The lines are read once the address is out, by which time start-up has made these parts; each
  // is looked for on its own, without regard to order.
  auto lines = Lines(p.Stderr());
  for (const std::string& want : {"Embedder initialized (model: " + name + ", dims: 384)", std::string("Cache layer initialized"),
                                  std::string("VectorSearch initialized")}) {
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.find(want) != std::string::npos; }))
        << want << "\n" << p.Stderr();
  }

  // The query repeats the second stored text word for word, and at most 2 of the 3 stored chunks
  // are asked for.
  auto reply = Call(url, "pelto/services.VectorSearchService.SemanticSearch", R"(["compile the project with ninja", [], 2])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  auto json = base::ParseJson(reply.body);
  ASSERT_TRUE(json) << reply.body;
  const auto& results = (*json)["result"];
  ASSERT_EQ(results.size(), 2u) << reply.body;
  EXPECT_EQ(results[0]["id"], "chunk-1");
  EXPECT_EQ(results[0]["fileName"], "notes.txt");
  // The same text through the same model gives the same vector, hence a similarity of 1 apart from
  // rounding. The second hit must stay strictly below it.
  EXPECT_NEAR(results[0]["similarity"].get<double>(), 1.0, 1e-3);
  EXPECT_LT(results[1]["similarity"].get<double>(), results[0]["similarity"].get<double>());

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

// The page's road of one file through a started program with a generated width-384
// embedding model: imported and found, added to a knowledge base and queried there, and
// removed again.
TEST_F(StartupTest, PageImportsFindsQueriesAndRemovesAFile) {
  namespace installer = orvane::llamalib::installer;
  namespace t = orvane::llamalib::testing;
  const std::string name(installer::kRecommendedEmbeddingModel);
  const fs::path model = fs::path(installer::NewLlamaCppInstaller().models_dir) /
                         installer::EmbeddingModelCatalog(builtin::Settings()).at(name).filename;
  ASSERT_TRUE(t::WriteBertEmbedder(model, {.width = 384, .heads = 6, .feed_forward = 96}));
  const fs::path notes = dir_ / "notes.txt";
  // Both source files lie outside the data folder, as a file picked by a user does.
  std::ofstream(notes) << "the reindeer migrate north in spring";
  const fs::path recipe = dir_ / "recipe.md";
  std::ofstream(recipe) << "# Pie\n\na recipe for blueberry pie with cardamom";

  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  std::string url = p.WaitForUrl(std::chrono::seconds(60));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  // Uses EXPECT rather than ASSERT because a lambda that returns a value cannot leave through
  // ASSERT. After a failure it gives a null value or whatever the reply held, so callers check the
  // shape of what they need next.
  auto result = [&](std::string_view method, const std::string& args) {
    auto reply = Call(url, method, args);
    EXPECT_EQ(reply.status, 200) << method << ": " << reply.body;
    auto json = base::ParseJson(reply.body);
    EXPECT_TRUE(json) << reply.body;
    return json ? (*json)["result"] : base::Json();
  };
  // Turns a path into a JSON string with its quotes and escapes, ready to be set into an argument
  // list.
  auto quoted = [](const fs::path& path) { return base::Dump(base::Json(path.string())); };

  // The next call searches at once, without a wait: when the import answers, the file has to be
  // findable already.
  auto imported = result("main.FileProcessorService.ProcessFileFromPath", "[" + quoted(notes) + "]");
  ASSERT_TRUE(imported.contains("fileId")) << imported.dump();
  const std::string file_id = imported["fileId"];
  auto found = result("pelto/services.VectorSearchService.SemanticSearch", R"(["the reindeer migrate north in spring", [], 3])");
  // Three hits were allowed and one comes back, since the short file makes a single chunk and
  // nothing else is stored yet.
  ASSERT_EQ(found.size(), 1u) << found.dump();
  EXPECT_EQ(found[0]["fileId"], file_id);
  EXPECT_EQ(found[0]["fileName"], "notes.txt");

  auto kb = result("pelto/services.KnowledgeBaseService.CreateKnowledgeBase", R"(["recipes", ""])");
  ASSERT_TRUE(kb.is_string()) << kb.dump();
  result("pelto/services.KnowledgeBaseService.AddFileToKnowledgeBase",
         "[" + base::Dump(kb) + ", " + quoted(recipe) + ", {}]");
  // The notes are in the program's stores too and the limit leaves room for them, yet the recipe
  // must be the sole answer: a query stays within its knowledge base.
  auto answers = result("pelto/services.KnowledgeBaseService.QueryKnowledgeBase",
                        "[" + base::Dump(kb) + R"(, "blueberry pie", 3])");
  ASSERT_EQ(answers.size(), 1u) << answers.dump();
  EXPECT_EQ(answers[0]["metadata"]["file_name"], "recipe.md");

  result("main.FileProcessorService.RemoveFiles", "[[\"" + file_id + "\"]]");
  auto after = result("pelto/services.VectorSearchService.SemanticSearch", R"(["the reindeer migrate north in spring", [], 3])");
  // The recipe may still turn up in this search, so the test asks for the absence of the one file
  // and not for an empty list. An empty list passes as well.
  for (const auto& hit : after) EXPECT_NE(hit["fileId"], file_id);
  // The import's copy of the notes has to go with its rows. The folder is expected to be empty
  // although the recipe is still in its knowledge base.
  EXPECT_TRUE(fs::is_empty(dir_ / "data" / "files" / "uploads"));

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

// A started program with the runtime and a chat model at home and an OpenAI-compatible
// endpoint in its settings builds its four chains: that endpoint first, the local model
// last. Building contacts no endpoint.
TEST_F(StartupTest, StartedWithTheLocalRuntimeAndAnOpenAICompatibleEndpointBuildsItsChains) {
  namespace installer = orvane::llamalib::installer;
  const fs::path model = fs::path(installer::NewLlamaCppInstaller().models_dir) / "startup-chat.gguf";
  ASSERT_TRUE(orvane::llamalib::testing::WriteScriptedChatModel(model, {.script = {" Hello", "."}}));
  // Removes the chat model from the shared home also when an ASSERT leaves the test early.
  // Declared before the `Process`, so the program has ended by the time the file goes.
  struct RemoveModel {
    fs::path file;
    ~RemoveModel() {
      std::error_code ec;
      fs::remove(file, ec);
    }
  } remove_model{model};
  // Nothing is scripted on it. It is here for its address and for its list of requests, which must
  // still be empty once the chains are built.
  testkit::FakeServer endpoint;
  std::ofstream(dir_ / "settings.json") << base::Json{{"pollinations_base_url", endpoint.Url("/openai")}}.dump();

  Process p(dir_, dir_ / "data", {"PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string()});
  ASSERT_TRUE(p.ok());
  ASSERT_FALSE(p.WaitForUrl(std::chrono::seconds(90)).empty()) << p.Stderr();
  const std::string err = p.Stderr();
  // `at` is a cursor through the log. Each search starts where the last match was, so the messages
  // must come in this order: the heading, then the four chains one after another, then the closing
  // line.
  size_t at = err.find("ℹ️  Using SIMPLE providers (single API key)");
  EXPECT_NE(at, std::string::npos) << err;
  for (const char* chain : {"ChatModel", "TitleModel", "SummaryModel", "CleanupModel"}) {
    const std::string pollinations = fmt::format("{}: Pollinations AI (openai)", chain);
    // Two models are the endpoint and the local one, the latter being the fallback at the end of
    // the chain.
    const std::string created = fmt::format("{}: Chain created with 2 models (fallback: llama/startup-chat.gguf)", chain);
    EXPECT_NE(err.find(pollinations, at), std::string::npos) << pollinations << "\n" << err;
    at = err.find(created, at);
    // A stop and not just a note: `at` is the start of the next search, and with npos there the
    // remaining chains would fail for no reason of their own.
    ASSERT_NE(at, std::string::npos) << created << "\n" << err;
  }
  EXPECT_NE(err.find("Language models initialized with SIMPLE providers", at), std::string::npos) << err;
  EXPECT_TRUE(endpoint.Requests().empty());

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

// A started program with its chains, the local runtime and the knowledge base creates and
// binds the chat service; one turn through its bridge is answered by the endpoint at the
// head of the chat chain and stored. There is no ledger, so nothing is billed.
TEST_F(StartupTest, AStartedProgramAnswersAndStoresAChatTurn) {
  // Declared first, so it is destroyed last, after the program that uses the models has ended. The
  // other chat tests do the same.
  ChatModelsAtHome models;
  ASSERT_TRUE(models.ok);
  testkit::FakeServer endpoint;
  // The answer is sent in two pieces, which the page must see as two "chunk" events. The usage
  // comes with the closing part that carries the finish reason.
  endpoint.Script("POST", "/openai/chat/completions",
                  {testkit::SseReply({Delta(R"({"role":"assistant","content":"Hello "})"), Delta(R"({"content":"from the endpoint."})"),
                                      R"({"id":"s","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
                                      R"("usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})",
                                      "[DONE]"})});
  std::ofstream(dir_ / "settings.json") << base::Json{{"pollinations_base_url", endpoint.Url("/openai")}}.dump();

  Process p(dir_, dir_ / "data", {"PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string()});
  ASSERT_TRUE(p.ok());
  const std::string url = p.WaitForUrl(std::chrono::seconds(90));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  // `BuildAgentServiceList` writes this line when the database, the runtime and the knowledge base
  // are all there, so it is a first check that none is missing.
  EXPECT_NE(p.Stderr().find("AgentChatService initialized"), std::string::npos) << p.Stderr();

  // The page's view of the turn: its "chat:stream" events on the event stream.
  auto events = PageEvents(url);
  // Waits for the stream to be accepted before the turn is started; events sent before that could
  // be missed.
  ASSERT_EQ(events->Status(), 200);

  auto reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
                    R"([{"session_id":"s1","user_id":"0xUser","message":"hi there","message_assistant_id":"am-1"}])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // A status of 200 shows that the call was carried out; a failure of the turn could still be told
  // inside the body.
  EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
  std::vector<std::string> types;
  base::Json complete;
  // The call's reply does not hold the answer, which arrives as events. The loop records the type
  // of each until "complete", and so fixes their order as well as their number.
  while (complete.is_null()) {
    auto payload = NextPayload(*events, "chat:stream");
    // An ended stream has to leave the test here, or the loop would never see "complete".
    ASSERT_TRUE(payload) << "the event stream ended before \"complete\"";
    types.push_back((*payload)["type"]);
    if (types.back() == "complete") complete = *payload;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"start", "chunk", "chunk", "complete"}));
  EXPECT_EQ(complete["session_id"], "s1");
  EXPECT_EQ(complete["message_id"], "am-1");
  EXPECT_EQ(complete["content"], "Hello from the endpoint.");
  EXPECT_EQ(base::Dump(complete["usage"]), R"({"totalInputTokens":9,"totalOutputTokens":4,"totalTokens":13})");
  const auto requests = endpoint.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests[0].body.find("hi there"), std::string::npos) << requests[0].body;

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[REAL STREAM] Complete - session: s1"), std::string::npos) << p.Stderr();
  // The program has ended, so the rows are final. The assistant's row holds the joined text,
  // "Hello " and "from the endpoint.", not the pieces.
  EXPECT_EQ(StoredMessages(dir_ / "data", "s1"),
            (std::vector<std::string>{"assistant:Hello from the endpoint.", "user:hi there"}));
}

// The roles of a request's messages, with each assistant tool call and each result by id.
std::vector<std::string> Conversation(const base::Json& body) {
  // Writes one line a message, for example "user:and once more?", "assistant: call call_1
  // calculator {...}" or "tool:42 for call_1", so a whole request compares with a plain list and a
  // mismatch is easy to read.
  std::vector<std::string> out;
  for (const auto& m : body["messages"]) {
    std::string line = m.value("role", "") + ":" + testing::ContentText(m);
    // A message without tool calls yields an empty array and adds nothing; several calls are
    // appended one after another in their order.
    for (const auto& call : m.value("tool_calls", base::Json::array())) {
      line += " call " + call.value("id", "") + " " + call["function"].value("name", "") + " " +
              call["function"].value("arguments", "");
    }
    if (m.contains("tool_call_id")) line += " for " + m.value("tool_call_id", "");
    // System messages are left out: the tests compare what was said in the conversation, and the
    // prompt around it is checked elsewhere.
    if (m.value("role", "") != "system") out.push_back(std::move(line));
  }
  return out;
}

// A turn whose model asks for the calculator: the registered built-in tool runs, its
// answer goes back to the endpoint, and the reply, the tool payload and the tool row
// follow; after the title's delay the topic is named and the page told. A follow-up in
// the same topic sends the first exchange whole, and after a restart over the same data
// folder a third turn sends both, rebuilt from the stored rows; the strict endpoint
// accepts every request.
TEST_F(StartupTest, AStartedProgramRunsTheCalculatorInAChatTurnAndKeepsItsHistory) {
  ChatModelsAtHome models;
  ASSERT_TRUE(models.ok);
  // A streamed answer with a given usage; the total is computed, so 7 and 2 report 9. The content
  // goes through `base::Json`, which does any escaping it needs.
  const auto text = [](const std::string& content, int in, int out) {
    return testkit::SseReply({Delta(base::Json{{"role", "assistant"}, {"content", content}}.dump()),
                              fmt::format(R"({{"id":"s","choices":[{{"index":0,"delta":{{}},"finish_reason":"stop"}}],)"
                                          R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
                                          in, out, in + out),
                              "[DONE]"});
  };
  testing::StrictEndpoint endpoint("/openai/chat/completions", [&](const base::Json& body) {
    // The title, asked after its delay once an exchange is stored; no summary is due yet.
    if (!body.value("stream", false)) {
      return testkit::Reply{.body = R"({"id":"t","choices":[{"index":0,"message":{"role":"assistant",)"
                                    R"("content":"Six Times Seven"},"finish_reason":"stop"}],)"
                                    R"("usage":{"prompt_tokens":3,"completion_tokens":3,"total_tokens":6}})"};
    }
    // The order of these checks carries the dialogue. After a tool has run, the last message is
    // its result, so that case comes before any question is compared. The two follow-up questions
    // are known by their text; the first question matches nothing and falls through to the request
    // for the calculator.
    const auto& messages = body["messages"];
    if (messages.back().value("role", "") == "tool") return text("It is 42.", 7, 2);
    const std::string question = testing::ContentText(messages.back());
    if (question == "and once more?") return text("Still 42.", 20, 2);
    if (question == "and after a restart?") return text("42, as before.", 30, 4);
    // The arguments are a JSON text inside a JSON string, which is why their quotes are escaped
    // twice over. 6*7 is what the real tool has to work out.
    return testkit::SseReply(
        {Delta(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
               R"("function":{"name":"calculator","arguments":"{\"expression\":\"6*7\"}"}}]})"),
         R"({"id":"s","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})",
         "[DONE]"});
  });
  std::ofstream(dir_ / "settings.json") << base::Json{{"pollinations_base_url", endpoint.Url("/openai")}}.dump();
  const std::string settings = "PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string();

  // Learned from the first turn and needed in both runs: it is how the later messages join the
  // same conversation.
  std::string topic_id;
  {
    // This block ends the first program completely before its database is read and before a second
    // one starts over the same folder.
    Process p(dir_, dir_ / "data", {settings});
    ASSERT_TRUE(p.ok());
    const std::string url = p.WaitForUrl(std::chrono::seconds(90));
    ASSERT_FALSE(url.empty()) << p.Stderr();
    auto events = PageEvents(url);
    ASSERT_EQ(events->Status(), 200);

    // The turn names the calculator among its tools. Its message id, "am-2", returns after the
    // restart as part of the stored call's id.
    auto reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
                      R"([{"session_id":"s2","user_id":"0xUser","message":"what is six times seven?",)"
                      R"("message_assistant_id":"am-2","tools":["calculator"]}])");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
    const base::Json complete = NextCompletion(*events);
    ASSERT_FALSE(complete.is_null()) << "the event stream ended before \"complete\"";
    topic_id = complete["topic_id"];
    // The first exchange also names its topic, once the title's delay has passed.
    auto title_event = NextPayload(*events, "chat:topic:updated");
    ASSERT_TRUE(title_event) << "the event stream ended before \"chat:topic:updated\"";
    EXPECT_EQ(base::Dump(*title_event), fmt::format(R"({{"topic_id":"{}","title":"Six Times Seven"}})", topic_id));
    EXPECT_EQ(complete["content"], "It is 42.");
    // The turn's usage is the sum over its two requests: 5 + 7 = 12 in, 3 + 2 = 5 out, 17
    // together. The title's own request is not part of it.
    EXPECT_EQ(base::Dump(complete["usage"]), R"({"totalInputTokens":12,"totalOutputTokens":5,"totalTokens":17})");
    ASSERT_TRUE(complete.contains("tools")) << base::Dump(complete);
    EXPECT_NE(base::Dump(complete["tools"]).find("calculator"), std::string::npos) << base::Dump(complete);
    auto streamed = endpoint.Streamed();
    // Two streamed requests make the first turn: the question, and the question again with the
    // tool's result. The title was asked without streaming and does not count here.
    ASSERT_EQ(streamed.size(), 2u);
    EXPECT_NE(base::Dump(streamed[0]["tools"]).find("\"calculator\""), std::string::npos);  // offered
    EXPECT_NE(base::Dump(streamed[1]["messages"]).find("42"), std::string::npos);           // answered

    // The follow-up names the topic: the page's way of going on with a conversation.
    reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
                 fmt::format(R"([{{"session_id":"s2","user_id":"0xUser","message":"and once more?",)"
                             R"("message_assistant_id":"am-3","topic_id":"{}","tools":["calculator"]}}])",
                             topic_id));
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
    const base::Json again = NextCompletion(*events);
    ASSERT_FALSE(again.is_null());
    EXPECT_EQ(again["content"], "Still 42.");
    EXPECT_EQ(again["topic_id"], topic_id);
    streamed = endpoint.Streamed();
    // One more than before: the follow-up is answered directly, without a round through the tool.
    ASSERT_EQ(streamed.size(), 3u);
    // The earlier exchange is sent whole, with the tool call and its result between question and
    // answer. Within the same run the call keeps the id the endpoint gave it, "call_1".
    EXPECT_EQ(Conversation(streamed[2]),
              (std::vector<std::string>{"user:what is six times seven?",
                                        R"(assistant: call call_1 calculator {"expression":"6*7"})",
                                        "tool:42 for call_1", "assistant:It is 42.", "user:and once more?"}));

    ASSERT_TRUE(p.Signal(SIGTERM));
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  }
  // Five rows for two turns: two questions, two answers and one row for the tool. Sorting puts
  // "assistant:It" before "assistant:Still" and "user:and" before "user:what", which fixes the
  // indexes below.
  const std::vector<std::string> got = StoredMessages(dir_ / "data", "s2");
  ASSERT_EQ(got.size(), 5u) << ::testing::PrintToString(got);
  EXPECT_EQ(got[0], "assistant:It is 42.");
  EXPECT_EQ(got[1], "assistant:Still 42.");
  EXPECT_NE(got[2].find("tool:"), std::string::npos);
  EXPECT_NE(got[2].find("42"), std::string::npos) << got[2];
  EXPECT_EQ(got[3], "user:and once more?");
  EXPECT_EQ(got[4], "user:what is six times seven?");
  {
    auto db = database::Service::Open((dir_ / "data" / fs::path(paths::Database()).filename()).string());
    ASSERT_TRUE(db) << db.error().message();
    std::vector<std::string> titles;
    ASSERT_TRUE((*db)->DB()->Query(base::Ctx::Background(), "SELECT id, title FROM topics", {},
                                   [&](const database::Row& r) -> base::Result<bool> {
                                     // Narrowed to the one topic, so other topics would not
                                     // disturb the check; a second row with this id would make the
                                     // list too long and fail it.
                                     if (r.Text(0) == topic_id) titles.push_back(r.Text(1));
                                     return true;
                                   }));
    EXPECT_EQ(titles, (std::vector<std::string>{"Six Times Seven"}));
    ASSERT_TRUE((*db)->Close());
  }

  // A new process over the same data folder knows the conversation only from its rows;
  // the stored call goes by the id the turn gave it.
  Process p(dir_, dir_ / "data", {settings});
  ASSERT_TRUE(p.ok());
  const std::string url = p.WaitForUrl(std::chrono::seconds(90));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  auto events = PageEvents(url);
  // The endpoint is still the same server, so its list of requests goes on from the first
  // program's three.
  ASSERT_EQ(events->Status(), 200);
  auto reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
                    fmt::format(R"([{{"session_id":"s2","user_id":"0xUser","message":"and after a restart?",)"
                                R"("message_assistant_id":"am-4","topic_id":"{}","tools":["calculator"]}}])",
                                topic_id));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body.find("error"), std::string::npos) << reply.body;
  const base::Json third = NextCompletion(*events);
  ASSERT_FALSE(third.is_null());
  EXPECT_EQ(third["content"], "42, as before.");
  const auto streamed = endpoint.Streamed();
  // The fourth request is the single one of this turn. Had the restarted program asked for the
  // tool again, there would be more.
  ASSERT_EQ(streamed.size(), 4u);
  // The call now goes by "am-2_tool_0", the message's id with the call's position, in place of
  // "call_1". The call and its result must carry the same id, as an endpoint matches one to the
  // other by it.
  EXPECT_EQ(Conversation(streamed[3]),
            (std::vector<std::string>{"user:what is six times seven?",
                                      R"(assistant: call am-2_tool_0 calculator {"expression":"6*7"})",
                                      "tool:42 for am-2_tool_0", "assistant:It is 42.", "user:and once more?",
                                      "assistant:Still 42.", "user:and after a restart?"}));
  // Compared with an empty list rather than tested for emptiness, so that a failure prints the
  // faults.
  EXPECT_EQ(endpoint.Faults(), std::vector<std::string>{});
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

// A started program remembers: the first turn's exchange goes to the chat chain, whose
// fact is stored with its vector; the next turn's system prompt holds it in its memory
// block, and the agent's "search_memory", registered when the chat service was made,
// finds it.
TEST_F(StartupTest, AStartedProgramRemembersWhatTheUserSaid) {
  ChatModelsAtHome models;
  ASSERT_TRUE(models.ok);
  const auto text = [](const std::string& content) {
    return testkit::SseReply({Delta(base::Json{{"role", "assistant"}, {"content", content}}.dump()),
                              R"({"id":"s","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],)"
                              R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})",
                              "[DONE]"});
  };
  // An answer in one piece, as title and memory requests get it: the text is in "message" where a
  // stream has "delta".
  const auto whole = [](const std::string& content) {
    return testkit::Reply{.body = base::Json{{"id", "w"},
                                             {"choices", {{{"index", 0},
                                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                                           {"finish_reason", "stop"}}}},
                                             {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}}}
                                      .dump()};
  };
  testing::StrictEndpoint endpoint("/openai/chat/completions", [&](const base::Json& body) {
    const auto& messages = body["messages"];
    // Two kinds of request come without streaming, and the opening words of the first message tell
    // them apart: the extraction of memories, and otherwise the title.
    if (!body.value("stream", false)) {
      if (testing::ContentText(messages[0]).starts_with("You are a memory extraction assistant")) {
        // The list of facts follows the word "Facts:", so the program has to find the JSON within
        // a longer answer. The log line about one stored fact, awaited below, shows that it did.
        return whole(R"(Facts: [{"type":"user_profile","title":"User Name","summary":"The user is called Ana",)"
                     R"("details":"my name is Ana"}])");
      }
      return whole("Introductions");  // the title
    }
    // As in the calculator test, the tool's result is looked for first. The question about the
    // name matches neither text and so gets the request to search the memory.
    if (messages.back().value("role", "") == "tool") return text("You are Ana.");
    if (testing::ContentText(messages.back()) == "my name is Ana") return text("Nice to meet you, Ana.");
    return testkit::SseReply(
        {Delta(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_m","type":"function",)"
               R"("function":{"name":"search_memory","arguments":"{\"query\":\"name\"}"}}]})"),
         R"({"id":"s","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],)"
         R"("usage":{"prompt_tokens":5,"completion_tokens":3,"total_tokens":8}})",
         "[DONE]"});
  });
  std::ofstream(dir_ / "settings.json") << base::Json{{"pollinations_base_url", endpoint.Url("/openai")}}.dump();

  Process p(dir_, dir_ / "data", {"PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string()});
  ASSERT_TRUE(p.ok());
  const std::string url = p.WaitForUrl(std::chrono::seconds(90));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  // These lines show that the memory parts and the tool were in place before the first turn, so a
  // later failure lies in the turn and not in start-up.
  EXPECT_NE(p.Stderr().find("Memory enrichment: using LLM"), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("Memory services initialized (MemGPT-style)"), std::string::npos);
  EXPECT_NE(p.Stderr().find("✅ AgentChatService: Memory tool registered (search_memory)"), std::string::npos);
  auto events = PageEvents(url);
  ASSERT_EQ(events->Status(), 200);

  // Offers no tools: this turn just has to leave something to remember.
  auto reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
                    R"([{"session_id":"s3","user_id":"0xUser","message":"my name is Ana","message_assistant_id":"am-5"}])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json first = NextCompletion(*events);
  ASSERT_FALSE(first.is_null());
  EXPECT_EQ(first["content"], "Nice to meet you, Ana.");
  // The turn's memory task runs in the background; the next turn waits for its line.
  const auto stored_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (p.Stderr().find("🧠 [Memory] Stored 1 facts from conversation") == std::string::npos &&
         std::chrono::steady_clock::now() < stored_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends when its 30 seconds are over, so the line is looked for once more before
  // the test goes on.
  ASSERT_NE(p.Stderr().find("🧠 [Memory] Stored 1 facts from conversation"), std::string::npos) << p.Stderr();

  reply = Call(url, "pelto/services.AgentChatService.ChatRealStream",
               R"([{"session_id":"s3","user_id":"0xUser","message":"what is my name?","message_assistant_id":"am-6",)"
               R"("tools":["search_memory"]}])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const base::Json second = NextCompletion(*events);
  ASSERT_FALSE(second.is_null());
  EXPECT_EQ(second["content"], "You are Ana.");

  const auto streamed = endpoint.Streamed();
  // One streamed request for the first turn and two for the second. The extraction and the title
  // are not streamed and are not counted.
  ASSERT_EQ(streamed.size(), 3u);
  // Index 1 is the opening request of the second turn, sent before any tool has run. A memory in
  // its system prompt was therefore put there by the program and not fetched by the model.
  const std::string system = testing::ContentText(streamed[1]["messages"][0]);
  EXPECT_NE(system.find("Relevant memories from past conversations:\n\n1. [fact] User Name\n"
                        "   Summary: The user is called Ana\n"),
            std::string::npos)
      << system;
  EXPECT_NE(base::Dump(streamed[1]["tools"]).find("\"search_memory\""), std::string::npos);
  // The last message of the third request is the tool's result. The fact thus reaches the model by
  // two roads, through the prompt and through the search.
  const base::Json& answered = streamed[2]["messages"].back();
  ASSERT_EQ(answered.value("role", ""), "tool");
  const std::string found = testing::ContentText(answered);
  EXPECT_NE(found.find(R"("category":"fact","title":"User Name","summary":"The user is called Ana")"),
            std::string::npos)
      << found;
  EXPECT_EQ(endpoint.Faults(), std::vector<std::string>{});
  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

// The program started headless, with or without a display, has none of the window toolkit
// mapped: it is not linked in, only loaded when a window opens.
// A SIGTERM that arrives while the program starts (here while the chain step waits for
// the node) is held until the loop watches for it, which then ends the program through
// its cleanups as at any other time, instead of the signal killing it.
TEST_F(StartupTest, ASignalDuringStartUpEndsTheProgramThroughItsCleanups) {
  // `asked` tells the test that the program has reached the node, and `release` lets the node
  // answer. Between the two the program is surely still starting, which is when the signal has to
  // arrive.
  std::promise<void> asked;
  // The program may ask the node more than once, and setting a promise a second time throws.
  std::once_flag asked_once;
  std::promise<void> release;
  // Shared because several handler calls may wait on it, each with its own copy. Once released,
  // later requests go through without a wait.
  std::shared_future<void> released = release.get_future().share();
  testkit::FakeServer node([&](httplib::Server& s) {
    s.Post(".*", [&, released](const httplib::Request&, httplib::Response& res) {
      std::call_once(asked_once, [&] { asked.set_value(); });
      released.wait();
      // The node answers with an error and start-up still goes on; the final status of 0 rests on
      // that.
      res.status = 500;
    });
  });
  // Destroyed before the server, so that its handler is never left waiting.
  struct Release {
    // Matters when an ASSERT leaves the test before the release. On the normal road the promise is
    // already set, so the second `set_value` throws; the exception is caught because none may
    // leave a destructor.
    std::promise<void>& p;
    ~Release() {
      try {
        p.set_value();
      } catch (const std::future_error&) {
      }
    }
  } release_at_end{release};
  std::ofstream(dir_ / "settings.json") << base::Json{{"chain_rpc_url", node.Url()}}.dump();
  Process p(dir_, dir_ / "data", {"PELTO_SETTINGS_FILE=" + (dir_ / "settings.json").string()});
  ASSERT_TRUE(p.ok());
  // Without this wait the signal could arrive before `Run` has blocked it and would kill the
  // process at once.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready) << p.Stderr();
  // Sent before the node is released, so the signal stays pending for the rest of start-up. A
  // status of 143 in place of 0 would mean that it killed the program.
  ASSERT_TRUE(p.Signal(SIGTERM));
  release.set_value();
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  const std::string err = p.Stderr();
  EXPECT_NE(err.find("🧹 Cleaning up: Database Connection"), std::string::npos) << err;
  EXPECT_NE(err.find("🎉 Shutdown sequence completed"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "bridge.json"));
}

// Whether the process has `library` mapped.
bool Maps(int pid, std::string_view library) {
  // Looks for a part of a line in the kernel's list of mappings, so a name with a version behind
  // it matches too. A process that has ended has no such list and reads as false, so ask while it
  // runs.
  return Read(fs::path("/proc") / std::to_string(pid) / "maps").find(library) != std::string::npos;
}

// The vector store is neither loaded nor opened at start: the first search loads DuckDB,
// opens the file and writes the store's lines then.
TEST_F(StartupTest, TheVectorStoreOpensOnTheFirstSearchNotAtStart) {
  namespace installer = orvane::llamalib::installer;
  namespace t = orvane::llamalib::testing;
  const fs::path model = fs::path(installer::NewLlamaCppInstaller().models_dir) /
                         installer::EmbeddingModelCatalog(builtin::Settings())
                             .at(std::string(installer::kRecommendedEmbeddingModel))
                             .filename;
  ASSERT_TRUE(t::WriteBertEmbedder(model, {.width = 384, .heads = 6, .feed_forward = 96}));
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  std::string url = p.WaitForUrl(std::chrono::seconds(60));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  const std::string opened = "DuckDB initialized (path: " + (dir_ / "data" / "duckdb.db").string() + ")";
  // Three signs that the store is untouched, each independent of the others: no line in the log,
  // no library in memory, no file on disk. After the search all three must have turned round.
  EXPECT_EQ(p.Stderr().find(opened), std::string::npos) << p.Stderr();
  EXPECT_FALSE(Maps(p.pid(), "libduckdb.so"));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "duckdb.db"));

  auto reply = Call(url, "pelto/services.VectorSearchService.SemanticSearch", R"(["reindeer", [], 2])");
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The new store is empty, and the page gets an empty list rather than null.
  EXPECT_EQ(reply.body, R"({"result":[]})");
  EXPECT_NE(p.Stderr().find(opened), std::string::npos) << p.Stderr();
  EXPECT_TRUE(Maps(p.pid(), "libduckdb.so"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "duckdb.db"));

  ASSERT_TRUE(p.Signal(SIGTERM));
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
}

TEST_F(StartupTest, HeadlessProgramMapsNoWindowToolkit) {
  // The first entry replaces the default with an empty value, so the program finds neither the
  // wish to run headless nor a display. The second gives it a display together with the wish.
  const std::vector<std::vector<std::string>> envs = {
      {"PELTO_HEADLESS="},                    // no display
      {"DISPLAY=:97", "PELTO_HEADLESS=1"},  // a display, but asked to run headless
  };
  for (const auto& env : envs) {
    // Names the case by its first variable when a check inside the loop fails.
    SCOPED_TRACE(env.front());
    Process p(dir_, dir_ / "data", env);
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p.WaitForUrl(std::chrono::seconds(60)).empty()) << p.Stderr();
    // Read while the program is running, after the address is out, so libraries loaded during
    // start-up would be seen.
    EXPECT_EQ(shell::testing::ToolkitLibrariesMapped(p.pid()), std::set<std::string>{});
    ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
    EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  }
}

}  // namespace
}  // namespace pelto::main
