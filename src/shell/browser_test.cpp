// End to end in a real browser: headless Chromium opens the printed page address, the
// page calls bound methods, receives events and loads a stored file, then reports back.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/process.h"
#include "shell/application.h"
#include "shell/internal/window.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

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
  testkit::TempDir dir;
  AssetTree assets;
  Probe probe;
  std::unique_ptr<Application> app;
  std::promise<FilesDroppedEvent> dropped;

  explicit CheckSetup(const std::string& name, bool headless) : dir(name) {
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
                          [this](const base::Ctx&, const FilesDroppedEvent& e) { dropped.set_value(e); });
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
  // The browser and its helper processes share the child's process group, so all of them
  // end together: killing only the first leaves its helpers writing into the profile.
  std::string log = (setup.dir / "chromium.log").string();
  // The browser makes its single-instance socket in a folder of the temporary folder, and
  // an ended browser cannot remove it: its temporary folder is the test's own.
  fs::create_directories(setup.dir / "tmp");
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) env.emplace_back(*e);
  }
  env.push_back("TMPDIR=" + (setup.dir / "tmp").string());
  auto browser = base::Child::Start(base::Ctx::Background(), {.args = args,
                                                              .env = std::move(env),
                                                              .output = base::ProcessOutput::Discard(),
                                                              .error_output = base::ProcessOutput::File(log)});
  ASSERT_TRUE(browser) << browser.error().message();

  // A hard limit: the browser is ended whatever happens.
  auto future = setup.probe.reported.get_future();
  bool reported = future.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  browser->Stop();
  browser->Wait();
  app.Quit();
  ASSERT_TRUE(app.Run());
  ASSERT_TRUE(reported) << "the page did not report within 60 s; browser log:\n" << ReadFile(log);
  CheckSetup::ExpectOutcome(future.get());
}

// The same page in the program's own window (WebKitGTK) on a virtual display.
TEST(WindowTest, PageInTheWindowCallsMethodsAndReceivesEvents) {
  const char* xvfb = "/usr/bin/Xvfb";
  if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
  // Xvfb picks a free display itself and writes its number to standard output once it accepts
  // clients; a number of our own choosing can collide with a display (or the leftover
  // lock of one) of another run.
  std::promise<std::string> display;
  std::string number;
  auto xvfb_child = base::Child::Start(
      base::Ctx::Background(),
      {.args = {xvfb, "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
       .output = base::ProcessOutput::Stream([&display, &number](std::string_view chunk) {
         if (number.find('\n') != std::string::npos) return;
         number.append(chunk);
         if (number.find('\n') != std::string::npos) display.set_value(number.substr(0, number.find('\n')));
       }),
       .error_output = base::ProcessOutput::Discard(),
       // SIGTERM lets Xvfb remove its socket and lock file.
       .stop_signal = SIGTERM,
       .stop_grace = std::chrono::seconds(5)});
  ASSERT_TRUE(xvfb_child) << xvfb_child.error().message();
  auto shown = display.get_future();
  ASSERT_EQ(shown.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "Xvfb did not start";
  std::string name = ":" + shown.get();
  testkit::ScopedEnv env({{"DISPLAY", name}, {"WAYLAND_DISPLAY", std::nullopt}, {"PELTO_HEADLESS", std::nullopt}});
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
