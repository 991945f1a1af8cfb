// Throughput of the HTML-to-Markdown conversion (parse, prepare, render, escape) on
// the python3-doc pages and on hostile inputs. bytes_per_second counts HTML in; the
// hostile lines at growing sizes show whether the cost stays linear.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "htmltomarkdown/htmltomarkdown.h"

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
BENCHMARK(BM_Corpus)->Unit(benchmark::kMillisecond)->Iterations(1);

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

BENCHMARK_MAIN();
