// Sending through the contract backend against the dev node: a token transfer built,
// filled (nonce, fees, gas), signed and sent through a multi-node reader of one node, with
// the JSON-RPC round trips it takes counted, beside the same kind of transfer pre-signed and
// sent as it is (the floor: one round trip). Then the chain client's active-order list of
// 100 orders: the whole read beside decoding its answer alone.
//
// The dev node mines each transaction on arrival, so every iteration sends a new one.
// Round trips are counted once, through a forwarding node in front of the dev node.
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>

#include <benchmark/benchmark.h>

#include "blockchain/client.h"
#include "eth/abi.h"
#include "eth/address.h"
#include "eth/bind.h"
#include "eth/signer.h"
#include "eth/testing/anvil.h"
#include "eth/testing/contracts.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"
#include "quillon/contracts/contracts.h"
#include "quillon/util/reader/testing/fake_node.h"
#include "smoke.h"

namespace {

namespace pe = pelto::eth;
namespace abi = pelto::generate::abi;
namespace reader = pelto::quillon::util::reader;
using pelto::base::Ctx;

// A clock whose waits pass at once, so the client's limiter never holds the loop.
class NoWaitClock final : public pelto::base::TimeSource {
 public:
  pelto::base::WallTime Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  pelto::base::Status Sleep(const Ctx&, pelto::base::Duration d) const override {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<pelto::base::WallTime::duration>(d);
    return pelto::base::Ok();
  }

