// The engine's models: the catalog, the listing of installed model files and the
// download of the recommended one.
#include <filesystem>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/text.h"
#include "logger/logger.h"
#include "stablediffusion/engine.h"
#include "tools/models/models.h"

namespace pelto::stablediffusion {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Applies when the server gives no usable length and so nothing can be compared. A file of exactly
// this size or less is downloaded again.
constexpr int64_t kUnknownSizeKeep = 100 * 1048576;  // an existing file above this is kept

// Sizes are in units of 1048576 bytes, not bytes: the log divides them by 1024 to print GB, so
// 2048 shows as 2.00 GB. The text fields view string literals, which lets the table be constexpr.
struct CatalogRow {
  std::string_view name, repository, filename;
  int64_t size, min_ram, rec_ram, min_vram, rec_vram;
  std::string_view type, description, quantization;
};
// The first row has a second role: it is downloaded if no row bears the recommended name, so the
// table must not be empty. Each name should occur once, as the last match wins.
constexpr CatalogRow kCatalog[] = {
    {.name = "sd-v1-4-q4_0",
     .repository = "CompVis/stable-diffusion-v-1-4-original",
     .filename = "sd-v1-4-Q4_0.gguf",
     .size = 2048,
     .min_ram = 4,
     .rec_ram = 8,
     .min_vram = 2,
     .rec_vram = 4,
     .type = "SD1.4",
     .description = "Stable Diffusion v1.4 quantized (4-bit) - compact and efficient",
     .quantization = "q4_0"},
    {.name = "sd-turbo-q8_0",
     .repository = "gpustack/stable-diffusion-v2-1-turbo-GGUF",
     .filename = "stable-diffusion-v2-1-turbo-Q8_0.gguf",
     .size = 2215,
     .min_ram = 4,
     .rec_ram = 6,
     .min_vram = 2,
     .rec_vram = 4,
     .type = "SD-Turbo",
     .description = "SD-Turbo v2.1 quantized (8-bit GGUF) - ultra-fast generation, 1-4 steps",
     .quantization = "q8_0"},
    {.name = "sd-v1-5-q8_0",
     .repository = "runwayml/stable-diffusion-v1-5",
     .filename = "v1-5-pruned-emaonly-Q8_0.gguf",
     .size = 2048,
     .min_ram = 4,
     .rec_ram = 8,
     .min_vram = 2,
     .rec_vram = 4,
     .type = "SD1.5",
     .description = "Stable Diffusion v1.5 quantized (8-bit) - good quality, smaller size",
     .quantization = "q8_0"},
    {.name = "sd-v1-5-f16",
     .repository = "runwayml/stable-diffusion-v1-5",
     .filename = "v1-5-pruned-emaonly.safetensors",
     .size = 3972,
     .min_ram = 6,
     .rec_ram = 12,
     .min_vram = 4,
     .rec_vram = 6,
     .type = "SD1.5",
     .description = "Stable Diffusion v1.5 (16-bit) - balanced quality and performance",
     .quantization = "f16"},
    {.name = "sdxl-base-q4_0",
     .repository = "stabilityai/stable-diffusion-xl-base-1.0",
     .filename = "sd_xl_base_1.0-Q4_0.gguf",
     .size = 3500,
     .min_ram = 8,
     .rec_ram = 12,
     .min_vram = 4,
     .rec_vram = 8,
     .type = "SDXL",
     .description = "Stable Diffusion XL Base quantized (4-bit) - good quality, manageable size",
     .quantization = "q4_0"},
    {.name = "sdxl-base-f16",
     .repository = "stabilityai/stable-diffusion-xl-base-1.0",
     .filename = "sd_xl_base_1.0.safetensors",
     .size = 6938,
     .min_ram = 12,
     .rec_ram = 16,
     .min_vram = 8,
     .rec_vram = 12,
     .type = "SDXL",
     .description = "Stable Diffusion XL Base (16-bit) - highest quality, large size",
     .quantization = "f16"},
};

constexpr std::string_view kModelExtensions[] = {".ckpt", ".safetensors", ".pt", ".bin", ".gguf"};

// The comparison respects case. A partial download such as "x.gguf.tmp" ends in none of the
// extensions and so doesn't count as a model.
bool IsModelFile(std::string_view name) {
  for (auto ext : kModelExtensions) {
    if (name.ends_with(ext)) return true;
  }
  return false;
}

// A missing key and a value that is no string both come back as an empty string, so callers can't
// tell them apart.
std::string Text(const base::Json& spec, std::string_view key) {
  const base::Json* v = base::FindMember(spec, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// Gives -1 if the file is missing or can't be examined. Zero is a real size, that of an empty
// file, so callers test for >= 0.
int64_t SizeOf(const std::string& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

}  // namespace

// Builds the rows with their own copies of the strings. The link is origin, repository,
// "/resolve/main/" and file name, so hub_origin is expected without a slash at its end.
std::vector<ModelSpec> GetAvailableModels(std::string_view hub_origin) {
  std::vector<ModelSpec> rows;
  for (const auto& r : kCatalog) {
    rows.push_back(ModelSpec{.name = std::string(r.name),
                             .url = fmt::format("{}/{}/resolve/main/{}", hub_origin, r.repository, r.filename),
                             .filename = std::string(r.filename),
                             .size = r.size,
                             .min_ram = r.min_ram,
                             .recommended_ram = r.rec_ram,
                             .min_vram = r.min_vram,
                             .recommended_vram = r.rec_vram,
                             .model_type = std::string(r.type),
                             .description = std::string(r.description),
                             .quantization = std::string(r.quantization)});
  }
  return rows;
}

void LogModelProgress(double percent) {
  // The fraction is cut off before the test, so 20.4 is logged and 25 is not. Nothing is
  // remembered between calls, so two reports within the same whole percent can both print.
  if (static_cast<int64_t>(percent) % 10 == 0) logger::Printf("   Download progress: {:.0f}%", percent);
}

std::string StableDiffusion::GetModelPath(const std::string& file_name) const {
  return (fs::path(options_.models_path) / file_name).string();
}

// A models folder that doesn't exist yet means no models and is not an error; a folder that exists
// but can't be listed is one. Two files that differ just in their extension give the same name
// twice.
base::Result<std::vector<std::string>> StableDiffusion::CheckInstalledModels() {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::exists(options_.models_path, ec)) return names;
  auto entries = base::RealFileSystem().ReadDir(options_.models_path);
  if (!entries) return base::Fail(base::Errorf("failed to read models directory: {}", entries.error()));
  for (const auto& entry : *entries) {
    if (entry.is_dir || !IsModelFile(entry.name)) continue;
    // Cuts at the last dot, so "sd_xl_base_1.0-Q4_0.gguf" keeps the dot in "1.0". IsModelFile has
    // already made sure that there is a dot.
    names.push_back(entry.name.substr(0, entry.name.rfind('.')));
  }
  return names;
}

// Asks the index first and falls back to the folder listing if the index can't be opened or yields
// no name. The failure to open it is not reported. Names from the index are its keys, while the
// fallback gives file names without their extension.
base::Result<std::vector<std::string>> StableDiffusion::CheckInstalledModelsUnified() {
  // The index sits in the models folder, whose parent is the data directory.
  auto index = tools::models::Models::NewWithPaths(fs::path(options_.models_path).parent_path().string());
  if (index) {
    std::vector<std::string> names;
    for (const auto& [name, entry] : (*index)->LoadIndex()) {
      // An entry that is still downloading or has not been validated is passed over, as are models
      // of other types.
      if (entry.downloaded && entry.validated && entry.type == "diffusion") names.push_back(name);
    }
    if (!names.empty()) return names;
  }
  return CheckInstalledModels();
}

// Downloads nothing as soon as one model file is present, whichever it is. The check reads the
// folder and not the index, so a model file placed there by hand counts.
base::Status StableDiffusion::AutoDownloadRecommendedModel(const base::Ctx& ctx) {
  auto installed = CheckInstalledModels();
  if (!installed) return base::Fail(base::Errorf("failed to check installed models: {}", installed.error()));
  if (!installed->empty()) {
    logger::Printf("Found {} installed model(s), skipping auto-download", installed->size());
    return base::Ok();
  }
  const auto catalog = GetAvailableModels(options_.hub_url);
  // Points into the local catalog, which stays unchanged until the function returns. The first row
  // stands in if the recommended name isn't found.
  const ModelSpec* chosen = &catalog.front();
  for (const auto& row : catalog) {
    if (row.name == kRecommendedModel) chosen = &row;
  }
  logger::Printf("📥 Downloading recommended Stable Diffusion model: {} ({:.2f} GB)", chosen->name,
                 static_cast<double>(chosen->size) / 1024.0);
  // DownloadModel reads these three fields. The catalog's size is left out, since the expected
  // size is asked from the server.
  base::Json spec = base::Json::object();
  spec["name"] = chosen->name;
  spec["url"] = chosen->url;
  spec["filename"] = chosen->filename;
  if (auto ok = DownloadModel(ctx, spec, LogModelProgress); !ok) {
    return base::Fail(base::Errorf("failed to download model: {}", ok.error()));
  }
  logger::Printf("✅ Successfully downloaded model: {}", chosen->name);
  return base::Ok();
}

// Asks the server for the size, keeps an existing file that is large enough, and otherwise
// downloads to a temporary name, checks the result and renames it. The steps stand in this order
// so that the final name appears after the size check.
base::Status StableDiffusion::DownloadModel(const base::Ctx& ctx, const base::Json& spec, const Progress& progress) {
  if (!spec.is_object()) return base::Fail("invalid model specification format");
  const std::string name = Text(spec, "name");
  const std::string url = Text(spec, "url");
  const std::string filename = Text(spec, "filename");
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(options_.models_path, ec);
  if (ec) return base::Fail(base::Errorf("failed to create models directory: {}", base::Error(ec.message())));
  const std::string target = GetModelPath(filename);
  // The download takes the model's name only once complete, so a partial file is never
  // counted as an installed model; the client resumes it at the next start.
  const std::string partial = target + ".tmp";

  // A value of zero or below means unknown. Zero remains when the request fails, and -1 comes back
  // when the server gives no usable length; both skip the size checks, and neither stops the
  // download.
  int64_t expected = 0;
  if (auto size = GetRemoteFileSize(ctx, url); !size) {
    logger::Printf("Warning: Could not get remote file size: {}", size.error().message());
  } else {
    expected = *size;
  }
  // Allows one percent less than announced: with 1000 bytes expected, 990 pass and 989 don't.
  // There is no upper bound. The result means something just for a known size, so callers test
  // expected > 0 first.
  const auto enough = [&](int64_t size) {
    return size >= static_cast<int64_t>(static_cast<double>(expected) * 0.99);
  };
  // With a known size the file is kept or replaced by comparison; with an unknown one, by the
  // fixed threshold. Where a new download follows, the old file stays in place until the rename at
  // the end puts the new one over it.
  if (const int64_t existing = SizeOf(target); existing >= 0) {
    if (expected > 0) {
      if (enough(existing)) {
        logger::Printf("Model {} already exists (verified size: {} MB), skipping download", name, existing / 1048576);
        return base::Ok();
      }
      logger::Printf("Model {} exists but size mismatch ({} bytes vs {} bytes). Deleting and redownloading...", name,
                     existing, expected);
    } else if (existing > kUnknownSizeKeep) {
      logger::Printf("Model {} already exists ({} MB), skipping download", name, existing / 1048576);
      return base::Ok();
    }
  }
  logger::Printf("Downloading Stable Diffusion model: {}", name);
  if (expected > 0) logger::Printf("Expected size: {:.2f} GB", static_cast<double>(expected) / 1073741824.0);
  if (auto got = DownloadFile(ctx, url, partial, progress); !got) {
    return base::Fail(base::Errorf("failed to download model {}: {}", name, got.error()));
  }
  const int64_t size = SizeOf(partial);
  // If the size can't be read, this check is passed over and the rename below has to succeed on
  // its own.
  if (size >= 0 && expected > 0 && !enough(size)) {
    logger::Printf("Error: Downloaded model size ({} bytes) is smaller than expected ({} bytes)", size, expected);
    // Removed so that the next run starts afresh instead of resuming from a file already found to
    // be wrong. The outcome in ec is not read, as an error is returned in either case.
    fs::remove(partial, ec);
    return base::Fail("download incomplete: size mismatch");
  }
  // Both names lie in the same folder, so this is a rename within one file system and not a copy.
  if (auto moved = base::RealFileSystem().Rename(partial, target); !moved) {
    return base::Fail(base::Errorf("failed to download model {}: {}", name, moved.error()));
  }
  logger::Printf("Successfully downloaded model: {} ({:.2f} GB)", name, static_cast<double>(size) / 1073741824.0);
  return base::Ok();
}

// Separates two outcomes: a failed request or a status other than 200 is an error, while a good
// answer without a usable length is a success with -1.
base::Result<int64_t> StableDiffusion::GetRemoteFileSize(const base::Ctx& ctx, const std::string& url) {
  // Redirects are followed so that the status and length come from the final answer and not from
  // the redirect itself.
  net::Request request{.method = "HEAD",
                       .url = url,
                       .timeout = 30s,
                       .follow_redirects = true,
                       .user_agent = std::string(kUserAgent)};
  PELTO_ASSIGN_OR_RETURN(auto resp, net::Do(ctx, request));
  if (resp.status != 200) return base::Fail(fmt::format("HEAD request failed with status: {}", resp.status));
  const auto length = resp.headers.Get("Content-Length");
  if (!length) return int64_t{-1};
  int64_t value = 0;
  const std::string_view digits = base::TrimSpace(*length);
  if (digits.empty()) return int64_t{-1};
  for (char c : digits) {
    // Signs and other characters make the length unusable. The limit is tested before the
    // multiplication, since signed overflow is undefined: a value that passes leaves room for
    // value * 10 + 9.
    if (c < '0' || c > '9' || value > (INT64_MAX - 9) / 10) return int64_t{-1};
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace pelto::stablediffusion
