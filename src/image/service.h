// The image generation service: the page's entry to image generation.
//
//   image::Service images(engine, db, {.tasks = &app.tasks});
//   images.SetTopicService(topics);
//   images.CreateImage(ctx, request);   // placeholders written; the images come later
//
// CreateImage records a generation batch with one placeholder generation row and one
// "pending" task row per image and returns at once. A batch task of the application's
// task group then draws every image at the same time through the engine's remote
// generation (four attempts each), saves it as "gen_<batch>_<index>.png" in the uploads
// folder, registers it as a file and completes its rows; a slot whose attempts all fail
// ends "error" and gets no file. The topic service titles the generation topic beside it.
// The page follows the batch by reading the rows; this service sends no event.
//
// Every task holds what it touches (database, engine, topic service) by shared ownership.
// Cancelling the group (shutdown) ends running attempts with the context's error; their
// slots end "error". Safe to use from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/task.h"
#include "database/service.h"
#include "stablediffusion/engine.h"
#include "stablediffusion/remote.h"

namespace pelto::binder {
class Binder;
}
namespace pelto::topic {
class TopicService;
}

namespace pelto::image {

inline constexpr std::string_view kServiceName = "pelto/image.Service";
inline constexpr int kAttempts = 4;
// The model of each attempt, taken round from the image's index.
inline constexpr std::string_view kFallbackModels[kAttempts] = {"gemini-2.5-flash", "gemini-2.5-flash",
                                                                "gemini-2.5-flash", "gemini-2.5-flash"};
inline constexpr base::Duration kTitleLimit = std::chrono::seconds(30);

struct RuntimeImageGenParams {
  std::string Prompt{};
  std::optional<std::string> ImageUrl{};
  std::vector<std::string> ImageUrls{};
  std::optional<std::int64_t> Width{};
  std::optional<std::int64_t> Height{};
  std::string Size{};
  std::string AspectRatio{};
  std::optional<double> Cfg{};
  std::optional<double> Strength{};
  std::optional<std::int64_t> Steps{};
  std::string Quality{};
  std::optional<std::int64_t> Seed{};
  std::string SamplerName{};
  std::string Scheduler{};
};
PELTO_JSON(RuntimeImageGenParams, PELTO_FIELD(Prompt, "prompt"), PELTO_FIELD(ImageUrl, "imageUrl", base::kOmitEmpty),
           PELTO_FIELD(ImageUrls, "imageUrls", base::kOmitEmpty), PELTO_FIELD(Width, "width", base::kOmitEmpty),
           PELTO_FIELD(Height, "height", base::kOmitEmpty), PELTO_FIELD(Size, "size", base::kOmitEmpty),
           PELTO_FIELD(AspectRatio, "aspectRatio", base::kOmitEmpty), PELTO_FIELD(Cfg, "cfg", base::kOmitEmpty),
           PELTO_FIELD(Strength, "strength", base::kOmitEmpty), PELTO_FIELD(Steps, "steps", base::kOmitEmpty),
           PELTO_FIELD(Quality, "quality", base::kOmitEmpty), PELTO_FIELD(Seed, "seed", base::kOmitEmpty),
           PELTO_FIELD(SamplerName, "samplerName", base::kOmitEmpty),
           PELTO_FIELD(Scheduler, "scheduler", base::kOmitEmpty))

struct CreateImageRequest {
  std::string GenerationTopicId{};
  std::string Provider{};
  std::string Model{};
  std::int64_t ImageNum = 0;
  RuntimeImageGenParams Params{};
};
PELTO_JSON(CreateImageRequest, PELTO_FIELD(GenerationTopicId, "generationTopicId"), PELTO_FIELD(Provider, "provider"),
           PELTO_FIELD(Model, "model"), PELTO_FIELD(ImageNum, "imageNum"), PELTO_FIELD(Params, "params"))

// Draws one image into options.OutputPath, ending with `ctx`.
using GenerateStep = std::function<base::Status(const base::Ctx& ctx, const stablediffusion::GenerationOptions&)>;

struct ServiceOptions {
  // Where the batch and image tasks run; required. The application cancels and joins it
  // at shutdown, before the database closes.
  base::TaskGroup* tasks = nullptr;
  // Row times and durations; null: the system clock.
  const base::TimeSource* time = nullptr;
  // Ids of batches, tasks and generations; empty: base::NewUuid.
  std::function<std::string()> new_id{};
  // Empty: the engine's CreateImageWithOptions.
  GenerateStep generate{};
  // Empty: FileBase()/uploads and Models() of the path helpers.
  std::string uploads_dir{};
  std::string models_dir{};
};

// Whether a model file name has a supported extension (".ckpt", ".safetensors", ".pt",
// ".bin", ".gguf", in any case).
bool IsSupportedModelFormat(std::string_view file_name);
// `dir` joined with the first supported file name in it (name order, folders skipped);
// empty when there is none or the folder cannot be read.
std::string FirstAvailableModel(const std::string& dir);

class Service {
 public:
  // `engine` and `db` may be null: CreateImage then fails as the page expects.
  Service(std::shared_ptr<stablediffusion::StableDiffusion> engine, std::shared_ptr<database::Service> db,
          ServiceOptions options);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Errors: "no SD model found", "database service not initialized",
  // "failed to find generation topic: ...", "failed to create generation batch: ...",
  // "failed to create async task: ...", "failed to create generation record: ...".
  base::Status CreateImage(const base::Ctx& ctx, const CreateImageRequest& request);
  std::string GetFirstAvailableModel() const;
  // Null: topics are not retitled.
  void SetTopicService(std::shared_ptr<topic::TopicService> topics);

  // The engine's operations, bound under this service's name.
  base::Status AutoDownloadRecommendedModel(const base::Ctx& ctx);
  base::Result<std::vector<std::string>> CheckInstalledModels();
  base::Result<std::vector<std::string>> CheckInstalledModelsUnified();
  void Cleanup();
  base::Status CreateImageWithOptions(const stablediffusion::GenerationOptions& options);
  base::Result<std::string> GetModelPath(const std::string& file_name) const;
  base::Result<std::string> GetModelsPath() const;
  void InitializeInBackground();
  bool IsStableDiffusionInstalled();
  base::Status VerifyChecksum(const std::string& file_path, const std::string& checksums_path,
                              const std::string& file_name);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

void BindImageService(binder::Binder& b, Service* service);

}  // namespace pelto::image
