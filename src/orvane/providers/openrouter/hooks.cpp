// The six hooks that make the chat-completions model speak OpenRouter's extensions.
#include "orvane/errors.h"
#include "orvane/providers/openrouter/openrouter.h"

namespace pelto::orvane::providers::openrouter {

namespace {

using openai::ResponsesReasoningMetadata;

constexpr std::string_view kFormatResponses = "openai-responses-v1";
constexpr std::string_view kSummaryType = "reasoning.summary";
constexpr std::string_view kEncryptedType = "reasoning.encrypted";
constexpr std::string_view kTextType = "reasoning.text";

// Cached tokens are not subtracted from the input: 100 prompt tokens, 40 of them cached, give
// input 100 and cache read 40.
Usage MapUsage(const UsageAccounting& u) {
  return Usage{.input_tokens = u.prompt_tokens,
               .output_tokens = u.completion_tokens,
               .total_tokens = u.total_tokens,
               .reasoning_tokens = u.completion_tokens_details.reasoning_tokens,
               .cache_creation_tokens = 0,
               .cache_read_tokens = u.prompt_tokens_details.cached_tokens};
}

// The reply's "usage" object; a member that does not decode keeps its zero value.
UsageAccounting ReadAccounting(const Json& raw) {
  UsageAccounting accounting;
  if (raw.is_object())
    if (auto it = raw.find("usage"); it != raw.end()) (void)base::FromJson(*it, accounting);
  return accounting;
}

// Every part gets a copy of its own, so a record handed out never changes afterwards.
orvane::ProviderMetadata Snapshot(const ResponsesReasoningMetadata& metadata) {
  return {{std::string(openai::kProviderKey), std::make_shared<ResponsesReasoningMetadata>(metadata)}};
}

StreamPart Reasoning(std::string_view type, std::string delta = {}, orvane::ProviderMetadata metadata = {}) {
  return StreamPart{.type = std::string(type), .id = "0", .delta = std::move(delta),
                    .provider_metadata = std::move(metadata)};
}

// The open block, or nullptr when the key is absent, holds nothing, or holds anything else.
CurrentReasoningState* ExtractReasoningContext(openai::ExtraContext& extra) {
  auto it = extra.find(std::string(kReasoningStartedKey));
  if (it == extra.end()) return nullptr;
  // The pointer form of any_cast gives null on a mismatch instead of throwing. The result points
  // into `extra`, so writes through it update the state, and assigning to the key invalidates it.
  return std::any_cast<CurrentReasoningState>(&it->second);
}

// Zero is out of bounds for an empty list, which is how the first detail comes to open the first
// entry; a negative index is out of bounds too.
bool WithinBounds(std::int64_t index, std::size_t size) { return index >= 0 && static_cast<std::size_t>(index) < size; }

}  // namespace

// Matches prefixes, so the version suffix does not matter: "openai-responses-v1" passes, while
// "unknown" and an empty format do not.
bool IsResponseStyle(const ReasoningDetail& detail) {
  return detail.format.starts_with("openai-responses") || detail.format.starts_with("xai-responses");
}

// --- requests ---

base::Result<std::vector<CallWarning>> LanguagePrepareModelCall(const orvane::LanguageModel&, Json& request,
                                                                const Call& call) {
  // Failures return before the first write to `request`, so a rejected call leaves it as it was.
  ProviderOptions opts;
  if (auto it = call.provider_options.find(std::string(kProviderKey)); it != call.provider_options.end()) {
    auto typed = std::dynamic_pointer_cast<ProviderOptions>(it->second);
    if (!typed)
      return base::Fail(NewError("openrouter provider options should be *openrouter.ProviderOptions", "invalid argument"));
    opts = *typed;
  }
  Json extra = Json::object();
  if (opts.provider) {
    PELTO_ASSIGN_OR_RETURN(extra["provider"], StructToMapJSON(*opts.provider));
  }
  if (opts.reasoning) {
    PELTO_ASSIGN_OR_RETURN(extra["reasoning"], StructToMapJSON(*opts.reasoning));
  }
  // Usage is requested unless the caller turned it off, because the usage hooks below read their
  // figures from the reply's "usage" object.
  extra["usage"] = Json{{"include", opts.include_usage.value_or(true)}};
  if (!opts.logit_bias.empty()) request["logit_bias"] = base::ToJson(opts.logit_bias);
  if (opts.log_probs) request["logprobs"] = *opts.log_probs;
  if (opts.user) request["user"] = *opts.user;
  if (opts.parallel_tool_calls) request["parallel_tool_calls"] = *opts.parallel_tool_calls;
  // Runs after the typed options and so wins over them: an entry "usage" replaces the object built
  // above, and an entry "user" overwrites the user option in the merge that follows.
  for (const auto& [key, value] : opts.extra_body) extra[key] = value;
  for (auto& [key, value] : extra.items()) request[key] = std::move(value);
  return std::vector<CallWarning>{};
}

// --- usage ---

std::pair<Usage, std::shared_ptr<ProviderOptionsData>> LanguageModelUsage(const openai::ChatCompletion& completion) {
  if (completion.choices.empty()) return {Usage{}, nullptr};
  auto metadata = std::make_shared<ProviderMetadata>();
  metadata->usage = ReadAccounting(completion.raw);
  if (completion.raw.is_object())
    if (auto it = completion.raw.find("provider"); it != completion.raw.end()) metadata->provider = base::Dump(*it);
  // Initialisers in braces are evaluated left to right, so the usage is read through `metadata`
  // before the move can empty it.
  return {MapUsage(metadata->usage), std::move(metadata)};
}

std::pair<Usage, orvane::ProviderMetadata> LanguageModelStreamUsage(const openai::ChatCompletionChunk& chunk,
                                                                    const openai::ExtraContext&,
                                                                    const orvane::ProviderMetadata& metadata) {
  // The typed usage serves only for this test; the figures themselves come from the raw JSON.
  if (chunk.usage.total_tokens == 0) return {Usage{}, {}};
  auto existing = ProviderEntry<ProviderMetadata>(metadata, std::string(kProviderKey));
  // Records already handed out stay as they were: the update goes to a copy.
  auto record = existing ? std::make_shared<ProviderMetadata>(*existing) : std::make_shared<ProviderMetadata>();
  record->usage = ReadAccounting(chunk.raw);
  if (chunk.raw.is_object())
    if (auto it = chunk.raw.find("provider"); it != chunk.raw.end()) record->provider = base::Dump(*it);
  Usage usage = MapUsage(record->usage);
  return {usage, {{std::string(kProviderKey), std::move(record)}}};
}

// --- reasoning in replies ---

std::vector<Content> LanguageModelExtraContent(const openai::Choice& choice) {
  auto data = base::FromJson<ReasoningData>(choice.message.raw);
  if (!data) return {};
  std::vector<ResponsesReasoningMetadata> entries;
  std::vector<std::string> plain;
  for (const ReasoningDetail& d : data->reasoning_details) {
    // Each plain detail becomes a content part of its own, placed after the response-style entries
    // wherever it stood in the list.
    if (!IsResponseStyle(d)) {
      plain.push_back(d.text);
      continue;
    }
    // An index past the end opens the next entry, however far past it points.
    if (!WithinBounds(d.index, entries.size())) entries.emplace_back();
    // Bound only after the emplace_back, which may move the entries. With one entry present, index
    // 0 adds to it, while index 3 opens a second and reaches it through back().
    ResponsesReasoningMetadata& entry =
        WithinBounds(d.index, entries.size()) ? entries[static_cast<std::size_t>(d.index)] : entries.back();
    if (d.type == kSummaryType)
      entry.summary.push_back(d.summary);
    else if (d.type == kEncryptedType)
      entry.encrypted_content = d.data;
    if (!d.id.empty()) entry.item_id = d.id;
  }
  std::vector<Content> out;
  for (ResponsesReasoningMetadata& entry : entries) {
    // An entry with encrypted content alone still gets one empty summary, so its record has at
    // least one; ReasoningDetails skips empty ones when the record is sent back.
    if (entry.summary.empty()) entry.summary.emplace_back();
    std::string text;
    for (std::size_t i = 0; i < entry.summary.size(); ++i) {
      if (i > 0) text += '\n';
      text += entry.summary[i];
    }
    out.push_back(ReasoningContent{.text = std::move(text), .provider_metadata = Snapshot(entry)});
  }
  for (std::string& text : plain) out.push_back(ReasoningContent{.text = std::move(text)});
  return out;
}

// --- reasoning in streams ---

std::pair<openai::ExtraContext, bool> LanguageModelStreamExtra(const openai::ChatCompletionChunk& chunk,
                                                               const openai::PartSink& sink,
                                                               openai::ExtraContext extra) {
  // The returned bool is the sink's answer to the last event, true when there was nothing to send,
  // and false after a decoding error.
  if (chunk.choices.empty()) return {std::move(extra), true};
  const std::string key(kReasoningStartedKey);
  // The state between chunks is this one map value: a CurrentReasoningState while a block is open,
  // an empty any or no key otherwise. With a block open, a detail extends or ends it; with none
  // open, a detail starts one.
  CurrentReasoningState* block = ExtractReasoningContext(extra);
  const openai::ChunkDelta& delta = chunk.choices[0].delta;
  auto data = base::FromJson<ReasoningData>(delta.raw);
  if (!data) {
    sink(StreamPart{.type = std::string(kStreamError),
                    .error = NewError("error unmarshalling delta", "stream error", data.error())});
    return {std::move(extra), false};
  }
  const ReasoningDetail* d = data->reasoning_details.empty() ? nullptr : &data->reasoning_details[0];

  if (block != nullptr && d != nullptr) {
    if (!IsResponseStyle(*d)) return {std::move(extra), sink(Reasoning(kStreamReasoningDelta, d->text))};
    // A response-style detail inside a block that plain text opened starts its record here.
    if (!block->metadata) block->metadata.emplace();
    ResponsesReasoningMetadata& metadata = *block->metadata;
    if (!d->data.empty()) {
      metadata.encrypted_content = d->data;
      metadata.item_id = d->id;
      // Copied before the key is reset, because `metadata` refers into the state which that
      // assignment destroys.
      orvane::ProviderMetadata snapshot = Snapshot(metadata);
      extra[key] = std::any();
      return {std::move(extra), sink(Reasoning(kStreamReasoningEnd, {}, std::move(snapshot)))};
    }
    std::string text;
    // A newline sets off each new summary. After a start with "A", index 0 with "B" makes the
    // first summary "AB" and emits "B"; index 1 with "C" then appends a summary and emits a
    // newline and "C".
    if (!WithinBounds(d->index, metadata.summary.size())) {
      metadata.summary.push_back(d->summary);
      text = "\n" + d->summary;
    } else {
      metadata.summary[static_cast<std::size_t>(d->index)] += d->summary;
      text = d->summary;
    }
    orvane::ProviderMetadata snapshot = Snapshot(metadata);
    return {std::move(extra), sink(Reasoning(kStreamReasoningDelta, std::move(text), std::move(snapshot)))};
  }

  if (block != nullptr) {
    // A chunk with no detail, content or tool call keeps the block open; the first one that brings
    // content or a call ends it.
    if (delta.content.empty() && delta.tool_calls.empty()) return {std::move(extra), true};
    extra[key] = std::any();
    return {std::move(extra), sink(Reasoning(kStreamReasoningEnd))};
  }

  if (d == nullptr) return {std::move(extra), true};
  if (!IsResponseStyle(*d)) {
    extra[key] = CurrentReasoningState{};
    return {std::move(extra), sink(Reasoning(kStreamReasoningStart, d->text))};
  }
  ResponsesReasoningMetadata metadata;
  metadata.summary = {d->summary};
  if (!d->data.empty()) {
    // The whole reasoning in one detail: the block opens and closes at once.
    if (!sink(Reasoning(kStreamReasoningStart, d->summary, Snapshot(metadata)))) return {std::move(extra), false};
    // Set after the start event, whose snapshot therefore shows the summary alone. The block is
    // not stored in `extra`, so the next chunk finds none open.
    metadata.encrypted_content = d->data;
    metadata.item_id = d->id;
    return {std::move(extra), sink(Reasoning(kStreamReasoningEnd, {}, Snapshot(metadata)))};
  }
  orvane::ProviderMetadata snapshot = Snapshot(metadata);
  extra[key] = CurrentReasoningState{.metadata = std::move(metadata)};
  return {std::move(extra), sink(Reasoning(kStreamReasoningStart, d->summary, std::move(snapshot)))};
}

// --- prompts ---

namespace {

// The reasoning part as "reasoning_details"; null for an empty list.
Json ReasoningDetails(const ReasoningPart& part) {
  std::vector<ReasoningDetail> details;
  if (auto metadata = openai::GetReasoningMetadata(part.provider_options)) {
    for (std::size_t j = 0; j < metadata->summary.size(); ++j) {
      // Empty summaries are skipped but the others keep their positions: "a", "", "c" go out with
      // indexes 0 and 2.
      if (metadata->summary[j].empty()) continue;
      details.push_back(ReasoningDetail{.type = std::string(kSummaryType),
                                        .format = std::string(kFormatResponses),
                                        .summary = metadata->summary[j],
                                        .index = static_cast<std::int64_t>(j)});
    }
    if (metadata->encrypted_content)
      details.push_back(ReasoningDetail{.id = metadata->item_id,
                                        .type = std::string(kEncryptedType),
                                        .data = *metadata->encrypted_content,
                                        .format = std::string(kFormatResponses),
                                        .index = 0});
  } else {
    // Only without a record is the part's own text sent; with one, its summaries and encrypted
    // content take that place.
    details.push_back(
        ReasoningDetail{.type = std::string(kTextType), .text = part.text, .format = "unknown", .index = 0});
  }
  if (details.empty()) return nullptr;
  return base::ParseJson(base::Dump(base::ToJson(details))).value_or(Json(nullptr));
}

// The part's file options under "openrouter", where the OpenAI conversion reads them.
Message WithOpenRouterFileOptions(Message m) {
  for (MessagePart& part : m.content) {
    auto* file = std::get_if<FilePart>(&part);
    if (file == nullptr) continue;
    auto options = ProviderEntry<openai::ProviderFileOptions>(file->provider_options, std::string(kProviderKey));
    // Cleared after the lookup, so the conversion sees at most the "openrouter" options, now under
    // the OpenAI key; options given under other keys do not reach it.
    file->provider_options.clear();
    if (options) file->provider_options[std::string(openai::kProviderKey)] = std::move(options);
  }
  return m;
}

}  // namespace

std::pair<Json, std::vector<CallWarning>> LanguageModelToPrompt(const Prompt& prompt, std::string_view provider,
                                                                std::string_view model_id) {
  Json messages = Json::array();
  std::vector<CallWarning> warnings;
  for (const Message& m : prompt) {
    // Messages are converted one at a time, so `converted` holds this message's output alone and
    // the reasoning below is attached to the right one.
    auto [converted, more] = openai::DefaultToPrompt({WithOpenRouterFileOptions(m)}, provider, model_id);
    // What cannot be sent is left out silently, but a system message's non-text part.
    for (CallWarning& w : more)
      if (w.message == "system prompt can only have text content") warnings.push_back(std::move(w));
    const bool single_text = m.content.size() == 1 && GetType(m.content[0]) == kContentText;
    // A lone text part has no reasoning to attach, and an empty conversion leaves nothing to
    // attach it to.
    if (m.role == kRoleAssistant && !single_text && !converted.empty()) {
      const ReasoningPart* reasoning = nullptr;
      for (const MessagePart& part : m.content)
        if (const auto* r = AsMessagePart<ReasoningPart>(part)) reasoning = r;
      if (reasoning != nullptr) converted.back()["reasoning_details"] = ReasoningDetails(*reasoning);
    }
    for (Json& message : converted) messages.push_back(std::move(message));
  }
  return {std::move(messages), std::move(warnings)};
}

}  // namespace pelto::orvane::providers::openrouter
