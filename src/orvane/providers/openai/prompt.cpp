// The framework's prompt as chat-completions messages.
#include "base/encoding.h"
#include "base/text.h"
#include "orvane/providers/openai/chat_model.h"

namespace pelto::orvane::providers::openai {

namespace {

// Leaves the warning's setting, details and tool at their defaults, so a problem found during
// conversion is told by its message alone.
CallWarning Other(std::string message) {
  return CallWarning{.type = std::string(kWarningOther), .message = std::move(message)};
}

// Turns one system message into a single string. Non-blank texts are joined by newlines and kept
// untrimmed: "Be brief.", "  \n" and " Be kind." give "Be brief.\n Be kind." with the leading
// space intact. Parts of other kinds are reported and skipped.
void SystemMessage(const Message& m, Json& out, std::vector<CallWarning>& warnings) {
  std::string text;
  bool any = false;
  for (const auto& part : m.content) {
    if (GetType(part) == kContentText) {
      const auto* t = AsMessagePart<TextPart>(part);
      if (t == nullptr) {
        warnings.push_back(Other("system prompt text part does not have the right type"));
        continue;
      }
      // Trimming only decides whether the text counts; a blank part is dropped without a warning
      // of its own.
      if (base::TrimSpace(t->text).empty()) continue;
      // The newline goes in before the second and later kept texts, so dropped parts leave no
      // stray separators.
      if (any) text += '\n';
      text += t->text;
      any = true;
    } else {
      warnings.push_back(Other("system prompt can only have text content"));
    }
  }
  // Also reached when the texts were all blank. The message is then left out, since nothing would
  // remain to send as its content.
  if (!any) {
    warnings.push_back(Other("system prompt has no text parts"));
    return;
  }
  out.push_back(Json{{"role", "system"}, {"content", std::move(text)}});
}

// One file part as a content part; nullopt (with a warning) when it cannot be sent.
std::optional<Json> FileContentPart(const FilePart& f, std::size_t position, std::vector<CallWarning>& warnings) {
  // Images match on the prefix, so any subtype passes; the audio and PDF types must match whole
  // and in lower case.
  const std::string& type = f.media_type;
  if (type.starts_with("image/")) {
    Json image = Json::object();
    image["url"] = "data:" + type + ";base64," + base::Base64Encode(f.data);
    // A missing record and an empty detail both leave "detail" out of the request.
    auto opts = ProviderEntry<ProviderFileOptions>(f.provider_options, std::string(kProviderKey));
    if (opts && !opts->image_detail.empty()) image["detail"] = opts->image_detail;
    return Json{{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  // Audio goes as bare base64 with the format beside it, unlike images and PDFs, which use data
  // URLs. Both MP3 media types map to "mp3".
  if (type == "audio/wav" || type == "audio/mpeg" || type == "audio/mp3") {
    return Json{{"type", "input_audio"},
                {"input_audio", Json{{"data", base::Base64Encode(f.data)}, {"format", type == "audio/wav" ? "wav" : "mp3"}}}};
  }
  if (type == "application/pdf") {
    // Always the bytes themselves: taking bytes that spell "file-..." as an uploaded
    // file's id would let a user's file name someone else's upload.
    std::string name = f.filename.empty() ? fmt::format("part-{}.pdf", position) : f.filename;
    return Json{{"type", "file"},
                {"file", Json{{"file_data", "data:application/pdf;base64," + base::Base64Encode(f.data)},
                              {"filename", std::move(name)}}}};
  }
  warnings.push_back(Other(fmt::format("file part media type {} not supported", type)));
  return std::nullopt;
}

// Uses two shapes: a lone text part becomes a plain string, anything else a list of typed parts.
void UserMessage(const Message& m, Json& out, std::vector<CallWarning>& warnings) {
  if (m.content.size() == 1 && GetType(m.content[0]) == kContentText) {
    if (const auto* t = AsMessagePart<TextPart>(m.content[0]))
      out.push_back(Json{{"role", "user"}, {"content", t->text}});
    else
      warnings.push_back(Other("user message text part does not have the right type"));
    // Returns after a failed cast too, so such a message yields a warning and no entry in the
    // output.
    return;
  }
  Json parts = Json::array();
  // Kinds other than text and file are skipped here without a warning.
  for (const auto& part : m.content) {
    ContentType kind = GetType(part);
    if (kind == kContentText) {
      if (const auto* t = AsMessagePart<TextPart>(part))
        parts.push_back(Json{{"type", "text"}, {"text", t->text}});
      else
        warnings.push_back(Other("user message text part does not have the right type"));
    } else if (kind == kContentFile) {
      if (const auto* f = AsMessagePart<FilePart>(part)) {
        // The position is the number of parts accepted so far, counted from zero: an unnamed PDF
        // after one text becomes "part-1.pdf". A refused file takes no number.
        if (auto p = FileContentPart(*f, parts.size(), warnings)) parts.push_back(std::move(*p));
      } else {
        warnings.push_back(Other("user message file part does not have the right type"));
      }
    }
  }
  // Sent even when no part was accepted: a single video gives "content":[] plus the warning.
  out.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
}

// Collects texts and tool calls separately, because they go into different members of one message.
// Their interleaving is lost: "First, ", a call, then "then." gives the content "First, then." and
// one call. Other kinds, such as reasoning, are skipped without a warning.
void AssistantMessage(const Message& m, Json& out, std::vector<CallWarning>& warnings) {
  if (m.content.size() == 1 && GetType(m.content[0]) == kContentText) {
    if (const auto* t = AsMessagePart<TextPart>(m.content[0]))
      out.push_back(Json{{"role", "assistant"}, {"content", t->text}});
    else
      warnings.push_back(Other("assistant message text part does not have the right type"));
    return;
  }
  // Every text part is sent, in order: dropping all but the last would lose what the
  // model said before a tool call when the conversation is replayed.
  std::string text;
  // Tells an empty text from none at all: an empty text part still sends "content":"", while no
  // text part leaves the member out.
  bool has_text = false;
  Json tool_calls = Json::array();
  for (const auto& part : m.content) {
    ContentType kind = GetType(part);
    if (kind == kContentText) {
      if (const auto* t = AsMessagePart<TextPart>(part)) {
        text += t->text;
        has_text = true;
      } else {
        warnings.push_back(Other("assistant message text part does not have the right type"));
      }
    } else if (kind == kContentToolCall) {
      if (const auto* c = AsMessagePart<ToolCallPart>(part)) {
        // The input is already JSON text and stays a string, so {"x":1} is escaped inside
        // "arguments" rather than nested as an object.
        tool_calls.push_back(Json{{"id", c->tool_call_id},
                                  {"type", "function"},
                                  {"function", Json{{"name", c->tool_name}, {"arguments", c->input}}}});
      } else {
        warnings.push_back(Other("assistant message tool part does not have the right type"));
      }
    }
  }
  Json message{{"role", "assistant"}};
  if (has_text) message["content"] = std::move(text);
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
  out.push_back(std::move(message));
}

// Writes one message per tool result, tied to its call by the id, so a single framework message
// can give several or none.
void ToolMessage(const Message& m, Json& out, std::vector<CallWarning>& warnings) {
  for (const auto& part : m.content) {
    if (GetType(part) != kContentToolResult) {
      warnings.push_back(Other("tool message can only have tool result content"));
      continue;
    }
    const auto* r = AsMessagePart<ToolResultPart>(part);
    if (r == nullptr) {
      warnings.push_back(Other("tool message result part does not have the right type"));
      continue;
    }
    // A result without output is skipped silently, so its call id gets no message.
    if (!r->output) continue;
    ToolResultContentType kind = GetType(*r->output);
    std::string content;
    if (kind == kToolResultText) {
      const auto* t = AsToolResultOutputType<ToolResultOutputContentText>(*r->output);
      if (t == nullptr) {
        warnings.push_back(Other("tool result output does not have the right type"));
        continue;
      }
      content = t->text;
    } else if (kind == kToolResultError) {
      const auto* e = AsToolResultOutputType<ToolResultOutputContentError>(*r->output);
      if (e == nullptr) {
        warnings.push_back(Other("tool result output does not have the right type"));
        continue;
      }
      // An error result holding no error still goes out with empty content, which keeps its call
      // id answered.
      if (e->error) content = e->error->message();
    } else {
      continue;  // media results have no chat-completions form
    }
    out.push_back(Json{{"role", "tool"}, {"tool_call_id", r->tool_call_id}, {"content", std::move(content)}});
  }
}

}  // namespace

// Appends to one message list and one warning list in prompt order. The two string arguments are
// not used, and a message whose role is none of the four is skipped without a warning.
std::pair<Json, std::vector<CallWarning>> DefaultToPrompt(const Prompt& prompt, std::string_view, std::string_view) {
  Json messages = Json::array();
  std::vector<CallWarning> warnings;
  for (const Message& m : prompt) {
    if (m.role == kRoleSystem)
      SystemMessage(m, messages, warnings);
    else if (m.role == kRoleUser)
      UserMessage(m, messages, warnings);
    else if (m.role == kRoleAssistant)
      AssistantMessage(m, messages, warnings);
    else if (m.role == kRoleTool)
      ToolMessage(m, messages, warnings);
  }
  return {std::move(messages), std::move(warnings)};
}

}  // namespace pelto::orvane::providers::openai
