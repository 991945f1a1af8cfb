// Chunk events of one streamed reply through the real page bridge: the reply's 6-byte
// deltas go through ChatStream to a headless application, whose event stream one
// subscriber on loopback reads to the end. Every chunk carries the whole visible text so
// far, so the bytes on the wire grow with the square of the reply; the bridge drops a
// subscriber that falls more than 4096 events behind.
//
// Per reply: the bytes the subscriber read, the events it got, whether it kept up (got
// the final "complete"), the back end's CPU time (the process's minus the subscriber
// thread's), and the wall time from the first delta to the last event received.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "services/chat_stream.h"
#include "shell/application.h"
#include "shell/testing/test_http.h"

namespace {

using namespace pelto;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDelta = 6;

std::string Reply(std::size_t size) {
  std::string text;
  while (text.size() < size) text += (text.size() % 600 < 6 ? "\nline " : "word. ");
  text.resize(size);
  return text;
}

double ThreadCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  const auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// Reads one event stream with chunked transfer coding until the "complete" event or
// the end of the connection, counting what arrives; no payload is parsed.
class Subscriber {
 public:
  Subscriber(int port, const std::string& token) : fd_(shell::testing::Connect(port, 60)) {
    if (fd_ < 0) throw std::runtime_error("cannot connect to the bridge");
    shell::testing::SendAll(fd_, fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port));
    // The head: the subscription exists once it has come back.
    while (raw_.find("\r\n\r\n") == std::string::npos) {
      if (!Fill()) throw std::runtime_error("the event stream did not open");
    }
    raw_.erase(0, raw_.find("\r\n\r\n") + 4);
  }
  ~Subscriber() { ::close(fd_); }

  void Run() {
    const double cpu0 = ThreadCpuSeconds();
    while (!complete && Step()) {
    }
    last_event = Clock::now();
    cpu = ThreadCpuSeconds() - cpu0;
  }

  std::size_t bytes = 0;
  std::size_t events = 0;
  bool complete = false;
  Clock::time_point last_event{};
  double cpu = 0;

 private:
  bool Fill() {
    char b[1 << 16];
    const ssize_t n = ::recv(fd_, b, sizeof(b), 0);
    if (n <= 0) return false;
    bytes += static_cast<std::size_t>(n);
    raw_.append(b, static_cast<std::size_t>(n));
    return true;
  }
  // Moves the next chunk of the body into the text and counts the frames it completes.
  bool Step() {
    std::size_t eol;
    while ((eol = raw_.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    const std::size_t len = std::stoul(raw_.substr(0, eol), nullptr, 16);
    if (len == 0) return false;
    while (raw_.size() < eol + 2 + len + 2) {
      if (!Fill()) return false;
    }
    text_.append(raw_, eol + 2, len);
    raw_.erase(0, eol + 2 + len + 2);
    std::size_t at = 0, end;
    while ((end = text_.find("\n\n", at)) != std::string::npos) {
      const std::string_view frame(text_.data() + at, end - at);
      if (frame.starts_with("event: chat:stream")) {
        ++events;
        if (frame.find(R"("type":"complete")") != std::string_view::npos) complete = true;
      }
      at = end + 2;
    }
    text_.erase(0, at);
    return true;
  }

  int fd_;
  std::string raw_;
  std::string text_;
};

void BM_ChunksThroughBridge(benchmark::State& state) {
  const std::string reply = Reply(static_cast<std::size_t>(state.range(0)));
  shell::AppOptions options;
  options.name = "bench";
  options.address = "127.0.0.1:0";
  options.headless = true;
  shell::Application app(std::move(options));
  if (auto st = app.Start(); !st) {
    state.SkipWithError(st.error().message().c_str());
    return;
  }
  const std::string url = app.Url();
  const int port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));
  double bytes = 0, events = 0, kept_up = 0, backend_cpu = 0, replies = 0;
  for (auto _ : state) {
    Subscriber sub(port, app.Token());
    std::thread reader([&] { sub.Run(); });
    const double cpu0 = ProcessCpuSeconds();
    const auto first = Clock::now();
    services::ChatStream stream(
        services::ChatStreamConfig{.events = &app, .session_id = "s1", .message_id = "m1", .assistant_message_id = "m1"});
    for (std::size_t at = 0; at < reply.size(); at += kDelta) (void)stream.OnTextDelta("t", reply.substr(at, kDelta));
    stream.Send(services::StreamEventPayload{.Type = "complete", .Content = reply});
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(sub.last_event - first).count());
    backend_cpu += ProcessCpuSeconds() - cpu0 - sub.cpu;
    bytes += static_cast<double>(sub.bytes);
    events += static_cast<double>(sub.events);
    kept_up += sub.complete ? 1 : 0;
    replies += 1;
  }
  state.counters["wire_MB_per_reply"] = bytes / replies / 1e6;
  state.counters["events_per_reply"] = events / replies;
  state.counters["sent_events"] = static_cast<double>((reply.size() + kDelta - 1) / kDelta + 1);
  state.counters["kept_up"] = kept_up / replies;
  state.counters["backend_cpu_ms"] = backend_cpu / replies * 1e3;
}
BENCHMARK(BM_ChunksThroughBridge)
    ->Arg(2 << 10)
    ->Arg(20 << 10)
    ->Arg(100 << 10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
