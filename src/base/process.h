// Child processes.
//
// A program is started from an argument vector (never through a shell; a caller that
// means to run a shell command passes {"/bin/sh", "-c", command} itself) in a process
// group of its own. Its standard input is the given text or /dev/null; each output is
// captured, streamed to a callback, written to a file, discarded or inherited. When the
// context ends or the time limit passes, the whole group gets the stop signal (and
// SIGKILL after the grace period); when the program itself ends, whatever it left
// running in its group is killed too, so no orphan keeps writing after Wait() returns
// (unless the options keep the group).
//
//   auto r = base::RunProcess(ctx, {.args = {"tesseract", image, "-"}, .limit = 30s});
//   if (!r) return r.error();          // could not start
//   PELTO_TRY(r->Check());             // non-zero exit, signal or interruption
//   use(r->output);
//
// A Child may be waited for and signalled from any thread; stream callbacks run on its
// own I/O thread and must not block for long.
#pragma once

#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::base {

// The most bytes kept of each captured output by default (16 MiB). What comes after is
// read and dropped, and one marker line takes its place:
// "[output truncated at 16777216 bytes; the rest was dropped]".
inline constexpr std::size_t kMaxCapturedOutput = 16u << 20;

// Where one of the program's outputs goes.
class ProcessOutput {
 public:
  enum class Kind { kCapture, kDiscard, kInherit, kFile, kStream, kMerge };

  static ProcessOutput Capture() { return ProcessOutput(Kind::kCapture); }
  static ProcessOutput Discard() { return ProcessOutput(Kind::kDiscard); }
  // Shares this process's own descriptor.
  static ProcessOutput Inherit() { return ProcessOutput(Kind::kInherit); }
  // Created (mode 0600) or truncated.
  static ProcessOutput File(std::string path);
  // Each chunk as it arrives, on the child's I/O thread.
  static ProcessOutput Stream(std::function<void(std::string_view)> on_chunk);
  // For the error output only: into the same place as standard output, so that the two
  // interleave in the order the program wrote them.
  static ProcessOutput SameAsOutput() { return ProcessOutput(Kind::kMerge); }

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::function<void(std::string_view)>& on_chunk() const { return on_chunk_; }

 private:
  explicit ProcessOutput(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::string path_;
  std::function<void(std::string_view)> on_chunk_;
};

struct ProcessOptions {
  // args[0] is the program: a path, or a name looked up on PATH.
  std::vector<std::string> args{};
  // The whole environment ("NAME=value"); this process's own when absent.
  std::optional<std::vector<std::string>> env{};
  // Working folder; this process's own when empty.
  std::string dir{};
  // Standard input; /dev/null when absent.
  std::optional<std::string> input{};
  ProcessOutput output = ProcessOutput::Capture();
  ProcessOutput error_output = ProcessOutput::Capture();
  // The most bytes kept of each captured output; the rest is dropped as described at
  // kMaxCapturedOutput. A program that writes for ever still runs until its context or
  // limit ends it, but its output no longer grows.
  std::size_t capture_limit = kMaxCapturedOutput;
  // Ends the program once this has passed (none when zero).
  Duration limit{};
  // Sent to the group when the context ends, the limit passes or the Child is dropped
  // unfinished; SIGKILL follows after `stop_grace` if the program is still there.
  int stop_signal = SIGKILL;
  Duration stop_grace{};
  // Leaves what the program started in its group running once the program itself has
  // ended (a launcher's application, a background shell's server); the context and
  // Stop() still end the group while the program runs.
  bool keep_group_after_exit = false;
};

struct ProcessResult {
  int exit_code = -1;  // the program's exit status, -1 when a signal ended it
  int signal = 0;      // the signal that ended it, 0 when it exited
  std::string output;        // captured standard output, at most capture_limit bytes and the marker
  std::string error_output;  // captured standard error, the same
  // Why it was stopped when the context ended or the limit passed (the context's error).
  std::optional<Error> interrupted;

  bool Succeeded() const { return exit_code == 0 && !interrupted; }
  // Ok when it exited with status 0; otherwise "<program>: exit status 2",
  // "<program>: killed by signal 9" or the interruption wrapped with the program's name.
  Status Check(std::string_view program) const;
};

class Child {
 public:
  // Starts the program; fails when it cannot be started (not found, not executable, a
  // file output that cannot be opened). `ctx` governs the program's whole life.
  static Result<Child> Start(const Ctx& ctx, ProcessOptions options);

  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Stops the group as cancellation does and waits for it.
  ~Child();

  int pid() const;
  // Sends `sig` to the whole group while the program runs; false once it has ended.
  bool Signal(int sig) const;
  // Stops the group as cancellation does (stop signal, then SIGKILL after the grace).
  void Stop() const;
  // Blocks until the program has ended and its output is read; the same result each call.
  const ProcessResult& Wait() const;
  // The result when the program ends within `d`, nullopt otherwise (it keeps running).
  std::optional<ProcessResult> WaitFor(Duration d) const;

  struct State;

 private:
  explicit Child(std::unique_ptr<State> s);
  std::unique_ptr<State> state_;
};

// Starts the program and waits for it.
Result<ProcessResult> RunProcess(const Ctx& ctx, ProcessOptions options);

// The absolute path of the executable regular file `program` names: itself when it is an
// absolute path, else the first match in the colon-separated `search_path`. Relative
// folders of the search path (".", "") are skipped, so the working folder never supplies
// a program.
std::optional<std::string> FindProgram(std::string_view program, std::string_view search_path);

// True when `program` names an executable file, directly or on the process's PATH.
bool ProgramExists(std::string_view program);

}  // namespace pelto::base
