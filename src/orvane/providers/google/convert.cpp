/*
 * Turns a prompt and a tool list into the JSON of Google's request. Messages become contents under
 * the roles user and model, system text is kept apart, and tools become function declarations with
 * rebuilt parameter schemas. Input that does not fit is dropped or reported as a warning in the
 * result; no conversion here returns an error. The Gemma fold edits an already converted prompt,
 * so it must run after the message conversion and before the system instruction is taken out.
 */
#include <map>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "orvane/providers/google/internal/convert.h"
#include "orvane/providers/google/records.h"

namespace pelto::orvane::providers::google::internal {

namespace {

Json TextPartJson(const std::string& text) { return Json{{"text", text}}; }

}  // namespace

// Runs over the prompt twice. The first pass finishes the table of tool names before the second
// builds any content, so a result gets the name from the last message that used its id.
GooglePrompt ToGooglePrompt(const Prompt& prompt) {
  GooglePrompt out;
  bool system_seen = false;

  // Tool results carry only the call id; the name comes from the call itself. Within one
  // message the first call with the id counts, and a later message wins.
  std::map<std::string, std::string> call_names;
  for (const Message& m : prompt) {
    if (m.role != kRoleAssistant) continue;
    // Kept per message because emplace retains the first name, while the copy into call_names
    // overwrites. Merging the two maps would lose one of the two rules.
    std::map<std::string, std::string> in_message;
    for (const MessagePart& p : m.content)
      if (const auto* call = AsMessagePart<ToolCallPart>(p)) in_message.emplace(call->tool_call_id, call->tool_name);
    for (auto& [id, name] : in_message) call_names[id] = name;
  }

  for (const Message& m : prompt) {
    if (m.role == kRoleSystem) {
      // The flag is set by the first system message even if it holds no text, so a later one is
      // ignored in that case too.
      if (system_seen) continue;
      system_seen = true;
      std::string joined;
      bool any = false;
      for (const MessagePart& p : m.content) {
        const auto* text = AsMessagePart<TextPart>(p);
        if (text == nullptr || text->text.empty()) continue;
        if (any) joined += "\n";
        joined += text->text;
        any = true;
      }
      // Without text the instruction stays null, which is what ApplyGemmaFold tests for.
      if (any) out.system_instruction = Json{{"parts", Json::array({TextPartJson(joined)})}};
    } else if (m.role == kRoleUser) {
      Json parts = Json::array();
      for (const MessagePart& p : m.content) {
        if (const auto* file = AsMessagePart<FilePart>(p)) {
          parts.push_back(Json{{"inlineData", {{"mimeType", file->media_type}, {"data", base::Base64Encode(file->data)}}}});
        } else if (const auto* text = AsMessagePart<TextPart>(p); text != nullptr && !text->text.empty()) {
          parts.push_back(TextPartJson(text->text));
        }
      }
      // A message that leaves no parts adds no content at all, so contents can be shorter than the
      // prompt, or empty.
      if (!parts.empty()) out.contents.push_back(Json{{"role", "user"}, {"parts", std::move(parts)}});
    } else if (m.role == kRoleAssistant) {
      Json parts = Json::array();
      // Signature of the latest reasoning part that carried metadata, waiting for the next text or
      // call of the same message. Reasoning text itself is not sent. If nothing follows, the
      // signature is dropped with the message.
      std::shared_ptr<ReasoningMetadata> pending;
      auto take_signature = [&](Json& part) {
        if (!pending) return;
        part["thoughtSignature"] = pending->signature;
        // Cleared after use so that one signature marks one part: reasoning "s1", a text and a
        // call give "s1" to the text and none to the call.
        pending.reset();
      };
      for (const MessagePart& p : m.content) {
        if (const auto* text = AsMessagePart<TextPart>(p)) {
          // Skipping before take_signature leaves the signature pending for the next part that is
          // really sent.
          if (text->text.empty()) continue;
          Json part = TextPartJson(text->text);
          take_signature(part);
          parts.push_back(std::move(part));
        } else if (const auto* reasoning = AsMessagePart<ReasoningPart>(p)) {
          if (auto meta = ProviderEntry<ReasoningMetadata>(reasoning->provider_options, std::string(kProviderKey)))
            pending = std::move(meta);
        } else if (const auto* call = AsMessagePart<ToolCallPart>(p)) {
          auto args = base::ParseJson(call->input);
          // Arguments must parse to a JSON object: "{}" passes, while "" and "[1]" drop the call
          // without a warning. The pending signature survives the skip.
          if (!args || !args->is_object()) continue;
          Json part{{"functionCall", {{"id", call->tool_call_id}, {"name", call->tool_name}, {"args", *args}}}};
          take_signature(part);
          parts.push_back(std::move(part));
        }
      }
      if (!parts.empty()) out.contents.push_back(Json{{"role", "model"}, {"parts", std::move(parts)}});
    } else if (m.role == kRoleTool) {
      Json parts = Json::array();
      for (const MessagePart& p : m.content) {
        const auto* result = AsMessagePart<ToolResultPart>(p);
        if (result == nullptr || !result->output) continue;
        auto it = call_names.find(result->tool_call_id);
        // An unknown id still yields a response, with an empty name.
        std::string name = it == call_names.end() ? std::string() : it->second;
        std::string text;
        if (const auto* t = AsToolResultOutputType<ToolResultOutputContentText>(*result->output)) {
          text = t->text;
        } else if (const auto* e = AsToolResultOutputType<ToolResultOutputContentError>(*result->output)) {
          text = e->error ? e->error->message() : std::string("tool call failed");
        } else {
          // Output that is neither text nor an error, such as media, is left out without a
          // warning.
          continue;
        }
        parts.push_back(Json{{"functionResponse",
                              {{"id", result->tool_call_id}, {"name", name}, {"response", {{"result", text}}}}}});
      }
      // Tool results travel under the role "user", like the user's own messages.
      if (!parts.empty()) out.contents.push_back(Json{{"role", "user"}, {"parts", std::move(parts)}});
    } else {
      out.warnings.push_back(CallWarning{.type = std::string(kWarningOther),
                                         .message = fmt::format("unsupported message role '{}' - skipping", m.role)});
    }
  }
  return out;
}

// Rebuilds a schema from type, description, items and properties; other keys, such as minimum or a
// nested required, are not copied. Recursion follows items and properties, so its depth is that of
// the input.
Json ConvertToSchema(const Json& schema) {
  // STRING is the fallback for a non-object schema, a missing type, a type list such as
  // ["string","null"] and a type name outside the table.
  Json out{{"type", "STRING"}};
  if (!schema.is_object()) return out;
  if (auto d = schema.find("description"); d != schema.end() && d->is_string()) out["description"] = *d;
  auto t = schema.find("type");
  if (t == schema.end() || !t->is_string()) return out;
  static const std::map<std::string, std::string> kTypes = {{"string", "STRING"},   {"number", "NUMBER"},
                                                            {"integer", "INTEGER"}, {"boolean", "BOOLEAN"},
                                                            {"array", "ARRAY"},     {"object", "OBJECT"}};
  auto mapped = kTypes.find(t->get<std::string>());
  out["type"] = mapped == kTypes.end() ? std::string("STRING") : mapped->second;
  if (out["type"] == "ARRAY") {
    if (auto items = schema.find("items"); items != schema.end() && items->is_object())
      out["items"] = ConvertToSchema(*items);
  } else if (out["type"] == "OBJECT") {
    if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
      Json converted = Json::object();
      for (const auto& [name, value] : props->items()) converted[name] = ConvertToSchema(value);
      out["properties"] = std::move(converted);
    }
  }
  return out;
}

