#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools {

FuncToolWrapper::FuncToolWrapper(std::string name, std::string description, schema::Schema schema, Runner run)
    : name_(std::move(name)), description_(std::move(description)), schema_(std::move(schema)), run_(std::move(run)) {}

ToolInfo FuncToolWrapper::Info() const {
  ToolInfo info;
  info.name = name_;
  info.description = description_;
  info.parameters = schema::ToParameters(schema_);  // rendered anew each time: callers may change it
  info.required = schema_.required;
  std::lock_guard lock(mu_);
  info.parallel = parallel_;
  return info;
}

orvane::ProviderOptions FuncToolWrapper::ProviderOptions() const {
  std::lock_guard lock(mu_);
  return provider_options_;
}

void FuncToolWrapper::SetProviderOptions(orvane::ProviderOptions options) {
  std::lock_guard lock(mu_);
  provider_options_ = std::move(options);
}

void FuncToolWrapper::SetParallel(bool parallel) {
  std::lock_guard lock(mu_);
  parallel_ = parallel;
}

base::Result<ToolResponse> FuncToolWrapper::Run(const base::Ctx& ctx, const ToolCall& call) { return run_(ctx, call); }

ToolResponse InvalidParametersResponse(const base::Error& decode_error) {
  return NewTextErrorResponse("invalid parameters: " + decode_error.message());
}

}  // namespace pelto::orvane::tools
