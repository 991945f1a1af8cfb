/*
 * Runs small real programs (sh, cat, printf, sleep) through RunProcess and Child and checks their
 * status, their captured bytes and the exact error text. Tests that must act while a program is
 * alive use Child::Start and stream its output into a FirstLine, whose promise carries the first
 * printed line from the I/O thread to the test thread. That line is a pid or the word "ready", and
 * the tests read it before they cancel, stop or wait. A FirstLine is declared before the Child
 * that writes to it, so it is destroyed after that Child has finished. Ends() then polls /proc to
 * learn whether a process has gone.
 */
#include "base/process.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace pelto::base {
namespace {

using namespace std::chrono_literals;

// Whether `pid` still runs: SIGKILL takes effect asynchronously, and a killed orphan
// stays a zombie until whoever adopted it reaps it.
bool Running(pid_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state letter follows the command name, which is in parentheses and may itself contain one,
  // hence the search from the end. In "42 (sleep) Z 1" the last ')' is at 9 and the state at 11. A
  // process that is gone has no stat file, so the text is empty and the answer is false.
  auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z' && text[paren + 2] != 'X';
}

// Polls every 5 ms and gives up after 5 s, because the kill and the reaping happen some time after
// the call that caused them.
bool Ends(pid_t pid) {
  for (auto give_up = Clock::now() + 5s; Clock::now() < give_up; std::this_thread::sleep_for(5ms)) {
    if (!Running(pid)) return true;
  }
  return false;
}

// Reads the first line a program prints: the pid of something it started in the background.
struct FirstLine {
  // Set once by the I/O thread and read once by the test: a promise gives out its future a single
  // time, so a test calls either Pid() or line.get_future(), and just once.
  std::promise<std::string> line;
  std::string buffer;
  bool done = false;
  ProcessOutput Sink() {
    return ProcessOutput::Stream([this](std::string_view chunk) {
      // Output after the first line is ignored; a second set_value would throw on the I/O thread.
      if (done) return;
      // A chunk can end anywhere, so the pieces are joined until a newline shows up: "12" and then
      // "34\n" give "1234".
      buffer.append(chunk);
      if (auto eol = buffer.find('\n'); eol != std::string::npos) {
        done = true;
        line.set_value(buffer.substr(0, eol));
      }
    });
  }
  // Blocks for up to 10 s and returns -1 when no full line came, so a program that prints nothing
  // fails the test instead of hanging it.
  pid_t Pid() {
    auto f = line.get_future();
    if (f.wait_for(10s) != std::future_status::ready) return -1;
    return static_cast<pid_t>(std::stoi(f.get()));
  }
};

TEST(ProcessTest, RunsToTheEnd) {
  struct Case {
    const char* name;
    ProcessOptions options;
    int exit_code;
    int signal;
    std::string output;
    std::string error_output;
    std::string check;  // Check()'s text, empty when it passes
  };
  // A mebibyte is far more than a pipe holds by default, so cat blocks on its output unless that
  // is drained while its input is still being fed.
  std::string big(1 << 20, 'x');
  Case cases[] = {
      {"arguments reach the program as given, never through a shell",
       {.args = {"printf", "%s|", "a b", "$HOME", "; echo no", "*"}},
       0, 0, "a b|$HOME|; echo no|*|", "", ""},
      {"standard input is /dev/null when none is given",
       {.args = {"cat"}}, 0, 0, "", "", ""},
      {"standard input given", {.args = {"cat"}, .input = "line one\nline two"},
       0, 0, "line one\nline two", "", ""},
      {"a megabyte in and out does not stall on full pipes", {.args = {"cat"}, .input = big},
       0, 0, big, "", ""},
      {"standard error apart from standard output",
       {.args = {"sh", "-c", "echo out; echo err >&2; exit 3"}},
       3, 0, "out\n", "err\n", "sh: exit status 3"},
      {"ended by a signal", {.args = {"sh", "-c", "kill -TERM $$"}},
       -1, SIGTERM, "", "", "sh: killed by signal 15"},
      {"environment replaced and working folder set",
       {.args = {"sh", "-c", "echo \"$ONLY\" \"${HOME-unset}\"; pwd"}, .env = std::vector<std::string>{"ONLY=this"}, .dir = "/"},
       0, 0, "this unset\n/\n", "", ""},
      {"outputs discarded", {.args = {"sh", "-c", "echo out; echo err >&2"},
                             .output = ProcessOutput::Discard(), .error_output = ProcessOutput::Discard()},
       0, 0, "", "", ""},
      {"standard error into standard output, in the order written",
       {.args = {"sh", "-c", "echo one; echo two >&2; echo three"}, .error_output = ProcessOutput::SameAsOutput()},
       0, 0, "one\ntwo\nthree\n", "", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied first, because the options are moved into RunProcess and Check() has to be given the
    // program's name.
    std::string program = c.options.args[0];
    auto r = RunProcess(Ctx::Background(), std::move(c.options));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code);
    EXPECT_EQ(r->signal, c.signal);
    // Sizes are compared first and the text inside EXPECT_TRUE, so a mismatch in the megabyte case
    // prints at most 200 bytes.
    EXPECT_EQ(r->output.size(), c.output.size());
    EXPECT_TRUE(r->output == c.output) << r->output.substr(0, 200);
    EXPECT_EQ(r->error_output, c.error_output);
    EXPECT_FALSE(r->interrupted);
    auto st = r->Check(program);
    EXPECT_EQ(st ? "" : st.error().message(), c.check);
  }
}

// A program that writes without end keeps at most the capture limit of each output, then
// one marker line; it still runs until its context ends it.
TEST(ProcessTest, CapturedOutputIsCapped) {
  // The marker stands on a line of its own. "abcdef" cut at 4 leaves "abcd" in mid-line, so a
  // newline is put before the marker; "ab\ncd\n" cut at 3 leaves "ab\n", which already ends a
  // line, so none is added. Output of exactly the limit gets no marker.
  struct Case {
    const char* name;
    ProcessOptions options;
    std::string output;
    std::string error_output;
  } cases[] = {
      {"cut inside a line", {.args = {"printf", "abcdef"}, .capture_limit = 4},
       "abcd\n[output truncated at 4 bytes; the rest was dropped]\n", ""},
      {"cut at the end of a line", {.args = {"printf", "ab\ncd\n"}, .capture_limit = 3},
       "ab\n[output truncated at 3 bytes; the rest was dropped]\n", ""},
      {"exactly the limit is kept whole", {.args = {"printf", "abcd"}, .capture_limit = 4}, "abcd", ""},
      {"each output on its own", {.args = {"sh", "-c", "printf 12345; printf xy >&2"}, .capture_limit = 2},
       "12\n[output truncated at 2 bytes; the rest was dropped]\n", "xy"},
      {"merged outputs share one limit",
       {.args = {"sh", "-c", "printf 12; printf 34 >&2"}, .error_output = ProcessOutput::SameAsOutput(), .capture_limit = 3},
       "123\n[output truncated at 3 bytes; the rest was dropped]\n", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunProcess(Ctx::Background(), std::move(c.options));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->output, c.output);
    EXPECT_EQ(r->error_output, c.error_output);
    EXPECT_EQ(r->exit_code, 0);
  }

  // The default limit.
  auto r = RunProcess(Ctx::Background(), {.args = {"head", "-c", std::to_string(kMaxCapturedOutput + 4096), "/dev/zero"}});
  ASSERT_TRUE(r) << r.error().message();
  // /dev/zero yields no newlines, so the cut falls inside a line and the expected marker starts
  // with one.
  const std::string marker = fmt::format("\n[output truncated at {} bytes; the rest was dropped]\n", kMaxCapturedOutput);
  EXPECT_EQ(r->output.size(), kMaxCapturedOutput + marker.size());
  EXPECT_TRUE(r->output.ends_with(marker));
}

TEST(ProcessTest, StartFailuresAreErrors) {
  auto missing = RunProcess(Ctx::Background(), {.args = {"pelto-no-such-program"}});
  ASSERT_FALSE(missing);
  // The failed exec comes back as an error of the call with the system's own text, not as a result
  // with an exit status.
  EXPECT_EQ(missing.error().message(), "failed to start pelto-no-such-program: No such file or directory");

  // This file exists but has no execute bit, which sets the case apart from a missing program.
  auto not_executable = RunProcess(Ctx::Background(), {.args = {"/etc/passwd"}});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error().message(), "failed to start /etc/passwd: Permission denied");

