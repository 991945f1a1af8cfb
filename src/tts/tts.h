// Reading text aloud, and telling which language a text is in.
//
// Speech comes from espeak-ng, which plays through the machine's sound output. The text
// reaches the program on its standard input only, never in an argument or through a
// shell, so no text can change what runs. The operation set is the page's: operations
// the synthesizer here cannot do answer fixed errors, and voice and rate choices are
// accepted and ignored.
//
// Detection knows eleven languages (English first, Arabic last) and answers their
// locales; it falls back to "en-US" with confidence 0 and never fails.
//
// Progress lines ("[TTS] Detected language: ...") go to standard output, or to the
// stream the options give. Every method may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::langdetect {
class Detector;
}

namespace pelto::tts {

struct Voice {
  std::string Name;
  std::string Language;
  std::string Gender;
};
PELTO_JSON(Voice, PELTO_FIELD(Name, "Name"), PELTO_FIELD(Language, "Language"), PELTO_FIELD(Gender, "Gender"))

struct TTSOptions {
  // The synthesizer: a path, or a name looked up on PATH.
  std::string program{"espeak-ng"};
  // Where SpeakToAudio makes its scratch file; TMPDIR (else /tmp) when empty.
  std::string temp_dir{};
  // Where the progress lines go; standard output when null.
  std::ostream* out = nullptr;
};

class TTSService {
 public:
  explicit TTSService(TTSOptions options = {});
  ~TTSService();

  // Speaks the text and returns when it has been spoken: the run's error, unchanged.
  base::Status Speak(const base::Ctx& ctx, const std::string& text);
  base::Status SpeakWithVoice(const base::Ctx& ctx, const std::string& text, const std::string& voice);
  base::Status SpeakWithRate(const base::Ctx& ctx, const std::string& text, int rate);
  base::Status Stop();
  base::Status SpeakToFile(const std::string& text, const std::string& path);
  base::Status SpeakToFileWithVoice(const std::string& text, const std::string& voice, const std::string& path);
  base::Result<base::Bytes> SpeakToAudio(const std::string& text);
  base::Result<base::Bytes> SpeakToAudioWithVoice(const std::string& text, const std::string& voice);
  base::Result<std::vector<Voice>> ListVoices();
  base::Result<std::vector<Voice>> GetVoicesByLanguage(const std::string& locale);
  base::Result<std::string> GetDefaultVoice();
  std::map<std::string, std::string> GetRecommendedVoices();

  // [locale, confidence].
  std::pair<std::string, double> DetectLanguage(const std::string& text);
  std::string DetectLanguageCode(const std::string& text);
  std::string SelectVoiceForText(const std::string& text);
  bool IsPlatformSupported();
  std::map<std::string, base::Json> GetPlatformInfo();

 private:
  const langdetect::Detector* Detector();
  void Print(std::string_view line);

  TTSOptions options_;
  // The detector, made at its first use, and the lock that keeps the lines of concurrent
  // calls whole (tts.cpp).
  struct Shared;
  const std::unique_ptr<Shared> shared_;
};

}  // namespace pelto::tts

namespace pelto::binder {
class Binder;
}

namespace pelto::tts {
// Binds every operation as "pelto/tts.TTSService.<Method>"; a null service answers an
// error from each.
void BindTTSService(binder::Binder& b, TTSService* s);
}  // namespace pelto::tts
