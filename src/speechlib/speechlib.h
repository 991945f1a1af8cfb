// The native speech library, opened at run time, and one transcription over it.
//
// The library ("sonavox-fallback.so") exports ten C functions that take no handle: it
// holds one loaded model and the results of its last transcription for the whole
// process. A Whisper opens the library by absolute path (dlopen, RTLD_NOW | RTLD_LOCAL)
// and binds each export it finds; a missing export fails only the operation that needs
// it, with "function <name> not found in library".
//
//   PELTO_ASSIGN_OR_RETURN(auto w, speechlib::Whisper::New(lib_dir));
//   PELTO_TRY(w->Load(model_file));
//   PELTO_ASSIGN_OR_RETURN(auto t, w->Transcribe(ctx, input, {.threads = 4}));
//   PELTO_TRY(w->Close());
//
// Transcribe converts any audio or video file that ffmpeg reads into 16 kHz mono 16-bit
// WAV in a private folder (removed however the call ends), decodes it, scales the
// samples into [-1, 1) and hands them to the library. Only an existing regular file is
// converted, and ffmpeg reads it through its "file" protocol alone, so a name such as
// "http://...", "concat:a|b" or "-" never makes ffmpeg fetch or read anything else.
//
// The wrapper holds no lock: since the library's state is per process, the caller must
// run one transcription at a time in the whole process (the transcription service's
// lock does). A Whisper is used from one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"

namespace pelto::speechlib {

// The library's file name in its folder.
inline constexpr std::string_view kLibraryName = "sonavox-fallback.so";
// Appended to a segment's text when the library reports a speaker turn after it.
inline constexpr std::string_view kSpeakerTurn = " [SPEAKER_TURN]";

struct Segment {
  std::int32_t id = 0;
  std::string text{};  // as the library gave it (untrimmed), with kSpeakerTurn when marked
  base::Duration start{};
  base::Duration end{};
  std::vector<std::int32_t> tokens{};
};

struct Transcript {
  std::vector<Segment> segments{};
  std::string text{};  // the trimmed segment texts joined by single spaces, trimmed
};

struct TranscribeOptions {
  std::uint32_t threads = 4;
  std::string language{};  // empty: the library's own choice
  bool translate = false;
  bool diarize = false;
  std::string prompt{};
};

// Where the conversion finds its program and its working folder.
struct Conversion {
  std::string search_path{};  // ffmpeg is looked up here; empty: this process's PATH
  std::string temp_dir{};     // the private folder goes below it; empty: $TMPDIR or /tmp
};

class Whisper {
 public:
  // `path`: the library file, or a folder holding kLibraryName; empty means the working
  // directory. Errors: "no suitable whisper library found in %s. Download the library
  // first or provide a valid path", "failed to get absolute path for %s: %w", "failed to
  // open library at %s: %w" around "failed to load library: %w" (the loader's text).
  static base::Result<std::unique_ptr<Whisper>> New(std::string_view path, Conversion conversion = {});

  Whisper(const Whisper&) = delete;
  Whisper& operator=(const Whisper&) = delete;
  // Closes the library if Close has not.
  ~Whisper();

  // "failed to load Whisper transcription model from %s" when the library refuses it.
  base::Status Load(const std::string& model_path);
  // The voice-activity operations: bound, never used by this program.
  base::Status LoadVAD(const std::string& model_path);
  base::Result<std::int64_t> VAD(std::vector<float>& samples, void* first, void* second);

  // Errors: "failed to convert audio: %w" (around "input is not a regular file: %s" or
  // "ffmpeg failed: %s: %s" with ffmpeg's own output), the WAV decoder's errors, "failed
  // Transcribe execution" for a non-zero result. `ctx` governs the conversion (ffmpeg is
  // killed when it ends); once the library's transcription has begun it runs to its end.
  base::Result<Transcript> Transcribe(const base::Ctx& ctx, const std::string& input, const TranscribeOptions& options);

  // Frees the library (dlclose); the loader's text on failure. Safe to call twice.
  base::Status Close();

  const std::string& path() const { return path_; }

  struct Functions;

 private:
  Whisper(std::string path, void* handle, Conversion conversion);

  std::string path_;
  void* handle_ = nullptr;
  Conversion conversion_;
  std::unique_ptr<Functions> fns_;
};

// Decodes a WAV file's samples as 16-bit integers and scales them by 2^(bits-1) into
// floats; libsndfile's text on failure. Exposed for the benchmark of the road.
base::Result<std::vector<float>> DecodeWav(const std::string& path);

}  // namespace pelto::speechlib
