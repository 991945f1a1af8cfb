/*
 * Holds the parts of a typed tool that do not depend on the record type. Name, description, schema
 * and runner are fixed at construction and read without a lock; the provider options and the
 * parallel mark sit behind a mutex, so they can change while calls run. Run forwards to the runner
 * without holding that mutex.
 */
#include "orvane/tools/typed_tool.h"

#include "base/mutex.h"

namespace pelto::orvane::tools {

struct FuncToolWrapper::Settable {
  mutable base::Mutex mu;
  orvane::ProviderOptions provider_options PELTO_GUARDED_BY(mu);
  bool parallel PELTO_GUARDED_BY(mu) = false;
};

FuncToolWrapper::FuncToolWrapper(std::string name, std::string description, schema::Schema schema, Runner run)
    : name_(std::move(name)),
      description_(std::move(description)),
      schema_(std::move(schema)),
      run_(std::move(run)),
      settable_(std::make_unique<Settable>()) {}

// Defaulted here, where Settable is complete, because the unique_ptr must be able to delete it.
FuncToolWrapper::~FuncToolWrapper() = default;

ToolInfo FuncToolWrapper::Info() const {
  ToolInfo info;
  info.name = name_;
  info.description = description_;
  info.parameters = schema::ToParameters(schema_);  // rendered anew each time: callers may change it
  info.required = schema_.required;
  // Taken only now, so that rendering the schema does not hold up the setters.
  base::MutexLock lock(settable_->mu);
  info.parallel = settable_->parallel;
  return info;
}

orvane::ProviderOptions FuncToolWrapper::ProviderOptions() const {
  base::MutexLock lock(settable_->mu);
  return settable_->provider_options;
}

void FuncToolWrapper::SetProviderOptions(orvane::ProviderOptions options) {
  base::MutexLock lock(settable_->mu);
  settable_->provider_options = std::move(options);
}

void FuncToolWrapper::SetParallel(bool parallel) {
  base::MutexLock lock(settable_->mu);
  settable_->parallel = parallel;
}

base::Result<ToolResponse> FuncToolWrapper::Run(const base::Ctx& ctx, const ToolCall& call) { return run_(ctx, call); }

ToolResponse InvalidParametersResponse(const base::Error& decode_error) {
  return NewTextErrorResponse("invalid parameters: " + decode_error.message());
}

}  // namespace pelto::orvane::tools
