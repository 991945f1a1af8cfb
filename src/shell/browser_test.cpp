// End to end in a real browser: headless Chromium opens the printed page address, the
// page calls bound methods, receives events and loads a stored file, then reports back.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "shell/application.h"

extern char** environ;

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FindChromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/bin/google-chrome"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

struct Probe {
  Application* app = nullptr;
  std::promise<base::Json> reported;
  std::string Greet(std::string who) {
    for (int i = 1; i <= 3; ++i) app->EmitEvent("e2e:tick", base::Json{{"n", i}});
    return "hello " + who;
  }
  base::Status Fail() { return base::Fail("failed on purpose"); }
  void Report(base::Json outcome) { reported.set_value(std::move(outcome)); }
};
void BindService(Binder& b, Probe* p) {
  b.Service("pelto/e2e.Probe", p).Method("Greet", &Probe::Greet).Method("Fail", &Probe::Fail).Method("Report", &Probe::Report);
}

TEST(BrowserTest, PageCallsMethodsAndReceivesEvents) {
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";

  fs::path dir = fs::temp_directory_path() / fmt::format("pelto-browser-{}", ::getpid());
  fs::create_directories(dir / "files");
  auto png = base::Base64Decode(
      "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
  ASSERT_TRUE(png);
  std::ofstream(dir / "files" / "dot one.png", std::ios::binary) << base::AsText(*png);

  // The real page half of the bridge plus a page that exercises it.
  static std::string e2e_html = ReadFile(fs::path(PELTO_TESTDATA_DIR) / "e2e.html");
  static std::string e2e_js = ReadFile(fs::path(PELTO_TESTDATA_DIR) / "e2e.js");
  AssetTree assets = EmbeddedPage();
  ASSERT_NE(assets.Find("bridge.js"), nullptr);
  assets.Add("e2e.html", e2e_html);
  assets.Add("e2e.js", e2e_js);

  Probe probe;
  AppOptions options;
  options.headless = true;
  options.assets = &assets;
  options.services = {NewService(&probe), NewFileServerService("/files", (dir / "files").string())};
  Application app(std::move(options));
  probe.app = &app;
  app.NewWebviewWindow(WindowOptions{.url = "/e2e.html"});
  ASSERT_TRUE(app.Start());

  std::vector<std::string> args = {chromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--user-data-dir=" + (dir / "profile").string(),
                                   app.Url()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (dir / "chromium.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, chromium.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);

  // A hard limit: the browser is ended whatever happens.
  auto future = probe.reported.get_future();
  bool reported = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  app.Quit();
  ASSERT_TRUE(app.Run());
  ASSERT_TRUE(reported) << "the page did not report within 60 s; browser log:\n" << ReadFile(log);

  base::Json outcome = future.get();
  EXPECT_FALSE(outcome.contains("failure")) << base::Dump(outcome);
  EXPECT_EQ(outcome["greeting"], "hello browser");
  EXPECT_EQ(base::Dump(outcome["ticks"]), "[1,2,3]");
  EXPECT_EQ(outcome["error"], "failed on purpose");
  EXPECT_EQ(outcome["imageWidth"], 1);
  EXPECT_EQ(outcome["tokenLeftInAddress"], false);
  EXPECT_EQ(outcome["idOfAdd"], MethodId("pelto/e2e.Probe.Greet"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pelto::shell
