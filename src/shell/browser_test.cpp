// End to end in a real browser: headless Chromium opens the printed page address, the
// page calls bound methods, receives events and loads a stored file, then reports back.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "shell/application.h"
#include "shell/window.h"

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
void BindService(binder::Binder& b, Probe* p) {
  b.Service("pelto/e2e.Probe", p).Method("Greet", &Probe::Greet).Method("Fail", &Probe::Fail).Method("Report", &Probe::Report);
}

// The page's files with the checking page added, and a files folder holding one image.
struct CheckSetup {
  fs::path dir;
  AssetTree assets;
  Probe probe;
  std::unique_ptr<Application> app;
  std::promise<FilesDroppedEvent> dropped;

  explicit CheckSetup(const std::string& name, bool headless) {
    dir = fs::temp_directory_path() / fmt::format("pelto-{}-{}", name, ::getpid());
    fs::create_directories(dir / "files");
    auto png = base::Base64Decode(
        "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==");
    std::ofstream(dir / "files" / "dot one.png", std::ios::binary) << base::AsText(*png);
    static std::string e2e_html = ReadFile(fs::path(PELTO_TESTDATA_DIR) / "e2e.html");
    static std::string e2e_js = ReadFile(fs::path(PELTO_TESTDATA_DIR) / "e2e.js");
    assets = EmbeddedPage();
    assets.Add("e2e.html", e2e_html);
    assets.Add("e2e.js", e2e_js);
    AppOptions options;
    options.headless = headless;
    options.assets = &assets;
    options.services = {NewService(&probe), NewFileServerService("/files", (dir / "files").string())};
    app = std::make_unique<Application>(std::move(options));
    probe.app = app.get();
    app->NewWebviewWindow(WindowOptions{.title = "Pelto", .url = "/e2e.html", .enable_file_drop = true},
                          [this](const FilesDroppedEvent& e) { dropped.set_value(e); });
  }
  ~CheckSetup() {
    // Best effort: a browser helper that outlived its group's kill may still be writing
    // into the profile; a leftover temporary folder must not fail the test.
    std::error_code ec;
    for (int i = 0; i < 10; ++i) {
      fs::remove_all(dir, ec);
      if (!ec) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static void ExpectOutcome(const base::Json& outcome) {
    EXPECT_FALSE(outcome.contains("failure")) << base::Dump(outcome);
    EXPECT_EQ(outcome["greeting"], "hello browser");
    EXPECT_EQ(base::Dump(outcome["ticks"]), "[1,2,3]");
    EXPECT_EQ(outcome["error"], "failed on purpose");
    EXPECT_EQ(outcome["imageWidth"], 1);
    EXPECT_EQ(outcome["tokenLeftInAddress"], false);
    EXPECT_EQ(outcome["idOfAdd"], binder::MethodId("pelto/e2e.Probe.Greet"));
  }
};

TEST(BrowserTest, PageCallsMethodsAndReceivesEvents) {
  std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  CheckSetup setup("browser", true);
  auto& app = *setup.app;
  ASSERT_TRUE(app.Start());

  std::vector<std::string> args = {chromium,
                                   "--headless=new",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--no-first-run",
                                   "--no-default-browser-check",
                                   "--user-data-dir=" + (setup.dir / "profile").string(),
                                   app.Url()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = (setup.dir / "chromium.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The browser and its helper processes get a process group of their own, so that all of
  // them can be ended together: killing only the first leaves its helpers writing into
  // the profile folder.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, chromium.c_str(), &actions, &attr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);

  // A hard limit: the browser is ended whatever happens.
  auto future = setup.probe.reported.get_future();
  bool reported = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  for (int i = 0; i < 100 && ::kill(-pid, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  app.Quit();
  ASSERT_TRUE(app.Run());
  ASSERT_TRUE(reported) << "the page did not report within 60 s; browser log:\n" << ReadFile(log);
  CheckSetup::ExpectOutcome(future.get());
}

// The same page in the program's own window (WebKitGTK) on a virtual display.
TEST(WindowTest, PageInTheWindowCallsMethodsAndReceivesEvents) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Xvfb picks a free display itself and writes its number to the pipe once it accepts
  // clients; a number of our own choosing can collide with a display (or the leftover
  // lock of one) of another run.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  std::vector<std::string> xargs = {xvfb, "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
  std::vector<char*> xargv;
  for (auto& a : xargs) xargv.push_back(a.data());
  xargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The read end is closed first: it may itself be descriptor 3.
  posix_spawn_file_actions_addclose(&actions, ready[0]);
  posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
  pid_t xpid = 0;
  ASSERT_EQ(posix_spawn(&xpid, xvfb, &actions, nullptr, xargv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(ready[1]);
  struct XvfbGuard {
    pid_t pid;
    int fd;
    ~XvfbGuard() {
      ::close(fd);
      // SIGTERM lets Xvfb remove its socket and lock file.
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } guard{xpid, ready[0]};
  std::string number;
  pollfd pfd{ready[0], POLLIN, 0};
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < give_up) {
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char buf[16];
    ssize_t n = ::read(ready[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb did not start";
  std::string name = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", name.c_str(), 1);
  ::unsetenv("WAYLAND_DISPLAY");
  ::unsetenv("PELTO_HEADLESS");
  if (!window::Available()) GTEST_SKIP() << "this build has no window toolkit, or the display cannot be opened";

  CheckSetup setup("window", false);
  auto& app = *setup.app;
  auto future = setup.probe.reported.get_future().share();
  auto drop = setup.dropped.get_future().share();
  // Once the page has reported, a drop on the element at (50, 50); then the window ends.
  // A hard limit ends it in any case.
  std::thread watchdog([&app, future, drop] {
    if (future.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
      window::SimulateDropForTesting({"/tmp/a b.txt", "/tmp/c.pdf"}, 50, 50);
      drop.wait_for(std::chrono::seconds(30));
    }
    app.Quit();
  });
  auto st = app.Run();
  watchdog.join();
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the page did not report within 60 s";
  CheckSetup::ExpectOutcome(future.get());

  ASSERT_EQ(drop.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the drop was not reported";
  const auto& e = drop.get();
  EXPECT_EQ(e.paths, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/c.pdf"}));
  ASSERT_TRUE(e.target);
  EXPECT_EQ(e.target->element_id, "drop-zone");
  EXPECT_EQ(e.target->class_list, (std::vector<std::string>{"zone", "target"}));
  EXPECT_EQ(e.target->x, 50);
  EXPECT_EQ(e.target->y, 50);
  EXPECT_EQ(e.target->attributes.at("data-kind"), "files");
}

}  // namespace
}  // namespace pelto::shell
