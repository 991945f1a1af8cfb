/*
 * Keeps tools by name with a separate on/off flag for each name, and builds tools from plain
 * functions over text arguments. Lookups copy shared pointers out of the table under its lock,
 * while tools run and describe themselves with the lock released, so a slow tool doesn't hold up
 * the registry. Execute writes text arguments as a JSON object, and SimpleTool's Run turns such an
 * object back into texts for its executor.
 */
#include "orvane/tool_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/mutex.h"
#include "base/text.h"
#include "orvane/envelope.h"

namespace pelto::orvane {

using base::Errorf;
using base::Fail;
using base::Result;

// One lock covers both maps, as they have to change together. Register sets a tool and its flag in
// one writer section, Enable and Disable refuse names without a tool, and nothing is erased, so
// both maps hold the same names.
struct ToolRegistry::Table {
  base::SharedMutex mu;
  std::map<std::string, std::shared_ptr<AgentTool>> tools PELTO_GUARDED_BY(mu);
  std::map<std::string, bool> enabled PELTO_GUARDED_BY(mu);
};

ToolRegistry::ToolRegistry() : table_(std::make_unique<Table>()) {}
ToolRegistry::~ToolRegistry() = default;

base::Status ToolRegistry::Register(std::shared_ptr<AgentTool> tool) {
  // Has to come before Info is called on the pointer; a null tool gets the same error as an
  // unnamed one.
  if (!tool) return Fail("tool name is required");
  ToolInfo info = tool->Info();  // read outside the lock: a tool may be slow to describe itself
  if (info.name.empty()) return Fail("tool name is required");
  base::WriterLock lock(table_->mu);
  table_->tools[info.name] = std::move(tool);
  // Registering over a disabled name switches it back on.
  table_->enabled[info.name] = true;
  return base::Ok();
}

std::shared_ptr<AgentTool> ToolRegistry::Get(const std::string& name) const {
  base::ReaderLock lock(table_->mu);
  auto it = table_->tools.find(name);
  return it == table_->tools.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<AgentTool>> ToolRegistry::GetAll() const {
  base::ReaderLock lock(table_->mu);
  std::vector<std::shared_ptr<AgentTool>> out;
  for (const auto& [name, tool] : table_->tools) out.push_back(tool);
  return out;
}

std::vector<std::shared_ptr<AgentTool>> ToolRegistry::GetEnabled() const {
  base::ReaderLock lock(table_->mu);
  std::vector<std::shared_ptr<AgentTool>> out;
  for (const auto& [name, tool] : table_->tools) {
    auto e = table_->enabled.find(name);
    if (e != table_->enabled.end() && e->second) out.push_back(tool);
  }
  return out;
}

std::vector<std::shared_ptr<AgentTool>> ToolRegistry::GetByNames(const std::vector<std::string>& names) const {
  // Returns before the lock below is taken, because GetEnabled takes the same lock itself. Only an
  // empty list means "no filter": a list whose names are all unknown or disabled gives no tools.
  if (names.empty()) return GetEnabled();
  base::ReaderLock lock(table_->mu);
  std::vector<std::shared_ptr<AgentTool>> out;
  for (const auto& name : names) {
    auto it = table_->tools.find(name);
    auto e = table_->enabled.find(name);
    if (it != table_->tools.end() && e != table_->enabled.end() && e->second) out.push_back(it->second);
  }
  return out;
}

std::vector<std::shared_ptr<AgentTool>> ToolRegistry::ToAgentTools(const std::vector<std::string>& names) const {
  return GetByNames(names);
}

Result<std::string> ToolRegistry::Execute(const base::Ctx& ctx, const std::string& name,
                                          const std::map<std::string, std::string>& args) const {
  // Holding a copy of the pointer keeps the tool alive if Register replaces it during the run.
  // Since the lock is gone by then, the tool may use the registry itself. Disabling the name
  // meanwhile doesn't stop a run that has started.
  std::shared_ptr<AgentTool> tool;
  {
    base::ReaderLock lock(table_->mu);
    auto it = table_->tools.find(name);
    if (it == table_->tools.end()) return Fail(Errorf("tool not found: {}", name));
    auto e = table_->enabled.find(name);
    if (e == table_->enabled.end() || !e->second) return Fail(Errorf("tool is disabled: {}", name));
    tool = it->second;
  }
  // Each value goes out as a JSON string, so an argument n of 5 arrives as "5" in quotes and not
  // as a number.
  std::string input = base::Dump(base::ToJson(args), {.escape_html = true});  // std::map: keys sorted
  // The tool's name doubles as the call id, so two runs of one tool carry the same id.
  PELTO_ASSIGN_OR_RETURN(ToolResponse resp, tool->Run(ctx, ToolCall{.id = name, .name = name, .input = input}));
  if (resp.is_error) return Fail(resp.content);
  return resp.content;
}

bool ToolRegistry::Enable(const std::string& name) {
  base::WriterLock lock(table_->mu);
  // Checked first because operator[] below would otherwise create a flag for a name that has no
  // tool.
  if (!table_->tools.contains(name)) return false;
  table_->enabled[name] = true;
  return true;
}

bool ToolRegistry::Disable(const std::string& name) {
  base::WriterLock lock(table_->mu);
  if (!table_->tools.contains(name)) return false;
  table_->enabled[name] = false;
  return true;
}

bool ToolRegistry::IsEnabled(const std::string& name) const {
  base::ReaderLock lock(table_->mu);
  auto e = table_->enabled.find(name);
  return e != table_->enabled.end() && e->second;
}

Result<std::string> ToolRegistry::FormatForPrompt(const std::vector<std::string>& names) const {
  auto tools = GetByNames(names);
  if (tools.empty()) return std::string();
  Json list = Json::array();
  for (const auto& tool : tools) {
    ToolInfo info = tool->Info();
    Json fn = Json::object();
    fn["name"] = info.name;
    fn["description"] = info.description;
    fn["parameters"] = base::ToJson(info.parameters);
    Json entry = Json::object();
    entry["type"] = "function";
    entry["function"] = std::move(fn);
    list.push_back(std::move(entry));
  }
  return base::Dump(base::SortKeys(list), {.escape_html = true, .indent = 2});
}

std::shared_ptr<ToolRegistry> NewToolRegistry() { return std::make_shared<ToolRegistry>(); }

// --- SimpleTool ---

namespace {

// A tool over a ToolExecutor. Run decodes the input object into texts (strings as they
// are, booleans "true"/"false", whole numbers in decimal, other numbers in shortest
// form, anything else as compact JSON); input that is not an object runs with no
// arguments. An executor error becomes an error response; Run itself never fails.
class SimpleTool final : public AgentTool {
 public:
  SimpleTool(std::string name, std::string description, std::map<std::string, Json> parameters,
             std::vector<std::string> required, bool parallel, ToolExecutor executor);

  ToolInfo Info() const override;
  orvane::ProviderOptions ProviderOptions() const override;
  base::Result<ToolResponse> Run(const base::Ctx& ctx, const ToolCall& call) override;
  void SetProviderOptions(orvane::ProviderOptions options) override;

 private:
  const std::string name_;
  const std::string description_;
  const std::map<std::string, Json> parameters_;
  const std::vector<std::string> required_;
  const bool parallel_;
  const ToolExecutor executor_;
  // Guards the provider options alone. The other fields are const, so Info and Run read them
  // without locking.
  mutable base::Mutex mu_;
  orvane::ProviderOptions provider_options_ PELTO_GUARDED_BY(mu_);
};

}  // namespace

SimpleTool::SimpleTool(std::string name, std::string description, std::map<std::string, Json> parameters,
                       std::vector<std::string> required, bool parallel, ToolExecutor executor)
    : name_(std::move(name)),
      description_(std::move(description)),
      parameters_(std::move(parameters)),
      required_(std::move(required)),
      parallel_(parallel),
      executor_(std::move(executor)) {}

ToolInfo SimpleTool::Info() const {
  return ToolInfo{.name = name_,
                  .description = description_,
                  .parameters = parameters_,
                  .required = required_,
                  .parallel = parallel_};
}

orvane::ProviderOptions SimpleTool::ProviderOptions() const {
  base::MutexLock lock(mu_);
  // The copy is made before the lock is released, so a concurrent SetProviderOptions can't change
  // it halfway.
  return provider_options_;
}

void SimpleTool::SetProviderOptions(orvane::ProviderOptions options) {
  base::MutexLock lock(mu_);
  provider_options_ = std::move(options);
}

std::optional<std::string> ArgumentText(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_integer()) {
    // is_number_integer holds for unsigned values too. They are read as 64-bit unsigned because
    // those above 9223372036854775807 don't fit the signed type.
    if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
    return std::to_string(v.get<std::int64_t>());
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // JSON has no form for infinity or NaN; Run leaves such an argument out.
    if (!std::isfinite(d)) return std::nullopt;
    // Whole floats lose their fraction: 3.0 gives "3", while 2.5 goes on to FormatFloat. The range
    // is tested before the cast, as converting a double that doesn't fit is undefined. The lower
    // bound, -2^63, fits and is included; 2^63 doesn't and is excluded, so 1e19 also goes to
    // FormatFloat.
    if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
      return std::to_string(static_cast<std::int64_t>(d));
    return base::FormatFloat(d);
  }
  // Arrays, objects and null end up here; a null argument is passed on as the text "null", not
  // dropped.
  return base::Dump(v);
}

// Names in required_ aren't checked here: a missing one is simply absent from args, and so are all
// of them when the input is empty or doesn't parse. The executor runs in each case and has to cope
// with the gaps.
Result<ToolResponse> SimpleTool::Run(const base::Ctx& ctx, const ToolCall& call) {
  std::map<std::string, std::string> args;
  if (!call.input.empty()) {
    if (auto j = base::ParseJson(call.input); j && j->is_object()) {
      for (auto it = j->begin(); it != j->end(); ++it) {
        if (auto text = ArgumentText(it.value())) args[it.key()] = std::move(*text);
      }
    }
  }
  // A tool made with an empty function answers with empty text; calling an empty std::function
  // would throw.
  auto result = executor_ ? executor_(ctx, args) : Result<std::string>(std::string());
  if (!result) return NewTextErrorResponse(result.error().message());
  return NewTextResponse(std::move(*result));
}

std::shared_ptr<AgentTool> NewSimpleTool(std::string name, std::string description,
                                          std::map<std::string, Json> parameters, std::vector<std::string> required,
                                          bool parallel, ToolExecutor executor) {
  return std::make_shared<SimpleTool>(std::move(name), std::move(description), std::move(parameters),
                                      std::move(required), parallel, std::move(executor));
}

}  // namespace pelto::orvane
