/*
 * Speaks text by running an external synthesizer, and picks a language and a voice for a text.
 * Speaking hands the text to the program on standard input; the choice of voice goes from
 * DetectLanguage to a locale and from there to the table of recommended voices. The remaining
 * speech operations, such as stopping and writing to a file, answer with an error. The language
 * detector is built on first use and then shared, and log lines are written under a mutex.
 */
#include "tts/tts.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/mutex.h"
#include "binder/binder.h"
#include "langdetect/langdetect.h"

namespace pelto::tts {
namespace {

struct Language {
  std::string_view name;    // as the detector knows it
  std::string_view locale;  // as detection reports it
};

// Serves both as the set given to the detector and as the way back from its answer to a locale.
// Each language has one locale, so other regional voices, such as those for en-GB and zh-TW, are
// not reached by detection.
constexpr std::array<Language, 11> kLanguages{{
    {"English", "en-US"},
    {"Chinese", "zh-CN"},
    {"Indonesian", "id-ID"},
    {"Japanese", "ja-JP"},
    {"Korean", "ko-KR"},
    {"Spanish", "es-ES"},
    {"French", "fr-FR"},
    {"German", "de-DE"},
    {"Italian", "it-IT"},
    {"Russian", "ru-RU"},
    {"Arabic", "ar-SA"},
}};

const std::map<std::string, std::string>& RecommendedVoices() {
  static const std::map<std::string, std::string> voices{
      {"en-US", "Samantha"}, {"en-GB", "Daniel"},    {"en-AU", "Karen"},   {"en-IN", "Veena"},
      {"id-ID", "Damayanti"}, {"ja-JP", "Kyoko"},    {"zh-CN", "Ting-Ting"}, {"zh-TW", "Mei-Jia"},
      {"es-ES", "Monica"},   {"fr-FR", "Amelie"},    {"de-DE", "Anna"},    {"it-IT", "Alice"},
      {"ko-KR", "Yuna"},     {"ru-RU", "Milena"},    {"ar-SA", "Maged"},
  };
  return voices;
}

constexpr std::string_view kStopUnsupported = "Stop not supported on Windows";
constexpr std::string_view kToFileUnsupported = "SpeakToFile not implemented on Windows";
constexpr std::string_view kListUnsupported = "ListVoices not supported on Windows";
constexpr std::string_view kDefaultUnsupported = "GetDefaultVoice not supported on Windows";


}  // namespace

struct TTSService::Shared {
  std::once_flag detector_once;
  std::optional<langdetect::Detector> detector;
  base::Mutex print_mu;
};

TTSService::TTSService(TTSOptions options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
TTSService::~TTSService() = default;

// The lock covers both the write and the flush, so lines printed by several threads through this
// service do not mix.
void TTSService::Print(std::string_view line) {
  base::MutexLock lock(shared_->print_mu);
  std::ostream& out = options_.out != nullptr ? *options_.out : std::cout;
  out << line;
  out.flush();
}

// The text goes through standard input, not the argument list, so one that starts with a dash is
// not taken for an option and its length is not bound by the system's argument limit.
base::Status TTSService::Speak(const base::Ctx& ctx, const std::string& text) {
  // The same argument vector for every text: "-b 1" reads standard input as UTF-8.
  auto run = base::RunProcess(ctx, {.args = {options_.program, "-b", "1", "--stdin"}, .input = text});
  if (!run) return base::Fail(run.error());
  return run->Check(options_.program);
}

// The voice is accepted but ignored; the text is spoken as by Speak.
base::Status TTSService::SpeakWithVoice(const base::Ctx& ctx, const std::string& text, const std::string&) {
  return Speak(ctx, text);
}

// The rate is likewise ignored.
base::Status TTSService::SpeakWithRate(const base::Ctx& ctx, const std::string& text, int) { return Speak(ctx, text); }

base::Status TTSService::Stop() { return base::Fail(std::string(kStopUnsupported)); }

base::Status TTSService::SpeakToFile(const std::string&, const std::string&) {
  return base::Fail(std::string(kToFileUnsupported));
}

base::Status TTSService::SpeakToFileWithVoice(const std::string&, const std::string&, const std::string&) {
  return base::Fail(std::string(kToFileUnsupported));
}

base::Result<base::Bytes> TTSService::SpeakToAudio(const std::string& text) {
  return SpeakToAudioWithVoice(text, SelectVoiceForText(text));
}

base::Result<base::Bytes> TTSService::SpeakToAudioWithVoice(const std::string&, const std::string&) {
  std::string path = (options_.temp_dir.empty() ? base::TempFolder() : options_.temp_dir) + "/tts-XXXXXX.aiff";
  // The 5 is the length of ".aiff", the part after the Xs that has to stay. mkstemps writes the
  // chosen name into path, so the unlink below removes the file made here.
  int fd = ::mkstemps(path.data(), 5);
  if (fd < 0) return base::Fail(base::Errorf("failed to create temp file: {}", base::Error(std::strerror(errno))));
  ::close(fd);
  // Synthesis into a file is one of the operations this synthesizer does not offer, so
  // the file is only made and removed again, as the page's operation set has it.
  ::unlink(path.c_str());
  return base::Fail(base::Errorf("failed to generate speech: {}", base::Error(std::string(kToFileUnsupported))));
}

base::Result<std::vector<Voice>> TTSService::ListVoices() { return base::Fail(std::string(kListUnsupported)); }

base::Result<std::vector<Voice>> TTSService::GetVoicesByLanguage(const std::string&) {
  return base::Fail(std::string(kListUnsupported));
}

base::Result<std::string> TTSService::GetDefaultVoice() { return base::Fail(std::string(kDefaultUnsupported)); }

std::map<std::string, std::string> TTSService::GetRecommendedVoices() { return RecommendedVoices(); }

// Built at the first detection, and only once even when several threads arrive together. If
// building fails the attempt is not repeated, and later calls get null too. The pointer stays good
// as long as the service lives.
const langdetect::Detector* TTSService::Detector() {
  std::call_once(shared_->detector_once, [this] {
    std::vector<std::string_view> names;
    for (const auto& l : kLanguages) names.push_back(l.name);
    // With no minimum distance the closest of the eleven wins, however close the next.
    if (auto d = langdetect::Detector::New(names, 0.0)) shared_->detector.emplace(std::move(*d));
  });
  return shared_->detector ? &*shared_->detector : nullptr;
}

std::pair<std::string, double> TTSService::DetectLanguage(const std::string& text) {
  // An empty text returns before the detector is built and without a log line. The same pair,
  // en-US with 0.0, is the answer when detection fails.
  if (text.empty()) return {"en-US", 0.0};
  const langdetect::Detector* detector = Detector();
  std::optional<langdetect::Detection> found;
  if (detector != nullptr) found = detector->Detect(text);
  if (found) {
    // The detector answers with a name such as "German", which becomes de-DE here; a name not in
    // the table would fall through to the default.
    for (const auto& l : kLanguages) {
      if (l.name != found->language) continue;
      Print(fmt::format("[TTS] Detected language: {} (confidence: {:.2f})\n", l.locale, found->confidence));
      return {std::string(l.locale), found->confidence};
    }
  }
  Print("[TTS] Language detection failed, defaulting to en-US\n");
  return {"en-US", 0.0};
}

std::string TTSService::DetectLanguageCode(const std::string& text) { return DetectLanguage(text).first; }

// A text detected as German gives de-DE and then "Anna". The confidence is only logged; a low one
// does not change the choice.
std::string TTSService::SelectVoiceForText(const std::string& text) {
  auto [locale, confidence] = DetectLanguage(text);
  const auto& voices = RecommendedVoices();
  auto it = voices.find(locale);
  // Each locale that detection reports has a voice in the table; the fallback covers a language
  // added without one. It needs en-US to stay there, since at() throws on a missing key.
  std::string voice = it != voices.end() ? it->second : voices.at("en-US");
  Print(fmt::format("[TTS] Selected voice: {} for language: {} (confidence: {:.2f})\n", voice, locale, confidence));
  return voice;
}

bool TTSService::IsPlatformSupported() { return true; }

std::map<std::string, base::Json> TTSService::GetPlatformInfo() {
  return {
      {"platform", "linux"}, {"supported", true}, {"engine", "espeak-ng"},
      {"quality", "good"},   {"offline", true},   {"voices", "varies"},
  };
}

void BindTTSService(binder::Binder& b, TTSService* s) {
  b.Service("pelto/tts.TTSService", s)
      .Method("DetectLanguage", &TTSService::DetectLanguage)
      .Method("DetectLanguageCode", &TTSService::DetectLanguageCode)
      .Method("GetDefaultVoice", &TTSService::GetDefaultVoice)
      .Method("GetPlatformInfo", &TTSService::GetPlatformInfo)
      .Method("GetRecommendedVoices", &TTSService::GetRecommendedVoices)
      .Method("GetVoicesByLanguage", &TTSService::GetVoicesByLanguage)
      .Method("IsPlatformSupported", &TTSService::IsPlatformSupported)
      .Method("ListVoices", &TTSService::ListVoices)
      .Method("SelectVoiceForText", &TTSService::SelectVoiceForText)
      .Method("Speak", &TTSService::Speak)
      .Method("SpeakToAudio", &TTSService::SpeakToAudio)
      .Method("SpeakToAudioWithVoice", &TTSService::SpeakToAudioWithVoice)
      .Method("SpeakToFile", &TTSService::SpeakToFile)
      .Method("SpeakToFileWithVoice", &TTSService::SpeakToFileWithVoice)
      .Method("SpeakWithRate", &TTSService::SpeakWithRate)
      .Method("SpeakWithVoice", &TTSService::SpeakWithVoice)
      .Method("Stop", &TTSService::Stop);
  // Fixed answers. Language detection is not among them: its time grows with the text.
  for (const char* m : {"GetDefaultVoice", "GetPlatformInfo", "GetRecommendedVoices", "IsPlatformSupported"}) {
    // The name has to match the service and method strings bound above.
    b.MarkNonBlocking(fmt::format("pelto/tts.TTSService.{}", m));
  }
}

}  // namespace pelto::tts
