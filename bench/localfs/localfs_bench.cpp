// The file service's content search and name search over a generated tree of 100,000
// files, each run beside the command-line tool that does the same job on the same tree:
// GrepContent beside `grep -rnF` (and `grep -rniF` for the case-blind form), SearchFiles
// beside `find -iname`. Every iteration runs both, so a busy machine slows them alike.
//
// The tree is made under the build folder before the first benchmark and removed at the
// end. Peak memory: the service's growth of this process's resident set during one call
// (the high-water mark is reset before it), the tools' whole resident set through
// /usr/bin/time; both beside the largest file of the tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/ctx.h"
#include "base/process.h"
#include "localfs/service.h"
#include "smoke.h"

namespace {

namespace fs = std::filesystem;
using pelto::localfs::Service;

constexpr int kFiles = 100'000;
// The smoke run of the test suite measures a tree of a hundredth.
constexpr int kSmokeFiles = 1'000;
int g_files = kFiles;
constexpr int kFanOut = 10;  // folders per folder, three levels: 1,000 leaf folders
constexpr std::size_t kLargestFile = 8u << 20;
// Found on a few lines of about one text file in fifty and inside some binary files.
constexpr const char* kNeedle = "frobnicate_widget";
constexpr const char* kCaseBlindNeedle = "Frobnicate_Widget";
// About one name in a hundred holds it, in any case.
constexpr const char* kKeyword = "report";

struct TreeStats {
  std::int64_t files = 0;
  std::int64_t folders = 0;
  std::int64_t bytes = 0;
  std::int64_t binary_files = 0;
};

const char* const kWords[] = {"alpha",  "beta",    "gamma",  "delta", "index",  "value",  "return", "struct",
                              "buffer", "request", "answer", "token", "folder", "widget", "stream", "record",
                              "const",  "static",  "void",   "while", "offset", "length", "cursor", "handle"};

void WriteAll(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) {
      std::perror(path.c_str());
      std::exit(1);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// Source-like lines of words; the needle on some lines when `with_needle`.
void TextInto(std::string& out, std::mt19937_64& rng, std::size_t bytes, bool with_needle) {
  out.clear();
  int line = 0;
  while (out.size() < bytes) {
    const int words = 3 + static_cast<int>(rng() % 12);
    for (int w = 0; w < words; ++w) {
      if (w > 0) out += ' ';
      out += kWords[rng() % std::size(kWords)];
    }
    if (with_needle && rng() % 40 == 0) out += rng() % 2 ? " frobnicate_widget();" : " (FROBNICATE_WIDGET)";
    out += ++line % 7 == 0 ? ";\r\n" : ";\n";
  }
  if (with_needle) out += "call frobnicate_widget here\n";
}

void BinaryInto(std::string& out, std::mt19937_64& rng, std::size_t bytes, bool with_needle) {
  out.resize(bytes);
  for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
    const std::uint64_t r = rng();
    std::memcpy(out.data() + i, &r, 8);
  }
  if (with_needle && bytes > 64) out.replace(bytes / 2, std::strlen(kNeedle), kNeedle);
}

// 1,000 leaf folders of 100 files each, under three levels of ten; names of several
// kinds, some holding the keyword in mixed case; nine text files in ten (mostly 0.5 to 4
// KiB, one in a hundred 64 to 256 KiB, one of 8 MiB), the rest binary (1 to 16 KiB).
TreeStats MakeTree(const std::string& root) {
  TreeStats stats;
  std::mt19937_64 rng(26);
  std::string content;
  static const char* const kStems[] = {"module", "handler", "notes", "config", "Report", "index", "widget", "README"};
  static const char* const kTextExt[] = {".cpp", ".h", ".md", ".txt", ".json", ".py"};
  static const char* const kBinExt[] = {".bin", ".png", ".o", ".db"};
  int n = 0;
  for (int a = 0; a < kFanOut; ++a) {
    for (int b = 0; b < kFanOut; ++b) {
      for (int c = 0; c < kFanOut; ++c) {
        const std::string dir = fmt::format("{}/src{}/part{}/leaf{}", root, a, b, c);
        fs::create_directories(dir);
        for (int i = 0; i < g_files / (kFanOut * kFanOut * kFanOut); ++i, ++n) {
          const bool binary = rng() % 10 == 0;
          std::string stem = kStems[rng() % std::size(kStems)];
          if (rng() % 100 == 0) stem += rng() % 2 ? "_REPORT" : "_report";
          const std::string name = binary ? fmt::format("{}_{}{}", stem, n, kBinExt[rng() % std::size(kBinExt)])
                                          : fmt::format("{}_{}{}", stem, n, kTextExt[rng() % std::size(kTextExt)]);
          const bool needle = rng() % 50 == 0;
          if (binary) {
            BinaryInto(content, rng, 1024 + rng() % (15 * 1024), needle);
            ++stats.binary_files;
          } else {
            std::size_t size = 512 + rng() % (3 * 1024 + 512);
            if (rng() % 100 == 0) size = (64 << 10) + rng() % (192 << 10);
            if (n == g_files / 2) size = kLargestFile;
            TextInto(content, rng, size, needle);
            content.resize(std::min(content.size(), kLargestFile));
          }
          WriteAll(dir + "/" + name, content);
          stats.bytes += static_cast<std::int64_t>(content.size());
          ++stats.files;
        }
      }
    }
  }
  stats.folders = 1 + kFanOut + kFanOut * kFanOut + kFanOut * kFanOut * kFanOut;
  return stats;
}

std::string g_root;
TreeStats g_tree;

// --- memory ---

std::int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size()));
  }
  return -1;
}

