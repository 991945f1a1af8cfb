/*
 * Turns a list of prompts into image items, drawing them one by one through an engine interface.
 * The tool handler limits the prompts and passes them to Text2Image, which fills in defaults,
 * checks the engine and picks a model file. Each image is then drawn to a new file in the output
 * folder, read back and embedded as base64. When the engine or a model is lacking, all items
 * become placeholder links; when a single image fails, only that item does. So the result has one
 * item per prompt, in order, and callers get no error from it.
 */
#include "orvane/tools/builtin/imagedesigner/image_designer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "base/encoding.h"
#include "builtin/settings.h"
#include "logger/logger.h"
#include "orvane/tools/typed_tool.h"
#include "paths/paths.h"
#include "stablediffusion/engine.h"

namespace pelto::orvane::tools::builtin::imagedesigner {
namespace {

// Applied by the tool handler only; Text2Image draws as many prompts as it is given.
constexpr std::size_t kMaxImages = 4;
constexpr std::string_view kNegativePrompt = "ugly, blurry, low quality, distorted";

// The image engine of the image generation services, one per tool service and never
// initialised: it only looks for the program and the models, and draws remotely.
class LocalEngine final : public ImageEngine {
 public:
  explicit LocalEngine(std::shared_ptr<stablediffusion::StableDiffusion> engine) : engine_(std::move(engine)) {}
  bool IsStableDiffusionInstalled() override { return engine_->IsStableDiffusionInstalled(); }
  base::Result<std::vector<std::string>> CheckInstalledModels() override { return engine_->CheckInstalledModels(); }
  // Copies the options field by field into the engine's own type. A field added to
  // GenerationOptions has to be added here too, or it is silently lost on the way to the engine.
  base::Status CreateImageWithOptions(const base::Ctx& ctx, const GenerationOptions& o) override {
    return engine_->CreateImageWithOptions(ctx, stablediffusion::GenerationOptions{
                                                    .Prompt = o.prompt,
                                                    .NegativePrompt = o.negative_prompt,
                                                    .ModelPath = o.model_path,
                                                    .OutputPath = o.output_path,
                                                    .ImageUrl = o.image_url,
                                                    .ImageUrls = o.image_urls,
                                                    .Width = o.width,
                                                    .Height = o.height,
                                                    .Size = o.size,
                                                    .AspectRatio = o.aspect_ratio,
                                                    .Steps = o.steps,
                                                    .Cfg = o.cfg,
                                                    .Strength = o.strength,
                                                    .Seed = o.seed,
                                                    .Quality = o.quality,
                                                    .SamplerName = o.sampler_name,
                                                    .Scheduler = o.scheduler,
                                                    .OutputFormat = o.output_format,
                                                    .Model = o.model,
                                                });
  }

