/*
 * Turns image and video files into text and writes that text into the file's document, as
 * background work for a task pool. Images go through tesseract first and on to a vision model when
 * the recognised text is too short. Videos have their audio cut out by ffmpeg and transcribed,
 * either whole or in segments spread over several threads, while the document shows the progress.
 * A language model, if there is one, tidies the text, and RAG processing can follow once the
 * document has been written. BindMediaEnrichment ties both paths to the pool, and their failures
 * end in the log instead of a returned error.
 */
#include "services/media_enrichment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>
#include <thread>

#include "base/channel.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/process.h"
#include "base/task.h"
#include "base/text.h"
#include "base/utf8.h"
#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "database/sqlite.h"
#include "logger/logger.h"
#include "orvane/language_model.h"
#include "orvane/llamalib/service.h"
#include "services/rag_processor.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespaces, or it
// would name a different variable from the C library's.
extern char** environ;

namespace pelto::services {
namespace {

namespace gen = database::generated;

// Tesseract's own language codes, joined with plus signs as its -l option expects.
constexpr std::string_view kOcrLanguages = "eng+ind+jpn+chi_sim";
// Counted in bytes of trimmed text, which must be longer than this: 20 bytes still go to the
// vision model, 21 are enough. In UTF-8, seven Japanese characters of three bytes each already
// make 21.
constexpr std::size_t kSufficientOcr = 20;
constexpr std::string_view kVisionPrompt =
    "Describe this image in detail. Include all visible text, objects, people, colors, and layout.";
constexpr int kVisionTokens = 2048;
// Bytes again. A shorter answer from the model, say "None" with 4, is dropped and the raw OCR text
// stands.
constexpr std::size_t kShortestOcrAnswer = 10;
// Seconds. A video of exactly 120 s is still transcribed in one piece, and so is one whose
// duration could not be read, since that counts as 0.
constexpr double kLongestSequential = 120;
// Seconds of audio per segment in parallel mode, so segment i starts at i * 300.
constexpr double kSegmentLength = 300;
// Bytes. The video path asks for a cleanup above this length, so a transcript of exactly 50 bytes
// stays as it is.
constexpr std::size_t kShortestCleanedTranscript = 50;
// 64 MiB, which is 67,108,864 bytes; a file of exactly this size is accepted.
constexpr std::uintmax_t kMaxImageBytes = 64u << 20;
// Unit of the growing pause between lookups of a document that has no row yet.
constexpr auto kDocumentStep = std::chrono::milliseconds(100);

constexpr std::string_view kOcrSystem =
    "You are an OCR text editor. Clean up raw OCR output:\n- Fix obvious typos and character recognition errors\n"
    "- Preserve original structure and formatting\n- Format as proper markdown when appropriate\n"
    "- Output ONLY the cleaned text without explanations.";
// The segment marker quoted in this prompt has to match what CombineTranscriptions writes; if one
// changes, change the other, or the model is told to keep something the transcript does not
// contain.
constexpr std::string_view kTranscriptSystem =
    "You are a transcription editor for Indonesian language content.\nYour task is to fix common speech-to-text "
    "errors. Apply these corrections:\n- terlion/terliunan → triliun\n- stengah → setengah\n- merogikan → merugikan\n"
    "- ngontongnya → menguntungkan\n- meleksaham → melek saham\n- persubstritp → oversubscribe\n- SOJK/SCUJK → SEOJK\n"
    "- IHSK → IHSG\n- rebu → ribu\n- lokasinya → alokasinya\n- timis → tipis\n\nKeep segment markers (**[Segment "
    "X]**). Keep stock codes (RLCO, GOTO, PGHB).\nOutput ONLY the corrected text without explanations.";

// Gives back an owned copy, so the result stays valid after the source string is moved from or
// destroyed.
std::string Trimmed(std::string_view s) { return std::string(base::TrimUnicodeSpace(s)); }

// An absent error prints as "<nil>", so the log line keeps one shape.
std::string ErrText(const std::optional<base::Error>& e) { return e ? e->message() : "<nil>"; }

// A variable that is set but empty counts as unset and yields the fallback.
std::string EnvOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// ffmpeg reads a plain decimal number as seconds, so 300 goes out as 300.00.
std::string Seconds(double s) { return fmt::format("{:.2f}", s); }

orvane::Message TextMessage(std::string role, std::string text) {
  return orvane::Message{.role = std::move(role), .content = {orvane::TextPart{.text = std::move(text)}}};
}

// Runs fn(0..count-1) on at most `parallel` threads; joined when it goes.
class Workers {
 public:
  // Starts the threads and returns while they run. Whatever fn captures by reference must be
  // declared before the Workers object, so that it is still alive when the destructor joins.
  Workers(int count, int parallel, std::function<void(int)> fn) : fn_(std::move(fn)), count_(count) {
    // No more threads than items: parallel 4 with count 2 gives 2 threads. The lower bound of 1
    // covers a parallel of 0 or less, and the count > 0 test in the loop keeps an empty job from
    // starting a thread.
    const int n = std::max(1, std::min(parallel, count));
    for (int t = 0; t < n && count > 0; ++t) {
      threads_.emplace_back([this] {
        base::NameThisThread("video segments");
        // The atomic increment hands out each index once, so a thread that finishes early takes
        // the next free item. With 3 items and 2 threads the counter ends at 5, because each
        // thread draws one index past the end before it stops.
        for (int i = next_++; i < count_; i = next_++) fn_(i);
      });
    }
  }
  // Waits for the running and the still unclaimed items alike. Callers use the end of the scope as
  // a barrier before they read the results, and a std::thread destroyed while still joinable would
  // end the process.
  ~Workers() {
    for (auto& t : threads_) t.join();
  }

