/*
 * Drives the speech wrapper end to end: real ffmpeg makes and converts small media files, while a
 * fake library stands in for speech recognition. The fake's "model" is a text script, so a test
 * writes the segments or return codes it wants, loads that file and transcribes. It then checks
 * the returned transcript or error text, and the shim's record of what crossed the library
 * boundary. That record and the loaded script belong to the library rather than to a Whisper, so
 * calls add up until a reset and a new load replaces the old script. Conversions get their own
 * temporary folder so that tests can check that nothing is left in it.
 */
#include "speechlib/speechlib.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "speechlib/testing/shim.h"
#include "testkit/fake_server.h"
#include "testkit/temp_dir.h"

namespace pelto::speechlib {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::Shim;
using testing::Variant;

// The stream is a temporary that closes at the end of its statement, so the text is in the file
// before the caller hands the path to another reader. An existing file is replaced.
void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Makes an input with ffmpeg's generators: `args` between the generator and the output.
void Generate(const std::string& out, std::vector<std::string> args) {
  // "-y" lets ffmpeg overwrite without asking; the conversion test needs it, because its
  // "tone.wav" has the same path as the fixture's input. A failed assertion here ends only this
  // helper, so the calling test records the failure and goes on.
  std::vector<std::string> all = {"ffmpeg", "-y", "-hide_banner", "-loglevel", "error"};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back(out);
  auto run = base::RunProcess(base::Ctx::Background(), {.args = all});
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_TRUE(run->Check("ffmpeg")) << run->error_output;
}

// The tone is 44.1 kHz stereo on purpose, so the conversion has to both resample and mix down: one
// second enters as 44100 frames of two channels and must reach the library as 16000 samples.
std::vector<std::string> Tone(double seconds) {
  return {"-f", "lavfi", "-i", fmt::format("sine=frequency=440:sample_rate=44100:duration={}", seconds), "-ac", "2"};
}

// The error code overload does not throw when the folder cannot be opened; the list is then empty,
// just as for a folder with no entries.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The fake library in a folder of its own, a one-second tone to transcribe, and a
// private temporary folder for the conversions.
class WhisperTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes the framework skip the test body, so tests may use the shim
  // without checking it.
  void SetUp() override {
    auto shim = Shim::Install(lib_.path().string());
    ASSERT_TRUE(shim) << shim.error().message();
    shim_ = std::move(*shim);
    input_ = (fs::path(media_.path().string()) / "tone.wav").string();
    Generate(input_, Tone(1));
  }

