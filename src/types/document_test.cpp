/*
 * Checks the document records through their JSON text and through Metadata's behaviour as a map.
 * Records are built in memory, written, and compared with exact text or read back and compared
 * whole, so a change of key order, time format or omission rule shows as a failure. The Metadata
 * tests run the same reads on values built directly and on packed text, then change copies and
 * read one shared body on several threads. The last test fixes how line breaks are counted.
 */
#include "types/document.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pelto::types {
namespace {

using namespace std::chrono;

// The file facts that are empty text disappear from "metadata", but the two unset times stay,
// because their fields lack kOmitEmpty and are written as the zero time.
TEST(DocumentTest, ErrorDocumentWritesZeroTimesAndOmitsEmptyFacts) {
  FileDocument doc{
      .CreatedTime = Time::From(system_clock::time_point(seconds(1700000000) + nanoseconds(120000000))),
      .Filename = "a.txt",
      .Metadata = {.Source = "/x/a.txt", .Error = "Failed to access file stats: boom"},
      .ModifiedTime = Time::From(system_clock::time_point(seconds(1700000000))),
      .Pages = {{.Metadata = {{"error", "boom"}}}},
      .Source = "/x/a.txt",
  };
  // A fraction loses its trailing zeros, so 120000000 ns is written as ".12" and a whole second
  // has no fraction at all. The document's own empty content and fileType are written, while the
  // empty chunks list is left out.
  EXPECT_EQ(base::ToJsonText(doc),
            R"({"content":"","createdTime":"2023-11-14T22:13:20.12Z","fileType":"","filename":"a.txt",)"
            R"("metadata":{"source":"/x/a.txt","createdTime":"0001-01-01T00:00:00Z",)"
            R"("modifiedTime":"0001-01-01T00:00:00Z","error":"Failed to access file stats: boom"},)"
            R"("modifiedTime":"2023-11-14T22:13:20Z","pages":[{"charCount":0,"lineCount":0,"metadata":{"error":"boom"},)"
            R"("pageContent":""}],"source":"/x/a.txt","totalCharCount":0,"totalLineCount":0})");
}

TEST(DocumentTest, RecordsReadBackWhatTheyWrite) {
  // The created time ends in a single nanosecond, so any rounding on the way out or back breaks
  // the comparison. The times left unset must come back unset too, since equality compares the
  // flag as well.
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
  // 00:13:20.5 at +02:00 is 22:13:20.5 UTC of the day before, which is 1700000000.5 seconds after
  // the epoch.
  EXPECT_EQ(t->CreatedTime.at, system_clock::time_point(milliseconds(1700000000500)));
  auto bad = base::FromJsonText<FileMetadata>(R"({"createdTime":3})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal number into field createdTime of type time");
}

TEST(MetadataTest, ReadsAsAMapOfItsKeysWouldRead) {
  // Key order, the first of equal keys, lookups, JSON text and decoding, whichever way
  // the metadata was made.
  const Metadata built{{"source", "mdsplitter"}, {"h2", "Usage"}, {"type", "markdown-header"}, {"h2", "later"}, {"h3", ""}};
  // Five entries are under kMaxPacked (8), so this one takes the packed form while the one above
  // is built from JSON values.
  const Metadata packed =
      Metadata::OfText({{"source", "mdsplitter"}, {"h2", "Usage"}, {"type", "markdown-header"}, {"h2", "later"}, {"h3", ""}});
  for (const Metadata* m : {&built, &packed}) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : *m) keys.push_back(k);
    // Five entries with "h2" given twice leave four keys, in sorted order and not in the order
    // given.
    EXPECT_EQ(keys, (std::vector<std::string>{"h2", "h3", "source", "type"}));
    EXPECT_EQ(m->at("h2"), "Usage");
    EXPECT_TRUE(m->at("h3").is_string());
    EXPECT_EQ(m->find("h4"), m->end());
    EXPECT_EQ(m->count("type"), 1u);
    EXPECT_THROW((void)m->at("missing"), std::out_of_range);
    EXPECT_EQ(base::ToJsonText(*m), R"({"h2":"Usage","h3":"","source":"mdsplitter","type":"markdown-header"})");
  }
  // Equality compares the entries, so how each side was made must not matter.
  EXPECT_EQ(built, packed);
  EXPECT_NE(built, (Metadata{{"h2", "Usage"}}));
  EXPECT_EQ(Metadata::OfText({}), Metadata{});
  EXPECT_TRUE(Metadata::OfText({}).empty());

  // More text entries than are packed.
  const Metadata many = Metadata::OfText({{"i", "9"}, {"h", "8"}, {"g", "7"}, {"f", "6"}, {"e", "5"}, {"d", "4"},
                                          {"c", "3"}, {"b", "2"}, {"a", "1"}, {"a", "0"}});
  // Ten entries exceed the packed limit of 8. "a" comes twice and its first value "1" is kept,
  // which leaves nine.
  EXPECT_EQ(many.size(), 9u);
  EXPECT_EQ(many.begin()->first, "a");
  EXPECT_EQ(many.at("a"), "1");

  // A null value is still an entry: "z" must survive decoding and not be taken for an absent key.
  auto back = base::FromJsonText<Metadata>(R"({"z":null,"a":[1,2],"m":{"k":true}})");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(base::ToJsonText(*back), R"({"a":[1,2],"m":{"k":true},"z":null})");
  auto bad = base::FromJsonText<Document>(R"({"metadata":[1]})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into field metadata of type object");
}

