// The contract backend against scripted nodes: what each operation asks of the reader,
// and which node serves the operations that need one.
#include "quillon/contracts/backend.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "quillon/util/reader/testing/fake_node.h"

namespace pelto::quillon::contracts {
namespace {

using base::Ctx;
using base::Json;
using util::reader::NodeMap;
using util::reader::OneNodeReader;
using util::reader::testing::FakeHeader;
using util::reader::testing::FakeNode;

// What the scripted node should receive for a missing sender and for a missing recipient alike.
constexpr std::string_view kZero = "0x0000000000000000000000000000000000000000";
const eth::Address kAlice = *eth::ParseAddress("0x70997970C51812dc3A010C7d01b50e0d17dc79C8");

// A port on which nobody listens: a WebSocket dial to it is refused.
int ClosedPort() {
  // Binds to port 0, so the system picks a free port, reads back which one it was, then closes the
  // socket without ever listening on it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Must hold the buffer size before the call that reads the address back, which uses it as a
  // limit and then overwrites it.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket address stores the port in network byte order; a URL needs the ordinary number.
  return ntohs(addr.sin_port);
}

// Wraps the nodes in a reader and the reader in a backend, so tests exercise the real reader and
// only the nodes are scripted.
std::shared_ptr<QuillonBackend> Over(NodeMap nodes) {
  return std::make_shared<QuillonBackend>(std::make_shared<util::reader::EthReader>(std::move(nodes), nullptr));
}

// The name repeats the node's key in the map, and the map's order decides which node FirstClient
// tries first.
std::shared_ptr<OneNodeReader> NodeAt(std::string name, std::string url) {
  return std::make_shared<OneNodeReader>(std::move(name), std::move(url));
}

// Only has to be a well-formed transaction: the test that uses it expects the send to fail before
// any node is reached.
eth::Transaction SomeSignedTransfer() {
  auto tx = eth::TransactionFromJson(util::reader::testing::FakeTx("0x1"));
  EXPECT_TRUE(tx) << tx.error().message();
  return tx ? *tx : eth::Transaction{};
}

// Sends each fanned-out read through a single scripted node, then inspects the recorded requests
// to see what the backend and the reader made of the message.
TEST(QuillonBackendTest, ReadsGoToTheReaderWithTheMessageInItsTextForm) {
  FakeNode node;
  node.On("eth_call", {.result = "0x2a"});
  node.On("eth_estimateGas", {.result = "0x5208"});
  node.On("eth_maxPriorityFeePerGas", {.result = "0x4a817c80"});  // 1.25 gwei, times 1.2
  node.On("eth_gasPrice", {.result = "0x3b9aca00"});
  node.On("eth_getCode", {.result = "0x6001"});
  auto backend = Over({{"a", NodeAt("a", node.Url())}});
  const Ctx ctx = Ctx::Background();

  // No recipient: the reader is given the empty text, which a node reads as the zero
  // address; no sender: the zero address.
  auto out = backend->CallContract(ctx, {.data = {0x01, 0x02}}, eth::BlockRef::Number(5));
  ASSERT_TRUE(out) << out.error().message();
  // The block number 5 passed above has no effect on the answer, as the recorded parameters below
  // confirm.
  EXPECT_EQ(*out, eth::Bytes{0x2a});
  auto call = node.Calls("eth_call").at(0).params;
  EXPECT_EQ(call[0]["from"], kZero);
  EXPECT_EQ(call[0]["to"], kZero);
  EXPECT_EQ(call[0]["input"], "0x0102") << call.dump();
  EXPECT_EQ(call[1], "pending") << "the block given is not used";

  auto tip = backend->SuggestGasTipCap(ctx);
  ASSERT_TRUE(tip) << tip.error().message();
  // The reader hands over 1.5 gwei, its raised form of the node's 1.25, and the backend turns that
  // into 1,500,000,000 wei with no factor of its own.
  EXPECT_EQ(*tip, eth::U256(1'500'000'000));

  auto price = backend->SuggestGasPrice(ctx);
  ASSERT_TRUE(price) << price.error().message();
  // 0x3b9aca00 is 1,000,000,000, so the gas price comes through unraised, unlike the tip.
  EXPECT_EQ(*price, eth::U256(1'000'000'000));

  auto gas = backend->EstimateGas(ctx, {.from = kAlice, .to = kAlice, .gas_price = eth::U256(2'000'000'000),
                                        .value = eth::U256(7), .data = {0xab}});
  ASSERT_TRUE(gas) << gas.error().message();
  // The node's 0x5208 is 21,000: no margin is added to the estimate on the way back.
  EXPECT_EQ(*gas, 21000u);
  auto estimate = node.Calls("eth_estimateGas").at(0).params[0];
  // The price goes from wei to gwei as a double and back to wei for the request; 0x77359400 is
  // 2,000,000,000, so nothing was lost.
  EXPECT_EQ(estimate["gasPrice"], "0x77359400") << "2.0 gwei: " << estimate.dump();
  EXPECT_EQ(estimate["from"], kAlice.Hex());
  EXPECT_EQ(estimate["value"], "0x7");

  // Block 1 is passed to the first read and none to the second, yet both have to return the same
  // code.
  for (auto code : {backend->CodeAt(ctx, kAlice, eth::BlockRef::Number(1)), backend->PendingCodeAt(ctx, kAlice)}) {
    ASSERT_TRUE(code) << code.error().message();
    EXPECT_EQ(*code, (eth::Bytes{0x60, 0x01}));
  }
  // Checks the recorded requests of both reads, so neither the given block nor the word "pending"
  // reached the node.
  for (const auto& c : node.Calls("eth_getCode")) EXPECT_EQ(c.params[1], "latest");
}

// Runs every operation that needs one particular node against a reader that can supply no client,
// and checks which error each reports.
TEST(QuillonBackendTest, AReaderWithoutAConnectableNodeHasNothingToServeOneNodeOperations) {
  // Two ways to get no client: a URL scheme that is not supported, and a WebSocket address whose
  // connection is refused when the client is made.
  for (const std::string& url : {std::string("foo://127.0.0.1:1"), "ws://127.0.0.1:" + std::to_string(ClosedPort())}) {
    SCOPED_TRACE(url);
    auto backend = Over({{"only", NodeAt("only", url)}});
    const Ctx ctx = Ctx::Background();
    auto header = backend->HeaderByNumber(ctx, eth::BlockRef::Latest());
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "no nodes available in EthReader");
    auto logs = backend->FilterLogs(ctx, {});
    ASSERT_FALSE(logs);
    EXPECT_EQ(logs.error().message(), "no nodes available in EthReader");
    // A channel is supplied although nothing will arrive on it: the failure has to come from the
    // missing client, before any log is delivered.
    auto sub = backend->SubscribeFilterLogs(ctx, {}, std::make_shared<base::Channel<eth::Log>>(1));
    ASSERT_FALSE(sub);
    EXPECT_EQ(sub.error().message(), "no nodes available in EthReader");
    auto watch = backend->WatchLogs(ctx, {}, std::make_shared<base::Channel<eth::Log>>(1));
    ASSERT_FALSE(watch);
    EXPECT_EQ(watch.error().message(), "no nodes available in EthReader");
    // Sending and nonce reads do not go through FirstClient, so they fail with messages of their
    // own that tell the caller which step had no client.
    auto sent = backend->SendTransaction(ctx, SomeSignedTransfer());
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "no ethclient available in EthReader to send transaction");
    auto nonce = backend->PendingNonceAt(ctx, kAlice);
    ASSERT_FALSE(nonce);
    EXPECT_EQ(nonce.error().message(), "no ethclient available in EthReader to read the pending nonce");
  }
  // With an empty map the search loop has nothing to visit and ends in the same error as a map of
  // unreachable nodes.
  auto none = Over({});
  auto header = none->HeaderByNumber(Ctx::Background(), eth::BlockRef::Latest());
  ASSERT_FALSE(header);
  // Tests the error's identity and not its text, the way calling code would tell this case apart.
  EXPECT_TRUE(header.error().Is(kErrNoNodes));
}

// Separates two kinds of failure: a node that yields no client is passed over, but once a client
// is found, even its error ends the operation.
TEST(QuillonBackendTest, TheFirstNodeByNameThatYieldsAClientServesAndItsAnswerIsFinal) {
  const Ctx ctx = Ctx::Background();
  {
    // "a" refuses its WebSocket dial; "b" serves; "c" is never asked.
    FakeNode b, c;
    // The two serving nodes report different block numbers, 7 and 9, so the header itself reveals
    // which one answered.
    b.On("eth_getBlockByNumber", {.result = FakeHeader("0x7")});
    c.On("eth_getBlockByNumber", {.result = FakeHeader("0x9")});
    b.On("eth_getLogs", {.result = Json::array()});
    auto backend = Over({{"a", NodeAt("a", "ws://127.0.0.1:" + std::to_string(ClosedPort()))},
                         {"b", NodeAt("b", b.Url())},
                         {"c", NodeAt("c", c.Url())}});
    auto header = backend->HeaderByNumber(ctx, eth::BlockRef::Latest());
    ASSERT_TRUE(header) << header.error().message();
    // Block 7 means that "a" was skipped and "b" was asked.
    EXPECT_EQ(header->number, 7u);
    auto logs = backend->FilterLogs(ctx, {.addresses = {kAlice}});
    ASSERT_TRUE(logs) << logs.error().message();
    EXPECT_TRUE(logs->empty());
    // Counts requests of any method, so it covers both the header and the log query above.
    EXPECT_EQ(c.CallCount(), 0u);
    // Over HTTP the serving node cannot subscribe, and no other node is tried.
    auto sub = backend->SubscribeFilterLogs(ctx, {}, std::make_shared<base::Channel<eth::Log>>(1));
    ASSERT_FALSE(sub);
    // The error is the client's own and not kErrNoNodes, which shows that a client was found and
    // its refusal passed on.
    EXPECT_TRUE(sub.error().Is(eth::kErrNotificationsUnsupported)) << sub.error().message();
  }
  {
    // A client whose request fails: its error is the answer, the next node untouched.
    FakeNode a, b;
    // Here "a" can be reached but answers with errors, while "b" is scripted to succeed; falling
    // back to "b" would show up as a success.
    a.On("eth_getLogs", {.error = "query returned more than 10000 results"});
    a.On("eth_getBlockByNumber", {.error = "header not found"});
    b.On("eth_getLogs", {.result = Json::array()});
    b.On("eth_getBlockByNumber", {.result = FakeHeader("0x1")});
    auto backend = Over({{"a", NodeAt("a", a.Url())}, {"b", NodeAt("b", b.Url())}});
    auto logs = backend->FilterLogs(ctx, {});
    ASSERT_FALSE(logs);
    // The node's message arrives unchanged, with nothing added by the backend.
    EXPECT_EQ(logs.error().message(), "query returned more than 10000 results");
    auto header = backend->HeaderByNumber(ctx, eth::BlockRef::Number(1));
    ASSERT_FALSE(header);
    EXPECT_EQ(header.error().message(), "header not found");
    // The results alone could not rule out that "b" was asked and its answer dropped; the request
    // count does.
    EXPECT_EQ(b.CallCount(), 0u);
  }
}

}  // namespace
}  // namespace pelto::quillon::contracts
