/*
 * Runs both describe tools through a registry, as the agent would, against a real database in a
 * temporary folder. Time is faked: each wait the tool asks for moves the clock at once, is
 * recorded, and may run a hook that changes the database or cancels the context. A test therefore
 * writes rows, calls a tool, and checks three traces of the call: the response, the recorded waits
 * and the log lines. The fixture's clock and its list of waits carry over from one call to the
 * next within a test.
 */
#include "orvane/tools/builtin/describe/describe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "database/generated/queries.h"
#include "database/service.h"
#include "orvane/tool_registry.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"
#include "types/enrichment_headings.h"

namespace pelto::orvane::tools::builtin::describe {
namespace {

using base::Ctx;
using database::Text;
using ::testing::HasSubstr;
using ::testing::Not;
namespace gen = database::generated;
using namespace std::chrono_literals;

// A clock that moves only when waited on, and keeps the waits; `on_sleep` runs before
// each wait returns, so a test can write a document "while" the tool waits.
class FakeTime final : public base::TimeSource {
 public:
  // Locked because Sleep changes now_ under the same mutex.
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Time moves and the wait is recorded before the hook runs, so the hook sees the state as it is
  // after the wait. The context is checked last, so a cancel made inside the hook ends this same
  // wait with the context's error.
  base::Status Sleep(const Ctx& ctx, base::Duration d) const override {
    {
      // The inner block releases the mutex before the hook and waits() below, which lock it again;
      // std::mutex is not recursive, so holding it there would deadlock.
      std::lock_guard lock(mu_);
      now_ += std::chrono::duration_cast<base::WallTime::duration>(d);
      waits_.push_back(d);
    }
    // The hook gets the number of waits so far, this one included: 1 on the first wait.
    if (on_sleep) on_sleep(waits().size());
    return ctx.Check();
  }
  // Returns a copy taken under the lock, so a caller can compare it while the clock is still in
  // use.
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Not guarded by the mutex: set it before the call that waits. It stays set for later calls on
  // the same clock until it is replaced or cleared.
  std::function<void(std::size_t)> on_sleep;

