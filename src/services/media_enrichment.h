// The bodies of the enrichment pool's two lanes: an imported image is read by tesseract
// (or described by a vision model when it holds little text) and a video is transcribed
// from the audio that ffmpeg extracts, in one piece or in 300 s segments side by side.
// The text joins the file's document under a fixed heading, and the document is then
// chunked and embedded by the file processor's retrieval processor.
//
// Every program runs by absolute path, found over the options' search path, with a time
// limit of its own and the task's context: shutdown and the file's deletion kill it with
// its process group. Failures never reach the caller; the "Async:" log lines tell them.
//
//   auto bind = services::BindMediaEnrichment({.speech = transcriber});
//   FileProcessorService svc({..., .bind_enrichment = bind});
//
// Thread safety: a MediaEnrichment serves every task of both lanes at once; the services
// behind its interfaces must bear calls from several threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "hardware/hardware.h"
#include "services/enrichment_pool.h"
#include "services/file_processor.h"
#include "types/enrichment_headings.h"

namespace pelto::base {
class TimeSource;
}
namespace pelto::orvane::llamalib {
class Service;
}

namespace pelto::services {

// The runtime's vision slot as the image enrichment uses it.
class VisionSlot {
 public:
  virtual ~VisionSlot() = default;
  virtual bool IsVLModelLoaded() = 0;
  // An empty path lets the runtime choose its vision model.
  virtual base::Status LoadVLModel(std::string_view path) = 0;
  // Ends early, with the context's error, when `ctx` ends.
  virtual base::Result<std::string> ProcessImageWithText(const base::Ctx& ctx, const std::string& image_path,
                                                         std::string_view prompt, int max_tokens) = 0;
};
// Over the runtime's vision slot; the image is read (at most 64 MiB) and described as
// bytes under the task's context.
std::shared_ptr<VisionSlot> NewRuntimeVisionSlot(std::shared_ptr<orvane::llamalib::Service> runtime);

// The machine's memory, measured afresh on each call.
class HardwareProbe {
 public:
  virtual ~HardwareProbe() = default;
  virtual hardware::HardwareSpecs DetectHardwareSpecs() = 0;
};
std::shared_ptr<HardwareProbe> NewHardwareProbe(hardware::System system = hardware::RealSystem());

// The speech transcription service. Transcribe takes 16 kHz mono 16-bit PCM WAV and
// must bear several calls at once.
class SpeechTranscriber {
 public:
  virtual ~SpeechTranscriber() = default;
  virtual bool IsWhisperInstalled() = 0;
  virtual base::Result<std::vector<std::string>> ListDownloadedModels() = 0;
  virtual base::Result<std::string> Transcribe(const base::Ctx& ctx, const std::string& model,
                                               const std::string& audio_path) = 0;
};

// Each limit ends the step (the program is killed with its group) and the step takes
// its failure branch.
struct EnrichmentLimits {
  base::Duration tesseract = std::chrono::minutes(5);
  base::Duration ffprobe = std::chrono::minutes(1);
  base::Duration ffmpeg = std::chrono::minutes(30);
  base::Duration transcription = std::chrono::hours(4);
  base::Duration ocr_cleanup = std::chrono::seconds(60);
  base::Duration transcript_cleanup = std::chrono::seconds(120);
  base::Duration document_wait = std::chrono::seconds(10);
};

struct EnrichmentOptions {
  std::string search_path{};  // where programs are looked up; empty: this process's PATH
  std::string home{};         // empty: $HOME (its ".local/bin/ffmpeg" is the last resort)
  std::string temp_dir{};     // private working folders go below it; empty: $TMPDIR or /tmp
  std::shared_ptr<VisionSlot> vision{};        // null: over the service's runtime, if any
  std::shared_ptr<HardwareProbe> hardware{};   // null: the real detection
  std::shared_ptr<SpeechTranscriber> speech{}; // null: videos are not transcribed
  EnrichmentLimits limits{};
  int parallel = 8;  // extractions, and transcriptions, running at once for one video
};

// Fixed texts that the describe tools wait for, defined once beside the document records.
using types::kTranscribingMarker;
using types::kVideoFinalHeading;
using types::kVideoHeading;
inline constexpr std::string_view kNoSpeech = "(No speech detected in video)";

class MediaEnrichment {
 public:
  // `service` must outlive every task (its pool's tasks are joined before it goes).
  MediaEnrichment(FileProcessorService* service, EnrichmentOptions options);

