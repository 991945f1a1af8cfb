// One node reader against a scripted JSON-RPC node: the exact requests each operation
// sends, its deadline, its connection and its arguments.
#include "quillon/util/reader/node.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/signer.h"
#include "quillon/util/reader/testing/fake_node.h"
#include "testkit/fake_server.h"

namespace pelto::quillon::util::reader {
namespace {

using namespace std::chrono_literals;
using base::Json;
using testing::FakeNode;
using testing::FakeHeader;
using testing::FakeTx;
using testing::NodeReply;

// Both addresses are written at full length in lower case, the form the reader sends, so they can
// be compared as plain text with what the node received.
constexpr std::string_view kAlice = "0x00000000000000000000000000000000000a11ce";
constexpr std::string_view kToken = "0x0000000000000000000000000000000000007e57";
constexpr std::string_view kZeroAddressText() { return "0x0000000000000000000000000000000000000000"; }
// The 32-byte zero value. An empty topic becomes this hash in a log filter, so GetLogs with ""
// asks for topic zero and not for logs of whatever topic; the storage cases also use it as the
// node's reply.
const std::string kZeroHash = "0x0000000000000000000000000000000000000000000000000000000000000000";

// Parsed once, on the first call, and kept until the program ends, so the returned reference stays
// valid for the calls that take the ABI by reference.
const eth::Abi& TokenAbi() {
  static const eth::Abi abi = *eth::Abi::Parse(
      R"([{"type":"function","name":"balanceOf","stateMutability":"view",
           "inputs":[{"name":"owner","type":"address"}],"outputs":[{"name":"","type":"uint256"}]}])");
  return abi;
}

