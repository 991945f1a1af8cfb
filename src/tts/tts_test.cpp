/*
 * Tests the speech service through its public methods and, at the end, through the binder by
 * method name with JSON arguments. Speaking is checked against a shell script that records what it
 * was given, then once against the real synthesizer behind a wrapper that writes a sound file.
 * Detection, voice choice and the fixed errors need no synthesizer. Progress lines are captured by
 * passing a string stream in the options; the service is given its address, so the stream is
 * declared before the service and outlives it. Where a number depends on the detector or the
 * voice, the tests compare a prefix or a range instead of the exact value.
 */
#include "tts/tts.h"

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_writer.h"
#include "base/process.h"
#include "binder/binder.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::tts {
namespace {

namespace fs = std::filesystem;

// Reads the file as bytes, so newlines compare exactly. A file that cannot be opened gives an
// empty string, the same as an empty file, so an expectation of "" would not prove that the
// synthesizer ran.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A stand-in synthesizer that keeps its arguments and standard input, and exits with
// the status in the file "status" (0 without one).
class FakeSynthesizer {
 public:
  FakeSynthesizer() {
    // The script is a fmt format string: {0} becomes the scratch directory, and a literal brace
    // added to it would have to be doubled. It writes one argument per line, and its redirections
    // truncate, so args() and input() show the latest run.
    testkit::WriteProgram(program(), fmt::format(R"SH(#!/bin/sh
printf '%s\n' "$@" > '{0}/args'
cat > '{0}/stdin'
exit "$(cat '{0}/status' 2>/dev/null || echo 0)"
)SH",
                                                 dir_.string()));
  }
  fs::path program() const { return dir_ / "espeak-ng"; }
  std::string args() const { return ReadAll(dir_ / "args"); }
  std::string input() const { return ReadAll(dir_ / "stdin"); }
  // The temporary stream closes at the end of this statement, so the status is on disk before the
  // next run reads it. It holds for later runs too, until written again.
  void ExitWith(int status) const { std::ofstream(dir_ / "status") << status; }
  const fs::path& dir() const { return dir_.path(); }

 private:
  testkit::TempDir dir_{"tts-fake"};
};

TEST(SpeakTest, TextReachesTheSynthesizerOnlyOnItsStandardInput) {
  FakeSynthesizer fake;
  std::ostringstream out;
  TTSService tts({.program = fake.program().string(), .out = &out});
  // Quotes of several kinds, shell substitutions, a command separator, something that looks like
  // an option, line breaks and multi-byte UTF-8: each must arrive byte for byte.
  const std::string texts[] = {
      "it's a test",
      "\xe2\x80\x98left\xe2\x80\x99 \xe2\x80\x9alow\xe2\x80\x9b",  // U+2018 to U+201B
      "$(touch pwned)",
      "`touch pwned`",
      "one; touch pwned",
      "-w /tmp/pwned.wav",
      "first line\nsecond line\n",
      "\xe4\xbd\xa0\xe5\xa5\xbd \xd0\xbf\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(tts.Speak(base::Ctx::Background(), text));
    // Exact equality also shows that no newline is added or trimmed: the two-line text keeps its
    // final one.
    EXPECT_EQ(fake.input(), text);
    // The arguments are the same for every text, so even "-w /tmp/pwned.wav" stays data and does
    // not become an option.
    EXPECT_EQ(fake.args(), "-b\n1\n--stdin\n");
  }
  // The voice and the rate are accepted and ignored: the same run as Speak.
  ASSERT_TRUE(tts.SpeakWithVoice(base::Ctx::Background(), "with a voice", "Daniel"));
  EXPECT_EQ(fake.input(), "with a voice");
  EXPECT_EQ(fake.args(), "-b\n1\n--stdin\n");
  ASSERT_TRUE(tts.SpeakWithRate(base::Ctx::Background(), "at a rate", 300));
  EXPECT_EQ(fake.input(), "at a rate");
  EXPECT_EQ(fake.args(), "-b\n1\n--stdin\n");

  // A shell that ran one of the touch texts would leave a file named pwned in its working
  // directory, hence the look at the relative name as well as in the fake's directory.
  EXPECT_FALSE(fs::exists(fake.dir() / "pwned"));
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists("/tmp/pwned.wav"));
  EXPECT_EQ(out.str(), "");  // speaking prints nothing
}