 private:
  // Runs on several threads at the same time and must let no exception out, since one that leaves
  // a std::thread calls std::terminate.
  std::function<void(int)> fn_;
  const int count_;
  std::atomic<int> next_{0};
  std::vector<std::thread> threads_;
};

// Outcome of cutting out one segment. On failure the path stays empty, and that is what the
// transcription stage tests; err is there for the log.
struct ChunkResult {
  int index = 0;
  std::string path{};
  std::optional<base::Error> err{};
};
// Outcome for one segment. It carries its index because results arrive in the order they finish.
// An empty transcription without an error is valid and stands for a segment that gave no audio
// file.
struct TranscribeResult {
  int index = 0;
  std::string transcription{};
  std::optional<base::Error> err{};
};

// The number is the 1-based segment that has just come in, not how many are done: if the third of
// five finishes first, the line reads 3/5.
std::string ProgressLine(int number, int count) { return fmt::format("\n\n*Transcribing segment {}/{}...*\n", number, count); }

// Serves vision calls through the llamalib service. It shares ownership, so the service lives at
// least as long as the slot.
class RuntimeVisionSlot final : public VisionSlot {
 public:
  explicit RuntimeVisionSlot(std::shared_ptr<orvane::llamalib::Service> rt) : rt_(std::move(rt)) {}
  bool IsVLModelLoaded() override { return rt_->IsVLModelLoaded(); }
  base::Status LoadVLModel(std::string_view path) override { return rt_->LoadVLModel(path); }
  base::Result<std::string> ProcessImageWithText(const base::Ctx& ctx, const std::string& image_path,
                                                 std::string_view prompt, int max_tokens) override {
    // The size is tested before the read, so an oversized file is refused without being loaded
    // into memory. The error_code overload turns a missing file into a returned error instead of
    // an exception.
    std::error_code ec;
    const auto size = std::filesystem::file_size(image_path, ec);
    if (ec) return base::Fail(base::Errorf("image file not found: {}", image_path));
    if (size > kMaxImageBytes) return base::Fail(base::Errorf("image file too large: {} bytes", size));
    auto bytes = base::RealFileSystem().ReadFile(image_path);
    if (!bytes) return base::Fail(bytes.error());
    // The span is a view into the local buffer, which therefore has to stay alive until the call
    // returns.
    auto r = rt_->ProcessImageBytesWithText(
        ctx, std::span(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size()), prompt, max_tokens);
    if (!r.status) return base::Fail(r.status.error());
    return std::move(r.text);
  }

 private:
  std::shared_ptr<orvane::llamalib::Service> rt_;
};

class RealHardwareProbe final : public HardwareProbe {
 public:
  explicit RealHardwareProbe(hardware::System s) : system_(std::move(s)) {}
  hardware::HardwareSpecs DetectHardwareSpecs() override { return hardware::DetectHardwareSpecs(system_); }

 private:
  hardware::System system_;
};

}  // namespace

// A null runtime gives a null slot instead of a slot around nothing, because the image path tests
// the slot pointer to decide whether a local model can be tried.
std::shared_ptr<VisionSlot> NewRuntimeVisionSlot(std::shared_ptr<orvane::llamalib::Service> runtime) {
  if (!runtime) return nullptr;
  return std::make_shared<RuntimeVisionSlot>(std::move(runtime));
}

std::shared_ptr<HardwareProbe> NewHardwareProbe(hardware::System system) {
  return std::make_shared<RealHardwareProbe>(std::move(system));
}

// Counts the whole segments that fit, adds one for the remainder and returns at least 2. With 300
// s segments, 700 s gives 2 + 1 = 3, starting at 0, 300 and 600; 150 s gives 0 + 1 = 1, raised to
// 2. The segment length must not be 0, as the quotient has to fit an int.
int SegmentCount(double duration_sec, double segment_length) {
  const int n = static_cast<int>(duration_sec / segment_length) + 1;
  return std::max(n, 2);
}

// Takes the first installed name from a preference list that the memory figure selects. Names must
// match exactly. With 12 available and both large and small installed, the medium list applies, so
// the answer is small although large is present.
std::string SelectWhisperModelByHardware(const std::vector<std::string>& installed, std::int64_t available_gb) {
  static const std::vector<std::string> kLarge = {"large", "large-v3", "large-v2", "medium", "medium.en", "small", "small.en"};
  static const std::vector<std::string> kMedium = {"medium", "medium.en", "small", "small.en"};
  static const std::vector<std::string> kSmall = {"small", "small.en"};
  const auto& prefs = available_gb >= 16 ? kLarge : available_gb >= 8 ? kMedium : kSmall;
  for (const auto& p : prefs) {
    if (std::find(installed.begin(), installed.end(), p) != installed.end()) return p;
  }
  // Reached when no preferred name is installed. The first installed model is used then, whatever
  // the memory, so a list holding just tiny gives tiny.
  return installed.empty() ? "small" : installed.front();
}

// Labels come from the position in the vector, not from the number of filled entries: {"a", "",
// "c"} gives Segment 1 and Segment 3. A segment thus keeps its label while late results fill the
// gaps around it. If all entries are blank, the result is empty.
std::string CombineTranscriptions(const std::vector<std::string>& segments) {
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string text = Trimmed(segments[i]);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += fmt::format("**[Segment {}]**\n{}", i + 1, text);
  }
  return out;
}

// Picks the sentence about the source that goes into the cleanup prompt. The extension decides, in
// upper or lower case, so SCAN.PDF counts as a PDF.
std::string_view OcrSourceNote(std::string_view filename) {
  const auto slash = filename.find_last_of("/\\");
  const auto dot = filename.rfind('.');
  std::string ext;
  // A dot ahead of the last slash belongs to a folder name. In scans.v2/page the dot is at 5 and
  // the slash at 8, so the file has no extension.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    ext = base::ToLower(filename.substr(dot));
  }
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".png") return "This is from a screenshot or image.";
  if (ext == ".pdf") return "This appears to be from a PDF document.";
  return "This is from an image file.";
}

