/*
 * Runs the RPC client and the typed client above it against fake HTTP servers in the same process.
 * Most servers play back scripted replies with a fixed id of 1, which works because each client
 * numbers its calls from 1 and makes its first call there. Others answer from a handler, either
 * echoing the id of the request or streaming a body without end. The later tests check how null
 * answers, filter queries and logs are translated, the last two of them without a server.
 */
#include "eth/rpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "eth/client.h"
#include "net/http.h"
#include "testkit/fake_server.h"

namespace pelto::eth {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using base::Json;
using testkit::FakeServer;
using testkit::Reply;

// Ends every wait of these tests, so that a fault fails instead of hanging.
Ctx Soon() { return base::WithTimeout(Ctx::Background(), 20s).first; }

// A node on "/rpc" that answers every call with `result` under the call's own id.
std::unique_ptr<FakeServer> EchoingNode(Json result) {
  // `result` is captured by value at both levels because the handlers run after this function has
  // returned.
  return std::make_unique<FakeServer>([result](httplib::Server& s) {
    s.Post("/rpc", [result](const httplib::Request& req, httplib::Response& res) {
      // A request without an id would be answered with a null id, which the client refuses for a
      // result.
      Json reply = {{"jsonrpc", "2.0"}, {"id", base::ParseJson(req.body)->value("id", Json())}, {"result", result}};
      res.set_content(base::Dump(reply), "application/json");
    });
  });
}

std::shared_ptr<RpcClient> DialFake(const FakeServer& fake) {
  auto rpc = RpcClient::Dial(Ctx::Background(), fake.Url("/rpc"));
  EXPECT_TRUE(rpc) << rpc.error().message();
  return *rpc;
}

TEST(RpcHttpTest, SendsOneJsonRpcPostPerCall) {
  FakeServer fake;
  // The id has to be 1, the number a new client gives its first call; with another id the reply
  // would be refused.
  fake.Script("POST", "/rpc", {Reply{.body = R"({"jsonrpc":"2.0","id":1,"result":"0x7a69"})"}});
  auto rpc = DialFake(fake);
  auto r = rpc->Call(Ctx::Background(), "eth_getBalance", Json::array({"0xabc", "latest"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "0x7a69");

  auto requests = fake.Requests();
  // Exactly one request: dialling an http URL sends nothing, and the call is not repeated.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  auto body = base::ParseJson(requests[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["jsonrpc"], "2.0");
  EXPECT_EQ((*body)["method"], "eth_getBalance");
  EXPECT_EQ((*body)["params"], Json::array({"0xabc", "latest"}));
  EXPECT_TRUE((*body)["id"].is_number_integer());
}

TEST(RpcHttpTest, FailuresKeepWhatTheNodeSaid) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want_text;
    // This and want_status choose which error detail must be present. A want_code of 0 also
    // requires that no RpcError is attached, so an HTTP failure cannot pass for the node's own
    // error.
    std::int64_t want_code;  // 0: no node error
    int want_status;         // 0: no HTTP error
  };
  const std::vector<Case> cases = {
      {"node error with data",
       Reply{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"execution reverted: no luck","data":"0x08c379a0"}})"},
       "execution reverted: no luck", 3, 0},
      // Some nodes put their error in an error status; the JSON-RPC error still wins.
      {"node error in a 500", Reply{.status = 500, .body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"nonce too low"}})"},
       "nonce too low", -32000, 0},
      {"500 whose body is not JSON", Reply{.status = 500, .content_type = "text/plain", .body = "upstream exploded\n"},
       "500 Internal Server Error: upstream exploded", 0, 500},
      {"429 without a body", Reply{.status = 429, .content_type = "text/plain"}, "429 Too Many Requests", 0, 429},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and client for each case start the ids at 1 again, which the scripted replies
    // depend on.
    FakeServer fake;
    fake.Script("POST", "/rpc", {c.reply});
    auto r = DialFake(fake)->Call(Ctx::Background(), "eth_call");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want_text);
    const RpcError* node = r.error().As<RpcError>();
    const RpcHttpError* http = r.error().As<RpcHttpError>();
    if (c.want_code != 0) {
      ASSERT_NE(node, nullptr);
      EXPECT_EQ(node->code, c.want_code);
      // Text and detail agree here only because these messages are short and printable; longer
      // ones are cut in the text alone.
      EXPECT_EQ(node->message, c.want_text);
    } else {
      EXPECT_EQ(node, nullptr);
    }
    if (c.want_status != 0) {
      ASSERT_NE(http, nullptr);
      EXPECT_EQ(http->status, c.want_status);
    }
  }
  FakeServer fake;
  fake.Script("POST", "/rpc", {Reply{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":"m","data":{"k":[1]}}})"}});
  auto r = DialFake(fake)->Call(Ctx::Background(), "eth_call");
  ASSERT_FALSE(r);
  // The data may be any JSON value, so an object must come back as an object and not as its text.
  EXPECT_EQ(r.error().As<RpcError>()->data, Json::parse(R"({"k":[1]})"));
}

