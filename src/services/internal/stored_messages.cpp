/*
 * Turns stored message rows back into the messages a language model is given. Tool calls are read
 * from a row's JSON column, which may hold either of two record layouts. One conversion looks at a
 * single row alone; the other walks a whole conversation, oldest row first, and pairs each call
 * with the tool row that answered it. That pairing relies on tool rows directly following their
 * assistant row, and calls left without a result are dropped.
 */
#include "services/internal/stored_messages.h"

#include <map>
#include <utility>

#include "base/json.h"
#include "services/internal/tool_names.h"

namespace pelto::services::internal {
namespace {

namespace gen = database::generated;

// A text field of a stored record: absent or null is empty, any other kind fails the
// whole column, as a typed decode would.
bool TextField(const base::Json& record, const char* key, std::string& out) {
  // An absent or null field leaves `out` as it was, so callers pass in empty strings.
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// One of these keys is enough to mark the layout that names a tool by identifier and apiName;
// other records use name and input.
bool IsPageRecord(const base::Json& record) {
  return record.contains("identifier") || record.contains("apiName") || record.contains("arguments");
}

orvane::Message TextMessage(std::string role, std::string text) {
  return orvane::Message{.role = std::move(role), .content = {orvane::TextPart{.text = std::move(text)}}};
}

}  // namespace

// All or nothing: one record of the wrong kind discards the calls before it too, and the row is
// then treated as having none.
std::vector<orvane::ToolCallPart> StoredToolCalls(const gen::Message& row) {
  if (!row.Tools.Valid || row.Tools.String.empty()) return {};
  auto parsed = base::ParseJson(row.Tools.String);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<orvane::ToolCallPart> calls;
  for (const base::Json& record : *parsed) {
    if (record.is_null()) {
      // A null record still counts as a call, with empty fields. The conversation conversion later
      // skips it for want of an id.
      calls.push_back({});
      continue;
    }
    if (!record.is_object()) return {};
    orvane::ToolCallPart call;
    if (IsPageRecord(record)) {
      std::string api_name, identifier, type;
      // `type` is not used further; it is read only so that a value of the wrong kind fails the
      // column.
      if (!TextField(record, "id", call.tool_call_id) || !TextField(record, "arguments", call.input) ||
          !TextField(record, "apiName", api_name) || !TextField(record, "identifier", identifier) ||
          !TextField(record, "type", type)) {
        return {};
      }
      call.tool_name = ModelToolName(identifier, api_name);
    } else if (!TextField(record, "id", call.tool_call_id) || !TextField(record, "name", call.tool_name) ||
               !TextField(record, "input", call.input)) {
      return {};
    }
    calls.push_back(std::move(call));
  }
  return calls;
}

// Calls take precedence: a row with both calls and text yields only the calls here, while the
// conversation conversion keeps the text as well.
std::optional<orvane::Message> ConvertStoredMessage(const gen::Message& row) {
  if (auto calls = StoredToolCalls(row); !calls.empty()) {
    orvane::Message m{.role = std::string(orvane::kRoleAssistant)};
    for (auto& c : calls) m.content.emplace_back(std::move(c));
    return m;
  }
  const bool has_content = row.Content.Valid && !row.Content.String.empty();
  // The result carries no call id, since the row alone does not tell which call it answers. A tool
  // row without content becomes an empty text message below.
  if (row.Role == orvane::kRoleTool && has_content) {
    return orvane::Message{
        .role = std::string(orvane::kRoleTool),
        .content = {orvane::ToolResultPart{.output = orvane::ToolResultOutputContentText{.text = row.Content.String}}}};
  }
  if (row.Role.empty() && !has_content) return std::nullopt;
  return TextMessage(row.Role, row.Content.Valid ? row.Content.String : "");
}

// Undoes the encoding of results stored as a JSON string: "\"ok\"" becomes ok. Other JSON and
// plain text come back unchanged.
std::string StoredToolResultText(const database::NullString& content) {
  if (!content.Valid) return "";
  auto parsed = base::ParseJson(content.String);
  if (parsed && parsed->is_string()) return parsed->get<std::string>();
  return content.String;
}

// For a user row, an assistant row with calls a and b plus text, and a tool row for a, the output
// is the user message, call a, its result, then the assistant's text. Call b has no result and
// disappears.
std::vector<orvane::Message> ConvertStoredConversation(const std::vector<gen::Message>& rows,
                                                       const ToolCallIdOf& call_id_of) {
  std::vector<orvane::Message> out;
  out.reserve(rows.size());
  std::size_t i = 0;
  while (i < rows.size()) {
    const gen::Message& row = rows[i];
    std::vector<orvane::ToolCallPart> calls = StoredToolCalls(row);
    if (calls.empty()) {
      // A tool row that no call of this window asked for has nothing to answer.
      if (row.Role != orvane::kRoleTool) {
        if (auto m = ConvertStoredMessage(row)) out.push_back(std::move(*m));
      }
      ++i;
      continue;
    }
    // The turn writes its tool rows right after the assistant row, one per call.
    std::map<std::string, std::string> results;
    std::size_t j = i + 1;
    for (; j < rows.size() && rows[j].Role == orvane::kRoleTool; ++j) {
      // Without a lookup function no row has an id, so no call finds a result and only texts
      // remain.
      std::optional<std::string> id = call_id_of ? call_id_of(rows[j]) : std::nullopt;
      // emplace keeps the first row when two carry the same id.
      if (id && !id->empty()) results.emplace(std::move(*id), StoredToolResultText(rows[j].Content));
    }
    orvane::Message call_message{.role = std::string(orvane::kRoleAssistant)};
    orvane::Message result_message{.role = std::string(orvane::kRoleTool)};
    for (auto& call : calls) {
      if (call.tool_call_id.empty() || call.tool_name.empty()) continue;
      auto found = results.find(call.tool_call_id);
      if (found == results.end()) continue;
      // The id is copied into the result before the call itself is moved away further down.
      result_message.content.emplace_back(orvane::ToolResultPart{
          .tool_call_id = call.tool_call_id, .output = orvane::ToolResultOutputContentText{.text = found->second}});
      results.erase(found);  // a second call with the same id gets no result of its own
      call_message.content.emplace_back(std::move(call));
    }
    // Both messages are added together or not at all, so each call in the output is followed by
    // its result.
    if (!call_message.content.empty()) {
      out.push_back(std::move(call_message));
      out.push_back(std::move(result_message));
    }
    // The text goes after the results so that nothing comes between the calls and their answers.
    if (row.Content.Valid && !row.Content.String.empty()) {
      out.push_back(TextMessage(std::string(orvane::kRoleAssistant), row.Content.String));
    }
    // Continues after the tool rows already consumed. j is at least i + 1, so the walk moves on
    // even when there were none.
    i = j;
  }
  return out;
}

}  // namespace pelto::services::internal
