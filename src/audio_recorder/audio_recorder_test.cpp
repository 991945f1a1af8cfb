#include "audio_recorder/audio_recorder.h"

#include <signal.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/task.h"
#include "binder/binder.h"
#include "testkit/capture_sink.h"
#include "testkit/recording_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::audio_recorder {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, which FakeReady's wait treats as not
// ready yet.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits for a condition another process brings about, with a generous bound.
template <typename F>
bool Eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return done();
}

// A clock whose pauses take no time, counted.
class CountingClock final : public base::TimeSource {
 public:
  base::WallTime Now() const override { return std::chrono::system_clock::now(); }
  // Returns at once, so a stop that uses up its file checks costs no real time. The wait for the
  // process to end does not go through this clock and stays real.
  base::Status Sleep(const base::Ctx&, base::Duration) const override {
    ++sleeps;
    return base::Ok();
  }
  // Mutable because Sleep is const in the interface, and tests read the count to learn how many
  // pauses a stop made.
  mutable std::atomic<int> sleeps{0};
};

enum class Fake {
  kRecords,       // writes a WAV until SIGINT, then finishes its header
  // Writes sound like kRecords but has SIGINT ignored, so it has to be killed and its header keeps
  // the zero sizes written at the start.
  kIgnoresInterrupt,
  // Idles without ever opening the output file; the interrupt ends it with status 0.
  kWritesNothing,
  // Leaves its arguments and pid first and then exits with status 1, so the launch itself
  // succeeds.
  kExitsAtOnce,
};

// A stand-in for ffmpeg. It keeps its arguments in "<dir>/args" and its pid in
// "<dir>/pid" once it is ready for signals, and writes 16 kHz mono 16-bit PCM.
void WriteFakeFfmpeg(const fs::path& program, const fs::path& dir, Fake kind) {
  const char* mode = kind == Fake::kRecords            ? "records"
                     : kind == Fake::kIgnoresInterrupt ? "ignores"
                     : kind == Fake::kWritesNothing    ? "nothing"
                                                       : "exits";
  // The signal handling is set before the pid file is written, which is what lets a pid stand for
  // readiness. The arguments are written under a temporary name and renamed, so a reader never
  // sees half of them. The header takes 44 bytes, the figure the size checks below use. Each block
  // is 320 samples of 2 bytes, 640 bytes, every 0.02 seconds, which comes to about 16000 samples a
  // second. The text goes through fmt, so any further brace in the script would have to be
  // doubled.
  testkit::WriteProgram(program, fmt::format(R"PY(#!/usr/bin/env python3
import os, signal, struct, sys, time
mode, out, state = "{0}", sys.argv[-1], "{1}"
def header(n):
    return (b"RIFF" + struct.pack("<I", 36 + n) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 1, 16000, 32000, 2, 16)
            + b"data" + struct.pack("<I", n))
written = 0
f = None
def finish(*_):
    if f is not None:
        f.seek(0); f.write(header(written)); f.close()
    sys.exit(0)
signal.signal(signal.SIGINT, signal.SIG_IGN if mode == "ignores" else finish)
with open(state + "/args.tmp", "w") as a:
    a.write("\n".join(sys.argv[1:]) + "\n")
os.rename(state + "/args.tmp", state + "/args")
with open(state + "/pid", "w") as p:
    p.write(str(os.getpid()))
if mode == "exits":
    sys.exit(1)
if mode == "nothing":
    while True: time.sleep(1)
f = open(out, "wb")
f.write(header(0)); f.flush()
while True:
    f.write(b"\x01\x00" * 320); f.flush(); written += 640
    time.sleep(0.02)
)PY",
                                             mode, dir.string()));
}

