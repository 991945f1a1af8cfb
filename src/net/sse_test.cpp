/*
 * A table of streams is parsed whole and again in pieces of each size, and both must give the same
 * events. Further tests look at the state the parser keeps across pieces, after a block without
 * data and after Finish. The last one reads through SseReader from a local fake server, once to
 * the normal end of a body and once past the size limit. Events are compared as flat text, so one
 * string covers all four fields.
 */
#include "net/sse.h"

#include <gtest/gtest.h>

#include "testkit/fake_server.h"

#include <string>
#include <vector>

namespace pelto::net {
namespace {

using namespace std::string_literals;

// Events as one comparable text each: "event|data|id|retry".
std::string Show(const SseEvent& e) {
  // The "-" stands for no retry, which keeps it apart from a retry of 0.
  return e.event + "|" + e.data + "|" + e.id + "|" + (e.retry ? std::to_string(*e.retry) : "-");
}

std::vector<std::string> ParseWhole(std::string_view stream) {
  SseParser p;
  std::vector<std::string> out;
  for (const auto& e : p.Feed(stream)) out.push_back(Show(e));
  // Finish has no way to hand out events, so whatever the stream left open is dropped and the
  // result is complete before this call.
  p.Finish();
  return out;
}

// The same stream fed in pieces of every size from 1 byte up must give the same events.
std::vector<std::string> ParseInPieces(std::string_view stream, std::size_t piece) {
  // One parser sees all the pieces, so lines, the byte-order mark and CR LF pairs cut by a
  // boundary have to be carried over in its state.
  SseParser p;
  std::vector<SseEvent> events;
  // The piece size must be at least 1, or i would not advance. The last piece may be shorter: 13
  // bytes in pieces of 5 go in as 5, 5 and 3.
  for (std::size_t i = 0; i < stream.size(); i += piece) p.Feed(stream.substr(i, piece), events);
  p.Finish();
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(Show(e));
  return out;
}

// One row of the table: the name is printed when a check fails, and the events are in the form
// Show gives.
struct Case {
  const char* name;
  // A std::string and not a C string, because one stream holds a NUL in its middle and has to keep
  // its full length.
  std::string stream;
  std::vector<std::string> events;
};

const std::vector<Case>& Cases() {
  // Built on first use and shared by both table tests. In "id persists" the third block has a bare
  // "id" line, which is a field with an empty value, so it clears the id and the last expected
  // text has nothing between its bars.
  static const std::vector<Case> cases = {
      {"lf", "data: hello\n\n", {"message|hello||-"}},
      {"crlf", "data: hello\r\n\r\n", {"message|hello||-"}},
      {"cr", "data: hello\r\r", {"message|hello||-"}},
      {"mixed endings", "data: a\r\ndata: b\rdata: c\n\r\n", {"message|a\nb\nc||-"}},
      {"multi-line data", "data: first\ndata: second\n\n", {"message|first\nsecond||-"}},
      {"no space after colon", "data:tight\n\n", {"message|tight||-"}},
      {"only one space removed", "data:  two\n\n", {"message| two||-"}},
      {"empty data line dispatches", "data\n\n", {"message|||-"}},
      {"two empty data lines", "data:\ndata:\n\n", {"message|\n||-"}},
      {"comments ignored", ": keep-alive\n:\ndata: x\n: note\n\n", {"message|x||-"}},
      {"event type", "event: delta\ndata: {}\n\n", {"delta|{}||-"}},
      {"event type resets", "event: a\ndata: 1\n\ndata: 2\n\n", {"a|1||-", "message|2||-"}},
      {"empty event name is message", "event:\ndata: 1\n\n", {"message|1||-"}},
      {"block without data is not dispatched", "event: ping\n\ndata: after\n\n", {"message|after||-"}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", {"message|a|7|-", "message|b|7|-", "message|c||-"}},
      {"id with NUL ignored", "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {"message|a|1|-", "message|b|1|-"}},
      {"retry", "retry: 3000\ndata: a\n\ndata: b\n\n", {"message|a||3000", "message|b||-"}},
      {"retry invalid", "retry: 3s\ndata: a\n\nretry: -5\ndata: b\n\n", {"message|a||-", "message|b||-"}},
      {"unknown field ignored", "foo: bar\ndata: a\n\n", {"message|a||-"}},
      {"field name is exact", "Data: a\ndata : b\ndata: c\n\n", {"message|c||-"}},
      {"colon in value kept", "data: a: b\n\n", {"message|a: b||-"}},
      {"bom dropped once", "\xEF\xBB\xBF" "data: a\n\n", {"message|a||-"}},
      {"unterminated event dropped", "data: a\n\ndata: b\n", {"message|a||-"}},
      {"unterminated line dropped", "data: a\n\ndata: b", {"message|a||-"}},
      {"openai style", "data: {\"x\":1}\n\ndata: [DONE]\n\n", {"message|{\"x\":1}||-", "message|[DONE]||-"}},
  };
  return cases;
}

TEST(SseParser, Table) {
  for (const Case& c : Cases()) {
    EXPECT_EQ(ParseWhole(c.stream), c.events) << c.name;
  }
}

TEST(SseParser, AnyChunkBoundaryGivesTheSameEvents) {
  for (const Case& c : Cases()) {
    // Size 1 splits each CR LF pair and the byte-order mark; the largest size is the whole stream
    // in one Feed call.
    for (std::size_t piece = 1; piece <= c.stream.size(); ++piece) {
      EXPECT_EQ(ParseInPieces(c.stream, piece), c.events) << c.name << " in pieces of " << piece;
    }
  }
}

TEST(SseParser, CrAtTheEndOfAPieceThenLfIsOneLineEnd) {
  SseParser p;
  // Nothing comes out yet: the CR has ended the data line, but no blank line has closed the event.
  EXPECT_TRUE(p.Feed("data: a\r").empty());
  // The LF completes the CR of the previous piece; the next CR LF is the blank line.
  auto events = p.Feed("\n\r\n");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, "a");
}

TEST(SseParser, StateAfterEvents) {
  SseParser p;
  // The block has no data and so gives no event, yet its retry and id are still taken over.
  p.Feed("retry: 250\nid: abc\n\n");
  EXPECT_EQ(p.retry(), 250);
  EXPECT_EQ(p.last_event_id(), "abc");
  // Leaves a complete data line waiting for its blank line, which Finish must forget.
  p.Feed("data: x\n");
  p.Finish();
  EXPECT_TRUE(p.Feed("\n").empty());  // the dropped event does not come back
}

TEST(SseReader, HandsOverEventsAndEndsAnEventPastItsLimit) {
  // Declared first and so destroyed last, after the readers and their bodies.
  testkit::FakeServer fake;
  // The first piece ends inside the field name "data", so the second event is only complete once
  // both pieces have been joined.
  fake.Script("GET", "/ok", {testkit::Reply{.content_type = "text/event-stream",
                                            .pieces = {{.bytes = "data: a\n\nda"}, {.bytes = "ta: b\n\ndata: open"}}}});
  // Within the limit piece by piece, past it once the line has grown.
  fake.Script("GET", "/endless", {testkit::Reply{.content_type = "text/event-stream",
                                                 .pieces = {{.bytes = "data: " + std::string(10, 'x')},
                                                            {.bytes = std::string(10, 'x')}},
                                                 .end = testkit::BodyEnd::kStall}});
  auto ok = Open(base::Ctx::Background(), Request{.url = fake.Url("/ok")});
  // Stops the test here on failure, since the result is dereferenced below.
  ASSERT_TRUE(ok) << ok.error().message();
  SseReader events(std::move(*ok), 16);
  std::vector<std::string> got;
  base::Result<std::optional<SseEvent>> next;
  while ((next = events.Next()) && *next) got.push_back((*next)->data);
  // The loop also stops on an error; this tells the normal end of the body from a failure.
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"})) << "the event left open at the end is dropped";

  auto endless = Open(base::Ctx::Background(), Request{.url = fake.Url("/endless")});
  ASSERT_TRUE(endless) << endless.error().message();
  // The prefix "data: " and ten x's make exactly 16 bytes, which the limit allows; ten more make
  // 26.
  SseReader reader(std::move(*endless), 16);
  // Fails although no line end ever arrived, because the unfinished line counts towards the limit.
  auto first = reader.Next();
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().Is(kErrSseEventTooLarge));
  EXPECT_EQ(first.error().message(), "sse: event too large: more than 16 bytes in one event");
}

}  // namespace
}  // namespace pelto::net