// Runs a table of operations, each with a scripted reply, and compares the parameters the node
// received as whole JSON values, so an extra, missing or reordered field fails the case. Gas
// prices show the unit change: 1.5 gwei times 10^9 is 1500000000 wei, sent as "0x59682f00", and 2
// gwei is sent as "0x77359400".
TEST(OneNodeReaderTest, SendsTheRequestEachOperationStandsFor) {
  struct Case {
    std::string name;
    std::string method;
    Json result;
    // Runs the operation and reduces its typed result to success or failure, which lets operations
    // with different result types share one table.
    std::function<base::Status(OneNodeReader&)> call;
    Json params;  // exactly what the node must receive
  };
  // Call data for balanceOf: the four-byte selector, then the address as a 32-byte word, hence 24
  // zero digits before the 40 of kAlice. An empty sender is still sent, as the zero address.
  const Json balance_call = Json{{"from", std::string(kZeroAddressText())},
                                 {"to", std::string(kToken)},
                                 {"input", "0x70a08231" + std::string(24, '0') + std::string(kAlice.substr(2))}};
  // Drops the value and keeps the error, so a case that fails to decode its reply still reports
  // why.
  auto ok = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // The same number means different things to different operations. Block 0 is "0x0" for
  // HeaderByNumber and for the end of a log range, but "latest" for contract and storage reads,
  // which take a block number only above 0. For logs, -1 to -5 as the start choose a tag, while a
  // negative end such as -1 or -7 is "latest". The address filter changes shape with its length:
  // left out when empty, a bare string for one address, an array for two.
  std::vector<Case> cases = {
      {"header -1 is latest", "eth_getBlockByNumber", FakeHeader("0x9"),
       [&](OneNodeReader& r) { return ok(r.HeaderByNumber(-1)); }, Json::array({"latest", false})},
      {"header 0 is block 0", "eth_getBlockByNumber", FakeHeader("0x0"),
       [&](OneNodeReader& r) { return ok(r.HeaderByNumber(0)); }, Json::array({"0x0", false})},
      {"header 5", "eth_getBlockByNumber", FakeHeader("0x5"),
       [&](OneNodeReader& r) { return ok(r.HeaderByNumber(5)); }, Json::array({"0x5", false})},
      {"contract read at 0 is latest", "eth_call", "0x",
       [&](OneNodeReader& r) {
         // Block 0 does not mean the genesis block here; the case expects the "latest" tag.
         return ok(r.ReadContractToBytes(0, "", kToken, TokenAbi(), "balanceOf", {eth::AbiValue(eth::AddressFromHexLenient(kAlice))}));
       },
       Json::array({balance_call, "latest"})},
      {"contract read at -1 is latest", "eth_call", "0x",
       [&](OneNodeReader& r) {
         // A negative block gives the same request as block 0, so -1 does not select "pending"
         // here as it does for a gas estimate or the start of a log range.
         return ok(r.ReadContractToBytes(-1, "", kToken, TokenAbi(), "balanceOf", {eth::AbiValue(eth::AddressFromHexLenient(kAlice))}));
       },
       Json::array({balance_call, "latest"})},
      {"contract read at 5", "eth_call", "0x",
       [&](OneNodeReader& r) {
         // The first argument is above 0, so it is sent as a hex number, 5 as "0x5", with the call
         // object unchanged.
         return ok(r.ReadContractToBytes(5, "", kToken, TokenAbi(), "balanceOf", {eth::AbiValue(eth::AddressFromHexLenient(kAlice))}));
       },
       Json::array({balance_call, "0x5"})},
      {"storage at 0 is latest", "eth_getStorageAt", kZeroHash,
       [&](OneNodeReader& r) { return ok(r.StorageAt(0, kToken, "0x1")); },
       Json::array({std::string(kToken), "0x" + std::string(63, '0') + "1", "latest"})},
      {"storage at -1 is latest", "eth_getStorageAt", kZeroHash,
       [&](OneNodeReader& r) { return ok(r.StorageAt(-1, kToken, "0x1")); },
       Json::array({std::string(kToken), "0x" + std::string(63, '0') + "1", "latest"})},
      {"storage at 5", "eth_getStorageAt", kZeroHash, [&](OneNodeReader& r) { return ok(r.StorageAt(5, kToken, "0x1")); },
       Json::array({std::string(kToken), "0x" + std::string(63, '0') + "1", "0x5"})},
      {"logs from pending", "eth_getLogs", Json::array(),
       [&](OneNodeReader& r) { return ok(r.GetLogs(-1, -1, {std::string(kToken)}, "0x1")); },
       Json::array({Json{{"fromBlock", "pending"},
                         {"toBlock", "latest"},
                         {"address", std::string(kToken)},
                         {"topics", Json::array({"0x" + std::string(63, '0') + "1"})}}})},
      {"logs from latest", "eth_getLogs", Json::array(), [&](OneNodeReader& r) { return ok(r.GetLogs(-2, 9, {}, "")); },
       Json::array({Json{{"fromBlock", "latest"}, {"toBlock", "0x9"}, {"topics", Json::array({kZeroHash})}}})},
      {"logs from finalized", "eth_getLogs", Json::array(), [&](OneNodeReader& r) { return ok(r.GetLogs(-3, -7, {}, "")); },
       Json::array({Json{{"fromBlock", "finalized"}, {"toBlock", "latest"}, {"topics", Json::array({kZeroHash})}}})},
      {"logs from safe", "eth_getLogs", Json::array(), [&](OneNodeReader& r) { return ok(r.GetLogs(-4, 0, {}, "")); },
       Json::array({Json{{"fromBlock", "safe"}, {"toBlock", "0x0"}, {"topics", Json::array({kZeroHash})}}})},
      {"logs from earliest, two addresses", "eth_getLogs", Json::array(),
       [&](OneNodeReader& r) { return ok(r.GetLogs(-5, -1, {std::string(kToken), std::string(kAlice)}, "")); },
       Json::array({Json{{"fromBlock", "earliest"},
                         {"toBlock", "latest"},
                         {"address", Json::array({std::string(kToken), std::string(kAlice)})},
                         {"topics", Json::array({kZeroHash})}}})},
      {"logs from block 3", "eth_getLogs", Json::array(), [&](OneNodeReader& r) { return ok(r.GetLogs(3, -1, {}, "")); },
       Json::array({Json{{"fromBlock", "0x3"}, {"toBlock", "latest"}, {"topics", Json::array({kZeroHash})}}})},
      {"estimate without recipient is a creation", "eth_estimateGas", "0x5208",
       [&](OneNodeReader& r) { return ok(r.EstimateGas(kAlice, "", 1.5, std::nullopt, {0x60, 0x00}, std::nullopt)); },
       Json::array({Json{{"from", std::string(kAlice)}, {"gasPrice", "0x59682f00"}, {"input", "0x6000"}}, "latest"})},
      {"estimate at pending with value", "eth_estimateGas", "0x5208",
       [&](OneNodeReader& r) { return ok(r.EstimateGas(kAlice, kToken, 2, BigInt(16), {}, BigInt(-1))); },
       Json::array({Json{{"from", std::string(kAlice)}, {"to", std::string(kToken)}, {"gasPrice", "0x77359400"}, {"value", "0x10"}},
                    "pending"})},
      {"call is at pending", "eth_call", "0x01",
       [&](OneNodeReader& r) { return ok(r.EthCall(kAlice, kToken, {0xab})); },
       Json::array({Json{{"from", std::string(kAlice)}, {"to", std::string(kToken)}, {"input", "0xab"}}, "pending"})},
      {"call without recipient calls the zero address, overrides third", "eth_call", "0x01",
       [&](OneNodeReader& r) {
         // Overrides are keyed by address and travel as a third parameter after the block tag.
         // Only the balance is set, so the expected entry holds that one field; the case above,
         // without overrides, has just two parameters.
         eth::StateOverride o;
         o[eth::AddressFromHexLenient(kAlice)] = eth::AccountOverride{.balance = eth::U256(1)};
         return ok(r.EthCall(kAlice, "", {}, o));
       },
       Json::array({Json{{"from", std::string(kAlice)}, {"to", std::string(kZeroAddressText())}}, "pending",
                    Json{{std::string(kAlice), Json{{"balance", "0x1"}}}}})},
      {"balance", "eth_getBalance", "0x10", [&](OneNodeReader& r) { return ok(r.GetBalance(kAlice)); },
       Json::array({std::string(kAlice), "latest"})},
      {"code", "eth_getCode", "0x6000", [&](OneNodeReader& r) { return ok(r.GetCode(kToken)); },
       Json::array({std::string(kToken), "latest"})},
      {"mined nonce", "eth_getTransactionCount", "0x3", [&](OneNodeReader& r) { return ok(r.GetMinedNonce(kAlice)); },
       Json::array({std::string(kAlice), "latest"})},
      {"pending nonce", "eth_getTransactionCount", "0x4", [&](OneNodeReader& r) { return ok(r.GetPendingNonce(kAlice)); },
       Json::array({std::string(kAlice), "pending"})},
      {"gas price", "eth_gasPrice", "0x3b9aca00", [&](OneNodeReader& r) { return ok(r.SuggestedGasPrice()); }, Json::array()},
      {"gas price suggestion", "eth_gasPrice", "0x3b9aca00",
       [&](OneNodeReader& r) { return ok(r.GetGasPriceSuggestion()); }, Json::array()},
      {"tip", "eth_maxPriorityFeePerGas", "0x1", [&](OneNodeReader& r) { return ok(r.SuggestedGasTipCap()); },
       Json::array()},
      {"current block", "eth_getBlockByNumber", FakeHeader("0x10000000000000005"),
       [&](OneNodeReader& r) -> base::Status {
         // The scripted block number is 2^64 + 5, which does not fit the 64-bit result. The value
         // is cut to its low 64 bits, leaving 5, and is not reported as an error.
         auto n = r.CurrentBlock();
         if (!n) return base::Fail(n.error());
         if (*n != 5) return base::Fail("want the low 64 bits, got " + std::to_string(*n));
         return base::Ok();
       },
       Json::array({"latest", false})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node and reader for each case keep the call log to this case alone, so calls[0] below
    // is its own request.
    FakeNode node;
    node.On(c.method, NodeReply{.result = c.result});
    OneNodeReader reader("n1", node.Url());
    auto st = c.call(reader);
    ASSERT_TRUE(st) << st.error().message();
    auto calls = node.Calls();
    // Exactly one request also shows that connecting over http sends nothing of its own and that
    // the operation was not repeated.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, c.method);
    EXPECT_EQ(calls[0].params, c.params) << base::Dump(calls[0].params);
  }
}

TEST(OneNodeReaderTest, ValuesComeBackDecoded) {
  FakeNode node;
  node.On("eth_getBalance", {.result = "0x1000000000000000000000000"});
  node.On("eth_getBlockByNumber", {.result = FakeHeader("0x7", "0x3")});
  node.On("eth_estimateGas", {.result = "0x5208"});
  OneNodeReader reader("n1", node.Url());
  // A one followed by 24 hex zeros is 2^96 (24 digits of 4 bits), wider than a 64-bit integer, so
  // a decoder that narrowed the balance would fail here.
  EXPECT_EQ(*reader.GetBalance(kAlice), BigInt(1) << 96);
  auto header = reader.HeaderByNumber(-1);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->number, 7u);
  EXPECT_EQ(header->base_fee, eth::U256(3));
  // 0x5208 is 5 * 4096 + 2 * 256 + 8 = 21000.
  EXPECT_EQ(*reader.EstimateGas(kAlice, kToken, 1, std::nullopt, {}, std::nullopt), 21000u);
  // A node error keeps its own text; no name is added by the single-node reader.
  node.On("eth_getBalance", {.error = "rate limited"});
  auto failed = reader.GetBalance(kAlice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "rate limited");
  // The error's type survives along with its text, so a caller can look for eth::RpcError instead
  // of matching words.
  ASSERT_NE(failed.error().As<eth::RpcError>(), nullptr);
  // A gas price that cannot be converted fails before anything is sent.
  const std::size_t before = node.CallCount();
  // NaN corresponds to no amount in wei, so there is no number to put in the request. The
  // unchanged call count below proves that the check comes before sending.
  auto bad_price = reader.EstimateGas(kAlice, kToken, std::nan(""), std::nullopt, {}, std::nullopt);
  ASSERT_FALSE(bad_price);
  EXPECT_TRUE(bad_price.error().message().starts_with("failed to convert gas price: ")) << bad_price.error().message();
  EXPECT_EQ(node.CallCount(), before);
}

