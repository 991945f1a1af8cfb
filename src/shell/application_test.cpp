#include "shell/application.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "shell/test_http.h"

namespace pelto::shell {
namespace {

namespace fs = std::filesystem;

struct Counter {
  int Next() { return ++n; }
  int n = 0;
};
void BindService(binder::Binder& b, Counter* c) { b.Service("pelto/test.Counter", c).Method("Next", &Counter::Next); }

TEST(ApplicationTest, ServesBoundServicesWritesPrivateBridgeFileAndShutsDownOnce) {
  fs::path dir = fs::temp_directory_path() / fmt::format("pelto-app-{}", ::getpid());
  fs::create_directories(dir);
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
  EXPECT_EQ(r.body, R"({"result":1})");

  // Events reach the page through the application.
  testing::SseStream sse(port, fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", app.Token(), port));
  ASSERT_EQ(sse.Status(), 200);
  for (int i = 0; i < 200 && app.events().subscribers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  app.EmitEvent("files:dropped", base::Json{{"files", base::Json::array()}});
  auto ev = sse.Next();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->second, R"({"files":[]})");

  app.Quit();
  app.Quit();
  ASSERT_TRUE(app.Run());
  EXPECT_EQ(hooks.load(), 1);
  EXPECT_FALSE(fs::exists(dir / "bridge.json"));
  fs::remove_all(dir);
}

TEST(ApplicationTest, FailedStartStillRunsTheShutdownHookOnce) {
  AppOptions first_options;
  first_options.headless = true;
  Application first(std::move(first_options));
  ASSERT_TRUE(first.Start());
  int port = std::stoi(first.Url().substr(17));

  AppOptions options;
  options.headless = true;
  options.address = fmt::format("127.0.0.1:{}", port);  // taken
  Application second(std::move(options));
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
                       [&](const FilesDroppedEvent& e) { got.set_value(e); });
  DropTarget target{.element_id = "drop", .class_list = {"zone"}, .x = 3, .y = 4, .attributes = {{"id", "drop"}}};
  app.DispatchFilesDropped({{"/tmp/a.txt", "/tmp/b c.pdf"}, target});
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto e = f.get();
  EXPECT_EQ(e.paths, (std::vector<std::string>{"/tmp/a.txt", "/tmp/b c.pdf"}));
  ASSERT_TRUE(e.target);
  EXPECT_EQ(e.target->element_id, "drop");
}

}  // namespace
}  // namespace pelto::shell
