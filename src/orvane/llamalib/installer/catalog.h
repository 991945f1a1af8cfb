// The models the local runtime fetches: embedding models, function-calling chat models
// and vision-language models, and the rules that pick one entry for the machine's memory.
//
// The entries are fixed in the program; only the model hub's address and the accounts of
// its individual publishers are settings (builtin::GetModelHubDomain and friends), read from
// the settings given each time a catalog is asked for. With the hub unset every address is
// empty and a download of it fails. Everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "builtin/settings.h"

namespace pelto::orvane::llamalib::installer {

struct EmbeddingModel {
  std::string name{};         // catalog key, lower case
  std::string description{};
  std::string url{};          // the file on the model hub
  std::string filename{};     // stored under this name in the models folder
  int64_t size = 0;           // bytes, for log lines only
  std::string sha256{};       // empty in every entry
  std::string quantization{};
  int dimensions = 0;
  std::vector<std::string> languages{};  // ISO 639-1 codes
  std::string type{};                    // "embedding"
};

// {"name":..,"description":..,"url":..,"filename":..,"size":..,"sha256":..,
//  "quantization":..,"dimensions":..,"languages":[..],"type":..}
std::string ToJson(const EmbeddingModel& model);

// A function-calling or vision-language model. A downloaded one is stored as `name` +
// ".gguf"; a vision model's projector under the last path segment of `projector_url`.
struct QwenModelSpec {
  std::string name{};
  std::string url{};
  std::string quantization{};
  std::string parameters{};  // size label: "270m", "30b-a3b", "4b"
  int64_t min_ram = 0;        // GB of available memory the entry asks for
  std::string sha256{};      // empty in every entry
  std::string description{};
  std::string projector_url{};  // vision models only
};

// The entry the embedder loads and the auto-download fetches.
inline constexpr std::string_view kRecommendedEmbeddingModel = "granite-embedding-107m-multilingual-q6_k_l";

// The hub's base address: "https://" + the hub domain setting, or the setting itself when
// it carries a scheme (a test's loopback server); empty when unset.
std::string ModelHubBaseUrl(const builtin::Settings& settings);
// base + "/" + owner + "/" + repository + "/resolve/main/" + file; empty without a base.
std::string ModelHubFileUrl(std::string_view owner, std::string_view repository, std::string_view file,
                            const builtin::Settings& settings);

std::map<std::string, EmbeddingModel> EmbeddingModelCatalog(const builtin::Settings& settings);
std::vector<QwenModelSpec> FunctionCallingModelCatalog(const builtin::Settings& settings);
std::vector<QwenModelSpec> QwenVLModelCatalog(const builtin::Settings& settings);

// Both always return an entry (a copy) and log their choice.
// From 24 GB the first Nemotron entry that fits, else the first FunctionGemma entry.
QwenModelSpec SelectOptimalFunctionCallingModel(int64_t available_ram_gb, const builtin::Settings& settings);
// The last vision entry before the first that needs more than the memory; the smallest
// when none fits.
QwenModelSpec SelectOptimalQwenModel(int64_t available_ram_gb, const builtin::Settings& settings);

// The last path segment of an address ("a/b/c.gguf" gives "c.gguf").
std::string LastPathSegment(std::string_view url);

// The vision entry stored under `model_file_name` (its `name` + ".gguf", compared without
// regard to letter case); nothing for a file the catalog does not know.
std::optional<QwenModelSpec> VLModelSpecForFile(std::string_view model_file_name,
                                                const builtin::Settings& settings);

}  // namespace pelto::orvane::llamalib::installer
