/*
 * Runs real shell commands and a fake desktop opener through the Service and checks the results,
 * the JSON the page receives and what happens to the processes. Foreground commands are judged by
 * their result record, background ones through the id that later calls use to query or kill them.
 * Commands signal their progress through files in a temporary directory, and the tests poll those
 * files or the process table instead of relying on fixed delays. The opener tests put a script
 * first on PATH that writes down its arguments.
 */
#include <signal.h>
#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "base/ctx.h"
#include "localfs/service.h"
#include "localfs/testing/faulty_fs.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::localfs {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::StartsWith;
using testing::JsonText;

const base::Ctx kCtx = base::Ctx::Background();

std::string Slurp(const fs::path& p) {
  // A file that does not exist reads as an empty string, which lets callers poll for it before it
  // has been created.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Waits for `done` to hold, up to a generous limit; false when it never did.
template <typename F>
bool Eventually(F done) {
  // The sleep is the loop's step, so the condition is tested once before any waiting.
  for (auto give_up = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < give_up;
       std::this_thread::sleep_for(10ms)) {
    if (done()) return true;
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// The pid a command wrote to `path`, once it is there.
pid_t PidFrom(const fs::path& path) {
  std::string text;
  EXPECT_TRUE(Eventually([&] {
    text = Slurp(path);
    // The shell creates the file before echo writes to it, so an existing file may still be empty.
    // The newline shows that the whole number is there.
    return !text.empty() && text.back() == '\n';
  }));
  return static_cast<pid_t>(std::stol(text));
}

// True once the process has no stat entry or is a zombie, which is dead but not yet reaped by its
// parent. The state letter is two places after the closing parenthesis, as in "123 (sleep) Z"; the
// search runs from the end because the program name may itself contain parentheses.
bool Gone(pid_t pid) {
  return Eventually([pid] {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z';
  });
}

TEST(RunCommandTest, Foreground) {
  // Error output is merged into the output, and both text fields carry the same bytes. The signal
  // case expects 143, which is 128 plus SIGTERM's 15; its raw string needs the j delimiter because
  // the text contains a parenthesis followed by a quote. The cat case would hang if the command
  // inherited an open standard input.
  struct Case {
    const char* name;
    const char* command;
    std::string json;  // the result as the page receives it
  } cases[] = {
      {"status 3 with output", "echo out; echo err >&2; exit 3",
       R"({"success":false,"output":"out\nerr\n","stdout":"out\nerr\n","exit_code":3,"error":"exit status 3"})"},
      {"status 0 has no exit code", "printf 'a b'", R"({"success":true,"output":"a b","stdout":"a b"})"},
      {"no output", "true", R"({"success":true})"},
      {"ended by a signal", "kill -TERM $$",
       R"j({"success":false,"exit_code":143,"error":"killed by signal 15 (SIGTERM)"})j"},
      {"standard input is empty", "cat; echo done", R"({"success":true,"output":"done\n","stdout":"done\n"})"},
  };
  Service svc;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = svc.RunCommand(kCtx, {.command = c.command});
    // Even for exit status 3 the failure is reported inside the record.
    EXPECT_FALSE(r.error);  // a foreground command never fails the call
    EXPECT_EQ(JsonText(r.value), c.json);
  }
}

TEST(RunCommandTest, CancelledForegroundCallKillsItsGroup) {
  testkit::TempDir dir("localfs-cmd");
  const fs::path pidfile = dir / "pid";
  auto [ctx, cancel] = base::WithCancel(kCtx);
  Service svc;
  // RunCommand blocks until the command ends, so it runs on another thread while this one cancels
  // it. The lambda keeps its own copy of the context.
  auto call = std::async(std::launch::async, [&, ctx = ctx] {
    // The shell starts sleep as a child, writes the child's pid and waits, so there are two
    // processes in the group to end.
    return svc.RunCommand(ctx, {.command = fmt::format("sleep 30 & echo $! > '{}'; wait", pidfile.string())});
  });
  // Cancelling before the pid is known could stop the shell before it had started sleep, and the
  // group kill would go untested.
  pid_t sleeper = PidFrom(pidfile);
  cancel();
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  auto r = call.get();
  EXPECT_FALSE(r.value.success);
  // The shell dies by a signal here, but RunCommand looks at the interruption first, so the
  // cancellation is what gets reported.
  EXPECT_EQ(r.value.error, "context canceled");
  EXPECT_TRUE(Gone(sleeper));
}

TEST(BackgroundShellTest, RunsOnThenEnds) {
  testkit::TempDir dir("localfs-cmd");
  // The command loops until this file appears, which leaves it to the test when the command ends.
  const fs::path stop = dir / "stop";
  Service svc;
  auto started = svc.RunCommand(
      kCtx, {.command = fmt::format("while [ ! -e '{}' ]; do sleep 0.02; done", stop.string()), .run_in_background = true});
  ASSERT_FALSE(started.error);
  EXPECT_TRUE(started.value.success);
  const std::string id = started.value.shell_id;
  EXPECT_THAT(id, StartsWith("shell_"));
  EXPECT_EQ(JsonText(started.value), fmt::format(R"({{"success":true,"shell_id":"{}"}})", id));

  // The call has returned and the command still runs.
  auto running = svc.GetCommandOutput(kCtx, {.shell_id = id});
  ASSERT_FALSE(running.error);
  // The output fields are empty because a background command's output is discarded when it is
  // started.
  EXPECT_EQ(JsonText(running.value), R"({"success":true,"output":"","stdout":"","stderr":"","running":true})");

  // The temporary stream closes at the end of the statement; the command only looks for the file's
  // existence.
  std::ofstream(stop).put('x');
  EXPECT_TRUE(Eventually([&] { return !svc.GetCommandOutput(kCtx, {.shell_id = id}).value.running; }));
  // An ended command stays listed until it is killed; the kill then just removes it.
  EXPECT_TRUE(svc.GetCommandOutput(kCtx, {.shell_id = id}).value.success);
  auto killed = svc.KillCommand(kCtx, {.shell_id = id});
  EXPECT_FALSE(killed.error);
  EXPECT_EQ(JsonText(killed.value), R"({"success":true})");
  EXPECT_EQ(svc.GetCommandOutput(kCtx, {.shell_id = id}).error->message(), "shell command not found");
}

TEST(BackgroundShellTest, KillEndsTheWholeGroup) {
  testkit::TempDir dir("localfs-cmd");
  const fs::path pidfile = dir / "pid";
  Service svc;
  auto started =
      svc.RunCommand(kCtx, {.command = fmt::format("sleep 30 & echo $! > '{}'; wait", pidfile.string()),
                            .run_in_background = true});
  ASSERT_FALSE(started.error);
  // Waiting for the pid makes sure that sleep is running before the kill, so its end can be put
  // down to the group signal.
  pid_t sleeper = PidFrom(pidfile);

  auto killed = svc.KillCommand(kCtx, {.shell_id = started.value.shell_id});
  EXPECT_FALSE(killed.error);
  EXPECT_TRUE(killed.value.success);
  EXPECT_TRUE(Gone(sleeper));  // the program the command started, not only the shell

  // The first kill removed the entry, so the id is now as unknown as one never issued.
  auto again = svc.KillCommand(kCtx, {.shell_id = started.value.shell_id});
  ASSERT_TRUE(again.error);
  EXPECT_EQ(again.error->message(), "shell command not found");
  EXPECT_EQ(JsonText(again.value), R"({"success":false,"error":"shell command not found"})");
}

TEST(BackgroundShellTest, IdsBelongToTheirInstance) {
  Service one, other;
  auto started = one.RunCommand(kCtx, {.command = "sleep 30", .run_in_background = true});
  ASSERT_FALSE(started.error);
  const std::string id = started.value.shell_id;
  // An id that is live in another Service, one that was never issued, and an empty one must all
  // get the same answer.
  for (const std::string& unknown : {id, std::string("shell_1"), std::string()}) {
    SCOPED_TRACE(unknown);
    auto out = other.GetCommandOutput(kCtx, {.shell_id = unknown});
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), "shell command not found");
    EXPECT_EQ(JsonText(out.value),
              R"({"success":false,"output":"","stdout":"","stderr":"","running":false,"error":"shell command not found"})");
    auto kill = other.KillCommand(kCtx, {.shell_id = unknown});
    ASSERT_TRUE(kill.error);
    EXPECT_EQ(kill.error->message(), "shell command not found");
  }
  // The failed kill on the other instance has left this command running.
  EXPECT_TRUE(one.GetCommandOutput(kCtx, {.shell_id = id}).value.running);
  // Ends the sleep, which would otherwise go on for up to 30 seconds.
  EXPECT_FALSE(one.KillCommand(kCtx, {.shell_id = id}).error);
}

