// JSON-RPC over WebSocket against the fake node: calls, notifications and their routing,
// a dropped connection, and a subscriber that never reads; and the names a TLS node's
// certificate must carry.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "eth/client.h"
#include "eth/rpc.h"
#include "eth/testing/fake_ws_node.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::eth {
namespace {

using namespace std::chrono_literals;
using base::Ctx;
using base::Json;
using testing::FakeWsNode;

// Ends every wait of these tests, so that a fault fails instead of hanging.
Ctx Soon() { return base::WithTimeout(Ctx::Background(), 20s).first; }

std::shared_ptr<RpcClient> Dial(const FakeWsNode& node) {
  auto rpc = RpcClient::Dial(Ctx::Background(), node.Url());
  EXPECT_TRUE(rpc) << rpc.error().message();
  return rpc ? *rpc : nullptr;
}

Log SomeLog(std::uint8_t tag, bool removed = false) {
  Log log{.data = {tag}, .block_number = tag, .index = tag, .removed = removed};
  log.address.bytes[19] = 0xaa;
  log.topics.push_back(Hash{});
  log.topics[0].bytes[31] = tag;
  return log;
}

TEST(WebSocketRpcTest, CallsAndNodeErrors) {
  FakeWsNode node([](const std::string& method, const Json&) -> base::Result<Json> {
    if (method == "eth_chainId") return Json("0x539");
    return base::Fail("execution reverted: nope");
  });
  auto rpc = Dial(node);
  ASSERT_TRUE(rpc);
  EXPECT_TRUE(rpc->SupportsSubscriptions());
  Client client(rpc);
  EXPECT_EQ(*client.ChainID(Soon()), U256(1337));
  auto failed = rpc->Call(Soon(), "eth_call");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "execution reverted: nope");
  EXPECT_EQ(failed.error().As<RpcError>()->code, -32000);

  // Many calls in flight on the one connection each get their own answer.
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (auto r = rpc->Call(Soon(), "eth_chainId"); r && *r == "0x539") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 160);

  auto refused = RpcClient::Dial(Soon(), "ws://127.0.0.1:1/");
  EXPECT_FALSE(refused);
}

TEST(WebSocketRpcTest, NotificationsReachTheirSubscriptionWithTheRemovedFlag) {
  FakeWsNode node;
  auto rpc = Dial(node);
  Client client(rpc);
  auto first = std::make_shared<base::Channel<Log>>(8);
  auto second = std::make_shared<base::Channel<Log>>(8);
  auto a = client.SubscribeFilterLogs(Soon(), FilterQuery{}, first);
  auto b = client.SubscribeFilterLogs(Soon(), FilterQuery{}, second);
  ASSERT_TRUE(a && b);
  auto ids = node.WaitForSubscriptions(2);
  ASSERT_EQ(ids.size(), 2u);

  node.Notify(ids[1], LogToJson(SomeLog(2)));
  node.Notify(ids[0], LogToJson(SomeLog(1, /*removed=*/true)));
  auto got = first->Receive(Soon());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, SomeLog(1, true));
  EXPECT_TRUE((*got)->removed);
  auto other = second->Receive(Soon());
  ASSERT_TRUE(other && *other);
  EXPECT_EQ((*other)->block_number, 2u);

  // Unsubscribing tells the node and ends the error signal without an error.
  (*a)->Unsubscribe();
  EXPECT_TRUE(node.WaitForUnsubscribes(1));
  auto err = (*a)->err().Receive(Soon());
  ASSERT_TRUE(err);
  EXPECT_FALSE(*err);
  EXPECT_EQ(node.Subscriptions(), std::vector<std::string>{ids[1]});
}

TEST(WebSocketRpcTest, ADroppedConnectionEndsEverySubscriptionWithAnError) {
  FakeWsNode node;
  auto rpc = Dial(node);
  Client client(rpc);
  std::vector<std::shared_ptr<Subscription>> subs;
  for (int i = 0; i < 3; ++i) {
    auto s = client.SubscribeFilterLogs(Soon(), FilterQuery{}, std::make_shared<base::Channel<Log>>(1));
    ASSERT_TRUE(s);
    subs.push_back(*s);
  }
  auto raw = rpc->Subscribe(Soon(), Json::array({"newHeads"}));
  ASSERT_TRUE(raw);
  node.WaitForSubscriptions(4);
  node.DropConnections();
  for (auto& s : subs) {
    auto err = s->err().Receive(Soon());
    ASSERT_TRUE(err && *err);
    EXPECT_TRUE((*err)->Is(kErrConnectionClosed)) << (*err)->message();
    EXPECT_TRUE(s->ended().done());
  }
  auto err = (*raw)->err().Receive(Soon());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(kErrConnectionClosed));
  // Calls on the dead connection fail at once.
  auto call = rpc->Call(Soon(), "eth_blockNumber");
  ASSERT_FALSE(call);
  EXPECT_TRUE(call.error().Is(kErrConnectionClosed));
}

TEST(WebSocketRpcTest, ASubscriberThatNeverReadsHoldsUpNoOne) {
  FakeWsNode node;
  auto rpc = Dial(node);
  auto idle = rpc->Subscribe(Soon(), Json::array({"logs", Json::object()}));
  auto busy = rpc->Subscribe(Soon(), Json::array({"logs", Json::object()}));
  ASSERT_TRUE(idle && busy);
  auto ids = node.WaitForSubscriptions(2);
  for (std::size_t i = 0; i <= kSubscriptionBuffer; ++i) node.Notify(ids[0], Json(i));
  node.Notify(ids[1], Json("after"));

  auto got = (*busy)->notifications().Receive(Soon());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "after");
  // Past its buffer the idle one ends with an error and is unsubscribed at the node.
  auto err = (*idle)->err().Receive(Soon());
  ASSERT_TRUE(err && *err);
  EXPECT_TRUE((*err)->Is(kErrSubscriptionOverflow));
  EXPECT_TRUE(node.WaitForUnsubscribes(1));
  EXPECT_FALSE((*busy)->ended());
}