// Fills in the options the caller left empty. There is no default for speech, and without it the
// video path logs an error and stops. The service is held as a plain pointer and must outlive this
// object.
MediaEnrichment::MediaEnrichment(FileProcessorService* service, EnrichmentOptions options)
    : service_(service), options_(std::move(options)) {
  if (options_.search_path.empty()) options_.search_path = EnvOr("PATH", "/usr/local/bin:/usr/bin:/bin");
  if (options_.home.empty()) options_.home = EnvOr("HOME", "");
  if (options_.temp_dir.empty()) options_.temp_dir = base::TempFolder();
  // When the service has no runtime to give, vision stays null, and the image path has to make do
  // with a provider or the OCR text.
  if (!options_.vision && service_) options_.vision = NewRuntimeVisionSlot(service_->Library());
  if (!options_.hardware) options_.hardware = NewHardwareProbe();
  if (options_.parallel < 1) options_.parallel = 1;
}

namespace {

// This process's environment with tesseract's OpenMP held to one thread. The pool runs
// several recognitions at once, each of which would otherwise start a spinning thread
// per core: on a busy machine they starve each other until a single page takes minutes.
std::vector<std::string> SingleThreadedOcrEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited setting is left out before the new one is added, because with two entries of
    // one name it depends on the child's C library which of them counts.
    if (!std::string_view(*e).starts_with("OMP_THREAD_LIMIT=")) env.emplace_back(*e);
  }
  env.emplace_back("OMP_THREAD_LIMIT=1");
  return env;
}

}  // namespace

std::optional<std::string> MediaEnrichment::Find(std::string_view program) const {
  return base::FindProgram(program, options_.search_path);
}

// ---------------------------------------------------------------- images

base::Result<std::string> MediaEnrichment::ExtractTextWithTesseract(const base::Ctx& ctx, const std::string& image_path) {
  // Tries the listed languages first and then, if that run fails, tesseract's default. An error
  // from here is not final for the image: the caller goes on to the vision model.
  auto program = Find("tesseract");
  if (!program) {
    return base::Fail(base::Errorf("tesseract not found: {}", base::Error("executable file not found in search path")));
  }
  // Each attempt gets the full tesseract limit, so the two together may take twice as long.
  // Standard error is discarded to keep tesseract's messages out of the recognised text, and a bad
  // exit status counts as a failure just as a failed start does.
  auto run = [&](std::vector<std::string> args) -> base::Result<std::string> {
    auto r = base::RunProcess(ctx, {.args = std::move(args),
                                    .env = SingleThreadedOcrEnvironment(),
                                    .output = base::ProcessOutput::Capture(),
                                    .error_output = base::ProcessOutput::Discard(),
                                    .limit = options_.limits.tesseract});
    if (!r) return base::Fail(r.error());
    if (auto st = r->Check("tesseract"); !st) return base::Fail(st.error());
    return std::move(r->output);
  };
  auto first = run({*program, image_path, "stdout", "-l", std::string(kOcrLanguages)});
  if (first) return first;
  // Once the task is cancelled or out of time, a second process would be wasted work, so the first
  // error is reported.
  if (ctx.done()) return base::Fail(base::Errorf("tesseract failed: {}", first.error()));
  auto second = run({*program, image_path, "stdout"});
  if (!second) return base::Fail(base::Errorf("tesseract failed: {}", second.error()));
  return second;
}

// Hands the text back unchanged when there is no model or its answer is too short. An error means
// that the model call itself failed; the caller then keeps the raw text under a heading that says
// so.
base::Result<std::string> MediaEnrichment::CleanupOCRText(const base::Ctx& ctx, const std::string& text,
                                                          const std::string& filename) {
  auto model = service_->LanguageModel();
  if (!model) return text;
  const std::string prompt = fmt::format(
      "Clean up the following OCR-extracted text and format it as clean markdown.\n\n{}\n\nInstructions:\n1. Fix "
      "obvious OCR errors and typos\n2. Remove artifacts like random characters, broken words\n3. Preserve the "
      "original meaning and structure\n4. Format as proper markdown:\n   - Use headers (##, ###) for section titles\n"
      "   - Use bullet points or numbered lists where appropriate\n   - Use **bold** for emphasis or important terms\n"
      "   - Use code blocks for any code or technical content\n5. If it's a table, format it as a markdown table\n6. "
      "Keep the content concise but complete\n7. Output ONLY the cleaned markdown, no explanations\n\nRaw OCR "
      "text:\n---\n{}\n---\n\nCleaned markdown:",
      OcrSourceNote(filename), text);
  logger::Printf("[INFO] Async: Calling LLM for OCR cleanup: prompt_len={}", prompt.size());
  // The step has its own limit on top of the task's context. The timeout is released as soon as
  // Generate returns, before the result is looked at, so both outcomes are covered.
  auto [cctx, cancel] = base::WithTimeout(ctx, options_.limits.ocr_cleanup);
  auto resp = model->Generate(cctx, orvane::Call{.prompt = {TextMessage("system", std::string(kOcrSystem)),
                                                            TextMessage("user", prompt)}});
  cancel();
  if (!resp) return base::Fail(base::Errorf("LLM cleanup failed: {}", resp.error()));
  const std::string answer = orvane::Text(resp->content);
  logger::Printf("[INFO] Async: LLM OCR response received: response_len={}", answer.size());
  std::string cleaned = Trimmed(answer);
  if (cleaned.size() >= kShortestOcrAnswer) {
    logger::Printf("[INFO] Async: OCR text cleaned up: original_len={} cleaned_len={}", text.size(), cleaned.size());
    return cleaned;
  }
  return text;
}