  // Returns null after recording a failure.
  std::unique_ptr<Whisper> Open() {
    auto w = Whisper::New(lib_.path().string(), {.temp_dir = tmp_.path().string()});
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  // Each call rewrites the same file, so a script must be loaded before the next one is written.
  // The library reads it during Load and keeps the parsed segments.
  std::string Model(const std::string& script) {
    const std::string path = (fs::path(media_.path().string()) / "model.txt").string();
    Write(path, script);
    return path;
  }

  // Members are destroyed in reverse order, so the shim goes before the folder its library was
  // installed in is removed.
  testkit::TempDir lib_{"lib"};
  testkit::TempDir media_{"media"};
  testkit::TempDir tmp_{"tmp"};
  std::unique_ptr<Shim> shim_;
  std::string input_;
};

TEST_F(WhisperTest, CollectsSegmentsAsTheLibraryGivesThem) {
  struct Case {
    const char* name;
    std::string script;
    bool diarize;
    std::string text;
    std::vector<std::string> texts;
    int turn_calls;
  };
  // Trimming applies to the joined text and not to the segments. In the turn case "c " becomes "c
  // [SPEAKER_TURN]" with two spaces, because the mark, which starts with a space, is appended to
  // the untrimmed text; the join trims only the ends of each piece and so keeps both.
  const Case cases[] = {
      {"no segments", "", false, "", {}, 0},
      {"padded texts are trimmed in the join only",
       "segment 0 150 0 - |  Hello there |\nsegment 150 320 0 - | world  |\n", false, "Hello there world",
       {"  Hello there ", " world  "}, 0},
      {"turn marks with diarize on", "segment 0 1 1 - | a|\nsegment 1 2 0 - | b|\nsegment 2 3 1 - |c |\n", true,
       "a [SPEAKER_TURN] b c  [SPEAKER_TURN]", {" a [SPEAKER_TURN]", " b", "c  [SPEAKER_TURN]"}, 3},
      {"the turn function is not called with diarize off", "segment 0 1 1 - | a|\n", false, "a", {" a"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading a model replaces the script but leaves the call counters alone, so without this
    // reset turn_calls would carry over from the case before.
    shim_->Reset();
    auto w = Open();
    ASSERT_TRUE(w->Load(Model(c.script)));
    auto t = w->Transcribe(base::Ctx::Background(), input_, {.diarize = c.diarize});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->text, c.text);
    std::vector<std::string> texts;
    for (const auto& s : t->segments) texts.push_back(s.text);
    EXPECT_EQ(texts, c.texts);
    // With diarize on, the function is called once for each segment, including those whose turn
    // flag is 0.
    EXPECT_EQ(shim_->Read().turn_calls, c.turn_calls);
  }
}

TEST_F(WhisperTest, TimesAreTenMillisecondUnitsAndTokensAreRead) {
  auto w = Open();
  // 12 units of 10 ms are 120 ms and 345 units are 3.45 s, the nanosecond values expected below.
  // The token field "-" stands for an empty list.
  ASSERT_TRUE(w->Load(Model("segment 12 345 0 7,8,9 |x|\nsegment 345 400 0 - |y|\n")));
  auto t = w->Transcribe(base::Ctx::Background(), input_, {});
  ASSERT_TRUE(t) << t.error().message();
  ASSERT_EQ(t->segments.size(), 2u);
  EXPECT_EQ(t->segments[0].id, 0);
  EXPECT_EQ(t->segments[0].start, std::chrono::nanoseconds(120'000'000));
  EXPECT_EQ(t->segments[0].end, std::chrono::nanoseconds(3'450'000'000));
  EXPECT_EQ(t->segments[0].tokens, (std::vector<std::int32_t>{7, 8, 9}));
  EXPECT_EQ(t->segments[1].id, 1);
  EXPECT_TRUE(t->segments[1].tokens.empty());
}

TEST_F(WhisperTest, TheLibrarySeesTheArgumentsAsSent) {
  auto w = Open();
  const std::string model = Model("segment 0 1 0 - |x|\n");
  ASSERT_TRUE(w->Load(model));
  // Every option differs from its default, so an argument that was dropped or replaced by its
  // default would show in the record.
  ASSERT_TRUE(w->Transcribe(base::Ctx::Background(), input_,
                            {.threads = 7, .language = "fi", .translate = true, .diarize = true, .prompt = "Hei"}));
  auto r = shim_->Read();
  EXPECT_EQ(r.load_calls, 1);
  EXPECT_EQ(std::string(r.model), model);
  EXPECT_EQ(r.threads, 7u);
  EXPECT_EQ(std::string(r.language), "fi");
  EXPECT_EQ(r.translate, 1);
  EXPECT_EQ(r.diarize, 1);
  EXPECT_EQ(std::string(r.prompt), "Hei");
  // The fake copies the count on entry, before it overwrites it with the number of segments, so
  // this pins the value the wrapper puts there before the call.
  EXPECT_EQ(r.count_before, std::size_t{0xdeadbeef});
  EXPECT_EQ(r.samples, 16000u);

  ASSERT_TRUE(w->Transcribe(base::Ctx::Background(), input_, {}));
  r = shim_->Read();
  EXPECT_EQ(r.threads, 4u);
  // The fake records a null language as an empty string too, so this check holds for either form.
  EXPECT_EQ(std::string(r.language), "");
  EXPECT_EQ(r.translate, 0);
  EXPECT_EQ(r.diarize, 0);
}

TEST_F(WhisperTest, LibraryFailuresKeepTheirTexts) {
  auto w = Open();
  const std::string refused = Model("load 3\n");
  auto load = w->Load(refused);
  ASSERT_FALSE(load);
  EXPECT_EQ(load.error().message(), "failed to load Whisper transcription model from " + refused);
  // The fake returns -1 for a file it cannot open and 3 for the script above; both give the same
  // text.
  const std::string missing = (fs::path(media_.path().string()) / "absent.bin").string();
  EXPECT_EQ(w->Load(missing).error().message(), "failed to load Whisper transcription model from " + missing);

  // The fake still reports one segment when it returns 2, so the result code alone must turn the
  // call into an error.
  ASSERT_TRUE(w->Load(Model("transcribe 2\nsegment 0 1 0 - |x|\n")));
  auto t = w->Transcribe(base::Ctx::Background(), input_, {});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "failed Transcribe execution");
  EXPECT_TRUE(Names(tmp_.path().string()).empty());
}

TEST_F(WhisperTest, AMissingExportFailsOnlyItsOwnOperation) {
  testkit::TempDir lib("partial");
  auto shim = Shim::Install(lib.path().string(), Variant::kWithoutSpeakerTurn);
  ASSERT_TRUE(shim) << shim.error().message();
  auto w = Whisper::New(lib.path().string(), {.temp_dir = tmp_.path().string()});
  ASSERT_TRUE(w) << w.error().message();
  // The segment carries a turn flag, yet the plain run succeeds because the speaker turn function
  // is needed only with diarize on.
  ASSERT_TRUE((*w)->Load(Model("segment 0 1 1 - |x|\n")));
  auto plain = (*w)->Transcribe(base::Ctx::Background(), input_, {});
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->text, "x");
  auto diarized = (*w)->Transcribe(base::Ctx::Background(), input_, {.diarize = true});
  ASSERT_FALSE(diarized);
  EXPECT_EQ(diarized.error().message(), "function get_segment_speaker_turn_next not found in library");
  // Still 1 after two Transcribe calls: the absent function is reported before the library's
  // transcription starts.
  EXPECT_EQ((*shim)->Read().transcribe_calls, 1);
  EXPECT_TRUE((*w)->LoadVAD("vad.bin"));
  std::vector<float> samples(3);
  // The fake's vad returns 1 when it gets at least one sample; -1 would mean the wrapper itself
  // failed.
  EXPECT_EQ((*w)->VAD(samples, nullptr, nullptr).value_or(-1), 1);
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());
  // After Close the functions are no longer bound, so a late call gets the missing export error
  // instead of jumping into an unloaded library.
  EXPECT_EQ((*w)->Load("m").error().message(), "function load_model not found in library");
}

TEST(WhisperNewTest, FindsTheLibraryByPath) {
  testkit::TempDir lib("lib");
  ASSERT_TRUE(Shim::Install(lib.path().string()));
  testkit::TempDir empty("empty");
  testkit::TempDir other("other");
  const std::string not_library = (fs::path(other.path().string()) / "notes.so").string();
  Write(not_library, "not a library");
  const std::string missing = (fs::path(other.path().string()) / "missing.so").string();

  auto in_folder = Whisper::New(lib.path().string());
  ASSERT_TRUE(in_folder) << in_folder.error().message();
  EXPECT_EQ((*in_folder)->path(), (fs::path(lib.path().string()) / kLibraryName).string());
  auto by_file = Whisper::New((fs::path(lib.path().string()) / kLibraryName).string());
  ASSERT_TRUE(by_file) << by_file.error().message();

  auto none = Whisper::New(empty.path().string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no suitable whisper library found in " + empty.path().string() +
                                        ". Download the library first or provide a valid path");
  // A path that does not exist is handed to the loader and carries the loader's text; the "no
  // suitable" text above is for a folder without the library.
  auto absent = Whisper::New(missing);
  ASSERT_FALSE(absent);
  EXPECT_THAT(absent.error().message(), StartsWith("failed to open library at " + missing + ": failed to load library: "));
  EXPECT_THAT(absent.error().message(), HasSubstr("No such file"));
  auto garbage = Whisper::New(not_library);
  ASSERT_FALSE(garbage);
  EXPECT_THAT(garbage.error().message(), StartsWith("failed to open library at " + not_library + ": "));

  // The empty path is the working directory.
  const auto before = fs::current_path();
  // The working directory belongs to the whole process, so both results are collected and the old
  // directory restored before an assertion can leave the test.
  fs::current_path(empty.path().string());
  auto here_none = Whisper::New("");
  fs::current_path(lib.path().string());
  auto here = Whisper::New("");
  fs::current_path(before);
  ASSERT_FALSE(here_none);
  // The empty path is reported as ".", and the full stop that ends the sentence follows it, hence
  // the two dots.
  EXPECT_EQ(here_none.error().message(),
            "no suitable whisper library found in .. Download the library first or provide a valid path");
  ASSERT_TRUE(here) << here.error().message();
  // The path was made absolute when the library was opened, so it still names the right folder
  // after the directory has changed back.
  EXPECT_EQ((*here)->path(), (fs::path(lib.path().string()) / kLibraryName).string());
}

// Real ffmpeg converts what it is given into 16 kHz mono samples for the library.
TEST_F(WhisperTest, ConvertsAudioAndVideoWithFfmpeg) {
  struct Case {
    const char* file;
    std::vector<std::string> args;
    std::size_t least, most;  // compressed forms carry their codec's padding
  };
  const Case cases[] = {
      {"tone.wav", Tone(1), 16000, 16000},
      {"tone.mp3", Tone(1), 16000, 17200},
      {"tone.ogg", Tone(1), 15900, 16400},
      {"clip.mkv",
       {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-f", "lavfi", "-i",
        "sine=frequency=300:sample_rate=44100:duration=1", "-c:v", "mpeg4", "-c:a", "libvorbis", "-shortest"},
       15000, 16400},
  };
  // One load serves all the files, since the script stays loaded between transcriptions; the
  // sample figures in the record are overwritten by each call.
  auto w = Open();
  ASSERT_TRUE(w->Load(Model("segment 0 1 0 - |x|\n")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = (fs::path(media_.path().string()) / c.file).string();
    Generate(path, c.args);
    auto t = w->Transcribe(base::Ctx::Background(), path, {});
    ASSERT_TRUE(t) << t.error().message();
    auto r = shim_->Read();
    EXPECT_GE(r.samples, c.least);
    EXPECT_LE(r.samples, c.most);
    EXPECT_GE(r.min_sample, -1.0f);
    // Scaling by 2^15 makes the range half open: -32768 becomes exactly -1, while 32767 becomes
    // 32767/32768, just below 1.
    EXPECT_LT(r.max_sample, 1.0f);
    EXPECT_GT(r.max_sample, 0.05f);  // the tone (lavfi's sine peaks at 1/8), not silence
    EXPECT_TRUE(Names(tmp_.path().string()).empty());
  }
}

TEST_F(WhisperTest, AnUnreadableInputReportsFfmpegsOwnOutput) {
  auto w = Open();
  ASSERT_TRUE(w->Load(Model("")));
  const std::string junk = (fs::path(media_.path().string()) / "junk.wav").string();
  // The file is regular and so passes the wrapper's own check, which leaves the refusal to ffmpeg.
  Write(junk, "this is not audio at all");
  auto t = w->Transcribe(base::Ctx::Background(), junk, {});
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), StartsWith("failed to convert audio: ffmpeg failed: ffmpeg: exit status "));
  EXPECT_THAT(t.error().message(), HasSubstr("Invalid data found"));
  EXPECT_EQ(shim_->Read().transcribe_calls, 0);
  EXPECT_TRUE(Names(tmp_.path().string()).empty());
}

