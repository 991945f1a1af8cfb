// The text side of tool calling for models that take their tools from the system prompt
// and write calls into their answer.
//
// The required form is a block "<tool_call>{"name": ..., "arguments": {...}}</tool_call>".
// ParseToolCalls also reads four other forms that such models write, tried in order:
//   <start_function_call>call:web_search{query:<escape>x<escape>,max:5}<end_function_call>
//                                                                    (a model's native form)
//   <search query="x">...</search>, <calculator>2+2</calculator>   (known tag names)
//   <web_search {"query": "x"}                                      (a tag start and an object)
//   {"name": "calculator", "parameters": {...}}                      (the whole answer)
// Known names are "calculator", "web_search", "web-search" and "search". Whether a named
// tool may run is for the caller to decide.
//
// Every argument value becomes text, and the call's input is a JSON object of texts with
// sorted keys and "<", ">", "&" escaped. Nothing here fails: text that cannot be read
// gives no block and no call. All functions are stateless and thread-safe; call ids
// are fresh random UUIDs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "orvane/agent_tool.h"

namespace pelto::orvane::tools {

struct ToolCallBlock {
  size_t start_index = 0;  // byte offset of the "<" of "<tool_call>"
  size_t end_index = 0;    // byte offset just past the ">" of "</tool_call>"
  std::string json_content;  // the object between the tags, exactly as written
};

// The well-formed blocks of `text`, in order. A block's object must be valid JSON and be
// followed (after white space) by "</tool_call>".
std::vector<ToolCallBlock> ExtractToolCallBlocks(std::string_view text);

// The text in front of the first block, trimmed; the whole text trimmed when there is none.
std::string ExtractTextBeforeToolCalls(std::string_view text, const std::vector<ToolCallBlock>& blocks);

// `text` without its blocks (of both tagged forms: "<tool_call>" blocks and native
// "<start_function_call>" ones), runs of spaces folded and trimmed; unchanged when it
// holds no block.
std::string StripToolCallTags(std::string_view text);

// The calls of the first form that yields any, or none.
std::vector<ToolCall> ParseToolCalls(std::string_view text);

// Tool descriptions ({"type": "function", "function": {name, description, parameters}})
// as indented JSON with sorted keys; empty text for an empty list.
std::string FormatToolsJSON(const std::vector<std::map<std::string, base::Json>>& tools);

// `system_prompt` followed by the tool list and the instructions for the call format;
// the prompt unchanged when `tools_json` is empty.
std::string BuildSystemPrompt(std::string_view system_prompt, std::string_view tools_json);

}  // namespace pelto::orvane::tools