TEST(BackgroundShellTest, StartsWithinOneClockReadingGetDistinctIds) {
  // The clock stands at 1000 nanoseconds. The first start takes 1000, being above the initial 0;
  // the second reads 1000 again, which is not above the last number, and so takes 1001.
  struct StoppedClock final : base::TimeSource {
    base::WallTime Now() const override { return base::WallTime(std::chrono::nanoseconds(1'000)); }
    base::Status Sleep(const base::Ctx&, base::Duration) const override { return base::Ok(); }
  } clock;
  // The options hold a pointer to the clock, so the clock is declared first and outlives the
  // Service.
  Service svc(ServiceOptions{.clock = &clock});
  auto a = svc.RunCommand(kCtx, {.command = "true", .run_in_background = true});
  auto b = svc.RunCommand(kCtx, {.command = "true", .run_in_background = true});
  EXPECT_EQ(a.value.shell_id, "shell_1000");
  EXPECT_EQ(b.value.shell_id, "shell_1001");
}

// A stand-in for the desktop's opener, first on PATH: it records its arguments, one per
// line, and exits with the status the test asks for.
class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path script = dir_ / "bin" / "xdg-open";
    fs::create_directories(script.parent_path());
    // The temporary stream is closed when the statement ends, which matters because Linux refuses
    // to execute a file still open for writing.
    std::ofstream(script) << "#!/bin/sh\n"
                             "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$FAKE_OPEN_LOG\"\n"
                             "exit \"${FAKE_OPEN_EXIT:-0}\"\n";
    // A newly written file has no execute permission, without which it could not be run as a
    // program.
    fs::permissions(script, fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    // The old PATH stays behind the script's directory so that other programs are still found. The
    // exit variable is given no value, so the script falls back to status 0.
    env_.emplace(std::vector<std::pair<std::string, testkit::ScopedEnv::Value>>{
        {"PATH", script.parent_path().string() + ":" + (path != nullptr ? path : "")},
        {"FAKE_OPEN_LOG", (dir_ / "args").string()},
        {"FAKE_OPEN_EXIT", std::nullopt}});
  }
  // The script truncates its log on each run, so this shows the latest launch only.
  std::string Args() const { return Slurp(dir_ / "args"); }

  // Declared before the environment, which SetUp fills with paths inside this directory and which
  // is destroyed first.
  testkit::TempDir dir_{"localfs-open"};
  std::optional<testkit::ScopedEnv> env_;
};

TEST_F(LauncherTest, PathArrivesAsOneArgument) {
  Service svc;
  // Spaces, quotes, separators and command substitutions would split the path or run something if
  // a shell ever parsed it. One unchanged line in the log shows that it came through as a single
  // argument.
  const std::string nasty = (dir_ / "my file 'quoted' \"double\"; $(touch pwned) `touch pwned2` &.txt").string();
  ASSERT_TRUE(svc.OpenFile(kCtx, {.path = nasty}));
  EXPECT_EQ(Args(), nasty + "\n");
  ASSERT_TRUE(svc.OpenFolder(kCtx, {.path = "/some folder/with space"}));
  EXPECT_EQ(Args(), "/some folder/with space\n");
  // A leading dash is passed on as it is, with nothing put in front of it.
  ASSERT_TRUE(svc.OpenFileOrFolder(kCtx, "-not-an-option", true));
  EXPECT_EQ(Args(), "-not-an-option\n");
  ASSERT_TRUE(svc.OpenFileOrFolder(kCtx, "plain.txt", false));
  EXPECT_EQ(Args(), "plain.txt\n");
  // The touch commands name relative files, so the working directory is checked as well as the
  // temporary one.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(dir_ / "pwned"));
}

TEST_F(LauncherTest, FailuresAreTheCallsError) {
  // Set after SetUp, this makes the fake opener exit with 4, and the message puts the launcher's
  // name before that status.
  testkit::ScopedEnv exit_status("FAKE_OPEN_EXIT", "4");
  Service svc;
  auto file = svc.OpenFile(kCtx, {.path = "x.txt"});
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "xdg-open: exit status 4");
  EXPECT_FALSE(svc.OpenFileOrFolder(kCtx, "dir", true));

  // Here the launcher cannot even be started, which gives a different message from a bad exit
  // status. Only its beginning is compared, since the rest is the underlying reason.
  Service missing(ServiceOptions{.launcher = "no-such-opener-here"});
  auto r = missing.OpenFolder(kCtx, {.path = "x"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to start no-such-opener-here: "));
}

}  // namespace
}  // namespace pelto::localfs
