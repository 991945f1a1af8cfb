// The explorer clients against loopback fakes of an Etherscan-style and a
// Blockscout-style API.
#include "quillon/util/explorers/explorers.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "builtin/settings.h"
#include "net/http.h"
#include "testkit/fake_server.h"

namespace pelto::quillon::util::explorers {
namespace {

using namespace std::chrono_literals;
using testkit::FakeServer;
using testkit::Reply;

// Has no character that needs percent-encoding, so its raw and sent forms are the same and one
// search finds both.
constexpr std::string_view kKey = "SECRET-KEY-42";
constexpr std::string_view kAddress = "0x00000000000000000000000000000000000000aa";

// Time stands still until a test moves `now`, which makes price ages exact. It is atomic because
// several threads may ask for a price at once. Sleep is passed to the context and does not advance
// `now`.
class FakeClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return base::WallTime(std::chrono::seconds(now.load())); }
  base::Status Sleep(const base::Ctx& ctx, base::Duration d) const override { return ctx.Sleep(d); }
  std::atomic<std::int64_t> now{1'700'000'000};
};

// Both prices are pasted in as raw JSON, so a text price must bring its own quotes: "\"25.5\""
// gives a string, as these records expect, while 25.5 would give a number. The doubled braces are
// fmt's escapes for single ones.
std::string GasBody(std::string_view fast, std::string_view safe = "\"10\"") {
  return fmt::format(R"({{"status":"1","message":"OK","result":{{"LastBlock":"100","SafeGasPrice":{},)"
                     R"("ProposeGasPrice":"11","FastGasPrice":{}}}}})",
                     safe, fast);
}

// Checks the causes as well, since a key left in an inner error would show when the chain is
// printed. The parameter name must be gone too, so a URL with its key masked but "apikey=" still
// in place fails here.
void ExpectNoKey(const base::Error& e) {
  for (const base::Error* c = &e; c != nullptr; c = c->cause()) {
    EXPECT_EQ(c->message().find(kKey), std::string::npos) << c->message();
    EXPECT_EQ(c->message().find("apikey"), std::string::npos) << c->message();
  }
}

// Records each request's target as sent (the fake's own record is rebuilt from decoded
// parameters) and plays the scripted replies in order, the last one repeating.
class Etherscan : public ::testing::Test {
 protected:
  Etherscan()
      : fake_([this](httplib::Server& s) {
          s.Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
            Reply reply;
            {
              // Held only while the reply is chosen. Playing it can take long, up to a scripted
              // delay of 60 s, and the test must still be able to read the targets meanwhile.
              std::lock_guard lock(mu_);
              targets_.push_back(req.target);
              reply = replies_.front();
              // The last reply is never taken out, so front() stays valid however many requests
              // come. A script must therefore hold at least one reply.
              if (replies_.size() > 1) replies_.erase(replies_.begin());
            }
            fake_.Play(reply, res);
          });
        }) {}

  void Script(std::vector<Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
  }
  // Returns a copy, so a test can look through it while the server thread goes on recording.
  std::vector<std::string> Targets() {
    std::lock_guard lock(mu_);
    return targets_;
  }
  // Counts requests that reached the server, not calls on the explorer, which is how the tests
  // tell a reused price from a fetched one.
  std::size_t Count(std::string_view action) {
    std::size_t n = 0;
    for (const auto& t : Targets()) n += t.find(fmt::format("action={}", action)) != std::string::npos;
    return n;
  }
  // Each call builds a new explorer with no remembered price, so tests of reuse keep one in a
  // variable. The class can be neither copied nor moved because of its unique_ptr and declared
  // destructor; returning it works because the object is built directly in the caller.
  EtherscanLikeExplorer Explorer(base::Duration timeout = 5s) {
    return EtherscanLikeExplorer(10143, fake_.Url(), std::string(kKey), {.timeout = timeout, .clock = &clock_});
  }

  std::mutex mu_;
  // Starts with one default reply, so a request made before Script still finds something to play.
  std::vector<Reply> replies_{Reply{}};  // guarded by mu_
  std::vector<std::string> targets_;    // guarded by mu_
  FakeClock clock_;
  // Declared last, so it is built after the mutex and the lists its handler uses, and is destroyed
  // before them.
  FakeServer fake_;
};