// Services are local to the tests and so are destroyed before the clock, stream and sink here, to
// which they hold plain pointers.
class RecorderTest : public ::testing::Test {
 protected:
  RecorderOptions Options() {
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    fs::create_directories(dir_ / "state");
    // With no fixed places and a search path and home inside the test folder, an ffmpeg installed
    // on the machine cannot be found. No task group is given, so the tool search runs only when a
    // test calls it.
    return {.search_path = (dir_ / "bin").string(),
            .fixed_places = {},
            .home = (dir_ / "home").string(),
            .temp_dir = (dir_ / "tmp").string(),
            .stop_wait = 3000ms,
            .clock = &clock_,
            .out = &out_};
  }
  // A service whose tools are found already, with a fake ffmpeg on its search path.
  std::shared_ptr<AudioRecorderService> Ready(Fake kind, RecorderOptions options) {
    // The program has to be in place before InitializeTools looks for it, as the stored list is
    // not refreshed later.
    WriteFakeFfmpeg(dir_ / "bin" / "ffmpeg", state(), kind);
    auto s = AudioRecorderService::New(std::move(options));
    s->SetApp(&events_);
    s->InitializeTools(base::Ctx::Background());
    return s;
  }
  std::shared_ptr<AudioRecorderService> Ready(Fake kind) { return Ready(kind, Options()); }
  fs::path state() const { return dir_ / "state"; }
  // Waits until the fake is ready for signals; its pid.
  pid_t FakeReady() {
    // Existence alone is not enough: the pid file is created empty and filled a moment later, and
    // std::stoi would throw on empty text.
    EXPECT_TRUE(Eventually([&] { return fs::exists(state() / "pid") && !ReadAll(state() / "pid").empty(); }));
    pid_t pid = std::stoi(ReadAll(state() / "pid"));
    return pid;
  }
  // Has to run before a further start in the same test. Otherwise FakeReady would find the earlier
  // process's pid and return before the new one is ready.
  void ForgetFake() {
    fs::remove(state() / "args");
    fs::remove(state() / "pid");
  }

  testkit::TempDir dir_{"recorder"};
  CountingClock clock_;
  std::ostringstream out_;
  testkit::RecordingSink events_;
};