 private:
  // The state is mutable because the TimeSource methods are const, yet a fake wait has to change
  // it.
  mutable std::mutex mu_;
  mutable base::WallTime now_{};
  mutable std::vector<base::Duration> waits_;
};

// The blocks that enrichment appends, built from the shared headings.
std::string ImageBlock(std::string_view kind, std::string_view text) {
  // Adds the "### " itself, so `kind` is the bare heading text, unlike the video headings below,
  // which are used whole.
  return "\n\n### " + std::string(kind) + "\n\n" + std::string(text);
}
const std::string kVideoHeader =
    "\n\n" + std::string(types::kVideoHeading) + "\n\n" + std::string(types::kTranscribingMarker) + "\n";
// Leaves out the header block, so a test can place the final block after it or on its own.
std::string VideoFinal(std::string_view text) {
  return "\n\n" + std::string(types::kVideoFinalHeading) + "\n\n" + std::string(text);
}
const std::string kImageLink = "![photo.png](/files/photo.png)";

// A real database built by the schema, the two tools over it with the program's 2 s
// poll and limits, and the fake clock.
class DescribeTest : public ::testing::Test {
 protected:
  // The tools keep a pointer to time_, not a copy. A failed ASSERT leaves SetUp early, which is
  // why TearDown has to cope with a null db_.
  void SetUp() override {
    auto db = database::Service::Open((dir_ / "describe.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    const DescribeOptions options{.time = &time_};
    ASSERT_TRUE(RegisterImageDescribe(registry_, db_->DB(), options));
    ASSERT_TRUE(RegisterVideoDescribe(registry_, db_->DB(), options));
  }
  // Closes the database while dir_ still exists; members are destroyed only after TearDown.
  void TearDown() override {
    if (db_) (void)db_->Close();
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failure
  // it returns an empty id.
  std::string AddFile() {
    auto f = db_->Queries().CreateFile(Ctx::Background(), {.FileType = "image/png", .Name = "photo.png", .Size = 1, .Url = "u"});
    EXPECT_TRUE(f) << f.error().message();
    return f ? f->ID : "";
  }
  // FileID is what ties the document to the file the tools are asked about; the other fields are
  // filler. A failed ASSERT here leaves only this helper, and the calling test goes on.
  void AddDocument(const std::string& file_id, const std::string& content) {
    gen::CreateDocumentParams p{.Content = Text(content), .FileType = "png", .SourceType = "file", .Source = "s"};
    p.FileID = Text(file_id);
    auto d = db_->Queries().CreateDocument(Ctx::Background(), p);
    ASSERT_TRUE(d) << d.error().message();
  }
  // Tool failures are expected as a response with is_error set, so an error in the Result itself
  // counts as a test failure.
  ToolResponse Call(const char* tool, const std::string& input, const Ctx& ctx = Ctx::Background()) {
    auto t = registry_.Get(tool);
    EXPECT_NE(t, nullptr);
    auto r = t->Run(ctx, ToolCall{.id = "c1", .name = tool, .input = input});
    EXPECT_TRUE(r) << "the handler never fails the step";
    return r ? *r : ToolResponse{};
  }
  // Declaration order matters: members are destroyed in reverse, so the registry and its tools go
  // before the clock they point to, and the folder goes last.
  testkit::TempDir dir_;
  std::unique_ptr<database::Service> db_;
  FakeTime time_;
  ToolRegistry registry_;
};

TEST_F(DescribeTest, FinishedImageIsFoundOnTheFirstAttempt) {
  testkit::LogCapture log;
  const std::string file = AddFile();
  const std::string content = kImageLink + ImageBlock("OCR Text (Tesseract + LLM cleanup)", "TOTAL 42 EUR");
  AddDocument(file, content);
  auto r = Call(kImageDescribeTool, R"({"file_id":")" + file + R"("})");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, base::ToJsonText(base::Json{{"description", content}, {"file_id", file}, {"status", "success"}},
                                        {.escape_html = true}));
  // No waits at all shows that the first read comes before the first wait.
  EXPECT_TRUE(time_.waits().empty());
  EXPECT_THAT(log.messages(), ::testing::Contains(fmt::format("✅ [ImageDescribe] Found content for file {} ({} chars, attempt 1)",
                                                              file, content.size())));
}

TEST_F(DescribeTest, EveryImageHeadingIsAccepted) {
  for (const char* kind : {"OCR Text (Tesseract)", "OCR Text (Tesseract - raw)", "Image Description (VL Model)",
                           "Image Description (AI Generated)", "Video Description (AI Generated)"}) {
    const std::string file = AddFile();
    AddDocument(file, kImageLink + ImageBlock(kind, "text"));
    auto r = Call(kImageDescribeTool, R"({"file_id":")" + file + R"("})");
    EXPECT_FALSE(r.is_error) << kind << ": " << r.content;
  }
  // Checked once after the loop: a single wait for one of the headings would leave an entry here.
  EXPECT_TRUE(time_.waits().empty());
}

TEST_F(DescribeTest, DocumentWrittenLaterIsFoundAndNotFoundLinesStop) {
  testkit::LogCapture log;
  const std::string file = AddFile();
  // Enrichment appends its block on the fourth wait; the row exists from the second.
  time_.on_sleep = [&](std::size_t n) {
    // The row appears without a heading, so attempt 3 moves from the "not found" line to the
    // "Waiting for" line but still does not succeed.
    if (n == 2) AddDocument(file, kImageLink);
    if (n == 4) {
      // No quote in the block, so it can stand in the statement as it is.
      ASSERT_TRUE(db_->DB()->ExecScript(
          Ctx::Background(), fmt::format("UPDATE documents SET content = content || '{}' WHERE file_id = '{}';",
                                         ImageBlock("Image Description (VL Model)", "a cat"), file)));
    }
  };
  auto r = Call(kImageDescribeTool, R"({"file_id":")" + file + R"("})");
  EXPECT_FALSE(r.is_error) << r.content;
  EXPECT_THAT(r.content, HasSubstr("a cat"));
  // Reads fall at 0, 2, 4, 6 and 8 s. The block is added during the fourth wait, so the fifth read
  // finds it after four waits of 2 s.
  EXPECT_EQ(time_.waits(), std::vector<base::Duration>(4, 2s));
  const auto messages = log.messages();
  std::vector<std::string> not_found;
  for (const auto& m : messages) {
    if (m.find("Document not found") != std::string::npos) not_found.push_back(m);
  }
  // Compares the whole list, so a "not found" line from attempt 3 or later would fail the test.
  EXPECT_EQ(not_found, (std::vector<std::string>{
                           fmt::format("⏳ [ImageDescribe] Document not found for file {}, waiting... (attempt 1)", file),
                           fmt::format("⏳ [ImageDescribe] Document not found for file {}, waiting... (attempt 2)", file)}));
  EXPECT_THAT(messages, ::testing::Contains(
                            fmt::format("⏳ [ImageDescribe] Waiting for image content for file {} (attempt 3)", file)));
  EXPECT_THAT(messages, ::testing::Contains(::testing::StartsWith(
                            fmt::format("✅ [ImageDescribe] Found content for file {} (", file))));
}

TEST_F(DescribeTest, DocumentWithoutHeadingTimesOutAfterItsReads) {
  struct Case {
    const char* tool;
    std::string content;
    // The time limit divided by the poll: 120 s / 2 s = 60 for images, 180 s / 2 s = 90 for
    // videos.
    std::size_t reads;
    const char* timeout;
  };
  const std::string file_text = "```\nplain text\n```";
  for (const Case& c : {Case{kImageDescribeTool, file_text, 60, "timeout waiting for image description (file_id: {})"},
                        // A video's document holds none of the image headings.
                        Case{kImageDescribeTool, kImageLink + kVideoHeader + VideoFinal("hello"), 60,
                             "timeout waiting for image description (file_id: {})"},
                        Case{kVideoDescribeTool, file_text, 90, "timeout waiting for video transcription (file_id: {})"}}) {
    // A clock and registry for each case, so the waits count from zero. The clock is declared
    // first and so outlives the tools that point to it.
    FakeTime clock;
    ToolRegistry registry;
    const DescribeOptions options{.time = &clock};
    ASSERT_TRUE(RegisterImageDescribe(registry, db_->DB(), options));
    ASSERT_TRUE(RegisterVideoDescribe(registry, db_->DB(), options));
    const std::string file = AddFile();
    AddDocument(file, c.content);
    testkit::LogCapture log;
    auto r = registry.Get(c.tool)->Run(Ctx::Background(), ToolCall{.id = "c", .name = c.tool,
                                                                     .input = R"({"file_id":")" + file + R"("})"});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->is_error);
    // The pattern comes from the table at run time, so fmt::runtime is needed to skip the
    // compile-time format check.
    EXPECT_EQ(r->content, fmt::format(fmt::runtime(c.timeout), file));
    // One read per attempt, each followed by its waiting line; the last read comes at
    // 118 s (178 s), and the wait after it reaches the limit.
    std::size_t reads = 0;
    // Adds 1 for each matching line. The "] " prefix ties the match to the start of the message,
    // and "Document not found" lines do not match.
    for (const auto& m : log.messages()) reads += m.find("] Waiting for ") != std::string::npos;
    EXPECT_EQ(reads, c.reads) << c.tool;
    EXPECT_EQ(clock.waits(), std::vector<base::Duration>(c.reads, 2s)) << c.tool;
  }
}

TEST_F(DescribeTest, VideoToolWaitsForTheFinishedTranscription) {
  struct Case {
    const char* name;
    std::string content;
    bool found;
  };
  // Only the final heading counts. The second case already holds some transcribed text and must
  // still time out; the last shows that the header block is not required.
  const Case cases[] = {
      {"header only: transcription has started", kImageLink + kVideoHeader, false},
      {"progress so far", kImageLink + kVideoHeader + "\n\n" + std::string(types::kVideoHeading) +
                              "\n\n*Transcribing segment 1/3...*\nhello", false},
      {"finished", kImageLink + kVideoHeader + VideoFinal("hello <world> & all"), true},
      {"final block without the header block", kImageLink + VideoFinal("hello"), true},
  };
  for (const Case& c : cases) {
    const std::string file = AddFile();
    AddDocument(file, c.content);
    // Each unfinished case adds 90 waits to the shared clock, so the third case starts at 180.
    // Success is therefore judged by no change in the count, not by an empty list.
    const auto waited = time_.waits().size();
    auto r = Call(kVideoDescribeTool, R"({"file_id":")" + file + R"("})");
    if (c.found) {
      EXPECT_FALSE(r.is_error) << c.name << ": " << r.content;
      EXPECT_EQ(r.content, base::ToJsonText(base::Json{{"file_id", file}, {"status", "success"}, {"transcription", c.content}},
                                            {.escape_html = true}))
          << c.name;
      EXPECT_EQ(time_.waits().size(), waited) << c.name;
    } else {
      EXPECT_TRUE(r.is_error) << c.name;
      EXPECT_EQ(r.content, "timeout waiting for video transcription (file_id: " + file + ")") << c.name;
      // The timeout message must not carry the partial transcription along.
      EXPECT_THAT(r.content, Not(HasSubstr("Transcribing")));
    }
  }
}

TEST_F(DescribeTest, AnswerEscapesMarkupAndOrdersKeys) {
  const std::string file = AddFile();
  AddDocument(file, ImageBlock("Image Description (VL Model)", "<b>fish & \"chips\"</b>"));
  auto r = Call(kImageDescribeTool, R"({"file_id":")" + file + R"("})");
  ASSERT_FALSE(r.is_error) << r.content;
  EXPECT_EQ(r.content, R"({"description":"\n\n### Image Description (VL Model)\n\n\u003cb\u003efish \u0026 \"chips\"\u003c/b\u003e","file_id":")" +
                           file + R"(","status":"success"})");
}

TEST_F(DescribeTest, FailuresAreErrorResults) {
  // Empty id, for both tools, before any read.
  for (const char* tool : {kImageDescribeTool, kVideoDescribeTool}) {
    // An empty object leaves file_id at its default, the empty string.
    auto r = Call(tool, "{}");
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "file_id parameter is required");
  }
  // A context that ends while the tool waits.
  {
    auto [ctx, cancel] = base::WithCancel(Ctx::Background());
    // The hook keeps its own copy of cancel. Cancelling in the third wait makes Sleep return the
    // context's error, so the tool stops after 3 waits instead of 60.
    time_.on_sleep = [&, cancel = cancel](std::size_t n) {
      if (n == 3) cancel();
    };
    testkit::LogCapture log;
    auto r = Call(kImageDescribeTool, R"({"file_id":"missing"})", ctx);
    EXPECT_TRUE(r.is_error);
    EXPECT_EQ(r.content, "context canceled");
    EXPECT_EQ(time_.waits().size(), 3u);
    EXPECT_THAT(log.messages(), ::testing::Contains("⚠️  [ImageDescribe] Failed to get description: context canceled"));
    // The hook belongs to the fixture and would outlive this block, so it is cleared before the
    // next case.
    time_.on_sleep = nullptr;
  }
  // A database that fails.
  {
    // Comes last because it ruins the fixture's database for any later read. A failing query ends
    // the call with its error, while a missing row is waited for.
    ASSERT_TRUE(db_->DB()->ExecScript(Ctx::Background(), "DROP TABLE documents;"));
    testkit::LogCapture log;
    auto r = Call(kVideoDescribeTool, R"({"file_id":"f"})");
    EXPECT_TRUE(r.is_error);
    EXPECT_THAT(r.content, ::testing::StartsWith("failed to query document: "));
    EXPECT_THAT(r.content, HasSubstr("documents"));
    EXPECT_THAT(log.messages(), ::testing::Contains(::testing::StartsWith(
                                    "⚠️  [VideoDescribe] Failed to get transcription: failed to query document: ")));
  }
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::describe
