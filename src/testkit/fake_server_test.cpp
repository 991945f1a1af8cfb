/*
 * Drives FakeServer through the project's own HTTP client, so both ends of a connection are
 * exercised over real loopback sockets. ReadPieces collects a streamed body and how it ended, and
 * the tests compare that with the script. The timing tests set a client limit well below what the
 * server would take, and need no sleeps of their own.
 */
#include "testkit/fake_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "base/ctx.h"
#include "net/http.h"

namespace pelto::testkit {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using ::testing::HasSubstr;

// Reads a streamed body piece by piece, as providers do.
struct Pieces {
  std::vector<std::string> pieces;
  // Empty when the body ended properly; set when opening or a later read failed, with the pieces
  // read until then kept.
  std::optional<base::Error> error;
};
Pieces ReadPieces(const Ctx& ctx, const std::string& url) {
  Pieces out;
  auto body = net::Open(ctx, net::Request{.url = url});
  if (!body) {
    out.error = body.error();
    return out;
  }
  while (true) {
    auto piece = body->Next();
    if (!piece) {
      out.error = piece.error();
      return out;
    }
    // Two layers: the result tells failure from success, and an empty value inside a success marks
    // the end of the body.
    if (!*piece) return out;
    out.pieces.push_back(**piece);
  }
}

TEST(FakeServerTest, ScriptedRepliesPlayInOrderAndTheLastRepeats) {
  FakeServer fake;
  // Two replies for three requests, so the third shows the repeat: 429, 200, 200.
  fake.Script("POST", "/v1/x",
              {Reply{.status = 429, .headers = {{"Retry-After", "3"}}, .body = R"({"error":{}})"},
               Reply{.body = "ok"}});
  std::vector<int> statuses;
  for (int i = 0; i < 3; ++i) {
    // The script's path has no query, yet this URL matches it, because the query is left out of
    // the route key.
    auto resp = net::Post(Ctx::Background(), fake.Url("/v1/x?key=k1"), "application/json", "{\"n\":" + std::to_string(i) + "}",
                          {{"Authorization", "Bearer sk"}});
    ASSERT_TRUE(resp) << resp.error().message();
    statuses.push_back(resp->status);
    if (i == 0) {
      EXPECT_EQ(resp->headers.Value("retry-after"), "3");
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{429, 200, 200}));

  auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/v1/x");
  EXPECT_EQ(requests[1].query, "key=k1");
  EXPECT_EQ(requests[1].body, R"({"n":1})");
  // Asked for in lower case although it was sent as Authorization, to show that case is ignored.
  EXPECT_EQ(requests[1].Header("authorization"), "Bearer sk");

  auto unscripted = net::Get(Ctx::Background(), fake.Url("/other"));
  // A 404 is still a successful exchange for the client, so the result holds a response and not an
  // error.
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 404);
}

TEST(FakeServerTest, BodiesArriveInPiecesAndEndAsScripted) {
  struct Case {
    const char* name;
    Reply reply;
    std::vector<std::string> want_pieces;
    bool want_error;
  };
  // The dropped case wants both the bytes and an error: what was sent before the cut must still
  // reach the reader.
  const std::vector<Case> cases = {
      {"complete", SseReply({"one", "two", "[DONE]"}, 5ms), {"data: one\n\n", "data: two\n\n", "data: [DONE]\n\n"}, false},
      {"named event kept as written", SseReply({"event: ping\ndata: {}"}), {"event: ping\ndata: {}\n\n"}, false},
      {"dropped mid-body", Reply{.pieces = {{.bytes = "partial"}}, .end = BodyEnd::kDrop}, {"partial"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("GET", "/s", {c.reply});
    Pieces got = ReadPieces(Ctx::Background(), fake.Url("/s"));
    // Pieces may merge on the way; what matters is the bytes and how the body ended.
    std::string joined, want;
    for (auto& p : got.pieces) joined += p;
    for (auto& p : c.want_pieces) want += p;
    EXPECT_EQ(joined, want);
    EXPECT_EQ(got.error.has_value(), c.want_error);
  }
}

TEST(FakeServerTest, AStalledBodyHoldsTheClientUntilItsContextEnds) {
  FakeServer fake;
  fake.Script("GET", "/stall", {Reply{.pieces = {{.bytes = "first"}}, .end = BodyEnd::kStall}});
  // The deadline is what ends this test. The stall lasts until the server is destroyed, which
  // cannot happen before ReadPieces returns.
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 200ms);
  Pieces got = ReadPieces(ctx, fake.Url("/stall"));
  // A single piece was sent, so nothing can merge and the list is compared directly.
  ASSERT_EQ(got.pieces, std::vector<std::string>{"first"});
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->Is(base::kErrDeadlineExceeded)) << got.error->message();
}

TEST(FakeServerTest, ADelayedHeadOutlastsAShortTimeout) {
  FakeServer fake;
  // The 2 s delay is not waited out: the client gives up after 100 ms, and the server's destructor
  // then cuts the pause short.
  fake.Script("GET", "/slow", {Reply{.body = "late", .delay = 2s}});
  auto resp = net::Do(Ctx::Background(), net::Request{.url = fake.Url("/slow"), .timeout = 100ms});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(base::kErrDeadlineExceeded)) << resp.error().message();
}

TEST(FakeServerTest, RedirectsReachASecondLoopbackHost) {
  // Built first because the redirect below needs its URL, and with it the port that was picked
  // when it was bound.
  FakeServer second(FakeServer::Options{.host = "127.0.0.2"});
  second.Script("GET", "/target", {Reply{.content_type = "text/plain", .body = "arrived"}});
  FakeServer first;
  first.Script("GET", "/start", {Redirect(second.Url("/target"), 307)});

  auto resp = net::Do(Ctx::Background(), net::Request{.url = first.Url("/start"), .follow_redirects = true});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");
  // The response reports the address that finally answered, not the one first asked for.
  EXPECT_THAT(resp->url, HasSubstr("127.0.0.2"));
  // One recorded request shows that the redirect was followed once, without a repeat.
  EXPECT_EQ(second.Requests().size(), 1u);
}

}  // namespace
}  // namespace pelto::testkit