TEST(SpeakTest, AFailedRunIsTheRunsOwnError) {
  FakeSynthesizer fake;
  fake.ExitWith(1);
  TTSService tts({.program = fake.program().string()});
  auto st = tts.Speak(base::Ctx::Background(), "hello");
  ASSERT_FALSE(st);
  // The service adds no prefix of its own; the message is the program's path followed by its exit
  // status.
  EXPECT_EQ(st.error().message(), fake.program().string() + ": exit status 1");

  const std::string missing = (fake.dir() / "no-such-synthesizer").string();
  TTSService absent({.program = missing});
  st = absent.Speak(base::Ctx::Background(), "hello");
  ASSERT_FALSE(st);
  // The expected text for a program that does not exist is taken from a direct run with the same
  // arguments and input, so the test does not depend on how the process layer words it.
  auto direct = base::RunProcess(base::Ctx::Background(), {.args = {missing, "-b", "1", "--stdin"}, .input = "hello"});
  ASSERT_FALSE(direct);
  EXPECT_EQ(st.error().message(), direct.error().message());
}

// The real synthesizer, once. The machine has no sound device, so a wrapper keeps our
// arguments and standard input and adds "-w" to write the speech into a file instead.
TEST(SpeakTest, TheRealSynthesizerSpeaksTheText) {
  auto real = base::FindProgram("espeak-ng", "/usr/bin:/usr/local/bin:/bin");
  ASSERT_TRUE(real) << "espeak-ng is installed by scripts/setup";
  testkit::TempDir dir{"tts-real"};
  const fs::path wrapper = dir / "espeak-ng";
  // exec replaces the shell, so standard input and the exit status are the synthesizer's own.
  // OUT_WAV is expanded when the wrapper runs, which lets one wrapper write a different file for
  // each call.
  testkit::WriteProgram(wrapper, fmt::format("#!/bin/sh\nexec '{}' \"$@\" -w \"$OUT_WAV\"\n", *real));
  TTSService tts({.program = wrapper.string()});

  auto frames = [&](const std::string& text, const std::string& name) -> sf_count_t {
    const fs::path wav = dir / name;
    // The lambda is called at once to confine OUT_WAV to this one run; the wrapper sees it because
    // the child inherits the environment.
    auto st = [&] {
      testkit::ScopedEnv out("OUT_WAV", wav.string());
      return tts.Speak(base::Ctx::Background(), text);
    }();
    EXPECT_TRUE(st) << st.error().message();
    // Zeroed because libsndfile expects the format field to be 0 when a file is opened for
    // reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(wav.c_str(), SFM_READ, &info);
    // No readable sound file counts as 0 frames, which the comparisons below turn into a failure.
    if (f == nullptr) return 0;
    sf_close(f);
    return info.frames;
  };
  const sf_count_t short_one = frames("Hello.", "short.wav");
  const sf_count_t long_one = frames("Hello. This sentence is a good deal longer than the first one was.", "long.wav");
  EXPECT_GT(short_one, 0);
  // The frame count varies with the voice, so only the ratio is checked: if the short text gave
  // 20000 frames, the long one would need more than 40000. This shows that the whole text is
  // spoken, not just its first sentence.
  EXPECT_GT(long_one, short_one * 2);
}