// Over either transport, asynchronous form included: a node that never answers fails the
// request at the deadline, and its connection keeps nothing of the call.
class StalledNode : public ::testing::TestWithParam<bool> {};

TEST_P(StalledNode, EndsAtTheDeadline) {
  FakeNode node;
  node.On("eth_getBalance", {.stall = true});
  // The parameter picks the transport: true for WebSocket, false for http. The short timeout
  // replaces the 4 s default.
  OneNodeReader reader("slow", GetParam() ? node.WsUrl() : node.Url(), NodeOptions{.timeout = 200ms});
  const auto start = std::chrono::steady_clock::now();
  auto r = reader.GetBalance(kAlice);
  // Taken before the assertions, so that they add nothing to the measured time.
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().message();
  // The limit leaves room for a slow machine but stays under the 4 s default, so a reader that
  // ignored its options would fail here.
  EXPECT_LT(took, 3s);
  // The lower bound shows that the call really waited and did not fail at once for some other
  // reason; it sits a little under 200 ms to allow for timer slack.
  EXPECT_GE(took, 150ms);
  // GetBalance had already connected when it timed out, so Client() returns that same connection.
  // A count above zero would mean the abandoned call was still registered there.
  EXPECT_EQ((*reader.Client())->PendingCalls(), 0u);
}

