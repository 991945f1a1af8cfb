/*
 * Starts a program in its own process group and looks after it from one I/O thread per child.
 * Child::Start prepares pipes and spawn actions, then hands a heap-held State to that thread,
 * whose Loop polls for wake-ups, exit, input and output. Stop and context cancellation only raise
 * a request and write to an eventfd; the loop does the signalling. Once the leader has exited and
 * its output has drained, Finish reaps it, fills in the exit status and publishes the result under
 * the mutex. Wait and WaitFor sleep until then. The functions at the end look programs up on a
 * search path.
 */
#include "base/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "base/task.h"
#include "base/unique_fd.h"

extern char** environ;

namespace pelto::base {

ProcessOutput ProcessOutput::File(std::string path) {
  ProcessOutput o(Kind::kFile);
  o.path_ = std::move(path);
  return o;
}

ProcessOutput ProcessOutput::Stream(std::function<void(std::string_view)> on_chunk) {
  ProcessOutput o(Kind::kStream);
  o.on_chunk_ = std::move(on_chunk);
  return o;
}

// The interruption is tested first because a stopped program usually dies from a signal as well,
// and the caller should see the cancellation or time limit as the cause. An exit code of 3 gives
// "tool: exit status 3".
Status ProcessResult::Check(std::string_view program) const {
  if (interrupted) return Fail(Errorf("{}: {}", program, *interrupted));
  if (signal != 0) return Fail(fmt::format("{}: killed by signal {}", program, signal));
  if (exit_code != 0) return Fail(fmt::format("{}: exit status {}", program, exit_code));
  return Ok();
}

namespace {

// After the program has ended, output still arriving is read until the pipes close or stay
// quiet this long: a process that left the group (setsid) may hold them open for ever.
constexpr int kDrainQuietMs = 500;

using Fd = UniqueFd;

// Returns -1 when the system call is unavailable or fails; Loop then looks for the exit every 10
// ms instead.
int OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// WNOWAIT leaves the zombie in place, so the pid stays reserved until Finish reaps it. With
// WNOHANG and no exit yet, waitid succeeds and si_pid stays 0. An error counts as exited, so that
// the loop does not wait for a child it cannot observe.
bool LeaderExited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid;
}

std::string ErrnoText(int err) { return std::strerror(err); }

}  // namespace

// Lives on the heap because the I/O thread and the cancel callback keep a raw pointer to it, which
// must stay valid when the Child is moved.
struct Child::State {
  std::string program;
  ProcessOptions options;
  pid_t pid = -1;
  Fd pidfd;
  Fd wake;  // eventfd: cancellation and Stop() wake the I/O loop through it
  Fd input, output, error_output;
  Ctx ctx = Ctx::Background();
  CancelFunc end_limit;
  CancelRegistration on_cancel;
  std::thread io;

  std::mutex mu;
  std::condition_variable finished_cv;
  bool stop_requested = false;  // GUARDED_BY(mu)
  bool reaped = false;          // GUARDED_BY(mu): the pid may be reused once set
  bool finished = false;        // GUARDED_BY(mu)
  ProcessResult result;         // written by the I/O thread; read once `finished`
  bool output_truncated = false;        // I/O thread only
  bool error_output_truncated = false;  // I/O thread only

  // The thread uses the members, so it must end before they are destroyed. It is not joinable when
  // the spawn failed and no thread was started.
  ~State() {
    if (io.joinable()) io.join();
  }

  // Adds one to the eventfd counter, which makes it readable. A write refused because the counter
  // is full can be ignored: the descriptor is readable already.
  void Wake() const {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // The negative pid addresses the whole group, whose id equals the child's pid because Start
  // makes the child its leader. Returns false once reaped is set or when kill fails.
  bool SignalGroup(int sig) {
    std::lock_guard lock(mu);
    if (reaped) return false;
    return ::kill(-pid, sig) == 0;
  }

  // Captured text stops at capture_limit, with a note added after it. With a limit of 10, 8 bytes
  // held and a chunk of 5, two more bytes are kept, then the note follows on a line of its own;
  // later chunks are dropped but still read, so the program does not block on a full pipe.
  void Deliver(const ProcessOutput& to, std::string& captured, bool& truncated, std::string_view chunk) {
    if (to.kind() == ProcessOutput::Kind::kCapture) {
      if (truncated) return;
      const std::size_t limit = options.capture_limit;
      if (captured.size() + chunk.size() <= limit) {
        captured.append(chunk);
        return;
      }
      captured.append(chunk.substr(0, limit - captured.size()));
      if (!captured.empty() && captured.back() != '\n') captured += '\n';
      captured += fmt::format("[output truncated at {} bytes; the rest was dropped]\n", limit);
      truncated = true;
      return;
    }
    // An exception leaving the thread would terminate this process, so it is reported and later
    // chunks are still delivered. The chunk points into ReadFrom's buffer and is valid only during
    // the call.
    try {
      to.on_chunk()(chunk);
    } catch (const std::exception& e) {
      ReportTaskFailure("process output of " + program, e.what());
    } catch (...) {
      ReportTaskFailure("process output of " + program, "unknown exception");
    }
  }

  // Reads what is there; closes the descriptor at the end of the stream.
  void ReadFrom(Fd& fd, const ProcessOutput& to, std::string& captured, bool& truncated) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n > 0) {
        Deliver(to, captured, truncated, std::string_view(buf, static_cast<size_t>(n)));
        // A short read means the pipe was emptied for now; a full buffer may have left more
        // behind, so read again.
        if (static_cast<size_t>(n) < sizeof buf) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // Reached at end of stream or on a read error. Loop sees the closed descriptor and stops
      // polling it.
      fd.Close();
      return;
    }
  }

  void Loop();
  void Finish();
};

