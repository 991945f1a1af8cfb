// The road around the speech library's call for a 10-minute recording: conversion by
// ffmpeg, WAV decoding and scaling, up to the library's call (a fake library that returns
// at once), beside ffmpeg's conversion alone on the same input, in one run. Prints the
// median wall time of each over five runs, what decoding and scaling add, and the peak
// memory the road added to this process against the size of the float samples; and the
// decoding and scaling of ffmpeg's WAV by themselves.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "base/process.h"
#include "speechlib/speechlib.h"
#include "testkit/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using pelto::base::Ctx;

constexpr int kSeconds = 600;
constexpr int kRuns = 5;

long MaxRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool Run(std::vector<std::string> args) {
  auto r = pelto::base::RunProcess(Ctx::Background(), {.args = std::move(args)});
  return r && r->Succeeded();
}

}  // namespace

int main() {
  const pelto::testkit::TempDir dir{"bench-speech"};  // goes on every way out
  const std::string input = (dir / "talk.mp3").string();
  if (!Run({"ffmpeg", "-y", "-v", "error", "-f", "lavfi", "-i",
            fmt::format("sine=frequency=440:sample_rate=44100:duration={}", kSeconds), "-ac", "2", input})) {
    std::fprintf(stderr, "could not make the input\n");
    return 1;
  }
  fs::create_directories(dir / "lib");
  fs::copy_file(PELTO_FAKE_SONAVOX, dir / "lib" / pelto::speechlib::kLibraryName);
  const std::string model = (dir / "model.txt").string();
  std::ofstream(model) << "";
  fs::create_directories(dir / "tmp");

  std::vector<double> alone, road, decode;
  const std::string wav = (dir / "alone.wav").string();
  const long rss_before = MaxRssKiB();
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    if (!Run({"ffmpeg", "-y", "-protocol_whitelist", "file", "-i", "file:" + input, "-ar", "16000", "-ac", "1", "-c:a",
              "pcm_s16le", wav})) {
      std::fprintf(stderr, "ffmpeg failed\n");
      return 1;
    }
    alone.push_back(std::chrono::duration<double>(Clock::now() - t0).count());

    t0 = Clock::now();
    auto w = pelto::speechlib::Whisper::New((dir / "lib").string(), {.temp_dir = (dir / "tmp").string()});
    if (!w || !(*w)->Load(model)) {
      std::fprintf(stderr, "the fake library did not load\n");
      return 1;
    }
    auto t = (*w)->Transcribe(Ctx::Background(), input, {});
    if (!t) {
      std::fprintf(stderr, "%s\n", t.error().message().c_str());
      return 1;
    }
    (void)(*w)->Close();
    road.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const long rss_after = MaxRssKiB();
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    auto samples = pelto::speechlib::DecodeWav(wav);
    if (!samples) return 1;
    decode.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
  }
  const double samples_mib = kSeconds * 16000.0 * sizeof(float) / (1024 * 1024);
  const double a = Median(alone), r = Median(road), d = Median(decode);
  std::printf("input: %d s, 44.1 kHz stereo MP3; %d runs each, medians\n", kSeconds, kRuns);
  std::printf("ffmpeg conversion alone:      %.3f s\n", a);
  std::printf("road up to the library call:  %.3f s (+%.1f %% over ffmpeg alone)\n", r, (r - a) / a * 100);
  std::printf("decoding and scaling alone:    %.3f s (%.1f %% of ffmpeg alone)\n", d, d / a * 100);
  std::printf("float samples:                %.1f MiB\n", samples_mib);
  std::printf("peak memory the road added:   %.1f MiB (%.2f x the samples)\n", (rss_after - rss_before) / 1024.0,
              (rss_after - rss_before) / 1024.0 / samples_mib);
  return 0;
}
