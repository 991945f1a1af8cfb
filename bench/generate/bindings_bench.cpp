// Decoding through the generated bindings beside hand-written decoders of the same fixed
// layouts, and watch delivery from a WebSocket node to a consumer that keeps up.
#include <benchmark/benchmark.h>

#include <cstring>

#include "eth/testing/fake_ws_node.h"
#include "generate/abi/otcmarket/otcmarket.h"
#include "generate/abi/peltotoken/peltotoken.h"

namespace pelto::generate::abi {
namespace {

using eth::BigInt;

// Encodes n made-up orders by the contract's own output types, giving the decoders one offset
// word, one count word and six words per order: 64 + 100 * 192 = 19264 bytes for 100 orders.
eth::Bytes ActiveOrdersAnswer(int n) {
  std::vector<otcmarket::OTCMarketOrder> orders;
  for (int i = 0; i < n; ++i) {
    eth::Address seller;
    // Only the last address byte varies, so sellers are distinct up to 256 orders and repeat after
    // that.
    seller.bytes[19] = static_cast<std::uint8_t>(i);
    orders.push_back({.Id = i + 1,
                      .Seller = seller,
                      .TokenAmount = BigInt("1000000000000000000000") + i,
                      .PriceInUSDT = 2'500'000 + i,
                      .RemainingAmount = BigInt("400000000000000000000"),
                      .IsActive = true});
  }
  auto abi = *otcmarket::OTCMarketParsedABI();
  const eth::AbiValue value = eth::ToAbi(orders);
  // The method has a single output, the array of orders, so the span holds one value.
  return *eth::AbiEncode(eth::TypesOf(abi->Method("getActiveOrders")->outputs), std::span(&value, 1));
}

// Reads one big-endian ABI word; the caller must have 32 readable bytes at p.
BigInt Word(const std::uint8_t* p) { return BigInt(*eth::FromBigEndian(eth::ByteView(p, 32))); }

// What one would write by hand for this one answer: an offset, a count, six words per order.
std::vector<otcmarket::OTCMarketOrder> HandDecodeOrders(const eth::Bytes& data) {
  const std::uint8_t* p = data.data();
  const auto offset = static_cast<std::size_t>(Word(p));
  // The offset counts from the start of the answer. Here it is 32, so the count lies at byte 32
  // and the first order at byte 64. The data must be a complete answer, because the lengths are
  // taken from these words alone.
  const auto count = static_cast<std::size_t>(Word(p + offset));
  std::vector<otcmarket::OTCMarketOrder> out(count);
  const std::uint8_t* o = p + offset + 32;
  for (std::size_t i = 0; i < count; ++i, o += 192) {
    out[i].Id = Word(o);
    // An address sits in the low 20 bytes of its word. The seller is the second word, so it starts
    // at 32 + 12 = 44.
    std::memcpy(out[i].Seller.bytes.data(), o + 44, 20);
    out[i].TokenAmount = Word(o + 64);
    out[i].PriceInUSDT = Word(o + 96);
    out[i].RemainingAmount = Word(o + 128);
    // The flag is the sixth word, bytes 160 to 191, and its value is in the last byte.
    out[i].IsActive = o[191] != 0;
  }
  return out;
}

// What GetActiveOrders does with the node's answer.
void BM_ActiveOrders_Binding(benchmark::State& state) {
  const eth::Bytes data = ActiveOrdersAnswer(100);
  auto abi = *otcmarket::OTCMarketParsedABI();
  for (auto _ : state) {
    auto orders = otcmarket::UnpackGetActiveOrders(*abi, data);
    benchmark::DoNotOptimize(orders);
  }
  // Counts orders rather than calls, 100 for each answer, so the three decoders report comparable
  // rates.
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ActiveOrders_Binding);

// The value tree, then the typed records: the path for answers that do not fit the layout.
void BM_ActiveOrders_ValueTree(benchmark::State& state) {
  const eth::Bytes data = ActiveOrdersAnswer(100);
  auto abi = *otcmarket::OTCMarketParsedABI();
  for (auto _ : state) {
    // Unpack yields one value per output, so at(0) is the whole array of orders.
    auto values = abi->Unpack("getActiveOrders", data);
    auto orders = eth::FromAbi<std::vector<otcmarket::OTCMarketOrder>>(values->at(0));
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ActiveOrders_ValueTree);

void BM_ActiveOrders_HandWritten(benchmark::State& state) {
  const eth::Bytes data = ActiveOrdersAnswer(100);
  for (auto _ : state) {
    auto orders = HandDecodeOrders(data);
    benchmark::DoNotOptimize(orders);
  }
  state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_ActiveOrders_HandWritten);

eth::Log TransferLog() {
  auto abi = *peltotoken::PeltoTokenParsedABI();
  eth::Address from, to;
  from.bytes[19] = 1;
  to.bytes[19] = 2;
  eth::Log log{.block_number = 10};
  // The event id comes first, then the two indexed addresses, each padded to 32 bytes. The amount
  // is not indexed and travels in the data as one word.
  log.topics = {abi->Event("Transfer")->id, *eth::TopicOf(eth::AbiType::AddressType(), from),
                *eth::TopicOf(eth::AbiType::AddressType(), to)};
  auto w = eth::ToBytes32(eth::U256("1000000000000000000000"));
  log.data.assign(w.begin(), w.end());
  return log;
}

void BM_TransferLog_Binding(benchmark::State& state) {
  // The loop only parses a log already in memory, so a zero address and no client are enough.
  auto token = *peltotoken::NewPeltoToken(eth::Address{}, nullptr);
  const eth::Log log = TransferLog();
  for (auto _ : state) {
    auto event = token.ParseTransfer(log);
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_TransferLog_Binding);

void BM_TransferLog_HandWritten(benchmark::State& state) {
  auto abi = *peltotoken::PeltoTokenParsedABI();
  const eth::Hash id = abi->Event("Transfer")->id;
  const eth::Log log = TransferLog();
  for (auto _ : state) {
    peltotoken::PeltoTokenTransfer event;
    // The topic count is tested before topics[0] is read. A log of another shape leaves the event
    // at its defaults.
    if (log.topics.size() == 3 && log.topics[0] == id && log.data.size() == 32) {
      std::memcpy(event.From.bytes.data(), log.topics[1].bytes.data() + 12, 20);
      std::memcpy(event.To.bytes.data(), log.topics[2].bytes.data() + 12, 20);
      event.Value = Word(log.data.data());
      // Copies the whole log, topics and data included, and so is part of the hand-written cost.
      event.Raw = log;
    }
    benchmark::DoNotOptimize(event);
  }
}
BENCHMARK(BM_TransferLog_HandWritten);

// Logs per second from the node's socket to a consumer draining the watch's sink.
void BM_WatchDelivery(benchmark::State& state) {
  // Declared first and so destroyed last, after the client connected to it.
  eth::testing::FakeWsNode node;
  auto client = *eth::Client::Dial(base::Ctx::Background(), node.Url());
  auto token = *peltotoken::NewPeltoToken(eth::Address{}, client);
  // The loop sends a whole batch before it receives anything, so the capacity must stay at or
  // above kBatch: 1000 events fit in 1024 places.
  auto sink = std::make_shared<base::Channel<peltotoken::PeltoTokenTransfer>>(1024);
  auto sub = *token.WatchTransfer(nullptr, sink, {}, {});
  // Waits until the node has seen the subscription, since notifications are addressed by its id.
  const std::string id = node.WaitForSubscriptions(1).at(0);
  // Built once, so turning the log into JSON is not timed on each send.
  const base::Json note = eth::LogToJson(TransferLog());
  constexpr int kBatch = 1000;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) node.Notify(id, note);
    // Takes out as many events as were sent, so none carry over into the next pass.
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(sink->Receive());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  sub->Unsubscribe();
}
BENCHMARK(BM_WatchDelivery)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pelto::generate::abi

BENCHMARK_MAIN();