// Bool() runs the test with false and then true; the lambda turns the value into a readable suffix
// for the test's name.
INSTANTIATE_TEST_SUITE_P(Transports, StalledNode, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WebSocket" : "Http"; });

TEST(OneNodeReaderTest, EthCallDeadlineAlsoCoversConnecting) {
  // A WebSocket endpoint that never answers the upgrade: dialing hangs.
  testkit::FakeServer hung;
  hung.Script("GET", "/", {testkit::Reply{.delay = 60s}});
  const std::string url = "ws://127.0.0.1:" + std::to_string(hung.port()) + "/";
  OneNodeReader reader("hung", url, NodeOptions{.timeout = 300ms});
  const auto start = std::chrono::steady_clock::now();
  // EthCall is one of the two operations whose deadline includes the dial. GetBalance, for one,
  // would not stop waiting for this endpoint after 300 ms.
  auto r = reader.EthCall(kAlice, kToken, {});
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The prefix shows that the time ran out while connecting, and the check below that the deadline
  // error can still be found inside the wrapped one.
  EXPECT_TRUE(r.error().message().starts_with("couldn't connect to hung: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().message();

  const auto again = std::chrono::steady_clock::now();
  // The other operation whose deadline covers connecting. The earlier failure is not remembered,
  // so this one dials again and gets its own 300 ms.
  auto tx = reader.TransactionByHash("0x01");
  ASSERT_FALSE(tx);
  EXPECT_LT(std::chrono::steady_clock::now() - again, 2s);
  EXPECT_TRUE(tx.error().message().starts_with("couldn't connect to hung: ")) << tx.error().message();
  EXPECT_TRUE(tx.error().Is(base::kErrDeadlineExceeded)) << tx.error().message();
}

// A listening socket on a free loopback port, which `port` is set to.
int ListenOnLoopback(int backlog, int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so tests running side by side do not compete for a
  // fixed one; getsockname then reads the choice back.
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, backlog);
  // On entry this must hold the size of the buffer; getsockname overwrites it with the length it
  // used.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket address keeps the port in network byte order, while callers put it into a URL as an
  // ordinary number.
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts TCP connections and closes them at once, counting them: each dial fails.
class ClosingListener {
 public:
  ClosingListener() {
    // The socket listens before the thread starts, so port() is ready when the constructor returns
    // and an early connection waits in the backlog until it is accepted.
    fd_ = ListenOnLoopback(16, port_);
    thread_ = std::thread([this] {
      while (true) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        // A connection that arrives during shutdown is closed but not counted.
        if (stop_) {
          ::close(c);
          return;
        }
        // Counted before the close, because the close is what makes the client's dial fail. By the
        // time the operation reports its error, the test already sees the new count.
        ++accepted_;
        ::close(c);
      }
    });
  }
  // The flag is set first, then shutdown wakes the thread blocked in accept so that the join can
  // finish.
  ~ClosingListener() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread and the accepting thread both use the flag and the counter
  // without a lock.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(OneNodeReaderTest, FailedConnectionIsTriedAgainByTheNextOperation) {
  OneNodeReader unknown("odd", "foo://127.0.0.1:1");
  // The second round must give the same full message, which shows that the first failure left
  // nothing behind that changes the next attempt.
  for (int i = 0; i < 2; ++i) {
    auto r = unknown.GetBalance(kAlice);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "couldn't connect to odd: no known transport for URL scheme \"foo\"");
  }
  EXPECT_FALSE(unknown.EthClient());

  ClosingListener listener;
  OneNodeReader ws("ws1", "ws://127.0.0.1:" + std::to_string(listener.port()) + "/");
  // The expected count equals the loop index: the first operation makes one connection, the third
  // brings the total to three. A remembered failure would leave it at 1, and a retry inside an
  // operation would push it above i.
  for (int i = 1; i <= 3; ++i) {
    auto r = ws.CurrentBlock();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("couldn't connect to ws1: ")) << r.error().message();
    EXPECT_EQ(listener.accepted(), i) << "each operation dials again";
  }

  // A port nobody listens on refuses.
  int closed_port;
  {
    // Opened only to learn a port number; leaving the block closes the socket, so a later dial to
    // that port is refused.
    ClosingListener gone;
    closed_port = gone.port();
  }
  OneNodeReader refused("ws2", "ws://127.0.0.1:" + std::to_string(closed_port) + "/");
  auto r = refused.GetCode(kToken);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("couldn't connect to ws2: ")) << r.error().message();
}