// What a node sends is bounded: an endless body ends at the answer cap, an error page shows
// as a short line, and a reply to another request is refused.
TEST(RpcHttpTest, AnswersAreBoundedAndMustAnswerTheRequest) {
  // Bytes of filler written so far; while it is 0 the opening of the reply still has to be sent.
  std::atomic<std::int64_t> sent{0};
  FakeServer endless([&](httplib::Server& s) {
    s.Post("/rpc", [&](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
        static const std::string start = R"({"jsonrpc":"2.0","id":1,"result":")";
        const std::string more(64 << 10, 'a');
        // The reply opens as valid JSON and its result string never closes. With 64 KiB a chunk,
        // the 8 MiB cap is passed in the 128th chunk, as 127 chunks and the opening still fit
        // below it.
        if (sent == 0 && !sink.write(start.data(), start.size())) return false;
        if (!sink.write(more.data(), more.size())) return false;  // the client hung up
        sent += static_cast<std::int64_t>(more.size());
        // Ends the stream when the server shuts down, so that a client that kept reading could not
        // hold the handler for good.
        return !endless.stopping();
      });
    });
  });
  auto r = DialFake(endless)->Call(Soon(), "eth_getLogs");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(net::kErrBodyTooLarge)) << r.error().message();

  struct Case {
    std::string name;
    Reply reply;
    std::string want_text;
  };
  // About half the cap, so the whole page is accepted and only the error text is shortened.
  const std::string page = "<html>\n<body>" + std::string(kMaxAnswerBytes / 2, 'x') + "</body></html>";
  // The cut counts the characters of the page before escaping. "<html>\n<body>" is 13 of them with
  // its newline as one, which leaves 300 - 13 = 287 for the filler, although the newline is shown
  // as two characters. A text id keeps its quotes in the message, which tells "1" from 1.
  const std::vector<Case> cases = {
      {"an error page", Reply{.status = 502, .content_type = "text/html", .body = page},
       "502 Bad Gateway: <html>\\n<body>" + std::string(kMaxPeerTextChars - 13, 'x') + "..."},
      {"a node message with control characters",
       Reply{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bad\u001b[31m\nthing"}})"},
       R"(bad\x1b[31m\nthing)"},
      {"another request's id", Reply{.body = R"({"jsonrpc":"2.0","id":7,"result":"0x1"})"},
       "invalid JSON-RPC reply: id 7 does not match request id 1"},
      {"a result without an id", Reply{.body = R"({"jsonrpc":"2.0","result":"0x1"})"},
       "invalid JSON-RPC reply: id none does not match request id 1"},
      {"a list", Reply{.body = R"([{"jsonrpc":"2.0","id":1,"result":"0x1"}])"}, "invalid JSON-RPC reply: not an object"},
      {"a text id", Reply{.body = R"({"jsonrpc":"2.0","id":"1","result":"0x1"})"},
       R"(invalid JSON-RPC reply: id "1" does not match request id 1)"},
      // A node that could not read the request answers with a null id: still its error.
      {"an error with a null id", Reply{.body = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})"},
       "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer fake;
    fake.Script("POST", "/rpc", {c.reply});
    auto failed = DialFake(fake)->Call(Soon(), "eth_call");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), c.want_text);
  }
  // The detail keeps the node's whole message.
  FakeServer fake;
  fake.Script("POST", "/rpc", {Reply{.body = R"({"jsonrpc":"2.0","id":1,"error":{"code":3,"message":")" +
                                                 std::string(1000, 'm') + R"("}})"}});
  auto long_message = DialFake(fake)->Call(Soon(), "eth_call");
  ASSERT_FALSE(long_message);
  // 300 characters of the message and the three dots, 303 in all.
  EXPECT_EQ(long_message.error().message().size(), kMaxPeerTextChars + 3);
  EXPECT_EQ(long_message.error().As<RpcError>()->message, std::string(1000, 'm'));
}

