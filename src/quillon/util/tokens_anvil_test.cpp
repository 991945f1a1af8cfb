// Token facts and ABI lookups against dev nodes, with the cache and the address book in a
// temporary folder and explorers faked on loopback.
#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "quillon/common/abis.h"
#include "quillon/util/tokens.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::util {
namespace {

using base::Ctx;
using eth::testing::Anvil;

// The value decides, not the length of the text: a number counts as an address from 2^104 up to
// 2^160 - 1, so the 2^104 row passes although it has more than 40 hex digits. Binary and octal
// prefixes are read too: "0b1" with 120 zeros is 2^120, and forty octal sevens are 2^120 - 1, both
// inside the range. A single underscore may follow the prefix or stand between digits, but a
// doubled or trailing one makes the text no number at all.
TEST(TokenFacts, IsRealAddressBounds) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0x0000000000000000000000000000000000000001", false},
      {"0x000000000000000000000000ffffffffffffffffffffffffff", false},  // 2^104 - 1
      {"0x00000000000000000000000100000000000000000000000000", true},   // 2^104
      {"0xffffffffffffffffffffffffffffffffffffffff", true},             // 2^160 - 1
      {"0x10000000000000000000000000000000000000000", false},           // 2^160
      {"0xdAC17F958D2ee523a2206206994597C13D831ec7", true},
      {"0b1" + std::string(120, '0'), true},
      {"0o" + std::string(40, '7'), true},
      {"0" + std::string(40, '7'), true},
      {"0x_dac1_7f95_8d2e_e523_a220_6206_9945_97c1_3d83_1ec7", true},
      {"0xdac1__7f958d2ee523a2206206994597c13d831ec7", false},
      {"0xdac17f958d2ee523a2206206994597c13d831ec7_", false},
      {"0x" + std::string(64, 'f'), false},  // a 32-byte value
      {"12345", false},
      {"hello", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(IsRealAddress(text), want) << text;
}

// One dev node, a network over it, and the lookups' own cache and address book.
struct Chain {
  // Declared first and so destroyed last: the client and the network go before the node they talk
  // to. Null when the node did not start.
  std::unique_ptr<Anvil> anvil;
  std::shared_ptr<eth::Client> client;
  std::shared_ptr<networks::Network> network;
};

class TokenFactsOnAnvil : public ::testing::Test {
 protected:
  // ASSERT macros need a function returning void, so a failure here is only recorded and a Chain
  // with null members comes back. Each test therefore has to check `anvil` itself before it uses
  // the chain.
  Chain StartChain(std::uint64_t chain_id, const std::string& explorer = "") {
    Chain c;
    auto anvil = Anvil::Start({.chain_id = chain_id});
    EXPECT_TRUE(anvil) << anvil.error().message();
    if (!anvil) return c;
    c.anvil = std::move(*anvil);
    auto client = eth::Client::Dial(Ctx::Background(), c.anvil->url());
    EXPECT_TRUE(client);
    c.client = *client;
    // The network carries the same chain id as the node, and that id is the prefix of the cache
    // keys the tests read, as in "31337_<address>_isERC20". The explorer key is handed over in the
    // options, so no process variable has to be set.
    c.network = networks::NewGenericEtherscanNetwork(
        networks::NetworkConfig{.name = "anvil" + std::to_string(chain_id),
                                .chain_id = chain_id,
                                .native_token_decimal = 18,
                                .default_nodes = {{"anvil", c.anvil->url()}},
                                .block_explorer_api_url = explorer},
        networks::BuildOptions{.env = {{"ETHERSCAN_API_KEY", "k"}}});
    return c;
  }
  // Signs with the node's first key. A contract's address follows from the deployer and its
  // transaction count, so the order of Deploy calls within a test fixes the addresses. A failed
  // deployment is recorded and yields the zero address.
  eth::Address Deploy(Chain& c, std::string_view name, std::initializer_list<eth::AbiValue> args = {}) {
    auto a = eth::testing::Deploy(Ctx::Background(), *c.client, c.anvil->keys()[0], name, args);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : eth::Address{};
  }
  // The result points at `cache_` and `book_` without owning them. Call it after the last
  // MakeBook, because MakeBook destroys the book that earlier options point to. The host's home is
  // a temporary folder and its environment is empty, which keeps the developer's own node settings
  // out of the lookups.
  LookupOptions Options() {
    return LookupOptions{.cache = &cache_,
                         .address_book = book_.get(),
                         .nodes = {.host = paths::Host{.executable = std::nullopt, .home = home_.string(), .env = {}}}};
  }
  // Replaces the whole book. `project` maps an address to a name; the known tokens are given as an
  // empty map, so the names a test sees are the ones it put in.
  void MakeBook(std::map<std::string, std::string> project) {
    book_ = std::make_unique<db::AddressBook>(db::Options{
        .folder = (dir_ / "quillon").string(),
        .sink = sink_,
        .known_tokens = std::map<std::string, std::string>{},
        .project_tokens = std::move(project),
    });
  }
  void SetUp() override { MakeBook({}); }