// The number of threads in this process, read from Linux's /proc, or -1 when no such line is
// found. The label "Threads:" is 8 characters long, and stoi skips the tab after it.
int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

TEST(OneNodeReaderTest, HungDialCostsOneThreadHoweverManyOperationsWait) {
  // Held by pointer so that the test can destroy the server while operations are still waiting on
  // it.
  auto hung = std::make_unique<testkit::FakeServer>();
  hung->Script("GET", "/", {testkit::Reply{.delay = 60s}});
  OneNodeReader reader("hung", "ws://127.0.0.1:" + std::to_string(hung->port()) + "/");
  // The loopback server starts its workers after it listens: count once they are up.
  int before = Threads();
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(20ms);
    const int now = Threads();
    // Stops once two samples in a row agree, but not before the sixth, about 120 ms in, so a pause
    // during startup is not taken for the final count. The loop gives up after 50 samples, about 1
    // s.
    if (now == before && i >= 5) break;
    before = now;
  }
  constexpr int kOps = 20;
  // Counts each answer, a success included; a success would then be caught by the message check at
  // the end.
  std::atomic<int> failed{0};
  std::mutex mu;
  std::vector<std::string> messages;
  for (int i = 0; i < kOps; ++i) {
    // Background is never cancelled and GetBalance puts no time limit on connecting, so these
    // operations can only end with the dial itself.
    reader.GetBalanceAsync(base::Ctx::Background(), kAlice, [&](base::Result<BigInt> r) {
      std::lock_guard lock(mu);
      // The text is stored before the counter goes up, so once the counter reads 20 all 20
      // messages are in place and the test can read them without the lock.
      messages.push_back(r ? "ok" : r.error().message());
      ++failed;
    });
  }
  // Time for an operation to fail too early, or to start a thread of its own, before both are
  // checked.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(failed.load(), 0) << "the dial is still waiting";
  // The dial's own thread and what the transport and the loopback server start once; not
  // one per operation.
  EXPECT_LE(Threads(), before + 3);
  // The endpoint goes away: the one dial fails, and so does every operation waiting for it.
  hung.reset();
  // Polls for at most 250 * 20 ms = 5 s, far less than the 60 s scripted delay, so the failures
  // must come from the server going away.
  for (int i = 0; i < 250 && failed < kOps; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(failed.load(), kOps);
  for (const auto& m : messages) EXPECT_TRUE(m.starts_with("couldn't connect to hung: ")) << m;
}

