#include "orvane/tools/builtin/codeinterpreter/code_interpreter.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/process.h"
#include "base/text.h"
#include "logger/logger.h"
#include "orvane/tools/builtin/codeinterpreter/internal/expr.h"
#include "orvane/tools/typed_tool.h"
#include "paths/paths.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStartMarker = "__RESULT_START__";
constexpr std::string_view kEndMarker = "__RESULT_END__";

// What a run may print before the rest is dropped: far above any answer a model can use,
// low enough that a runaway print loop cannot fill the memory.
constexpr std::size_t kOutputCap = 16u << 20;

// Keeps the first kOutputCap bytes of a stream. Written on the child's I/O thread and
// read once the run has ended.
struct CappedText {
  base::Mutex mu;
  std::string text PELTO_GUARDED_BY(mu);
  bool cut PELTO_GUARDED_BY(mu) = false;

  base::ProcessOutput Sink() {
    return base::ProcessOutput::Stream([this](std::string_view chunk) {
      base::MutexLock lock(mu);
      const std::size_t room = kOutputCap - text.size();
      if (chunk.size() > room) cut = true;
      text.append(chunk.substr(0, room));
    });
  }
  std::string Take() {
    base::MutexLock lock(mu);
    return std::move(text);
  }
  bool Cut() {
    base::MutexLock lock(mu);
    return cut;
  }
};

// The code as the body of a Python literal in triple single quotes. A NUL byte is written
// as an escape: an argument cannot carry one, and the program would end there.
std::string EscapeCode(const std::string& code) {
  std::string out;
  out.reserve(code.size() + code.size() / 8);
  for (char c : code) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\0': out += "\\x00"; break;
      default: out += c;
    }
  }
  return out;
}

// The wrapper's own names live in a function, and the code runs in a namespace of its
// own, so nothing the code defines (json, sys, out) can break the report. The last
// statement, when it is an expression, is evaluated once, as the result.
constexpr std::string_view kWrapperHead = R"PY(def _pelto_run(code):
    import ast, io, json, sys
    saved_out, saved_err = sys.stdout, sys.stderr
    out, err = io.StringIO(), io.StringIO()
    sys.stdout, sys.stderr = out, err
    result = None
    try:
        tree = ast.parse(code, "<code>", "exec")
        last = None
        if tree.body and isinstance(tree.body[-1], ast.Expr):
            last = ast.Expression(tree.body.pop().value)
        scope = {"__name__": "__main__", "__builtins__": __builtins__}
        exec(compile(tree, "<code>", "exec"), scope)
        if last is not None:
            value = eval(compile(last, "<code>", "eval"), scope)
            if value is not None:
                result = repr(value)
    except Exception as e:
        result = None
        err.write(str(e) + "\n")
    sys.stdout, sys.stderr = saved_out, saved_err
    report = json.dumps({"result": result, "stdout": out.getvalue(), "stderr": err.getvalue()})
    saved_out.write("__RESULT_START__\n" + report + "\n__RESULT_END__\n")
    saved_out.flush()

_pelto_run(''')PY";
constexpr std::string_view kWrapperTail = "''')\n";

std::string SearchPath(const CodeInterpreterOptions& options) {
  if (options.search_path) return *options.search_path;
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "";
}

bool IsExecutable(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

std::string Text(const base::Json& j) { return j.is_string() ? j.get<std::string>() : std::string(); }

// How long an install stopped by its limit or its caller has to clean up before it is
// killed.
constexpr base::Duration kPipStopGrace = std::chrono::seconds(5);

}  // namespace

std::string BuildWrapperProgram(const std::string& code) {
  std::string program(kWrapperHead);
  program += EscapeCode(code);
  program += kWrapperTail;
  return program;
}

