// Chunking throughput on texts of several shapes and sizes beside a pass that only finds
// the separators, and PDF pages per second through the loader beside pdftotext.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/ctx.h"
#include "base/process.h"
#include "office/testing/zip_writer.h"
#include "services/file_loader.h"
#include "services/testing/pdf_writer.h"
#include "testkit/temp_dir.h"

namespace services = pelto::services;

namespace {

// Each value is passed to the benchmarks as an integer argument and is also the index into
// kShapeNames, so the two lists must keep the same order. ChunkArgs and LocateArgs loop from
// kProse to kEmptyLines, so a new shape belongs between those two.
enum Shape { kProse, kBlob, kHeadings, kChinese, kEmptyLines };
constexpr const char* kShapeNames[] = {"prose", "blob", "headings", "chinese", "empty-lines"};

// The fixed seed gives the same text for the same shape and size, so runs can be compared. Apart
// from the blob and the empty lines, a shape adds whole sentences or sections until it reaches the
// size, and may end a little past it.
std::string MakeText(Shape shape, std::size_t bytes) {
  std::mt19937 rng(7);
  std::string s;
  s.reserve(bytes + 64);
  static const char* const kWords[] = {"the", "knowledge", "base", "turns", "each", "file", "into", "searchable",
                                       "text", "and", "cuts", "it", "into", "chunks", "of", "a", "thousand", "bytes"};
  static const char* const kHan[] = {"知识", "库", "把", "每个", "文件", "变成", "可以", "搜索", "的", "文本"};
  switch (shape) {
    case kProse:
      while (s.size() < bytes) {
        // The word count is drawn once, in the loop's initializer: 8 to 19 words per sentence.
        for (int w = 0, n = 8 + static_cast<int>(rng() % 12); w < n; ++w) {
          if (w > 0) s += ' ';
          s += kWords[rng() % std::size(kWords)];
        }
        // About one sentence in six ends a paragraph.
        s += rng() % 6 == 0 ? ".\n\n" : ". ";
      }
      break;
    // Letters only, without a space, newline or punctuation mark, so the text offers no separator
    // to cut at.
    case kBlob:
      while (s.size() < bytes) s += static_cast<char>('a' + rng() % 26);
      break;
    case kHeadings:
      for (int i = 0; s.size() < bytes; ++i) {
        // Headings 0, 3, 6 and so on are level two, and the two after each of them are level
        // three.
        s += fmt::format("{} Heading {}\n", i % 3 == 0 ? "##" : "###", i);
        s += "A short paragraph under the heading, with a few words.\n";
      }
      break;
    case kChinese:
      while (s.size() < bytes) {
        // Words are joined without spaces and the punctuation is full-width, so the blank lines
        // are the only separators BM_LocateSeparators counts here.
        for (int w = 0, n = 10 + static_cast<int>(rng() % 20); w < n; ++w) s += kHan[rng() % std::size(kHan)];
        s += rng() % 5 == 0 ? "。\n\n" : "，";
      }
      break;
    case kEmptyLines:
      s.assign(bytes, '\n');
      break;
  }
  return s;
}

// Sizes in MB: 1, 10 and 50; the empty-lines shape is always 10^5 lines.
std::size_t BytesFor(Shape shape, int mb) {
  // The shift makes binary megabytes: 10 becomes 10,485,760 bytes.
  return shape == kEmptyLines ? 100000 : static_cast<std::size_t>(mb) << 20;
}

// Both text benchmarks share this cache, so a text is built once, ahead of their timed loops. The
// returned reference stays good as other texts are added, because a std::map does not move its
// elements.
const std::string& Text(Shape shape, int mb) {
  static std::map<std::pair<int, int>, std::string> cache;
  auto& text = cache[{shape, mb}];
  if (text.empty()) text = MakeText(shape, BytesFor(shape, mb));
  return text;
}

void BM_ChunkText(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string& text = Text(shape, static_cast<int>(state.range(1)));
  const pelto::types::ChunkingConfig config{
      .enabled = true, .chunk_size = static_cast<int>(state.range(2)), .overlap_size = static_cast<int>(state.range(3))};
  std::size_t pieces = 0;
  for (auto _ : state) {
    auto out = services::ChunkText(text, config);
    // Overwritten on each pass, so the counter shows the pieces of one pass and not a sum.
    pieces = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["pieces"] = static_cast<double>(pieces);
  state.SetLabel(kShapeNames[shape]);
}

// The floor: one pass that finds where every separator begins, and nothing else.
void BM_LocateSeparators(benchmark::State& state) {
  const auto shape = static_cast<Shape>(state.range(0));
  const std::string& text = Text(shape, static_cast<int>(state.range(1)));
  for (auto _ : state) {
    std::size_t found = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      const char c = text[i];
      // The last byte gets a zero as its neighbour, so a full stop at the very end is not counted.
      // In "a. b" the stop and the space after it each count, which makes two.
      const char next = i + 1 < text.size() ? text[i + 1] : '\0';
      found += c == '\n' || c == ' ' || ((c == '.' || c == '?' || c == '!' || c == ';' || c == ',') && next == ' ');
    }
    // Without a use of the count, the compiler could drop the whole scan.
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(kShapeNames[shape]);
}

void ChunkArgs(benchmark::internal::Benchmark* b) {
  for (int shape = kProse; shape <= kEmptyLines; ++shape) {
    for (int mb : {1, 10, 50}) {
      // The empty-lines text ignores the MB argument, so 10 and 50 would repeat the same run.
      if (shape == kEmptyLines && mb != 1) continue;
      b->Args({shape, mb, 1000, 200});
      b->Args({shape, mb, 512, 50});
    }
  }
}

// The same shapes and sizes as ChunkArgs, so each chunking row has a floor row to be read against.
void LocateArgs(benchmark::internal::Benchmark* b) {
  for (int shape = kProse; shape <= kEmptyLines; ++shape) {
    for (int mb : {1, 10, 50}) {
      if (shape == kEmptyLines && mb != 1) continue;
      b->Args({shape, mb});
    }
  }
}

BENCHMARK(BM_ChunkText)->Apply(ChunkArgs)->ArgNames({"shape", "MB", "size", "overlap"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LocateSeparators)->Apply(LocateArgs)->ArgNames({"shape", "MB"})->Unit(benchmark::kMillisecond);

// A PDF of `pages` pages of 40 lines each, written once into a temporary folder.
const std::string& PdfPath(int pages) {
  static std::map<int, std::string> paths;
  auto& path = paths[pages];
  // An empty path means this page count has not been written yet. Both PDF benchmarks ask for 10
  // and 200 pages and so read the same two files.
  if (path.empty()) {
    std::vector<services::testing::PdfPageSpec> specs;
    for (int p = 0; p < pages; ++p) {
      std::vector<std::string> lines;
      for (int l = 0; l < 40; ++l) lines.push_back(fmt::format("Page {} line {}: the quick brown fox jumps over the lazy dog", p, l));
      specs.push_back({.lines = std::move(lines)});
    }
    // One folder serves all page counts; being static, it outlives this call, as the cached paths
    // need.
    static const pelto::testkit::TempDir dir{"bench-fileloader"};
    path = (dir / fmt::format("{}.pdf", pages)).string();
    pelto::office::testing::WriteFile(path, services::testing::Pdf(specs));
  }
  return path;
}

void BM_LoaderPdf(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string& path = PdfPath(pages);
  services::FileLoader loader;
  for (auto _ : state) {
    auto doc = loader.LoadFile(path);
    // A loader that dropped pages would look faster than it is, so the count is checked on each
    // pass.
    if (doc.Pages.size() != static_cast<std::size_t>(pages)) state.SkipWithError("pages lost");
    benchmark::DoNotOptimize(doc.Content.data());
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * pages), benchmark::Counter::kIsRate);
}

// The same library's own command-line tool over the same file, text to standard output.
void BM_Pdftotext(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const std::string& path = PdfPath(pages);
  // Checked before the loop, so a machine without the tool reports a skipped benchmark and not a
  // failed run.
  if (!pelto::base::ProgramExists("pdftotext")) {
    state.SkipWithError("pdftotext is not installed (Debian poppler-utils)");
    return;
  }
  for (auto _ : state) {
    // The final "-" sends the text to standard output, where RunProcess collects it. Starting the
    // process is part of the measured time.
    auto r = pelto::base::RunProcess(pelto::base::Ctx::Background(),
                                     {.args = {"pdftotext", "-enc", "UTF-8", path, "-"}});
    if (!r || r->output.empty()) state.SkipWithError("pdftotext failed");
    benchmark::DoNotOptimize(r);
  }
  state.counters["pages/s"] = benchmark::Counter(static_cast<double>(state.iterations() * pages), benchmark::Counter::kIsRate);
}

// Wall time here too, so that its pages per second can be set beside those of BM_Pdftotext.
BENCHMARK(BM_LoaderPdf)->Arg(10)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);
// Wall time: the work is in another process.
BENCHMARK(BM_Pdftotext)->Arg(10)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
