// Messages, message parts, response content, tool result outputs and tool
// descriptions: the vocabulary every provider translates to and from its protocol.
//
// Each polymorphic family is a std::variant of plain records (value types, safe to
// copy and to share read-only between threads). GetType gives an item's kind; the
// As* helpers give typed access (nullptr when the item is of another record).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/provider_data.h"

namespace pelto::orvane {

// Text-valued kinds, compared exactly.
using MessageRole = std::string;
inline constexpr std::string_view kRoleSystem = "system";
inline constexpr std::string_view kRoleUser = "user";
inline constexpr std::string_view kRoleAssistant = "assistant";
inline constexpr std::string_view kRoleTool = "tool";

using ContentType = std::string_view;
inline constexpr ContentType kContentText = "text";
inline constexpr ContentType kContentReasoning = "reasoning";
inline constexpr ContentType kContentFile = "file";
inline constexpr ContentType kContentSource = "source";
inline constexpr ContentType kContentToolCall = "tool-call";
inline constexpr ContentType kContentToolResult = "tool-result";

using ToolResultContentType = std::string_view;
inline constexpr ToolResultContentType kToolResultText = "text";
inline constexpr ToolResultContentType kToolResultError = "error";
inline constexpr ToolResultContentType kToolResultMedia = "media";

using ToolType = std::string_view;
inline constexpr ToolType kToolFunction = "function";
inline constexpr ToolType kToolProviderDefined = "provider-defined";

using SourceType = std::string;
inline constexpr std::string_view kSourceUrl = "url";
inline constexpr std::string_view kSourceDocument = "document";

// --- tool result outputs ---

struct ToolResultOutputContentText {
  std::string text;
};
struct ToolResultOutputContentError {
  std::optional<base::Error> error;
};
struct ToolResultOutputContentMedia {
  std::string data;  // passed on to providers unchanged
  std::string media_type;
};
using ToolResultOutputContent =
    std::variant<ToolResultOutputContentText, ToolResultOutputContentError, ToolResultOutputContentMedia>;

// --- message parts ---

struct TextPart {
  std::string text{};
  ProviderOptions provider_options{};
};
struct ReasoningPart {
  std::string text{};
  ProviderOptions provider_options{};
};
struct FilePart {
  std::string filename{};
  base::Bytes data{};
  std::string media_type{};
  ProviderOptions provider_options{};
};
struct ToolCallPart {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string input{};  // the arguments' JSON text
  bool provider_executed = false;
  ProviderOptions provider_options{};
};
struct ToolResultPart {
  std::string tool_call_id{};
  std::optional<ToolResultOutputContent> output{};
  ProviderOptions provider_options{};
};
using MessagePart = std::variant<TextPart, ReasoningPart, FilePart, ToolCallPart, ToolResultPart>;

struct Message {
  MessageRole role{};
  std::vector<MessagePart> content{};
  ProviderOptions provider_options{};
};
using Prompt = std::vector<Message>;

// --- response content ---

struct TextContent {
  std::string text{};
  ProviderMetadata provider_metadata{};
};
struct ReasoningContent {
  std::string text{};
  ProviderMetadata provider_metadata{};
};
struct FileContent {
  std::string media_type;
  base::Bytes data;
  ProviderMetadata provider_metadata;
};
struct SourceContent {
  SourceType source_type{};
  std::string id{};
  std::string url{};
  std::string title{};
  std::string media_type{};
  std::string filename{};
  ProviderMetadata provider_metadata{};
};
struct ToolCallContent {
  std::string tool_call_id{};
  std::string tool_name{};
  std::string input{};  // JSON text
  bool provider_executed = false;
  ProviderMetadata provider_metadata{};
  bool invalid = false;  // the call failed validation
  std::optional<base::Error> validation_error{};
};
struct ToolResultContent {
  std::string tool_call_id{};
  std::string tool_name{};
  std::optional<ToolResultOutputContent> result{};
  std::string client_metadata{};  // what the tool returned beside its content
  bool provider_executed = false;
  ProviderMetadata provider_metadata{};
};
using Content =
    std::variant<TextContent, ReasoningContent, FileContent, SourceContent, ToolCallContent, ToolResultContent>;

// --- tool descriptions ---

struct FunctionTool {
  std::string name{};
  std::string description{};
  Json input_schema{};  // a JSON object; null when absent
  ProviderOptions provider_options{};
};
struct ProviderDefinedTool {
  std::string id{};
  std::string name{};
  Json args{};  // a JSON object; null when absent
};
using Tool = std::variant<FunctionTool, ProviderDefinedTool>;

// --- kinds and small accessors ---

ContentType GetType(const MessagePart& p);
ContentType GetType(const Content& c);
ToolResultContentType GetType(const ToolResultOutputContent& o);
ToolType GetType(const Tool& t);
const ProviderOptions& Options(const MessagePart& p);
const std::string& GetName(const Tool& t);

template <typename K>
const K* AsMessagePart(const MessagePart& p) {
  return std::get_if<K>(&p);
}
template <typename K>
const K* AsContentType(const Content& c) {
  return std::get_if<K>(&c);
}
template <typename K>
const K* AsToolResultOutputType(const ToolResultOutputContent& o) {
  return std::get_if<K>(&o);
}

// --- constructors ---

struct ToolCall;  // agent_tool.h

Message NewSystemMessage(std::vector<std::string> texts);
template <typename... Texts>
Message NewSystemMessage(Texts&&... texts)
  requires(std::is_convertible_v<Texts, std::string> && ...)
{
  return NewSystemMessage(std::vector<std::string>{std::string(std::forward<Texts>(texts))...});
}
Message NewUserMessage(std::string prompt, std::vector<FilePart> files = {});
Message NewToolCallMessage(const std::vector<ToolCall>& calls);
Message NewToolCallMessageFromContent(const std::vector<ToolCallContent>& calls);
// A "tool" message answering the call `tool_call_id` with a text output. Providers
// refuse a tool result without the id of its call, so replayed history must carry it.
Message NewToolResultMessage(std::string tool_call_id, std::string result);

// The text parts of `m` joined with no separator.
std::string GetMessageText(const Message& m);

}  // namespace pelto::orvane
