// Tools that the agent runs on the model's request.
//
// AgentTool implementations are held by std::shared_ptr and must be safe to call from
// several threads: Info and ProviderOptions at any time, Run concurrently when the tool
// says it is parallel.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/provider_data.h"

namespace pelto::orvane {

struct ToolInfo {
  std::string name;
  std::string description;
  // The JSON schema of each parameter by name (the input schema's "properties").
  std::map<std::string, Json> parameters;
  std::optional<std::vector<std::string>> required;
  bool parallel = false;
};
PELTO_JSON(ToolInfo, PELTO_FIELD(name, "name"), PELTO_FIELD(description, "description"),
           PELTO_FIELD(parameters, "parameters"), PELTO_FIELD(required, "required"),
           PELTO_FIELD(parallel, "parallel"))

struct ToolCall {
  std::string id;
  std::string name;
  std::string input;  // the arguments as a JSON object's text
};
PELTO_JSON(ToolCall, PELTO_FIELD(id, "id"), PELTO_FIELD(name, "name"), PELTO_FIELD(input, "input"))

struct ToolResponse {
  std::string type = "text";
  std::string content;   // what the model is shown
  std::string metadata;  // passed on with the result
  bool is_error = false;
};
PELTO_JSON(ToolResponse, PELTO_FIELD(type, "type"), PELTO_FIELD(content, "content"),
           PELTO_FIELD(metadata, "metadata", base::kOmitEmpty), PELTO_FIELD(is_error, "is_error"))

// A "text" response that reports a failure the model should see.
ToolResponse NewTextErrorResponse(std::string content);
// A successful "text" response.
ToolResponse NewTextResponse(std::string content);

class AgentTool {
 public:
  virtual ~AgentTool() = default;
  // The same description on every call; its name is not empty for a registered tool.
  virtual ToolInfo Info() const = 0;
  // Options attached to the tool's description for the model.
  virtual orvane::ProviderOptions ProviderOptions() const = 0;
  // A failure the model may work around is a response with is_error set; an error
  // result ends the agent's step.
  virtual base::Result<ToolResponse> Run(const base::Ctx& ctx, const ToolCall& call) = 0;
  virtual void SetProviderOptions(orvane::ProviderOptions options) = 0;
};

}  // namespace pelto::orvane