TEST(RpcHttpTest, AStalledCallEndsWithTheCallersDeadline) {
  FakeServer fake;
  // The reply is held back for 20 s against a deadline of 200 ms, so the call can only end through
  // its context.
  fake.Script("POST", "/rpc", {Reply{.body = R"({"jsonrpc":"2.0","id":1,"result":"0x1"})", .delay = 20s}});
  auto rpc = DialFake(fake);
  auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), 200ms);
  auto r = rpc->Call(ctx, "eth_blockNumber");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded));
  // Only the end is compared, which leaves room for text in front of the deadline message.
  EXPECT_TRUE(r.error().message().ends_with("context deadline exceeded")) << r.error().message();
  cancel();
}

// Four calls are in flight on one client at once. The node answers each under the id it was sent
// with, so a reply checked against another call's id would show up as an error here.
TEST(RpcHttpTest, AsyncCallsCompleteOnTheSharedLoop) {
  auto fake = EchoingNode("0x10");
  auto rpc = DialFake(*fake);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<base::Result<Json>> results;
  for (int i = 0; i < 4; ++i) {
    // The callback refers to locals of the test, so the test may not return before all four have
    // run.
    rpc->CallAsync(Ctx::Background(), "eth_blockNumber", Json::array(), [&](base::Result<Json> r) {
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
      // Notifying with the lock held means the waiter cannot go on, and destroy `cv`, until this
      // call is done with it.
      cv.notify_all();
    });
  }
  // Stays locked through the checks below, which read the vector the callbacks fill.
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return results.size() == 4; });
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "0x10");
  }
}

TEST(RpcHttpTest, SubscriptionsNeedAConnectionThatCanNotify) {
  FakeServer fake;
  auto rpc = DialFake(fake);
  EXPECT_FALSE(rpc->SupportsSubscriptions());
  auto sub = rpc->Subscribe(Ctx::Background(), Json::array({"newHeads"}));
  ASSERT_FALSE(sub);
  EXPECT_EQ(sub.error().message(), "notifications not supported");

  Client client(rpc);
  // The typed client has to pass the transport's refusal on with its identity intact, so that
  // callers can test for it with Is.
  auto logs = client.SubscribeFilterLogs(Ctx::Background(), FilterQuery{}, std::make_shared<base::Channel<Log>>(1));
  ASSERT_FALSE(logs);
  EXPECT_TRUE(logs.error().Is(kErrNotificationsUnsupported));
  // Both refusals are made locally: nothing reached the server.
  EXPECT_TRUE(fake.Requests().empty());

  // An unknown scheme fails in Dial itself, before there is a client to call.
  auto other = RpcClient::Dial(Ctx::Background(), "ftp://127.0.0.1/");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "no known transport for URL scheme \"ftp\"");
}