TEST_F(Etherscan, AbiLookupSendsTheQueryAndReturnsTheResult) {
  Script({Reply{.body = R"({"status":"1","message":"OK","result":"[{\"type\":\"fallback\"}]"})"}});
  auto explorer = Explorer();
  auto abi = explorer.GetABIString(kAddress);
  ASSERT_TRUE(abi) << abi.error().message();
  // The ABI is JSON text carried inside a JSON string: its quotes arrive escaped and must come out
  // plain.
  EXPECT_EQ(*abi, R"([{"type":"fallback"}])");
  ASSERT_EQ(Targets().size(), 1u);
  // Compares the raw target, so parameter order and encoding count, not only the decoded values.
  EXPECT_EQ(Targets()[0],
            fmt::format("/api?chainid=10143&module=contract&action=getabi&address={}&apikey={}", kAddress, kKey));
  EXPECT_EQ(explorer.GetABIStringAPIURL(kAddress), fake_.Url(Targets()[0]));
  EXPECT_EQ(explorer.RecommendedGasPriceAPIURL(),
            fake_.Url(fmt::format("/api?chainid=10143&module=gastracker&action=gasoracle&apikey={}", kKey)));
}

TEST_F(Etherscan, AbiLookupFailuresNameTheUrlWithoutTheKey) {
  // The URL as an error may show it: complete up to, but without, "&apikey=".
  const std::string shown = fake_.Url(fmt::format("/api?chainid=10143&module=contract&action=getabi&address={}", kAddress));
  struct Case {
    std::string name;
    Reply reply;
    // The expected start of the message; an empty text means the lookup must succeed.
    std::string error;
  };
  const Case cases[] = {
      {.name = "explorer says no",
       .reply = Reply{.body = R"({"status":"0","message":"NOTOK","result":"Contract source code not verified"})"},
       .error = fmt::format("error from {}: Contract source code not verified", shown)},
      // The status code is not what decides.
      {.name = "error status with a good body",
       .reply = Reply{.status = 500, .body = R"({"status":"1","message":"OK","result":"[]"})"},
       .error = ""},
      {.name = "not JSON",
       .reply = Reply{.status = 502, .content_type = "text/html", .body = "<html>bad gateway</html>"},
       .error = fmt::format("error unmarshalling body from {}: invalid JSON", shown)},
      {.name = "result of the wrong kind",
       .reply = Reply{.body = R"({"status":"1","result":[]})"},
       .error = fmt::format("error unmarshalling body from {}: json: cannot unmarshal array into field result", shown)},
      {.name = "explanation echoing the key",
       .reply = Reply{.body = fmt::format(R"x({{"status":"0","result":"Invalid API Key ({})"}})x", kKey)},
       .error = fmt::format("error from {}: Invalid API Key (REDACTED)", shown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({c.reply});
    auto explorer = Explorer();
    auto abi = explorer.GetABIString(kAddress);
    if (c.error.empty()) {
      ASSERT_TRUE(abi) << abi.error().message();
      continue;
    }
    ASSERT_FALSE(abi);
    // rfind from position 0 can match only there, so this tests for a prefix. Wording that the
    // JSON parser adds after it is left open.
    EXPECT_EQ(abi.error().message().rfind(c.error, 0), 0u) << abi.error().message();
    ExpectNoKey(abi.error());
  }
}

// An answer past the cap fails as such, and what the explorer says shows as a short line.
TEST_F(Etherscan, AnswersAreCappedAndTheirTextCut) {
  const std::string shown = fake_.Url(fmt::format("/api?chainid=10143&module=contract&action=getabi&address={}", kAddress));
  // One byte over the cap, and all blanks, so it is the size and not the content that decides. The
  // error must still be recognisable as kErrBodyTooLarge after it was wrapped with the URL and
  // scrubbed.
  Script({Reply{.pieces = {testkit::BodyPiece{.bytes = std::string(kMaxAnswerBytes + 1, ' ')}}}});
  auto flood = Explorer().GetABIString(kAddress);
  ASSERT_FALSE(flood);
  EXPECT_TRUE(flood.error().Is(net::kErrBodyTooLarge)) << flood.error().message();
  ExpectNoKey(flood.error());

  const std::string explanation = "line one\n" + std::string(1 << 20, 'z');
  Script({Reply{.body = base::Dump(base::Json{{"status", "0"}, {"result", explanation}})}});
  auto long_text = Explorer().GetABIString(kAddress);
  ASSERT_FALSE(long_text);
  // The limit counts characters of the original text: "line one" and its newline make 9, leaving
  // 291 of the 300 for z. The newline counts once although it is shown as a backslash and an n.
  EXPECT_EQ(long_text.error().message(),
            fmt::format("error from {}: line one\\n{}...", shown, std::string(kMaxPeerTextChars - 9, 'z')));

  Script({Reply{.status = 503, .content_type = "text/html", .body = "<html>\n" + std::string(1 << 20, 'x')}});
  auto page = Explorer().RecommendedGasPrice();
  ASSERT_FALSE(page);
  // The same count for the page: "<html>" and its newline take 7 characters, leaving 293 for x.
  // The HTTP status 503 plays no part; the body fails because it is not JSON.
  const std::string want = fmt::format(
      "etherscan gas price lookup failed: couldn't unmarshal <html>\\n{}... to gas price struct, err: invalid JSON",
      std::string(kMaxPeerTextChars - 7, 'x'));
  EXPECT_EQ(page.error().message().rfind(want, 0), 0u) << page.error().message();
}

TEST_F(Etherscan, TransportFailuresAndStallsCarryNoKey) {
  // A port nothing listens on: take one from a server that is gone.
  std::string closed;
  {
    FakeServer gone;
    closed = gone.Url();
  }
  EtherscanLikeExplorer refused(1, closed, std::string(kKey), {.timeout = 5s, .clock = &clock_});
  auto abi = refused.GetABIString(kAddress);
  ASSERT_FALSE(abi);
  ExpectNoKey(abi.error());
  auto price = refused.RecommendedGasPrice();
  ASSERT_FALSE(price);
  EXPECT_EQ(price.error().message().rfind("etherscan gas price lookup failed: ", 0), 0u);
  ExpectNoKey(price.error());

  // A key that shows up in the domain itself (a misconfigured URL) is scrubbed as well.
  EtherscanLikeExplorer leaky(1, closed + "/" + std::string(kKey), std::string(kKey), {.timeout = 5s, .clock = &clock_});
  // Here the key stands in the path, before any "&apikey=", so cutting the URL would not remove
  // it. Only the replacement across the whole error chain does.
  auto leaked = leaky.GetABIString(kAddress);
  ASSERT_FALSE(leaked);
  ExpectNoKey(leaked.error());

  // Stalled before the head, and in the middle of the body: both end at the limit.
  Script({Reply{.delay = 60s}});
  // The reply would take 60 s, so only the 300 ms limit can end this soon. The error must still
  // answer to kErrDeadlineExceeded, even if it was rebuilt to take the key out.
  auto stalled = Explorer(300ms).GetABIString(kAddress);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(stalled.error().Is(base::kErrDeadlineExceeded)) << stalled.error().message();
  ExpectNoKey(stalled.error());

  // The response head and a first piece arrive before the stall, so the request opens well and the
  // failure comes while reading. That is why this message begins with the body-reading text and
  // the one above need not.
  Script({Reply{.pieces = {{.bytes = R"({"status":"1",)"}}, .end = testkit::BodyEnd::kStall}});
  auto cut = Explorer(300ms).GetABIString(kAddress);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message().rfind("error reading body from ", 0), 0u) << cut.error().message();
  ExpectNoKey(cut.error());
}

TEST_F(Etherscan, GasPriceIsReusedForThirtySecondsInclusive) {
  // The two prices differ, so the value returned tells which of the two fetches it came from.
  Script({Reply{.body = GasBody("\"25.5\"")}, Reply{.body = GasBody("\"30\"")}});
  auto explorer = Explorer();
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 25.5);
  // The calls see ages of 0, 10, 30 and 31 seconds. Reuse must not restart the count: if the call
  // at 30 did, the one at 31 would find a price one second old and send no second request.
  clock_.now += 10;
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 25.5);
  clock_.now += 20;  // 30 s after the fetch: still reused
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 25.5);
  EXPECT_EQ(Count("gasoracle"), 1u);
  clock_.now += 1;
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 30.0);
  EXPECT_EQ(Count("gasoracle"), 2u);
  EXPECT_EQ(Targets()[0], fmt::format("/api?chainid=10143&module=gastracker&action=gasoracle&apikey={}", kKey));
}