// Maps function tools to declarations and warns about other kinds. The choice is translated on its
// own and is not checked against the tool names.
GoogleTools ToGoogleTools(const std::vector<Tool>& tools, const std::optional<ToolChoice>& choice) {
  GoogleTools out;
  for (const Tool& tool : tools) {
    if (const auto* fn = std::get_if<FunctionTool>(&tool)) {
      // Both start empty so that a declaration has its properties and required keys even when the
      // input schema lacks them or is no object.
      Json properties = Json::object();
      Json required = Json::array();
      if (fn->input_schema.is_object()) {
        if (auto props = fn->input_schema.find("properties"); props != fn->input_schema.end() && props->is_object())
          for (const auto& [name, value] : props->items()) properties[name] = ConvertToSchema(value);
        if (auto req = fn->input_schema.find("required"); req != fn->input_schema.end() && req->is_array()) {
          // The list is taken whole or not at all: ["a",1] gives [], and so does a bare string
          // such as "q".
          bool all_text = std::all_of(req->begin(), req->end(), [](const Json& v) { return v.is_string(); });
          if (all_text) required = *req;
        }
      }
      out.declarations.push_back(Json{
          {"name", fn->name},
          {"description", fn->description},
          {"parameters", {{"type", "OBJECT"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}});
    } else {
      out.warnings.push_back(CallWarning{
          .type = std::string(kWarningUnsupportedTool), .tool = tool, .message = "tool is not supported"});
    }
  }
  if (choice) {
    Json config = Json::object();
    if (*choice == kToolChoiceAuto) {
      config["mode"] = "AUTO";
    } else if (*choice == kToolChoiceNone) {
      config["mode"] = "NONE";
    } else if (*choice == kToolChoiceRequired) {
      config["mode"] = "ANY";
    } else {
      // Any other choice is read as a tool name: "get" gives mode ANY with the allowed names
      // ["get"].
      config["mode"] = "ANY";
      config["allowedFunctionNames"] = Json::array({*choice});
    }
    out.tool_config = Json{{"functionCallingConfig", std::move(config)}};
  }
  return out;
}

void ApplyGemmaFold(std::string_view model_id, GooglePrompt& prompt) {
  // The id is lowered first, so "GEMMA-3-4b" matches too.
  if (!base::ToLower(model_id).starts_with("gemma-")) return;
  if (prompt.system_instruction.is_null()) return;
  // Refers into system_instruction, so that value must stay in place until the loop below has read
  // the text.
  const Json& sys_parts = prompt.system_instruction["parts"];
  if (!sys_parts.is_array() || sys_parts.empty()) return;
  // Without a user turn at the front there is nowhere to fold the text, and the system instruction
  // is left as it was.
  if (prompt.contents.empty() || prompt.contents[0]["role"] != "user") return;
  std::string text;
  bool first = true;
  for (const Json& part : sys_parts) {
    if (!first) text += "\n";
    first = false;
    if (auto t = part.find("text"); t != part.end() && t->is_string()) text += t->get<std::string>();
  }
  text += "\n\n";
  Json& parts = prompt.contents[0]["parts"];
  // The text goes in as a part of its own: "rules" before "hi" gives the two parts "rules\n\n" and
  // "hi".
  parts.insert(parts.begin(), TextPartJson(text));
  prompt.system_instruction = nullptr;
}

}  // namespace pelto::orvane::providers::google::internal
