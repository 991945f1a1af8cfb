/*
 * Names the kind of an item in the message, content, tool output and tool variants, reads fields
 * that their records share, and builds common messages and tool replies. The kind strings returned
 * here are also what envelope.cpp writes as the "type" tag and matches on reading, so a changed
 * constant changes the JSON form. Builders that take strings by value move them into the new
 * parts.
 */
#include "orvane/content.h"

#include "orvane/agent_tool.h"

namespace pelto::orvane {

namespace {
// Merges several lambdas into one visitor. The using-declaration puts their call operators into
// one overload set; without it a call would be ambiguous between the bases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (the fuzz build's clang 14).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

// std::visit needs a handler for each alternative, so a new record in MessagePart will not compile
// until it gets a kind here.
ContentType GetType(const MessagePart& p) {
  return std::visit(Overloaded{
                        [](const TextPart&) { return kContentText; },
                        [](const ReasoningPart&) { return kContentReasoning; },
                        [](const FilePart&) { return kContentFile; },
                        [](const ToolCallPart&) { return kContentToolCall; },
                        [](const ToolResultPart&) { return kContentToolResult; },
                    },
                    p);
}

ContentType GetType(const Content& c) {
  return std::visit(Overloaded{
                        [](const TextContent&) { return kContentText; },
                        [](const ReasoningContent&) { return kContentReasoning; },
                        [](const FileContent&) { return kContentFile; },
                        [](const SourceContent&) { return kContentSource; },
                        [](const ToolCallContent&) { return kContentToolCall; },
                        [](const ToolResultContent&) { return kContentToolResult; },
                    },
                    c);
}

ToolResultContentType GetType(const ToolResultOutputContent& o) {
  return std::visit(Overloaded{
                        [](const ToolResultOutputContentText&) { return kToolResultText; },
                        [](const ToolResultOutputContentError&) { return kToolResultError; },
                        [](const ToolResultOutputContentMedia&) { return kToolResultMedia; },
                    },
                    o);
}

// Unlike the visits above, this would still compile with a third alternative, and anything but a
// FunctionTool reports provider-defined.
ToolType GetType(const Tool& t) {
  return std::holds_alternative<FunctionTool>(t) ? kToolFunction : kToolProviderDefined;
}

// The lambda's explicit return type keeps this a reference into `p`; a deduced one would copy the
// options and leave the caller a dangling reference. The result is valid while `p` lives
// unchanged.
const ProviderOptions& Options(const MessagePart& p) {
  return std::visit([](const auto& part) -> const ProviderOptions& { return part.provider_options; }, p);
}

const std::string& GetName(const Tool& t) {
  return std::visit([](const auto& tool) -> const std::string& { return tool.name; }, t);
}

Message NewSystemMessage(std::vector<std::string> texts) {
  Message m{.role = std::string(kRoleSystem)};
  for (auto& t : texts) m.content.emplace_back(TextPart{.text = std::move(t)});
  return m;
}

Message NewUserMessage(std::string prompt, std::vector<FilePart> files) {
  Message m{.role = std::string(kRoleUser)};
  // Added even for an empty prompt, so content[0] is the text part and files start at index 1.
  m.content.emplace_back(TextPart{.text = std::move(prompt)});
  for (auto& f : files) m.content.emplace_back(std::move(f));
  return m;
}

Message NewToolCallMessage(const std::vector<ToolCall>& calls) {
  Message m{.role = std::string(kRoleAssistant)};
  for (const auto& c : calls) {
    m.content.emplace_back(ToolCallPart{.tool_call_id = c.id, .tool_name = c.name, .input = c.input});
  }
  return m;
}

// Keeps the id, name and input. provider_executed falls back to false, and the metadata and
// validation state are dropped.
Message NewToolCallMessageFromContent(const std::vector<ToolCallContent>& calls) {
  Message m{.role = std::string(kRoleAssistant)};
  for (const auto& c : calls) {
    m.content.emplace_back(ToolCallPart{.tool_call_id = c.tool_call_id, .tool_name = c.tool_name, .input = c.input});
  }
  return m;
}

Message NewToolResultMessage(std::string tool_call_id, std::string result) {
  Message m{.role = std::string(kRoleTool)};
  m.content.emplace_back(ToolResultPart{.tool_call_id = std::move(tool_call_id),
                                        .output = ToolResultOutputContentText{.text = std::move(result)}});
  return m;
}

std::string GetMessageText(const Message& m) {
  std::string out;
  for (const auto& p : m.content)
    if (const auto* t = AsMessagePart<TextPart>(p)) out += t->text;
  return out;
}

ToolResponse NewTextErrorResponse(std::string content) {
  return ToolResponse{.type = "text", .content = std::move(content), .metadata = "", .is_error = true};
}
ToolResponse NewTextResponse(std::string content) {
  return ToolResponse{.type = "text", .content = std::move(content), .metadata = "", .is_error = false};
}

}  // namespace pelto::orvane