TEST_F(Etherscan, GasPriceFailures) {
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  // The first body has a good fast price, "12", and must fail all the same, because the absent
  // safe price reads as an empty text and is parsed first. In the last one the explorer sends a
  // sentence where an object belongs; the message quotes the body, so the rate limit remains
  // visible.
  const Case cases[] = {
      {.name = "safe price missing",
       .body = R"({"status":"1","result":{"ProposeGasPrice":"11","FastGasPrice":"12"}})",
       .error = "etherscan gas price lookup failed: parsing \"\": invalid syntax"},
      {.name = "fast price not a number",
       .body = GasBody("\"fast\""),
       .error = "etherscan gas price lookup failed: parsing \"fast\": invalid syntax"},
      {.name = "result is a text",
       .body = R"({"status":"0","message":"NOTOK","result":"Max rate limit reached"})",
       .error = "etherscan gas price lookup failed: couldn't unmarshal {\"status\":\"0\",\"message\":\"NOTOK\","
                "\"result\":\"Max rate limit reached\"} to gas price struct, err: json: cannot unmarshal string into "
                "field result of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script({Reply{.body = c.body}});
    auto price = Explorer().RecommendedGasPrice();
    ASSERT_FALSE(price);
    // Full equality is possible because these bodies are shorter than the excerpt limit and so
    // appear uncut.
    EXPECT_EQ(price.error().message(), c.error);
  }
}

TEST_F(Etherscan, ZeroIsNoPriceAndAFailureDoesNotFallBackToAnOldOne) {
  // One reply for each of the four fetches, in order. A call answered from memory would shift the
  // later prices and the counts.
  Script({Reply{.body = GasBody("\"0\"")}, Reply{.body = GasBody("\"7\"")}, Reply{.body = "{}"},
          Reply{.body = GasBody("\"8\"")}});
  auto explorer = Explorer();
  // The zero is handed to the caller but does not count as a remembered price, so the next call
  // fetches although the clock has not moved.
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 0.0);
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 7.0);  // fetched again at once
  EXPECT_EQ(Count("gasoracle"), 2u);

  // Makes the 7 one second too old for reuse. The failed fetch that follows must report its error
  // and not fall back to that 7.
  clock_.now += 31;
  auto failed = explorer.RecommendedGasPrice();  // "{}": the safe price is missing
  ASSERT_FALSE(failed);
  EXPECT_EQ(*explorer.RecommendedGasPrice(), 8.0);  // tried again on the next call
  EXPECT_EQ(Count("gasoracle"), 4u);
}