// Names that ffmpeg would read as protocols or options never reach it.
TEST_F(WhisperTest, RefusesWhatIsNotALocalRegularFile) {
  testkit::FakeServer server;
  // The address would answer with a reply if it were fetched, so the empty request list at the end
  // shows that no fetch was tried.
  server.Script("GET", "/a.wav", {testkit::Reply{.status = 200, .content_type = "audio/wav", .body = "RIFF"}});
  const std::string dir = media_.path().string();
  // A file named like an option, in the working folder.
  Write(fs::path(dir) / "-i", "x");
  // The concat and subfile entries wrap a readable tone that ffmpeg could open through those
  // protocols. Taken as plain paths they name no file, and the folder exists but is not a regular
  // file.
  const std::string inputs[] = {
      server.Url("/a.wav"),
      "concat:" + input_ + "|" + input_,
      "subfile,,start,0,end,10,,:" + input_,
      "-",
      "-i",
      dir,
      (fs::path(dir) / "missing.wav").string(),
      "",
  };
  auto w = Open();
  ASSERT_TRUE(w->Load(Model("segment 0 1 0 - |x|\n")));
  const auto before = fs::current_path();
  fs::current_path(fs::path(dir) / "..");  // "-i" is not found as a file from here
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto t = w->Transcribe(base::Ctx::Background(), input, {});
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "failed to convert audio: input is not a regular file: " + input);
  }
  fs::current_path(before);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(shim_->Read().transcribe_calls, 0);
  EXPECT_TRUE(Names(tmp_.path().string()).empty());
}

