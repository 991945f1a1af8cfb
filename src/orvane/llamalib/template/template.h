// Chat templates: a conversation turned into the one text a local model was trained to
// read, by the Jinja template its model file carries (or the universal ChatML template
// for a model without one).
//
// Templates come from downloaded model files, so rendering is fenced in: a template reads
// no files (include, import and extends fail with "filesystem access disabled"), its size
// and its output are capped, and no engine failure escapes as an exception. Everything
// here is thread-safe; renderings run side by side.
#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orvane/content.h"

// "template" is a keyword, so the namespace of this folder spells it out.
namespace pelto::orvane::llamalib::chat_template {

struct ToolFunction {
  std::string name{};
  std::map<std::string, std::string> arguments{};
};

struct ToolCall {
  std::string type = "function";
  ToolFunction function{};
  std::string id{};  // the call's id, which its result's "tool_call_id" names
};

// A message with text only.
struct Chat {
  std::string role{};
  std::string content{};
};

// A message that calls tools. Its text, if any, went into a `Chat` before it, so a
// template reads its "content" as "".
struct Tool {
  std::string role{};
  std::vector<ToolCall> tool_calls{};
};

// The result of one tool call.
struct ToolResponse {
  std::string role{};
  std::string name{};
  std::string content{};
  std::string tool_call_id{};  // the id of the call it answers
};

using TemplateMessage = std::variant<Chat, Tool, ToolResponse>;

std::string GetRole(const TemplateMessage& m);
// The keys the template sees beside "role": "content"; "content" ("") and "tool_calls"
// (each {"id", "type", "function": {"name", "arguments"}}); "name", "content" and
// "tool_call_id". Published templates read "content" of every message as a string, and
// pair a result with its call by "tool_call_id" and the call's "id".
base::Json GetContent(const TemplateMessage& m);

// Every include, import or extends fails with an error wrapping this one.
inline constexpr base::Sentinel kErrFilesystemAccessDisabled{"filesystem access disabled"};

// Templates longer than this are refused before parsing; every real one is far smaller.
inline constexpr std::size_t kMaxTemplateBytes = 1 << 20;
// A rendering longer than this fails: no model context holds such a prompt.
inline constexpr std::size_t kMaxOutputBytes = 16 << 20;

// Renders `template_text` with "messages", "add_generation_prompt" and, when `tools` is
// not empty, "tools" (each {"type": "function", "function": {"name", "description",
// "parameters"}}). The engine's parse and rendering errors come back as their text; a
// template's own raise_exception(msg) fails with "Jinja Exception: msg".
base::Result<std::string> Apply(std::string_view template_text, const std::vector<TemplateMessage>& messages,
                                bool add_generation_prompt, std::span<const FunctionTool> tools = {});

// The framework's messages as template messages: one per message, or two (text, then
// calls) for a message with both text and tool calls. A call's arguments travel as the
// map {"json": input text}; a tool result takes its tool name from the call it answers
// and keeps that call's id.
std::vector<TemplateMessage> OrvaneToTemplateMessages(const std::vector<orvane::Message>& messages);

// The template the runtime uses for a model that brings none.
extern const std::string_view kUniversalChatMLTemplate;

}  // namespace pelto::orvane::llamalib::chat_template
