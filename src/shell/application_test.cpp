/*
 * Exercises the application through its public methods, always headless, with real loopback
 * connections for calls and events. Most tests call Quit() before Run(): the flag is remembered,
 * so Run() goes straight to its cleanup and the test can check the result on its own thread.
 * Handlers that run in background tasks report through promises, which lets a test wait for a
 * known point instead of guessing at timing. Between them the tests cover normal service, a failed
 * start, drop handling, the order and time limit of shutdown, and headless selection.
 */
#include "shell/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/testing/test_http.h"
#include "shell/testing/test_maps.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;

struct Counter {
  int Next() { return ++n; }
  int n = 0;
};
// Has to stay in the same namespace as Counter, or the lookup from NewService() would not find it.
// Service and method name join with a dot into "pelto/test.Counter.Next", the text hashed into the
// call's id below.
void BindService(binder::Binder& b, Counter* c) { b.Service("pelto/test.Counter", c).Method("Next", &Counter::Next); }

TEST(ApplicationTest, ServesBoundServicesWritesPrivateBridgeFileAndShutsDownOnce) {
  testkit::TempDir dir("app");
  // Declared before the application, which keeps a pointer to it, so it is destroyed after it.
  Counter counter;
  AppOptions options;
  options.name = "Pelto";
  options.services = {NewService(&counter)};
  options.data_dir = dir.string();
  options.headless = true;
  Application app(std::move(options));
  std::atomic<int> hooks{0};
  app.OnShutdown([&] { ++hooks; });

  ASSERT_TRUE(app.Start());
  auto url = app.Url();
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
  int port = std::stoi(url.substr(17));

  // The file carries the address and the secret, readable by its owner only.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "bridge.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(dir / "bridge.json");
  auto j = base::ParseJson(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["url"], url);
  EXPECT_EQ((*j)["token"], app.Token());

  std::string body = fmt::format(R"({{"id":{},"args":[]}})", binder::MethodId("pelto/test.Counter.Next"));
  auto r = testing::RawRequest(port, fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\n"
                                                 "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                                 port, app.Token(), body.size(), body));
  // The counter starts at 0 and Next() increments before returning, so 1 proves that the call
  // reached this object exactly once.
  EXPECT_EQ(r.body, R"({"result":1})");

  // Events reach the page through the application.
  testing::SseStream sse(port, fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", app.Token(), port));
  ASSERT_EQ(sse.Status(), 200);
  // Waits up to 200 times 5 ms, about a second, until the stream counts as a subscriber, so the
  // first event has somewhere to go.
  for (int i = 0; i < 200 && app.events().subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app.EmitEvent("files:dropped", base::Json{{"files", base::Json::array()}});
  auto ev = sse.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->second, R"({"files":[]})");
  // Through the event sink the payload's text passes as written; a payload with a raw
  // line break would end the stream's data line, so it never goes out.
  base::EventSink& sink = app;
  // The doubled backslash puts the two characters \n into the JSON, a legal escape on one line.
  // The next payload holds a real line break instead.
  sink.Emit("chat:topic:updated", "{\"topic_id\":\"t1\",\"title\":\"a\\nb\"}");
  sink.Emit("chat:topic:updated", "{\"title\":\n\"split\"}");
  sink.Emit("chat:topic:updated", R"({"topic_id":"t2", "title":"kept spacing"})");
  // Three payloads were sent and two are expected, back to back: the split one vanished without
  // disturbing the stream. The space after the comma in the last shows that the text was not
  // parsed and written again.
  for (std::string_view want : {R"({"topic_id":"t1","title":"a\nb"})", R"({"topic_id":"t2", "title":"kept spacing"})"}) {
    auto got = sse.Next();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->first, "chat:topic:updated");
    EXPECT_EQ(got->second, want);
  }

  // Quitting twice is harmless, and Run() finds the application already started, so it goes
  // directly to shutdown.
  app.Quit();
  app.Quit();
  ASSERT_TRUE(app.Run());
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_FALSE(fs::exists(dir / "bridge.json"));
}

TEST(ApplicationTest, FailedStartStillRunsTheShutdownHookOnce) {
  AppOptions first_options;
  first_options.headless = true;
  Application first(std::move(first_options));
  ASSERT_TRUE(first.Start());
  int port = std::stoi(first.Url().substr(17));

  AppOptions options;
  options.headless = true;
  // The first application still holds this port, so the second one's bridge cannot bind and Run()
  // fails inside Start().
  options.address = fmt::format("127.0.0.1:{}", port);  // taken
  Application second(std::move(options));
  // A plain int is enough, as the hook runs on the thread that called Run().
  int hooks = 0;
  second.OnShutdown([&] { ++hooks; });
  auto st = second.Run();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), fmt::format("failed to bind the bridge to 127.0.0.1:{}", port));
  EXPECT_EQ(hooks, 1);
  first.Quit();
  EXPECT_TRUE(first.Run());
}