TEST(DetectTest, ElevenLanguagesGiveTheirLocales) {
  std::ostringstream out;
  TTSService tts({.out = &out});
  struct Case {
    const char* locale;
    const char* text;
  };
  // One sentence per supported locale. The set of known locales further down is built from this
  // table, so a language added to the detector needs a row here.
  const Case cases[] = {
      {"en-US", "The weather is lovely today and we are going to walk along the river after lunch."},
      {"zh-CN", "今天天气很好，我们吃完午饭以后要去河边散步，然后回家看书。"},
      {"id-ID", "Cuaca hari ini sangat bagus dan kami akan berjalan-jalan di tepi sungai setelah makan siang."},
      {"ja-JP", "今日はとても良い天気なので、昼ご飯の後に川沿いを散歩するつもりです。"},
      {"ko-KR", "오늘은 날씨가 아주 좋아서 점심을 먹은 후에 강가를 따라 산책할 거예요."},
      {"es-ES", "Hoy hace un tiempo estupendo y vamos a pasear por la orilla del río después de comer."},
      {"fr-FR", "Il fait très beau aujourd'hui et nous allons nous promener au bord de la rivière après le déjeuner."},
      {"de-DE", "Das Wetter ist heute wunderschön und wir gehen nach dem Mittagessen am Fluss spazieren."},
      {"it-IT", "Oggi il tempo è bellissimo e dopo pranzo andremo a passeggiare lungo il fiume."},
      {"ru-RU", "Сегодня прекрасная погода, и после обеда мы пойдём гулять вдоль реки."},
      {"ar-SA", "الطقس جميل جدا اليوم وسوف نتمشى على ضفاف النهر بعد الغداء."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto [locale, confidence] = tts.DetectLanguage(c.text);
    EXPECT_EQ(locale, c.locale);
    EXPECT_GT(confidence, 0.0);
    EXPECT_LE(confidence, 1.0);
    EXPECT_EQ(tts.DetectLanguageCode(c.text), c.locale);
  }
  // The match stops before the number, which depends on the detector.
  EXPECT_NE(out.str().find("[TTS] Detected language: ko-KR (confidence: "), std::string::npos);

  // Empty text: the default, and no detection line.
  out.str("");
  // Exact comparison is right here: 0.0 is a fixed answer, not a computed score.
  EXPECT_EQ(tts.DetectLanguage(""), (std::pair<std::string, double>{"en-US", 0.0}));
  EXPECT_EQ(out.str(), "");

  // Outside the eleven: one of theirs, or the default with confidence 0.
  std::set<std::string> known;
  for (const auto& c : cases) known.insert(c.locale);
  // A language the detector lacks may still be taken for a related one, so these texts may give
  // any known locale. The fixed part is that confidence 0 goes with en-US.
  for (const char* text : {"Dit is een Nederlandse zin over het weer en de rivier na de lunch.",
                           "Bu hava çok güzel ve öğle yemeğinden sonra nehir boyunca yürüyeceğiz.", "1234 5678 %%%"}) {
    SCOPED_TRACE(text);
    auto [locale, confidence] = tts.DetectLanguage(text);
    EXPECT_TRUE(known.contains(locale)) << locale;
    if (confidence == 0.0) {
      EXPECT_EQ(locale, "en-US");
    }
  }
  out.str("");
  (void)tts.DetectLanguage("1234 5678 %%%");
  // Text without letters takes the failure path and prints this line, unlike empty text, which
  // prints nothing.
  EXPECT_EQ(out.str(), "[TTS] Language detection failed, defaulting to en-US\n");
}

TEST(DetectTest, TheDetectorIsBuiltOnceUnderConcurrentFirstCalls) {
  std::ostringstream out;
  TTSService tts({.out = &out});
  // The threads count matching answers here and the main thread asserts once. The test sees
  // answers, not how often the detector is made: a thread that met a half-made detector would show
  // as a count below 8.
  std::atomic<int> agreed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (tts.DetectLanguageCode("Das Wetter ist heute wunderschön und wir gehen spazieren.") == "de-DE") ++agreed;
    });
  }
  // Joined before the count is read and before the service and stream go out of scope; destroying
  // a joinable std::thread would end the program.
  for (auto& t : threads) t.join();
  EXPECT_EQ(agreed.load(), 8);
}

TEST(VoiceTest, SelectionPrintsItsLineAndAnswersTheTablesVoice) {
  std::ostringstream out;
  TTSService tts({.out = &out});
  EXPECT_EQ(tts.SelectVoiceForText("Il fait très beau aujourd'hui et nous allons nous promener au bord de la rivière."),
            "Amelie");
  EXPECT_NE(out.str().find("[TTS] Selected voice: Amelie for language: fr-FR (confidence: "), std::string::npos);
  out.str("");
  EXPECT_EQ(tts.SelectVoiceForText(""), "Samantha");
  // Empty text prints the selection line but no detection line, and the confidence has two
  // decimals.
  EXPECT_EQ(out.str(), "[TTS] Selected voice: Samantha for language: en-US (confidence: 0.00)\n");
}

// The messages are compared whole. The variants share their base operation's text:
// GetVoicesByLanguage answers as ListVoices does, and SpeakToFileWithVoice as SpeakToFile does.
TEST(FixedAnswersTest, UnsupportedOperationsKeepTheirTexts) {
  TTSService tts;
  EXPECT_EQ(tts.Stop().error().message(), "Stop not supported on Windows");
  EXPECT_EQ(tts.SpeakToFile("a", "/tmp/x.aiff").error().message(), "SpeakToFile not implemented on Windows");
  EXPECT_EQ(tts.SpeakToFileWithVoice("a", "Anna", "/tmp/x.aiff").error().message(),
            "SpeakToFile not implemented on Windows");
  EXPECT_EQ(tts.ListVoices().error().message(), "ListVoices not supported on Windows");
  EXPECT_EQ(tts.GetVoicesByLanguage("en-US").error().message(), "ListVoices not supported on Windows");
  EXPECT_EQ(tts.GetDefaultVoice().error().message(), "GetDefaultVoice not supported on Windows");
  EXPECT_TRUE(tts.IsPlatformSupported());
  EXPECT_FALSE(fs::exists("/tmp/x.aiff"));
}

