/*
 * Runs the real client over HTTP against an in-process fake of the service. The fixture gives each
 * test a fresh fake and a clock moved by hand; a test makes a client, then drives it or the fake
 * directly and checks both sides: what the client returns and what the fake stored or logged.
 * Faults injected into the fake produce error statuses, dropped connections and stalls. The
 * request log is cleared just before a step whose requests are to be counted or inspected. Expiry
 * follows the manual clock, but the client's request limit runs in real time.
 */
#include "store/kv_client.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "base/ctx.h"
#include "store/keys.h"
#include "store/testing/fake_kv.h"

namespace pelto::store {
namespace {

using namespace std::chrono_literals;
using testing::FakeKV;

// Wall time that moves only when told to.
class ManualClock final : public base::TimeSource {
 public:
  // Locked because the fake may ask for the time from another thread while a test advances it.
  base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns at once without moving the time; it fails only if the context has already ended.
  base::Status Sleep(const base::Ctx& ctx, base::Duration) const override { return ctx.Check(); }
  void Advance(base::Duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  // A fixed start makes expiries exact numbers: a TTL of 300 must list as 1'700'000'300.
  base::WallTime now_ = base::WallTime(std::chrono::seconds(1'700'000'000));
};

// Drops the value and keeps the error, so that reads and listings fit the same table of operations
// as writes.
template <typename T>
base::Status AsStatus(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

class KVClientTest : public ::testing::Test {
 protected:
  std::shared_ptr<KVClient> Client(std::string token = "test-token", base::Duration timeout = 10s) {
    // The token is a parameter so that a test can send a wrong one, and the timeout so that a
    // stall need not take ten seconds.
    auto c = KVClient::New(std::move(token), "test-account", {.base_url = kv_.BaseUrl(), .timeout = timeout});
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }
  const base::Ctx ctx_ = base::Ctx::Background();
  // Must stay declared before kv_, which holds a pointer to it: members are built in this order
  // and destroyed in reverse, so the clock outlives the fake.
  ManualClock clock_;
  FakeKV kv_{{.clock = &clock_}};
};

// Each row leaves out one setting. In the last, "/" is empty once its trailing slash is removed.
TEST(KVClientNew, RefusesMissingTokenAccountOrBaseUrl) {
  EXPECT_EQ(KVClient::New("", "a", {.base_url = "http://x"}).error().message(), "API token is required");
  EXPECT_EQ(KVClient::New("t", "", {.base_url = "http://x"}).error().message(), "account ID is required");
  EXPECT_EQ(KVClient::New("t", "a", {.base_url = ""}).error().message(), "KV base URL is required");
  EXPECT_EQ(KVClient::New("t", "a", {.base_url = "/"}).error().message(), "KV base URL is required");
}

// Every kind of key the ledger writes, and keys holding what a URL would otherwise read
// as structure, is stored under exactly its text and read, listed and deleted by it.
TEST_F(KVClientTest, EveryKeyIsStoredUnderExactlyItsText) {
  auto client = Client();
  const std::vector<std::string> layout = {
      keys::Balance("0xAbC"), keys::Debt("0xAbC", 1700000000123456789), keys::TrialMachine("m1"),
      keys::ReferralCode("ab12cd"), keys::ReferralAddress("0xAbC"), keys::ReferralClaim("AB12CD", "0xDeF"),
      keys::ApiKey("zq-" + std::string(64, 'a')), keys::AuthzOwner("0xAbC"), keys::Contributor("0xAbC"),
      keys::JobReward("0xAbC", 1700000000), keys::ProofKey("0xAbC", 7), keys::SettlementPeriod(42),
      keys::PeriodCounter(kRewardMining), keys::Cashback("0xAbC", "0xHash"), keys::CashbackStats("0xAbC"),
      keys::CashbackPeriodUsers(3), keys::CashbackPeriodMerkleRoot(3), keys::CashbackProof(3, "0xAbC"),
      std::string(keys::kCashbackSettledPeriods), keys::Holder("0xAbC"), keys::Order("o-1"),
      std::string(keys::kActiveOrders), keys::OrdersByUser("0xAbC"), keys::UserOrders("0xAbC"),
      keys::OrderStatusHistory("o-1"), keys::OrderTrades("o-1"), keys::Trade("t-1"),
      keys::UserTrades("0xAbC", keys::kRoleSeller), keys::ProcessedTx("0xAB"), keys::PendingSync("0xAB"),
  };
  // Each of these would change the request if sent unencoded: "a?b=c" would start a query,
  // "a#frag" lose its end, "../x" climb a path segment, and "%2F" be decoded to a slash if its
  // percent sign were not encoded itself.
  const std::vector<std::string> awkward = {
      "a/b",  "../x", "a?b=c", "a#frag", "100%", "%2F", "two words", " lead", "trail ",
      "a+b",  "a&b",  "Ünïcødé-鍵", "x\ty", "tab:colon:", "...", "-_~"};
  std::vector<std::string> all = layout;
  all.insert(all.end(), awkward.begin(), awkward.end());
  for (const auto& key : all) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(client->SetValue(ctx_, "ns", key, "v:" + key));
    // Looks into the fake directly. A client that mangled the key the same way on writing and
    // reading would still get its value back.
    EXPECT_EQ(kv_.Value("ns", key), "v:" + key);
    auto back = client->GetValue(ctx_, "ns", key);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, "v:" + key);
    // The whole key serves as prefix, which sends it through the query encoding too. Longer keys
    // may match as well, so the key is searched for and not expected alone.
    auto listed = client->ListAllKeys(ctx_, "ns", key);
    ASSERT_TRUE(listed);
    EXPECT_NE(std::find(listed->begin(), listed->end(), key), listed->end());
  }
  // As many stored keys as distinct texts means that no two fell together, for instance "0xAbC"
  // and "0xabc", which differ only in case.
  EXPECT_EQ(kv_.Keys("ns").size(), std::set<std::string>(all.begin(), all.end()).size());
  for (const auto& key : all) ASSERT_TRUE(client->DeleteValue(ctx_, "ns", key)) << key;
  EXPECT_TRUE(kv_.Keys("ns").empty());

  // The wire: bearer token, raw bytes as octet-stream, the TTL as a query value.
  kv_.ClearRequests();
  // The explicit length of 2 is needed: the first byte is zero, and a plain C string would end
  // there.
  ASSERT_TRUE(client->SetValueWithTTL(ctx_, "ns/1", "k", 300, std::string("\0\xff", 2)));
  const auto req = kv_.Requests().at(0);
  EXPECT_EQ(req.target, "/client/v4/accounts/test-account/storage/kv/namespaces/ns%2F1/values/k?expiration_ttl=300");
  EXPECT_EQ(req.authorization, "Bearer test-token");
  EXPECT_EQ(req.content_type, "application/octet-stream");
  EXPECT_EQ(req.body, std::string("\0\xff", 2));
  EXPECT_EQ(*client->GetValue(ctx_, "ns/1", "k"), std::string("\0\xff", 2));
}

TEST_F(KVClientTest, AWrongTokenIsRefusedAndNeverShown) {
  // The fake expects "test-token", so every operation below is answered with 401.
  auto client = Client("wrong-secret-token");
  struct Op {
    const char* name;
    std::function<base::Status()> run;
    const char* text;
  } ops[] = {
      {"get", [&]() -> base::Status { return AsStatus(client->GetValue(ctx_, "ns", "k")); }, "failed to get KV value: "},
      {"set", [&] { return client->SetValue(ctx_, "ns", "k", "v"); }, "failed to set KV value: "},
      {"set ttl", [&] { return client->SetValueWithTTL(ctx_, "ns", "k", 300, "v"); }, "failed to set KV value with TTL: "},
      {"delete", [&] { return client->DeleteValue(ctx_, "ns", "k"); }, "failed to delete KV value: "},
      {"list", [&]() -> base::Status { return AsStatus(client->ListKeys(ctx_, "ns", "", "")); }, "failed to list KV keys: "},
  };
  for (const auto& op : ops) {
    SCOPED_TRACE(op.name);
    auto st = op.run();
    ASSERT_FALSE(st);
    // The whole text is compared: the operation's own prefix, the status, then the service's code
    // and message.
    EXPECT_EQ(st.error().message(), std::string(op.text) + "status 401: [10000] Authentication error");
    EXPECT_EQ(st.error().message().find("wrong-secret-token"), std::string::npos);
    ASSERT_NE(st.error().As<APIError>(), nullptr);
    EXPECT_EQ(st.error().As<APIError>()->status, 401);
    EXPECT_FALSE(IsNotFound(st.error()));
  }
  // The refused writes left nothing behind.
  EXPECT_TRUE(kv_.Keys("ns").empty());
}

// Only the 404 of a value read is a missing key; every other failure is a failed read.
TEST_F(KVClientTest, OnlyAMissingKeyIsNotFound) {
  // The short limit is for the stall below: the fake would hold its answer for 60 seconds, and the
  // client gives up after 300 milliseconds.
  auto client = Client("test-token", 300ms);
  auto never = client->GetValue(ctx_, "ns", "never-written");
  ASSERT_FALSE(never);
  EXPECT_TRUE(IsNotFound(never.error()));
  EXPECT_EQ(never.error().message(), "failed to get KV value: key not found ([10009] get: 'key not found')");

  // A deleted key must look the same as one never written.
  ASSERT_TRUE(client->SetValue(ctx_, "ns", "gone", "v"));
  ASSERT_TRUE(client->DeleteValue(ctx_, "ns", "gone"));
  auto gone = client->GetValue(ctx_, "ns", "gone");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsNotFound(gone.error()));

  ASSERT_TRUE(client->SetValue(ctx_, "ns", "k", "v"));
  // The key exists in each case, so reporting it as missing would make a caller take a passing
  // fault for an absent record. Only the prefix is compared, since the rest of a network error's
  // text depends on the transport.
  struct Case {
    const char* name;
    FakeKV::Fault fault;
    const char* prefix;
  } cases[] = {
      {"500", {.method = "GET", .key_pattern = "k", .status = 500}, "failed to get KV value: status 500: [10001]"},
      {"dropped", {.method = "GET", .key_pattern = "k", .kind = FakeKV::FaultKind::kDrop}, "failed to get KV value: "},
      {"stall", {.method = "GET", .key_pattern = "k", .kind = FakeKV::FaultKind::kDelay, .delay = 60s},
       "failed to get KV value: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kv_.Inject(c.fault);
    auto r = client->GetValue(ctx_, "ns", "k");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    EXPECT_FALSE(IsNotFound(r.error()));
  }
  // The stall ended by the request's own limit, not the caller's context.
  EXPECT_TRUE(*client->GetValue(ctx_, "ns", "k") == "v");
}

TEST_F(KVClientTest, AValueWrittenWithTTLExpiresAndAPlainWriteClearsTheExpiry) {
  auto client = Client();
  ASSERT_TRUE(client->SetValueWithTTL(ctx_, "ns", "pending_sync:0xab", 300, "processing"));
  auto page = client->ListKeys(ctx_, "ns", "", "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->result.size(), 1u);
  EXPECT_EQ(page->result[0].expiration, 1'700'000'300);
  // One second before the end the value is still there; at exactly 300 seconds it is gone, from
  // reads and from listings.
  clock_.Advance(299s);
  EXPECT_EQ(*client->GetValue(ctx_, "ns", "pending_sync:0xab"), "processing");
  clock_.Advance(1s);
  EXPECT_TRUE(IsNotFound(client->GetValue(ctx_, "ns", "pending_sync:0xab").error()));
  EXPECT_TRUE(client->ListAllKeys(ctx_, "ns", "")->empty());

  ASSERT_TRUE(client->SetValueWithTTL(ctx_, "ns", "k", 300, "a"));
  // The plain write must remove the old expiry and not inherit it, or "b" would be gone after the
  // 24 hours.
  ASSERT_TRUE(client->SetValue(ctx_, "ns", "k", "b"));
  clock_.Advance(24h);
  EXPECT_EQ(*client->GetValue(ctx_, "ns", "k"), "b");
  EXPECT_EQ(client->ListKeys(ctx_, "ns", "", "")->result.at(0).expiration, 0);
}

TEST_F(KVClientTest, ListingsFollowCursorsInPageOrder) {
  auto client = Client();
  // Eight matching keys in pages of three make pages of 3, 3 and 2, hence the three requests
  // expected below.
  kv_.SetPageSize(3);
  std::vector<std::string> all;
  for (int i = 0; i < 8; ++i) {
    const std::string key = fmt::format("job_rewards:0xa:{}", i);
    kv_.Put("ns", key, "{}");
    all.push_back(key);
  }
  kv_.Put("ns", "0xa", "{}");
  kv_.Put("other", "job_rewards:0xb:1", "{}");  // another namespace never shows
  // "0xa" comes first because the digit 0 sorts before the letter j.
  std::vector<std::string> every = {"0xa"};
  every.insert(every.end(), all.begin(), all.end());

  kv_.ClearRequests();
  EXPECT_EQ(*client->ListAllKeys(ctx_, "ns", "job_rewards:"), all);
  const auto reqs = kv_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The whole query is compared: the first request carries the prefix and no empty cursor.
  EXPECT_EQ(reqs[0].query, (std::map<std::string, std::string>{{"prefix", "job_rewards:"}}));
  EXPECT_EQ(reqs[1].query.count("cursor"), 1u);
  for (const auto& r : reqs) EXPECT_EQ(r.query.count("limit"), 0u);  // no page size is ever sent

  EXPECT_EQ(*client->ListAllKeys(ctx_, "ns", ""), every);
  kv_.ClearRequests();
  EXPECT_TRUE(client->ListAllKeys(ctx_, "ns", "nothing:")->empty());
  // The colon is encoded in the query as well. Without prefix and cursor the URL ends in "/keys",
  // with no stray "?".
  EXPECT_TRUE(kv_.Requests().at(0).target.ends_with("/keys?prefix=nothing%3A"));
  kv_.ClearRequests();
  ASSERT_TRUE(client->ListKeys(ctx_, "ns", "", ""));
  EXPECT_TRUE(kv_.Requests().at(0).target.ends_with("/keys"));

  // Stops after the first page of three, although five more keys match.
  auto first = client->ListKeysSimple(ctx_, "ns", "job_rewards:");
  EXPECT_EQ(*first, std::vector<std::string>(all.begin(), all.begin() + 3));
  auto page = client->ListKeys(ctx_, "ns", "job_rewards:", "");
  EXPECT_EQ(page->result_info.count, 3);
  // A cursor that isn't empty is the sign that more pages follow.
  EXPECT_FALSE(page->result_info.cursor.empty());

  // A failing second page fails the whole listing; what came before is dropped.
  kv_.Inject({.method = "LIST", .key_pattern = "job_rewards:", .nth = 2, .status = 503});
  auto failed = client->ListAllKeys(ctx_, "ns", "job_rewards:");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to list KV keys: status 503")) << failed.error().message();
}

TEST_F(KVClientTest, ListedExpiriesAreTruncatedTowardZero) {
  auto client = Client();
  // The service may send a fraction of a second; .9 is cut, not rounded up to the next second.
  kv_.Put("ns", "a", "1", 1'800'000'000.9);
  // An expiry of 0 reads the same as none.
  kv_.Put("ns", "b", "1", 0);
  auto page = client->ListKeys(ctx_, "ns", "", "");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->result.size(), 2u);
  EXPECT_EQ(page->result[0].expiration, 1'800'000'000);
  EXPECT_EQ(page->result[1].expiration, 0);
  EXPECT_TRUE(page->result_info.cursor.empty());
}

// One client serves many tasks at once over kept connections.
TEST_F(KVClientTest, ConcurrentTasksShareTheClientAndItsConnections) {
  auto client = Client();
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value, since the loop goes on changing it while the thread runs; the rest
    // is shared by reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        const std::string key = fmt::format("k:{}:{}", t, i);
        // ASSERT leaves only this thread's function, so the other tasks still run to their end.
        ASSERT_TRUE(client->SetValue(ctx_, "ns", key, key));
        auto back = client->GetValue(ctx_, "ns", key);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, key);
      }
    });
  }
  for (auto& t : tasks) t.join();
  // 8 tasks with 20 keys each; the task number in the key keeps them apart.
  EXPECT_EQ(kv_.Keys("ns").size(), 160u);