TEST(ApplicationTest, FilesDroppedHandlerRunsInTheBackground) {
  AppOptions options;
  options.headless = true;
  Application app(std::move(options));
  std::promise<FilesDroppedEvent> got;
  app.NewWebviewWindow(WindowOptions{.title = "Pelto", .enable_file_drop = true},
                       [&](const base::Ctx&, const FilesDroppedEvent& e) { got.set_value(e); });
  DropTarget target{.element_id = "drop", .class_list = {"zone"}, .x = 3, .y = 4, .attributes = {{"id", "drop"}}};
  // Neither Start() nor Run() has been called: the task group exists from construction, so a drop
  // can be handled already.
  app.DispatchFilesDropped({{"/tmp/a.txt", "/tmp/b c.pdf"}, target});
  auto f = got.get_future();
  // The limit turns a handler that never runs into a failed test instead of a hang.
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto e = f.get();
  EXPECT_EQ(e.paths, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b c.pdf"}));
  ASSERT_TRUE(e.target);
  EXPECT_EQ(e.target->element_id, "drop");
}

TEST(ApplicationTest, ShutdownEndsDropImportsBeforeTheHookRuns) {
  AppOptions options;
  options.headless = true;
  Application app(std::move(options));
  // The import writes from its task's thread and the hook from the one in Run(), so the list needs
  // a lock.
  std::mutex mu;
  std::vector<std::string> order;
  std::promise<void> started;
  app.NewWebviewWindow(WindowOptions{.title = "Pelto", .enable_file_drop = true},
                       [&](const base::Ctx& ctx, const FilesDroppedEvent&) {
                         started.set_value();
                         // Blocks until shutdown cancels the group. The entry is added only after
                         // that, so a hook that did not wait for the join could get in first.
                         ctx.Wait();
                         std::lock_guard lock(mu);
                         order.push_back("import ended: " + ctx.err()->message());
                       });
  app.OnShutdown([&] {
    std::lock_guard lock(mu);
    order.push_back("hook");
  });
  app.DispatchFilesDropped({{"/tmp/a.txt"}, std::nullopt});
  // Makes sure the import is running before Quit(), so that shutdown has a live task to cancel and
  // join.
  started.get_future().wait();
  app.Quit();
  ASSERT_TRUE(app.Run());
  std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<std::string>{"import ended: context canceled", "hook"}));
}

TEST(ApplicationTest, ShutdownGivesUpOnADropThatIgnoresCancellation) {
  // The group belongs to the test and is declared before the application, so it can still be
  // inspected and joined after Run() returns.
  base::TaskGroup tasks;
  AppOptions options;
  options.headless = true;
  options.tasks = &tasks;
  // Replaces the five-second default so that giving up takes a fraction of a second.
  options.shutdown_wait = std::chrono::milliseconds(50);
  Application app(std::move(options));
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  std::promise<void> started;
  app.NewWebviewWindow(WindowOptions{.title = "Pelto", .enable_file_drop = true},
                       [&started, released](const base::Ctx&, const FilesDroppedEvent&) {
                         started.set_value();
                         released.wait();
                       });
  bool hook_ran = false;
  app.OnShutdown([&] { hook_ran = true; });
  app.DispatchFilesDropped({{"/tmp/a.txt"}, std::nullopt});
  started.get_future().wait();
  app.Quit();
  ASSERT_TRUE(app.Run());
  EXPECT_TRUE(hook_ran);
  // The task is still listed, so Run() came back by giving up on it and not because it had ended.
  EXPECT_EQ(tasks.Running(), std::vector<std::string>{"files dropped"});
  // The group has been cancelled by now. Had this drop started, it would block on the same future
  // and the list would hold two names.
  app.DispatchFilesDropped({{"/tmp/late.txt"}, std::nullopt});
  EXPECT_EQ(tasks.Running(), std::vector<std::string>{"files dropped"}) << "no drop starts after shutdown";
  // Lets the stuck handler finish, so the join can empty the group before the test's locals go
  // away.
  release->set_value();
  EXPECT_TRUE(tasks.Join(std::chrono::seconds(10)).empty());
}

// A program with a main window that runs headless has not loaded the window toolkit at
// any point of its run, whichever way it came to run headless.
TEST(ApplicationTest, HeadlessRunLoadsNoWindowToolkit) {
  struct Case {
    const char* name;
    std::optional<std::string> display;
    std::optional<std::string> headless_env;
    bool headless_option;
  };
  const Case cases[] = {
      {.name = "no display", .display = std::nullopt, .headless_env = std::nullopt, .headless_option = false},
      {.name = "display, PELTO_HEADLESS=1", .display = ":97", .headless_env = "1", .headless_option = false},
      {.name = "display, headless option", .display = ":97", .headless_env = std::nullopt, .headless_option = true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WAYLAND_DISPLAY is controlled in every case too, so the desktop session running the tests
    // cannot supply a display of its own.
    testkit::ScopedEnv env({{"DISPLAY", c.display}, {"WAYLAND_DISPLAY", std::nullopt}, {"PELTO_HEADLESS", c.headless_env}});
    AppOptions options;
    options.headless = c.headless_option;
    Application app(std::move(options));
    // Without a window set, Run() would be headless for that reason alone and the cases would not
    // test the environment or the option.
    app.NewWebviewWindow(WindowOptions{.title = "Pelto", .enable_file_drop = true});
    ASSERT_TRUE(app.Start());
    app.Quit();
    ASSERT_TRUE(app.Run());
    // Looks at this very process after the run has ended, so a toolkit library loaded along the
    // way and still mapped would show up here.
    EXPECT_EQ(testing::ToolkitLibrariesMapped(::getpid()), std::set<std::string>{});
  }
}

}  // namespace
}  // namespace pelto::shell
