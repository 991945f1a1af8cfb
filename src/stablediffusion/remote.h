// The remote image generators: every image the engine makes comes from Cloudflare Workers
// AI (text-to-image) or Gemini image generation; no local program is run for it.
//
//   stablediffusion::UnifiedGenerator gen(stablediffusion::GeminiGenerator(settings),
//                                         stablediffusion::NewCloudflareGenerator(*settings));
//   auto st = gen.Generate(ctx, request);   // the image is at request.output_path on success
//
// Credentials come from the lists of the settings value the generators are given
// ("cloudflare_api_keys" as "account-id:token", "gemini_api_keys"), drawn at random at
// every use and never logged. A generator keeps
// nothing between calls; each call builds its own clients, so generators may be used from
// several threads at once. Both calls are bounded ("cloudflare_ai_timeout_seconds", 120 s
// by default; Gemini 120 s) and end early when the context ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::stablediffusion {

inline constexpr std::string_view kDefaultCloudflareModel = "@cf/black-forest-labs/flux-1-schnell";
inline constexpr std::string_view kGeminiImageModel = "gemini-2.5-flash-image";
inline constexpr base::Duration kGeminiLimit = std::chrono::seconds(120);
// The most bytes one Workers AI image (or refused JSON reply) may have.
inline constexpr std::int64_t kMaxRemoteImageBytes = std::int64_t{64} << 20;

// The request for one image. Keys in JSON are the field names as written.
struct GenerationOptions {
  std::string Prompt{};
  std::string NegativePrompt{};
  std::string ModelPath{};
  std::string OutputPath{};
  std::optional<std::string> ImageUrl{};
  std::vector<std::string> ImageUrls{};
  std::int64_t Width = 0;
  std::int64_t Height = 0;
  std::string Size{};
  std::string AspectRatio{};
  std::int64_t Steps = 0;
  double Cfg = 0;
  double Strength = 0;
  std::optional<std::int64_t> Seed{};
  std::string Quality{};
  std::string SamplerName{};
  std::string Scheduler{};
  std::string OutputFormat{};
  std::string Model{};
};
PELTO_JSON(GenerationOptions, PELTO_FIELD(Prompt, "Prompt"), PELTO_FIELD(NegativePrompt, "NegativePrompt"),
           PELTO_FIELD(ModelPath, "ModelPath"), PELTO_FIELD(OutputPath, "OutputPath"),
           PELTO_FIELD(ImageUrl, "ImageUrl"), PELTO_FIELD(ImageUrls, "ImageUrls"), PELTO_FIELD(Width, "Width"),
           PELTO_FIELD(Height, "Height"), PELTO_FIELD(Size, "Size"), PELTO_FIELD(AspectRatio, "AspectRatio"),
           PELTO_FIELD(Steps, "Steps"), PELTO_FIELD(Cfg, "Cfg"), PELTO_FIELD(Strength, "Strength"),
           PELTO_FIELD(Seed, "Seed"), PELTO_FIELD(Quality, "Quality"), PELTO_FIELD(SamplerName, "SamplerName"),
           PELTO_FIELD(Scheduler, "Scheduler"), PELTO_FIELD(OutputFormat, "OutputFormat"),
           PELTO_FIELD(Model, "Model"))

// What the remote generators take: the options without the local model path; `Model` is
// the remote model id.
struct RemoteRequest {
  std::string prompt{};
  std::string negative_prompt{};
  std::string output_path{};
  std::optional<std::string> image_url{};
  std::vector<std::string> image_urls{};
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::string size{};
  std::string aspect_ratio{};
  std::int64_t steps = 0;
  double cfg = 0;
  double strength = 0;
  std::optional<std::int64_t> seed{};
  std::string quality{};
  std::string sampler_name{};
  std::string scheduler{};
  std::string output_format{};
  std::string model{};
};

RemoteRequest ToRemoteRequest(const GenerationOptions& options);

// The Gemini aspect ratio for the request: its own when given, else the nearest listed
// ratio of width ÷ height, else "1:1".
std::string CalculateAspectRatio(const RemoteRequest& request);

// Copies `source` to `destination` (created or truncated, mode 0666 before the umask).
// Errors: "failed to open source file: ...", "failed to create destination file: ...",
// "failed to copy file: ...".
base::Status CopyFile(const std::string& source, const std::string& destination);

// Workers AI over our HTTP client. Usable when the account id is not empty.
class CloudflareGenerator {
 public:
  // `base_url`: the API root, "/accounts/<id>/ai/run/<model>" follows; `limit`: the
  // whole call's time limit.
  CloudflareGenerator(std::string account_id, std::string api_token, std::string base_url, base::Duration limit);

  bool Available() const { return !account_id_.empty(); }
  const std::string& account_id() const { return account_id_; }

  // Errors: "cloudflare generator is not available"; "failed to run workers AI: ..." (an
  // error status with the service's error text, a failed or timed-out transfer);
  // "unexpected response type from Cloudflare AI: <kind>" for a JSON reply, where kind
  // is "object", "array", "string", "number", "boolean", "null", "none" (empty body) or
  // "invalid" (not JSON), and no file is written then; a failure to create or write the
  // output file.
  base::Status Generate(const base::Ctx& ctx, const RemoteRequest& request) const;

 private:
  std::string account_id_;
  std::string api_token_;
  std::string base_url_;
  base::Duration limit_;
};

// A generator from a Cloudflare credential freshly drawn from `settings`, its
// "cloudflare_ai_base_url" and its "cloudflare_ai_timeout_seconds" limit. A credential that
// is not exactly "account:token" gives an unusable generator.
CloudflareGenerator NewCloudflareGenerator(const builtin::Settings& settings);

// Gemini image generation through the Google client, with a key drawn from `settings` at
// every call and its "gemini_base_url", stream idle limit and reply cap; null settings:
// no key.
class GeminiGenerator {
 public:
  explicit GeminiGenerator(std::shared_ptr<const builtin::Settings> settings, base::Duration limit = kGeminiLimit)
      : settings_(std::move(settings)), limit_(limit) {}
  // Whether a key is configured (one drawn now is not empty).
  bool Available() const;
  // Errors: "no Gemini API key available", "failed to create Gemini client: ...",
  // "gemini API generation failed: ...", "no candidates returned from Gemini API",
  // "no image data returned from Gemini API", "failed to write image file: ...".
  base::Status Generate(const base::Ctx& ctx, const RemoteRequest& request) const;

 private:
  std::shared_ptr<const builtin::Settings> settings_;
  base::Duration limit_;
};

// Chooses the generator by model id and falls back from Gemini to Cloudflare when no
// Gemini key is configured; a failed call is returned as it is, never retried elsewhere.
class UnifiedGenerator {
 public:
  UnifiedGenerator(GeminiGenerator gemini, CloudflareGenerator cloudflare)
      : gemini_(std::move(gemini)), cloudflare_(std::move(cloudflare)) {}
  // Errors of the chosen generator, or "no remote generators available", or
  // "no suitable generator available for model: <id>".
  base::Status Generate(const base::Ctx& ctx, const RemoteRequest& request) const;

 private:
  GeminiGenerator gemini_;
  CloudflareGenerator cloudflare_;
};

}  // namespace pelto::stablediffusion