TEST_F(WhisperTest, ARegularFileNamedLikeAnOptionIsReadAsAFile) {
  const auto before = fs::current_path();
  fs::current_path(media_.path().string());
  // The name is passed on relative and with its leading dash, so it must reach ffmpeg in a form
  // that is not parsed as an option. The 16000 samples checked below show that the tone itself was
  // read.
  fs::copy_file(input_, "-dash.wav");
  auto w = Open();
  ASSERT_TRUE(w->Load(Model("segment 0 1 0 - |x|\n")));
  auto t = w->Transcribe(base::Ctx::Background(), "-dash.wav", {});
  fs::current_path(before);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(shim_->Read().samples, 16000u);
}

TEST_F(WhisperTest, ACancelledConversionLeavesNoFolderAndCallsNoLibrary) {
  auto w = Open();
  ASSERT_TRUE(w->Load(Model("segment 0 1 0 - |x|\n")));
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // Cancelling before the call keeps the outcome independent of how fast ffmpeg runs.
  cancel();
  auto t = w->Transcribe(ctx, input_, {});
  ASSERT_FALSE(t);
  EXPECT_THAT(t.error().message(), StartsWith("failed to convert audio: ffmpeg failed: "));
  // The cancellation must stay recognisable through both layers of added text, so that callers can
  // tell it from a bad input.
  EXPECT_TRUE(t.error().Is(base::kErrCanceled)) << t.error().message();
  EXPECT_EQ(shim_->Read().transcribe_calls, 0);
  EXPECT_TRUE(Names(tmp_.path().string()).empty());
}

TEST_F(WhisperTest, WithoutFfmpegOnTheSearchPathTheConversionFails) {
  // An existing but empty folder is needed here, because an empty search path would fall back to
  // the PATH of this process.
  testkit::TempDir bin("bin");
  auto w = Whisper::New(lib_.path().string(), {.search_path = bin.path().string(), .temp_dir = tmp_.path().string()});
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Load(Model("")));
  auto t = (*w)->Transcribe(base::Ctx::Background(), input_, {});
  ASSERT_FALSE(t);
  // The text ends in a colon and a space because ffmpeg's output belongs there, and a program that
  // never ran has none.
  EXPECT_EQ(t.error().message(), "failed to convert audio: ffmpeg failed: ffmpeg not found on the search path: ");
  EXPECT_TRUE(Names(tmp_.path().string()).empty());
}

}  // namespace
}  // namespace pelto::speechlib
