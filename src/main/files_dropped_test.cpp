/*
 * Drives the drop handler with a fake importer and compares the event's JSON text and the log
 * lines exactly. Key order in the payload and the order of log messages are therefore part of what
 * is checked.
 */
#include "main/internal/files_dropped.h"

#include <mutex>

#include <gtest/gtest.h>

#include "testkit/capture_sink.h"

namespace pelto::main {
namespace {

// Failure and the processing flag depend on the path alone: "bad" anywhere in it fails, and a
// ".png" ending is still processing. The ids contain the path, so a result attached to the wrong
// file would show.
base::Result<ProcessFileFromPathResponse> FakeImport(const base::Ctx&, const std::string& path) {
  if (path.find("bad") != std::string::npos) return base::Fail("failed to process file: broken");
  return ProcessFileFromPathResponse{.FileID = "f:" + path,
                                     .DocumentID = "d:" + path,
                                     .Processing = path.ends_with(".png"),
                                     .RelativeURL = "/files/uploads/1-x",
                                     .Filename = "x"};
}

TEST(FilesDroppedTest, Payloads) {
  // The attributes are listed with "id" first, but the expected text has "data-kind" first: they
  // come out sorted by key.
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
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    testkit::LogCapture log;
    std::vector<std::pair<std::string, std::string>> sent;
    auto handler = NewFilesDroppedHandler(FakeImport, [&](const std::string& name, const base::Json& data) {
      sent.emplace_back(name, base::Dump(data));
    });
    handler(base::Ctx::Background(), c.event);
    // One event is expected for each drop, also when there are no paths or all of them fail. The
    // handler has sent it by the time it returns, so no waiting is needed.
    ASSERT_EQ(sent.size(), 1u) << c.name;
    EXPECT_EQ(sent[0].first, "files:dropped");
    EXPECT_EQ(sent[0].second, c.payload) << c.name;
    EXPECT_EQ(log.messages(), c.lines) << c.name;
  }
}

}  // namespace
}  // namespace pelto::main
