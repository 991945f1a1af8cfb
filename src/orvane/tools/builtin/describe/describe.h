// Two agent tools that hand the model what the background enrichment wrote into an
// uploaded file's document: an image's OCR text or description, a video's transcription.
// Neither computes anything: each polls the document until its heading is there or a
// time limit passes, so a call made right after an upload waits for the enrichment.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "database/sqlite.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::tools::builtin::describe {

inline constexpr const char* kImageDescribeTool = "tolv-image-describe__getImageDescription";
inline constexpr const char* kVideoDescribeTool = "tolv-video-describe__getVideoTranscription";

struct ImageDescribeInput {
  std::string file_id{};
};
PELTO_JSON(ImageDescribeInput, PELTO_FIELD(file_id, "file_id"))

struct VideoDescribeInput {
  std::string file_id{};
};
PELTO_JSON(VideoDescribeInput, PELTO_FIELD(file_id, "file_id"))

// How the tools wait. The program uses the defaults; tests shrink them and fake the clock.
struct DescribeOptions {
  const base::TimeSource* time = nullptr;  // null: the system clock
  base::Duration poll = std::chrono::seconds(2);
  base::Duration image_limit = std::chrono::seconds(120);
  base::Duration video_limit = std::chrono::seconds(180);
};

// Reads documents through a query set of its own over the shared pool.
class DescribeService {
 public:
  struct Kind;  // what one tool waits for and how it logs
  DescribeService(std::shared_ptr<database::Pool> db, DescribeOptions options);

  // The document's whole content once it holds an image enrichment heading.
  // Errors: "failed to query document: %w", the context's error,
  // "timeout waiting for image description (file_id: %s)".
  base::Result<std::string> GetImageDescription(const base::Ctx& ctx, const std::string& file_id,
                                                base::Duration limit) const;
  // The document's whole content once transcription has finished (its final heading is
  // there). Errors as above, "timeout waiting for video transcription (file_id: %s)".
  base::Result<std::string> GetVideoTranscription(const base::Ctx& ctx, const std::string& file_id,
                                                  base::Duration limit) const;

  const DescribeOptions& options() const { return options_; }

 private:
  base::Result<std::string> Wait(const base::Ctx& ctx, const Kind& kind, const std::string& file_id,
                                 base::Duration limit) const;

  std::shared_ptr<database::Pool> db_;
  DescribeOptions options_;
};

// Each registers its tool over a new service; the registry's error as it is.
base::Status RegisterImageDescribe(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   DescribeOptions options = {});
base::Status RegisterVideoDescribe(ToolRegistry& registry, std::shared_ptr<database::Pool> db,
                                   DescribeOptions options = {});

}  // namespace pelto::orvane::tools::builtin::describe