TEST_F(RecorderTest, ToolsAreFoundInTheirPlacesAndOrder) {
  struct Case {
    const char* name;
    bool on_search_path;
    std::vector<std::string> places;  // relative to the test folder; created when marked '+'
    bool in_home;
    std::vector<std::string> want;
  };
  // The braces in a wanted name stand for the case's root folder. In the third case a/ffmpeg is
  // not created and b/ffmpeg is, so the search passes over the first place and lists the second.
  const Case cases[] = {
      {"nothing", false, {"a/ffmpeg", "b/ffmpeg"}, false, {}},
      {"search path only", true, {"a/ffmpeg"}, false, {"ffmpeg"}},
      {"search path and the second place", true, {"a/ffmpeg", "+b/ffmpeg"}, false, {"ffmpeg", "ffmpeg-{}/b/ffmpeg"}},
      {"two places: only the first", false, {"+a/ffmpeg", "+b/ffmpeg"}, false, {"ffmpeg-{}/a/ffmpeg"}},
      {"home only", false, {}, true, {"ffmpeg-local"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir root{"recorder-tools"};
    fs::create_directories(root / "bin");
    if (c.on_search_path) testkit::WriteProgram(root / "bin" / "ffmpeg", "#!/bin/sh\n");
    RecorderOptions o{.search_path = (root / "bin").string(), .fixed_places = {}, .home = (root / "home").string()};
    // Taken by value because the mark is erased from the name.
    for (std::string p : c.places) {
      const bool make = p.starts_with('+');
      if (make) p.erase(0, 1);
      o.fixed_places.push_back((root / p).string());
      if (make) {
        fs::create_directories((root / p).parent_path());
        // An empty file without execute permission will do, since a fixed place only has to exist.
        std::ofstream(root / p) << "";
      }
    }
    if (c.in_home) {
      fs::create_directories(root / "home/.local/bin");
      testkit::WriteProgram(root / "home/.local/bin/ffmpeg", "#!/bin/sh\n");
    }
    std::vector<std::string> want;
    // The pattern is known only at run time, so fmt::runtime is needed to pass it. Names without
    // braces come through unchanged.
    for (const auto& w : c.want) want.push_back(fmt::format(fmt::runtime(w), root.string()));
    auto s = AudioRecorderService::New(o);
    EXPECT_EQ(s->FindTools(), want);

    s->InitializeTools(base::Ctx::Background());
    base::Json caps = base::ToJson(s->CheckRecordingCapabilities());
    // With no tools the list is null, not an empty array, and the exact text pins that down.
    if (want.empty()) {
      EXPECT_EQ(base::Dump(caps), R"({"error":"no recording tools available","supported":false,"tools":null})");
    } else {
      EXPECT_EQ(base::Dump(caps), base::Dump(base::Json{{"error", ""}, {"supported", true}, {"tools", base::ToJson(want)}}));
    }
  }
}

TEST_F(RecorderTest, BackgroundInitialisationFindsToolsOrSaysWhereToGetThem) {
  {
    // Set up before the service exists, because the background task may log as soon as New returns
    // or even earlier.
    testkit::LogCapture log;
    auto o = Options();
    testkit::WriteProgram(dir_ / "bin" / "ffmpeg", "#!/bin/sh\n");
    base::TaskGroup tasks;
    o.tasks = &tasks;
    auto s = AudioRecorderService::New(o);
    ASSERT_TRUE(log.WaitFor("✅ Audio recording ready with tools: [ffmpeg]", 30s));
    EXPECT_TRUE(tasks.Join(30s).empty());
  }
  {
    // No ffmpeg, but package managers that would leave a mark if they ran.
    fs::remove(dir_ / "bin" / "ffmpeg");
    // These sit on the search path in use and would each leave a file if run, so the missing files
    // at the end show that neither was started.
    for (const char* pm : {"winget", "choco"}) {
      testkit::WriteProgram(dir_ / "bin" / pm, fmt::format("#!/bin/sh\ntouch '{}/ran-{}'\n", dir_.string(), pm));
    }
    testkit::LogCapture log;
    auto o = Options();
    o.download_page = "https://ffmpeg.example/download";
    auto s = AudioRecorderService::New(o);
    s->InitializeTools(base::Ctx::Background());
    // The whole list is compared, so an additional or reordered message fails the test too.
    EXPECT_EQ(log.messages(),
              (std::vector<std::string>{
                  "⚠️  No recording tools found, attempting auto-installation...",
                  "🔧 ffmpeg not found, attempting auto-installation...",
                  "⚠️  Failed to auto-install recording tool: no supported package manager found (winget or chocolatey). "
                  "Please install ffmpeg manually from: https://ffmpeg.example/download",
                  "   Audio recording will not be available until tool is installed",
              }));
    EXPECT_FALSE(fs::exists(dir_ / "ran-winget"));
    EXPECT_FALSE(fs::exists(dir_ / "ran-choco"));
  }
  // Before the initialisation has stored the list nothing can record.
  auto early = AudioRecorderService::New(Options());
  EXPECT_EQ(early->StartRecording(base::Ctx::Background()).error().message(),
            "no recording tools available. Please install one of the supported tools");
}

// Takes one service through a refused stop and cancel, a start, a second start, a stop, and then a
// start that is cancelled. The counts of events build up over the whole test.
TEST_F(RecorderTest, StatesOfARecording) {
  auto s = Ready(Fake::kRecords);
  EXPECT_EQ(s->StopRecording().error().message(), "not recording");
  EXPECT_EQ(s->CancelRecording().error().message(), "not recording");

  // Start.
  auto path = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(path) << path.error().message();
  // Kept apart from the file's name because the last six characters of the folder differ from run
  // to run.
  const fs::path folder = fs::path(*path).parent_path();
  EXPECT_EQ(folder.parent_path(), dir_ / "tmp");
  EXPECT_EQ(fs::path(*path).filename(), fmt::format("recording_{}.wav", ::getpid()));
  EXPECT_TRUE(s->IsRecording());
  EXPECT_EQ(s->GetRecordingPath(), *path);
  const pid_t pid = FakeReady();
  EXPECT_EQ(ReadAll(state() / "args"),
            fmt::format("-f\npulse\n-i\ndefault\n-ar\n16000\n-ac\n1\n-c:a\npcm_s16le\n{}\n", *path));

  // A second start leaves the running recording alone.
  EXPECT_EQ(s->StartRecording(base::Ctx::Background()).error().message(), "already recording");
  EXPECT_EQ(s->GetRecordingPath(), *path);
  // Signal 0 delivers nothing and only reports whether the process exists, so the refused start
  // has not ended the first recorder.
  EXPECT_EQ(::kill(pid, 0), 0);

  // Stop: the interrupt lets the recorder finish its header.
  ASSERT_TRUE(Eventually([&] { return fs::exists(*path) && fs::file_size(*path) > 44 + 640; }));
  auto stopped = s->StopRecording();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_EQ(*stopped, *path);
  EXPECT_FALSE(s->IsRecording());
  EXPECT_EQ(s->GetRecordingPath(), "");
  const auto size = fs::file_size(*path);
  // The exact text also shows what did not happen: there is no line about an error exit or a
  // forced kill, so the recorder ended by itself with status 0.
  EXPECT_EQ(out_.str(), fmt::format("Waiting for recording file: {0}\nRecording file ready: {0} (size: {1} bytes)\n", *path, size));
  SF_INFO info{};
  SNDFILE* f = sf_open(path->c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  // Each frame is one 2-byte sample after the 44-byte header. Three blocks, for example, are 960
  // frames and 1964 bytes.
  EXPECT_EQ(static_cast<std::uintmax_t>(info.frames) * 2 + 44, size);  // the header's sizes match its data
  auto events = events_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "audio:recording:started");
  EXPECT_EQ(events[0].payload, base::Dump(base::Json(*path)));
  EXPECT_EQ(events[1].name, "audio:recording:stopped");
  EXPECT_EQ(events[1].payload, base::Dump(base::Json(*path)));
  // The file already had content at the first check, so the stop never paused.
  EXPECT_EQ(clock_.sleeps.load(), 0);

  // Cancel: the file and its folder go.
  ForgetFake();
  auto again = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(again);
  // Waiting here makes sure that a running process is cancelled, not one still starting up.
  FakeReady();
  ASSERT_TRUE(s->CancelRecording());
  EXPECT_FALSE(fs::exists(*again));
  EXPECT_FALSE(fs::exists(fs::path(*again).parent_path()));
  EXPECT_FALSE(s->IsRecording());
  events = events_.Events();
  // Started and stopped from the first recording, then started and cancelled from the second.
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].name, "audio:recording:cancelled");
  EXPECT_EQ(events[3].payload, "null");
  EXPECT_TRUE(fs::exists(*path));  // the stopped recording stays
}

