// The application's tools by name, each with an enabled flag, and SimpleTool, a tool
// made from parameter schemas and a function over text arguments.
//
// ToolRegistry is safe for concurrent use: tools are registered while chat turns
// select from it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/agent_tool.h"

namespace pelto::orvane {

class ToolRegistry {
 public:
  ToolRegistry();
  ~ToolRegistry();
  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Stores the tool under its name (replacing a namesake) and enables the name.
  // "tool name is required" for an empty name.
  base::Status Register(std::shared_ptr<AgentTool> tool);
  std::shared_ptr<AgentTool> Get(const std::string& name) const;  // nullptr when unknown
  // Both in name order.
  std::vector<std::shared_ptr<AgentTool>> GetAll() const;
  std::vector<std::shared_ptr<AgentTool>> GetEnabled() const;
  // Names in list order, skipping unknown and disabled ones (a name twice gives its tool
  // twice); an empty list gives every enabled tool.
  std::vector<std::shared_ptr<AgentTool>> GetByNames(const std::vector<std::string>& names) const;
  std::vector<std::shared_ptr<AgentTool>> ToAgentTools(const std::vector<std::string>& names) const;
  // Runs a tool with text arguments; "tool not found: %s", "tool is disabled: %s", the
  // tool's own error, or an error holding the content of an error response.
  base::Result<std::string> Execute(const base::Ctx& ctx, const std::string& name,
                                    const std::map<std::string, std::string>& args) const;
  // False for a name that is not registered.
  bool Enable(const std::string& name);
  bool Disable(const std::string& name);
  bool IsEnabled(const std::string& name) const;
  // The selected tools as an indented JSON list of {"type":"function","function":{...}};
  // empty text when none is selected.
  base::Result<std::string> FormatForPrompt(const std::vector<std::string>& names) const;

 private:
  // The tools and their flags, behind a lock of their own (tool_registry.cpp).
  struct Table;
  const std::unique_ptr<Table> table_;
};

std::shared_ptr<ToolRegistry> NewToolRegistry();

// Takes the call's context and the arguments as texts; returns the result text.
using ToolExecutor =
    std::function<base::Result<std::string>(const base::Ctx&, const std::map<std::string, std::string>&)>;

// A tool over a ToolExecutor. Run decodes the input object into texts (strings as they
// are, booleans "true"/"false", whole numbers in decimal, other numbers in shortest
// form, anything else as compact JSON); input that is not an object runs with no
// arguments. An executor error becomes an error response; Run itself never fails.
std::shared_ptr<AgentTool> NewSimpleTool(std::string name, std::string description,
                                         std::map<std::string, Json> parameters, std::vector<std::string> required,
                                         bool parallel, ToolExecutor executor);

// The text SimpleTool hands its executor for one argument value; nullopt when the
// value cannot be written.
std::optional<std::string> ArgumentText(const Json& value);

}  // namespace pelto::orvane