// Settles on a heading (kind) and a body (text), then appends them to the document as one section.
// The heading records which route produced the text, including the fallbacks. With nothing to
// write, the document is left untouched.
void MediaEnrichment::ProcessImageDescriptionAsync(const base::Ctx& ctx, const EnrichmentTask& task) {
  const std::string& filename = task.filename;
  logger::Printf("[INFO] Async: Starting hybrid image processing: filename={}", filename);
  // Stays empty when tesseract fails, which leads to the vision branch just as a picture without
  // text does.
  std::string ocr;
  if (auto r = ExtractTextWithTesseract(ctx, task.file_path)) {
    ocr = Trimmed(*r);
  } else {
    logger::Printf("[WARN] Async: Tesseract OCR failed, will try VL model: error={} filename={}", r.error().message(),
                   filename);
  }

  std::string kind;
  std::string text;
  if (ocr.size() > kSufficientOcr) {
    logger::Printf("[INFO] Async: OCR extracted sufficient text: length={} filename={}", ocr.size(), filename);
    kind = "OCR Text (Tesseract)";
    text = ocr;
    if (service_->LanguageModel()) {
      logger::Printf("[INFO] Async: Cleaning up OCR text with LLM: filename={}", filename);
      if (auto cleaned = CleanupOCRText(ctx, ocr, filename)) {
        text = std::move(*cleaned);
        kind = "OCR Text (Tesseract + LLM cleanup)";
      } else {
        logger::Printf("[WARN] Async: LLM cleanup failed, using raw OCR: error={} filename={}",
                       cleaned.error().message(), filename);
        kind = "OCR Text (Tesseract - raw)";
      }
    }
  } else {
    logger::Printf("[INFO] Async: Minimal text from OCR, using VL model: ocr_length={} filename={}", ocr.size(), filename);
    // Unset means that no vision call was made; by then kind and text are settled from the OCR
    // text, or the method has returned. When set, it holds either the description or the error of
    // that call.
    std::optional<base::Result<std::string>> answer;
    // The provider and the local slot are alternatives: if a provider is there and its call fails,
    // the local model is not tried, and the OCR text is the fallback.
    if (auto provider = service_->VLProvider()) {
      answer = provider->ProcessImage(ctx, task.file_path, kVisionPrompt, kVisionTokens);
    } else if (options_.vision) {
      bool loaded = options_.vision->IsVLModelLoaded();
      if (!loaded) {
        // If the load fails, OCR text too short to count as sufficient is still better than
        // nothing. Because loaded stays false, the call below is skipped and that text survives.
        if (auto st = options_.vision->LoadVLModel(""); !st) {
          logger::Printf("[ERROR] Async: Failed to load VL model: error={}", st.error().message());
          if (ocr.empty()) return;
          kind = "OCR Text (Tesseract - partial)";
          text = ocr;
        } else {
          loaded = true;
        }
      }
      if (loaded) answer = options_.vision->ProcessImageWithText(ctx, task.file_path, kVisionPrompt, kVisionTokens);
    } else {
      if (ocr.empty()) {
        logger::Printf("[ERROR] Async: No VL model available and no OCR text: filename={}", filename);
        return;
      }
      kind = "OCR Text (Tesseract - no VL available)";
      text = ocr;
    }
    if (answer) {
      if (!*answer) {
        logger::Printf("[ERROR] Async: VL model processing failed: error={} filename={}", answer->error().message(),
                       filename);
        if (ocr.empty()) return;
        kind = "OCR Text (Tesseract - VL fallback failed)";
        text = ocr;
      } else {
        kind = "Image Description (VL Model)";
        // Short OCR text is kept below the description. A 12-byte shop sign, for example, fails
        // the length test above but still ends up in the document word for word.
        text = ocr.empty() ? **answer : fmt::format("{}\n\n**Extracted Text (OCR):**\n{}", **answer, ocr);
      }
    }
  }

  // Catches a vision call that succeeded with an empty answer when OCR found nothing either;
  // otherwise a bare heading would be appended.
  if (text.empty()) {
    logger::Printf("[WARN] Async: No content extracted from image: filename={}", filename);
    return;
  }
  logger::Printf("[INFO] Async: Image processing completed: type={} length={} filename={}", kind, text.size(), filename);
  // This write comes before the RAG step, and its failure ends the task, so that step does not run
  // for a document that lacks the new text.
  if (auto st = service_->AppendContentToDocument(ctx, task.file_id, fmt::format("\n\n### {}\n\n{}", kind, text)); !st) {
    logger::Printf("[ERROR] Async: Failed to update document: error={} document_id={}", st.error().message(),
                   task.document_id);
    return;
  }
  logger::Printf("[INFO] Async: Document updated: document_id={} type={}", task.document_id, kind);
  if (!task.enable_rag) return;
  auto chunks = service_->Processor()->ProcessFile(
      ctx, {.FilePath = task.file_path, .FileID = task.file_id, .DocumentID = task.document_id, .Filename = filename});
  if (!chunks) {
    logger::Printf("[ERROR] Async: Failed to process file for RAG: error={} file_id={}", chunks.error().message(),
                   task.file_id);
  } else {
    logger::Printf("[INFO] Async: RAG processing completed: file_id={} chunks={}", task.file_id, chunks->size());
  }
}

// ---------------------------------------------------------------- videos