TEST(MetadataTest, CopiesNeverSeeEachOthersChanges) {
  const Metadata original = Metadata::OfText({{"type", "markdown-header"}, {"h2", "A"}});
  // The copy shares the original's body until the first operator[] below gives it one of its own.
  Metadata copy = original;
  copy["h2"] = "B";
  copy["pages"] = base::Json::array({1});
  EXPECT_EQ(original.at("h2"), "A");
  EXPECT_FALSE(original.contains("pages"));
  EXPECT_EQ(copy.at("h2"), "B");

  // A reference handed out before a copy is taken must not reach the copy.
  Metadata changed{{"n", 1}};
  base::Json& n = changed["n"];
  // The reference n still points into the body of changed, so this copy must take its own body
  // here. If it shared that body, the write through n below would turn the snapshot's 1 into 2.
  const Metadata snapshot = changed;
  n = 2;
  EXPECT_EQ(snapshot.at("n"), 1);
  EXPECT_EQ(changed.at("n"), 2);

  Metadata erased = original;
  EXPECT_EQ(erased.erase("h2"), 1u);
  // Erasing an absent key reports 0 and changes nothing.
  EXPECT_EQ(erased.erase("h2"), 0u);
  EXPECT_TRUE(original.contains("h2"));
  erased.clear();
  EXPECT_TRUE(erased.empty());
  EXPECT_EQ(original.size(), 2u);

  Metadata moved = std::move(copy);
  EXPECT_EQ(moved.at("h2"), "B");
}

TEST(MetadataTest, OneBodyReadOnSeveralThreadsAtOnce) {
  // The packed values are made on the first read, which several threads may make at once.
  for (int round = 0; round < 20; ++round) {
    // Values are made once per body, so each round needs a fresh one for the threads to meet on
    // its first read.
    const Metadata shared = Metadata::OfText({{"type", "markdown-header"}, {"h2", "Section " + std::to_string(round)}});
    std::vector<std::string> seen(4);
    std::vector<std::thread> readers;
    for (std::size_t t = 0; t < seen.size(); ++t) {
      // Each thread holds its own copy of the Metadata over the shared body, and writes its own
      // element of seen, so the test needs no lock. t is captured by value because the loop goes
      // on changing it.
      readers.emplace_back([&, t, copy = shared] { seen[t] = base::ToJsonText(copy); });
    }
    for (auto& r : readers) r.join();
    for (const auto& s : seen) EXPECT_EQ(s, R"({"h2":"Section )" + std::to_string(round) + R"(","type":"markdown-header"})");
  }
}

// The count is the number of breaks plus one: "\n\n" has two breaks and three empty pieces.
TEST(DocumentTest, LineCountIsPiecesBetweenLineBreaks) {
  EXPECT_EQ(LineCount(""), 1);
  EXPECT_EQ(LineCount("a"), 1);
  EXPECT_EQ(LineCount("a\n"), 2);
  EXPECT_EQ(LineCount("\n\n"), 3);
}

}  // namespace
}  // namespace pelto::types
