// The agent's image designer tool: up to four prompts turned into images, drawn by the
// image engine when it has an installation and a model, each answered inline as a PNG
// data URL; otherwise, and for every image that fails, a link to a placeholder picture
// of the requested size (handed on, never fetched).
//
// The tool is sequential; one call draws its images one after another. The service may
// still be called from several threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "orvane/tool_registry.h"
#include "orvane/tools/builtin/imagedesigner/image_engine.h"

namespace pelto::orvane::tools::builtin::imagedesigner {

inline constexpr char kText2ImageTool[] = "tolv-image-designer__text2image";

struct Text2ImageInput {
  std::vector<std::string> prompts{};
  std::string quality{};
  std::string size{};
  std::string style{};
  std::vector<std::int64_t> seeds{};
};
PELTO_JSON(Text2ImageInput, PELTO_FIELD(prompts, "prompts"), PELTO_FIELD(quality, "quality", base::kOmitEmpty),
           PELTO_FIELD(size, "size", base::kOmitEmpty), PELTO_FIELD(style, "style", base::kOmitEmpty),
           PELTO_FIELD(seeds, "seeds", base::kOmitEmpty))

struct DallEImageItem {
  std::string prompt{};
  std::string preview_url{};  // a PNG data URL, or a placeholder link
  std::string image_id{};     // the UUID naming a drawn image's file; empty for a placeholder
  std::string quality{};
  std::string size{};
  std::string style{};
};
PELTO_JSON(DallEImageItem, PELTO_FIELD(prompt, "prompt"), PELTO_FIELD(preview_url, "previewUrl", base::kOmitEmpty),
           PELTO_FIELD(image_id, "imageId", base::kOmitEmpty), PELTO_FIELD(quality, "quality"),
           PELTO_FIELD(size, "size"), PELTO_FIELD(style, "style"))

struct ImageDesignerOptions {
  std::shared_ptr<ImageEngine> engine{};          // NewEngine(settings) when absent
  std::string output_dir{};                       // paths::StableDiffusionOutputs() when empty
  std::string models_dir{};                       // paths::Models() when empty
  std::optional<std::string> placeholder_origin{};  // the settings' when absent
  const base::TimeSource* clock = nullptr;        // the system clock when absent
  std::function<std::string()> new_uuid{};        // base::NewUuid when absent
  const base::FileSystem* fs = nullptr;           // the machine's when absent
  // Where the engine and the placeholder origin come from when not given; null: an
  // empty set.
  std::shared_ptr<const ::pelto::builtin::Settings> settings{};
};

class ImageDesignerService {
 public:
  // Creates the output folder (0755, with its parents; a failure is ignored).
  explicit ImageDesignerService(ImageDesignerOptions options = {});

  // An installation and at least one model.
  bool IsAvailable() const;
  // The full path of the first model file of the models folder, by name; empty when none.
  std::string GetFirstAvailableModel() const;
  // One item per prompt, in order; never fails.
  std::vector<DallEImageItem> Text2Image(const base::Ctx& ctx, const std::vector<std::string>& prompts,
                                         std::string quality, std::string size, std::string style,
                                         const std::vector<std::int64_t>& seeds) const;

 private:
  std::vector<DallEImageItem> Placeholders(const std::vector<std::string>& prompts, const std::string& quality,
                                           const std::string& size, const std::string& style,
                                           const std::vector<std::int64_t>& seeds) const;
  DallEImageItem Placeholder(const std::string& prompt, const std::string& quality, const std::string& size,
                             const std::string& style, std::int64_t seed) const;
  std::string PlaceholderLink(std::int64_t seed, const std::string& size) const;

  std::shared_ptr<ImageEngine> engine_;
  std::string output_dir_;
  std::string models_dir_;
  std::string placeholder_origin_;
  const base::TimeSource* clock_;
  std::function<std::string()> new_uuid_;
  const base::FileSystem* fs_;
};

// Registers "tolv-image-designer__text2image" over a new service; the registry's error as it is.
base::Status RegisterImageDesigner(ToolRegistry& registry, ImageDesignerOptions options = {});

}  // namespace pelto::orvane::tools::builtin::imagedesigner