base::Result<double> MediaEnrichment::GetVideoDuration(const base::Ctx& ctx, const std::string& path) {
  // An error from here does not stop the video: the caller keeps a duration of 0 and transcribes
  // the audio in one piece.
  auto program = Find("ffprobe");
  if (!program) {
    // Beside the ffmpeg that extraction would use, the home folder's copy included.
    if (auto ffmpeg = FindFFmpeg()) {
      program = base::FindProgram((std::filesystem::path(*ffmpeg).parent_path() / "ffprobe").string(), "");
    }
  }
  if (!program) return base::Fail("ffprobe not found");
  // These switches make ffprobe print the bare number of seconds, without section wrapper or key
  // name, so the whole output can be parsed as one value.
  auto r = base::RunProcess(ctx, {.args = {*program, "-v", "error", "-show_entries", "format=duration", "-of",
                                           "default=noprint_wrappers=1:nokey=1", path},
                                  .error_output = base::ProcessOutput::Discard(),
                                  .limit = options_.limits.ffprobe});
  if (!r) return base::Fail(r.error());
  if (auto st = r->Check("ffprobe"); !st) return base::Fail(st.error());
  // The line break that ffprobe prints after the number has to go before parsing.
  const std::string text = Trimmed(r->output);
  auto value = base::ParseFloat(text);
  if (!value) return base::Fail(base::Errorf("expected a number, got \"{}\"", text));
  return *value;
}

base::Result<std::string> MediaEnrichment::FindFFmpeg() const {
  // A copy on the search path wins over the one in the home folder. Without a home folder the
  // second place is skipped.
  if (auto p = Find("ffmpeg")) return *p;
  if (!options_.home.empty()) {
    const std::string local = (std::filesystem::path(options_.home) / ".local" / "bin" / "ffmpeg").string();
    if (::access(local.c_str(), F_OK) == 0) return local;
  }
  return base::Fail(base::Errorf("ffmpeg not found: {}", base::Error("executable file not found in search path")));
}

namespace {
// Builds the command line for both extraction modes. With always set, start and length are written
// out even when they are 0, so the first segment gets -ss 0.00 -t 300.00. Without it a 0 means no
// limit, and 0, 0 takes the whole sound track.
std::vector<std::string> FfmpegArgs(const std::string& program, const std::string& video, double start,
                                    double length, bool always, const std::string& out) {
  // -vn drops the picture; the rest asks for 16-bit PCM at 16 kHz in mono, the form of audio
  // Whisper works with.
  std::vector<std::string> args = {program, "-i", video, "-vn", "-acodec", "pcm_s16le", "-ar", "16000", "-ac", "1"};
  // Placed after -i, -ss applies to the output: ffmpeg decodes from the beginning and throws away
  // what lies before the start. That costs more time for late segments than seeking in the input
  // would.
  if (always || start > 0) args.insert(args.end(), {"-ss", Seconds(start)});
  if (always || length > 0) args.insert(args.end(), {"-t", Seconds(length)});
  // -y overwrites an existing file without asking, as nobody is there to answer a prompt.
  args.insert(args.end(), {"-y", out});
  return args;
}
}  // namespace

base::Result<std::string> MediaEnrichment::ExtractAudioFromVideo(const base::Ctx& ctx, const std::string& dir,
                                                                 const std::string& video, double start, double length) {
  // Used for short videos. The caller owns dir and must keep it until the returned file has been
  // transcribed.
  auto program = FindFFmpeg();
  if (!program) return base::Fail(program.error());
  // The time in nanoseconds serves as the file name within the caller's own scratch folder.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(service_->Time().Now().time_since_epoch()).count();
  const std::string out = (std::filesystem::path(dir) / fmt::format("audio_{}.wav", ns)).string();
  // Both output streams are captured together because ffmpeg reports on standard error, and that
  // report belongs in the failure message.
  auto r = base::RunProcess(ctx, {.args = FfmpegArgs(*program, video, start, length, false, out),
                                  .error_output = base::ProcessOutput::SameAsOutput(),
                                  .limit = options_.limits.ffmpeg});
  if (!r) return base::Fail(base::Errorf("ffmpeg failed: {}, output: ", r.error()));
  if (auto st = r->Check("ffmpeg"); !st) return base::Fail(base::Errorf("ffmpeg failed: {}, output: {}", st.error(), r->output));
  // A good exit status is not taken as proof that there is a file, so the path is checked before
  // it is handed on.
  struct stat sb {};
  if (::stat(out.c_str(), &sb) != 0) {
    return base::Fail(base::Errorf("audio file not created: {}", base::FsFailure("stat", out, errno)));
  }
  return out;
}

// Cuts one segment for the parallel mode. The caller chooses the output name, which must differ
// between segments because several of these calls run at once. A last segment that reaches past
// the end of the video simply comes out shorter.
base::Status MediaEnrichment::ExtractAudioChunk(const base::Ctx& ctx, const std::string& video, const std::string& out,
                                                double start, double length) {
  auto program = FindFFmpeg();
  if (!program) return base::Fail(program.error());
  auto r = base::RunProcess(ctx, {.args = FfmpegArgs(*program, video, start, length, true, out),
                                  .error_output = base::ProcessOutput::SameAsOutput(),
                                  .limit = options_.limits.ffmpeg});
  if (!r) return base::Fail(base::Errorf("ffmpeg chunk extraction failed: {}, output: ", r.error()));
  if (auto st = r->Check("ffmpeg"); !st) {
    return base::Fail(base::Errorf("ffmpeg chunk extraction failed: {}, output: {}", st.error(), r->output));
  }
  return base::Ok();
}

