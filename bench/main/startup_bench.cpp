// The program's headless start as a user's tools see it: from exec to the moment
// bridge.json appears in the data folder, then the resident memory of the process five
// seconds after start (PELTO_START_SETTLE_MS changes that), when the background start has
// settled. "first start" begins with an empty data folder (the database is created);
// "later start" reuses one, as every start after the first does. PELTO_START_BINARY names
// another build of the program to measure instead (an older one, side by side under the
// same load). Each round also starts the floor program (bench_startup_floor: exec, write
// bridge.json, idle) right before the program, so the floor's time and memory come from
// the same run and the same load ("floor_ms", "floor_rss_MB").
#include <benchmark/benchmark.h>

#include "smoke.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A field of /proc/<pid>/status in kB ("VmRSS", "RssFile"), or -1.
long StatusKb(pid_t pid, std::string_view field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return -1;
}

struct Start {
  double seconds = 0;
  long rss_kb = -1;
  long rss_file_kb = -1;
};

std::chrono::milliseconds SettleTime() {
  if (const char* ms = std::getenv("PELTO_START_SETTLE_MS"); ms != nullptr && *ms != '\0') {
    return std::chrono::milliseconds(std::atol(ms));
  }
  return std::chrono::milliseconds(pelto::bench::SmokeOr(500, 5000));
}

// Starts `bin` headless on `data`, waits for bridge.json, lets it settle until `settle`
// after exec, reads its memory and ends it.
Start RunOnce(const std::string& bin_path, const fs::path& data, std::chrono::milliseconds settle,
              benchmark::State& state) {
  std::vector<std::string> env_s;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v(*e);
    if (v.starts_with("PELTO_") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=")) continue;
    env_s.emplace_back(v);
  }
  env_s.push_back("PELTO_DATA_DIR=" + data.string());
  env_s.push_back("PELTO_HEADLESS=1");
  env_s.push_back("PELTO_SETTINGS_FILE=" + (data / "no-settings.json").string());
  std::vector<char*> env;
  for (auto& s : env_s) env.push_back(s.data());
  env.push_back(nullptr);
  std::string bin = bin_path;
  char* argv[] = {bin.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  // The file is written aside and renamed into place, so its arrival is one event.
  int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, data.c_str(), IN_MOVED_TO | IN_CREATE);
  Start result;
  pid_t pid = -1;
  auto t0 = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv, env.data()) != 0) {
    state.SkipWithError("cannot start the program");
    ::close(watch);
    return result;
  }
  posix_spawn_file_actions_destroy(&fa);
  bool seen = false;
  alignas(inotify_event) char buf[4096];
  while (!seen) {
    pollfd p{.fd = watch, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 30'000) <= 0) break;
    ssize_t n = ::read(watch, buf, sizeof buf);
    for (ssize_t off = 0; off < n;) {
      auto* ev = reinterpret_cast<inotify_event*>(buf + off);
      if (ev->len > 0 && std::strcmp(ev->name, "bridge.json") == 0) seen = true;
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::close(watch);
  if (!seen) state.SkipWithError("bridge.json did not appear within 30 s");

  std::this_thread::sleep_until(t0 + settle);
  result.rss_kb = StatusKb(pid, "VmRSS");
  result.rss_file_kb = StatusKb(pid, "RssFile");
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return result;
}

std::string ProgramBinary() {
  const char* other = std::getenv("PELTO_START_BINARY");
  return other != nullptr && *other != '\0' ? other : PELTO_BINARY;
}

void BM_HeadlessStart(benchmark::State& state) {
  const bool first = state.range(0) == 1;
  fs::path data = fs::temp_directory_path() / fmt::format("pelto-bench-start-{}", ::getpid());
  fs::path floor_data = fs::temp_directory_path() / fmt::format("pelto-bench-floor-{}", ::getpid());
  fs::remove_all(data);
  fs::create_directories(data);
  fs::remove_all(floor_data);
  fs::create_directories(floor_data);
  const auto settle = SettleTime();
  if (!first) RunOnce(ProgramBinary(), data, settle, state);  // creates the database the timed starts reuse
  Start last;
  Start floor;
  for (auto _ : state) {
    state.PauseTiming();
    if (first) {
      fs::remove_all(data);
      fs::create_directories(data);
    }
    fs::remove(floor_data / "bridge.json");
    floor = RunOnce(PELTO_FLOOR_BINARY, floor_data, std::chrono::milliseconds(0), state);
    state.ResumeTiming();
    last = RunOnce(ProgramBinary(), data, settle, state);
    state.SetIterationTime(last.seconds);
  }
  state.counters["rss_MB"] = static_cast<double>(last.rss_kb) / 1024.0;
  state.counters["rss_file_MB"] = static_cast<double>(last.rss_file_kb) / 1024.0;
  state.counters["floor_ms"] = floor.seconds * 1000.0;
  state.counters["floor_rss_MB"] = static_cast<double>(floor.rss_kb) / 1024.0;
  state.counters["settle_s"] = std::chrono::duration<double>(settle).count();
  state.SetLabel(first ? "first start" : "later start");
  fs::remove_all(data);
  fs::remove_all(floor_data);
}
BENCHMARK(BM_HeadlessStart)
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
