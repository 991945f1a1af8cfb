/*
 * Builds the lists of models that can be downloaded and picks one to suit the machine's memory.
 * Each list is built anew on every call, because its download addresses come from the hub settings
 * through ModelHubBaseUrl and ModelHubFileUrl. The selection functions walk the lists in order, so
 * the order of entries is part of the logic and not just presentation. Results are returned as
 * copies, independent of the list they came from.
 */
#include "orvane/llamalib/installer/catalog.h"

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/text.h"
#include "builtin/settings.h"
#include "logger/logger.h"

namespace pelto::orvane::llamalib::installer {
namespace {

// Built once on first use. The order matters, because Languages12 takes its entries from the
// front.
const std::vector<std::string>& Languages18() {
  static const std::vector<std::string> langs{"en", "de", "fr", "it", "pt", "es", "nl", "pl", "ru",
                                              "zh", "ja", "ko", "ar", "hi", "tr", "th", "vi", "id"};
  return langs;
}

// Runs from "en" to "ko". A language inserted among the first twelve would push "ko" out of this
// list.
std::vector<std::string> Languages12() { return {Languages18().begin(), Languages18().begin() + 12}; }

bool Contains(std::string_view text, std::string_view needle) { return text.find(needle) != text.npos; }

}  // namespace

// Trims blanks and trailing slashes, so that joining a path later gives exactly one slash. A value
// that names a scheme keeps it, a bare host gets https, and an empty setting stays empty to mean
// that there is no hub.
std::string ModelHubBaseUrl(const builtin::Settings& settings) {
  std::string hub(base::TrimSpace(builtin::GetModelHubDomain(settings)));
  while (!hub.empty() && hub.back() == '/') hub.pop_back();
  if (hub.empty() || Contains(hub, "://")) return hub;
  return "https://" + hub;
}

std::string ModelHubFileUrl(std::string_view owner, std::string_view repository, std::string_view file,
                            const builtin::Settings& settings) {
  auto hub = ModelHubBaseUrl(settings);
  // Without this an unset hub would yield a path starting with "/" that looks like an address. The
  // catalog entries stay in place, with an empty url.
  if (hub.empty()) return {};
  return fmt::format("{}/{}/{}/resolve/main/{}", hub, owner, repository, file);
}

// "a/b.gguf" gives "b.gguf". Text without a slash comes back whole, and text ending in a slash
// gives an empty string.
std::string LastPathSegment(std::string_view url) {
  auto slash = url.rfind('/');
  return std::string(slash == url.npos ? url : url.substr(slash + 1));
}

// The result is keyed and ordered by model name, not by the order of the calls below. Iteration
// therefore meets the f16 Granite entry before the recommended q6_k_l one.
std::map<std::string, EmbeddingModel> EmbeddingModelCatalog(const builtin::Settings& settings) {
  const auto granite = builtin::GetModelHubGraniteAccount(settings);
  const auto minilm = builtin::GetModelHubMiniLMAccount(settings);
  constexpr std::string_view kGraniteRepo = "granite-embedding-107m-multilingual-GGUF";
  std::map<std::string, EmbeddingModel> catalog;
  // Fills the two fields that follow from the others, so an entry lists only what is its own. The
  // url is built from the filename, which keeps the two in step.
  auto add = [&](EmbeddingModel m, std::string_view owner, std::string_view repo) {
    m.url = ModelHubFileUrl(owner, repo, m.filename, settings);
    m.type = "embedding";
    // The map's pair builds its key before its value, so the name is copied before the model is
    // moved from. A second entry with the same name would be ignored.
    catalog.emplace(m.name, std::move(m));
  };
  add({.name = "granite-embedding-107m-multilingual-q6_k_l",
       .description = "Granite Embedding 107M Multilingual (Q6_K_L) - Very high quality, recommended",
       .filename = "granite-embedding-107m-multilingual-Q6_K_L.gguf",
       .size = 120163008,
       .quantization = "Q6_K_L",
       .dimensions = 384,
       .languages = Languages18()},
      granite, kGraniteRepo);
  add({.name = "granite-embedding-107m-multilingual-q4_k_m",
       .description = "Granite Embedding 107M Multilingual (Q4_K_M) - Good quality, smaller size",
       .filename = "granite-embedding-107m-multilingual-Q4_K_M.gguf",
       .size = 123000000,
       .quantization = "Q4_K_M",
       .dimensions = 384,
       .languages = Languages18()},
      granite, kGraniteRepo);
  add({.name = "granite-embedding-107m-multilingual-f16",
       .description = "Granite Embedding 107M Multilingual (F16) - Full precision, highest quality",
       .filename = "granite-embedding-107m-multilingual-f16.gguf",
       .size = 236000000,
       .quantization = "F16",
       .dimensions = 384,
       .languages = Languages18()},
      granite, kGraniteRepo);
  // The repository name itself ends in ".gguf"; the file inside it has a different name.
  add({.name = "paraphrase-multilingual-minilm-l12-v2-f16",
       .description = "Paraphrase Multilingual MiniLM L12 v2 (F16) - Alternative multilingual model",
       .filename = "paraphrase-multilingual-MiniLM-L12-118M-v2-F16.gguf",
       .size = 242358176,
       .quantization = "F16",
       .dimensions = 384,
       .languages = Languages12()},
      minilm, "paraphrase-multilingual-MiniLM-L12-v2.gguf");
  // The owner is fixed here and not read from the settings. This model gives 768 dimensions
  // against 384 for the other four, so its vectors cannot be mixed with theirs in one index.
  add({.name = "nomic-embed-text-v1.5-q4_k_m",
       .description = "Nomic Embed Text v1.5 (Q4_K_M) - Popular, high-quality embeddings",
       .filename = "nomic-embed-text-v1.5.Q4_K_M.gguf",
       .size = 550000000,
       .quantization = "Q4_K_M",
       .dimensions = 768,
       .languages = Languages18()},
      "nomic-ai", "nomic-embed-text-v1.5-GGUF");
  return catalog;
}

// The first entry of each family is the one SelectOptimalFunctionCallingModel takes, so putting
// another variant in front changes the choice. The selection finds a family by a part of the name,
// which a new entry must therefore contain.
std::vector<QwenModelSpec> FunctionCallingModelCatalog(const builtin::Settings& settings) {
  constexpr std::string_view kOwner = "unsloth";
  constexpr std::string_view kGemma = "functiongemma-270m-it-GGUF";
  constexpr std::string_view kNemotron = "Nemotron-3-Nano-30B-A3B-GGUF";
  return {
      {.name = "functiongemma-270m-it-bf16",
       .url = ModelHubFileUrl(kOwner, kGemma, "functiongemma-270m-it-BF16.gguf", settings),
       .quantization = "BF16",
       .parameters = "270m",
       .min_ram = 1,
       .description = "FunctionGemma 270M - Ultra-small model specialized for function/tool calling"},
      {.name = "functiongemma-270m-it-q8_0",
       .url = ModelHubFileUrl(kOwner, kGemma, "functiongemma-270m-it-Q8_0.gguf", settings),
       .quantization = "Q8_0",
       .parameters = "270m",
       .min_ram = 1,
       .description = "FunctionGemma 270M Q8 - Quantized version for even lower RAM"},
      {.name = "Nemotron-3-Nano-30B-A3B-Q4_K_M",
       .url = ModelHubFileUrl(kOwner, kNemotron, "Nemotron-3-Nano-30B-A3B-Q4_K_M.gguf", settings),
       .quantization = "Q4_K_M",
       .parameters = "30b-a3b",
       .min_ram = 24,
       .description = "Nemotron-3-Nano 30B (3B active) - NVIDIA's best small model for reasoning & tools"},
      {.name = "Nemotron-3-Nano-30B-A3B-UD-Q4_K_XL",
       .url = ModelHubFileUrl(kOwner, kNemotron, "Nemotron-3-Nano-30B-A3B-UD-Q4_K_XL.gguf", settings),
       .quantization = "UD-Q4_K_XL",
       .parameters = "30b-a3b",
       .min_ram = 24,
       .description = "Nemotron-3-Nano 30B UD-Q4 - Dynamic quantized, slightly smaller"},
      {.name = "Nemotron-3-Nano-30B-A3B-Q6_K",
       .url = ModelHubFileUrl(kOwner, kNemotron, "Nemotron-3-Nano-30B-A3B-Q6_K.gguf", settings),
       .quantization = "Q6_K",
       .parameters = "30b-a3b",
       .min_ram = 32,
       .description = "Nemotron-3-Nano 30B Q6 - Higher quality for high-RAM systems"},
  };
}

// Entries must stay in ascending order of min_ram, because SelectOptimalQwenModel stops at the
// first one that does not fit.
std::vector<QwenModelSpec> QwenVLModelCatalog(const builtin::Settings& settings) {
  const auto owner = builtin::GetModelHubGraniteAccount(settings);
  // Derives repository, model file and projector file from the size alone. "4B" gives the file
  // "Qwen_Qwen3-VL-4B-Instruct-Q4_K_M.gguf", the projector
  // "mmproj-Qwen_Qwen3-VL-4B-Instruct-f16.gguf" and the parameters "4b". The size keeps its
  // capital in the file names and is lowered only for the parameters.
  auto entry = [&](std::string name, std::string size, int64_t min_ram, std::string description) {
    auto repo = fmt::format("Qwen_Qwen3-VL-{}-Instruct-GGUF", size);
    return QwenModelSpec{
        .name = std::move(name),
        .url = ModelHubFileUrl(owner, repo, fmt::format("Qwen_Qwen3-VL-{}-Instruct-Q4_K_M.gguf", size), settings),
        .quantization = "Q4_K_M",
        .parameters = base::ToLower(size),
        .min_ram = min_ram,
        .description = std::move(description),
        .projector_url =
            ModelHubFileUrl(owner, repo, fmt::format("mmproj-Qwen_Qwen3-VL-{}-Instruct-f16.gguf", size), settings)};
  };
  return {
      entry("qwen3-vl-4b-instruct-q4_k_m", "4B", 6,
            "Qwen3-VL 4B - Multimodal vision-language model, perfect for low-end hardware"),
      entry("qwen3-vl-8b-instruct-q4_k_m", "8B", 12,
            "Qwen3-VL 8B - Advanced multimodal model with excellent vision capabilities"),
      entry("qwen3-vl-32b-instruct-q4_k_m", "32B", 24,
            "Qwen3-VL 32B - High-quality multimodal model for advanced vision-language tasks"),
  };
}

// Takes the memory in GB and prefers the large family from 24 up. With 16 it returns the first
// FunctionGemma entry; with 24 or 64 it returns the first Nemotron entry that fits, which is
// Q4_K_M, since the search does not go on to larger variants.
QwenModelSpec SelectOptimalFunctionCallingModel(int64_t available, const builtin::Settings& settings) {
  const auto catalog = FunctionCallingModelCatalog(settings);
  const QwenModelSpec* chosen = nullptr;
  if (available >= 24) {
    for (const auto& m : catalog) {
      if (Contains(base::ToLower(m.name), "nemotron") && m.min_ram <= available) {
        chosen = &m;
        break;
      }
    }
  }
  // The small family has no memory test, so even a value of 0 gets a model.
  if (chosen == nullptr) {
    for (const auto& m : catalog) {
      if (Contains(base::ToLower(m.name), "functiongemma")) {
        chosen = &m;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    logger::Printf("⚠️  No optimal function calling model found, using default: {}", catalog.front().name);
    return catalog.front();
  }
  logger::Printf("📦 Selected function calling model: {} ({}, {}) - requires {}GB RAM (system has {}GB)", chosen->name,
                 chosen->parameters, chosen->quantization, chosen->min_ram, available);
  return *chosen;
}

// Keeps the last entry that fits, which is the largest because the list ascends. With 16 the 4B
// (6) and 8B (12) entries fit and the 32B (24) ends the search, so 8B is chosen.
QwenModelSpec SelectOptimalQwenModel(int64_t available, const builtin::Settings& settings) {
  const auto catalog = QwenVLModelCatalog(settings);
  const QwenModelSpec* chosen = nullptr;
  for (const auto& m : catalog) {
    if (m.parameters == "7b") continue;
    if (m.min_ram > available) break;
    chosen = &m;
  }
  // Below 6 nothing fits, and the first entry is returned although it asks for more memory than
  // there is. The caller gets a model in every case and must judge for itself whether it can run.
  if (chosen == nullptr) {
    logger::Printf("⚠️  System has low RAM ({}GB), using smallest model", available);
    chosen = &catalog.front();
  }
  logger::Printf("📦 Selected VL model: {} ({}, {}) - requires {}GB RAM (system has {}GB)", chosen->name,
                 chosen->parameters, chosen->quantization, chosen->min_ram, available);
  return *chosen;
}

// The keys appear in the order of the calls below, and each Key must be followed by its value. A
// model without languages gives an empty array, not a missing key.
std::string ToJson(const EmbeddingModel& model) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("name");
  w.String(model.name);
  w.Key("description");
  w.String(model.description);
  w.Key("url");
  w.String(model.url);
  w.Key("filename");
  w.String(model.filename);
  w.Key("size");
  w.Int(model.size);
  w.Key("sha256");
  w.String(model.sha256);
  w.Key("quantization");
  w.String(model.quantization);
  w.Key("dimensions");
  w.Int(model.dimensions);
  w.Key("languages");
  w.BeginArray();
  for (const auto& l : model.languages) w.String(l);
  w.EndArray();
  w.Key("type");
  w.String(model.type);
  w.EndObject();
  return out;
}

// Finds the catalog entry for a local file, for example to learn its projector's address. The
// comparison ignores case and uses the catalog name plus ".gguf", not the file name in the url.
// "Qwen3-VL-4B-Instruct-Q4_K_M.gguf" matches, while the hub's
// "Qwen_Qwen3-VL-4B-Instruct-Q4_K_M.gguf" or a name with a folder in front does not.
std::optional<QwenModelSpec> VLModelSpecForFile(std::string_view model_file_name, const builtin::Settings& settings) {
  const std::string wanted = base::ToLower(model_file_name);
  for (auto& spec : QwenVLModelCatalog(settings)) {
    if (base::ToLower(spec.name + ".gguf") == wanted) return spec;
  }
  return std::nullopt;
}

}  // namespace pelto::orvane::llamalib::installer