  testkit::TempDir dir_{"tokens"};
  testkit::TempDir home_{"tokens-home"};
  // Built from `dir_`, which must stay declared above it: members are initialized in order of
  // declaration.
  cache::Cache cache_{base::RealFileSystem(), (dir_ / "quillon").string(), (dir_ / "quillon" / "cache.json").string()};
  std::shared_ptr<testkit::CaptureSink> sink_ = std::make_shared<testkit::CaptureSink>();
  std::unique_ptr<db::AddressBook> book_;
};

// Three accounts give three outcomes. A token answers, so the verdict and its decimals are both
// kept. A contract that reverts gives an error and leaves no entry, so a later call can ask again.
// An account without code returns empty data, which counts as a definite "no" and is kept as
// "false".
TEST_F(TokenFactsOnAnvil, ErcVerdictsAndWhatIsKept) {
  Chain a = StartChain(31337);
  ASSERT_TRUE(a.anvil);
  const auto admin = a.anvil->keys()[0].address();
  const auto token = Deploy(a, "PeltoToken", {eth::AbiValue(admin), eth::AbiValue(admin)});
  const auto target = Deploy(a, "ProxyTarget");
  const std::string token_hex = token.Hex();
  const std::string target_hex = target.Hex();
  const std::string empty_account = "0x1234567890123456789012345678901234567890";
  auto options = Options();

  auto is_token = IsERC20(token_hex, a.network, options);
  ASSERT_TRUE(is_token) << is_token.error().message();
  EXPECT_TRUE(*is_token);
  EXPECT_EQ(cache_.Get("31337_" + token_hex + "_isERC20"), "true");
  EXPECT_EQ(cache_.Get("31337_" + token_hex + "_decimal"), "18");

  auto reverted = IsERC20(target_hex, a.network, options);
  ASSERT_FALSE(reverted);
  // Empty return data is the one failure that means "not a token"; a revert must stay
  // distinguishable from it, or a contract would be recorded as "false".
  EXPECT_FALSE(reverted.error().Is(eth::kErrEmptyReturnData));
  EXPECT_EQ(cache_.Get("31337_" + target_hex + "_isERC20"), std::nullopt);
  EXPECT_EQ(cache_.Get("31337_" + target_hex + "_decimal"), std::nullopt);

  auto no_code = IsERC20(empty_account, a.network, options);
  ASSERT_TRUE(no_code) << no_code.error().message();
  EXPECT_FALSE(*no_code);
  EXPECT_EQ(cache_.Get("31337_" + empty_account + "_isERC20"), "false");

  // Below 2^104: no request, nothing kept.
  const std::string one = "0x0000000000000000000000000000000000000001";
  EXPECT_FALSE(*IsERC20(one, a.network, options));
  EXPECT_EQ(cache_.Get("31337_" + one + "_isERC20"), std::nullopt);
}

// Both networks share one cache and the two contracts share one address, so only the chain id in
// the key separates the entries. Without it, the second lookup would return the 6 stored by the
// first.
TEST_F(TokenFactsOnAnvil, EachChainKeepsItsOwnDecimals) {
  // The same deployer's first contract lands at the same address on both chains.
  Chain a = StartChain(31337);
  Chain b = StartChain(31338);
  ASSERT_TRUE(a.anvil && b.anvil);
  const auto stable = Deploy(a, "MockStablecoin");
  const auto admin = b.anvil->keys()[0].address();
  const auto token = Deploy(b, "PeltoToken", {eth::AbiValue(admin), eth::AbiValue(admin)});
  // The test proves something only while the addresses coincide, so a difference stops it here.
  ASSERT_EQ(stable, token);
  auto options = Options();
  auto six = GetERC20Decimal(stable.Hex(), a.network, options);
  auto eighteen = GetERC20Decimal(stable.Hex(), b.network, options);
  ASSERT_TRUE(six && eighteen);
  EXPECT_EQ(*six, 6);
  EXPECT_EQ(*eighteen, 18);
  // Asked again after the other chain stored its 18: the first chain's 6 must not have been
  // overwritten.
  EXPECT_EQ(*GetERC20Decimal(stable.Hex(), a.network, options), 6);
}

// A text is sorted by what it parses to: "hello" is no number and becomes a string, 12345 is a
// number below the address range and becomes bytes, and a number inside the range becomes an
// address. The book is empty here, hence the "Unknown" descriptions.
TEST_F(TokenFactsOnAnvil, ValueDescriptions) {
  Chain a = StartChain(31337);
  ASSERT_TRUE(a.anvil);
  auto options = Options();
  auto word = GetQuillonValue("hello", a.network, options);
  EXPECT_EQ(word.value, "hello");
  EXPECT_EQ(word.type, "string");
  EXPECT_FALSE(word.address);
  auto number = GetQuillonValue("12345", a.network, options);
  EXPECT_EQ(number.value, "12345");
  EXPECT_EQ(number.type, "bytes");
  auto address = GetQuillonValue("0xdac17f958d2ee523a2206206994597c13d831ec7", a.network, options);
  // The lower-case input comes back in mixed-case checksum form, in the value as well as in the
  // nested address.
  EXPECT_EQ(address.value, "0xdAC17F958D2ee523a2206206994597C13D831ec7");
  EXPECT_EQ(address.type, "address");
  ASSERT_TRUE(address.address);
  EXPECT_EQ(address.address->desc, "Unknown");
  EXPECT_EQ(address.address->address, "0xdAC17F958D2ee523a2206206994597C13D831ec7");
  auto unknown = GetQuillonAddress("0x1234567890123456789012345678901234567890", a.network, options);
  EXPECT_EQ(unknown.address, "0x1234567890123456789012345678901234567890");
  EXPECT_EQ(unknown.desc, "Unknown");
  EXPECT_EQ(unknown.decimal, 0);
}

// Follows the order of the sources: the built-in table for an address whose book name has an entry
// there, then the cache, then the explorer. The number of requests the fake explorer has seen
// tells which source answered.
TEST_F(TokenFactsOnAnvil, AbiFromTheTableTheCacheOrTheExplorer) {
  testkit::FakeServer explorer;
  const std::string stable_abi = R"([{"type":"function","name":"decimals","inputs":[],"outputs":[{"name":"","type":"uint8"}],"stateMutability":"view"}])";
  std::string stable_body;
  {
    // The explorer's "result" is a string that contains the ABI's JSON, not a nested array, so the
    // ABI text is put in as a string and escaped by the dump.
    base::Json j = {{"status", "1"}, {"message", "OK"}, {"result", stable_abi}};
    stable_body = j.dump();
  }
  // Two replies for the two expected fetches: the first lookup of the stablecoin, and the one
  // after its cache entry is spoiled.
  explorer.Script("GET", "/api", {testkit::Reply{.body = stable_body}, testkit::Reply{.body = stable_body}});
  Chain a = StartChain(31337, explorer.Url());
  ASSERT_TRUE(a.anvil);
  const std::string token = "0xe7f1725e7734ce288f8367e1bb143e90bb3f0512";
  const std::string stable = "0x5fbdb2315678afecb367f032d93f642f64180aa3";
  // Must come before Options(), which takes the pointer to the new book.
  MakeBook({{token, "PeltoToken"}, {stable, "Stablecoin"}});
  auto options = Options();

  auto table = GetABIString(token, a.network, options);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(*table, common::ProjectABIs().at("PeltoToken"));
  EXPECT_TRUE(explorer.Requests().empty());

  auto fetched = GetABIString(stable, a.network, options);
  ASSERT_TRUE(fetched) << fetched.error().message();
  EXPECT_EQ(*fetched, stable_abi);
  EXPECT_EQ(explorer.Requests().size(), 1u);
  EXPECT_EQ(cache_.Get("31337_" + stable + "_abi"), stable_abi);
  EXPECT_EQ(*GetABIString(stable, a.network, options), stable_abi);
  // Still one request, so the repeated lookup was answered from the cache.
  EXPECT_EQ(explorer.Requests().size(), 1u);

  // A cached text that is no ABI is fetched again.
  ASSERT_TRUE(cache_.Set("31337_" + stable + "_abi", "not an abi"));
  auto abi = GetABI(stable, a.network, options);
  ASSERT_TRUE(abi) << abi.error().message();
  EXPECT_NE(abi->Method("decimals"), nullptr);
  EXPECT_EQ(explorer.Requests().size(), 2u);
  // The fetched ABI has replaced the unusable text, so the next lookup need not go out again.
  EXPECT_EQ(cache_.Get("31337_" + stable + "_abi"), stable_abi);
}

}  // namespace
}  // namespace pelto::quillon::util
