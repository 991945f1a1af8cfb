// Stored message rows back into agent messages.
//
// One row on its own follows the row rules (ConvertStoredMessage). A conversation is
// converted as a list (ConvertStoredConversation): an assistant row's tool calls are
// followed by one "tool" message holding their results, taken from the tool rows after
// it and matched by the call ids kept with those rows, then by the row's own text. A
// call without its result and a result without its call are dropped, so providers
// always get a well-formed history.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "database/generated/records.h"
#include "orvane/content.h"

namespace pelto::services::internal {

// The row's tool calls, read from the `tools` column in either stored form: the
// model's records ("id", "name", "input") or the page's ("apiName", "arguments", "id",
// "identifier", "type"), which name the tool through the tool-name table. Empty when
// the column is null, empty, not a list of records, or an empty list.
std::vector<orvane::ToolCallPart> StoredToolCalls(const database::generated::Message& row);

// One row by the row rules; nullopt when the row yields no message.
std::optional<orvane::Message> ConvertStoredMessage(const database::generated::Message& row);

// The text of a stored tool result: the JSON string turn persistence writes, decoded;
// content that is not a JSON string as it stands.
std::string StoredToolResultText(const database::NullString& content);

// The call id a tool row answers, from its plugin row; nullopt when unknown.
using ToolCallIdOf = std::function<std::optional<std::string>(const database::generated::Message& tool_row)>;

std::vector<orvane::Message> ConvertStoredConversation(const std::vector<database::generated::Message>& rows,
                                                       const ToolCallIdOf& call_id_of);

}  // namespace pelto::services::internal