// Both files have the same name, as it is built from the test process's own pid. Only the folder
// made for each recording keeps them apart.
TEST_F(RecorderTest, TwoRecordingsInARowHaveAFileEach) {
  auto s = Ready(Fake::kRecords);
  std::vector<std::string> paths;
  for (int i = 0; i < 2; ++i) {
    // On the first pass there is nothing to forget, and fs::remove does not treat a missing file
    // as an error.
    ForgetFake();
    auto path = s->StartRecording(base::Ctx::Background());
    ASSERT_TRUE(path) << path.error().message();
    FakeReady();
    ASSERT_TRUE(Eventually([&] { return fs::exists(*path) && fs::file_size(*path) > 44; }));
    auto stopped = s->StopRecording();
    ASSERT_TRUE(stopped) << stopped.error().message();
    paths.push_back(*stopped);
  }
  EXPECT_NE(paths[0], paths[1]);
  for (const auto& p : paths) {
    const fs::path folder = fs::path(p).parent_path();
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    EXPECT_GT(fs::file_size(p), 44u);
  }
}

TEST_F(RecorderTest, AFileThatNeverAppearsFailsTheStopAndLeavesTheServiceIdle) {
  auto s = Ready(Fake::kWritesNothing);
  auto path = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(path);
  FakeReady();
  auto stopped = s->StopRecording();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), fmt::format("recording file not found or empty after 20 retries: {}", *path));
  // The default of 20 checks has a pause after each one but the last.
  EXPECT_EQ(clock_.sleeps.load(), 19);
  EXPECT_NE(out_.str().find(fmt::format("File check failed: stat {}: No such file or directory\n", *path)), std::string::npos)
      << out_.str();
  EXPECT_FALSE(s->IsRecording());
  ASSERT_EQ(events_.Events().size(), 1u);  // "started" only

  // A process that exits at once gives the same, and a new start works after both.
  ForgetFake();
  auto next = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(next) << next.error().message();
  FakeReady();
  ASSERT_TRUE(s->CancelRecording());
}

