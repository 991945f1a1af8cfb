// The analyzer on transactions of the test contracts, fetched from a dev node. The call's
// ABIs come from a table-driven getter, the logs' ABIs from a fake explorer behind the
// network.
#include "quillon/txanalyzer/txanalyzer.h"

#include <mutex>

#include <gtest/gtest.h>

#include "eth/address.h"
#include "eth/signer.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "quillon/common/convert.h"
#include "quillon/util/nodes.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::quillon::txanalyzer {
namespace {

using base::Ctx;
using eth::testing::Anvil;

// Uses EXPECT because ASSERT macros need a void function. After a failed load the empty string
// lets the caller carry on to its own checks.
std::string AbiText(std::string_view contract) {
  auto c = eth::testing::LoadCompiledContract(contract);
  EXPECT_TRUE(c) << c.error().message();
  return c ? c->abi_json : std::string();
}

eth::Abi AbiOf(std::string_view contract) {
  auto abi = eth::Abi::Parse(AbiText(contract));
  EXPECT_TRUE(abi);
  return abi ? *abi : eth::Abi{};
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values other
// than EOF.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Gives each test its own node, fake explorer, address book and cache, with two contracts
// deployed. SetUp builds them in order of need: the network takes the URLs of the explorer and the
// node, the analyzer takes the network and options, and deployment needs the client.
class AnalyzerOnAnvil : public ::testing::Test {
 protected:
  void SetUp() override {
    // The handler runs on a server thread while the test body may be filling explorer_abis_, hence
    // the lock around the lookup.
    explorer_ = std::make_unique<testkit::FakeServer>([this](httplib::Server& s) {
      s.Get("/api", [this](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(mu_);
        ++explorer_requests_;
        // The analyzer asks with a checksummed address, while the map is filled through Key() in
        // lower case.
        auto it = explorer_abis_.find(Lower(req.get_param_value("address")));
        // An address without an entry gets the explorer's "not verified" answer, which AnalyzeLog
        // reports as a failed ABI lookup. Tests that want decoded logs must first add the ABI.
        base::Json j = it == explorer_abis_.end()
                           ? base::Json{{"status", "0"}, {"message", "NOTOK"}, {"result", "Contract source code not verified"}}
                           : base::Json{{"status", "1"}, {"message", "OK"}, {"result", it->second}};
        res.set_content(j.dump(), "application/json");
      });
    });
    auto anvil = Anvil::Start({});
    // A fatal failure in SetUp keeps the test body from running, so the bodies can use the node
    // and client without checking them.
    ASSERT_TRUE(anvil) << anvil.error().message();
    anvil_ = std::move(*anvil);
    auto client = eth::Client::Dial(Ctx::Background(), anvil_->url());
    ASSERT_TRUE(client);
    client_ = *client;
    // The chain id must agree with the one Send signs with, 31337. Eighteen decimals are also what
    // the gas cost check in the ERC-20 test counts on.
    network_ = networks::NewGenericEtherscanNetwork(
        networks::NetworkConfig{.name = "devnet",
                                .chain_id = 31337,
                                .native_token_symbol = "ETH",
                                .native_token_decimal = 18,
                                .default_nodes = {{"anvil", anvil_->url()}},
                                .block_explorer_api_url = explorer_->Url()},
        networks::BuildOptions{.env = {{"ETHERSCAN_API_KEY", "k"}}});
    // The folder lies in the temporary directory, so saved data does not carry over from one test
    // to the next.
    book_ = std::make_unique<db::AddressBook>(db::Options{
        .folder = (dir_ / "quillon").string(),
        .sink = std::make_shared<testkit::CaptureSink>(),
        .known_tokens = std::map<std::string, std::string>{},
        .project_tokens = std::map<std::string, std::string>{},
    });
    // Holds plain pointers to cache_ and book_, and the analyzer keeps a copy. Members are
    // destroyed in reverse order of declaration, so analyzer_ must stay declared after both.
    options_ = util::LookupOptions{
        .cache = &cache_, .address_book = book_.get(), .nodes = {.host = paths::Host{.executable = std::nullopt, .home = dir_.string(), .env = {}}}};
    auto analyzer = EthAnalyzer(network_, options_);
    ASSERT_TRUE(analyzer);
    analyzer_ = std::make_unique<TxAnalyzer>(std::move(*analyzer));
    stable_ = Deploy("MockStablecoin");
    executor_ = Deploy("Executor");
  }

  // Returns the zero address after a failure, which is already recorded by then. Account 0
  // deploys, and it also sends the transactions that take the estimating path in Send.
  eth::Address Deploy(std::string_view name) {
    auto a = eth::testing::Deploy(Ctx::Background(), *client_, anvil_->keys()[0], name, {});
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : eth::Address{};
  }
  // With `estimate` the shared helper sends from account 0. Without it, a legacy transaction is
  // signed here by account 1 with a fixed gas limit, so a call that is bound to revert still
  // reaches the chain and gets a receipt.
  eth::Hash Send(const eth::Address& to, const eth::Bytes& data, bool estimate = true) {
    if (estimate) {
      auto r = eth::testing::Transact(Ctx::Background(), *client_, anvil_->keys()[0], to, data);
      EXPECT_TRUE(r) << r.error().message();
      return r ? r->tx_hash : eth::Hash{};
    }
    const auto& key = anvil_->keys()[1];
    // The nonce is read from the node as pending, so it also counts transactions sent but not yet
    // mined. The price is 10 gwei and the limit of 100000 gas is set by hand, as nothing estimates
    // it.
    eth::Transaction tx{.type = eth::TxType::kLegacy,
                        .nonce = *client_->PendingNonceAt(Ctx::Background(), key.address()),
                        .gas_price = eth::U256(10'000'000'000ULL),
                        .gas = 100000,
                        .to = to,
                        .data = data};
    auto signed_tx = eth::SignTransaction(tx, eth::U256(31337), key);
    EXPECT_TRUE(signed_tx && client_->SendTransaction(Ctx::Background(), *signed_tx));
    // The hash is computed locally from the signed transaction, so waiting does not depend on what
    // the send call returned.
    auto hash = *eth::TransactionHash(*signed_tx);
    // The node mines on its own schedule after accepting the raw transaction; reading the
    // transaction before its block lands would see it pending.
    auto [ctx, cancel] = base::WithTimeout(Ctx::Background(), std::chrono::seconds(10));
    // Polls every 20 milliseconds, and the context ends the wait after ten seconds, so a
    // transaction that is never mined fails the test instead of hanging it.
    auto mined = eth::WaitMined(ctx, *client_, hash, std::chrono::milliseconds(20));
    cancel();
    EXPECT_TRUE(mined) << mined.error().message();
    return hash;
  }
  // Fetches through a fresh reader with the same nodes option the analyzer was given. On failure
  // the value is returned as it is, so callers assert the status before relying on the rest.
  common::TxInfo Fetch(const eth::Hash& hash) {
    auto info = util::NewEthReader(network_, options_.nodes)->TxInfoFromHash(hash.Hex());
    EXPECT_TRUE(info.ok()) << info.error->message();
    return info.value;
  }
  // The getter knows the contracts named in `known`.
  AbiGetter Getter(std::map<std::string, std::string> known) {
    // The map is moved into the closure, so the getter stays usable after the argument of Getter
    // is gone. Its keys must be lower case, as Key() makes them.
    return [known = std::move(known)](std::string_view address,
                                      const std::shared_ptr<networks::Network>&) -> base::Result<eth::Abi> {
      auto it = known.find(Lower(std::string(address)));
      // The failure is deliberate: it sends the analyzer on to its ERC-20 fallback.
      if (it == known.end()) return base::Fail("no abi");
      return eth::Abi::Parse(it->second);
    };
  }
  // Encodes the selector and arguments from the contract's own ABI, so the expected results rest
  // on real call data and not on hex written by hand.
  eth::Bytes Pack(std::string_view contract, std::string_view method, const std::vector<eth::AbiValue>& args) {
    auto data = AbiOf(contract).Pack(method, args);
    EXPECT_TRUE(data) << data.error().message();
    return data ? *data : eth::Bytes{};
  }
  // The one key form shared by the explorer's table, the getter and the custom ABI map.
  std::string Key(const eth::Address& a) { return Lower(a.Hex()); }

  testkit::TempDir dir_{"txanalyzer"};
  util::cache::Cache cache_{base::RealFileSystem(), (dir_ / "quillon").string(), (dir_ / "quillon" / "cache.json").string()};
  std::unique_ptr<testkit::FakeServer> explorer_;
  std::mutex mu_;
  std::map<std::string, std::string> explorer_abis_;  // guarded by mu_
  int explorer_requests_ = 0;                         // guarded by mu_
  std::unique_ptr<Anvil> anvil_;
  std::shared_ptr<eth::Client> client_;
  std::shared_ptr<networks::Network> network_;
  std::unique_ptr<db::AddressBook> book_;
  util::LookupOptions options_;
  std::unique_ptr<TxAnalyzer> analyzer_;
  eth::Address stable_{};
  eth::Address executor_{};
};

// The transaction is built by hand, without sender or receipt. It is passed as a contract call,
// yet tx_type and method stay empty because the status check returns first. The empty value also
// shows that the amounts were not touched: a zero amount would print as "0.".
TEST_F(AnalyzerOnAnvil, PendingGivesHashNetworkAndStatusOnly) {
  common::TxInfo info{.status = std::string(common::kTxStatusPending),
                      .tx = common::Transaction{.tx = eth::Transaction{.to = stable_}}};
  auto r = analyzer_->AnalyzeOffline(info, Getter({}), nullptr, true, network_);
  EXPECT_EQ(r.status, "pending");
  EXPECT_EQ(r.network, "devnet");
  EXPECT_EQ(r.hash, info.tx->Hash().Hex());
  EXPECT_EQ(r.tx_type, "");
  EXPECT_EQ(r.function_call.method, "");
  EXPECT_EQ(r.value, "");
}

// The getter is empty, so the call can decode only through the ERC-20 ABI, while the log depends
// on the explorer. The parameter names "_to" and "_value" are those of the ERC-20 ABI.
TEST_F(AnalyzerOnAnvil, Erc20FallbackBasicFieldsAndTheLog) {
  const auto to = anvil_->keys()[2].address();
  // Gives the sender 1000 units to cover the transfer of 250. Comparing with the zero hash stops
  // the test if the mint failed.
  ASSERT_TRUE(Send(stable_, Pack("MockStablecoin", "mint", {eth::AbiValue(anvil_->keys()[0].address()),
                                                             eth::AbiValue(eth::BigInt(1000))})) != eth::Hash{});
  auto hash = Send(stable_, Pack("MockStablecoin", "transfer", {eth::AbiValue(to), eth::AbiValue(eth::BigInt(250))}));
  auto info = Fetch(hash);
  ASSERT_EQ(info.status, "done");
  {
    std::lock_guard lock(mu_);
    // Must be in place before the analysis, which asks the explorer while it decodes the log.
    explorer_abis_[Key(stable_)] = AbiText("MockStablecoin");
  }
  auto r = analyzer_->AnalyzeOffline(info, Getter({}), nullptr, true, network_);
  EXPECT_EQ(r.status, "done");
  EXPECT_EQ(r.tx_type, "contract call");
  EXPECT_EQ(r.hash, hash.Hex());
  EXPECT_EQ(Lower(r.from.address), Key(anvil_->keys()[0].address()));
  EXPECT_EQ(Lower(r.to.address), Key(stable_));
  // A zero amount keeps its decimal point and has no digits after it.
  EXPECT_EQ(r.value, "0.");
  EXPECT_EQ(r.nonce, std::to_string(info.tx->tx.nonce));
  EXPECT_EQ(r.gas_limit, std::to_string(info.tx->tx.gas));
  EXPECT_EQ(r.gas_used, std::to_string(info.receipt->gas_used));
  // The expected text comes from the fetched transaction with the same conversion, as the price is
  // not fixed on this path.
  EXPECT_EQ(r.gas_price, fmt::format("{:.4f}", common::BigToFloat(eth::BigInt(info.tx->GasPrice()), 9)));
  EXPECT_EQ(r.gas_cost, fmt::format("{:.8f}", common::BigToFloat(info.GasCost(), 18)));
  EXPECT_EQ(r.timestamp, "");
  EXPECT_FALSE(r.completed);
  // The getter knows nothing: the ERC-20 ABI decodes the call.
  EXPECT_EQ(r.function_call.method, "transfer");
  ASSERT_EQ(r.function_call.params.size(), 2u);
  EXPECT_EQ(r.function_call.params[0].name, "_to");
  EXPECT_EQ(r.function_call.params[0].type, "address");
  ASSERT_EQ(r.function_call.params[0].values.size(), 1u);
  EXPECT_EQ(r.function_call.params[0].values[0].value, eth::ChecksumHex(to));
  EXPECT_EQ(r.function_call.params[0].values[0].type, "address");
  EXPECT_EQ(r.function_call.params[1].name, "_value");
  EXPECT_EQ(r.function_call.params[1].values[0].value, "250");
  // The label is derived from the text "250" alone and not from the ABI type, so a uint256 shows
  // up as "bytes".
  EXPECT_EQ(r.function_call.params[1].values[0].type, "bytes");
  EXPECT_EQ(r.function_call.error, "");
  // The log's ABI comes from the explorer.
  ASSERT_EQ(r.logs.size(), 1u);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.logs[0].name, "Transfer");
  // The log itself has three topics. The first is the event id and is not reported, which leaves
  // from and to.
  ASSERT_EQ(r.logs[0].topics.size(), 2u);
  EXPECT_EQ(r.logs[0].topics[0].name, "from");
  EXPECT_EQ(r.logs[0].topics[1].value[0].value, eth::ChecksumHex(to));
  ASSERT_EQ(r.logs[0].data.size(), 1u);
  EXPECT_EQ(r.logs[0].data[0].name, "value");
  EXPECT_EQ(r.logs[0].data[0].values[0].value, "250");
}

// The outer call carries an address, an amount and bytes, so the analyzer must find the mint
// inside it. The getter knows both contracts but the explorer knows neither, so the calls decode
// while the logs fail. This shows that the two do not share an ABI source.
TEST_F(AnalyzerOnAnvil, NestedCallsAndFailedLogsRunTogether) {
  // The recipient is the executor, but the call goes to the stablecoin, so mixing up the two
  // addresses would show in the destination check below.
  auto inner = Pack("MockStablecoin", "mint", {eth::AbiValue(executor_), eth::AbiValue(eth::BigInt(7))});
  auto hash = Send(executor_, Pack("Executor", "execute", {eth::AbiValue(stable_), eth::AbiValue(eth::BigInt(0)),
                                                          eth::AbiValue(inner)}));
  auto info = Fetch(hash);
  ASSERT_EQ(info.status, "done");
  auto getter = Getter({{Key(executor_), AbiText("Executor")}, {Key(stable_), AbiText("MockStablecoin")}});
  auto r = analyzer_->AnalyzeOffline(info, getter, nullptr, true, network_);
  EXPECT_EQ(r.function_call.method, "execute");
  ASSERT_EQ(r.function_call.decoded_function_calls.size(), 1u);
  const auto& nested = r.function_call.decoded_function_calls[0];
  EXPECT_EQ(nested.method, "mint");
  EXPECT_EQ(Lower(nested.destination.address), Key(stable_));
  // The amount comes from the uint256 argument of execute, not from the value of the transaction.
  EXPECT_EQ(nested.value, 0);
  ASSERT_EQ(nested.params.size(), 2u);
  EXPECT_EQ(nested.params[1].values[0].value, "7");
  EXPECT_EQ(r.function_call.params[2].type, "bytes");
  EXPECT_EQ(r.function_call.params[2].values[0].value, eth::HexData(inner));

  // Neither emitter has an ABI at the explorer: two errors, nothing between them.
  ASSERT_EQ(r.logs.size(), 2u);
  // The stablecoin comes first because its event is emitted inside the inner call, ahead of the
  // executor's own.
  const std::string first = "getting abi for " + eth::ChecksumHex(stable_) + " failed: ";
  const std::string second = "getting abi for " + eth::ChecksumHex(executor_) + " failed: ";
  EXPECT_EQ(r.error.rfind(first, 0), 0u) << r.error;
  auto at = r.error.find(second);
  ASSERT_NE(at, std::string::npos) << r.error;
  // The "d" ends "verified": a separator between the two errors would put another character here.
  EXPECT_EQ(r.error.substr(at - 1, 1), "d");  // "...not verified" runs into "getting abi"
  // A failed log still takes up its place in the list, as an empty entry.
  EXPECT_EQ(r.logs[0].name, "");
  EXPECT_TRUE(r.logs[0].topics.empty());

  // The batch form takes arrays: no nested calls.
  auto batch = Send(executor_, Pack("Executor", "executeBatch",
                                    {eth::AbiValue(eth::AbiValue::List{eth::AbiValue(stable_)}),
                                     eth::AbiValue(eth::AbiValue::List{eth::AbiValue(eth::BigInt(0))}),
                                     eth::AbiValue(eth::AbiValue::List{eth::AbiValue(inner)})}));
  // The same three kinds of argument arrive as arrays. Their types read "address[]" and so on,
  // which do not equal the plain names the analyzer looks for.
  auto rb = analyzer_->AnalyzeOffline(Fetch(batch), getter, nullptr, true, network_);
  EXPECT_EQ(rb.function_call.method, "executeBatch");
  ASSERT_EQ(rb.function_call.params.size(), 3u);
  EXPECT_EQ(rb.function_call.params[0].type, "address[]");
  EXPECT_TRUE(rb.function_call.decoded_function_calls.empty());
}

// One reverted transaction serves both the contract call and the normal path, as the caller's flag
// and not the data decides between them.
TEST_F(AnalyzerOnAnvil, RevertedIsAnalyzedAndShortDataIsNotDecoded) {
  // The call always reverts, so gas estimation would refuse it; the fixed gas limit gets it mined.
  auto hash = Send(executor_, Pack("Executor", "fail", {}), /*estimate=*/false);
  auto info = Fetch(hash);
  ASSERT_EQ(info.status, "reverted");
  // With an empty getter and no such method in ERC-20, the name "fail" can come only from this
  // map.
  CustomAbiMap custom = {{Key(executor_), AbiOf("Executor")}};
  auto r = analyzer_->AnalyzeOffline(info, Getter({}), &custom, true, network_);
  EXPECT_EQ(r.tx_type, "contract call");
  EXPECT_EQ(r.function_call.method, "fail");
  EXPECT_EQ(r.function_call.error, "");
  // A reverted transaction leaves no logs, so the explorer is not asked either.
  EXPECT_TRUE(r.logs.empty());

  auto normal = analyzer_->AnalyzeOffline(info, Getter({}), &custom, false, network_);
  EXPECT_EQ(normal.tx_type, "normal");
  EXPECT_EQ(normal.function_call.method, "");

  // Two bytes are less than the four of a selector. The detailed message about the length is
  // replaced by the fixed text checked below.
  const eth::Bytes short_data = {0xa9, 0x05};
  auto call = analyzer_->AnalyzeFunctionCallRecursively(Getter({}), 0, eth::ChecksumHex(stable_), short_data, nullptr);
  EXPECT_EQ(call.error, "couldn't decode bytes data");
  EXPECT_EQ(call.method, "");
  EXPECT_TRUE(call.params.empty());
}

// Runs a single method through AnalyzeMethodCall to cover a struct, a nested array and three
// scalar kinds. The transaction is never sent; only its call data is encoded and decoded again.
TEST_F(AnalyzerOnAnvil, ValueKindsTuplesAndNestedArrays) {
  const auto maker = anvil_->keys()[3].address();
  // A struct is passed as a list whose order must follow the ABI's components: maker, then the
  // number.
  eth::AbiValue order = eth::AbiValue::List{eth::AbiValue(maker), eth::AbiValue(eth::BigInt(42))};
  // The rows differ in length, [[1, 2], [3]], so a mix-up between outer and inner index would
  // show.
  eth::AbiValue ids = eth::AbiValue::List{
      eth::AbiValue(eth::AbiValue::List{eth::AbiValue(eth::BigInt(1)), eth::AbiValue(eth::BigInt(2))}),
      eth::AbiValue(eth::AbiValue::List{eth::AbiValue(eth::BigInt(3))})};
  // The parentheses matter: they make 32 bytes of 0xab, whereas braces would make a list of two
  // bytes.
  eth::Bytes tag(32, 0xab);
  auto data = Pack("Executor", "place", {order, ids, eth::AbiValue(true), eth::AbiValue(tag), eth::AbiValue(std::string("hi"))});
  auto m = analyzer_->AnalyzeMethodCall(AbiOf("Executor"), data);
  ASSERT_FALSE(m.error) << m.error->message();
  EXPECT_EQ(m.name, "place");
  ASSERT_EQ(m.params.size(), 5u);
  // The tuple: its raw name from the internal type, its components by their raw names.
  EXPECT_EQ(m.params[0].name, "order");
  // The internal type names the struct with its contract, and removing the dot joins the two parts
  // into one word.
  EXPECT_EQ(m.params[0].type, "ExecutorOrder");
  ASSERT_EQ(m.params[0].tuples.size(), 1u);
  EXPECT_EQ(m.params[0].tuples[0].name, "ExecutorOrder");
  EXPECT_EQ(m.params[0].tuples[0].type, "(address,uint256)");
  ASSERT_EQ(m.params[0].tuples[0].values.size(), 2u);
  EXPECT_EQ(m.params[0].tuples[0].values[0].name, "maker");
  EXPECT_EQ(m.params[0].tuples[0].values[0].values[0].value, eth::ChecksumHex(maker));
  EXPECT_EQ(m.params[0].tuples[0].values[1].values[0].value, "42");
  // Nested arrays are named "ids[0]", "ids[1]".
  EXPECT_EQ(m.params[1].type, "uint256[][]");
  ASSERT_EQ(m.params[1].arrays.size(), 2u);
  EXPECT_EQ(m.params[1].arrays[0].name, "ids[0]");
  EXPECT_EQ(m.params[1].arrays[0].type, "uint256[]");
  ASSERT_EQ(m.params[1].arrays[0].values.size(), 2u);
  EXPECT_EQ(m.params[1].arrays[0].values[1].value, "2");
  EXPECT_EQ(m.params[1].arrays[1].name, "ids[1]");
  // The outer array fills only the arrays list; the numbers sit one level down.
  EXPECT_TRUE(m.params[1].values.empty());
  EXPECT_EQ(m.params[2].values[0].value, "true");
  // A bool reaches the description as the text "true" and is labelled "string".
  EXPECT_EQ(m.params[2].values[0].type, "string");
  EXPECT_EQ(m.params[3].type, "bytes32");
  EXPECT_EQ(m.params[3].values[0].value, "0xabababababababababababababababababababababababababababababababab");
  EXPECT_EQ(m.params[3].values[0].type, "bytes");
  EXPECT_EQ(m.params[4].values[0].value, "hi");
  EXPECT_EQ(m.params[4].values[0].type, "string");

  // A one-dimensional array of two values fills Values.
  auto flat = analyzer_->ParamAsQuillonParamResult(
      "ids", eth::AbiValue(eth::AbiValue::List{eth::AbiValue(eth::BigInt(5)), eth::AbiValue(eth::BigInt(6))}),
      eth::AbiType::Slice(eth::AbiType::Uint()));
  // This value was built directly, without encoding or an internal type; the type text comes from
  // the ABI type alone. Its elements are scalars, so they fill values and leave arrays empty.
  EXPECT_EQ(flat.type, "uint256[]");
  ASSERT_EQ(flat.values.size(), 2u);
  EXPECT_EQ(flat.values[0].value, "5");
  EXPECT_TRUE(flat.arrays.empty());
}

}  // namespace
}  // namespace pelto::quillon::txanalyzer
