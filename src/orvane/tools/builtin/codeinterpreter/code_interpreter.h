// The code interpreter and the calculator tools.
//
// The code interpreter runs the model's Python code in a python3 process and answers with
// the value of its last expression and what it printed, as compact JSON. python3 and pip
// come from a virtual environment of the application's own (Debian's system Python
// refuses pip installs), made on first use from the first python3 on the search path with
// `python3 -m venv --system-site-packages`; without any python3 the answer is empty. The
// packages a call names are installed first, each under its own time limit; a failed
// install is logged and the code runs all the same. The run and the installs end with
// the tool call's context.
//
// The calculator evaluates one arithmetic expression (expr.h, with sqrt, sin, cos, tan,
// pow, pi and e) and answers with its value as text.
//
// A CodeInterpreterService may be called from several threads; runs share only the
// environment, which is made once under a lock.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {

inline constexpr char kPythonTool[] = "tolv-code-interpreter__python";
inline constexpr char kCalculatorTool[] = "calculator";

struct PythonCodeInput {
  std::string code{};
  std::vector<std::string> packages{};
};
PELTO_JSON(PythonCodeInput, PELTO_FIELD(code, "code"), PELTO_FIELD(packages, "packages"))

struct CalculatorInput {
  std::string expression{};
};
PELTO_JSON(CalculatorInput, PELTO_FIELD(expression, "expression"))

struct CodeInterpreterOutput {
  std::string type{};  // "stdout" or "stderr"
  std::string data{};
};
PELTO_JSON(CodeInterpreterOutput, PELTO_FIELD(type, "type"), PELTO_FIELD(data, "data"))

struct CodeInterpreterFileItem {
  std::string filename{};
  std::string file_id{};
  std::string preview_url{};
};
PELTO_JSON(CodeInterpreterFileItem, PELTO_FIELD(filename, "filename"),
           PELTO_FIELD(file_id, "fileId", base::kOmitEmpty), PELTO_FIELD(preview_url, "previewUrl", base::kOmitEmpty))

struct CodeInterpreterResponse {
  std::string result{};  // repr of the last expression's value
  std::vector<CodeInterpreterOutput> output{};
  std::vector<CodeInterpreterFileItem> files{};  // never filled
};
PELTO_JSON(CodeInterpreterResponse, PELTO_FIELD(result, "result", base::kOmitEmpty),
           PELTO_FIELD(output, "output", base::kOmitEmpty), PELTO_FIELD(files, "files", base::kOmitEmpty))

struct CodeInterpreterOptions {
  // Time limit of one Python run.
  base::Duration timeout = std::chrono::seconds(60);
  // Time limit of one package install (and of making the environment).
  base::Duration install_timeout = std::chrono::seconds(120);
  // Where python3 is looked for (colon-separated); the process's PATH when absent.
  std::optional<std::string> search_path{};
  // The virtual environment's folder; "python-env" under the data directory when empty.
  std::string env_dir{};
};

class CodeInterpreterService {
 public:
  explicit CodeInterpreterService(CodeInterpreterOptions options = {});
  ~CodeInterpreterService();

  // Installs the packages, runs the code and reads its report. Never fails: whatever goes
  // wrong is logged or carried in the answer, which may be empty.
  CodeInterpreterResponse ExecutePython(const base::Ctx& ctx, const std::string& code,
                                        const std::vector<std::string>& packages);

  // The environment's python3, made on first use; nullopt without any python3. When the
  // environment cannot be made, the python3 it would have been made from.
  std::optional<std::string> Python(const base::Ctx& ctx);

 private:
  void Install(const base::Ctx& ctx, const std::string& python, const std::string& package) const;

  const CodeInterpreterOptions options_;
  // The environment's python3 once it exists, and the lock it is made under.
  struct Environment;
  const std::unique_ptr<Environment> env_;
};

// The wrapper program for `code`, as passed to python3 with "-c".
std::string BuildWrapperProgram(const std::string& code);

// Reads a run's outputs into the answer: the report between its markers first, then the
// error output of a failed run, then plain output when nothing else was found.
CodeInterpreterResponse ReadRun(const std::string& output, const std::string& error_output, bool failed);

// Registers "tolv-code-interpreter__python" over a new service; the registry's error as it is.
base::Status RegisterCodeInterpreter(ToolRegistry& registry, CodeInterpreterOptions options = {});
// Registers "calculator"; the registry's error as it is.
base::Status RegisterCalculator(ToolRegistry& registry);

}  // namespace pelto::orvane::tools::builtin::codeinterpreter
