// Typed agent tools: a tool made from an input record type and a handler that
// receives the decoded record.
//
// The input record is declared once with PELTO_JSON (base/json.h), with
// PELTO_SCHEMA_FIELD where a field needs a description or an enumeration; its schema
// (orvane/schema/generate.h) is what the model is told, and its JSON decoding is what
// Run does: keys match exactly or else ignoring case, unknown keys are ignored, absent
// and null keys leave the field empty, a null input leaves the whole record empty.
// Input that does not decode is answered "invalid parameters: <decoder message>" as an
// error response, and the handler is not called.
//
//   auto tool = tools::NewAgentTool<SearchInput>("search", "Search the web.",
//       [](const base::Ctx& ctx, const SearchInput& in, const ToolCall& call) -> base::Result<ToolResponse> {...});
//
// The wrapper is safe to call from several threads; Run keeps no state between calls.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/agent_tool.h"
#include "orvane/schema/generate.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::tools {

template <typename In>
using ToolHandler = std::function<base::Result<ToolResponse>(const base::Ctx&, const In&, const ToolCall&)>;

// The non-generic part of a typed tool. `run` decodes and calls the handler.
class FuncToolWrapper : public AgentTool {
 public:
  using Runner = std::function<base::Result<ToolResponse>(const base::Ctx&, const ToolCall&)>;

  FuncToolWrapper(std::string name, std::string description, schema::Schema schema, Runner run);
  ~FuncToolWrapper() override;

  ToolInfo Info() const override;
  orvane::ProviderOptions ProviderOptions() const override;
  base::Result<ToolResponse> Run(const base::Ctx& ctx, const ToolCall& call) override;
  void SetProviderOptions(orvane::ProviderOptions options) override;
  void SetParallel(bool parallel);

  const schema::Schema& schema() const { return schema_; }

 private:
  const std::string name_;
  const std::string description_;
  const schema::Schema schema_;  // its required list is never absent in Info
  const Runner run_;
  // The provider options and the parallel mark, which may be set while calls run.
  struct Settable;
  const std::unique_ptr<Settable> settable_;
};

// Decodes a tool call's input into `out`; the error text is the decoder's message.
template <typename In>
base::Status DecodeToolInput(std::string_view input, In& out) {
  PELTO_ASSIGN_OR_RETURN(base::Json j, base::ParseJson(input));
  if (j.is_null()) return base::Ok();
  return base::FromJson(j, out);
}

// The response of a call whose input does not decode.
ToolResponse InvalidParametersResponse(const base::Error& decode_error);

template <typename In>
std::shared_ptr<FuncToolWrapper> NewAgentTool(std::string name, std::string description, ToolHandler<In> fn) {
  auto run = [fn = std::move(fn)](const base::Ctx& ctx, const ToolCall& call) -> base::Result<ToolResponse> {
    In input{};
    if (auto st = DecodeToolInput(call.input, input); !st) return InvalidParametersResponse(st.error());
    return fn(ctx, input, call);
  };
  return std::make_shared<FuncToolWrapper>(std::move(name), std::move(description), schema::Generate<In>(),
                                           std::move(run));
}

// The same tool, marked to run at the same time as other parallel tools.
template <typename In>
std::shared_ptr<FuncToolWrapper> NewParallelAgentTool(std::string name, std::string description, ToolHandler<In> fn) {
  auto tool = NewAgentTool<In>(std::move(name), std::move(description), std::move(fn));
  tool->SetParallel(true);
  return tool;
}

}  // namespace pelto::orvane::tools
