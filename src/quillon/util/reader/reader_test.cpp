// The multi-node reader over scripted nodes: who wins, how failures are reported, the
// transaction status, and the token, proxy and gas reads built on the fan-out.
#include "quillon/util/reader/reader.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/signer.h"
#include "net/http.h"
#include "quillon/util/reader/testing/fake_node.h"

namespace pelto::quillon::util::reader {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeNode;
using testing::FakeHeader;
using testing::FakeTx;
using testing::NodeReply;

constexpr std::string_view kAlice = "0x00000000000000000000000000000000000a11ce";
constexpr std::string_view kToken = "0x0000000000000000000000000000000000007e57";
const std::string kHash = "0x" + std::string(64, 'c');

// Pads on the left to 64 digits, one 32-byte ABI or storage word: "2a" becomes 62 zeros and "2a",
// which decodes as 42, and "" becomes the zero word. Pass the digits without "0x" and at most 64
// of them, since a longer input wraps the unsigned subtraction.
std::string Word(std::string_view hex_digits) {
  return "0x" + std::string(64 - hex_digits.size(), '0') + std::string(hex_digits);
}

// Builds a receipt that carries either a status or a post-state root, never both, so one helper
// serves both receipt forms in the status table below.
Json FakeReceipt(Json status_or_root) {
  Json r = Json{{"type", "0x0"},
                {"cumulativeGasUsed", "0x5208"},
                {"gasUsed", "0x5208"},
                {"logs", Json::array()},
                {"transactionHash", kHash},
                {"blockHash", "0x" + std::string(64, 'b')},
                {"blockNumber", "0x10"},
                {"transactionIndex", "0x0"}};
  // The length tells the two apart: "0x0" and "0x1" have 3 characters and become the status, while
  // a Word has 66 and becomes the root. The is_string test has to come first, because
  // get<std::string>() throws on a JSON value of another type.
  if (status_or_root.is_string() && status_or_root.get<std::string>().size() > 4) {
    r["root"] = status_or_root;
  } else {
    r["status"] = status_or_root;
  }
  return r;
}

// Nodes named "a", "b", "c", ... over fake nodes.
class Nodes {
 public:
  // With `websocket` the readers get the fakes' WebSocket URLs, otherwise the HTTP ones. The names
  // are single letters counted up from 'a', so map order equals index order and nodes[0] is "a" in
  // the error texts.
  explicit Nodes(int n, base::Duration timeout = kNodeRequestTimeout, bool websocket = false) {
    for (int i = 0; i < n; ++i) {
      fakes_.push_back(std::make_unique<FakeNode>());
      const std::string name(1, static_cast<char>('a' + i));
      const std::string url = websocket ? fakes_.back()->WsUrl() : fakes_.back()->Url();
      map_[name] = std::make_shared<OneNodeReader>(name, url, NodeOptions{.timeout = timeout});
    }
  }
  FakeNode& operator[](std::size_t i) { return *fakes_[i]; }
  // Scripts `method` on every node.
  void OnAll(const std::string& method, NodeReply reply) {
    for (auto& f : fakes_) f->On(method, reply);
  }
  // The reader gets its own copy of the map but shares the nodes in it, so a reply scripted on a
  // fake later still reaches a reader made earlier.
  EthReader Reader(std::shared_ptr<explorers::BlockExplorer> explorer = nullptr) const { return EthReader(map_, explorer); }
  NodeMap& map() { return map_; }

