/*
 * Builds the JSON request for the OpenAI Responses API from a provider-neutral call. PrepareParams
 * picks the model's traits from its id, converts prompt and tools, copies the settings, then takes
 * out what the model does not accept. Most of what is dropped leaves a warning, gathered in the
 * result next to the request so the reply can carry it to the caller. PrepareObjectParams runs the
 * same path without tools and adds the schema as the output format. The factory at the end settles
 * the object mode that the model's object methods branch on.
 */
#include <algorithm>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "orvane/providers/openai/internal/strict_schema.h"
#include "orvane/providers/openai/internal/responses_model.h"

namespace pelto::orvane::providers::openai {

namespace {

bool Has(std::string_view id, std::string_view part) { return id.find(part) != std::string_view::npos; }

CallWarning Unsupported(std::string setting, std::string details = {}) {
  return CallWarning{.type = std::string(kWarningUnsupportedSetting), .setting = std::move(setting),
                     .details = std::move(details)};
}

CallWarning Other(std::string message) {
  return CallWarning{.type = std::string(kWarningOther), .message = std::move(message)};
}

// Empty text counts as blank. The lambda takes unsigned char because std::isspace is undefined for
// negative values, which plain char can give for non-ASCII bytes.
bool Blank(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// true asks for 20; a number for itself, truncated; anything else for none.
std::int64_t TopLogprobs(const Json& logprobs) {
  // Zero doubles as "not asked for": PrepareParams adds the log-probability fields only for
  // results above zero, so false, 0 and negative numbers all leave them out. 2.9 gives 2.
  if (logprobs.is_boolean()) return logprobs.get<bool>() ? 20 : 0;
  if (logprobs.is_number_integer()) return logprobs.get<std::int64_t>();
  if (logprobs.is_number_float()) return static_cast<std::int64_t>(std::trunc(logprobs.get<double>()));
  return 0;
}

// The output field is sent as one string, so each kind of result is flattened: text as it is, an
// error as its message, media as dumped JSON with its data and type. An error result without an
// error object gets a fixed phrase. A kind not known here clears ok and gives an empty string.
std::string OutputText(const ToolResultOutputContent& output, bool& ok) {
  ok = true;
  if (const auto* t = AsToolResultOutputType<ToolResultOutputContentText>(output)) return t->text;
  if (const auto* e = AsToolResultOutputType<ToolResultOutputContentError>(output))
    return e->error ? e->error->message() : std::string("tool call failed");
  if (const auto* m = AsToolResultOutputType<ToolResultOutputContentMedia>(output)) {
    Json media = Json::object();
    media["data"] = m->data;
    media["media_type"] = m->media_type;
    return base::Dump(media);
  }
  ok = false;
  return {};
}

}  // namespace

// Decides by substrings of the id, so dated or prefixed ids match too. The short "o" names must
// start the id or follow a hyphen, which keeps a name that merely contains "o3", such as "foo3",
// from matching.
ResponsesModelConfig GetResponsesModelConfig(std::string_view id) {
  ResponsesModelConfig c;
  // The service tiers differ in detail: "gpt-5-nano" gets flex but not priority, "gpt-4o" priority
  // but not flex, and "gpt-5-chat" neither.
  c.supports_flex = id.starts_with("o3") || Has(id, "-o3") || Has(id, "o4-mini") || (Has(id, "gpt-5") && !Has(id, "gpt-5-chat"));
  c.supports_priority = Has(id, "gpt-4") || Has(id, "gpt-5-mini") ||
                        (Has(id, "gpt-5") && !Has(id, "gpt-5-nano") && !Has(id, "gpt-5-chat")) ||
                        id.starts_with("o3") || Has(id, "-o3") || Has(id, "o4-mini");
  // Must come before the reasoning test, because "gpt-5-chat" also contains "gpt-5" and would be
  // taken for a reasoning model, losing temperature and top_p.
  if (Has(id, "gpt-5-chat")) {
    c.system_message_mode = "system";
    return c;
  }
  c.reasoning_model = id.starts_with("o1") || Has(id, "-o1") || id.starts_with("o3") || Has(id, "-o3") ||
                      id.starts_with("o4") || Has(id, "-o4") || id.starts_with("oss") || Has(id, "-oss") ||
                      Has(id, "gpt-5") || Has(id, "codex-") || Has(id, "computer-use");
  // For example "o1-mini" gives "remove", "o3" gives "developer" and "gpt-4o" gives "system".
  if (c.reasoning_model)
    c.system_message_mode = Has(id, "o1-mini") || Has(id, "o1-preview") ? "remove" : "developer";
  else
    c.system_message_mode = "system";
  return c;
}

// Messages become a flat list of input items in prompt order. One assistant or tool message may
// give several items, or none, so input positions do not match message positions.
ResponsesPrompt ToResponsesPrompt(const Prompt& prompt, std::string_view system_message_mode) {
  ResponsesPrompt out;
  for (const Message& m : prompt) {
    if (m.role == kRoleSystem) {
      std::string text;
      for (const MessagePart& p : m.content) {
        const auto* t = AsMessagePart<TextPart>(p);
        if (t == nullptr) {
          out.warnings.push_back(Other("system prompt can only have text content"));
          continue;
        }
        // Parts are joined with no separator, and blank ones are left out, so a message of
        // whitespace alone ends as "no text parts" below instead of as an empty system item.
        if (!Blank(t->text)) text += t->text;
      }
      if (text.empty()) {
        out.warnings.push_back(Other("system prompt has no text parts"));
      } else if (system_message_mode == "remove") {
        out.warnings.push_back(Other("system messages are removed for this model"));
      } else {
        out.input.push_back(Json{{"role", system_message_mode == "developer" ? "developer" : "system"}, {"content", text}});
      }
    } else if (m.role == kRoleUser) {
      Json content = Json::array();
      // The position is needed for naming PDFs: one without a filename as second part becomes
      // "part-1.pdf", counting from zero over all parts of the message.
      for (std::size_t i = 0; i < m.content.size(); ++i) {
        const MessagePart& p = m.content[i];
        if (const auto* t = AsMessagePart<TextPart>(p)) {
          content.push_back(Json{{"type", "input_text"}, {"text", t->text}});
        } else if (const auto* f = AsMessagePart<FilePart>(p)) {
          if (f->media_type.starts_with("image/")) {
            // Images and PDFs travel inside the request as base64 data URLs, so the body grows by
            // about a third over the raw bytes.
            content.push_back(Json{{"type", "input_image"},
                                   {"image_url", fmt::format("data:{};base64,{}", f->media_type, base::Base64Encode(f->data))}});
          } else if (f->media_type == "application/pdf") {
            content.push_back(Json{{"type", "input_file"},
                                   {"filename", f->filename.empty() ? fmt::format("part-{}.pdf", i) : f->filename},
                                   {"file_data", "data:application/pdf;base64," + base::Base64Encode(f->data)}});
          } else {
            out.warnings.push_back(Other(fmt::format("file part media type {} not supported", f->media_type)));
          }
        }
      }
      out.input.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
    } else if (m.role == kRoleAssistant) {
      // Each part becomes its own item, in order, so reasoning still precedes the text or call
      // that followed it.
      for (const MessagePart& p : m.content) {
        if (const auto* t = AsMessagePart<TextPart>(p)) {
          out.input.push_back(Json{{"role", "assistant"}, {"content", t->text}});
        } else if (const auto* r = AsMessagePart<ReasoningPart>(p)) {
          auto meta = GetReasoningMetadata(r->provider_options);
          // Reasoning without this provider's record or without an item id, for instance from
          // another provider, is left out without a warning.
          if (!meta || meta->item_id.empty()) continue;
          if (meta->summary.empty() && !meta->encrypted_content) {
            out.warnings.push_back(Other("assistant message reasoning part does is empty"));
            continue;
          }
          Json summary = Json::array();
          for (const auto& s : meta->summary) summary.push_back(Json{{"type", "summary_text"}, {"text", s}});
          Json item{{"type", "reasoning"}, {"id", meta->item_id}, {"summary", std::move(summary)}};
          // Sent only when present. Since requests set "store" to false, this is what carries the
          // model's hidden reasoning from turn to turn.
          if (meta->encrypted_content) item["encrypted_content"] = *meta->encrypted_content;
          out.input.push_back(std::move(item));
        } else if (const auto* c = AsMessagePart<ToolCallPart>(p)) {
          // Calls the provider ran itself are not replayed as function calls.
          if (c->provider_executed) continue;
          out.input.push_back(
              Json{{"type", "function_call"}, {"call_id", c->tool_call_id}, {"name", c->tool_name}, {"arguments", c->input}});
        }
      }
    } else if (m.role == kRoleTool) {
      for (const MessagePart& p : m.content) {
        const auto* r = AsMessagePart<ToolResultPart>(p);
        if (r == nullptr) {
          out.warnings.push_back(Other("tool message can only have tool result content"));
          continue;
        }
        bool ok = true;
        // A result without output still gives an item with empty text, so that the function_call
        // with the same call_id keeps its answer.
        std::string text = r->output ? OutputText(*r->output, ok) : std::string();
        out.input.push_back(Json{{"type", "function_call_output"}, {"call_id", r->tool_call_id}, {"output", text}});
      }
    }
  }
  return out;
}

ResponsesTools ToResponsesTools(const std::vector<Tool>& tools, const std::optional<ToolChoice>& choice,
                                const ResponsesProviderOptions* options) {
  ResponsesTools out;
  // Returning here also drops the tool choice, which has no meaning without tools.
  if (tools.empty()) return out;
  // Off unless the caller asks for it, also when no provider options were given at all.
  bool strict = options != nullptr && options->strict_json_schema.value_or(false);
  for (const Tool& tool : tools) {
    if (const auto* fn = std::get_if<FunctionTool>(&tool)) {
      out.tools.push_back(Json{{"type", "function"},
                               {"name", fn->name},
                               {"description", fn->description},
                               {"parameters", fn->input_schema},
                               {"strict", strict}});
    } else {
      out.warnings.push_back(
          CallWarning{.type = std::string(kWarningUnsupportedTool), .tool = tool, .message = "tool is not supported"});
    }
  }
  if (choice) {
    // Any other value is taken as a tool name: "weather" becomes
    // {"type":"function","name":"weather"}. The name is not checked against the tools.
    if (*choice == kToolChoiceAuto || *choice == kToolChoiceNone || *choice == kToolChoiceRequired)
      out.tool_choice = *choice;
    else
      out.tool_choice = Json{{"type", "function"}, {"name", *choice}};
  }
  return out;
}

ResponsesLanguageModel::BuiltRequest ResponsesLanguageModel::PrepareParams(const Call& call) const {
  BuiltRequest out;
  Json& req = out.request;
  req = Json::object();
  // Asks the service not to keep the response, so each request must bring the full conversation,
  // reasoning items included.
  req["store"] = false;
  ResponsesModelConfig config = GetResponsesModelConfig(model_id_);
  // These settings are never copied to the request; the warning is how the caller learns they had
  // no effect.
  if (call.top_k) out.warnings.push_back(Unsupported("topK"));
  if (call.presence_penalty) out.warnings.push_back(Unsupported("presencePenalty"));
  if (call.frequency_penalty) out.warnings.push_back(Unsupported("frequencyPenalty"));

  // May be null when the call has no options for this provider, hence the tests on options further
  // down.
  auto options = ProviderEntry<ResponsesProviderOptions>(call.provider_options, std::string(kProviderKey));
  ResponsesPrompt prompt = ToResponsesPrompt(call.prompt, config.system_message_mode);
  for (auto& w : prompt.warnings) out.warnings.push_back(std::move(w));

  std::int64_t top_logprobs = options ? TopLogprobs(options->logprobs) : 0;
  Json include = Json::array();
  // The count below goes in its own field; the log probabilities themselves are returned only if
  // they are also named in the include list.
  if (top_logprobs > 0) include.push_back("message.output_text.logprobs");

  req["model"] = model_id_;
  req["input"] = std::move(prompt.input);
  if (call.temperature) req["temperature"] = *call.temperature;
  if (call.top_p) req["top_p"] = *call.top_p;
  if (call.max_output_tokens) req["max_output_tokens"] = *call.max_output_tokens;

  if (options) {
    if (options->max_tool_calls) req["max_tool_calls"] = *options->max_tool_calls;
    if (!options->metadata.empty()) {
      Json metadata = Json::object();
      for (const auto& [k, v] : options->metadata)
        if (v.is_string()) metadata[k] = v;
      req["metadata"] = std::move(metadata);
    }
    if (options->parallel_tool_calls) req["parallel_tool_calls"] = *options->parallel_tool_calls;
    if (options->user) req["user"] = *options->user;
    if (options->instructions) req["instructions"] = *options->instructions;
    if (options->service_tier) req["service_tier"] = *options->service_tier;
    if (options->prompt_cache_key) req["prompt_cache_key"] = *options->prompt_cache_key;
    if (options->safety_identifier) req["safety_identifier"] = *options->safety_identifier;
    if (top_logprobs > 0) req["top_logprobs"] = top_logprobs;
    // The caller's entries join the one added above, and duplicates are kept.
    for (const auto& entry : options->include) include.push_back(entry);
    // For other models both settings are left out here and reported further down.
    if (config.reasoning_model && (options->reasoning_effort || options->reasoning_summary)) {
      Json reasoning = Json::object();
      if (options->reasoning_effort) reasoning["effort"] = *options->reasoning_effort;
      if (options->reasoning_summary) reasoning["summary"] = *options->reasoning_summary;
      req["reasoning"] = std::move(reasoning);
    }
  }
  if (!include.empty()) req["include"] = std::move(include);

  // Runs after the settings are copied and removes what a reasoning model does not take.
  // Temperature and top_p have to be erased, not just warned about, or they would still be sent.
  if (config.reasoning_model) {
    if (call.temperature) {
      req.erase("temperature");
      out.warnings.push_back(Unsupported("temperature", "temperature is not supported for reasoning models"));
    }
    if (call.top_p) {
      req.erase("top_p");
      out.warnings.push_back(Unsupported("topP", "topP is not supported for reasoning models"));
    }
  } else if (options) {
    if (options->reasoning_effort)
      out.warnings.push_back(Unsupported("reasoningEffort", "reasoningEffort is not supported for non-reasoning models"));
    if (options->reasoning_summary)
      out.warnings.push_back(
          Unsupported("reasoningSummary", "reasoningSummary is not supported for non-reasoning models"));
  }

  // An unsupported tier is erased, so the request goes out without one instead of failing. Tiers
  // other than these two pass unchecked.
  if (options && options->service_tier) {
    if (*options->service_tier == "flex" && !config.supports_flex) {
      out.warnings.push_back(Unsupported("serviceTier", "flex processing is only available for o3, o4-mini, and gpt-5 models"));
      req.erase("service_tier");
    } else if (*options->service_tier == "priority" && !config.supports_priority) {
      out.warnings.push_back(Unsupported(
          "serviceTier",
          "priority processing is only available for supported models (gpt-4, gpt-5, gpt-5-mini, o3, o4-mini) and "
          "requires Enterprise access. gpt-5-nano is not supported"));
      req.erase("service_tier");
    }
  }

  ResponsesTools tools = ToResponsesTools(call.tools, call.tool_choice, options.get());
  for (auto& w : tools.warnings) out.warnings.push_back(std::move(w));
  // Tests the converted tools, not the caller's: if none of them could be converted, neither the
  // list nor the tool choice is sent.
  if (!tools.tools.empty()) {
    req["tools"] = std::move(tools.tools);
    if (!tools.tool_choice.is_null()) req["tool_choice"] = std::move(tools.tool_choice);
  }
  return out;
}

ResponsesLanguageModel::BuiltRequest ResponsesLanguageModel::PrepareObjectParams(const ObjectCall& call) const {
  Json schema = schema::ToMap(call.schema);
  // Works on the map built from the schema, so the caller's schema stays as it was. It must run
  // before the schema is moved into the format below.
  internal::CloseObjects(schema);
  BuiltRequest out = PrepareParams(Call{.prompt = call.prompt,
                                        .max_output_tokens = call.max_output_tokens,
                                        .temperature = call.temperature,
                                        .top_p = call.top_p,
                                        .presence_penalty = call.presence_penalty,
                                        .frequency_penalty = call.frequency_penalty,
                                        .provider_options = call.provider_options});
  // Added after PrepareParams, which does not set "text" itself. A schema without a name is sent
  // as "response".
  out.request["text"] = Json{{"format",
                              {{"type", "json_schema"},
                               {"name", call.schema_name.empty() ? std::string("response") : call.schema_name},
                               {"schema", std::move(schema)}}}};
  return out;
}

std::shared_ptr<ResponsesLanguageModel> NewResponsesLanguageModel(std::string model_id, std::string provider,
                                                                  std::shared_ptr<const Client> client,
                                                                  ObjectMode object_mode) {
  // JSON mode is folded into auto. The object methods compare only with text and tool, so auto
  // takes their schema-based path.
  if (object_mode == kObjectModeJson) object_mode = std::string(kObjectModeAuto);
  return std::make_shared<ResponsesLanguageModel>(std::move(provider), std::move(model_id), std::move(client),
                                                  std::move(object_mode));
}

}  // namespace pelto::orvane::providers::openai
