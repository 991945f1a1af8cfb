#include "types/document.h"

#include <gtest/gtest.h>

namespace pelto::types {
namespace {

using namespace std::chrono;

TEST(DocumentTest, ErrorDocumentWritesZeroTimesAndOmitsEmptyFacts) {
  FileDocument doc{
      .CreatedTime = Time::From(system_clock::time_point(seconds(1700000000) + nanoseconds(120000000))),
      .Filename = "a.txt",
      .Metadata = {.Source = "/x/a.txt", .Error = "Failed to access file stats: boom"},
      .ModifiedTime = Time::From(system_clock::time_point(seconds(1700000000))),
      .Pages = {{.Metadata = {{"error", "boom"}}}},
      .Source = "/x/a.txt",
  };
  EXPECT_EQ(base::ToJsonText(doc),
            R"({"content":"","createdTime":"2023-11-14T22:13:20.12Z","fileType":"","filename":"a.txt",)"
            R"("metadata":{"source":"/x/a.txt","createdTime":"0001-01-01T00:00:00Z",)"
            R"("modifiedTime":"0001-01-01T00:00:00Z","error":"Failed to access file stats: boom"},)"
            R"("modifiedTime":"2023-11-14T22:13:20Z","pages":[{"charCount":0,"lineCount":0,"metadata":{"error":"boom"},)"
            R"("pageContent":""}],"source":"/x/a.txt","totalCharCount":0,"totalLineCount":0})");
}

TEST(DocumentTest, RecordsReadBackWhatTheyWrite) {
  FileDocument doc{
      .Content = "```\nhi\n```",
      .CreatedTime = Time::From(system_clock::time_point(nanoseconds(1'700'000'000'000'000'001))),
      .FileType = "md",
      .Metadata = {.FileType = "md"},
      .Pages = {{.CharCount = 2, .LineCount = 1, .Metadata = {{"lineNumberStart", 1}}, .PageContent = "hi"}},
      .Chunks = {{.ID = "chunk-1", .Content = "hi", .Metadata = {{"pages", base::Json::array({1, 3})}}}},
  };
  auto back = base::FromJsonText<FileDocument>(base::ToJsonText(doc));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, doc);

  // Offsets other than Z are honoured; a time of the wrong kind names its field.
  auto t = base::FromJsonText<FileMetadata>(R"({"createdTime":"2023-11-15T00:13:20.5+02:00"})");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->CreatedTime.at, system_clock::time_point(milliseconds(1700000000500)));
  auto bad = base::FromJsonText<FileMetadata>(R"({"createdTime":3})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field createdTime of type time");
}

TEST(DocumentTest, LineCountIsPiecesBetweenLineBreaks) {
  EXPECT_EQ(LineCount(""), 1);
  EXPECT_EQ(LineCount("a"), 1);
  EXPECT_EQ(LineCount("a\n"), 2);
  EXPECT_EQ(LineCount("\n\n"), 3);
}

}  // namespace
}  // namespace pelto::types