CodeInterpreterResponse ReadRun(const std::string& output, const std::string& error_output, bool failed) {
  CodeInterpreterResponse resp;
  const std::size_t start = output.find(kStartMarker);
  const std::size_t end = output.find(kEndMarker);
  if (start != std::string::npos && end != std::string::npos && end > start) {
    const std::size_t from = start + kStartMarker.size();
    auto report = base::ParseJson(base::TrimSpace(std::string_view(output).substr(from, end - from)));
    // A report is an object of texts (the result may be null); anything else is not one.
    const bool decoded = report && report->is_object() &&
                         (!report->contains("result") || (*report)["result"].is_string() ||
                          (*report)["result"].is_null()) &&
                         (!report->contains("stdout") || (*report)["stdout"].is_string()) &&
                         (!report->contains("stderr") || (*report)["stderr"].is_string());
    if (decoded) {
      std::string result = report->contains("result") ? Text((*report)["result"]) : "";
      if (result != "None") resp.result = std::move(result);
      std::string out = report->contains("stdout") ? Text((*report)["stdout"]) : "";
      if (!out.empty()) resp.output.push_back({.type = "stdout", .data = std::move(out)});
      std::string err = report->contains("stderr") ? Text((*report)["stderr"]) : "";
      if (!err.empty()) resp.output.push_back({.type = "stderr", .data = std::move(err)});
    }
  }
  if (failed && !error_output.empty()) resp.output.push_back({.type = "stderr", .data = error_output});
  if (resp.output.empty() && !output.empty()) {
    std::string text = start != std::string::npos ? std::string(base::TrimSpace(output.substr(0, start))) : output;
    if (!text.empty()) resp.output.push_back({.type = "stdout", .data = std::move(text)});
  }
  return resp;
}

struct CodeInterpreterService::Environment {
  base::Mutex mu;
  std::optional<std::string> python PELTO_GUARDED_BY(mu);  // set once the environment exists
};

CodeInterpreterService::CodeInterpreterService(CodeInterpreterOptions options)
    : options_(std::move(options)), env_(std::make_unique<Environment>()) {}

CodeInterpreterService::~CodeInterpreterService() = default;

std::optional<std::string> CodeInterpreterService::Python(const base::Ctx& ctx) {
  base::MutexLock lock(env_->mu);
  if (env_->python) return env_->python;
  // Not remembered when absent: python3 may be installed while the application runs.
  auto system = base::FindProgram("python3", SearchPath(options_));
  if (!system) return std::nullopt;
  const fs::path dir = options_.env_dir.empty() ? fs::path(paths::Base()) / "python-env" : fs::path(options_.env_dir);
  const std::string env_python = (dir / "bin" / "python3").string();
  // pip is put in last, so an environment whose making was cut short (a cancelled first
  // call) is made again rather than kept without it.
  const std::string env_pip = (dir / "bin" / "pip3").string();
  if (IsExecutable(env_python) && IsExecutable(env_pip)) return env_->python = env_python;

  logger::Printf("🐍 Creating the Python environment: {}", dir.string());
  auto r = base::RunProcess(ctx, {.args = {*system, "-m", "venv", "--system-site-packages", dir.string()},
                                  .output = base::ProcessOutput::Discard(),
                                  .limit = options_.install_timeout});
  base::Status st = r ? r->Check("python3 -m venv") : base::Status(std::unexpected(r.error()));
  if (st && !(IsExecutable(env_python) && IsExecutable(env_pip))) st = base::Fail("no python3 and pip in the new environment");
  if (!st) {
    std::string detail = r ? std::string(base::TrimSpace(r->error_output)) : "";
    logger::Printf("⚠️  Failed to create the Python environment: {}{}{} (using {})", st.error().message(),
                   detail.empty() ? "" : ": ", detail, *system);
    return system;
  }
  return env_->python = env_python;
}

