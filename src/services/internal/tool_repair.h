// Repair of tool calls that failed the agent's validation.
//
// Models, small local ones above all, call tools with broken JSON, a slightly wrong
// name or a missing argument. RepairToolCall is the agent's repair function for chat
// turns: it picks a strategy by the words of the validation error and changes only the
// call's input or tool name; the agent validates the result again before using it.
// Every function here is pure apart from logging, and safe to call from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/agent.h"

namespace pelto::services {

// The repaired call, or "unable to repair tool call: <validation error>" when even a
// lenient parse of the input fails.
base::Result<orvane::ToolCallContent> RepairToolCall(const base::Ctx& ctx, const orvane::ToolCallRepairOptions& options);

// The agent's repair hook over RepairToolCall.
orvane::RepairToolCallFunction ToolCallRepairFunction();

// Valid JSON text (object keys sorted) for JSON-like text; "{}" for empty text.
base::Result<std::string> RepairJson(std::string_view text);

// The declared name of the tool `name` most likely means, or "" when none is close.
std::string FuzzyMatchTool(std::string_view name, const std::vector<std::shared_ptr<orvane::AgentTool>>& tools);

// The call's input with missing required parameters inferred from the conversation or
// defaulted from their schema (keys sorted).
base::Result<std::string> FillMissingFields(const std::vector<std::shared_ptr<orvane::AgentTool>>& tools,
                                            const std::vector<orvane::Message>& messages,
                                            const orvane::ToolCallContent& call);

// A value for parameter `name` taken from the newest user messages, if one fits.
std::optional<base::Json> InferFieldValue(std::string_view name, const std::vector<orvane::Message>& messages);

// The zero value a parameter's schema suggests ("enum", "default", "minimum"), if any.
std::optional<base::Json> DefaultForType(const base::Json& schema);

// The first http(s) address or file path in a text, or "".
std::string ExtractUrl(std::string_view text);
std::string ExtractPath(std::string_view text);

// The byte-wise edit distance.
std::size_t LevenshteinDistance(std::string_view a, std::string_view b);

}  // namespace pelto::services
