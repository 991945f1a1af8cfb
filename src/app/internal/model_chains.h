// The links of the application's four language-model fallback chains (chat, titles,
// summaries, clean-up of extracted text). Each chain tries, in order, Gemini, a free
// OpenRouter model, Pollinations and Z.ai, and the machine's own model last; a cloud
// link whose key or endpoint setting is empty, or that cannot be made, is left out of
// that chain with a log line.
//
// The keys are drawn at random from the built-in lists once per chain, so the chains may
// hold different keys; each chain gets cloud provider objects of its own and shares the
// one local model. Nothing here contacts an endpoint.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "builtin/settings.h"
#include "orvane/language_model.h"
#include "orvane/providers/openrouter/catalog.h"

namespace pelto::app {

// What sets one chain apart: its name in log lines and what its free OpenRouter model
// must offer.
struct ChainSpec {
  std::string_view name{};
  orvane::providers::openrouter::ModelSelectionCriteria criteria{};
};

inline constexpr ChainSpec kChatChain{
    .name = "ChatModel",
    .criteria = {.require_reasoning = true, .require_attachments = true, .min_context_window = 100000}};
inline constexpr ChainSpec kTitleChain{.name = "TitleModel"};
inline constexpr ChainSpec kSummaryChain{.name = "SummaryModel", .criteria = {.min_context_window = 50000}};
inline constexpr ChainSpec kCleanupChain{.name = "CleanupModel"};
// In the order they are built.
inline constexpr std::array<ChainSpec, 4> kModelChains{kChatChain, kTitleChain, kSummaryChain, kCleanupChain};

inline constexpr std::string_view kGeminiModelId = "gemini-2.5-flash-lite";
inline constexpr std::string_view kPollinationsModelId = "openai";
inline constexpr std::string_view kZaiModelId = "glm-4.7";

// A chain takes a link out at its first failure. After this long one call tries it again
// (the local model included): a passing network or runtime fault must not cost a link for
// the rest of the process.
inline constexpr int kLinkFailureThreshold = 1;
inline constexpr std::chrono::seconds kLinkRetryAfter{60};

struct ChainSources {
  // The catalogue the OpenRouter link picks its free model from; null: the compiled-in
  // one. Must outlive the chains.
  const orvane::providers::openrouter::Catalog* catalog = nullptr;
  // The keys, endpoints and stream limits; null: none (only the local model).
  std::shared_ptr<const builtin::Settings> settings{};
};

// The ordered links of one chain, `local` last. `ctx` bounds the cloud model look-ups.
std::vector<std::shared_ptr<orvane::LanguageModel>> BuildModelChain(const base::Ctx& ctx,
                                                                    const std::shared_ptr<orvane::LanguageModel>& local,
                                                                    const ChainSpec& spec,
                                                                    const ChainSources& sources = {});

}  // namespace pelto::app
