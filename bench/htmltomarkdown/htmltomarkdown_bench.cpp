// Throughput of the HTML-to-Markdown conversion (parse, prepare, render, escape) on
// the python3-doc pages and on hostile inputs, beside the HTML parser alone on the same
// pages in the same run (the bound the conversion can approach). bytes_per_second
// counts HTML in; inputs at growing sizes show whether the cost stays linear.
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "htmltomarkdown/page.h"
#include "smoke.h"

namespace {

using namespace pelto::htmltomarkdown;
namespace fs = std::filesystem;

const std::vector<std::string>& Corpus() {
  static const std::vector<std::string> pages = [] {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const char* root : {"/usr/share/doc/python3-doc/html", "/usr/share/doc/python3.11/html"}) {
      if (!fs::is_directory(root, ec)) continue;
      for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
           it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        if (it->path().extension() == ".html") files.push_back(it->path());
      }
      if (!files.empty()) break;
    }
    std::sort(files.begin(), files.end());
    // The smoke run of the test suite converts the first ten pages.
    if (pelto::bench::Smoke() && files.size() > 10) files.resize(10);
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::ifstream in(f, std::ios::binary);
      std::stringstream ss;
      ss << in.rdbuf();
      out.push_back(ss.str());
    }
    return out;
  }();
  return pages;
}

std::size_t ConvertOne(const std::string& html) {
  auto doc = ParseHTML(html);
  if (!doc) return 0;
  auto r = ConvertNode((*doc)->root(), {WithDomain("docs.python.org")});
  return r ? r->content.size() : 0;
}

void BM_Corpus(benchmark::State& state) {
  const auto& pages = Corpus();
  if (pages.empty()) {
    state.SkipWithError("python3-doc is not installed");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  for (auto _ : state) {
    std::size_t out = 0;
    for (const auto& p : pages) out += ConvertOne(p);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
  state.counters["pages"] = static_cast<double>(pages.size());
}

// The parser alone, with its default options, as any user of it would call it.
void BM_GumboCorpus(benchmark::State& state) {
  const auto& pages = Corpus();
  if (pages.empty()) {
    state.SkipWithError("python3-doc is not installed");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  for (auto _ : state) {
    for (const auto& p : pages) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, p.data(), p.size());
      benchmark::DoNotOptimize(out);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The two side by side: repetitions interleaved at random (see main) so that both see
// the same machine load; compare their medians. The ratio of the two rates is the
// figure that holds on a shared machine.
BENCHMARK(BM_GumboCorpus)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_Corpus)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The honest ratio: gumbo's parse and the converter in strict alternation, page by
// page, so each sees the heap the other just left (timed back to back, the parser ran
// alone in its slowest heap state and the ratio looked better than it is). Each round
// starts with the other of the two, and the figure is the median over rounds of the
// converter's rate as a share of the parser's.
void BM_AlternatedWithGumbo(benchmark::State& state) {
  const auto& pages = Corpus();
  if (pages.empty()) {
    state.SkipWithError("python3-doc is not installed");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& p : pages) bytes += p.size();
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios, gumbo_mbs, convert_mbs;
  bool gumbo_first = true;
  for (auto _ : state) {
    Clock::duration gumbo{}, convert{};
    std::size_t out = 0;
    auto time_gumbo = [&](const std::string& p) {
      const auto t0 = Clock::now();
      GumboOutput* g = gumbo_parse_with_options(&kGumboDefaultOptions, p.data(), p.size());
      benchmark::DoNotOptimize(g);
      gumbo_destroy_output(&kGumboDefaultOptions, g);
      gumbo += Clock::now() - t0;
    };
    auto time_convert = [&](const std::string& p) {
      const auto t0 = Clock::now();
      out += ConvertOne(p);
      convert += Clock::now() - t0;
    };
    for (const auto& p : pages) {
      if (gumbo_first) {
        time_gumbo(p);
        time_convert(p);
      } else {
        time_convert(p);
        time_gumbo(p);
      }
    }
    benchmark::DoNotOptimize(out);
    gumbo_first = !gumbo_first;
    const double g = std::chrono::duration<double>(gumbo).count();
    const double c = std::chrono::duration<double>(convert).count();
    ratios.push_back(g / c);
    gumbo_mbs.push_back(static_cast<double>(bytes) / 1e6 / g);
    convert_mbs.push_back(static_cast<double>(bytes) / 1e6 / c);
    state.SetIterationTime(g + c);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["convert_share_of_gumbo"] = median(ratios);
  state.counters["share_min"] = *std::min_element(ratios.begin(), ratios.end());
  state.counters["share_max"] = *std::max_element(ratios.begin(), ratios.end());
  state.counters["gumbo_MB/s"] = median(gumbo_mbs);
  state.counters["convert_MB/s"] = median(convert_mbs);
  state.counters["pages"] = static_cast<double>(pages.size());
}
BENCHMARK(BM_AlternatedWithGumbo)->Unit(benchmark::kMillisecond)->Iterations(9)->UseManualTime();

// One document of the corpus pages run together, 1 to 11 MB.
void BM_CorpusDocument(benchmark::State& state) {
  const auto& pages = Corpus();
  if (pages.empty()) {
    state.SkipWithError("python3-doc is not installed");
    return;
  }
  const std::size_t want = static_cast<std::size_t>(state.range(0)) * 1000 * 1000;
  std::string html;
  for (std::size_t i = 0; html.size() < want; ++i) html += pages[i % pages.size()];
  html.resize(want);
  for (auto _ : state) benchmark::DoNotOptimize(ConvertOne(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(BM_CorpusDocument)->DenseRange(1, 11, 2)->Unit(benchmark::kMillisecond);

std::string Line(const std::string& unit, std::size_t bytes) {
  std::string s = "<p>";
  while (s.size() < bytes) s += unit;
  return s + "</p>";
}

void HostileLine(benchmark::State& state, const std::string& unit) {
  std::string html = Line(unit, static_cast<std::size_t>(state.range(0)) << 20);
  for (auto _ : state) benchmark::DoNotOptimize(ConvertOne(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK_CAPTURE(HostileLine, bracket, std::string("["))->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HostileLine, dash, std::string("-"))->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HostileLine, hash, std::string("#"))->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(HostileLine, backtick, std::string("`"))->Arg(1)->Arg(2)->Arg(5)->Unit(benchmark::kMillisecond);

void DeepNesting(benchmark::State& state) {
  std::string html;
  while (html.size() < (static_cast<std::size_t>(state.range(0)) << 20)) html += "<div>";
  for (auto _ : state) benchmark::DoNotOptimize(ConvertOne(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(DeepNesting)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

void NestingWithinCap(benchmark::State& state) {
  // Blocks of 400 nested elements, repeated up to the size.
  std::string block;
  for (int i = 0; i < 200; ++i) block += "<blockquote><b>x ";
  for (int i = 0; i < 200; ++i) block += "</b></blockquote>";
  std::string html;
  while (html.size() < (static_cast<std::size_t>(state.range(0)) << 20)) html += block;
  for (auto _ : state) benchmark::DoNotOptimize(ConvertOne(html));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(html.size()));
}
BENCHMARK(NestingWithinCap)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Interleaved repetitions unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  if (benchmark::ReportUnrecognizedArguments(n, args.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
