/*
 * Opens a whisper shared library at run time and uses it to turn audio files into timed text
 * segments. New() locates and opens the library, and the constructor fills a table of function
 * pointers from it. Each later call checks the entries it needs, so a missing export is an error
 * only for the calls that use it. Transcribe() has ffmpeg convert the input to WAV, decodes that
 * to floats, hands them to the library and then copies the results out segment by segment. Close()
 * empties the table, so calls after it fail with an error.
 */
#include "speechlib/speechlib.h"

#include <dlfcn.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace pelto::speechlib {

// The exports with the C types the library is built with: pointer-sized counts, 0 or 1
// integers for flags, 64-bit integers and times, NUL-terminated UTF-8 texts.
struct Whisper::Functions {
  std::int64_t (*load_model)(const char*) = nullptr;
  std::int64_t (*load_model_vad)(const char*) = nullptr;
  std::int64_t (*vad)(float*, std::size_t, void*, void*) = nullptr;
  std::int64_t (*transcribe)(std::uint32_t, const char*, int, int, float*, std::size_t, std::size_t*,
                             const char*) = nullptr;
  const char* (*get_segment_text)(std::int64_t) = nullptr;
  std::int64_t (*get_segment_t0)(std::int64_t) = nullptr;
  std::int64_t (*get_segment_t1)(std::int64_t) = nullptr;
  std::int64_t (*n_tokens)(std::int64_t) = nullptr;
  std::int64_t (*get_token_id)(std::int64_t, std::int64_t) = nullptr;
  int (*get_segment_speaker_turn_next)(std::int64_t) = nullptr;
};