// Swaps old_text for text in the stored document, waiting for the row if it does not exist yet.
// Progress updates and the final transcript both go through here, each passing the text that the
// previous write left behind.
base::Status MediaEnrichment::ReplaceTranscriptionInDocument(const base::Ctx& ctx, const std::string& document_id,
                                                             std::string_view old_text, std::string_view text) {
  gen::Queries queries(service_->DB().get());
  const base::TimeSource& clock = service_->Time();
  const auto deadline = clock.Now() + options_.limits.document_wait;
  // Starts as "no rows" because a Result needs some state; the first lookup overwrites it.
  base::Result<gen::Document> doc = base::Fail(base::Error(database::kErrNoRows));
  for (int attempt = 1;; ++attempt) {
    doc = queries.GetDocument(ctx, document_id);
    if (doc) break;
    // A missing row is the one error worth waiting for. Any other one is returned at once, with
    // the attempt number.
    if (!doc.error().Is(database::kErrNoRows)) {
      return base::Fail(base::Errorf("failed to get document params on attempt {}: {}", attempt, doc.error()));
    }
    // The pauses are 100, 200, 300 ms and so on, so the fourth lookup comes about 600 ms after the
    // first. The deadline is tested before a pause, not after it, so one more lookup can follow a
    // pause that ran past the deadline.
    if (clock.Now() >= deadline) break;
    if (auto st = clock.Sleep(ctx, attempt * kDocumentStep); !st) {
      return base::Fail(base::Errorf("failed to get document params on attempt {}: {}", attempt, st.error()));
    }
  }
  if (!doc) return base::Fail(base::Errorf("failed to get document: {}", doc.error()));
  std::string content;
  // The content column is NULL, so there is nothing to search and the new text becomes the whole
  // content.
  if (!doc->Content.Valid) {
    content = text;
  } else {
    content = doc->Content.String;
    // find would report an empty old_text at position 0 and the new text would land at the very
    // top, so that case is treated as not found.
    const auto at = old_text.empty() ? std::string::npos : content.find(old_text);
    if (at != std::string::npos) {
      content.replace(at, old_text.size(), text);
    } else {
      // The old text is gone, for instance because the document was edited during the
      // transcription. Appending keeps the new text from being lost.
      content += "\n\n";
      content += text;
    }
  }
  // Title, metadata and editor data go back as they were read; the content and the time stamp, in
  // milliseconds, are what changes.
  auto updated = queries.UpdateDocument(
      ctx, {.Title = doc->Title,
            .Content = database::Text(std::move(content)),
            .Metadata = doc->Metadata,
            .EditorData = doc->EditorData,
            .UpdatedAt =
                std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count(),
            .ID = doc->ID});
  if (!updated) return base::Fail(base::Errorf("failed to update document: {}", updated.error()));
  return base::Ok();
}

// Has no error result: when there is no model, the call fails or the answer looks cut short, the
// caller gets its own transcript back and can go on.
std::string MediaEnrichment::CleanupTranscription(const base::Ctx& ctx, const std::string& transcript) {
  auto model = service_->LanguageModel();
  if (!model || transcript.size() < kShortestCleanedTranscript) return transcript;
  const std::string prompt = "Fix this transcription from Whisper speech-to-text:\n\n" + transcript;
  logger::Printf("[INFO] Async: Calling LLM for transcript cleanup: prompt_len={}", prompt.size());
  auto [cctx, cancel] = base::WithTimeout(ctx, options_.limits.transcript_cleanup);
  auto resp = model->Generate(cctx, orvane::Call{.prompt = {TextMessage("system", std::string(kTranscriptSystem)),
                                                            TextMessage("user", prompt)}});
  cancel();
  if (!resp) {
    logger::Printf("[WARN] Async: Transcript cleanup failed, using original: error={}", resp.error().message());
    return transcript;
  }
  const std::string answer = orvane::Text(resp->content);
  logger::Printf("[INFO] Async: LLM response received: response_len={}", answer.size());
  std::string cleaned = Trimmed(answer);
  // An answer below half the original length suggests that the model summarised or broke off. For
  // a transcript of 201 bytes the bound is 100 after integer division, so 100 bytes pass and 99 do
  // not.
  if (cleaned.size() >= transcript.size() / 2) {
    logger::Printf("[INFO] Async: Transcript cleaned up: original_len={} cleaned_len={}", transcript.size(),
                   cleaned.size());
    return cleaned;
  }
  logger::Printf("[WARN] Async: Transcript cleanup result too short, using original: original_len={} result_len={}",
                 transcript.size(), cleaned.size());
  return transcript;
}