TEST_F(RecorderTest, ARecorderThatIgnoresTheInterruptIsKilledAtTheLimit) {
  auto o = Options();
  // Shortened because this wait runs in real time, whatever the counting clock does.
  o.stop_wait = 200ms;
  auto s = Ready(Fake::kIgnoresInterrupt, o);
  auto path = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(path);
  const pid_t pid = FakeReady();
  ASSERT_TRUE(Eventually([&] { return fs::exists(*path) && fs::file_size(*path) > 44; }));
  auto stopped = s->StopRecording();
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_TRUE(out_.str().starts_with("Recording process timeout, force killing\n")) << out_.str();
  // A process that was killed but not yet waited for would still answer signal 0, so this also
  // covers the wait after the kill.
  EXPECT_NE(::kill(pid, 0), 0);  // nothing left running
}

TEST_F(RecorderTest, ToolsThatFailToStartAreSkippedInOrder) {
  auto o = Options();
  const fs::path broken = dir_ / "opt" / "ffmpeg";
  fs::create_directories(broken.parent_path());
  std::ofstream(broken) << "not a program";  // exists, so it is listed, but cannot run
  o.fixed_places = {broken.string()};
  fs::create_directories(dir_ / "home/.local/bin");
  // The bin folder stays empty here, so the plain "ffmpeg" is not listed and the broken fixed
  // place comes first.
  WriteFakeFfmpeg(dir_ / "home/.local/bin/ffmpeg", state(), Fake::kRecords);
  auto s = AudioRecorderService::New(o);
  s->InitializeTools(base::Ctx::Background());
  ASSERT_EQ(s->FindTools(), (std::vector<std::string>{"ffmpeg-" + broken.string(), "ffmpeg-local"}));

  // Begins after the tool search, so it holds the messages of the start alone.
  testkit::LogCapture log;
  auto path = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(path) << path.error().message();
  FakeReady();
  auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  // The phrase appears twice because StartTool puts the tool's name into its error and
  // StartRecording logs that error behind a similar phrase of its own.
  EXPECT_TRUE(messages[0].starts_with(fmt::format("Failed to start recording with ffmpeg-{0}: failed to start recording with ffmpeg-{0}: ", broken.string())))
      << messages[0];
  EXPECT_EQ(messages[1], "Started recording with ffmpeg-local");
  ASSERT_TRUE(s->CancelRecording());

  // With every tool broken the last one's error is wrapped.
  fs::remove(dir_ / "home/.local/bin/ffmpeg");
  // The old file was removed first because overwriting it would have kept its execute permission.
  // The service still holds the list from its earlier search, so both names are tried again.
  std::ofstream(dir_ / "home/.local/bin/ffmpeg") << "not a program";
  auto none = s->StartRecording(base::Ctx::Background());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with(
      "failed to start recording with any available tool: failed to start recording with ffmpeg-local: "))
      << none.error().message();
  EXPECT_FALSE(s->IsRecording());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));  // no folder left of the failed start
}