void Child::State::Loop() {
  // A reader that closed its standard input early must not end us with SIGPIPE; the
  // signal a failed write raises is directed at this thread and dies with it.
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);

  // The conditional yields a temporary string, which the reference keeps alive until Loop returns.
  const std::string& in_text = options.input ? *options.input : std::string();
  size_t in_offset = 0;
  // Closing at once gives the program an end of file instead of leaving it waiting for input.
  if (input && in_text.empty()) input.Close();

  bool stopping = false;
  bool leader_exited = false;
  TimePoint kill_at = TimePoint::max();  // when SIGKILL follows the stop signal
  for (;;) {
    if (leader_exited && !output && !error_output) break;

    pollfd fds[5];
    nfds_t n = 0;
    auto add = [&](int fd, short events) {
      // revents starts at 0, so a poll interrupted by a signal leaves no descriptor looking ready.
      fds[n] = pollfd{.fd = fd, .events = events, .revents = 0};
      return static_cast<int>(n++);
    };
    int i_wake = add(wake.get(), POLLIN);
    int i_pid = !leader_exited && pidfd ? add(pidfd.get(), POLLIN) : -1;
    int i_in = input ? add(input.get(), POLLOUT) : -1;
    int i_out = output ? add(output.get(), POLLIN) : -1;
    int i_err = error_output ? add(error_output.get(), POLLIN) : -1;

    int timeout = -1;
    if (leader_exited) {
      timeout = kDrainQuietMs;
    } else if (!pidfd) {
      timeout = 10;  // no process descriptor on this kernel: look for the exit now and then
    }
    if (kill_at != TimePoint::max()) {
      // Rounds up: with 0.4 ms left, rounding down would give a timeout of 0 and spin until the
      // deadline. The sooner timeout wins, so 3 ms to the kill beats the 10 ms exit check.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(kill_at - Clock::now()).count();
      int until_kill = static_cast<int>(std::max<long long>(0, left));
      timeout = timeout < 0 ? until_kill : std::min(timeout, until_kill);
    }

    int ready = ::poll(fds, n, timeout);
    if (ready < 0 && errno != EINTR) break;

    if (ready > 0 && (fds[i_wake].revents & POLLIN)) {
      // Reading resets the counter to 0; otherwise every later poll would return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(wake.get(), &count, sizeof count);
    }
    bool stop_now = false;
    {
      std::lock_guard lock(mu);
      stop_now = stop_requested;
    }
    // The stop signal is sent at most once, and not after the leader has exited.
    if (!stopping && !leader_exited && (stop_now || ctx.done())) {
      stopping = true;
      // The context's own error takes precedence, so an expired limit is not reported as a plain
      // cancellation.
      result.interrupted = ctx.done() ? *ctx.err() : Error(kErrCanceled);
      SignalGroup(options.stop_signal);
      if (options.stop_signal != SIGKILL) kill_at = Clock::now() + options.stop_grace;
    }
    if (Clock::now() >= kill_at) {
      SignalGroup(SIGKILL);
      // Clearing the deadline keeps SIGKILL from being sent again on each pass.
      kill_at = TimePoint::max();
    }

    if (!leader_exited) {
      // A process descriptor becomes readable when the process exits.
      bool exited = i_pid >= 0 ? (ready > 0 && fds[i_pid].revents != 0) : LeaderExited(pid);
      if (exited) {
        leader_exited = true;
        kill_at = TimePoint::max();
        // The leader is a zombie until reaped, so the group id cannot have been reused.
        if (!options.keep_group_after_exit) SignalGroup(SIGKILL);
        // Without this, a ready of 0 left from the 10 ms poll would meet the quiet test below and
        // end the loop before the remaining output was read.
        continue;  // drain with the quiet limit from now on
      }
    }

    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (fds[i_in].revents & POLLOUT) {
        // The pipe may take only part of the text. If it accepts 65536 of 100000 bytes, the next
        // pass starts at that offset with 34464 left. EAGAIN and EINTR just mean trying again
        // later.
        ssize_t w = ::write(input.get(), in_text.data() + in_offset, in_text.size() - in_offset);
        if (w > 0) in_offset += static_cast<size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_offset == in_text.size()) input.Close();
      } else {
        input.Close();  // the reader is gone
      }
    }
    if (i_out >= 0 && fds[i_out].revents != 0) ReadFrom(output, options.output, result.output, output_truncated);
    if (i_err >= 0 && fds[i_err].revents != 0) {
      ReadFrom(error_output, options.error_output, result.error_output, error_output_truncated);
    }

    if (leader_exited && ready == 0) break;  // quiet for kDrainQuietMs: stop waiting
  }
  Finish();
}