// A node that never answers, or answers with ids nobody asked for, holds a call only until
// the call's context ends, asynchronous calls included, and leaves no pending entry behind.
TEST(WebSocketRpcTest, ACallEndsWithItsContextWhateverTheNodeDoes) {
  FakeWsNode node([](const std::string& method, const Json&) -> base::Result<Json> {
    if (method == "eth_chainId") return Json("0x539");
    return base::Fail(testing::kNoAnswer);
  });
  auto rpc = Dial(node);
  ASSERT_TRUE(rpc);
  auto async_call = [&](const Ctx& ctx, const std::string& method) {
    auto box = std::make_shared<base::Channel<base::Result<Json>>>(1);
    rpc->CallAsync(ctx, method, Json::array(), [box](base::Result<Json> r) { box->TrySend(std::move(r)); });
    auto got = box->Receive(Soon());
    EXPECT_TRUE(got && *got) << "the call never ended";
    return got && *got ? std::move(**got) : base::Result<Json>(base::Fail("no answer"));
  };
  struct Case {
    std::string name;
    std::int64_t id_shift;
    bool async;
  };
  const std::vector<Case> cases = {
      {"silent, blocking", 0, false},
      {"silent, asynchronous", 0, true},
      {"wrong ids, asynchronous", 1000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    node.ShiftReplyIds(c.id_shift);
    auto [ctx, release] = base::WithTimeout(Ctx::Background(), 200ms);
    auto method = c.id_shift != 0 ? "eth_chainId" : "eth_getBalance";
    base::Result<Json> r = c.async ? async_call(ctx, method) : rpc->Call(ctx, method);
    release();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::kErrDeadlineExceeded)) << r.error().message();
    EXPECT_EQ(rpc->PendingCalls(), 0u);
  }
  node.ShiftReplyIds(0);

  // A call given up by its caller (the loser of a fan-out) ends at once.
  auto [ctx, cancel] = base::WithCancel(Ctx::Background());
  auto box = std::make_shared<base::Channel<base::Result<Json>>>(1);
  rpc->CallAsync(ctx, "eth_getBalance", Json::array(), [box](base::Result<Json> r) { box->TrySend(std::move(r)); });
  cancel();
  auto got = box->Receive(Soon());
  ASSERT_TRUE(got && *got);
  ASSERT_FALSE(**got);
  EXPECT_TRUE((**got).error().Is(base::kErrCanceled));
  EXPECT_EQ(rpc->PendingCalls(), 0u);
  // The connection still serves.
  EXPECT_EQ(*rpc->Call(Soon(), "eth_chainId"), "0x539");
}

// An answer past the message limit cannot be skipped: the connection ends, and says why.
TEST(WebSocketRpcTest, AnAnswerPastTheLimitEndsTheConnection) {
  FakeWsNode node([](const std::string&, const Json&) -> base::Result<Json> {
    return Json(std::string(kMaxAnswerBytes + 1, 'a'));
  });
  auto rpc = Dial(node);
  ASSERT_TRUE(rpc);
  auto r = rpc->Call(Soon(), "eth_getLogs");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kErrConnectionClosed)) << r.error().message();
  EXPECT_EQ(rpc->PendingCalls(), 0u);
}

// A certificate for "localhost" alone, signed by its own key, so that a test can make it
// the only trusted one.
struct SelfSigned {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();

  SelfSigned() {
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"}, std::pair{NID_subject_alt_name, "DNS:localhost"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
  }
  ~SelfSigned() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return pem;
  }
};

// A TLS listener on 127.0.0.1 that completes handshakes with the given certificate and
// hangs up: enough to see whether a client accepted the certificate.
class TlsListener {
 public:
  explicit TlsListener(const SelfSigned& id) : ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate(ctx_, id.cert);
    SSL_CTX_use_PrivateKey(ctx_, id.key);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    listen(fd_, 8);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsListener() {
    shutdown(fd_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  int handshakes() const { return handshakes_; }

 private:
  void Serve() {
    while (true) {
      int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      close(conn);
    }
  }

  SSL_CTX* ctx_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// A node's certificate must name the host the client dialled: a trusted chain for another
// name is refused before anything is sent.
TEST(WebSocketTlsTest, TheCertificateMustNameTheDialledHost) {
  SelfSigned id;
  testkit::TempDir dir("wss");
  const auto trusted = dir / "trusted.pem";
  std::ofstream(trusted) << id.Pem();
  testkit::ScopedEnv trust("SSL_CERT_FILE", trusted.string());
  TlsListener node(id);

  // The name on the certificate: TLS succeeds, and the WebSocket upgrade meets the hang-up.
  auto named = RpcClient::Dial(Soon(), fmt::format("wss://localhost:{}", node.port()));
  ASSERT_FALSE(named);
  EXPECT_THAT(named.error().message(), ::testing::HasSubstr("handshake wss://localhost"));
  EXPECT_EQ(node.handshakes(), 1);

  // The same trusted certificate reached through a name it does not carry.
  auto unnamed = RpcClient::Dial(Soon(), fmt::format("wss://127.0.0.1:{}", node.port()));
  ASSERT_FALSE(unnamed);
  EXPECT_THAT(unnamed.error().message(), ::testing::HasSubstr("tls wss://127.0.0.1"));
  EXPECT_THAT(unnamed.error().message(), ::testing::HasSubstr("certificate verify failed"));
  EXPECT_EQ(node.handshakes(), 1);
}

}  // namespace
}  // namespace pelto::eth
