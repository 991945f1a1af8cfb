// The chunk events of a streamed reply: each 6-byte delta sends the whole visible text
// so far, so the bytes handed to the sink grow with the square of the reply; the work
// beside that copy should stay the same per delta however long the reply is.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "services/chat_stream.h"

namespace {

using namespace pelto;

class CountingSink final : public base::EventSink {
 public:
  void Emit(std::string_view, std::string_view payload) override {
    ++events;
    bytes += payload.size();
  }
  std::size_t events = 0;
  std::size_t bytes = 0;
};

constexpr std::size_t kDelta = 6;

// Words and line breaks, an artifact opened and closed halfway.
std::string Reply(std::size_t size) {
  std::string text;
  while (text.size() < size) text += (text.size() % 600 < 6 ? "\nline " : "word. ");
  text.resize(size);
  return text;
}

std::unique_ptr<services::ChatStream> NewStream(CountingSink& sink) {
  return std::make_unique<services::ChatStream>(
      services::ChatStreamConfig{.events = &sink, .session_id = "s1", .message_id = "m1", .assistant_message_id = "m1"});
}

// One whole reply per iteration.
void BM_OnTextDelta(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  CountingSink sink;
  std::size_t replies = 0;
  for (auto _ : state) {
    auto stream = NewStream(sink);
    for (std::size_t at = 0; at < reply.size(); at += kDelta) {
      benchmark::DoNotOptimize(stream->OnTextDelta("t", reply.substr(at, kDelta)));
    }
    ++replies;
  }
  state.counters["sink_bytes_per_reply"] = static_cast<double>(sink.bytes) / static_cast<double>(replies);
  state.counters["events_per_reply"] = static_cast<double>(sink.events) / static_cast<double>(replies);
  state.SetBytesProcessed(static_cast<std::int64_t>(reply.size() * replies));
}
BENCHMARK(BM_OnTextDelta)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10)->Unit(benchmark::kMicrosecond);

// One delta on a reply that already holds range(0) bytes: all that may grow with the
// reply is the copy into the event.
void BM_DeltaAt(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  CountingSink sink;
  auto fill = [&] {
    auto stream = NewStream(sink);
    for (std::size_t at = 0; at < reply.size(); at += kDelta) (void)stream->OnTextDelta("t", reply.substr(at, kDelta));
    return stream;
  };
  auto stream = fill();
  const std::string delta = " word.";
  std::size_t grown = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(stream->OnTextDelta("t", delta));
    // Keep the reply near its size: start again every 1000 deltas.
    if (++grown == 1000) {
      state.PauseTiming();
      stream = fill();
      grown = 0;
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_DeltaAt)->Arg(2 << 10)->Arg(20 << 10)->Arg(100 << 10);

}  // namespace

BENCHMARK_MAIN();