 private:
  // Declared before map_, so it is destroyed after it: the map lets go of its readers while the
  // fake servers they point at still exist. The unique_ptr keeps each fake at a fixed address
  // while the vector grows.
  std::vector<std::unique_ptr<FakeNode>> fakes_;
  NodeMap map_;
};

// The three replies separate the possible rules: the earliest reply is an error, the first node by
// name to succeed is slow with 20 (0x14), and the earliest success is 10 (0xa) after 20ms. Only
// "first success" gives 10.
TEST(EthReaderTest, FirstAnswerWithoutErrorWins) {
  Nodes nodes(3);
  nodes[0].On("eth_getBalance", {.error = "a is down"});                   // answers first, fails
  nodes[1].On("eth_getBalance", {.result = "0x14", .delay = 100ms});      // ahead, but later
  nodes[2].On("eth_getBalance", {.result = "0xa", .delay = 20ms});
  EthReader reader = nodes.Reader();
  auto balance = reader.GetBalance(kAlice);
  ASSERT_TRUE(balance) << balance.error().message();
  EXPECT_EQ(*balance, 10);

  // Nonces follow the same rule: the first success, not the highest.
  nodes[0].On("eth_getTransactionCount", {.result = "0x9", .delay = 150ms});
  // The highest nonce, 9, comes 150ms late, so a reader that waited to compare nonces would return
  // 9 instead of 3. Both nonce reads use eth_getTransactionCount, so one script covers them.
  nodes[1].On("eth_getTransactionCount", {.result = "0x3"});
  nodes[2].On("eth_getTransactionCount", {.error = "c is down"});
  EXPECT_EQ(*reader.GetPendingNonce(kAlice), 3u);
  EXPECT_EQ(*reader.GetMinedNonce(kAlice), 3u);
}

// The delays put arrival at c, a, b, which differs from name order, so a report sorted by name
// would fail. The gaps of 100ms and 150ms keep scheduling jitter from changing that order.
TEST(EthReaderTest, AllNodesFailingReportsEveryErrorInArrivalOrder) {
  Nodes nodes(3);
  nodes[0].On("eth_getCode", {.error = "first to fail", .delay = 100ms});
  nodes[1].On("eth_getCode", {.error = "last to fail", .delay = 250ms});
  nodes[2].On("eth_getCode", {.error = "fails at once"});
  auto r = nodes.Reader().GetCode(kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "couldn't read from any nodes: c: fails at once\na: first to fail\nb: last to fail");
  ASSERT_NE(r.error().cause(), nullptr);
  // The top error only adds the prefix; its cause is the joined error that holds one entry per
  // node.
  const auto& causes = r.error().cause()->joined();
  ASSERT_EQ(causes.size(), 3u);
  for (const auto& c : causes) {
    // Has to be an ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(c.As<eth::RpcError>(), nullptr) << c.message();
    EXPECT_EQ(c.As<eth::RpcError>()->code, -32000);
  }
  // Index 1 is node "a", the second to arrive, so the causes keep the same order as the lines of
  // the message.
  EXPECT_EQ(causes[1].As<eth::RpcError>()->message, "first to fail");

}

// The node deadline holds over either transport: a silent node, or one whose replies carry
// ids nobody asked for, fails the read at its deadline when no node answers, and loses it
// when one does, with nothing left pending on its connection either way.
class FanOutDeadline : public ::testing::TestWithParam<bool> {};

TEST_P(FanOutDeadline, SilentNodesEndAtTheDeadlineAndLeaveNothingPending) {
  const bool websocket = GetParam();
  // Dereferences the client without checking it, so use it only on a node that can connect. It
  // counts the calls on that node's own connection that still wait for a reply.
  auto pending = [](EthereumNode& n) { return (*n.EthClient())->rpc()->PendingCalls(); };
  struct Case {
    std::string name;
    NodeReply silent;
  };
  std::vector<Case> cases = {{"stalled", NodeReply{.stall = true}}};
  // Over HTTP a wrong id is refused at once; over WebSocket it finds no call and is dropped.
  if (websocket) cases.push_back({"wrong ids", NodeReply{.result = "0x1", .id = Json(424242)}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Node "b" fails at once and "a" says nothing useful, so the read cannot end before a's 150ms
    // deadline. That fixes the order of the report: b's line first, then a's.
    Nodes timed_out(2, 150ms, websocket);
    timed_out[0].On("eth_gasPrice", c.silent);
    timed_out[1].On("eth_gasPrice", {.error = "nope"});
    auto price = timed_out.Reader().GetGasPriceWeiSuggestion();
    ASSERT_FALSE(price);
    // A transport failure is found among the causes as a node's error is.
    EXPECT_TRUE(price.error().Is(base::kErrDeadlineExceeded)) << price.error().message();
    // Only the start is compared, because the text after "a: " belongs to the transport and may
    // differ between HTTP and WebSocket.
    EXPECT_TRUE(price.error().message().starts_with("couldn't read from any nodes: b: nope\na: ")) << price.error().message();
    EXPECT_EQ(pending(*timed_out.map()["a"]), 0u);

    // The 60s deadline is far beyond the wait below, so if a's call goes away in time it was
    // stopped by b's win and not by its own timeout.
    Nodes one_good(2, 60s, websocket);
    one_good[0].On("eth_getBalance", c.silent);
    one_good[1].On("eth_getBalance", {.result = "0x10"});
    auto balance = one_good.Reader().GetBalance(kAlice);
    ASSERT_TRUE(balance) << balance.error().message();
    EXPECT_EQ(*balance, 16);
    // The winner's answer returns to the caller without waiting for the loser to wind down, so the
    // count is polled, for about 5 seconds at most (500 times 10ms).
    for (int i = 0; i < 500 && pending(*one_good.map()["a"]) > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pending(*one_good.map()["a"]), 0u) << "the loser's call is still pending";
  }
  if (!websocket) {
    // A new node is used so that its first request carries id 1, which the expected message names.
    // With 60s to spare, the error comes from the id check and not from the deadline.
    Nodes refused(1, 60s);
    refused[0].On("eth_getBalance", {.result = "0x1", .id = Json(424242)});
    auto wrong = refused.Reader().GetBalance(kAlice);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().message(),
              "couldn't read from any nodes: a: invalid JSON-RPC reply: id 424242 does not match request id 1");
  }
}

// Bool() runs the test with false and then true; the lambda turns these into the readable suffixes
// Http and WebSocket.
INSTANTIATE_TEST_SUITE_P(Transports, FanOutDeadline, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WebSocket" : "Http"; });

// With nobody to answer, no reply could ever wake a waiting caller, so the fan-out has to report
// failure itself. The combined reads inherit this: Client gives null and TxInfoFromHash gives
// status "error" along with the error.
TEST(EthReaderTest, EmptyNodeMapFailsAtOnce) {
  EthReader reader(NodeMap{}, nullptr);
  auto r = reader.CurrentBlock();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't read from any nodes: no nodes to read from");
  EXPECT_EQ(reader.Client(), nullptr);
  auto info = reader.TxInfoFromHash(kHash);
  EXPECT_EQ(info.value.status, "error");
  EXPECT_FALSE(info.ok());
}

// A null result counts as a not-found error and not as an answer. Nodes "a" and "b" reply first
// but cannot win, and c's transaction is taken 50ms later.
TEST(EthReaderTest, NodeThatKnowsTheTransactionWins) {
  Nodes nodes(3);
  nodes[0].On("eth_getTransactionByHash", {.result = nullptr});
  nodes[1].On("eth_getTransactionByHash", {.result = nullptr});
  nodes[2].On("eth_getTransactionByHash", {.result = FakeTx("0x10"), .delay = 50ms});
  auto tx = nodes.Reader().TransactionByHash(kHash);
  ASSERT_TRUE(tx) << tx.error().message();
  ASSERT_TRUE(tx->tx);
  EXPECT_EQ(tx->tx->tx.nonce, 7u);
}

// A node that answers a transaction lookup with neither a transaction nor an error.
class ForgetfulNode : public OneNodeReader {
 public:
  using OneNodeReader::OneNodeReader;
  // Calls `done` on the caller's own thread before returning, so the fan-out must cope with an
  // answer that arrives while it is still starting requests. The empty TxByHash carries no error
  // and therefore wins the read.
  void TransactionByHashAsync(const base::Ctx&, std::string_view, Done<TxByHash> done) override { done(TxByHash{}); }
};

TEST(EthReaderTest, TxInfoStatuses) {
  struct Case {
    std::string name;
    NodeReply tx;
    NodeReply receipt;
    std::string status;
    bool has_error;
    bool has_receipt;
  };
  // The transaction is read first, then the receipt. A null transaction is an error on each node,
  // hence "error". FakeTx(nullopt) has no block and is plainly "pending", while FakeTx("0x10") is
  // mined, so a null receipt leaves "pending" with the receipt read's error. A receipt with a root
  // has no status to show failure and counts as "done".
  const std::vector<Case> cases = {
      {"unknown to every node", {.result = nullptr}, {.result = nullptr}, "error", true, false},
      {"pending", {.result = FakeTx(std::nullopt)}, {.result = nullptr}, "pending", false, false},
      {"mined without a receipt", {.result = FakeTx("0x10")}, {.result = nullptr}, "pending", true, false},
      {"status 0", {.result = FakeTx("0x10")}, {.result = FakeReceipt("0x0")}, "reverted", false, true},
      {"status 1", {.result = FakeTx("0x10")}, {.result = FakeReceipt("0x1")}, "done", false, true},
      {"post-state root", {.result = FakeTx("0x10")}, {.result = FakeReceipt(Word("ab"))}, "done", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes(3);
    // The three nodes share one script, so the outcome does not depend on which of them wins.
    nodes.OnAll("eth_getTransactionByHash", c.tx);
    nodes.OnAll("eth_getTransactionReceipt", c.receipt);
    auto info = nodes.Reader().TxInfoFromHash(kHash);
    EXPECT_EQ(info.value.status, c.status);
    EXPECT_EQ(!info.ok(), c.has_error) << (info.error ? info.error->message() : "");
    EXPECT_EQ(info.value.receipt.has_value(), c.has_receipt);
    EXPECT_TRUE(info.value.internal_txs.empty());
    // Once the transaction was read it is kept, even when the receipt read fails; only "error" may
    // come without one.
    if (c.status != "error") {
      EXPECT_TRUE(info.value.tx.has_value());
    }
    if (c.has_error) {
      EXPECT_TRUE(info.error->message().starts_with("couldn't read from any nodes: ")) << info.error->message();
      // Holds for both failing rows: a null transaction and a null receipt each end as
      // kErrNotFound, still found through the fan-out's wrapping.
      EXPECT_TRUE(info.error->Is(eth::kErrNotFound));
    }
  }

  // "notfound" only from a node that answers without error and without a transaction.
  FakeNode fake;
  // The fake gets no script because the overridden lookup never sends a request; it only supplies
  // a URL.
  NodeMap map{{"x", std::make_shared<ForgetfulNode>("x", fake.Url())}};
  auto info = EthReader(map, nullptr).TxInfoFromHash(kHash);
  EXPECT_EQ(info.value.status, "notfound");
  EXPECT_TRUE(info.ok());
}

TEST(EthReaderTest, ClientIsTheFirstConnectableNodeByName) {
  FakeNode live;
  // Neither scheme is one the client can connect with, so these nodes fail without any server
  // being involved.
  NodeMap none{{"a", std::make_shared<OneNodeReader>("a", "foo://x")},
               {"b", std::make_shared<OneNodeReader>("b", "bar://y")}};
  EXPECT_EQ(EthReader(none, nullptr).Client(), nullptr);

  NodeMap some = none;
  // The live node sits between unusable ones in name order, so Client has to step over "a" and "b"
  // and stop at "c".
  some["c"] = std::make_shared<OneNodeReader>("c", live.Url());
  some["d"] = std::make_shared<OneNodeReader>("d", "foo://z");
  auto client = EthReader(some, nullptr).Client();
  ASSERT_NE(client, nullptr);
  // Scripted on `live` after the client was handed out: reading back 0x539, which is 1337, proves
  // that the client talks to node "c".
  live.On("eth_chainId", {.result = "0x539"});
  EXPECT_EQ(*client->ChainID(base::Ctx::Background()), eth::U256(1337));
}

TEST(EthReaderTest, ContractReads) {
  Nodes nodes(1);
  nodes.OnAll("eth_call", {.result = Word("2a")});
  EthReader reader = nodes.Reader();
  auto abi = eth::Abi::Parse(ERC20ABI);
  ASSERT_TRUE(abi);

  // Block 0 must go out as "latest" and not as "0x0", the genesis block; block 7 goes out as
  // "0x7". The recorded calls below check both forms.
  auto at_zero = reader.ReadHistoryContractWithABI(0, kToken, *abi, "totalSupply");
  ASSERT_TRUE(at_zero) << at_zero.error().message();
  EXPECT_EQ(std::get<BigInt>((*at_zero)[0].v), 42);
  auto at_seven = reader.ReadHistoryContractWithABI(7, kToken, *abi, "totalSupply");
  ASSERT_TRUE(at_seven);
  const auto calls = nodes[0].Calls("eth_call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].params[1], "latest");
  EXPECT_EQ(calls[1].params[1], "0x7");
  EXPECT_EQ(calls[0].params[0]["from"], std::string(kZeroAddress));

  // A packing error is the toolkit's, before any request.
  auto bad = reader.ReadContractWithABI(kToken, *abi, "balanceOf", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(nodes[0].Calls("eth_call").size(), 2u);

  // Without an explorer there is no ABI to read by.
  auto no_abi = reader.ReadContract(kToken, "symbol");
  ASSERT_FALSE(no_abi);
  EXPECT_TRUE(no_abi.error().Is(kErrNoExplorer));
  // AddressFromContract also needs the explorer's ABI, so it fails in the same way.
  EXPECT_FALSE(reader.AddressFromContract(kToken, "owner"));
}

TEST(EthReaderTest, MalformedArgumentFailsOnceBeforeTheFanOut) {
  Nodes nodes(3);
  // The message has no "couldn't read from any nodes" prefix: the address is checked once up
  // front, and the error is not repeated for each of the three nodes.
  auto r = nodes.Reader().GetBalance("0xnope");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid hex value: \"0xnope\"");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(nodes[i].CallCount(), 0u);
}

// The process's thread count, from the kernel.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

// Counts the answers its block reads got, whether anybody still waits for them.
class CountingNode : public OneNodeReader {
 public:
  using OneNodeReader::OneNodeReader;
  void CurrentBlockAsync(const base::Ctx& stop, Done<std::uint64_t> done) override {
    // The callback keeps a bare `this`, so the node must outlive its last answer; the test waits
    // for the counts before its nodes go. Counting before `done` means that a caller woken by the
    // answer already sees it counted.
    OneNodeReader::CurrentBlockAsync(stop, [this, done = std::move(done)](base::Result<std::uint64_t> r) {
      ++answered;
      done(std::move(r));
    });
  }
  // Atomic because answers can be counted on another thread while the test thread polls.
  std::atomic<int> answered{0};
};

// Once a read is decided the requests still under way stop at once: a node that never
// answers, or answers late, costs the reader nothing past the winner, and no thread.
TEST(EthReaderTest, LosersStopOnceTheReadIsDecidedAndHoldNoThread) {
  FakeNode fast, stalled, slow;
  fast.On("eth_getBlockByNumber", {.result = FakeHeader("0x9")});
  stalled.On("eth_getBlockByNumber", {.stall = true});
  slow.On("eth_getBlockByNumber", {.result = FakeHeader("0x9"), .delay = 60s});
  // Deadlines far past the waits below: only being stopped ends the losers in time.
  auto a = std::make_shared<CountingNode>("a", fast.Url(), NodeOptions{.timeout = 60s});
  auto b = std::make_shared<CountingNode>("b", stalled.Url(), NodeOptions{.timeout = 60s});
  auto c = std::make_shared<CountingNode>("c", slow.Url(), NodeOptions{.timeout = 60s});
  EthReader reader(NodeMap{{"a", a}, {"b", b}, {"c", c}}, nullptr);
  // This warm-up read also makes the thread count taken below include the transfer loop. Without
  // it, the loop's start would look like a thread held by a request.
  ASSERT_TRUE(reader.CurrentBlock());  // starts the shared transfer loop
  // Waits up to 10 seconds (500 times 20ms) for the stopped losers to report back, well under
  // their 60s deadlines.
  for (int i = 0; i < 500 && (b->answered < 1 || c->answered < 1); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(b->answered.load(), 1);
  const int before = Threads();

  // Twelve reads on three nodes make 36 requests, 24 of them to nodes that do not answer in time.
  // A design with a thread for each request would go far past the margin of one thread allowed
  // below.
  constexpr int kReads = 12;
  std::vector<std::thread> callers;
  for (int i = 0; i < kReads; ++i) {
    callers.emplace_back([&] {
      auto n = reader.CurrentBlock();
      // ASSERT in this lambda leaves only the lambda, so a failed read ends its own thread's work
      // while the others go on.
      ASSERT_TRUE(n) << n.error().message();
      EXPECT_EQ(*n, 9u);
    });
  }
  for (auto& t : callers) t.join();
  // Taken after the join, so the caller threads themselves are gone and only threads kept by the
  // reader could raise the number.
  const int during = Threads();

  auto all_answered = [&] {
    // kReads + 1 is 13: the twelve threaded reads and the warm-up. Testing for equality also
    // catches a request that is answered twice.
    return a->answered == kReads + 1 && b->answered == kReads + 1 && c->answered == kReads + 1;
  };
  for (int i = 0; i < 500 && !all_answered(); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(a->answered.load(), kReads + 1);
  EXPECT_EQ(b->answered.load(), kReads + 1);
  EXPECT_EQ(c->answered.load(), kReads + 1);
  EXPECT_LE(during, before + 1);
  EXPECT_LE(Threads(), before + 1);
}

// A losing node's endless answer is cut as soon as another node wins, not read on until its
// deadline; the same answer from the only node ends at the answer cap.
TEST(EthReaderTest, AnEndlessAnswerIsCutWhenTheReadIsDecidedOrAtTheCap) {
  FakeNode good, flooding;
  good.On("eth_getBalance", {.result = "0x10", .delay = 50ms});
  // Sends 4 KiB every 20ms, so only a few pieces arrive before the good node answers at 50ms. The
  // transfer is then still open, and only the decided read can end it.
  flooding.On("eth_getBalance", {.endless = std::string(4 << 10, '0'), .gap = 20ms});
  EthReader reader(NodeMap{{"a", std::make_shared<OneNodeReader>("a", good.Url(), NodeOptions{.timeout = 60s})},
                           {"b", std::make_shared<OneNodeReader>("b", flooding.Url(), NodeOptions{.timeout = 60s})}},
                   nullptr);
  auto balance = reader.GetBalance(kAlice);
  ASSERT_TRUE(balance) << balance.error().message();
  EXPECT_EQ(*balance, 16);
  EXPECT_TRUE(flooding.WaitForHangUps(1)) << "the losing transfer went on";

  // Larger pieces with no gap set, so the size limit is reached long before the 60s deadline.
  flooding.On("eth_getBalance", {.endless = std::string(64 << 10, '0')});
  // Reads through the single node, with no fan-out and no rival, so nothing but the cap can cut
  // this answer short.
  OneNodeReader alone("b", flooding.Url(), NodeOptions{.timeout = 60s});
  auto capped = alone.GetBalance(kAlice);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(capped.error().Is(net::kErrBodyTooLarge)) << capped.error().message();
}

TEST(EthReaderTest, GasReads) {
  Nodes nodes(2);
  nodes.OnAll("eth_gasPrice", {.result = "0x4a817c800"});          // 20 gwei
  nodes.OnAll("eth_maxPriorityFeePerGas", {.result = "0x77359400"});  // 2 gwei
  nodes.OnAll("eth_getBlockByNumber", {.result = FakeHeader("0x9", "0x7")});
  EthReader reader = nodes.Reader();
  // 20 gwei times 1.5 is exactly 30 in a double, so plain equality works. The tip is compared with
  // the product 2.0 * 1.2, because its rounded result need not equal the literal 2.4.
  EXPECT_EQ(*reader.RecommendedGasPrice(), 30.0);
  EXPECT_EQ(*reader.GetSuggestedGasTipCap(), 2.0 * 1.2);
  // The raw suggestion stays in wei and has no 1.5 factor.
  EXPECT_EQ(*reader.GetGasPriceWeiSuggestion(), BigInt(20'000'000'000ULL));
  auto settings = reader.SuggestedGasSettings();
  ASSERT_TRUE(settings) << settings.error().message();
  EXPECT_EQ(settings->gas_price, 30.0);
  EXPECT_EQ(settings->tip, 2.0 * 1.2);
  EXPECT_TRUE(*reader.CheckDynamicFeeTxAvailable());
  // A fan-out stops its other transfers once one node has answered, so either node may be
  // the one that was asked; whoever was, was asked for the latest header alone.
  std::size_t asked = 0;
  for (int i = 0; i < 2; ++i) {
    for (const auto& call : nodes[i].Calls("eth_getBlockByNumber")) {
      EXPECT_EQ(call.params, Json::array({"latest", false}));
      ++asked;
    }
  }
  EXPECT_GE(asked, 1u);

  // Without a base fee, or with a base fee of 0: the price and no tip, and nobody is asked for one.
  for (std::optional<std::string> fee : {std::optional<std::string>(), std::optional<std::string>("0x0")}) {
    Nodes legacy(2);
    legacy.OnAll("eth_gasPrice", {.result = "0x4a817c800"});
    legacy.OnAll("eth_maxPriorityFeePerGas", {.result = "0x77359400"});
    legacy.OnAll("eth_getBlockByNumber", {.result = FakeHeader("0x9", fee)});
    auto s = legacy.Reader().SuggestedGasSettings();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->gas_price, 30.0);
    EXPECT_EQ(s->tip, 0.0);
    EXPECT_FALSE(*legacy.Reader().CheckDynamicFeeTxAvailable());
    // Both nodes are checked, since a tip request could have gone to either one. They have a tip
    // scripted, so a tip of 0 cannot come from a failed read.
    EXPECT_TRUE(legacy[0].Calls("eth_maxPriorityFeePerGas").empty());
    EXPECT_TRUE(legacy[1].Calls("eth_maxPriorityFeePerGas").empty());
  }

  // The first failing read decides.
  Nodes failing(1);
  // The header carries a base fee, so the dynamic-fee check succeeds and the error can only come
  // from the price read.
  failing.OnAll("eth_getBlockByNumber", {.result = FakeHeader("0x9", "0x7")});
  failing.OnAll("eth_gasPrice", {.error = "no price"});
  auto s = failing.Reader().SuggestedGasSettings();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "couldn't read from any nodes: a: no price");
}

TEST(EthReaderTest, FailedTokenReadsGiveZeroBesideTheError) {
  // An unusable scheme makes each read fail at the connection, before any contract data exists to
  // decode.
  NodeMap unreachable{{"a", std::make_shared<OneNodeReader>("a", "foo://x")}};
  EthReader reader(unreachable, nullptr);
  auto balance = reader.ERC20Balance(kToken, kAlice);
  EXPECT_EQ(balance.value, 0);
  ASSERT_FALSE(balance.ok());
  EXPECT_TRUE(balance.error->message().starts_with("couldn't read from any nodes: a: couldn't connect to a: "));
  EXPECT_EQ(reader.ERC20Allowance(kToken, kAlice, kAlice).value, 0);
  EXPECT_FALSE(reader.ERC20Allowance(kToken, kAlice, kAlice).ok());
  EXPECT_EQ(reader.ERC20Symbol(kToken).value, "");
  EXPECT_EQ(reader.ERC20Decimal(kToken).value, 0u);
  EXPECT_EQ(reader.HistoryERC20Decimal(3, kToken).value, 0);

  // A contract without "decimals": empty return data does not decode.
  Nodes nodes(1);
  // Here the node itself succeeds, and "0x" is a valid reply with no bytes. The failure arises
  // while decoding, after the fan-out, and must still leave the value at 0.
  nodes.OnAll("eth_call", {.result = "0x"});
  auto decimals = nodes.Reader().ERC20Decimal(kToken);
  EXPECT_EQ(decimals.value, 0u);
  ASSERT_FALSE(decimals.ok());
  EXPECT_TRUE(decimals.error->Is(eth::kErrEmptyReturnData)) << decimals.error->message();
}

TEST(EthReaderTest, ProxyLookupsOverSlots) {
  const std::string impl = "0x00000000000000000000000000000000001a9c1e";
  const std::string beacon_addr = "0x000000000000000000000000000000000000bea0";
  const std::string beacon_impl = "0x0000000000000000000000000000000000000b1e";
  struct Case {
    std::string name;
    std::map<std::string_view, std::string> slots;  // slot -> address set there
    std::int64_t block;
    std::string want_eip1967;  // empty: fails with "not an eip1967 proxy contract"
    std::string want_any;
    std::vector<std::string_view> slots_read;  // by ImplementationOf, in order
  };
  // In the beacon row the implementation slot is zero, the beacon slot gives ...bea0, and calling
  // that address gives ...0b1e. In the legacy and Matic rows the EIP-1967 lookup fails, but
  // ImplementationOf goes on to the later slots. The plain contract runs through all four and ends
  // at the zero address without an error.
  const std::vector<Case> cases = {
      {"implementation slot", {{kEIP1967ImplementationSlot, impl}}, 5, impl, impl, {kEIP1967ImplementationSlot}},
      {"beacon", {{kEIP1967BeaconSlot, beacon_addr}}, 5, beacon_impl, beacon_impl,
       {kEIP1967ImplementationSlot, kEIP1967BeaconSlot}},
      {"legacy slot", {{kLegacyImplementationSlot, impl}}, 0, "", impl,
       {kEIP1967ImplementationSlot, kEIP1967BeaconSlot, kLegacyImplementationSlot}},
      {"matic slot", {{kMaticImplementationSlot, impl}}, 0, "", impl,
       {kEIP1967ImplementationSlot, kEIP1967BeaconSlot, kLegacyImplementationSlot, kMaticImplementationSlot}},
      {"plain contract", {}, 0, "", std::string(kZeroAddress),
       {kEIP1967ImplementationSlot, kEIP1967BeaconSlot, kLegacyImplementationSlot, kMaticImplementationSlot}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Nodes nodes(1);
    // Request parameters are the contract, the slot and the block, in that order. The handler
    // keeps a reference to `c`, which is valid because the nodes live only for this pass of the
    // loop.
    nodes[0].OnCall("eth_getStorageAt", [&](const Json& params) {
      auto it = c.slots.find(params[1].get<std::string>());
      // An unset slot reads as a zero word, as on a real chain, and the lookup must take that as
      // "no address here" and not as an error.
      if (it == c.slots.end()) return NodeReply{.result = Word("")};
      return NodeReply{.result = Word(it->second.substr(2))};
    });
    // Scripted in each case, though only the beacon row should use it; the check on eth_call below
    // would expose a call to any other address.
    nodes[0].On("eth_call", {.result = Word(beacon_impl.substr(2))});
    EthReader reader = nodes.Reader();

    auto eip = reader.ImplementationOfEIP1967(c.block, kToken);
    if (c.want_eip1967.empty()) {
      ASSERT_FALSE(eip);
      EXPECT_TRUE(eip.error().Is(kErrNotEIP1967Proxy));
      EXPECT_EQ(eip.error().message(), "not an eip1967 proxy contract");
    } else {
      ASSERT_TRUE(eip) << eip.error().message();
      EXPECT_EQ(eip->Hex(), c.want_eip1967);
    }
    // Marks where the first lookup's reads end, so the slot order below is judged on
    // ImplementationOf's reads alone.
    const std::size_t eip_reads = nodes[0].Calls("eth_getStorageAt").size();

    auto any = reader.ImplementationOf(c.block, kToken);
    ASSERT_TRUE(any) << any.error().message();
    EXPECT_EQ(any->Hex(), c.want_any);
    auto reads = nodes[0].Calls("eth_getStorageAt");
    std::vector<std::string> slots;
    for (std::size_t i = eip_reads; i < reads.size(); ++i) {
      slots.push_back(reads[i].params[1].get<std::string>());
      // The table uses only blocks 5 and 0, so a positive block is always "0x5" here.
      EXPECT_EQ(reads[i].params[2], c.block > 0 ? Json("0x5") : Json("latest"));
    }
    // Comparing the full list checks the order and also that the lookup stops at the first slot
    // that holds an address.
    EXPECT_EQ(slots, std::vector<std::string>(c.slots_read.begin(), c.slots_read.end()));
    // The beacon answers for now, whatever block was asked for.
    for (const auto& call : nodes[0].Calls("eth_call")) {
      EXPECT_EQ(call.params[0]["to"], beacon_addr);
      EXPECT_EQ(call.params[1], "latest");
    }
  }

  // A slot read that fails on every node is the lookup's error.
  Nodes down(1);
  // A failed read must not pass for an empty slot: otherwise the lookup would go on and could
  // report a real proxy as a plain contract with the zero address.
  down[0].On("eth_getStorageAt", {.error = "down"});
  auto r = down.Reader().ImplementationOf(0, kToken);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "couldn't read from any nodes: a: down");
}

}  // namespace
}  // namespace pelto::quillon::util::reader