  auto no_folder = RunProcess(Ctx::Background(), {.args = {"true"}, .output = ProcessOutput::File("/nonexistent/dir/out")});
  EXPECT_FALSE(no_folder);

  EXPECT_EQ(RunProcess(Ctx::Background(), {}).error().message(), "no program to start");

  auto [ctx, cancel] = WithCancel(Ctx::Background());
  cancel();
  // A context that has ended before the start gives an error and no result; one that ends later
  // gives a result with `interrupted` set, as the next tests show.
  auto late = RunProcess(ctx, {.args = {"true"}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(kErrCanceled));
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  FirstLine first;
  // The shell prints the pid of its background sleep ($!) and then stays in `wait`, so both
  // processes are alive when the context is cancelled.
  auto child = Child::Start(ctx, {.args = {"sh", "-c", "sleep 30 & echo $!; wait"}, .output = first.Sink()});
  ASSERT_TRUE(child) << child.error().message();
  pid_t grandchild = first.Pid();
  // A pid of -1 has no /proc entry, so Ends() would report success for it without having checked
  // anything.
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(child->WaitFor(50ms)) << "ended before it was cancelled";

  auto started = Clock::now();
  cancel();
  const ProcessResult& r = child->Wait();
  EXPECT_LT(Clock::now() - started, 5s);
  // No stop signal was chosen, so the default SIGKILL is what ends the shell.
  EXPECT_EQ(r.signal, SIGKILL);
  ASSERT_TRUE(r.interrupted);
  EXPECT_TRUE(r.interrupted->Is(kErrCanceled));
  EXPECT_EQ(r.Check("sh").error().message(), "sh: context canceled");
  EXPECT_TRUE(Ends(grandchild)) << "the background sleep outlived its group";
}

TEST(ProcessTest, TimeLimitEndsTheProgram) {
  auto r = RunProcess(Ctx::Background(), {.args = {"sleep", "30"}, .limit = 100ms});
  // Running out of time is no start failure: the call succeeds and the reason is in `interrupted`.
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->interrupted);
  EXPECT_TRUE(r->interrupted->Is(kErrDeadlineExceeded));
  EXPECT_EQ(r->Check("sleep").error().message(), "sleep: context deadline exceeded");
  // Check() puts the program's name in front but wraps the original error, so callers can still
  // test for its kind.
  EXPECT_TRUE(r->Check("sleep").error().Is(kErrDeadlineExceeded));
}

