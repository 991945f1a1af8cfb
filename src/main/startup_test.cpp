// The program as a whole: started as a process with a data directory of its own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "net/testing/fake_server.h"
#include "binder/binder.h"
#include "shell/test_http.h"

extern char** environ;

namespace pelto::main {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Process {
 public:
  Process(const fs::path& dir, const fs::path& data_dir, std::vector<std::string> extra_env = {}) : dir_(dir) {
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("PELTO_") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
      env_s.emplace_back(v);
    }
    env_s.push_back("PELTO_DATA_DIR=" + data_dir.string());
    env_s.push_back("PELTO_HEADLESS=1");
    env_s.push_back("PELTO_SETTINGS_FILE=" + (dir / "no-settings.json").string());
    for (auto& e : extra_env) env_s.push_back(std::move(e));
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    std::string bin = PELTO_BINARY;
    char* argv[] = {bin.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    ok_ = posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, env.data()) == 0;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool ok() const { return ok_; }
  pid_t pid() const { return pid_; }
  // The exit status, or -1 when the process did not end within `limit`.
  int Wait(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
  }
  // The page address printed on standard output.
  std::string WaitForUrl(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      const std::string out = Read(dir_ / "stdout");
      auto at = out.find("http://127.0.0.1:");
      auto eol = at == std::string::npos ? std::string::npos : out.find('\n', at);
      if (eol != std::string::npos) return out.substr(at, eol - at);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  std::string Stdout() const { return Read(dir_ / "stdout"); }
  std::string Stderr() const { return Read(dir_ / "stderr"); }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  bool ok_ = false;
  bool exited_ = false;
};

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("pelto-startup-{}-{}", ::getpid(), n_++);
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }
  static inline int n_ = 0;
  fs::path dir_;
};

TEST_F(StartupTest, UnopenableDatabaseEndsWithStatusOne) {
  fs::create_directories(dir_ / "data" / "selvarin.db");  // a folder where the file belongs
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p.Wait(std::chrono::seconds(60)), 1);
  EXPECT_NE(p.Stderr().find("Failed to initialize: "), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stdout().find("http://"), std::string::npos);
}

TEST_F(StartupTest, FatalStartupErrorReachesTheCrashReportServiceBeforeExit) {
  std::mutex mu;
  std::vector<std::string> envelopes;
  net::testing::FakeServer fake([&](httplib::Server& s) {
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
  std::lock_guard lock(mu);
  bool reported = false;
  for (const auto& e : envelopes) {
    auto body = base::ParseJson(e.substr(e.rfind('\n', e.size() - 2) + 1));
    if (!body || !body->contains("exception")) continue;
    std::string value = (*body)["exception"]["values"][0]["value"].get<std::string>();
    reported = reported || err.find("Failed to initialize: " + value) != std::string::npos;
  }
  EXPECT_TRUE(reported) << "no report of the database failure among " << envelopes.size() << " envelopes"
                        << (envelopes.empty() ? "" : ":\n" + envelopes.front());
}

TEST_F(StartupTest, ServesCallsAndShutsDownInOrderOnSigterm) {
  Process p(dir_, dir_ / "data");
  ASSERT_TRUE(p.ok());
  std::string url = p.WaitForUrl(std::chrono::seconds(60));
  ASSERT_FALSE(url.empty()) << p.Stderr();
  int port = std::stoi(url.substr(17));
  std::string token = url.substr(url.find("#token=") + 7);

  // The secret never reaches the log.
  EXPECT_EQ(p.Stderr().find(token), std::string::npos);
  EXPECT_TRUE(fs::exists(dir_ / "data" / "bridge.json"));

  auto call = [&](std::string_view method, const std::string& args) {
    std::string body = fmt::format(R"({{"id":{},"args":{}}})", binder::MethodId(method), args);
    return shell::testing::RawRequest(
        port, fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n"
                          "Connection: close\r\n\r\n{}",
                          port, token, body.size(), body));
  };
  EXPECT_EQ(call("pelto/shell.KeyValueStore.Set", R"(["k", 7])").body, R"({"result":null})");
  EXPECT_EQ(call("pelto/shell.KeyValueStore.Get", R"(["k"])").body, R"({"result":7})");
  EXPECT_EQ(call("pelto/shell.SQLiteService.Select", R"(["SELECT ? + 1 AS n", [41]])").body, R"({"result":[{"n":42}]})");
  auto agents = call("pelto/database/generated.Queries.ListSessions", "[]");
  EXPECT_EQ(agents.status, 200);

  ASSERT_EQ(::kill(p.pid(), SIGTERM), 0);
  EXPECT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stderr();
  std::string err = p.Stderr();
  auto sentry = err.find("🧹 Cleaning up: Sentry Flush");
  auto database = err.find("🧹 Cleaning up: Database Connection");
  ASSERT_NE(sentry, std::string::npos) << err;
  ASSERT_NE(database, std::string::npos) << err;
  EXPECT_LT(sentry, database);
  EXPECT_NE(err.find("✅ Registered 2 cleanup handlers"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir_ / "data" / "bridge.json"));
}

}  // namespace
}  // namespace pelto::main
