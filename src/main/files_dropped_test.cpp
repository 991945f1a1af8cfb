#include "main/files_dropped.h"

#include <mutex>

#include <gtest/gtest.h>

#include "app/log.h"

namespace pelto::main {
namespace {

class FilesDroppedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::SetLogSinks([this](std::string_view l) { lines.emplace_back(l); }, [](app::Level, std::string_view, const app::LogAttrs&) {});
  }
  void TearDown() override { app::SetLogSinks({}, {}); }
  std::vector<std::string> lines;
};

base::Result<ProcessFileFromPathResponse> FakeImport(const std::string& path) {
  if (path.find("bad") != std::string::npos) return base::Fail("failed to process file: broken");
  return ProcessFileFromPathResponse{"f:" + path, "d:" + path, {}, "", path.ends_with(".png"), "/files/uploads/1-x", "x"};
}

TEST_F(FilesDroppedTest, Payloads) {
  shell::DropTarget target{.element_id = "chat-input", .class_list = {"drop", "zone"}, .x = 10, .y = 20,
                           .attributes = {{"id", "chat-input"}, {"data-kind", "files"}}};
  struct Case {
    std::string name;
    shell::FilesDroppedEvent event;
    std::string payload;
    std::vector<std::string> lines;
  } cases[] = {
      {"second of three fails",
       {{"/a.txt", "/bad.txt", "/c.png"}, std::nullopt},
       R"({"files":[{"originalPath":"/a.txt","url":"/files/uploads/1-x","name":"x","fileId":"f:/a.txt","documentId":"d:/a.txt","processing":false},)"
       R"({"originalPath":"/c.png","url":"/files/uploads/1-x","name":"x","fileId":"f:/c.png","documentId":"d:/c.png","processing":true}]})",
       {"[Drag&Drop] 3 files dropped", "[Drag&Drop] 1. /a.txt", "[Drag&Drop] 2. /bad.txt",
        "[Drag&Drop] Error: failed to process file: broken", "[Drag&Drop] 3. /c.png"}},
      {"all fail", {{"/bad1", "/bad2"}, std::nullopt}, R"({"files":[]})",
       {"[Drag&Drop] 2 files dropped", "[Drag&Drop] 1. /bad1", "[Drag&Drop] Error: failed to process file: broken",
        "[Drag&Drop] 2. /bad2", "[Drag&Drop] Error: failed to process file: broken"}},
      {"no paths", {{}, std::nullopt}, R"({"files":[]})", {"[Drag&Drop] 0 files dropped"}},
      {"with drop target",
       {{"/a.txt"}, target},
       R"({"files":[{"originalPath":"/a.txt","url":"/files/uploads/1-x","name":"x","fileId":"f:/a.txt","documentId":"d:/a.txt","processing":false}],)"
       R"("elementId":"chat-input","classList":["drop","zone"],"x":10,"y":20,"attributes":{"data-kind":"files","id":"chat-input"}})",
       {"[Drag&Drop] 1 files dropped", "[Drag&Drop] 1. /a.txt"}},
  };
  for (const auto& c : cases) {
    lines.clear();
    std::vector<std::pair<std::string, std::string>> sent;
    auto handler = NewFilesDroppedHandler(FakeImport, [&](const std::string& name, const base::Json& data) {
      sent.emplace_back(name, base::Dump(data));
    });
    handler(c.event);
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].first, "files:dropped");
    EXPECT_EQ(sent[0].second, c.payload) << c.name;
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

}  // namespace
}  // namespace pelto::main