 private:
  std::shared_ptr<stablediffusion::StableDiffusion> engine_;
};

struct Dimensions {
  int width = 1024;
  int height = 1024;
};

// Matches the exact text. Any other size, the empty string included, gives 1024 by 1024, while the
// item still reports the size as it was passed.
Dimensions DimensionsOf(const std::string& size) {
  if (size == "1024x1792") return {.width = 1024, .height = 1792};
  if (size == "1792x1024") return {.width = 1792, .height = 1024};
  return {};
}

// Shortens a prompt for log lines only. The limit counts bytes: a prompt of 60 bytes becomes its
// first 50 plus "...", one of exactly 50 stays whole.
std::string Cut(const std::string& prompt) {
  if (prompt.size() <= 50) return prompt;
  return fmt::format("{}...", std::string_view(prompt).substr(0, 50));
}

// The comparison is case sensitive, so "a.gguf" counts as a model and "a.GGUF" does not.
bool HasModelExtension(const std::string& name) {
  for (std::string_view ext : {".ckpt", ".safetensors", ".pt", ".bin", ".gguf"}) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// The fallback is static so that the returned reference stays valid. Otherwise the reference lasts
// only as long as something holds the options' settings.
const ::pelto::builtin::Settings& SettingsOf(const ImageDesignerOptions& options) {
  static const ::pelto::builtin::Settings kNone;
  return options.settings ? *options.settings : kNone;
}

}  // namespace

std::shared_ptr<ImageEngine> NewEngine(std::shared_ptr<const ::pelto::builtin::Settings> settings) {
  return std::make_shared<LocalEngine>(stablediffusion::NewEngine(std::move(settings)));
}

// Takes the options by value and moves the pieces out. The settings are copied into NewEngine, not
// moved, because the placeholder origin still reads them afterwards. An origin that is set but
// empty is kept as it is; only an absent one is taken from the settings. The clock and file system
// are plain pointers, not owned, and must outlive the service.
ImageDesignerService::ImageDesignerService(ImageDesignerOptions options)
    : engine_(options.engine ? std::move(options.engine) : NewEngine(options.settings)),
      output_dir_(options.output_dir.empty() ? paths::StableDiffusionOutputs() : std::move(options.output_dir)),
      models_dir_(options.models_dir.empty() ? paths::Models() : std::move(options.models_dir)),
      placeholder_origin_(options.placeholder_origin ? std::move(*options.placeholder_origin)
                                                     : ::pelto::builtin::GetPlaceholderImageBaseUrl(SettingsOf(options))),
      clock_(options.clock != nullptr ? options.clock : &base::SystemTime()),
      new_uuid_(options.new_uuid ? std::move(options.new_uuid) : std::function<std::string()>(base::NewUuid)),
      fs_(options.fs != nullptr ? options.fs : &base::RealFileSystem()) {
  (void)fs_->MkdirAll(output_dir_, 0755);
}

// An error while listing the models counts as unavailable. The answer is not cached, so a model
// installed later is noticed on the next call.
bool ImageDesignerService::IsAvailable() const {
  if (!engine_->IsStableDiffusionInstalled()) return false;
  auto models = engine_->CheckInstalledModels();
  return models && !models->empty();
}

// Looks only at the top level of the folder and takes the first match in the order ReadDir gives.
// A folder that cannot be read gives the same empty result as one without models.
std::string ImageDesignerService::GetFirstAvailableModel() const {
  auto entries = fs_->ReadDir(models_dir_);
  if (!entries) return "";
  for (const auto& e : *entries) {
    if (!e.is_dir && HasModelExtension(e.name)) return models_dir_ + "/" + e.name;
  }
  return "";
}

// Seed 7 with size "1792x1024" gives the origin followed by "/seed/7/1792/1024".
std::string ImageDesignerService::PlaceholderLink(std::int64_t seed, const std::string& size) const {
  const Dimensions d = DimensionsOf(size);
  return fmt::format("{}/seed/{}/{}/{}", placeholder_origin_, seed, d.width, d.height);
}

// Leaves image_id empty, which drops the field from the JSON; that is how a reader tells a
// placeholder from a drawn image.
DallEImageItem ImageDesignerService::Placeholder(const std::string& prompt, const std::string& quality,
                                                 const std::string& size, const std::string& style,
                                                 std::int64_t seed) const {
  logger::Printf("🎨 Generated placeholder for: {}", Cut(prompt));
  return {.prompt = prompt, .preview_url = PlaceholderLink(seed, size), .quality = quality, .size = size,
          .style = style};
}

// Used when nothing can be drawn at all. The seeds list may be shorter than the prompts: three
// prompts with seeds {42} give links with seeds 42, 1 and 2.
std::vector<DallEImageItem> ImageDesignerService::Placeholders(const std::vector<std::string>& prompts,
                                                               const std::string& quality, const std::string& size,
                                                               const std::string& style,
                                                               const std::vector<std::int64_t>& seeds) const {
  std::vector<DallEImageItem> items;
  for (std::size_t j = 0; j < prompts.size(); ++j) {
    DallEImageItem item = Placeholder(prompts[j], quality, size, style, static_cast<std::int64_t>(j));
    // A given seed replaces the index whatever its value, zero and negatives included, unlike the
    // drawing path, which takes only positive ones.
    if (j < seeds.size()) item.preview_url = PlaceholderLink(seeds[j], size);
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<DallEImageItem> ImageDesignerService::Text2Image(const base::Ctx& ctx,
                                                             const std::vector<std::string>& prompts,
                                                             std::string quality, std::string size, std::string style,
                                                             const std::vector<std::int64_t>& seeds) const {
  // The parameters are taken by value so the defaults can be written into them; the returned items
  // then report the values used, not empty strings.
  if (size.empty()) size = "1024x1024";
  if (quality.empty()) quality = "standard";
  if (style.empty()) style = "vivid";
  const Dimensions dims = DimensionsOf(size);
  // Quality reaches the engine only as the number of steps; any value other than "hd" gets 20.
  const int steps = quality == "hd" ? 30 : 20;
  // Style likewise acts only through the negative prompt: "natural" also excludes drawn looks, and
  // any other style uses the plain list.
  const std::string negative =
      style == "natural" ? "cartoon, anime, illustration, " + std::string(kNegativePrompt) : std::string(kNegativePrompt);

  if (!IsAvailable()) {
    logger::Printf("⚠️  Stable Diffusion not available, using placeholder images");
    return Placeholders(prompts, quality, size, style, seeds);
  }
  // Still needed after IsAvailable: that asks the engine for its models, while this reads
  // models_dir_, and the two can disagree.
  const std::string model = GetFirstAvailableModel();
  if (model.empty()) {
    logger::Printf("⚠️  No SD model found, using placeholder images");
    return Placeholders(prompts, quality, size, style, seeds);
  }
  // Logs the bare file name. The path was joined with "/", so there is always a slash to find.
  logger::Printf("🎨 Using Stable Diffusion: {}", model.substr(model.rfind('/') + 1));

  std::vector<DallEImageItem> items;
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    const std::string& prompt = prompts[i];
    const auto index = static_cast<std::int64_t>(i);
    // One new UUID per image names the output file and later becomes the item's image_id, so the
    // two must stay the same.
    const std::string uuid = new_uuid_();
    const std::string output = output_dir_ + "/" + uuid + ".png";
    // The default seed is the time in nanoseconds plus the position, so images of one call differ
    // even if the clock does not move between them.
    std::int64_t seed = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count() +
                        index;
    // Zero or a negative number means no choice. With three prompts and seeds {5, 0}, the first
    // image uses 5 and the other two use the clock.
    if (i < seeds.size() && seeds[i] > 0) seed = seeds[i];
    logger::Printf("🖼️  Generating image {}/{}: {}", i + 1, prompts.size(), Cut(prompt));

    // Fields not named here keep the defaults of GenerationOptions.
    auto st = engine_->CreateImageWithOptions(ctx, {.prompt = prompt,
                                                    .negative_prompt = negative,
                                                    .model_path = model,
                                                    .output_path = output,
                                                    .width = dims.width,
                                                    .height = dims.height,
                                                    .steps = steps,
                                                    .seed = seed});
    if (!st) {
      logger::Printf("⚠️  SD generation failed: {}", st.error().message());
      // The failed image keeps its place in the list, and the loop goes on to the next prompt. The
      // placeholder's seed is the position, not the seed used for drawing.
      items.push_back(Placeholder(prompt, quality, size, style, index));
      continue;
    }
    // The engine can report success without leaving a file. Only a missing file is settled here;
    // any other Stat error falls through to ReadFile, which decides whether the image is usable.
    if (auto info = fs_->Stat(output); !info) {
      const auto* detail = info.error().As<base::FsError>();
      if (detail != nullptr && detail->code == ENOENT) {
        logger::Printf("⚠️  Output image not found: {}", output);
        items.push_back(Placeholder(prompt, quality, size, style, index));
        continue;
      }
    }
    auto bytes = fs_->ReadFile(output);
    if (!bytes) {
      logger::Printf("⚠️  Failed to read output image: {}", bytes.error().message());
      items.push_back(Placeholder(prompt, quality, size, style, index));
      continue;
    }
    // The whole PNG travels inside the item, and base64 makes it about a third larger: 3 bytes
    // become 4 characters. The file itself stays in the output folder.
    items.push_back({.prompt = prompt,
                     .preview_url = "data:image/png;base64," + base::Base64Encode(*bytes),
                     .image_id = uuid,
                     .quality = quality,
                     .size = size,
                     .style = style});
    logger::Printf("✅ Generated image: {}", uuid);
  }
  return items;
}

base::Status RegisterImageDesigner(ToolRegistry& registry, ImageDesignerOptions options) {
  // The handler below captures this pointer, so the service lives as long as the tool. It is
  // const, so the handler can call only its const methods.
  auto service = std::make_shared<const ImageDesignerService>(std::move(options));
  auto tool = NewAgentTool<Text2ImageInput>(
      kText2ImageTool,
      "Create images from text prompts using AI image generation. Generate up to 4 diverse images based on the "
      "description.",
      [service](const base::Ctx& ctx, const Text2ImageInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        // Returned as an error response, not as a failed Result, so the model can read the reason.
        if (in.prompts.empty()) return NewTextErrorResponse("at least one prompt is required");
        // Prompts beyond the limit are dropped without a message: six prompts give the first four.
        // Taking the minimum also keeps the end iterator within a shorter list.
        std::vector<std::string> prompts(in.prompts.begin(),
                                         in.prompts.begin() + std::min(in.prompts.size(), kMaxImages));
        // The seeds are passed uncut; Text2Image looks them up by prompt position, so extra ones
        // are ignored.
        auto items = service->Text2Image(ctx, prompts, in.quality, in.size, in.style, in.seeds);
        // The count includes placeholders, so it equals the number of prompts kept even when
        // nothing was drawn.
        logger::Printf("🖼️  Generated {} images", items.size());
        return NewTextResponse(base::ToJsonText(items, {.escape_html = true}));
      });
  return registry.Register(tool);
}

}  // namespace pelto::orvane::tools::builtin::imagedesigner
