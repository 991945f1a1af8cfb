// Partial-object parsing of a streamed answer: the cost of one delta as the text grows.
//
// BM_Incremental feeds an object of the given size in deltas of the given size and
// reports the time per delta; it should not depend on the object's size. BM_WholeText
// parses the whole text so far after every delta, as a stream would without the
// incremental parser, for comparison.
#include <benchmark/benchmark.h>

#include <string>

#include "base/json.h"
#include "orvane/schema/partial_json.h"
#include "orvane/schema/schema.h"

namespace {

using pelto::orvane::schema::ParsePartialJSON;
using pelto::orvane::schema::PartialJsonParser;

// An answer of about `bytes` bytes, shaped like what a model writes: a few top-level
// members and a list of records with text, numbers, flags and escapes.
std::string Answer(size_t bytes) {
  std::string s = R"({"title": "Quarterly report", "summary": "Figures for the \"north\" region", "items": [)";
  for (int i = 0; s.size() + 200 < bytes; ++i) {
    if (i > 0) s += ", ";
    s += R"({"id": )" + std::to_string(i) + R"(, "name": "item )" + std::to_string(i) +
         R"(", "price": )" + std::to_string(i * 7 % 1000) + ".25" +
         R"(, "in_stock": true, "tags": ["a", "b\n"], "note": "caf\u00e9 \u2014 ok"})";
  }
  s += R"(], "total": 12345.5, "done": true})";
  return s;
}

void BM_Incremental(benchmark::State& state) {
  const std::string text = Answer(static_cast<size_t>(state.range(0)));
  const size_t step = static_cast<size_t>(state.range(1));
  size_t deltas = 0;
  for (auto _ : state) {
    PartialJsonParser parser;
    for (size_t pos = 0; pos < text.size(); pos += step) {
      parser.Append(std::string_view(text).substr(pos, step));
      benchmark::DoNotOptimize(parser.Value());
      ++deltas;
    }
    if (parser.Rescanning()) state.SkipWithError("the answer left the incremental path");
  }
  state.SetItemsProcessed(static_cast<int64_t>(deltas));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Incremental)
    ->ArgNames({"bytes", "delta"})
    ->Args({10'000, 1})
    ->Args({100'000, 1})
    ->Args({10'000, 16})
    ->Args({100'000, 16})
    ->Unit(benchmark::kMillisecond);

void BM_WholeText(benchmark::State& state) {
  const std::string text = Answer(static_cast<size_t>(state.range(0)));
  const size_t step = static_cast<size_t>(state.range(1));
  size_t deltas = 0;
  for (auto _ : state) {
    for (size_t pos = step; pos < text.size() + step; pos += step) {
      auto r = ParsePartialJSON(std::string_view(text).substr(0, std::min(pos, text.size())));
      benchmark::DoNotOptimize(r.value);
      ++deltas;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(deltas));
  state.counters["ns_per_delta"] =
      benchmark::Counter(static_cast<double>(deltas), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_WholeText)
    ->ArgNames({"bytes", "delta"})
    ->Args({10'000, 16})
    ->Args({30'000, 16})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