void CodeInterpreterService::Install(const base::Ctx& ctx, const std::string& python,
                                     const std::string& package) const {
  // pip would read such a text as one of its options (another index, a requirements file).
  if (package.starts_with("-")) {
    logger::Printf("⚠️  Failed to install {}: a package name cannot begin with \"-\" (continuing anyway)", package);
    return;
  }
  logger::Printf("📦 Installing package: {}", package);
  if (python.empty()) {
    logger::Printf("⚠️  Failed to install {}: python3 not found (continuing anyway)", package);
    return;
  }
  // Stopped as Ctrl-C stops it, so that pip removes the scratch folders it made in the
  // temporary folder; killed outright, it leaves them there.
  auto r = base::RunProcess(ctx, {.args = {python, "-m", "pip", "install", "-q", package},
                                  .output = base::ProcessOutput::Discard(),
                                  .error_output = base::ProcessOutput::Discard(),
                                  .limit = options_.install_timeout,
                                  .stop_signal = SIGINT,
                                  .stop_grace = kPipStopGrace});
  base::Status st = r ? r->Check("pip") : base::Status(std::unexpected(r.error()));
  if (!st) logger::Printf("⚠️  Failed to install {}: {} (continuing anyway)", package, st.error().message());
}

CodeInterpreterResponse CodeInterpreterService::ExecutePython(const base::Ctx& ctx, const std::string& code,
                                                              const std::vector<std::string>& packages) {
  const std::optional<std::string> python = Python(ctx);
  for (const auto& package : packages) {
    if (base::TrimSpace(package).empty()) continue;
    Install(ctx, python.value_or(""), package);
  }
  if (!python) return {};

  CappedText out;
  CappedText err;
  auto r = base::RunProcess(ctx, {.args = {*python, "-c", BuildWrapperProgram(code)},
                                  .output = out.Sink(),
                                  .error_output = err.Sink(),
                                  .limit = options_.timeout});
  if (!r) logger::Printf("⚠️  Failed to run python3: {}", r.error().message());
  if (out.Cut() || err.Cut()) logger::Printf("⚠️  Python output cut at {} bytes", kOutputCap);
  return ReadRun(out.Take(), err.Take(), !r || !r->Succeeded());
}

base::Status RegisterCodeInterpreter(ToolRegistry& registry, CodeInterpreterOptions options) {
  auto service = std::make_shared<CodeInterpreterService>(std::move(options));
  auto tool = NewAgentTool<PythonCodeInput>(
      kPythonTool,
      "Execute Python code. Use this to run Python scripts, perform calculations, data analysis, or generate files.",
      [service](const base::Ctx& ctx, const PythonCodeInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.code.empty()) return NewTextErrorResponse("code is required");
        logger::Printf("🐍 Executing Python code ({} chars, {} packages)", in.code.size(), in.packages.size());
        CodeInterpreterResponse resp = service->ExecutePython(ctx, in.code, in.packages);
        std::string answer = base::ToJsonText(resp, {.escape_html = true});
        logger::Printf("✅ Python execution complete (result: {}, outputs: {}, files: {})", !resp.result.empty(),
                       resp.output.size(), resp.files.size());
        return NewTextResponse(std::move(answer));
      });
  return registry.Register(tool);
}

static std::string FormatExprValue(const ExprValue& v) {
  if (const double* d = std::get_if<double>(&v)) return base::FormatFloat(*d);
  if (const bool* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return std::get<std::string>(v);
}

base::Status RegisterCalculator(ToolRegistry& registry) {
  auto tool = NewParallelAgentTool<CalculatorInput>(
      kCalculatorTool, "Perform mathematical calculations. Supports: +, -, *, /, sqrt(), sin(), cos(), tan(), pow(), pi, e",
      [](const base::Ctx&, const CalculatorInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.expression.empty()) return NewTextErrorResponse("expression parameter is required");
        auto expr = Expr::Parse(in.expression, CalculatorFunctions());
        if (!expr) return NewTextErrorResponse("invalid expression: " + expr.error().message());
        auto value = expr->Evaluate(CalculatorValues());
        if (!value) return NewTextErrorResponse("evaluation failed: " + value.error().message());
        return NewTextResponse(FormatExprValue(*value));
      });
  return registry.Register(tool);
}

}  // namespace pelto::orvane::tools::builtin::codeinterpreter
