/*
 * Turns conversation messages into the variants a chat template reads, and gives each variant's
 * role and content as JSON. OrvaneToTemplateMessages gathers the parts of a message and emits one
 * or two Chat, Tool or ToolResponse values for it. GetRole and GetContent visit such a value, and
 * a caller merges the content keys with the role. Tool names carry over between messages, so a
 * result gets a name only if its call came earlier.
 */
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "orvane/llamalib/template/template.h"

namespace pelto::orvane::llamalib::chat_template {

namespace {

struct RoleOf {
  std::string operator()(const Chat& m) const { return m.role; }
  std::string operator()(const Tool& m) const { return m.role; }
  std::string operator()(const ToolResponse& m) const { return m.role; }
};

struct ContentOf {
  base::Json operator()(const Chat& m) const { return {{"content", m.content}}; }
  base::Json operator()(const Tool& m) const {
    base::Json calls = base::Json::array();
    for (const ToolCall& c : m.tool_calls) {
      // Starting from an object makes a call without arguments render as {} and not as null.
      base::Json arguments = base::Json::object();
      for (const auto& [key, value] : c.function.arguments) arguments[key] = value;
      calls.push_back({{"id", c.id},
                       {"type", c.type},
                       {"function", {{"name", c.function.name}, {"arguments", std::move(arguments)}}}});
    }
    return {{"content", ""}, {"tool_calls", std::move(calls)}};
  }
  base::Json operator()(const ToolResponse& m) const {
    return {{"name", m.name}, {"content", m.content}, {"tool_call_id", m.tool_call_id}};
  }
};

}  // namespace

std::string GetRole(const TemplateMessage& m) { return std::visit(RoleOf{}, m); }

base::Json GetContent(const TemplateMessage& m) { return std::visit(ContentOf{}, m); }

std::vector<TemplateMessage> OrvaneToTemplateMessages(const std::vector<Message>& messages) {
  // Results name no tool, only the id of the call they answer, which may sit several
  // messages earlier.
  std::map<std::string, std::string> tool_names;
  std::vector<TemplateMessage> out;
  // A lower bound: each message yields at least one entry, and two when it has both text and
  // calls.
  out.reserve(messages.size());
  for (const Message& message : messages) {
    std::string text;
    std::vector<ToolCall> calls;
    std::string result_text;
    std::string result_tool;
    std::string result_call_id;
    for (const MessagePart& part : message.content) {
      if (const auto* t = AsMessagePart<TextPart>(part)) {
        text += t->text;
      } else if (const auto* c = AsMessagePart<ToolCallPart>(part)) {
        // The input stays an unparsed string under the single key "json": {"city":"Oulu"} arrives
        // as the text value of arguments["json"].
        calls.push_back(ToolCall{.function = {.name = c->tool_name, .arguments = {{"json", c->input}}}, .id = c->tool_call_id});
        tool_names[c->tool_call_id] = c->tool_name;
      } else if (const auto* r = AsMessagePart<ToolResultPart>(part)) {
        if (r->output) {
          // Other output kinds leave the text of an earlier result in this message in place.
          if (const auto* o = AsToolResultOutputType<ToolResultOutputContentText>(*r->output)) result_text = o->text;
        }
        if (auto it = tool_names.find(r->tool_call_id); it != tool_names.end()) result_tool = it->second;
        result_call_id = r->tool_call_id;
      }
    }
    // Calls decide before the role does. Tool has no text field, so any text goes ahead as its own
    // Chat.
    if (!calls.empty()) {
      if (!text.empty()) out.emplace_back(Chat{.role = message.role, .content = std::move(text)});
      out.emplace_back(Tool{.role = message.role, .tool_calls = std::move(calls)});
    } else if (message.role == kRoleTool) {
      out.emplace_back(ToolResponse{.role = message.role,
                                    .name = std::move(result_tool),
                                    .content = std::move(result_text),
                                    .tool_call_id = std::move(result_call_id)});
    } else {
      // Results gathered under a non-tool role are dropped here, while a message without parts
      // still yields an empty Chat.
      out.emplace_back(Chat{.role = message.role, .content = std::move(text)});
    }
  }
  return out;
}

}  // namespace pelto::orvane::llamalib::chat_template