// Accepts one TCP connection, never answers it and notes when the peer closes it.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ListenOnLoopback(4, port_);
    thread_ = std::thread([this] {
      // Accepts a single connection; a second dial would stay in the backlog unanswered.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      {
        std::lock_guard lock(mu_);
        accepted_ = true;
        cv_.notify_all();
      }
      char buf[4096];
      // Reads and discards the upgrade request, then blocks. The loop ends when read returns 0
      // because the peer closed, or -1 on an error such as a reset.
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    });
  }
  // Shutting down the listening socket wakes only a thread still in accept. Once a connection has
  // been accepted, the join waits until the peer closes it, so the test must make sure that the
  // dial ends.
  ~SilentListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  void WaitForConnection() {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so a connection accepted earlier is not missed.
    // There is no time limit.
    cv_.wait(lock, [&] { return accepted_; });
  }
  // Whether the peer closed its connection within `d`.
  bool ClosedWithin(std::chrono::seconds d) {
    std::unique_lock lock(mu_);
    // Returns true at once if the close has already happened, and otherwise the state of the flag
    // when the time is up.
    return cv_.wait_for(lock, d, [&] { return closed_; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool accepted_ = false;  // guarded by mu_
  bool closed_ = false;    // guarded by mu_
  std::thread thread_;
};

TEST(OneNodeReaderTest, ACancelledCallerEndsTheDial) {
  SilentListener hung;
  OneNodeReader reader("hung", "ws://127.0.0.1:" + std::to_string(hung.port()) + "/");
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // Carries the result from whichever thread runs the callback to this one. A promise accepts one
  // value only, which fits the rule that `done` is called exactly once.
  std::promise<base::Result<BigInt>> answer;
  reader.GetBalanceAsync(ctx, kAlice, [&](base::Result<BigInt> r) { answer.set_value(std::move(r)); });
  // Without this wait the cancel could come before the dial, and there might be no connection
  // whose closing could be observed.
  hung.WaitForConnection();  // the dial waits for the upgrade's answer
  cancel();
  auto r = answer.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("couldn't connect to hung: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(base::kErrCanceled)) << r.error().message();
  // Nobody waits for the connection any more: the handshake is given up, not left open
  // (until the transport's own 30 s handshake limit).
  EXPECT_TRUE(hung.ClosedWithin(20s));

  // The blocking client lookup waits under its caller's context too.
  SilentListener hung_again;
  OneNodeReader again("hung", "ws://127.0.0.1:" + std::to_string(hung_again.port()) + "/");
  auto [ended, end] = base::WithCancel(base::Ctx::Background());
  // EthClient blocks the test's thread, so the cancel has to come from another one, again only
  // after the dial has reached the listener. The lambda keeps its own copy of the cancel function.
  std::thread ender([&, end = end] {
    hung_again.WaitForConnection();
    end();
  });
  auto client = again.EthClient(ended);
  // Joined before the assertions: a failing ASSERT leaves the function, and destroying a thread
  // that is still joinable terminates the process.
  ender.join();
  ASSERT_FALSE(client);
  EXPECT_TRUE(client.error().Is(base::kErrCanceled)) << client.error().message();
  // 20 s is below the 30 s handshake limit mentioned above, so a pass means that the cancel closed
  // the connection and not that limit.
  EXPECT_TRUE(hung_again.ClosedWithin(20s));
}

TEST(OneNodeReaderTest, TransactionByHashAnswers) {
  const std::string hash = "0x" + std::string(64, 'c');
  FakeNode node;
  OneNodeReader reader("n1", node.Url());

  // A JSON null result is a successful reply that holds no transaction; the reader turns it into
  // the not-found error.
  node.On("eth_getTransactionByHash", {.result = nullptr});
  auto unknown = reader.TransactionByHash(hash);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().Is(eth::kErrNotFound)) << unknown.error().message();
  EXPECT_EQ(node.Calls("eth_getTransactionByHash").back().params, Json::array({hash}));

  Json unsigned_tx = FakeTx("0x10");
  // Everything else stays in place, block number included, so the missing "r" alone causes the
  // failure.
  unsigned_tx.erase("r");
  node.On("eth_getTransactionByHash", {.result = unsigned_tx});
  auto no_sig = reader.TransactionByHash(hash);
  ASSERT_FALSE(no_sig);
  EXPECT_TRUE(no_sig.error().Is(kErrTxWithoutSignature));
  EXPECT_EQ(no_sig.error().message(), "server returned transaction without signature");

  // Without a block number the transaction counts as pending; the "0x10" used further down makes
  // the same transaction a mined one.
  node.On("eth_getTransactionByHash", {.result = FakeTx(std::nullopt)});
  auto pending = reader.TransactionByHash(hash);
  ASSERT_TRUE(pending) << pending.error().message();
  EXPECT_TRUE(pending->is_pending);
  ASSERT_TRUE(pending->tx);
  EXPECT_EQ(pending->tx->tx.nonce, 7u);

  node.On("eth_getTransactionByHash", {.result = FakeTx("0x10")});
  auto mined = reader.TransactionByHash(hash);
  ASSERT_TRUE(mined) << mined.error().message();
  EXPECT_FALSE(mined->is_pending);
  // The block number is kept as the node's own text and not converted to 16.
  EXPECT_EQ(mined->tx->extra.block_number, "0x10");
}

TEST(OneNodeReaderTest, MalformedHexFailsBeforeAnyRequest) {
  FakeNode node;
  for (const char* m : {"eth_getBalance", "eth_getCode", "eth_getTransactionCount", "eth_call", "eth_getStorageAt",
                        "eth_getLogs", "eth_estimateGas", "eth_getTransactionReceipt", "eth_getTransactionByHash"}) {
    // With a reply scripted for each method, a bad argument that slipped through would be answered
    // and show up as a wrong result or in the call count. "0x0" is also the balance returned to
    // the valid calls at the end.
    node.On(m, {.result = "0x0"});
  }
  OneNodeReader reader("n1", node.Url());
  struct Case {
    std::string name;
    std::function<base::Status()> call;
    // Control characters and quotes appear escaped. In the sender case the argument ends in a real
    // newline, while the expected raw string holds a backslash and an n.
    std::string text;  // the bad argument as quoted
  };
  auto st = [](auto r) -> base::Status {
    if (!r) return base::Fail(r.error());
    return base::Ok();
  };
  // Each text breaks the rule in its own place: a bad last digit, a space, a newline, a second
  // "0x" after the prefix. In the log address case the first address is valid, so the error must
  // quote the second, which shows that the whole list is checked.
  const std::vector<Case> cases = {
      {"balance", [&] { return st(reader.GetBalance("0xa11cg")); }, R"("0xa11cg")"},
      {"code", [&] { return st(reader.GetCode("token")); }, R"("token")"},
      {"nonce", [&] { return st(reader.GetPendingNonce("0x 1")); }, R"("0x 1")"},
      {"call sender", [&] { return st(reader.EthCall("0x12\n", kToken, {})); }, R"("0x12\n")"},
      {"storage slot", [&] { return st(reader.StorageAt(0, kToken, "slot-1")); }, R"("slot-1")"},
      {"log topic", [&] { return st(reader.GetLogs(0, -1, {}, "0xq")); }, R"("0xq")"},
      {"log address", [&] { return st(reader.GetLogs(0, -1, {"0x1", "x\"y"}, "")); }, R"("x\"y")"},
      {"estimate recipient", [&] { return st(reader.EstimateGas(kAlice, "0x0x1", 1, std::nullopt, {}, std::nullopt)); },
       R"("0x0x1")"},
      {"receipt", [&] { return st(reader.TransactionReceipt("0xzz")); }, R"("0xzz")"},
      {"transaction", [&] { return st(reader.TransactionByHash("hash")); }, R"("hash")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.call();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "invalid hex value: " + c.text);
  }
  // The cases share one node, so zero here covers all of them together.
  EXPECT_EQ(node.CallCount(), 0u);

  // Other lengths keep the cut and pad rule; the empty text is the zero value.
  ASSERT_TRUE(reader.GetBalance("0x1"));
  // 44 digits without a prefix make 22 bytes; keeping the last 20 drops the "ffff" and leaves
  // kAlice, as calls[1] confirms.
  ASSERT_TRUE(reader.GetBalance("ffff" + std::string(kAlice.substr(2))));
  ASSERT_TRUE(reader.GetBalance(""));
  auto calls = node.Calls("eth_getBalance");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].params[0], "0x" + std::string(39, '0') + "1");
  EXPECT_EQ(calls[1].params[0], std::string(kAlice));
  EXPECT_EQ(calls[2].params[0], "0x" + std::string(40, '0'));
}

}  // namespace
}  // namespace pelto::quillon::util::reader