TEST(ProcessTest, WhatTheProgramLeftRunningIsEnded) {
  // The background sleep holds the output pipe open: without the group kill, Wait()
  // would last its 30 s.
  FirstLine first;
  auto started = Clock::now();
  // There is no `wait` here, so the shell exits right after the echo and leaves the sleep behind
  // in its group.
  auto child = Child::Start(Ctx::Background(), {.args = {"sh", "-c", "sleep 30 & echo $!"}, .output = first.Sink()});
  ASSERT_TRUE(child) << child.error().message();
  pid_t leftover = first.Pid();
  const ProcessResult& r = child->Wait();
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(r.exit_code, 0);
  // Killing the leftovers does not count as an interruption; the program ended by itself with
  // status 0.
  EXPECT_FALSE(r.interrupted);
  EXPECT_TRUE(Ends(leftover));
}

TEST(ProcessTest, AKeptGroupOutlivesTheProgram) {
  // A launcher's application must survive the launcher's exit.
  FirstLine first;
  // The sleep's outputs go to /dev/null so that it does not hold the captured pipe open. With the
  // group kept, Wait() would otherwise have to wait for the sleep to close it.
  auto child = Child::Start(Ctx::Background(), {.args = {"sh", "-c", "sleep 30 >/dev/null 2>&1 & echo $!"},
                                                .output = first.Sink(),
                                                .keep_group_after_exit = true});
  ASSERT_TRUE(child) << child.error().message();
  pid_t leftover = first.Pid();
  const ProcessResult& r = child->Wait();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(Running(leftover));
  ::kill(leftover, SIGKILL);
  EXPECT_TRUE(Ends(leftover));
}

TEST(ProcessTest, StopSignalThenKillAfterTheGrace) {
  // A program that ends cleanly on the stop signal reports its own status.
  auto [ctx, cancel] = WithCancel(Ctx::Background());
  FirstLine polite_ready;
  // "ready" is printed after the trap is set, so a signal sent once that line has arrived cannot
  // hit a shell without its handler. The sleep runs in the background because a shell delays a
  // trap until its foreground command ends, whereas `wait` returns at once.
  auto polite = Child::Start(ctx, {.args = {"sh", "-c", "trap 'exit 7' TERM; echo ready; sleep 30 & wait"},
                                   .output = polite_ready.Sink(),
                                   .stop_signal = SIGTERM,
                                   .stop_grace = 10s});
  ASSERT_TRUE(polite) << polite.error().message();
  ASSERT_EQ(polite_ready.line.get_future().get(), "ready");
  cancel();
  EXPECT_EQ(polite->Wait().exit_code, 7);
  // The interruption is recorded even though the program chose its own exit status, so such a run
  // does not count as succeeded.
  EXPECT_TRUE(polite->Wait().interrupted);

  // One that ignores it is killed once the grace has passed.
  FirstLine stubborn_ready;
  // An ignored signal stays ignored in the programs the shell starts, so SIGTERM ends neither the
  // loop nor its sleeps, and just the SIGKILL after 200 ms does.
  auto stubborn = Child::Start(Ctx::Background(), {.args = {"sh", "-c", "trap '' TERM; echo ready; while :; do sleep 1; done"},
                                                   .output = stubborn_ready.Sink(),
                                                   .stop_signal = SIGTERM,
                                                   .stop_grace = 200ms});
  ASSERT_TRUE(stubborn) << stubborn.error().message();
  ASSERT_EQ(stubborn_ready.line.get_future().get(), "ready");
  stubborn->Stop();
  EXPECT_EQ(stubborn->Wait().signal, SIGKILL);
  ASSERT_TRUE(stubborn->Wait().interrupted);
  // Stop() is reported as a cancellation although the context itself, Background(), never ended.
  EXPECT_TRUE(stubborn->Wait().interrupted->Is(kErrCanceled));
}