TEST_F(Etherscan, ConcurrentCallersShareOneFetch) {
  // The delay keeps the first fetch open while the other callers arrive. They wait for its lock
  // and then find a fresh price, as the fake clock stands still.
  Script({Reply{.body = GasBody("\"42\""), .delay = 300ms}});
  auto explorer = Explorer();
  std::vector<std::thread> callers;
  // -1 marks a caller that got no price. Each thread writes only its own element, so the vector
  // needs no lock.
  std::vector<double> prices(4, -1);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] {
      auto p = explorer.RecommendedGasPrice();
      prices[i] = p ? *p : -1;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(prices, std::vector<double>(4, 42.0));
  EXPECT_EQ(Count("gasoracle"), 1u);
}

TEST_F(Etherscan, AddressIsSentAsOneEncodedValue) {
  Script({Reply{.body = R"({"status":"1","result":"[]"})"}});
  // Sent raw, these would start another parameter, begin a fragment, form a path step or put a
  // blank into the request line.
  const std::string addresses[] = {"0xaa&module=account", "0xaa#frag", "0xaa/../b", "..", "0x aa"};
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(Explorer().GetABIString(address));
    // The list grows from round to round, so the last entry is the request just made.
    const std::string target = Targets().back();
    ASSERT_EQ(target.rfind("/api?", 0), 0u) << target;
    EXPECT_EQ(target.find('#'), std::string::npos);
    httplib::Params params;
    // Dropping the five characters of "/api?" leaves the query. Decoding it with the server
    // library's own parser must give back the address unchanged.
    httplib::detail::parse_query_text(target.substr(5), params);
    EXPECT_EQ(params.count("address"), 1u);
    EXPECT_EQ(params.find("address")->second, address);
    // With "0xaa&module=account" an unencoded "&" would add a second module parameter and make
    // this count 2.
    EXPECT_EQ(params.count("module"), 1u);
    EXPECT_EQ(params.find("apikey")->second, kKey);
  }
}