TEST(ClientTest, NullAnswersAreNotFound) {
  // A null result is a success to RpcClient::Call. The lookups of the typed client are what must
  // turn it into kErrNotFound, here for a transaction, a receipt and a header.
  auto fake = EchoingNode(nullptr);
  Client client(DialFake(*fake));
  Hash h;
  h.bytes[0] = 1;
  auto tx = client.TransactionByHash(Ctx::Background(), h);
  ASSERT_FALSE(tx);
  EXPECT_EQ(tx.error().message(), "not found");
  auto receipt = client.TransactionReceipt(Ctx::Background(), h);
  ASSERT_FALSE(receipt);
  EXPECT_TRUE(receipt.error().Is(kErrNotFound));
  auto header = client.HeaderByNumber(Ctx::Background(), BlockRef::Number(1u << 30));
  ASSERT_FALSE(header);
  EXPECT_TRUE(header.error().Is(kErrNotFound));
}

TEST(ClientTest, FilterQueriesFollowTheTopicRules) {
  Hash a, b, c;
  // Setting the last byte gives three hashes that differ in their final hex digit, so a swapped
  // topic shows in the text.
  a.bytes[31] = 0xa;
  b.bytes[31] = 0xb;
  c.bytes[31] = 0xc;
  Address x;
  x.bytes[19] = 1;
  Address y;
  y.bytes[19] = 2;
  struct Case {
    std::string name;
    FilterQuery query;
    std::string want;
  };
  // Each topic position is a list of alternatives: one is written bare, several as an array, and
  // an empty position as null, so {{a}, {}, {b, c}} becomes [a, null, [b, c]]. Addresses likewise
  // go from a string to an array at two. Members left unset are omitted, and a block hash drops
  // from_block even when it is set.
  const std::vector<Case> cases = {
      {"nothing", FilterQuery{}, "{}"},
      {"range and one address",
       FilterQuery{.from_block = BlockRef::Number(0), .to_block = BlockRef::Latest(), .addresses = {x}},
       R"({"fromBlock":"0x0","toBlock":"latest","address":"0x0000000000000000000000000000000000000001"})"},
      {"two addresses, alternatives and an open position",
       FilterQuery{.addresses = {x, y}, .topics = {{a}, {}, {b, c}}},
       R"({"address":["0x0000000000000000000000000000000000000001","0x0000000000000000000000000000000000000002"],"topics":[")" +
           a.Hex() + R"(",null,[")" + b.Hex() + R"(",")" + c.Hex() + R"("]]})"},
      {"trailing open positions are left out", FilterQuery{.topics = {{a}, {}, {}}}, R"({"topics":[")" + a.Hex() + R"("]})"},
      {"a block hash excludes the range",
       FilterQuery{.block_hash = a, .from_block = BlockRef::Number(1)}, R"({"blockHash":")" + a.Hex() + R"("})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the dumped text, so the order of the members counts as well as their values.
    EXPECT_EQ(base::Dump(FilterQueryToJson(c.query)), c.want);
  }
}

TEST(ClientTest, LogsReadAsNodesWriteThem) {
  auto log = LogFromJson(Json::parse(R"({
    "address":"0x5FbDB2315678afecb367f032d93F642f64180aa3",
    "topics":["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"],
    "data":"0x01","blockNumber":"0x2","transactionHash":"0x1111111111111111111111111111111111111111111111111111111111111111",
    "transactionIndex":"0x0","blockHash":"0x2222222222222222222222222222222222222222222222222222222222222222",
    "blockTimestamp":"0x65","logIndex":"0x3","removed":true})"));
  ASSERT_TRUE(log) << log.error().message();
  // The input has mixed-case letters; Hex writes them in lower case, so the two spellings name the
  // same address.
  EXPECT_EQ(log->address.Hex(), "0x5fbdb2315678afecb367f032d93f642f64180aa3");
  EXPECT_EQ(log->block_number, 2u);
  EXPECT_EQ(log->block_timestamp, 0x65u);
  EXPECT_EQ(log->index, 3u);
  EXPECT_TRUE(log->removed);
  // The round trip also covers the fields not checked one by one above, such as the topics and the
  // hashes.
  auto again = LogFromJson(LogToJson(*log));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *log);
  // 0x12 is a single byte where an address has twenty; the log is refused and not padded.
  EXPECT_FALSE(LogFromJson(Json::parse(R"({"address":"0x12","topics":[]})")));
}

}  // namespace
}  // namespace pelto::eth
