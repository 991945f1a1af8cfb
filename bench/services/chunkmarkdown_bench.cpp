// ChunkMarkdownByHeaders beside its floor, a memchr scan for line ends over the same
// text, in strict alternation (each round starts with the other of the two; the figure
// is the median share over rounds). Corpora: the Node.js API docs and the python3-doc
// pages converted to Markdown where this machine has them, and a generated one always.
// Before any timing, every document's chunks are compared with the previous
// implementation's (kept below as it was), and the run fails on any difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "htmltomarkdown/page.h"
#include "mdsplitter/mdsplitter.h"
#include "services/file_loader.h"

namespace {

namespace fs = std::filesystem;
namespace services = pelto::services;
namespace types = pelto::types;

// The implementation before the chunker read sections as views: a copied section and
// heading map per section, a metadata map built and an id formatted per chunk.
std::vector<types::Document> PreviousChunkMarkdownByHeaders(std::string_view content,
                                                            const types::ChunkingConfig& config) {
  const pelto::mdsplitter::SplitterConfig splitter_config{.headers = {{"##", "h2"}, {"###", "h3"}}};
  auto splitter = pelto::mdsplitter::New(&splitter_config);
  if (!splitter) return services::ChunkByRecursiveSplit(content, config);
  std::vector<types::Document> chunks;
  int counter = 1;
  auto make = [&](std::string text, types::Metadata metadata) {
    return types::Document{.ID = fmt::format("chunk-{}", counter++), .Content = std::move(text),
                           .Metadata = std::move(metadata)};
  };
  for (auto& section : splitter->SplitText(content)) {
    const std::string& h2 = section.metadata["h2"];
    const std::string& h3 = section.metadata["h3"];
    auto metadata = [&](std::string_view source) {
      return types::Metadata{{"type", "markdown-header"}, {"h2", h2}, {"h3", h3}, {"source", source}};
    };
    if (static_cast<std::int64_t>(section.content.size()) > config.chunk_size) {
      for (auto& piece : services::ChunkText(section.content, config)) {
        chunks.push_back(make(std::move(piece), metadata("mdsplitter-split")));
      }
    } else {
      chunks.push_back(make(std::move(section.content), metadata("mdsplitter")));
    }
  }
  return chunks;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<fs::path> FilesUnder(const char* root, std::string_view ext) {
  std::vector<fs::path> files;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return files;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ext) files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

enum CorpusId { kNode, kPython, kGenerated };
constexpr const char* kCorpusNames[] = {"nodejs-api-md", "python3-doc-converted", "generated"};

std::vector<std::string> LoadCorpus(CorpusId id) {
  std::vector<std::string> docs;
  switch (id) {
    case kNode:
      for (const auto& f : FilesUnder("/usr/share/doc/nodejs/api", ".md")) docs.push_back(ReadFile(f));
      break;
    case kPython:
      for (const char* root : {"/usr/share/doc/python3-doc/html", "/usr/share/doc/python3.11/html"}) {
        for (const auto& f : FilesUnder(root, ".html")) {
          auto doc = pelto::htmltomarkdown::ParseHTML(ReadFile(f));
          if (!doc) continue;
          auto md = pelto::htmltomarkdown::ConvertNode((*doc)->root(), {pelto::htmltomarkdown::WithDomain("docs.python.org")});
          if (md) docs.push_back(std::move(md->content));
        }
        if (!docs.empty()) break;
      }
      break;
    case kGenerated: {
      // Sections of one to forty lines under ## and ### headings, some in fenced code,
      // some longer than a chunk so that they are cut.
      std::mt19937 rng(11);
      for (int d = 0; d < 64; ++d) {
        std::string s = "# Document " + std::to_string(d) + "\n\nAn opening paragraph.\n";
        for (int h = 0; h < 80; ++h) {
          s += fmt::format("{} Section {} of {}\n\n", rng() % 3 == 0 ? "###" : "##", h, d);
          const int lines = 1 + static_cast<int>(rng() % 40);
          const bool fenced = rng() % 7 == 0;
          if (fenced) s += "```\n## not a heading inside a fence\n";
          for (int l = 0; l < lines; ++l) {
            s += "Text of the section, with words enough to make a line of ordinary length.";
            s += rng() % 4 == 0 ? "\n\n" : "\n";
          }
          if (fenced) s += "```\n";
        }
        docs.push_back(std::move(s));
      }
      break;
    }
  }
  return docs;
}

struct Corpus {
  std::vector<std::string> docs;
  std::size_t bytes = 0;
  std::string mismatch;  // the first document whose chunks differ, empty when none does
};

const types::ChunkingConfig kConfig{.enabled = true, .chunk_size = 1000, .overlap_size = 200};

const Corpus& Get(CorpusId id) {
  static std::map<int, Corpus> cache;
  auto [it, fresh] = cache.try_emplace(id);
  Corpus& c = it->second;
  if (!fresh) return c;
  c.docs = LoadCorpus(id);
  for (std::size_t i = 0; i < c.docs.size(); ++i) {
    c.bytes += c.docs[i].size();
    if (c.mismatch.empty() &&
        services::ChunkMarkdownByHeaders(c.docs[i], kConfig) != PreviousChunkMarkdownByHeaders(c.docs[i], kConfig)) {
      c.mismatch = fmt::format("document {} of {}: chunks differ from the previous implementation's", i,
                               kCorpusNames[id]);
    }
  }
  return c;
}

// The floor: every line end found with memchr, nothing kept.
std::size_t ScanLines(std::string_view s) {
  std::size_t lines = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  return lines;
}

void BM_ChunkMarkdownAlternated(benchmark::State& state) {
  const auto id = static_cast<CorpusId>(state.range(0));
  const Corpus& c = Get(id);
  state.SetLabel(kCorpusNames[id]);
  if (c.docs.empty()) {
    state.SkipWithError("corpus not on this machine");
    return;
  }
  if (!c.mismatch.empty()) {
    state.SkipWithError(c.mismatch.c_str());
    return;
  }
  using Clock = std::chrono::steady_clock;
  std::vector<double> shares, chunk_mbs, scan_mbs;
  std::size_t chunks = 0;
  bool scan_first = true;
  for (auto _ : state) {
    Clock::duration scan{}, chunk{};
    auto time_scan = [&] {
      const auto t0 = Clock::now();
      std::size_t lines = 0;
      for (const auto& d : c.docs) lines += ScanLines(d);
      benchmark::DoNotOptimize(lines);
      scan += Clock::now() - t0;
    };
    auto time_chunk = [&] {
      const auto t0 = Clock::now();
      std::size_t n = 0;
      for (const auto& d : c.docs) n += services::ChunkMarkdownByHeaders(d, kConfig).size();
      benchmark::DoNotOptimize(n);
      chunks = n;
      chunk += Clock::now() - t0;
    };
    // The scan is far shorter than one chunking pass, so it runs several times per
    // round and counts once, to keep the clock's resolution out of it.
    constexpr int kScans = 8;
    if (scan_first) {
      for (int i = 0; i < kScans; ++i) time_scan();
      time_chunk();
    } else {
      time_chunk();
      for (int i = 0; i < kScans; ++i) time_scan();
    }
    scan_first = !scan_first;
    const double s = std::chrono::duration<double>(scan).count() / kScans;
    const double k = std::chrono::duration<double>(chunk).count();
    shares.push_back(s / k);
    scan_mbs.push_back(static_cast<double>(c.bytes) / 1e6 / s);
    chunk_mbs.push_back(static_cast<double>(c.bytes) / 1e6 / k);
    state.SetIterationTime(k);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  state.counters["share_of_scan"] = median(shares);
  state.counters["chunk_MB/s"] = median(chunk_mbs);
  state.counters["scan_MB/s"] = median(scan_mbs);
  state.counters["MB"] = static_cast<double>(c.bytes) / 1e6;
  state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_ChunkMarkdownAlternated)->DenseRange(kNode, kGenerated)->Iterations(15)->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The previous implementation on the same corpora, for the before-and-after figure.
void BM_PreviousChunkMarkdown(benchmark::State& state) {
  const auto id = static_cast<CorpusId>(state.range(0));
  const Corpus& c = Get(id);
  state.SetLabel(kCorpusNames[id]);
  if (c.docs.empty()) {
    state.SkipWithError("corpus not on this machine");
    return;
  }
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& d : c.docs) n += PreviousChunkMarkdownByHeaders(d, kConfig).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
}
BENCHMARK(BM_PreviousChunkMarkdown)->DenseRange(kNode, kGenerated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