TEST(ProcessTest, DroppingAChildEndsIt) {
  FirstLine first;
  pid_t pid = -1;
  {
    // $$ is the shell's pid, and exec replaces the shell without changing it, so the printed pid
    // is both the child's and the sleep's.
    auto child = Child::Start(Ctx::Background(), {.args = {"sh", "-c", "echo $$; exec sleep 30"}, .output = first.Sink()});
    ASSERT_TRUE(child) << child.error().message();
    pid = first.Pid();
    EXPECT_EQ(pid, child->pid());
    // Signal 0 delivers nothing and just asks whether the target exists. The Child is dropped at
    // the end of this block while the sleep still has most of its 30 s left.
    EXPECT_TRUE(child->Signal(0));
  }
  EXPECT_TRUE(Ends(pid));
}

TEST(ProcessTest, OutputToAFileAndSignalsAfterTheEnd) {
  // The pid in the name keeps test processes that run at the same time out of each other's folder.
  auto dir = std::filesystem::temp_directory_path() / fmt::format("pelto-process-{}", ::getpid());
  std::filesystem::create_directories(dir);
  auto file = dir / "out.txt";
  auto child = Child::Start(Ctx::Background(), {.args = {"sh", "-c", "echo to the file; echo captured >&2"},
                                                .output = ProcessOutput::File(file.string())});
  ASSERT_TRUE(child) << child.error().message();
  EXPECT_EQ(child->Wait().error_output, "captured\n");
  // What goes to a file is not captured as well, so the result's text stays empty.
  EXPECT_EQ(child->Wait().output, "");
  EXPECT_FALSE(child->Signal(SIGTERM)) << "signalled a process that was already reaped";
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "to the file\n");
  // Masked to the permission bits and compared whole: mode 0600, with nothing for group or others.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::filesystem::remove_all(dir);
}

TEST(ProcessTest, ProgramExists) {
  EXPECT_TRUE(ProgramExists("sh"));
  EXPECT_TRUE(ProgramExists("/bin/sh"));
  EXPECT_FALSE(ProgramExists("pelto-no-such-program"));
  // Being there is not enough: this file is found but cannot be executed.
  EXPECT_FALSE(ProgramExists("/etc/passwd"));
  EXPECT_FALSE(ProgramExists(""));
}

TEST(ProcessTest, FindProgramOverAGivenSearchPath) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / fmt::format("pelto-find-{}", ::getpid());
  fs::remove_all(root);
  // Folders normally carry execute bits, so folder.exe would pass a check that looked at
  // permissions alone.
  for (const char* d : {"first", "second", "second/folder.exe"}) fs::create_directories(root / d);
  // The temporary stream is closed at the end of its statement, so the content is written before
  // the permissions change.
  auto write = [&](const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  };
  const auto exec = fs::perms::owner_all;
  write(root / "first" / "plain.txt", fs::perms::owner_read | fs::perms::owner_write);  // not executable
  write(root / "second" / "plain.txt", exec);
  write(root / "second" / "tool", exec);
  write(root / "first" / "tool", exec);
  const std::string first = (root / "first").string(), second = (root / "second").string();
  // Five entries: the first folder, an empty one from the double colon, "relative/dir", "." and
  // the second folder. A match in the second folder shows that the three between were skipped
  // without ending the search.
  const std::string path = first + "::relative/dir:.:" + second;

  struct Case {
    std::string program, search_path;
    std::optional<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"tool", path, first + "/tool"},                  // the first folder wins
           {"plain.txt", path, second + "/plain.txt"},       // one that cannot run is passed over
           {"folder.exe", path, std::nullopt},               // a folder is no program
           {"tool", "relative/dir:.", std::nullopt},         // relative folders never answer
           {"tool", "", std::nullopt},
           {first + "/tool", "", first + "/tool"},           // an absolute path stands for itself
           {"first/tool", root.string(), std::nullopt},      // a relative path with a slash does not
           {"", path, std::nullopt},
       }) {
    EXPECT_EQ(FindProgram(c.program, c.search_path), c.want) << c.program << " in " << c.search_path;
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace pelto::base