TEST(FixedAnswersTest, SpeakToAudioPrintsItsLinesAndLeavesNoScratchFile) {
  testkit::TempDir temp{"tts-temp"};
  std::ostringstream out;
  TTSService tts({.temp_dir = temp.string(), .out = &out});
  auto audio = tts.SpeakToAudio("The weather is lovely today and we are going for a walk.");
  ASSERT_FALSE(audio);
  EXPECT_EQ(audio.error().message(), "failed to generate speech: SpeakToFile not implemented on Windows");
  // The outer message adds a prefix, and the original error stays reachable as its cause.
  ASSERT_NE(audio.error().cause(), nullptr);
  EXPECT_EQ(audio.error().cause()->message(), "SpeakToFile not implemented on Windows");
  const std::string printed = out.str();
  EXPECT_TRUE(printed.starts_with("[TTS] Detected language: en-US (confidence: ")) << printed;
  EXPECT_NE(printed.find("\n[TTS] Selected voice: Samantha for language: en-US (confidence: "), std::string::npos);
  // Two lines in all: detection first, then selection, whose match above begins with the newline
  // that ends the first.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2);
  // The service was given a directory of its own, so anything left in it would be its scratch
  // file.
  EXPECT_TRUE(fs::is_empty(temp.path()));

  // With a missing directory the scratch file cannot be made, and that error comes instead of the
  // speech error. Only the prefix is compared.
  TTSService nowhere({.temp_dir = (temp / "missing").string(), .out = &out});
  auto failed = nowhere.SpeakToAudioWithVoice("x", "Anna");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("failed to create temp file: ")) << failed.error().message();
}

TEST(FixedAnswersTest, TablesAsThePageReadsThem) {
  binder::Binder b;
  std::ostringstream out;
  TTSService tts({.out = &out});
  BindTTSService(b, &tts);
  // Calls a method as the page would. The JSON array holds the arguments without the context,
  // which is passed separately. A failed call is reported here and returns an empty string, so the
  // caller's comparison fails too instead of reading a missing result.
  auto call = [&](std::string_view method, std::string_view args) {
    auto r = b.CallByName(base::Ctx::Background(), fmt::format("pelto/tts.TTSService.{}", method), *base::ParseJson(args));
    EXPECT_TRUE(r) << method << ": " << r.error().message();
    return r ? base::Dump(*r) : std::string();
  };
  // Compared as dumped text, so key order and JSON types count: "supported" is a boolean, not a
  // string.
  EXPECT_EQ(call("GetPlatformInfo", "[]"),
            R"({"engine":"espeak-ng","offline":true,"platform":"linux","quality":"good","supported":true,"voices":"varies"})");
  EXPECT_EQ(call("GetRecommendedVoices", "[]"),
            R"({"ar-SA":"Maged","de-DE":"Anna","en-AU":"Karen","en-GB":"Daniel","en-IN":"Veena","en-US":"Samantha",)"
            R"("es-ES":"Monica","fr-FR":"Amelie","id-ID":"Damayanti","it-IT":"Alice","ja-JP":"Kyoko","ko-KR":"Yuna",)"
            R"("ru-RU":"Milena","zh-CN":"Ting-Ting","zh-TW":"Mei-Jia"})");
  // The pair becomes a two-element array, and a confidence of 0.0 is written as 0.
  EXPECT_EQ(call("DetectLanguage", R"([""])"), R"(["en-US",0])");
  const std::string guess = call("DetectLanguage", R"(["Сегодня прекрасная погода, и после обеда мы пойдём гулять."])");
  // The "0." prefix accepts a fractional confidence below 1 without fixing its digits.
  EXPECT_TRUE(guess.starts_with(R"(["ru-RU",0.)")) << guess;

  // A service that start-up could not make still answers, with an error.
  binder::Binder absent;
  // Binding a null service must succeed; the error belongs to the call.
  BindTTSService(absent, nullptr);
  auto r = absent.CallByName(base::Ctx::Background(), "pelto/tts.TTSService.Speak", *base::ParseJson(R"(["x"])"));
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace pelto::tts
