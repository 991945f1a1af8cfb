#include "orvane/tools/builtin/describe/describe.h"

#include <fmt/format.h>

#include "database/generated/queries.h"
#include "database/generated/records.h"
#include "logger/logger.h"
#include "orvane/tools/typed_tool.h"
#include "types/enrichment_headings.h"

namespace pelto::orvane::tools::builtin::describe {
namespace {

// The answers are written as records whose fields stand in alphabetical order.
struct ImageAnswer {
  std::string description{};
  std::string file_id{};
  std::string status{};
};
PELTO_JSON(ImageAnswer, PELTO_FIELD(description, "description"), PELTO_FIELD(file_id, "file_id"),
           PELTO_FIELD(status, "status"))

struct VideoAnswer {
  std::string file_id{};
  std::string status{};
  std::string transcription{};
};
PELTO_JSON(VideoAnswer, PELTO_FIELD(file_id, "file_id"), PELTO_FIELD(status, "status"),
           PELTO_FIELD(transcription, "transcription"))

bool HoldsImageMark(const std::string& content) {
  for (auto mark : types::kImageEnrichmentMarks) {
    if (content.find(mark) != std::string::npos) return true;
  }
  return false;
}

// Only the final heading: the header block appears as soon as transcription starts and
// would hand the model "*Transcribing...*" or a partial text as the transcription.
bool HoldsFinalTranscription(const std::string& content) {
  return content.find(types::kVideoFinalHeading) != std::string::npos;
}

}  // namespace

struct DescribeService::Kind {
  const char* tag;
  const char* found;    // what the found line calls the content
  const char* waiting;  // what the waiting line waits for
  const char* timeout;
  bool (*accepts)(const std::string&);
};

namespace {
const DescribeService::Kind* ImageKind();
const DescribeService::Kind* VideoKind();
}  // namespace

DescribeService::DescribeService(std::shared_ptr<database::Pool> db, DescribeOptions options)
    : db_(std::move(db)), options_(options) {
  if (options_.time == nullptr) options_.time = &base::SystemTime();
}

base::Result<std::string> DescribeService::Wait(const base::Ctx& ctx, const Kind& kind, const std::string& file_id,
                                                base::Duration limit) const {
  database::generated::Queries queries(db_.get());
  const base::TimeSource& time = *options_.time;
  const auto deadline = time.Now() + limit;
  for (int attempt = 1; time.Now() < deadline; ++attempt) {
    auto doc = queries.GetDocumentByFileID(ctx, database::Text(file_id));
    if (!doc) {
      if (!doc.error().Is(database::kErrNoRows)) {
        return base::Fail(base::Errorf("failed to query document: {}", doc.error()));
      }
      logger::Printf("⏳ [{}] Document not found for file {}, waiting... (attempt {})", kind.tag, file_id, attempt);
    } else if (doc->Content.Valid && !doc->Content.String.empty() && kind.accepts(doc->Content.String)) {
      logger::Printf("✅ [{}] Found {} for file {} ({} chars, attempt {})", kind.tag, kind.found, file_id,
                     doc->Content.String.size(), attempt);
      return std::move(doc->Content.String);
    }
    if (time.Now() + options_.poll > deadline) break;
    logger::Printf("⏳ [{}] Waiting for {} for file {} (attempt {})", kind.tag, kind.waiting, file_id, attempt);
    PELTO_TRY(time.Sleep(ctx, options_.poll));
  }
  return base::Fail(base::Error(fmt::format(fmt::runtime(kind.timeout), file_id)));
}

base::Result<std::string> DescribeService::GetImageDescription(const base::Ctx& ctx, const std::string& file_id,
                                                               base::Duration limit) const {
  return Wait(ctx, *ImageKind(), file_id, limit);
}

base::Result<std::string> DescribeService::GetVideoTranscription(const base::Ctx& ctx, const std::string& file_id,
                                                                 base::Duration limit) const {
  return Wait(ctx, *VideoKind(), file_id, limit);
}

namespace {

const DescribeService::Kind* ImageKind() {
  static const DescribeService::Kind kind{.tag = "ImageDescribe",
                                          .found = "content",
                                          .waiting = "image content",
                                          .timeout = "timeout waiting for image description (file_id: {})",
                                          .accepts = HoldsImageMark};
  return &kind;
}

const DescribeService::Kind* VideoKind() {
  static const DescribeService::Kind kind{.tag = "VideoDescribe",
                                          .found = "transcription",
                                          .waiting = "transcription",
                                          .timeout = "timeout waiting for video transcription (file_id: {})",
                                          .accepts = HoldsFinalTranscription};
  return &kind;
}

}  // namespace

base::Status RegisterImageDescribe(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   DescribeOptions options) {
  auto svc = std::make_shared<const DescribeService>(std::move(db), options);
  auto tool = NewParallelAgentTool<ImageDescribeInput>(
      kImageDescribeTool,
      "Get AI-generated description of an uploaded image or video. Use this when user asks about image content, "
      "text extraction, OCR, or visual analysis. The description is pre-generated when the file was uploaded.",
      [svc](const base::Ctx& ctx, const ImageDescribeInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.file_id.empty()) return NewTextErrorResponse("file_id parameter is required");
        auto content = svc->GetImageDescription(ctx, in.file_id, svc->options().image_limit);
        if (!content) {
          logger::Printf("⚠️  [ImageDescribe] Failed to get description: {}", content.error().message());
          return NewTextErrorResponse(content.error().message());
        }
        ImageAnswer answer{.description = std::move(*content), .file_id = in.file_id, .status = "success"};
        return NewTextResponse(base::ToJsonText(answer, {.escape_html = true}));
      });
  return registry.Register(tool);
}

base::Status RegisterVideoDescribe(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   DescribeOptions options) {
  auto svc = std::make_shared<const DescribeService>(std::move(db), options);
  auto tool = NewParallelAgentTool<VideoDescribeInput>(
      kVideoDescribeTool,
      "Get AI-generated transcription of an uploaded video's audio. Use this when user asks about what is said in "
      "the video, video content, spoken words, dialogue, or audio transcription. The transcription is generated "
      "using Whisper STT when the video was uploaded.",
      [svc](const base::Ctx& ctx, const VideoDescribeInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.file_id.empty()) return NewTextErrorResponse("file_id parameter is required");
        auto content = svc->GetVideoTranscription(ctx, in.file_id, svc->options().video_limit);
        if (!content) {
          logger::Printf("⚠️  [VideoDescribe] Failed to get transcription: {}", content.error().message());
          return NewTextErrorResponse(content.error().message());
        }
        VideoAnswer answer{.file_id = in.file_id, .status = "success", .transcription = std::move(*content)};
        return NewTextResponse(base::ToJsonText(answer, {.escape_html = true}));
      });
  return registry.Register(tool);
}

}  // namespace pelto::orvane::tools::builtin::describe