// Works in two stages: all segments are cut out first, then transcribed, and this thread writes a
// progress state after each result. Segments that fail are left out of the joined text instead of
// failing the video. On return, progress holds the last state that was written successfully.
base::Result<std::string> MediaEnrichment::TranscribeVideoParallel(const base::Ctx& ctx, const std::string& video,
                                                                   const std::string& model, int count,
                                                                   double segment_length, const std::string& document_id,
                                                                   const std::string& file_id, std::string& progress) {
  (void)file_id;  // a progress state takes the place of the last in one write by document id
  // Declared ahead of both worker blocks, since their threads write and read the segment files in
  // this folder.
  auto dir = base::ScratchDir::Make(options_.temp_dir, "whisper_chunks_");
  if (!dir) return base::Fail(base::Errorf("failed to create temp dir: {}", dir.error()));

  logger::Printf("[INFO] Async: Extracting audio chunks: count={}", count);
  // Sized up front so that each thread can fill its own element without a lock; the vector must
  // not grow while the threads run.
  std::vector<ChunkResult> chunks(static_cast<std::size_t>(count));
  {
    // The block around this object makes the thread joins happen before chunks is read below.
    Workers extract(count, options_.parallel, [&](int i) {
      ChunkResult r{.index = i};
      try {
        const std::string out = (std::filesystem::path(dir->path()) / fmt::format("chunk_{}.wav", i)).string();
        if (auto st = ExtractAudioChunk(ctx, video, out, i * segment_length, segment_length); !st) {
          r.err = st.error();
        } else {
          r.path = out;
        }
      } catch (const std::exception& e) {
        // The exception has to stop here, as it would otherwise leave the thread and end the
        // process. The result is built afresh, so no half-set path is left in it.
        logger::Printf("❌ [PANIC] Audio chunk extraction panic recovered for index {}: {}", i, e.what());
        r = ChunkResult{.index = i, .err = base::Error(std::string("panic: ") + e.what())};
      } catch (...) {
        logger::Printf("❌ [PANIC] Audio chunk extraction panic recovered for index {}: {}", i, "unknown exception");
        r = ChunkResult{.index = i, .err = base::Error("panic: unknown exception")};
      }
      chunks[static_cast<std::size_t>(i)] = std::move(r);
    });
  }
  for (const auto& c : chunks) {
    if (c.err) logger::Printf("[WARN] Async: Failed to extract chunk: index={} error={}", c.index, c.err->message());
  }

  // There is room for one result per segment, and exactly that many are sent, so TrySend does not
  // run out of space and its return value can be ignored.
  base::Channel<TranscribeResult> results(static_cast<std::size_t>(count));
  logger::Printf("[INFO] Async: Starting parallel transcription: chunks={}", count);
  std::vector<int> pending;
  // Segments without audio get their empty result right here. The receiving loop waits for count
  // results and would hang if one were missing. With 3 segments and the second one lost, pending
  // is {0, 2}.
  for (const auto& c : chunks) {
    if (c.path.empty()) {
      (void)results.TrySend(TranscribeResult{.index = c.index});
    } else {
      pending.push_back(c.index);
    }
  }
  // Touched by the receiving thread alone, as is progress; the workers pass their text through the
  // channel.
  std::vector<std::string> texts(static_cast<std::size_t>(count));
  {
    // Declared after results, texts and pending, and joined at the end of this block while they
    // are still alive. The receiving loop below runs alongside the threads. With nothing pending,
    // no thread starts.
    Workers transcribe(static_cast<int>(pending.size()), options_.parallel, [&](int k) {
      const int i = pending[static_cast<std::size_t>(k)];
      TranscribeResult r{.index = i};
      try {
        // The limit starts when a thread takes up the segment, so time spent waiting for a free
        // thread does not count against it.
        auto [tctx, cancel] = base::WithTimeout(ctx, options_.limits.transcription);
        auto text = options_.speech->Transcribe(tctx, model, chunks[static_cast<std::size_t>(i)].path);
        cancel();
        if (text) {
          r.transcription = std::move(*text);
        } else {
          r.err = text.error();
        }
      } catch (const std::exception& e) {
        // Besides protecting the process, catching here makes sure that the send after the try
        // block still happens and the receiving loop gets its result.
        logger::Printf("❌ [PANIC] Transcription panic recovered for index {}: {}", i, e.what());
        r = TranscribeResult{.index = i, .err = base::Error(std::string("panic: ") + e.what())};
      } catch (...) {
        logger::Printf("❌ [PANIC] Transcription panic recovered for index {}: {}", i, "unknown exception");
        r = TranscribeResult{.index = i, .err = base::Error("panic: unknown exception")};
      }
      (void)results.TrySend(std::move(r));
    });
    int completed = 0;
    for (int n = 0; n < count; ++n) {
      // Every producer ends with the task's context, so this wait ends with it too.
      auto r = results.Receive();
      if (!r) break;
      // The slot in texts stays empty, which CombineTranscriptions shows as a gap in the
      // numbering.
      if (r->err) {
        logger::Printf("[WARN] Async: Chunk transcription failed: index={} error={}", r->index, r->err->message());
        continue;
      }
      texts[static_cast<std::size_t>(r->index)] = std::move(r->transcription);
      ++completed;
      // Built anew from all the texts so far, so results that arrive out of order still appear in
      // segment order: after segments 3 and 1, the block lists 1 and then 3.
      const std::string block = fmt::format("\n\n{}\n\n{}{}", kVideoHeading, ProgressLine(r->index + 1, count),
                                            CombineTranscriptions(texts));
      if (auto st = ReplaceTranscriptionInDocument(ctx, document_id, progress, block); !st) {
        logger::Printf("[WARN] Async: Failed to update progress: error={}", st.error().message());
      } else {
        // Moves on only after a successful write, because it must equal what the document holds.
        // If it ran ahead, the next search would miss and append a second copy.
        progress = block;
        logger::Printf("[INFO] Async: Progress updated: completed={} total={}", completed, count);
      }
    }
  }
  return CombineTranscriptions(texts);
}