class Blockscout : public ::testing::Test {
 protected:
  Blockscout()
      : fake_([this](httplib::Server& s) {
          // The pattern also matches slashes, so an address that was split into several path
          // segments would still be answered and recorded, and the comparison of targets would
          // show it.
          s.Get(R"(/smart-contract/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mu_);
            targets_.push_back(req.target);
            res.set_content(body_, "application/json");
          });
        }) {}

  void SetBody(std::string body) {
    std::lock_guard lock(mu_);
    body_ = std::move(body);
  }

  // The explorer is given the key so that the tests can check it is never sent. It needs no fake
  // clock, as it remembers no price.
  OptimisticRollupExplorer Explorer() {
    return OptimisticRollupExplorer(fake_.Url(), std::string(kKey), {.timeout = 5s});
  }

  std::mutex mu_;
  // Guarded by mu_ as well; tests that read it directly take the lock first.
  std::vector<std::string> targets_;
  std::string body_;  // guarded by mu_
  // Last for the same reason as in the fixture above: its handler uses the mutex, the list and the
  // body.
  FakeServer fake_;
};

TEST_F(Blockscout, AbiLookupDecodesTheContractRecord) {
  struct Case {
    std::string name;
    std::string body;
    std::string abi;
    std::string error;  // prefix; empty: success
  };
  // A member the record does not know, such as "message", is ignored, and a missing ABI is a
  // success with an empty text. A known member of the wrong kind fails the whole lookup, even
  // is_verified, which the result does not depend on.
  const Case cases[] = {
      {.name = "verified",
       .body = R"({"is_verified":true,"name":"Token","abi":"[{\"type\":\"fallback\"}]","optimizations_runs":200,)"
               R"("compiler_settings":{"evmVersion":"paris"},"additional_sources":[{"file_path":"a.sol"}],)"
               R"("external_libraries":[],"decoded_constructor_args":[{}]})",
       .abi = R"([{"type":"fallback"}])",
       .error = ""},
      {.name = "not verified", .body = R"({"is_verified":false,"message":"Not found"})", .abi = "", .error = ""},
      {.name = "abi missing", .body = R"({"name":"X"})", .abi = "", .error = ""},
      {.name = "abi of the wrong kind",
       .body = R"({"abi":[{"type":"fallback"}]})",
       .abi = "",
       .error = "json: cannot unmarshal array into field abi of type string"},
      {.name = "another member of the wrong kind",
       .body = R"({"abi":"[]","is_verified":"yes"})",
       .abi = "",
       .error = "json: cannot unmarshal string into field is_verified of type bool"},
      {.name = "empty body", .body = "", .abi = "", .error = "invalid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBody(c.body);
    auto abi = Explorer().GetABIString(kAddress);
    if (c.error.empty()) {
      ASSERT_TRUE(abi) << abi.error().message();
      EXPECT_EQ(*abi, c.abi);
    } else {
      ASSERT_FALSE(abi);
      EXPECT_EQ(abi.error().message().rfind(c.error, 0), 0u) << abi.error().message();
    }
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(targets_.front(), fmt::format("/smart-contract/{}", kAddress));
  for (const auto& t : targets_) EXPECT_EQ(t.find(kKey), std::string::npos);  // this API takes no key
}

TEST_F(Blockscout, AnAnswerPastTheCapFailsAsSuch) {
  // The run of a's alone fills the cap and the JSON around it goes past. The document is valid as
  // a whole, so only its size can fail it, and the lookup must say so instead of reporting the cut
  // text as invalid JSON.
  SetBody("{\"abi\":\"" + std::string(kMaxAnswerBytes, 'a') + "\"}");
  auto abi = Explorer().GetABIString(kAddress);
  ASSERT_FALSE(abi);
  EXPECT_TRUE(abi.error().Is(net::kErrBodyTooLarge)) << abi.error().message();
}

TEST_F(Blockscout, AddressIsOnePathSegment) {
  SetBody(R"({"abi":"[]"})");
  // Dots are encoded too, because a plain ".." is a path step that URL handling may resolve:
  // "../../api" would then lead out of /smart-contract/.
  const std::pair<std::string, std::string> cases[] = {
      {"0xaa&b=1", "/smart-contract/0xaa%26b%3D1"},
      {"0xaa#frag", "/smart-contract/0xaa%23frag"},
      {"../../api", "/smart-contract/%2E%2E%2F%2E%2E%2Fapi"},
      {"..", "/smart-contract/%2E%2E"},
      {"0x aa?x=1", "/smart-contract/0x%20aa%3Fx%3D1"},
  };
  for (const auto& [address, target] : cases) {
    SCOPED_TRACE(address);
    ASSERT_TRUE(Explorer().GetABIString(address));
    std::lock_guard lock(mu_);
    EXPECT_EQ(targets_.back(), target);
  }
}

TEST_F(Blockscout, HasNoGasOracle) {
  auto price = Explorer().RecommendedGasPrice();
  ASSERT_FALSE(price);
  EXPECT_EQ(price.error().message(), "not implemented");
  std::lock_guard lock(mu_);
  // The call fails on its own, without asking the server.
  EXPECT_TRUE(targets_.empty());
}

TEST(ExplorerTimeout, ComesFromTheSettingsWithThirtySecondsOtherwise) {
  // Fractions are honoured: "2.5" gives 2500 ms. The rest of the odd values fall back to 30 s, by
  // two routes: "" and "soon" do not parse, while "0", "-4" and "nan" parse but are not greater
  // than zero.
  const std::pair<std::string, base::Duration> cases[] = {
      {"", 30s}, {"2.5", 2500ms}, {"10", 10s}, {"0", 30s}, {"-4", 30s}, {"soon", 30s}, {"nan", 30s},
  };
  for (const auto& [text, want] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ExplorerTimeout(builtin::Settings::FromJson(base::Json{{std::string(kExplorerTimeoutSetting), text}})),
              want);
  }
  // Options left at their defaults carry the same limit as settings without a usable value.
  EXPECT_EQ(ExplorerOptions{}.timeout, 30s);
}

}  // namespace
}  // namespace pelto::quillon::util::explorers
