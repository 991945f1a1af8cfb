// The programs behind media enrichment, as the enrichment runs them.
//
// OCR: images read per second when 1, 2, 4 or 8 tesseract runs go at once over the same
// eight rendered images (each run uses the enrichment's language list), with the largest
// resident size of one run; this sets the image lane's default size.
// Audio: seconds of audio extracted per wall second, one 300 s segment (as the parallel
// mode cuts it) beside the whole track of a 600 s video at once (as the sequential mode
// would), so the split's cost per second of audio shows.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/process.h"
#include "smoke.h"
#include "testkit/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using pelto::base::Ctx;
using pelto::base::RunProcess;

struct Scratch {
  pelto::testkit::TempDir dir{"bench-enrich"};
  std::string path = dir.string();
  std::vector<std::string> images;
  std::string video;
  Scratch() {
    for (int i = 0; i < 8; ++i) {
      const std::string out = fmt::format("{}/page{}.png", path, i);
      (void)RunProcess(Ctx::Background(),
                       {.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=white:s=1600x900", "-vf",
                                 fmt::format("drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Page {} "
                                             "of the quarterly report':fontsize=48:fontcolor=black:x=40:y=100,"
                                             "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='Revenue "
                                             "grew by twelve percent':fontsize=48:fontcolor=black:x=40:y=300",
                                             i),
                                 "-frames:v", "1", "-y", out}});
      images.push_back(out);
    }
    video = path + "/tone.mkv";
    (void)RunProcess(Ctx::Background(),
                     {.args = {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i", "sine=frequency=440:duration=600", "-f",
                               "lavfi", "-i", "color=c=blue:s=320x240:r=25:d=600", "-shortest", "-c:v", "mpeg4", "-c:a",
                               "aac", "-y", video}});
  }
};
Scratch& S() {
  static Scratch s;
  return s;
}

void BM_OcrAtOnce(benchmark::State& state) {
  const int at_once = static_cast<int>(state.range(0));
  const auto& images = S().images;
  const int kRuns = pelto::bench::SmokeOr(1, 16);
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < at_once; ++t) {
      threads.emplace_back([&] {
        for (int i = next++; i < kRuns; i = next++) {
          auto r = RunProcess(Ctx::Background(), {.args = {"/usr/bin/tesseract", images[i % images.size()], "stdout", "-l",
                                                           "eng+ind+jpn+chi_sim"},
                                                  .error_output = pelto::base::ProcessOutput::Discard()});
          if (!r || !r->Succeeded()) std::abort();
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  state.SetItemsProcessed(state.iterations() * kRuns);
  state.counters["peak_child_rss_MiB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_OcrAtOnce)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void Extract(benchmark::State& state, const std::vector<std::string>& cut, double audio_seconds) {
  const std::string out = S().path + "/out.wav";
  for (auto _ : state) {
    std::vector<std::string> args = {"/usr/bin/ffmpeg", "-i", S().video, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1"};
    args.insert(args.end(), cut.begin(), cut.end());
    args.insert(args.end(), {"-y", out});
    auto r = RunProcess(Ctx::Background(), {.args = args, .error_output = pelto::base::ProcessOutput::SameAsOutput()});
    if (!r || !r->Succeeded()) std::abort();
  }
  state.counters["audio_s_per_s"] =
      benchmark::Counter(audio_seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
void BM_ExtractSegment300s(benchmark::State& state) { Extract(state, {"-ss", "300.00", "-t", "300.00"}, 300); }
void BM_ExtractWholeTrack600s(benchmark::State& state) { Extract(state, {}, 600); }
BENCHMARK(BM_ExtractSegment300s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ExtractWholeTrack600s)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