 private:
  mutable std::mutex mu_;
  mutable pelto::base::WallTime now_{};
};

// The open orders the list read returns (fewer in the smoke run).
const int kOrders = pelto::bench::SmokeOr(5, 100);

struct World {
  std::unique_ptr<pe::testing::Anvil> node;
  std::shared_ptr<pe::Client> client;
  pe::U256 chain;
  pe::Address token, coin, market;
  NoWaitClock clock;
};

World& Get() {
  static World* w = [] {
    auto* w = new World;
    const Ctx ctx = Ctx::Background();
    w->node = std::move(*pe::testing::Anvil::Start({}));
    w->client = *pe::Client::Dial(ctx, w->node->url());
    w->chain = *w->client->ChainID(ctx);
    const auto& owner = w->node->keys()[0];
    w->token = *pe::testing::Deploy(ctx, *w->client, owner, "PeltoToken", {owner.address(), owner.address()});
    w->coin = *pe::testing::Deploy(ctx, *w->client, owner, "MockStablecoin", {});
    w->market = *pe::testing::Deploy(ctx, *w->client, owner, "OTCMarket", {w->token, w->coin, owner.address()});
    auto token = *abi::peltotoken::NewPeltoToken(w->token, w->client);
    auto market = *abi::otcmarket::NewOTCMarket(w->market, w->client);
    auto opts = pe::NewKeyedTransactor(owner, w->chain);
    auto wait = [&](const pelto::base::Result<pe::Transaction>& tx) {
      (void)pe::WaitMined(ctx, *w->client, *pe::TransactionHash(*tx), std::chrono::milliseconds(2));
    };
    wait(token.Mint(opts, owner.address(), pe::BigInt("1000000000000000000000000")));
    wait(token.Approve(opts, w->market, pe::BigInt("1000000000000000000000000")));
    for (int i = 1; i <= kOrders; ++i) wait(market.CreateOrder(opts, i, 1000 * i));
    return w;
  }();
  return *w;
}

std::shared_ptr<reader::EthReader> ReaderAt(const std::string& url) {
  return std::make_shared<reader::EthReader>(reader::NodeMap{{"a", std::make_shared<reader::OneNodeReader>("a", url)}},
                                             nullptr);
}

// Every call forwarded to the dev node and counted.
int CountRoundTrips() {
  World& w = Get();
  reader::testing::FakeNode proxy;
  for (const char* m : {"eth_chainId", "eth_getBlockByNumber", "eth_maxPriorityFeePerGas", "eth_gasPrice",
                        "eth_estimateGas", "eth_getCode", "eth_call", "eth_sendRawTransaction",
                        "eth_getTransactionCount"}) {
    proxy.OnCall(m, [&w, m](const pelto::base::Json& params) {
      auto r = w.node->Call(m, params);
      if (!r) return reader::testing::NodeReply{.error = r.error().message()};
      return reader::testing::NodeReply{.result = *r};
    });
  }
  auto token = pelto::quillon::contracts::PeltoToken(pe::ChecksumHex(w.token), ReaderAt(proxy.Url()), {});
  auto tx = token->Transfer(pe::NewKeyedTransactor(w.node->keys()[0], w.chain), w.node->keys()[1].address(), 1);
  if (!tx) std::fprintf(stderr, "transfer failed: %s\n", tx.error().message().c_str());
  return static_cast<int>(proxy.CallCount());
}

void BM_TransferThroughBackend(benchmark::State& state) {
  World& w = Get();
  const int trips = CountRoundTrips();
  auto token = pelto::quillon::contracts::PeltoToken(pe::ChecksumHex(w.token), ReaderAt(w.node->url()), {});
  const auto opts = pe::NewKeyedTransactor(w.node->keys()[0], w.chain);
  const pe::Address to = w.node->keys()[1].address();
  long n = 0;
  for (auto _ : state) {
    auto tx = token->Transfer(opts, to, 1);
    ++n;
    if (!tx) {
      std::fprintf(stderr, "after %ld: %s\n", n, tx.error().message().c_str());
      state.SkipWithError(tx.error().message().c_str());
      break;
    }
  }
  state.counters["round_trips"] = trips;
}
// A fixed count: the reader suggests 1.2 times the node's tip, and the dev node's own
// suggestion follows the tips of recent blocks, so the fee grows with every transaction and
// the sender runs dry after about 290 of them.
BENCHMARK(BM_TransferThroughBackend)->Unit(benchmark::kMillisecond)->Iterations(pelto::bench::SmokeOr(10, 200));

void BM_TransferPreSigned(benchmark::State& state) {
  World& w = Get();
  const Ctx ctx = Ctx::Background();
  const auto& key = w.node->keys()[0];
  const auto signer = *pe::Signer::ForChain(w.chain);
  const auto parsed = *abi::peltotoken::PeltoTokenParsedABI();
  const std::vector<pe::AbiValue> args = {pe::AbiValue(w.node->keys()[1].address()), pe::AbiValue(pe::BigInt(1))};
  const pe::Bytes data = *parsed->Pack("transfer", args);
  for (auto _ : state) {
    state.PauseTiming();
    const pe::Transaction unsigned_tx{.type = pe::TxType::kDynamicFee,
                                      .chain_id = w.chain,
                                      .nonce = *w.client->PendingNonceAt(ctx, key.address()),
                                      .max_priority_fee_per_gas = pe::U256(1'000'000'000),
                                      .max_fee_per_gas = pe::U256(100'000'000'000ULL),
                                      .gas = 100'000,
                                      .to = w.token,
                                      .data = data};
    const pe::Bytes raw = *pe::EncodeSigned(*signer.Sign(unsigned_tx, key));
    state.ResumeTiming();
    auto sent = w.client->SendRawTransaction(ctx, raw);
    if (!sent) state.SkipWithError(sent.error().message().c_str());
  }
  state.counters["round_trips"] = 1;
}
BENCHMARK(BM_TransferPreSigned)->Unit(benchmark::kMillisecond);

void BM_GetActiveOrders(benchmark::State& state) {
  World& w = Get();
  const Ctx ctx = Ctx::Background();
  auto client = *pelto::blockchain::NewClient(ctx, w.node->url(), pe::ChecksumHex(w.token), pe::ChecksumHex(w.market),
                                              pe::ChecksumHex(w.coin), {.clock = &w.clock});
  for (auto _ : state) {
    auto orders = client->MarketplaceGetActiveOrders(ctx, pe::BigInt(0), pe::BigInt(100));
    if (!orders || orders->size() != static_cast<std::size_t>(kOrders)) state.SkipWithError("wrong answer");
  }
}
BENCHMARK(BM_GetActiveOrders)->Unit(benchmark::kMicrosecond);

void BM_GetActiveOrdersDecodeOnly(benchmark::State& state) {
  World& w = Get();
  const Ctx ctx = Ctx::Background();
  const auto parsed = *abi::otcmarket::OTCMarketParsedABI();
  const std::vector<pe::AbiValue> args = {pe::AbiValue(pe::BigInt(0)), pe::AbiValue(pe::BigInt(100))};
  const pe::Bytes raw =
      *w.client->CallContract(ctx, {.to = w.market, .data = *parsed->Pack("getActiveOrders", args)}, pe::BlockRef::Latest());
  for (auto _ : state) {
    auto orders = abi::otcmarket::UnpackGetActiveOrders(*parsed, raw);
    if (!orders || orders->size() != static_cast<std::size_t>(kOrders)) state.SkipWithError("wrong answer");
    benchmark::DoNotOptimize(orders);
  }
  state.counters["answer_bytes"] = static_cast<double>(raw.size());
}
BENCHMARK(BM_GetActiveOrdersDecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