// Resets the high-water mark of the resident set to the current size; answers the size
// (KiB), or -1 when the kernel does not allow the reset.
std::int64_t ResetPeak() {
  ::malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) return -1;
  return StatusKiB("VmRSS");
}

// --- the outside tools ---

struct ToolRun {
  double seconds = 0;
  std::int64_t lines = 0;
  std::int64_t peak_kib = -1;
};

ToolRun RunTool(std::vector<std::string> args) {
  const bool timed = access("/usr/bin/time", X_OK) == 0;
  const std::string mem_file = g_root + ".time";
  if (timed) args.insert(args.begin(), {"/usr/bin/time", "-f", "%M", "-o", mem_file});
  ToolRun run;
  // The output goes through a pipe that is read and counted, as the service's matches
  // are collected: grep stops at the first match when it writes to /dev/null.
  pelto::base::ProcessOptions options{.args = std::move(args)};
  options.output = pelto::base::ProcessOutput::Stream([&run](std::string_view chunk) {
    run.lines += static_cast<std::int64_t>(std::count(chunk.begin(), chunk.end(), '\n'));
  });
  options.error_output = pelto::base::ProcessOutput::Discard();
  const auto start = std::chrono::steady_clock::now();
  auto result = pelto::base::RunProcess(pelto::base::Ctx::Background(), std::move(options));
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().message().c_str());
    std::exit(1);
  }
  if (timed) {
    std::ifstream in(mem_file);
    std::string last, line;
    while (std::getline(in, line)) last = line;
    if (!last.empty()) run.peak_kib = std::stoll(last);
    fs::remove(mem_file);
  }
  return run;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

template <typename ServiceCall>
void SideBySide(benchmark::State& state, ServiceCall call, const std::vector<std::string>& tool) {
  const Service service;
  std::vector<double> ours, theirs;
  std::int64_t our_count = 0, our_peak = 0;
  ToolRun last_tool;
  bool ours_first = true;
  for (auto _ : state) {
    double our_seconds = 0;
    auto run_ours = [&] {
      const std::int64_t base = ResetPeak();
      const auto start = std::chrono::steady_clock::now();
      our_count = call(service);
      our_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (base >= 0) our_peak = std::max(our_peak, StatusKiB("VmHWM") - base);
    };
    if (ours_first) run_ours();
    last_tool = RunTool(tool);
    if (!ours_first) run_ours();
    ours_first = !ours_first;
    ours.push_back(our_seconds);
    theirs.push_back(last_tool.seconds);
    state.SetIterationTime(our_seconds + last_tool.seconds);
  }
  const double a = Median(ours), b = Median(theirs);
  state.counters["pelto_ms"] = a * 1e3;
  state.counters["tool_ms"] = b * 1e3;
  state.counters["ratio"] = b > 0 ? a / b : 0;
  state.counters["pelto_hits"] = static_cast<double>(our_count);
  state.counters["tool_lines"] = static_cast<double>(last_tool.lines);
  state.counters["pelto_peak_MiB"] = static_cast<double>(our_peak) / 1024.0;
  state.counters["tool_peak_MiB"] = static_cast<double>(last_tool.peak_kib) / 1024.0;
  state.counters["largest_MiB"] = static_cast<double>(kLargestFile) / (1 << 20);
  state.counters["files_per_s"] = a > 0 ? static_cast<double>(g_tree.files) / a : 0;
}

void BM_GrepContentBesideGrep(benchmark::State& state) {
  SideBySide(
      state,
      [](const Service& s) {
        auto r = s.GrepContent(pelto::base::Ctx::Background(),
                               {.pattern = kNeedle, .path = g_root, .line_numbers = true});
        return r.total_matches;
      },
      {"grep", "-rnF", kNeedle, g_root});
}

void BM_GrepContentCaseBlindBesideGrep(benchmark::State& state) {
  SideBySide(
      state,
      [](const Service& s) {
        auto r = s.GrepContent(pelto::base::Ctx::Background(),
                               {.pattern = kCaseBlindNeedle, .path = g_root, .ignore_case = true, .line_numbers = true});
        return r.total_matches;
      },
      {"grep", "-rniF", kCaseBlindNeedle, g_root});
}

void BM_SearchFilesBesideFind(benchmark::State& state) {
  SideBySide(
      state,
      [](const Service& s) {
        auto r = s.SearchFiles(pelto::base::Ctx::Background(), {.keywords = kKeyword, .directory = g_root});
        return r ? static_cast<std::int64_t>(r->size()) : 0;
      },
      {"find", g_root, "-iname", fmt::format("*{}*", kKeyword)});
}

BENCHMARK(BM_GrepContentBesideGrep)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepContentCaseBlindBesideGrep)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFilesBesideFind)->Iterations(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  g_files = pelto::bench::SmokeOr(kSmokeFiles, kFiles);
  g_root = PELTO_BENCH_TREE_DIR;
  fs::remove_all(g_root);
  const auto start = std::chrono::steady_clock::now();
  g_tree = MakeTree(g_root);
  std::fprintf(stderr, "tree: %lld files (%lld binary) in %lld folders, %.0f MiB, made in %.1f s under %s\n",
               static_cast<long long>(g_tree.files), static_cast<long long>(g_tree.binary_files),
               static_cast<long long>(g_tree.folders), static_cast<double>(g_tree.bytes) / (1 << 20),
               std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), g_root.c_str());
  // One pass of each tool first, so that every measured run finds the tree in the page cache.
  RunTool({"grep", "-rnF", kNeedle, g_root});
  RunTool({"find", g_root, "-iname", "*x*"});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_root);
  return 0;
}