namespace {

namespace fs = std::filesystem;

// dlerror returns null when no error is pending, and reading it clears the error, so call this
// once, right after the failure.
std::string LoaderError() {
  const char* e = dlerror();
  return e != nullptr ? e : "unknown error";
}

// A name the library lacks leaves the slot null, which is how the calling methods recognise it.
// The slot's type is cast unchecked, so each field in Functions must match the library's real
// signature.
template <typename F>
void Bind(void* handle, const char* name, F& slot) {
  dlerror();
  slot = reinterpret_cast<F>(dlsym(handle, name));
}

base::Error Missing(std::string_view name) { return base::Error(fmt::format("function {} not found in library", name)); }

// ffmpeg reads an input name as a protocol address ("http:", "concat:", "subfile:",
// "-"), so only a regular file is handed over, as "file:" plus its absolute path, with
// every other protocol refused.
base::Result<std::string> LocalInput(const std::string& input) {
  auto refuse = [&] { return base::Fail(fmt::format("input is not a regular file: {}", input)); };
  if (input.empty()) return refuse();
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while directories, pipes
  // and devices are refused.
  if (::stat(input.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse();
  std::error_code ec;
  auto absolute = fs::absolute(input, ec);
  if (ec) return refuse();
  // The path is tidied as text only: with /tmp as the working directory, "a/../b.mp3" becomes
  // "file:/tmp/b.mp3".
  return "file:" + absolute.lexically_normal().string();
}

base::Status AudioToWav(const base::Ctx& ctx, const Conversion& conversion, const std::string& input,
                        const std::string& output) {
  PELTO_ASSIGN_OR_RETURN(std::string source, LocalInput(input));
  const char* env_path = std::getenv("PATH");
  // A configured search path replaces PATH altogether; the two are not combined.
  const std::string search = !conversion.search_path.empty() ? conversion.search_path : (env_path ? env_path : "");
  auto program = base::FindProgram("ffmpeg", search);
  if (!program) return base::Fail("ffmpeg failed: ffmpeg not found on the search path: ");
  // The options before -i apply to the input, those after it to the output: 16 kHz, one channel,
  // 16-bit PCM. -y overwrites an existing output file, so ffmpeg does not stop to ask. Arguments
  // are passed as a list, so spaces in file names need no quoting.
  auto run = base::RunProcess(ctx, {.args = {*program, "-y", "-protocol_whitelist", "file", "-i", source, "-ar",
                                             "16000", "-ac", "1", "-c:a", "pcm_s16le", output},
                                    .output = base::ProcessOutput::Capture(),
                                    .error_output = base::ProcessOutput::SameAsOutput()});
  if (!run) return base::Fail(base::Errorf("ffmpeg failed: {}: ", run.error()));
  // Here ffmpeg did run, so its captured output, error messages included, is added to the error.
  // The branch above has no output to add.
  if (auto st = run->Check("ffmpeg"); !st) {
    return base::Fail(base::Errorf("ffmpeg failed: {}: {}", st.error(), run->output));
  }
  return base::Ok();
}

std::string_view Trim(std::string_view s) { return base::TrimSpace(s); }

}  // namespace

// Returns the samples as floats from -1 to just under 1, with channels interleaved as in the file
// rather than mixed. A file that ends early gives the samples read so far, unless libsndfile
// reports an error.
base::Result<std::vector<float>> DecodeWav(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // There is no handle to ask after a failed open; passing null gets libsndfile's error for the
  // open itself.
  if (file == nullptr) return base::Fail(fmt::format("open {}: {}", path, sf_strerror(nullptr)));
  // Declared after the null check, so every return below closes the file and sf_close never gets a
  // null handle.
  struct Closer {
    SNDFILE* f;
    ~Closer() { sf_close(f); }
  } closer{file};
  if (info.channels <= 0 || info.frames < 0) return base::Fail(fmt::format("decode {}: invalid WAV header", path));
  // The samples are read as 16-bit integers whatever the file holds (libsndfile converts),
  // so the scale is that of 16 bits.
  const std::size_t count = static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels);
  std::vector<float> samples(count);
  constexpr std::size_t kBlock = 1 << 16;
  std::vector<short> block(kBlock);
  // -32768 becomes -1.0, 16384 becomes 0.5 and 32767 stays just below 1.0.
  constexpr float kScale = 1.0f / 32768.0f;  // 2^(16 - 1)
  std::size_t done = 0;
  while (done < count) {
    const sf_count_t want = static_cast<sf_count_t>(std::min(kBlock, count - done));
    const sf_count_t got = sf_read_short(file, block.data(), want);
    if (got <= 0) break;
    for (sf_count_t i = 0; i < got; ++i) samples[done + static_cast<std::size_t>(i)] = block[i] * kScale;
    done += static_cast<std::size_t>(got);
  }
  if (sf_error(file) != SF_ERR_NO_ERROR) return base::Fail(fmt::format("decode {}: {}", path, sf_strerror(file)));
  // The header's frame count can exceed what was read; the cut removes the zeros left at the end.
  samples.resize(done);
  return samples;
}

// Takes over the open handle, which Close() releases. Binding does not fail here: absent functions
// stay null in the table.
Whisper::Whisper(std::string path, void* handle, Conversion conversion)
    : path_(std::move(path)), handle_(handle), conversion_(std::move(conversion)), fns_(std::make_unique<Functions>()) {
  Bind(handle_, "load_model", fns_->load_model);
  Bind(handle_, "load_model_vad", fns_->load_model_vad);
  Bind(handle_, "vad", fns_->vad);
  Bind(handle_, "transcribe", fns_->transcribe);
  Bind(handle_, "get_segment_text", fns_->get_segment_text);
  Bind(handle_, "get_segment_t0", fns_->get_segment_t0);
  Bind(handle_, "get_segment_t1", fns_->get_segment_t1);
  Bind(handle_, "n_tokens", fns_->n_tokens);
  Bind(handle_, "get_token_id", fns_->get_token_id);
  Bind(handle_, "get_segment_speaker_turn_next", fns_->get_segment_speaker_turn_next);
}

Whisper::~Whisper() { (void)Close(); }

base::Result<std::unique_ptr<Whisper>> Whisper::New(std::string_view path, Conversion conversion) {
  // An empty path means the current directory, which the check below then searches for
  // kLibraryName.
  std::string lib(path.empty() ? "." : path);
  std::error_code ec;
  if (fs::is_directory(lib, ec)) {
    const fs::path candidate = fs::path(lib) / kLibraryName;
    if (!fs::exists(candidate, ec)) {
      return base::Fail(fmt::format(
          "no suitable whisper library found in {}. Download the library first or provide a valid path", lib));
    }
    lib = candidate.string();
  }
  // dlopen searches the system's library directories for a name without a slash. An absolute path
  // makes it open exactly this file.
  auto absolute = fs::absolute(lib, ec);
  if (ec) {
    return base::Fail(base::Errorf("failed to get absolute path for {}: {}", lib, base::Error(ec.message())));
  }
  const std::string abs = absolute.lexically_normal().string();
  dlerror();
  // RTLD_NOW resolves the library's undefined functions here, so an unusable library fails now and
  // not in the middle of a call. RTLD_LOCAL keeps its symbols from being used by libraries loaded
  // later.
  void* handle = dlopen(abs.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    base::Error cause = base::Errorf("failed to load library: {}", base::Error(LoaderError()));
    return base::Fail(base::Errorf("failed to open library at {}: {}", abs, cause));
  }
  return std::unique_ptr<Whisper>(new Whisper(abs, handle, std::move(conversion)));
}

// The handle is cleared before dlclose, so a second call, or the destructor after an explicit
// close, does nothing. The table is reset too, because its pointers would lead into code that may
// be unmapped. If dlclose fails, the handle is already given up and is not tried again.
base::Status Whisper::Close() {
  if (handle_ == nullptr) return base::Ok();
  void* h = std::exchange(handle_, nullptr);
  *fns_ = Functions{};
  dlerror();
  if (dlclose(h) != 0) return base::Fail(LoaderError());
  return base::Ok();
}

base::Status Whisper::Load(const std::string& model_path) {
  if (fns_->load_model == nullptr) return base::Fail(Missing("load_model"));
  // The library signals success with 0; any other value counts as failure.
  if (fns_->load_model(model_path.c_str()) != 0) {
    return base::Fail(fmt::format("failed to load Whisper transcription model from {}", model_path));
  }
  return base::Ok();
}

base::Status Whisper::LoadVAD(const std::string& model_path) {
  if (fns_->load_model_vad == nullptr) return base::Fail(Missing("load_model_vad"));
  if (fns_->load_model_vad(model_path.c_str()) != 0) {
    return base::Fail(fmt::format("failed to load VAD model from {}", model_path));
  }
  return base::Ok();
}

// The result and both extra pointers pass through uninterpreted. The library gets a writable
// pointer to the caller's samples.
base::Result<std::int64_t> Whisper::VAD(std::vector<float>& samples, void* first, void* second) {
  if (fns_->vad == nullptr) return base::Fail(Missing("vad"));
  return fns_->vad(samples.data(), samples.size(), first, second);
}

base::Result<Transcript> Whisper::Transcribe(const base::Ctx& ctx, const std::string& input,
                                             const TranscribeOptions& options) {
  // Every export the transcription reads is checked before anything runs, so a library
  // that lacks one never has its results half read.
  const Functions& f = *fns_;
  if (f.transcribe == nullptr) return base::Fail(Missing("transcribe"));
  if (f.get_segment_t0 == nullptr) return base::Fail(Missing("get_segment_t0"));
  if (f.get_segment_t1 == nullptr) return base::Fail(Missing("get_segment_t1"));
  if (f.get_segment_text == nullptr) return base::Fail(Missing("get_segment_text"));
  if (f.n_tokens == nullptr) return base::Fail(Missing("n_tokens"));
  if (f.get_token_id == nullptr) return base::Fail(Missing("get_token_id"));
  // The speaker-turn export is needed only when diarize is set, so a library without it still
  // serves other transcriptions.
  if (options.diarize && f.get_segment_speaker_turn_next == nullptr) {
    return base::Fail(Missing("get_segment_speaker_turn_next"));
  }

  PELTO_ASSIGN_OR_RETURN(base::ScratchDir dir, base::ScratchDir::Make(conversion_.temp_dir, "whisper"));
  const std::string wav = (fs::path(dir.path()) / "converted.wav").string();
  if (auto st = AudioToWav(ctx, conversion_, input, wav); !st) {
    return base::Fail(base::Errorf("failed to convert audio: {}", st.error()));
  }
  PELTO_ASSIGN_OR_RETURN(std::vector<float> samples, DecodeWav(wav));

  std::size_t count = 0xdeadbeef;
  // The segment count comes back through the pointer and is used only after a 0 return.
  if (f.transcribe(options.threads, options.language.c_str(), options.translate ? 1 : 0, options.diarize ? 1 : 0,
                   samples.data(), samples.size(), &count, options.prompt.c_str()) != 0) {
    return base::Fail("failed Transcribe execution");
  }

  Transcript out;
  out.segments.reserve(count);
  // A start of 150 ticks becomes 1,500,000,000 ns, which is 1.5 s.
  constexpr std::int64_t kTick = 10'000'000;  // the library's 10 ms unit in nanoseconds
  for (std::size_t n = 0; n < count; ++n) {
    const auto i = static_cast<std::int64_t>(n);
    const std::int64_t t0 = f.get_segment_t0(i);
    const std::int64_t t1 = f.get_segment_t1(i);
    const char* raw = f.get_segment_text(i);
    // The library's text is copied at once, and a null pointer counts as an empty text.
    std::string text = raw != nullptr ? raw : "";
    const std::int64_t tokens = f.n_tokens(i);
    // Added before the segment is built, so the marker appears in the segment's text and in the
    // full text.
    if (options.diarize && f.get_segment_speaker_turn_next(i) != 0) text += kSpeakerTurn;
    Segment s{.id = static_cast<std::int32_t>(i),
              .text = std::move(text),
              .start = std::chrono::nanoseconds(t0 * kTick),
              .end = std::chrono::nanoseconds(t1 * kTick),
              .tokens = {}};
    for (std::int64_t k = 0; k < tokens; ++k) s.tokens.push_back(static_cast<std::int32_t>(f.get_token_id(i, k)));
    out.text += ' ';
    // The segment keeps its own spacing; only the copy for the full text is trimmed. " Hello" and
    // " world " add up to " Hello world", and the final trim drops the leading space. This must
    // come before the move below, which empties s.
    out.text += Trim(s.text);
    out.segments.push_back(std::move(s));
  }
  out.text = std::string(Trim(out.text));
  return out;
}

}  // namespace pelto::speechlib
