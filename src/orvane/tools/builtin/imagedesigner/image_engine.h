// The image engine the image designer draws with: whether a local installation is there,
// which models it has, and drawing one image into a file.
//
// NewEngine(settings) makes the image generation services' engine (never initialised): the
// designer draws through the remote generators when the local program and a model file
// are present, and hands out placeholder links otherwise. Implementations are safe to
// call from several threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::orvane::tools::builtin::imagedesigner {

struct GenerationOptions {
  std::string prompt{};
  std::string negative_prompt{};
  std::string model_path{};
  std::string output_path{};
  std::optional<std::string> image_url{};
  std::vector<std::string> image_urls{};
  int width = 0;
  int height = 0;
  std::string size{};
  std::string aspect_ratio{};
  int steps = 0;
  double cfg = 0;
  double strength = 0;
  std::optional<std::int64_t> seed{};
  std::string quality{};
  std::string sampler_name{};
  std::string scheduler{};
  std::string output_format{};
  std::string model{};
};

class ImageEngine {
 public:
  virtual ~ImageEngine() = default;
  virtual bool IsStableDiffusionInstalled() = 0;
  // The names, without extension, of the installed model files.
  virtual base::Result<std::vector<std::string>> CheckInstalledModels() = 0;
  // Draws one image and writes it to options.output_path; a success means the file is there.
  virtual base::Status CreateImageWithOptions(const base::Ctx& ctx, const GenerationOptions& options) = 0;
};

// A new engine for one user of it alone, drawing with `settings` (null: an empty set, so
// nothing is drawn remotely).
std::shared_ptr<ImageEngine> NewEngine(std::shared_ptr<const ::pelto::builtin::Settings> settings);

}  // namespace pelto::orvane::tools::builtin::imagedesigner
