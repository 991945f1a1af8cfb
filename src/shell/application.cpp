#include "shell/application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "base/task.h"
#include "logger/logger.h"
#include "shell/bridge.h"
#include "shell/internal/window.h"

namespace pelto::shell {
namespace {

// SIGINT and SIGTERM reach the loop through a pipe: the handler only writes a byte.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 's';
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
    // A program may hold both blocked while it starts (the entry point does, so that one
    // sent during start-up waits for the loop instead of killing it): they are watched
    // now, and one pending arrives at once. The watching thread keeps them blocked.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &stop, &before);
    thread_ = std::thread([fd = g_signal_pipe[0], fn = std::move(on_signal)] {
      base::NameThisThread("signals");
      char b = 0;
      while (true) {
        ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || b == 'q') return;
        fn();
      }
    });
    ::pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
  }
  ~SignalWatch() {
    if (!thread_.joinable()) return;
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    char b = 'q';
    (void)!::write(g_signal_pipe[1], &b, 1);
    thread_.join();
    ::close(g_signal_pipe[0]);
    ::close(g_signal_pipe[1]);
    g_signal_pipe[0] = g_signal_pipe[1] = -1;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
  std::thread thread_;
};

bool HeadlessByEnvironment() {
  const char* v = std::getenv("PELTO_HEADLESS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

base::Status WriteBridgeFile(const std::string& path, const std::string& url, const std::string& token, int port) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("failed to write {}: {}", path, std::strerror(errno)));
  // An older file may have been created with wider bits.
  ::fchmod(fd, 0600);
  base::Json j = {{"url", url}, {"token", token}, {"port", port}, {"pid", static_cast<int>(::getpid())}};
  std::string text = base::Dump(j, {.indent = 2}) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("failed to write {}", path));
  }
  return base::Ok();
}

BoundService NewFileServerService(std::string route, std::string root) {
  BoundService s;
  s.name = "pelto/shell.FileServer";
  s.route = std::move(route);
  s.root = std::move(root);
  return s;
}

Application::Application(AppOptions options) : options_(std::move(options)) {
  tasks_ = options_.tasks;
  if (tasks_ == nullptr) {
    own_tasks_ = std::make_unique<base::TaskGroup>();
    tasks_ = own_tasks_.get();
  }
  for (auto& s : options_.services) {
    if (s.bind) s.bind(binder_);
  }
}

Application::~Application() {
  Quit();
  if (started_) Shutdown();
}

void Application::RegisterService(BoundService service) {
  if (service.bind) service.bind(binder_);
  std::lock_guard lock(mu_);
  options_.services.push_back(std::move(service));
}

void Application::EmitEvent(const std::string& name, const base::Json& data) { events_.Emit(name, data); }

void Application::Emit(std::string_view name, std::string_view payload_json) { events_.EmitText(name, payload_json); }

void Application::OnShutdown(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  shutdown_hook_ = std::move(hook);
}

void Application::NewWebviewWindow(WindowOptions options, FilesDroppedHandler on_files_dropped) {
  std::lock_guard lock(mu_);
  window_ = std::move(options);
  on_files_dropped_ = std::move(on_files_dropped);
}

void Application::DispatchFilesDropped(FilesDroppedEvent event) {
  FilesDroppedHandler handler;
  {
    std::lock_guard lock(mu_);
    handler = on_files_dropped_;
  }
  if (!handler) return;
  tasks_->Go("files dropped", [handler, event = std::move(event)](const base::Ctx& ctx) { handler(ctx, event); });
}

std::string Application::Url() const { return bridge_ ? bridge_->PageUrl(window_ ? window_->url : "/") : ""; }
std::string Application::Token() const { return bridge_ ? bridge_->token() : ""; }

base::Status Application::Start() {
  std::vector<FileRoute> routes;
  std::vector<std::function<base::Status()>> starts;
  {
    std::lock_guard lock(mu_);
    if (started_) return base::Ok();
    for (const auto& s : options_.services) {
      if (!s.route.empty()) routes.push_back({.route = s.route, .root = s.root});
      if (s.start) starts.push_back(s.start);
    }
  }
  for (auto& start : starts) PELTO_TRY(start());
  std::string address = options_.address;
  if (address.empty()) {
    if (const char* env = std::getenv(std::string(kAddressVariable).c_str())) address = env;
  }
  bridge_ = std::make_unique<Bridge>(binder_, events_,
                                     BridgeOptions{.address = address,
                                                   .assets = options_.assets ? options_.assets : &EmbeddedPage(),
                                                   .file_routes = routes});
  PELTO_TRY(bridge_->Start());
  {
    std::lock_guard lock(mu_);
    started_ = true;
  }
  // The address carries the secret: it goes to standard output and the private file
  // only, never to the log.
  std::string url = Url();
  // The file first: whoever reads the printed address may look for it at once.
  if (!options_.data_dir.empty()) {
    bridge_file_ = (std::filesystem::path(options_.data_dir) / "bridge.json").string();
    auto st = WriteBridgeFile(bridge_file_, url, bridge_->token(), bridge_->port());
    if (!st) {
      logger::Printf("Warning: {}", st.error().message());
      bridge_file_.clear();
    }
  }
  std::fprintf(stdout, "%s\n", url.c_str());
  std::fflush(stdout);
  return base::Ok();
}

base::Status Application::Run() {
  // Watched before the address is printed: whoever reads it may signal at once, and the
  // default action would end the process without its cleanups.
  SignalWatch signals([this] { Quit(); });
  if (auto st = Start(); !st) {
    // What did start is still released, through the shutdown hook as at any end.
    Shutdown();
    return st;
  }
  base::Status status = base::Ok();
  std::optional<WindowOptions> window;
  {
    std::lock_guard lock(mu_);
    window = window_;
  }
  if (window && !options_.headless && !HeadlessByEnvironment() && window::Available()) {
    window::Loop loop;
    loop.on_drop = [this](FilesDroppedEvent e) { DispatchFilesDropped(std::move(e)); };
    loop.on_closed = [this] {
      if (options_.quit_after_last_window) Quit();
    };
    loop.quit_requested = [this] {
      std::lock_guard lock(mu_);
      return quit_;
    };
    status = window::Run(*window, Url(), std::move(loop));
  } else {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return quit_; });
  }
  Shutdown();
  return status;
}

void Application::Quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
  window::Quit();
}

void Application::Shutdown() {
  std::call_once(shutdown_once_, [this] {
    // No page call may start while the cleanups release what calls use.
    if (bridge_) bridge_->Stop();
    tasks_->Cancel();
    if (auto left = tasks_->Join(options_.shutdown_wait); !left.empty()) {
      logger::Warn("⚠️  Background tasks still running at shutdown", {{"tasks", fmt::format("{}", fmt::join(left, ", "))}});
    }
    std::function<void()> hook;
    std::vector<std::function<void()>> stops;
    {
      std::lock_guard lock(mu_);
      hook = shutdown_hook_;
      for (const auto& s : options_.services) {
        if (s.stop) stops.push_back(s.stop);
      }
    }
    if (hook) hook();
    for (auto& stop : stops) stop();
    if (!bridge_file_.empty()) ::unlink(bridge_file_.c_str());
  });
}

}  // namespace pelto::shell