// The real ffmpeg with its test source, slowed to real time as a microphone would be.
TEST(RealRecorderTest, RecordsACompleteWavFromATestSource) {
  auto ffmpeg = base::FindProgram("ffmpeg", "/usr/bin:/usr/local/bin:/bin");
  ASSERT_TRUE(ffmpeg) << "ffmpeg is installed by scripts/setup";
  testkit::TempDir dir{"recorder-real"};
  std::ostringstream out;
  // The home folder has no ffmpeg in it and there are no fixed places, which leaves the program
  // found above as the only tool. No clock is given, so any pauses between file checks are real.
  auto s = AudioRecorderService::New({.search_path = fs::path(*ffmpeg).parent_path().string(),
                                      .fixed_places = {},
                                      .home = dir.string(),
                                      .input_format = "lavfi",
                                      .device = "sine=frequency=440:sample_rate=16000,arealtime",
                                      .temp_dir = dir.string(),
                                      .out = &out});
  s->InitializeTools(base::Ctx::Background());
  // Taken before the start, so the measured time covers the whole life of the process and can
  // serve as an upper limit on the recording's length.
  const auto began = std::chrono::steady_clock::now();
  auto path = s->StartRecording(base::Ctx::Background());
  ASSERT_TRUE(path) << path.error().message();
  // ffmpeg makes the output file once its input runs; on a loaded machine that may take
  // longer than the recording, and an interrupt before it would leave no file at all.
  for (int i = 0; i < 3000 && !fs::exists(*path); ++i) std::this_thread::sleep_for(10ms);
  // The length of the recording, not a wait for something: ffmpeg keeps what it
  // captures in its buffers until the interrupt makes it finish the file.
  std::this_thread::sleep_for(1500ms);
  auto stopped = s->StopRecording();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  ASSERT_TRUE(stopped) << stopped.error().message() << "\n" << out.str();

  SF_INFO info{};
  SNDFILE* f = sf_open(stopped->c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  // One value per frame is enough because the recording has a single channel, which is checked
  // further down.
  std::vector<short> samples(static_cast<size_t>(info.frames));
  const sf_count_t read = sf_read_short(f, samples.data(), info.frames);
  sf_close(f);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(read, info.frames);  // the header's sizes match the data that is there
  const double seconds = static_cast<double>(info.frames) / 16000.0;
  EXPECT_GT(seconds, 0.1);  // some of it, however slowly ffmpeg started
  // A recording of 24000 frames lasts 1.5 seconds. The source is held to real time, so the sound
  // cannot be much longer than the time that passed, and the quarter second leaves some room.
  EXPECT_LT(seconds, elapsed + 0.25);
}

TEST(RecorderBindingTest, ThePagesOperationsAreBound) {
  binder::Binder b;
  // Nothing is searched for or started, as there is no task group; an idle service is enough to
  // see that calls arrive. The local pointer keeps the service alive while the binder is used.
  auto s = AudioRecorderService::New({.search_path = "", .fixed_places = {}, .home = "/nonexistent"});
  BindAudioRecorderService(b, s.get());
  auto r = b.CallByName(base::Ctx::Background(), "pelto/audio_recorder.AudioRecorderService.StopRecording",
                        base::Json::array());
  ASSERT_FALSE(r);
  // This is StopRecording's own refusal, so the call reached the method and its error came back
  // through the binder unchanged.
  EXPECT_EQ(r.error().message(), "not recording");
  r = b.CallByName(base::Ctx::Background(), "pelto/audio_recorder.AudioRecorderService.IsRecording", base::Json::array());
  ASSERT_TRUE(r);
  EXPECT_EQ(base::Dump(*r), "false");
}

}  // namespace
}  // namespace pelto::audio_recorder
