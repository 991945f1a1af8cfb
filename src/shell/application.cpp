/*
 * Takes a shell application from construction to cleanup. Services are bound when they are handed
 * over, Start() runs their start functions, brings up the bridge and publishes the address, and
 * Run() adds signal handling and a window or headless wait around that. Quit() only raises a flag
 * and wakes whichever wait is active; the thread in Run() then does the cleanup. Callbacks and
 * options shared between threads sit behind one mutex and are copied out before use, so user code
 * is called without the lock. Run() and the destructor can both reach the cleanup, and a once flag
 * lets it happen a single time.
 */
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
#include <mutex>
#include <thread>

#include <fmt/ranges.h>

#include "base/mutex.h"
#include "base/task.h"
#include "logger/logger.h"
#include "shell/bridge.h"
#include "shell/internal/window.h"

namespace pelto::shell {
namespace {

// SIGINT and SIGTERM reach the loop through a pipe: the handler only writes a byte.
int g_signal_pipe[2] = {-1, -1};

// The handler can interrupt code between a failed call and its look at errno, so the value is put
// back before returning.
extern "C" void OnSignal(int) {
  int saved = errno;
  char b = 's';
  if (g_signal_pipe[1] >= 0) (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Owns the pipe, the two handlers and the reading thread for the length of one Run(). An 's' byte
// calls the callback on that thread, a 'q' byte ends it. The pipe is global, so only one instance
// may exist at a time.
class SignalWatch {
 public:
  explicit SignalWatch(std::function<void()> on_signal) {
    // Without a pipe no handler is installed and `thread_` stays empty, which the destructor takes
    // as nothing to undo.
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
    // A new thread inherits its creator's signal mask, so the thread has to be made between the
    // block above and the unblock below.
    thread_ = std::thread([fd = g_signal_pipe[0], fn = std::move(on_signal)] {
      base::NameThisThread("signals");
      char b = 0;
      while (true) {
        ssize_t n = ::read(fd, &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error also ends the thread; looping on either would spin.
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
    // The old handlers are back before this byte goes out, and the descriptors close only after
    // the join, so the thread never reads from a closed one.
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

// Unset, empty and "0" mean no; other text means yes, so "1" and even "false" both select
// headless.
bool HeadlessByEnvironment() {
  const char* v = std::getenv("PELTO_HEADLESS");
  return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace

// Fills a neighbouring temporary file and renames it over `path`, so a reader finds the old
// content or the complete new one, not half a file. O_NOFOLLOW makes the open fail if the
// temporary name is a symbolic link.
base::Status WriteBridgeFile(const std::string& path, const std::string& url, const std::string& token, int port) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(fmt::format("failed to write {}: {}", path, std::strerror(errno)));
  // An older file may have been created with wider bits.
  ::fchmod(fd, 0600);
  base::Json j = {{"url", url}, {"token", token}, {"port", port}, {"pid", static_cast<int>(::getpid())}};
  std::string text = base::Dump(j, {.indent = 2}) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close() stands first so that it runs even after a short write, which already counts as a
  // failure.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return base::Fail(fmt::format("failed to write {}", path));
  }
  return base::Ok();
}

// Leaves `bind`, `start` and `stop` empty, which the loops over services skip; Start() passes the
// route and folder to the bridge.
BoundService NewFileServerService(std::string route, std::string root) {
  BoundService s;
  s.name = "pelto/shell.FileServer";
  s.route = std::move(route);
  s.root = std::move(root);
  return s;
}

struct Application::State {
  base::Mutex mu;
  base::CondVar cv;
  std::vector<BoundService> services PELTO_GUARDED_BY(mu);
  // Never goes back to false, so a Quit() made before Run() still ends that run.
  bool quit PELTO_GUARDED_BY(mu) = false;
  // Set only once the bridge is up; from then on Start() returns success without doing anything.
  bool started PELTO_GUARDED_BY(mu) = false;
  std::function<void()> shutdown_hook PELTO_GUARDED_BY(mu);
  std::optional<WindowOptions> window PELTO_GUARDED_BY(mu);
  FilesDroppedHandler on_files_dropped PELTO_GUARDED_BY(mu);
  std::once_flag shutdown_once;
};

Application::Application(AppOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  tasks_ = options_.tasks;
  if (tasks_ == nullptr) {
    own_tasks_ = std::make_unique<base::TaskGroup>();
    tasks_ = own_tasks_.get();
  }
  for (auto& s : options_.services) {
    if (s.bind) s.bind(binder_);
  }
  base::MutexLock lock(state_->mu);
  state_->services = std::move(options_.services);
  options_.services.clear();
}

// Cleans up after an application that was started but never run. After a Run() the once flag turns
// this Shutdown() into a no-op.
Application::~Application() {
  Quit();
  bool started = false;
  {
    base::MutexLock lock(state_->mu);
    started = state_->started;
  }
  if (started) Shutdown();
}

// The methods are bound here, but the route and start function are read by Start(), so they count
// only for a service added before it.
void Application::RegisterService(BoundService service) {
  if (service.bind) service.bind(binder_);
  base::MutexLock lock(state_->mu);
  state_->services.push_back(std::move(service));
}

void Application::EmitEvent(const std::string& name, const base::Json& data) { events_.Emit(name, data); }

void Application::Emit(std::string_view name, std::string_view payload_json) { events_.EmitText(name, payload_json); }

void Application::OnShutdown(std::function<void()> hook) {
  base::MutexLock lock(state_->mu);
  state_->shutdown_hook = std::move(hook);
}

void Application::NewWebviewWindow(WindowOptions options, FilesDroppedHandler on_files_dropped) {
  base::MutexLock lock(state_->mu);
  state_->window = std::move(options);
  state_->on_files_dropped = std::move(on_files_dropped);
}

void Application::DispatchFilesDropped(FilesDroppedEvent event) {
  FilesDroppedHandler handler;
  {
    base::MutexLock lock(state_->mu);
    // Copied so that the handler can be replaced while a drop is running; the task keeps its own
    // copy along with the event.
    handler = state_->on_files_dropped;
  }
  if (!handler) return;
  tasks_->Go("files dropped", [handler, event = std::move(event)](const base::Ctx& ctx) { handler(ctx, event); });
}

std::string Application::Url() const {
  if (!bridge_) return "";
  std::string path = "/";
  {
    base::MutexLock lock(state_->mu);
    if (state_->window) path = state_->window->url;
  }
  return bridge_->PageUrl(path);
}
std::string Application::Token() const { return bridge_ ? bridge_->token() : ""; }

base::Status Application::Start() {
  std::vector<FileRoute> routes;
  std::vector<std::function<base::Status()>> starts;
  {
    // The start functions are copied and run after the lock is released, so one that calls back
    // into the application does not wait on a lock its own thread holds.
    base::MutexLock lock(state_->mu);
    if (state_->started) return base::Ok();
    for (const auto& s : state_->services) {
      if (!s.route.empty()) routes.push_back({.route = s.route, .root = s.root});
      if (s.start) starts.push_back(s.start);
    }
  }
  // Services start in list order and before the bridge, so no page call arrives ahead of them; the
  // first error ends Start().
  for (auto& start : starts) PELTO_TRY(start());
  std::string address = options_.address;
  if (address.empty()) {
    if (const char* env = std::getenv(std::string(kAddressVariable).c_str())) address = env;
  }
  // Stored before it is started, so after a failed start Shutdown() still finds it and stops it.
  bridge_ = std::make_unique<Bridge>(binder_, events_,
                                     BridgeOptions{.address = address,
                                                   .assets = options_.assets ? options_.assets : &EmbeddedPage(),
                                                   .file_routes = routes});
  PELTO_TRY(bridge_->Start());
  {
    base::MutexLock lock(state_->mu);
    state_->started = true;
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
      // A failed write is only a warning. Clearing the path keeps Shutdown() from deleting a file
      // this run did not write.
      bridge_file_.clear();
    }
  }
  std::fprintf(stdout, "%s\n", url.c_str());
  // Output to a pipe is buffered in blocks; without the flush a waiting reader might not see the
  // address while the program runs.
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
    base::MutexLock lock(state_->mu);
    window = state_->window;
  }
  // Available() is asked last, so a run made headless by option or environment never reaches it.
  if (window && !options_.headless && !HeadlessByEnvironment() && window::Available()) {
    window::Loop loop;
    loop.on_drop = [this](FilesDroppedEvent e) { DispatchFilesDropped(std::move(e)); };
    loop.on_closed = [this] {
      if (options_.quit_after_last_window) Quit();
    };
    loop.quit_requested = [this] {
      base::MutexLock lock(state_->mu);
      return state_->quit;
    };
    status = window::Run(*window, Url(), std::move(loop));
  } else {
    State& state = *state_;
    base::MutexLock lock(state.mu);
    // The predicate is checked before sleeping, so a Quit() that came earlier returns at once.
    state.cv.wait(lock, [&]() PELTO_REQUIRES(state.mu) { return state.quit; });
  }
  Shutdown();
  return status;
}

// The flag changes under the lock before the notify, so a waiter cannot miss it between its check
// and its sleep. Both loops are told, since this method does not know which one is running.
void Application::Quit() {
  {
    base::MutexLock lock(state_->mu);
    state_->quit = true;
  }
  state_->cv.notify_all();
  window::Quit();
}

void Application::Shutdown() {
  std::call_once(state_->shutdown_once, [this] {
    // No page call may start while the cleanups release what calls use.
    if (bridge_) bridge_->Stop();
    tasks_->Cancel();
    // Join() returns the names of tasks still running after the wait; they are logged and the
    // cleanup goes on without them.
    if (auto left = tasks_->Join(options_.shutdown_wait); !left.empty()) {
      logger::Warn("⚠️  Background tasks still running at shutdown", {{"tasks", fmt::format("{}", fmt::join(left, ", "))}});
    }
    std::function<void()> hook;
    std::vector<std::function<void()>> stops;
    {
      base::MutexLock lock(state_->mu);
      hook = state_->shutdown_hook;
      for (const auto& s : state_->services) {
        if (s.stop) stops.push_back(s.stop);
      }
    }
    if (hook) hook();
    // Stop functions run in the order the services were added, not in reverse.
    for (auto& stop : stops) stop();
    if (!bridge_file_.empty()) ::unlink(bridge_file_.c_str());
  });
}

}  // namespace pelto::shell