  // Requests one after another go over one connection.
  kv_.ClearRequests();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->GetValue(ctx_, "ns", "k:0:0"));
  std::set<int> ports;
  for (const auto& r : kv_.Requests()) ports.insert(r.remote_port);
  // A new connection would come from another local port, so a single port shows that all five
  // requests used the same one.
  EXPECT_EQ(ports.size(), 1u);
}

// The fake itself: what the service refuses, and a write applied before its answer was lost.
TEST_F(KVClientTest, TheFakeRefusesWhatTheServiceRefusesAndCanLoseAnAnswer) {
  auto client = Client();
  // Percent-encoding leaves dots as they are, so these keys reach the service as an empty or a dot
  // path segment, and it answers 400.
  for (const char* key : {"", ".", ".."}) {
    SCOPED_TRACE(key);
    auto st = client->SetValue(ctx_, "ns", key, "v");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().As<APIError>()->status, 400);
  }
  // Listed in byte order, whatever the letters.
  for (const char* key : {"a", "Ü", "B", "_", "0"}) ASSERT_TRUE(client->SetValue(ctx_, "order", key, "v"));
  // The order of the first bytes: 0x30, 0x42, 0x5F, 0x61, and 0xC3 for the UTF-8 "Ü". Capitals
  // therefore come before small letters.
  EXPECT_EQ(*client->ListAllKeys(ctx_, "order", ""), (std::vector<std::string>{"0", "B", "_", "a", "Ü"}));

  kv_.Inject({.method = "PUT", .key_pattern = "bal.*", .kind = FakeKV::FaultKind::kDropAfterApply});
  // A failed write doesn't prove that nothing was written, so a caller has to read the key before
  // it repeats a change that must not happen twice.
  EXPECT_FALSE(client->SetValue(ctx_, "ns", "balance:0x1", "10"));
  EXPECT_EQ(kv_.Value("ns", "balance:0x1"), "10");  // applied although the caller saw a failure
  const auto log = kv_.Requests();
  // Status 0 in the log stands for a request that got no answer.
  EXPECT_EQ(log.back().status, 0);
  EXPECT_EQ(log.back().key, "balance:0x1");
}

}  // namespace
}  // namespace pelto::store