// Runs on the I/O thread as its last step. The result must be complete before finished is set,
// because waiters read it from that moment.
void Child::State::Finish() {
  input.Close();
  output.Close();
  error_output.Close();
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid, &status, 0);
  } while (got < 0 && errno == EINTR);
  {
    std::lock_guard lock(mu);
    reaped = true;
  }
  if (got == pid) {
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  }
  // The callback and the time limit are released before waiters are told, so neither outlasts the
  // finished child.
  on_cancel.Reset();
  if (end_limit) end_limit();
  {
    std::lock_guard lock(mu);
    finished = true;
  }
  // Notifying after the unlock is fine: State cannot be destroyed before its destructor has joined
  // this thread.
  finished_cv.notify_all();
}

Result<Child> Child::Start(const Ctx& ctx, ProcessOptions options) {
  if (options.args.empty()) return Fail("no program to start");
  if (auto done = ctx.err()) return Fail(Errorf("{}: {}", options.args[0], *done));

  auto s = std::make_unique<State>();
  s->program = options.args[0];

  struct Pipe {
    Fd read, write;
  };
  auto make_pipe = [](Pipe& p) -> Status {
    int fds[2];
    // Close-on-exec keeps these ends out of programs started by other threads. A write end
    // inherited there would hold back the end of the stream.
    if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(fmt::format("failed to create a pipe: {}", ErrnoText(errno)));
    p.read = Fd(fds[0]);
    p.write = Fd(fds[1]);
    return Ok();
  };

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* a;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(a); }
  } actions_guard{&actions};

  Pipe in, out, err;
  if (options.input) {
    PELTO_TRY(make_pipe(in));
    // The duplicate made by dup2 does not carry close-on-exec, so descriptor 0 survives the exec
    // while the original pipe ends do not.
    posix_spawn_file_actions_adddup2(&actions, in.read.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // Only captured and streamed output needs a pipe and so comes back to Loop; for the other kinds
  // p stays empty.
  auto plan_output = [&](const ProcessOutput& o, int target, Pipe& p) -> Status {
    switch (o.kind()) {
      case ProcessOutput::Kind::kCapture:
      case ProcessOutput::Kind::kStream:
        PELTO_TRY(make_pipe(p));
        posix_spawn_file_actions_adddup2(&actions, p.write.get(), target);
        break;
      case ProcessOutput::Kind::kDiscard:
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        break;
      case ProcessOutput::Kind::kFile:
        // The file is opened on the child's side and emptied if it exists. Mode 0600 applies only
        // when it is created.
        posix_spawn_file_actions_addopen(&actions, target, o.path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        break;
      case ProcessOutput::Kind::kInherit:
        break;
      case ProcessOutput::Kind::kMerge:
        if (target == 2) posix_spawn_file_actions_adddup2(&actions, 1, 2);
        break;
    }
    return Ok();
  };
  // Actions run in the order they are added. Standard output must be planned first, because a
  // merged standard error copies whatever descriptor 1 refers to by then.
  PELTO_TRY(plan_output(options.output, 1, out));
  PELTO_TRY(plan_output(options.error_output, 2, err));
  // Added after the opens, so a relative output path is resolved against this process's directory,
  // not options.dir.
  if (!options.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.dir.c_str());

  // Its own group, so that the program and everything it starts are stopped together;
  // signals as a fresh program expects them, whatever this process blocks or ignores.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct AttrGuard {
    posix_spawnattr_t* a;
    ~AttrGuard() { posix_spawnattr_destroy(a); }
  } attr_guard{&attr};
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 means a new group whose id is the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The system does not let the disposition of SIGKILL or SIGSTOP be changed.
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);

  // The pointers refer to strings inside options, which may be moved only after the spawn. Both
  // arrays end in a null pointer; an env that is set but empty gives the program an empty
  // environment.
  std::vector<char*> argv;
  for (auto& a : options.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    for (auto& e : *options.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char** env = options.env ? envp.data() : environ;

  const bool search = s->program.find('/') == std::string::npos;
  int rc = search ? posix_spawnp(&s->pid, argv[0], &actions, &attr, argv.data(), env)
                  : posix_spawn(&s->pid, argv[0], &actions, &attr, argv.data(), env);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Fail(fmt::format("failed to start {}: {}", s->program, ErrnoText(rc)));

  // The child holds its own copies now.
  in.read.Close();
  // A write end kept open here would prevent the reader from ever seeing the end of the stream.
  out.write.Close();
  err.write.Close();
  for (Fd* fd : {&in.write, &out.read, &err.read}) {
    // Loop must not block in one read or write while others wait. The flag belongs to this side's
    // end; the program's own end stays blocking.
    if (*fd) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
  }
  s->input = std::move(in.write);
  s->output = std::move(out.read);
  s->error_output = std::move(err.read);
  s->pidfd = Fd(OpenPidFd(s->pid));
  s->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  s->options = std::move(options);

  // A limit of zero or less means none, and then end_limit stays empty.
  if (s->options.limit > Duration::zero()) {
    std::tie(s->ctx, s->end_limit) = WithTimeout(ctx, s->options.limit);
  } else {
    s->ctx = ctx;
  }
  State* raw = s.get();
  // Registered before the thread starts, because Finish resets on_cancel from that thread.
  s->on_cancel = s->ctx.OnCancel([raw] { raw->Wake(); });
  s->io = std::thread([raw] {
    NameThisThread("child output");
    raw->Loop();
  });
  return Child(std::move(s));
}

Child::Child(std::unique_ptr<State> s) : state_(std::move(s)) {}
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The replaced State joins its thread when destroyed, so the assignment waits for the old
    // program to end.
    if (state_) Stop();
    state_ = std::move(other.state_);
  }
  return *this;
}

