#include "orvane/content.h"

#include "orvane/agent_tool.h"

namespace pelto::orvane {

namespace {
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without aggregate deduction (the fuzz build's clang 14).
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;
}  // namespace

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

ToolType GetType(const Tool& t) {
  return std::holds_alternative<FunctionTool>(t) ? kToolFunction : kToolProviderDefined;
}

const ProviderOptions& Options(const MessagePart& p) {
  return std::visit([](const auto& part) -> const ProviderOptions& { return part.provider_options; }, p);
}

const std::string& GetName(const Tool& t) {
  return std::visit([](const auto& tool) -> const std::string& { return tool.name; }, t);
}

Message NewSystemMessage(std::vector<std::string> texts) {
  Message m{std::string(kRoleSystem), {}, {}};
  for (auto& t : texts) m.content.emplace_back(TextPart{std::move(t), {}});
  return m;
}

Message NewUserMessage(std::string prompt, std::vector<FilePart> files) {
  Message m{std::string(kRoleUser), {}, {}};
  m.content.emplace_back(TextPart{std::move(prompt), {}});
  for (auto& f : files) m.content.emplace_back(std::move(f));
  return m;
}

Message NewToolCallMessage(const std::vector<ToolCall>& calls) {
  Message m{std::string(kRoleAssistant), {}, {}};
  for (const auto& c : calls) m.content.emplace_back(ToolCallPart{c.id, c.name, c.input, false, {}});
  return m;
}

Message NewToolCallMessageFromContent(const std::vector<ToolCallContent>& calls) {
  Message m{std::string(kRoleAssistant), {}, {}};
  for (const auto& c : calls) m.content.emplace_back(ToolCallPart{c.tool_call_id, c.tool_name, c.input, false, {}});
  return m;
}

Message NewToolResultMessage(std::string tool_call_id, std::string result) {
  Message m{std::string(kRoleTool), {}, {}};
  m.content.emplace_back(
      ToolResultPart{std::move(tool_call_id), ToolResultOutputContentText{std::move(result)}, {}});
  return m;
}

std::string GetMessageText(const Message& m) {
  std::string out;
  for (const auto& p : m.content)
    if (const auto* t = AsMessagePart<TextPart>(p)) out += t->text;
  return out;
}

ToolResponse NewTextErrorResponse(std::string content) { return ToolResponse{"text", std::move(content), "", true}; }
ToolResponse NewTextResponse(std::string content) { return ToolResponse{"text", std::move(content), "", false}; }

}  // namespace pelto::orvane
