// The JSON form of messages, parts, content, tool result outputs and tools.
//
// Polymorphic items are written as the envelope {"type": kind, "data": record}; a
// Message as {"role", "content": [part envelopes], "provider_options"}. Encode*/Decode*
// work on JSON values, Marshal*/Unmarshal* on text. Provider options and metadata go
// through the registry of provider_data.h, so writing can fail when a record cannot
// write itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "orvane/content.h"

namespace pelto::orvane {

base::Result<Json> EncodeMessagePart(const MessagePart& p);
base::Result<Json> EncodeContent(const Content& c);
Json EncodeToolResultOutput(const ToolResultOutputContent& o);
base::Result<Json> EncodeTool(const Tool& t);
base::Result<Json> EncodeMessage(const Message& m);

base::Result<MessagePart> DecodeMessagePart(const Json& envelope);
base::Result<Content> DecodeContent(const Json& envelope);
base::Result<ToolResultOutputContent> DecodeToolResultOutput(const Json& envelope);
base::Result<Tool> DecodeTool(const Json& envelope);
base::Result<Message> DecodeMessage(const Json& object);

// Text forms: compact JSON with "<", ">" and "&" written as \u003c, \u003e, \u0026.
base::Result<std::string> MarshalMessagePart(const MessagePart& p);
base::Result<std::string> MarshalContent(const Content& c);
std::string MarshalToolResultOutputContent(const ToolResultOutputContent& o);
base::Result<std::string> MarshalTool(const Tool& t);
base::Result<std::string> MarshalMessage(const Message& m);

base::Result<MessagePart> UnmarshalMessagePart(std::string_view text);
base::Result<Content> UnmarshalContent(std::string_view text);
base::Result<ToolResultOutputContent> UnmarshalToolResultOutputContent(std::string_view text);
base::Result<Tool> UnmarshalTool(std::string_view text);
base::Result<Message> UnmarshalMessage(std::string_view text);

// Messages as fields of declared records and page arguments (base/json.h): a message
// whose provider options cannot be written is written as null.
Json PeltoToJson(const Message& m);
base::Status PeltoFromJson(const Json& j, Message& out, std::string_view path);

// Helpers shared with the call and response forms.
namespace envelope_detail {
// "unexpected end of JSON input" when `key` is missing; the member otherwise.
base::Result<const Json*> RequireMember(const Json& object, std::string_view key);
// Provider options or metadata: read through the registry only when non-empty.
base::Result<ProviderOptions> ProviderMapMember(const Json& object, std::string_view key);
}  // namespace envelope_detail

}  // namespace pelto::orvane