  // The lanes' bodies; they always succeed (failures are logged).
  void ProcessImageDescriptionAsync(const base::Ctx& ctx, const EnrichmentTask& task);
  void ProcessVideoDescriptionAsync(const base::Ctx& ctx, const EnrichmentTask& task);

  // Errors: "tesseract not found: %w", "tesseract failed: %w".
  base::Result<std::string> ExtractTextWithTesseract(const base::Ctx& ctx, const std::string& image_path);
  // The text to keep; "LLM cleanup failed: %w" when the model call failed.
  base::Result<std::string> CleanupOCRText(const base::Ctx& ctx, const std::string& text, const std::string& filename);

  // Errors: "ffprobe not found", the run's failure, the number scan's failure.
  base::Result<double> GetVideoDuration(const base::Ctx& ctx, const std::string& path);
  // Writes "audio_<ns>.wav" into `dir`. Errors: "ffmpeg not found: %w", "ffmpeg failed:
  // %w, output: %s", "audio file not created: %w".
  base::Result<std::string> ExtractAudioFromVideo(const base::Ctx& ctx, const std::string& dir,
                                                  const std::string& video, double start, double length);
  // Errors: "ffmpeg not found: %w", "ffmpeg chunk extraction failed: %w, output: %s".
  base::Status ExtractAudioChunk(const base::Ctx& ctx, const std::string& video, const std::string& out,
                                 double start, double length);
  // The joined text of the segments; "failed to create temp dir: %w". `progress` is the
  // text the document's progress state holds (at first the header's marker); each
  // finished segment's state takes its place, and it is left naming the last one.
  base::Result<std::string> TranscribeVideoParallel(const base::Ctx& ctx, const std::string& video,
                                                    const std::string& model, int count, double segment_length,
                                                    const std::string& document_id, const std::string& file_id,
                                                    std::string& progress);
  std::string CleanupTranscription(const base::Ctx& ctx, const std::string& transcript);
  // Puts `text` where `old_text` stands (the first occurrence), else after a blank line
  // at the end; a NULL content becomes `text`. Errors: "failed to get document params on
  // attempt %d: %w", "failed to get document: %w", "failed to update document: %w".
  base::Status ReplaceTranscriptionInDocument(const base::Ctx& ctx, const std::string& document_id,
                                              std::string_view old_text, std::string_view text);

  const EnrichmentOptions& options() const { return options_; }

 private:
  std::optional<std::string> Find(std::string_view program) const;
  base::Result<std::string> FindFFmpeg() const;

  FileProcessorService* service_;
  EnrichmentOptions options_;
};

// Sets both lanes' bodies over a MediaEnrichment of the service.
EnrichmentBinder BindMediaEnrichment(EnrichmentOptions options);

// whole part of (duration / 300) plus 1, at least 2; no upper bound, so a long video is
// transcribed whole.
int SegmentCount(double duration_sec, double segment_length = 300);
// The first preferred model present, else the first installed, else "small".
std::string SelectWhisperModelByHardware(const std::vector<std::string>& installed, std::int64_t available_gb);
// "**[Segment %d]**\n%s" for each non-empty segment (numbered from 1), joined by "\n\n".
std::string CombineTranscriptions(const std::vector<std::string>& segments);
// The clean-up prompt's note on where the text came from, by the file name's extension.
std::string_view OcrSourceNote(std::string_view filename);

}  // namespace pelto::services
