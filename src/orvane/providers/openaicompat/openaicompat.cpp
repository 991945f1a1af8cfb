/*
 * Builds an OpenAI provider whose chat models also carry reasoning text, by giving it four
 * functions at construction. New runs the caller's options over the defaults and hands the
 * gathered lists to openai::New. ToPromptFunc and PrepareCallFunc shape what is sent;
 * ExtraContentFunc reads reasoning from a whole reply and StreamExtraFunc from each chunk. What
 * StreamExtraFunc must remember between chunks is one flag in the extra context, which it takes
 * over and hands back on each return.
 */
#include "orvane/providers/openaicompat/openaicompat.h"

#include "orvane/errors.h"

namespace pelto::orvane::providers::openaicompat {

namespace {

// A missing key counts as closed, the state before the first reasoning delta. The pointer form of
// any_cast gives null for a value of another type instead of throwing.
bool ReasoningOpen(const openai::ExtraContext& extra) {
  auto it = extra.find(std::string(kReasoningStartedKey));
  if (it == extra.end()) return false;
  const bool* open = std::any_cast<bool>(&it->second);
  return open != nullptr && *open;
}

}  // namespace

Option WithName(std::string name) {
  return [name = std::move(name)](Options& o) { o.openai_options.push_back(openai::WithName(name)); };
}
Option WithBaseURL(std::string url) {
  return [url = std::move(url)](Options& o) { o.openai_options.push_back(openai::WithBaseURL(url)); };
}
Option WithAPIKey(std::string key) {
  return [key = std::move(key)](Options& o) { o.openai_options.push_back(openai::WithAPIKey(key)); };
}

base::Result<std::shared_ptr<openai::OpenAIProvider>> New(const openai::ClientDefaults& defaults,
                                                          std::vector<Option> options) {
  Options o{.openai_options = {openai::WithName(std::string(kProviderKey))},
            .language_model_options = {openai::WithLanguageModelPrepareCallFunc(PrepareCallFunc),
                                       openai::WithLanguageModelStreamExtraFunc(StreamExtraFunc),
                                       openai::WithLanguageModelExtraContentFunc(ExtraContentFunc),
                                       openai::WithLanguageModelToPromptFunc(ToPromptFunc)},
            .object_mode = std::string(kObjectModeTool)};
  for (const auto& option : options) option(o);
  // The mode is settled only after the caller's options have run, so one that asks for json or
  // auto still ends up with tool.
  if (o.object_mode == kObjectModeAuto || o.object_mode == kObjectModeJson) o.object_mode = kObjectModeTool;
  // The inner lists are wrapped only now, because an option may have added to them in the loop
  // above; wrapped earlier, those additions would be lost.
  o.openai_options.push_back(openai::WithSDKOptions(std::move(o.sdk_options)));
  o.openai_options.push_back(openai::WithLanguageModelOptions(std::move(o.language_model_options)));
  o.openai_options.push_back(openai::WithObjectMode(o.object_mode));
  return openai::New(defaults, std::move(o.openai_options));
}

base::Result<std::vector<CallWarning>> PrepareCallFunc(const orvane::LanguageModel&, Json& request, const Call& call) {
  ProviderOptions opts;
  if (auto it = call.provider_options.find(std::string(kProviderKey)); it != call.provider_options.end()) {
    // The cast gives null for a record of another type and for a null pointer alike, and either
    // one fails the call instead of being ignored.
    auto typed = std::dynamic_pointer_cast<ProviderOptions>(it->second);
    if (!typed)
      return base::Fail(
          NewError("openai-compat provider options should be *openaicompat.ProviderOptions", "invalid argument"));
    opts = *typed;
  }
  if (opts.reasoning_effort) {
    // Checked before anything is written, so a refused call leaves the request untouched. A set
    // but empty effort is refused too.
    const std::string& effort = *opts.reasoning_effort;
    if (effort != "low" && effort != "medium" && effort != "high" && effort != "minimal")
      return base::Fail(base::Errorf("reasoning model `{}` not supported", effort));
    request["reasoning_effort"] = effort;
  }
  if (opts.user) request["user"] = *opts.user;
  return std::vector<CallWarning>{};
}

std::vector<Content> ExtraContentFunc(const openai::Choice& choice) {
  // Reasoning that does not decode, such as an object in place of a string, is dropped and the
  // reply still succeeds; in a stream the same failure is an error.
  auto data = base::FromJson<ReasoningData>(choice.message.raw);
  if (!data || data->reasoning_content.empty()) return {};
  return {ReasoningContent{.text = std::move(data->reasoning_content)}};
}

// The returned bool tells whether the stream goes on. The loop returns at the first choice that
// carries reasoning or closes it, so later choices in that chunk are not looked at. A part's id is
// the choice's position in the array, not its "index" member.
std::pair<openai::ExtraContext, bool> StreamExtraFunc(const openai::ChatCompletionChunk& chunk,
                                                      const openai::PartSink& sink, openai::ExtraContext extra) {
  if (chunk.choices.empty()) return {std::move(extra), true};
  const bool open = ReasoningOpen(extra);
  for (std::size_t i = 0; i < chunk.choices.size(); ++i) {
    const openai::ChunkDelta& delta = chunk.choices[i].delta;
    auto data = base::FromJson<ReasoningData>(delta.raw);
    if (!data) {
      sink(StreamPart{.type = std::string(kStreamError),
                      .error = NewError("error unmarshalling delta", "stream error", data.error())});
      return {std::move(extra), false};
    }
    const std::string id = std::to_string(i);
    if (!data->reasoning_content.empty()) {
      if (!open) {
        extra[std::string(kReasoningStartedKey)] = true;
        if (!sink(StreamPart{.type = std::string(kStreamReasoningStart), .id = id})) return {std::move(extra), false};
      }
      // Returning here skips the closing check below: a delta with both reasoning "Hm" and text
      // "A" leaves reasoning open until a later delta brings text or a tool call without
      // reasoning.
      bool go_on = sink(
          StreamPart{.type = std::string(kStreamReasoningDelta), .id = id, .delta = std::move(data->reasoning_content)});
      return {std::move(extra), go_on};
    }
    if (open && (!delta.content.empty() || !delta.tool_calls.empty())) {
      extra[std::string(kReasoningStartedKey)] = false;
      bool go_on = sink(StreamPart{.type = std::string(kStreamReasoningEnd), .id = id});
      return {std::move(extra), go_on};
    }
  }
  return {std::move(extra), true};
}

std::pair<Json, std::vector<CallWarning>> ToPromptFunc(const Prompt& prompt, std::string_view provider,
                                                       std::string_view model_id) {
  Json messages = Json::array();
  std::vector<CallWarning> warnings;
  // One message at a time, so that each converted assistant message can take its reasoning.
  for (const Message& m : prompt) {
    auto [converted, more] = openai::DefaultToPrompt({m}, provider, model_id);
    warnings.insert(warnings.end(), more.begin(), more.end());
    // A lone text part holds no reasoning, so that message stays as converted. The check for an
    // empty result guards back(), which needs an element.
    const bool single_text = m.content.size() == 1 && GetType(m.content[0]) == kContentText;
    if (m.role == kRoleAssistant && !single_text && !converted.empty()) {
      // Each reasoning part overwrites the one before, so the last decides: "first thought" then
      // "second thought" sends the second, and an empty last part sends none.
      std::string reasoning;
      for (const MessagePart& part : m.content)
        if (const auto* r = AsMessagePart<ReasoningPart>(part)) reasoning = r->text;
      if (!reasoning.empty()) converted.back()["reasoning_content"] = std::move(reasoning);
    }
    for (Json& message : converted) messages.push_back(std::move(message));
  }
  return {std::move(messages), std::move(warnings)};
}

void RegisterProviderTypes() { RegisterProviderRecord<ProviderOptions>(); }

}  // namespace pelto::orvane::providers::openaicompat