// Blocks until the program has been stopped and reaped. A moved-from Child has no state and
// returns at once.
Child::~Child() {
  if (!state_) return;
  Stop();
  Wait();
}

int Child::pid() const { return state_->pid; }

bool Child::Signal(int sig) const { return state_->SignalGroup(sig); }

// Only asks, and does not wait; repeated calls are harmless. The flag is set before the wake-up so
// that the loop finds it when it looks.
void Child::Stop() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->finished) return;
    state_->stop_requested = true;
  }
  state_->Wake();
}

// May be called repeatedly. The reference points into State, so it must not be used after the
// Child is gone.
const ProcessResult& Child::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->finished_cv.wait(lock, [&] { return state_->finished; });
  return state_->result;
}

// An empty answer means the time ran out; the program keeps running.
std::optional<ProcessResult> Child::WaitFor(Duration d) const {
  std::unique_lock lock(state_->mu);
  if (!state_->finished_cv.wait_for(lock, d, [&] { return state_->finished; })) return std::nullopt;
  return state_->result;
}

Result<ProcessResult> RunProcess(const Ctx& ctx, ProcessOptions options) {
  PELTO_ASSIGN_OR_RETURN(Child child, Child::Start(ctx, std::move(options)));
  // The result is copied out before child is destroyed.
  return child.Wait();
}

namespace {
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  // Directories can also pass the X_OK test, hence the check for a regular file.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

// Only absolute paths are accepted. For "ls" in "bin::/usr/bin:/bin", the relative and empty
// entries are skipped, then /usr/bin/ls and /bin/ls are tried in that order.
std::optional<std::string> FindProgram(std::string_view program, std::string_view search_path) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    if (program.front() != '/' || !IsExecutableFile(path)) return std::nullopt;
    return path;
  }
  std::string_view rest = search_path;
  while (!rest.empty()) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, program);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

// Unlike FindProgram, accepts a relative path with a slash, tested against the current directory.
// A bare name is not found when PATH is unset.
bool ProgramExists(std::string_view program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string_view::npos) return ::access(std::string(program).c_str(), X_OK) == 0;
  const char* path = std::getenv("PATH");
  return path != nullptr && FindProgram(program, path).has_value();
}

}  // namespace pelto::base