// Checks the speech service, its installation and its models before touching the document, so a
// missing tool leaves no marker behind. Then it writes the marker, transcribes, tidies the text
// and replaces the last progress state with the final block.
void MediaEnrichment::ProcessVideoDescriptionAsync(const base::Ctx& ctx, const EnrichmentTask& task) {
  const std::string& filename = task.filename;
  logger::Printf("[INFO] Async: Starting video transcription (parallel): filename={}", filename);
  auto& speech = options_.speech;
  if (!speech) {
    logger::Printf("[ERROR] Async: Whisper service not available: filename={}", filename);
    return;
  }
  if (!speech->IsWhisperInstalled()) {
    logger::Printf("[ERROR] Async: Whisper CLI not installed: filename={}", filename);
    return;
  }
  auto models = speech->ListDownloadedModels();
  if (!models || models->empty()) {
    logger::Printf("[ERROR] Async: No whisper models available: error={} filename={}",
                   ErrText(models ? std::nullopt : std::optional(models.error())), filename);
    return;
  }
  // The models list is known to be non-empty here, so the name chosen is one that is installed.
  const std::string model = SelectWhisperModelByHardware(*models, options_.hardware->DetectHardwareSpecs().available_ram);
  logger::Printf("[INFO] Async: Selected Whisper model based on hardware: model={}", model);

  double duration = 0;
  if (auto d = GetVideoDuration(ctx, task.file_path)) {
    duration = *d;
  } else {
    logger::Printf("[WARN] Async: Could not get video duration, using sequential mode: error={}", d.error().message());
  }
  logger::Printf("[INFO] Async: Video info: duration_sec={:.0f} model={} filename={}", duration, model, filename);

  const std::string header = fmt::format("\n\n{}\n\n{}\n", kVideoHeading, kTranscribingMarker);
  // A failure is just logged, since the later replacement appends its block when it cannot find
  // the marker.
  if (auto st = service_->AppendContentToDocument(ctx, task.file_id, header); !st) {
    logger::Printf("[WARN] Async: Failed to initialize transcription header: error={}", st.error().message());
  }

  // The one progress state the document holds; the next state and the final block take
  // its place, so the document never keeps more than one copy of the transcript.
  std::string progress(kTranscribingMarker);
  std::optional<base::ScratchDir> audio_dir;  // the sequential mode's audio, removed last
  std::string text;
  if (duration > kLongestSequential) {
    const int count = SegmentCount(duration, kSegmentLength);
    logger::Printf("[INFO] Async: Using parallel transcription: chunks={} chunk_duration={:f}", count, kSegmentLength);
    auto joined =
        TranscribeVideoParallel(ctx, task.file_path, model, count, kSegmentLength, task.document_id, task.file_id, progress);
    if (!joined) {
      logger::Printf("[WARN] Async: Parallel transcription failed: error={} filename={}", joined.error().message(),
                     filename);
      return;
    }
    text = std::move(*joined);
  } else {
    logger::Printf("[INFO] Async: Using sequential transcription (short video)");
    auto dir = base::ScratchDir::Make(options_.temp_dir, "whisper_audio_");
    if (!dir) {
      logger::Printf("[WARN] Async: Failed to extract audio: error={}",
                     base::Errorf("failed to create temp dir: {}", dir.error()).message());
      return;
    }
    // Moved into the outer variable so that the folder outlives this branch; the audio file inside
    // is needed until Transcribe has returned.
    audio_dir.emplace(std::move(*dir));
    // Start 0 and length 0 ask for the whole sound track.
    auto audio = ExtractAudioFromVideo(ctx, audio_dir->path(), task.file_path, 0, 0);
    if (!audio) {
      logger::Printf("[WARN] Async: Failed to extract audio: error={}", audio.error().message());
      return;
    }
    auto [tctx, cancel] = base::WithTimeout(ctx, options_.limits.transcription);
    auto t = speech->Transcribe(tctx, model, *audio);
    cancel();
    if (!t) {
      logger::Printf("[WARN] Async: Transcription failed: error={}", t.error().message());
      return;
    }
    text = std::move(*t);
  }

  // Gives the final heading something to stand over when no text came back.
  if (text.empty()) text = kNoSpeech;
  logger::Printf("[INFO] Async: Video transcription completed: length={} filename={}", text.size(), filename);
  if (service_->LanguageModel() && text.size() > kShortestCleanedTranscript) {
    logger::Printf("[INFO] Async: Cleaning up transcription with LLM: filename={}", filename);
    std::string cleaned = CleanupTranscription(ctx, text);
    // An empty cleanup result would wipe out the transcript, so it is ignored.
    if (!cleaned.empty()) {
      logger::Printf("[INFO] Async: Transcription cleanup completed: length={}", cleaned.size());
      text = std::move(cleaned);
    }
  }
  const std::string final_block = fmt::format("\n\n{}\n\n{}", kVideoFinalHeading, text);
  // In sequential mode progress is still the first marker; in parallel mode it is the last block
  // that was written. Either way this takes its place.
  if (auto st = ReplaceTranscriptionInDocument(ctx, task.document_id, progress, final_block); !st) {
    logger::Printf("[WARN] Async: Failed to update document with final transcription: error={}", st.error().message());
  }
  logger::Printf("[INFO] Async: Document updated with complete transcription: document_id={}", task.document_id);
  if (task.enable_rag) {
    auto chunks = service_->Processor()->ProcessFile(
        ctx, {.FilePath = task.file_path, .FileID = task.file_id, .DocumentID = task.document_id, .Filename = filename});
    if (!chunks) {
      logger::Printf("[WARN] Async: Failed to process video for RAG: error={} file_id={}", chunks.error().message(),
                     task.file_id);
    } else {
      logger::Printf("[INFO] Async: RAG processing completed for video: file_id={} chunks={}", task.file_id,
                     chunks->size());
    }
  }
}

// Returns a binder that can be applied to more than one service: it keeps its own copy of the
// options, and each call creates a separate MediaEnrichment from them.
EnrichmentBinder BindMediaEnrichment(EnrichmentOptions options) {
  return [options = std::move(options)](FileProcessorService& service, EnrichmentPoolOptions& pool) {
    // Both bodies share ownership of this object, so it lives as long as either is held. It points
    // to the service without owning it, so the bodies must not run once the service is gone.
    auto media = std::make_shared<MediaEnrichment>(&service, options);
    // Reports success whatever happened inside, because the method has already logged its
    // failures; the pool therefore cannot tell a skipped image from a finished one. The video body
    // works the same way.
    pool.image_body = [media](const base::Ctx& ctx, const EnrichmentTask& task) -> base::Status {
      media->ProcessImageDescriptionAsync(ctx, task);
      return base::Ok();
    };
    pool.video_body = [media](const base::Ctx& ctx, const EnrichmentTask& task) -> base::Status {
      media->ProcessVideoDescriptionAsync(ctx, task);
      return base::Ok();
    };
  };
}

}  // namespace pelto::services
