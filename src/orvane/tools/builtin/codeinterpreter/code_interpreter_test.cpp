/*
 * Runs the code interpreter against a real python3 and checks the JSON answers, the log lines, and
 * the processes and files a run leaves behind. The fixture makes one virtual environment and one
 * loopback package index for the whole suite, so its tests share what gets installed. The refusal
 * of empty code, the run without python3, the reading of raw output and the catalogue entries need
 * neither and stand in suites of their own. Answers are compared as JSON text, so field order,
 * escaping and omitted empty fields are checked along with the values.
 */
#include "orvane/tools/builtin/codeinterpreter/code_interpreter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "testkit/capture_sink.h"
#include "testkit/fake_server.h"
#include "testkit/scoped_env.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin::codeinterpreter {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;

// A file that is missing or cannot be opened reads as an empty text; Ended and the pid checks
// below rely on that.
std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pure-Python wheel of one module, "peltodemo" (VALUE = 42), written by Python's own
// zipfile so that pip accepts its RECORD.
constexpr char kBuildWheel[] = R"PY(
import base64, hashlib, sys, zipfile
files = {
    "peltodemo/__init__.py": "VALUE = 42\n",
    "peltodemo-0.1.dist-info/METADATA": "Metadata-Version: 2.1\nName: peltodemo\nVersion: 0.1\n",
    "peltodemo-0.1.dist-info/WHEEL": "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n",
}
record = []
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for name, text in files.items():
        data = text.encode()
        z.writestr(name, data)
        digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
        record.append(f"{name},sha256={digest},{len(data)}")
    record.append("peltodemo-0.1.dist-info/RECORD,,")
    z.writestr("peltodemo-0.1.dist-info/RECORD", "\n".join(record) + "\n")
)PY";

// pip takes the name, version and compatibility tags from a wheel's file name, so this must agree
// with the metadata that kBuildWheel writes.
constexpr char kWheelName[] = "peltodemo-0.1-py3-none-any.whl";

// One virtual environment for the whole run (made by the service itself, as on first use),
// and one loopback package index that its pip.conf points at.
class CodeInterpreterTest : public ::testing::Test {
 protected:
  // The steps build on each other: the variables are set before any child process inherits them,
  // the environment gives the python3 that builds the wheel, and pip.conf goes into the finished
  // environment. An early return leaves python_ empty or index_ null, and SetUp then fails each
  // test with the reason.
  static void SetUpTestSuite() {
    no_proxy_ = new testkit::ScopedEnv(testkit::ScopedEnv::WithoutProxies());
    // pip lets its environment variables win over configuration files, so one set outside would
    // turn installs away from the loopback index.
    no_pip_config_ = new testkit::ScopedEnv({{"PIP_INDEX_URL", std::nullopt},
                                             {"PIP_EXTRA_INDEX_URL", std::nullopt},
                                             {"PIP_CONFIG_FILE", std::nullopt},
                                             {"PIP_NO_INDEX", std::nullopt},
                                             {"PIP_FIND_LINKS", std::nullopt}});
    dir_ = new testkit::TempDir("codeinterpreter");
    // This service is gone after the set-up, but the folder stays: later services with the same
    // options find python3 and pip3 in it and skip the making.
    CodeInterpreterService service(Options());
    python_ = new std::optional<std::string>(service.Python(base::Ctx::Background()));
    if (!*python_) return;

    const auto wheel = dir_->path() / kWheelName;
    auto built = base::RunProcess(base::Ctx::Background(),
                                  {.args = {**python_, "-c", kBuildWheel, wheel.string()}, .limit = 60s});
    if (!built || !built->Succeeded()) return;
    const std::string bytes = ReadFile(wheel);

    index_ = new testkit::FakeServer([bytes](httplib::Server& s) {
      s.Get("/simple/peltodemo/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::string("<html><body><a href=\"/files/") + kWheelName + "\">" + kWheelName +
                            "</a></body></html>",
                        "text/html");
      });
      s.Get(std::string("/files/") + kWheelName, [bytes](const httplib::Request&, httplib::Response& res) {
        res.set_content(bytes, "application/octet-stream");
      });
    });
    // The page begins and then stalls, so pip waits on it until the install's time limit stops it.
    index_->Script("GET", "/simple/stalling/",
                   {testkit::Reply{.content_type = "text/html",
                                   .pieces = {{.bytes = "<html><body>"}},
                                   .end = testkit::BodyEnd::kStall}});
    // pip reads a pip.conf at the root of the environment it runs in, so the service needs no
    // setting of its own. With no retries a failing request is given up at once, and without the
    // cache no earlier download can stand in for the index.
    std::ofstream(dir_->path() / "env" / "pip.conf")
        << "[global]\nindex-url = " << index_->Url("/simple/")
        << "\ndisable-pip-version-check = true\nno-cache-dir = true\nretries = 0\n";
  }
  static void TearDownTestSuite() {
    delete index_;
    delete python_;
    delete dir_;
    delete no_pip_config_;
    delete no_proxy_;
  }
  void SetUp() override {
    ASSERT_TRUE(python_->has_value()) << "python3 with venv (scripts/setup installs python3-venv) is needed";
    ASSERT_NE(index_, nullptr) << "the test wheel could not be built";
  }

  static CodeInterpreterOptions Options() { return {.env_dir = (dir_->path() / "env").string()}; }

  // Goes the whole way of a tool call: the input is written as JSON, decoded by the tool, run, and
  // returned as the response's text. Python code that fails still gives an ordinary response, so
  // an error flag here fails the test.
  static std::string Run(ToolRegistry& registry, const PythonCodeInput& in,
                         const base::Ctx& ctx = base::Ctx::Background()) {
    auto tool = registry.Get(kPythonTool);
    EXPECT_NE(tool, nullptr);
    auto resp = tool->Run(ctx, ToolCall{.id = "c1", .name = kPythonTool, .input = base::ToJsonText(in)});
    EXPECT_TRUE(resp) << "the tool never fails the step";
    EXPECT_FALSE(resp->is_error) << resp->content;
    return resp ? resp->content : "";
  }
  static std::string Answer(const CodeInterpreterResponse& r) { return base::ToJsonText(r, {.escape_html = true}); }

  static inline testkit::ScopedEnv* no_proxy_ = nullptr;
  static inline testkit::ScopedEnv* no_pip_config_ = nullptr;
  static inline testkit::TempDir* dir_ = nullptr;
  static inline std::optional<std::string>* python_ = nullptr;
  static inline testkit::FakeServer* index_ = nullptr;
};

CodeInterpreterOutput Stdout(std::string s) { return {.type = "stdout", .data = std::move(s)}; }
CodeInterpreterOutput Stderr(std::string s) { return {.type = "stderr", .data = std::move(s)}; }

// In the system exit cases SystemExit is no subclass of Exception, so the wrapper's handler misses
// it, no report is written and the captured output is lost: even 'gone' is absent. The backslash
// case has length 15: three characters for a\b, three for each of the two triple quotes, and six
// for the spaces and non-ASCII signs.
TEST_F(CodeInterpreterTest, AnswersWithTheLastValueAndWhatWasPrinted) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so that the NUL case can carry its zero byte; its
    // length of 6 is given because the plain literal would end at x = 1.
    std::string code;
    CodeInterpreterResponse want;
  } cases[] = {
      {"last expression", "1+1", {.result = "2"}},
      {"print", "print(\"hello\")", {.output = {Stdout("hello\n")}}},
      {"name on the last line, as repr", "x = 'hi'\nx", {.result = "'hi'"}},
      {"assignment last", "x = 5", {}},
      {"last line None", "None", {}},
      {"exception: message only", "x = 1\nraise ValueError('bad <value>')", {.output = {Stderr("bad <value>\n")}}},
      {"syntax error", "def (", {.output = {Stderr("invalid syntax (<code>, line 1)\n")}}},
      {"print then value", "print('a')\n[1, 2]", {.result = "[1, 2]", .output = {Stdout("a\n")}}},
      {"system exit", "import sys\nprint('gone')\nsys.exit(3)", {}},
      {"system exit 0", "import sys\nsys.exit(0)", {}},
      // Evaluated once: a second evaluation would pop 2 after the run popped 3.
      {"last line acts once", "lst = [1, 2, 3]\nlst.pop()", {.result = "3"}},
      {"a multi-line last expression", "sum([\n  1,\n  2,\n])", {.result = "3"}},
      {"names the wrapper uses", "json = None\nsys = 'mine'\nio = 0\nast = 1\nprint('still')\nsys",
       {.result = "'mine'", .output = {Stdout("still\n")}}},
      {"functions see the code's globals", "def f():\n    return g() * 2\ndef g():\n    return 21\nf()",
       {.result = "42"}},
      {"backslashes, quotes, triple quotes, non-ASCII",
       "s = 'a\\\\b' + \"'''\" + '\"\"\"' + \" \u00fc \u20ac \U0001F600\"\nprint(s)\nlen(s)",
       {.result = "15", .output = {Stdout("a\\b'''\"\"\" \u00fc \u20ac \U0001F600\n")}}},
      {"CRLF line ends", "a = 1\r\nb = 2\r\na + b", {.result = "3"}},
      {"a NUL byte", std::string("x = 1\0", 6), {.output = {Stderr("source code string cannot contain null bytes\n")}}},
      {"writes to the real output", "import sys\nsys.__stdout__.write('raw\\n')\n7",
       {.result = "7", .output = {Stdout("raw")}}},  // the report had no output, so the plain output stands in
  };
  ToolRegistry registry;
  ASSERT_TRUE(RegisterCodeInterpreter(registry, Options()));
  for (const auto& c : cases) {
    EXPECT_EQ(Run(registry, {.code = c.code}), Answer(c.want)) << c.name;
  }
}

TEST(CodeInterpreterRefusalTest, RefusesEmptyCodeWithoutRunningAnything) {
  testkit::LogCapture logs;
  ToolRegistry registry;
  // The code check comes before the first log line and before python3 is looked for, so the search
  // path plays no part and the log stays empty.
  ASSERT_TRUE(RegisterCodeInterpreter(registry, {.search_path = "/nonexistent"}));
  auto resp = registry.Get(kPythonTool)->Run(base::Ctx::Background(),
                                             ToolCall{.id = "c", .name = kPythonTool, .input = R"({"code":""})"});
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->is_error);
  EXPECT_EQ(resp->content, "code is required");
  EXPECT_TRUE(logs.messages().empty());
}

// An environment left without pip (its making was cut short) is made again.
TEST_F(CodeInterpreterTest, RemakesAnEnvironmentLeftHalfMade) {
  testkit::TempDir fresh("half-env");
  auto system = base::FindProgram("python3", std::getenv("PATH"));
  ASSERT_TRUE(system);
  // --without-pip leaves python3 in place and pip3 missing, the same state as a making stopped
  // before its last step.
  auto half = base::RunProcess(base::Ctx::Background(),
                               {.args = {*system, "-m", "venv", "--without-pip", (fresh / "env").string()},
                                .limit = 120s});
  ASSERT_TRUE(half && half->Succeeded());
  ASSERT_TRUE(std::filesystem::exists(fresh / "env" / "bin" / "python3"));
  ASSERT_FALSE(std::filesystem::exists(fresh / "env" / "bin" / "pip3"));
  CodeInterpreterService service({.env_dir = (fresh / "env").string()});
  // Comparing with the environment's own path also rules out the fallback, in which Python answers
  // with the system's python3.
  EXPECT_EQ(service.Python(base::Ctx::Background()), (fresh / "env" / "bin" / "python3").string());
  EXPECT_TRUE(std::filesystem::exists(fresh / "env" / "bin" / "pip3"));
}

// True when the process is gone or has ended (a zombie not yet reaped).
// True when the `sleep` the code started with that pid is gone. A zombie has ended; so
// has a pid that now names another program, since on a busy machine with 32,768 pids a
// number comes round again within seconds.
bool Ended(const std::string& pid) {
  // The stat line holds the pid, the command in brackets and then the state, so the search text
  // finds the state letter right behind the bracket. A process that is gone has no such file,
  // which reads as empty.
  const std::string stat = ReadFile("/proc/" + pid + "/stat");
  if (stat.empty() || stat.find(") Z ") != std::string::npos) return true;
  // The arguments in cmdline are separated by NUL bytes. The length 6 keeps the one after sleep,
  // so a longer name that begins with sleep does not match.
  return !ReadFile("/proc/" + pid + "/cmdline").starts_with(std::string("sleep\0", 6));
}

// The run is killed at the limit together with what it started: `sleep` shares the
// output pipe, so the run could not have ended with it alive.
TEST_F(CodeInterpreterTest, TimeLimitKillsTheRunAndItsChildren) {
  const auto pid_file = dir_->path() / "sleep.pid";
  CodeInterpreterOptions options = Options();
  options.timeout = 1s;
  CodeInterpreterService service(options);
  auto resp = service.ExecutePython(base::Ctx::Background(),
                                    "import subprocess\n"
                                    "p = subprocess.Popen(['sleep', '600'])\n"
                                    "open('" + pid_file.string() + "', 'w').write(str(p.pid))\n"
                                    "p.wait()\n",
                                    {});
  // The kill comes before the wrapper writes its report, and nothing reached the error output, so
  // ReadRun has nothing to put in the answer.
  EXPECT_EQ(Answer(resp), "{}");
  // Under load the limit may pass before the child is started; when it was, it is gone.
  if (const std::string pid = ReadFile(pid_file); !pid.empty()) {
    EXPECT_TRUE(Ended(pid)) << "sleep still runs";
  }
}

TEST_F(CodeInterpreterTest, CancelledCallEndsTheRunAndItsChildren) {
  const auto fifo = dir_->path() / "started.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening without blocking returns before there is a writer, and an open reader in turn lets the
  // Python side open the pipe without waiting.
  const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);

  CodeInterpreterOptions options = Options();
  options.timeout = std::chrono::hours(1);  // only the cancel can end it in time
  CodeInterpreterService service(options);
  auto [ctx, cancel] = base::WithCancel(base::Ctx::Background());
  // A value the call must overwrite: the answer {} at the end then shows that it really returned.
  CodeInterpreterResponse resp{.result = "unset"};
  std::thread run([&, ctx = ctx] {
    resp = service.ExecutePython(ctx,
                                 "import subprocess, time\n"
                                 "p = subprocess.Popen(['sleep', '3600'])\n"
                                 "open('" + fifo.string() + "', 'w').write(str(p.pid))\n"
                                 "time.sleep(3600)\n",
                                 {});
  });
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  // Waits for the pid, at most 120 seconds, so that the cancel meets a run that has started its
  // sleep. An EXPECT, not an ASSERT: returning here would destroy a thread not yet joined, which
  // ends the program.
  EXPECT_EQ(poll(&p, 1, 120'000), 1) << "python never started";
  cancel();
  run.join();
  char buf[32] = {};
  // The pid is still in the pipe after the writer's end, because fd was open all the while.
  const ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  EXPECT_EQ(Answer(resp), "{}");
  ASSERT_GT(n, 0);
  EXPECT_TRUE(Ended(std::string(buf, static_cast<std::size_t>(n)))) << "sleep still runs";
}

TEST_F(CodeInterpreterTest, InstallsPackagesFromTheIndex) {
  testkit::LogCapture logs;
  ToolRegistry registry;
  ASSERT_TRUE(RegisterCodeInterpreter(registry, Options()));
  // The blank name is skipped by the service yet counted in the log, hence 2 packages and one
  // install line. The 32 chars are 16 for the import, 1 for the line break and 15 for
  // peltodemo.VALUE.
  EXPECT_EQ(Run(registry, {.code = "import peltodemo\npeltodemo.VALUE", .packages = {" ", "peltodemo"}}),
            R"({"result":"42"})");
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "🐍 Executing Python code (32 chars, 2 packages)",
                                 "📦 Installing package: peltodemo",
                                 "✅ Python execution complete (result: true, outputs: 0, files: 0)",
                             }));
}

TEST_F(CodeInterpreterTest, FailedInstallsAreLoggedAndTheCodeRuns) {
  struct Case {
    const char* name;
    std::string package;
    std::string logged;
    base::Duration install_timeout;
  } cases[] = {
      {"missing package", "nosuchpackage", "⚠️  Failed to install nosuchpackage: pip: exit status 1 (continuing anyway)",
       120s},
      {"stalling index", "stalling", "⚠️  Failed to install stalling: pip: context deadline exceeded (continuing anyway)",
       2s},
      {"an option, not a package", "--index-url=http://127.0.0.1:9/simple/",
       "⚠️  Failed to install --index-url=http://127.0.0.1:9/simple/: a package name cannot begin with \"-\" "
       "(continuing anyway)",
       120s},
  };
  for (const auto& c : cases) {
    testkit::LogCapture logs;
    // pip's scratch folders go to the temporary folder; an install cut short must not leave
    // them there.
    testkit::TempDir tmp("pip-tmp");
    // The child processes inherit TMPDIR, so pip's folders land in tmp. Declared after tmp, the
    // variable's guard ends before the folder's does.
    testkit::ScopedEnv tmpdir("TMPDIR", tmp.string());
    CodeInterpreterOptions options = Options();
    options.install_timeout = c.install_timeout;
    CodeInterpreterService service(options);
    EXPECT_EQ(Answer(service.ExecutePython(base::Ctx::Background(), "1+1", {c.package})), R"({"result":"2"})")
        << c.name;
    EXPECT_THAT(logs.messages(), Contains(c.logged)) << c.name;
    std::vector<std::string> left;
    // Whatever is left here is what pip did not clean up; the service stops it with SIGINT and a
    // grace time so that it can.
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) left.push_back(e.path().filename().string());
    EXPECT_THAT(left, ::testing::IsEmpty()) << c.name;
  }
}

TEST(CodeInterpreterNoPythonTest, WithoutPython3TheAnswerIsEmpty) {
  testkit::TempDir fresh("no-python");
  testkit::LogCapture logs;
  ToolRegistry registry;
  // The search path is an empty folder, so python3 is not found even on a machine that has it.
  ASSERT_TRUE(RegisterCodeInterpreter(registry, {.search_path = fresh.string(), .env_dir = (fresh / "env").string()}));
  auto resp = registry.Get(kPythonTool)->Run(
      base::Ctx::Background(),
      ToolCall{.id = "c", .name = kPythonTool, .input = R"({"code":"1+1","packages":["peltodemo"]})"});
  ASSERT_TRUE(resp);
  EXPECT_FALSE(resp->is_error);
  EXPECT_EQ(resp->content, "{}");
  EXPECT_THAT(logs.messages(), Contains("⚠️  Failed to install peltodemo: python3 not found (continuing anyway)"));
  EXPECT_THAT(logs.messages(), Contains("✅ Python execution complete (result: false, outputs: 0, files: 0)"));
  // Python gives up before it touches env_dir.
  EXPECT_FALSE(std::filesystem::exists(fresh / "env"));
}

// A report is read only between its markers; without one, plain output stands in.
TEST(ReadRunTest, FollowsTheThreeRules) {
  struct Case {
    const char* name;
    std::string out, err;
    bool failed;
    // The exact JSON answer. In the end before start case the end marker is at 0 and the start
    // marker at 15, so no report is read, and the trimmed text before the start marker stands in.
    // A report that is broken or has a wrong type takes the same way: with early before it that
    // text is the answer, with nothing before it the answer is {}.
    std::string want;
  } cases[] = {
      {"report", "__RESULT_START__\n{\"result\": \"2\", \"stdout\": \"a\", \"stderr\": \"b\"}\n__RESULT_END__\n", "",
       false, R"({"result":"2","output":[{"type":"stdout","data":"a"},{"type":"stderr","data":"b"}]})"},
      {"surrogate pair", "__RESULT_START__\n{\"result\": null, \"stdout\": \"\\ud83d\\ude00\", \"stderr\": \"\"}\n__RESULT_END__", "",
       false, "{\"output\":[{\"type\":\"stdout\",\"data\":\"\U0001F600\"}]}"},
      {"result None", "__RESULT_START__\n{\"result\": \"None\"}\n__RESULT_END__", "", false, "{}"},
      {"failed run adds its error output", "__RESULT_START__\n{\"result\": \"1\"}\n__RESULT_END__", "Traceback\n",
       true, R"({"result":"1","output":[{"type":"stderr","data":"Traceback\n"}]})"},
      {"error output of a clean run is dropped", "", "warning\n", false, "{}"},
      {"text before the marker", "  early\n__RESULT_START__\n{broken\n__RESULT_END__", "", false,
       R"({"output":[{"type":"stdout","data":"early"}]})"},
      {"no marker: whole output as it is", " raw \n", "", false, R"({"output":[{"type":"stdout","data":" raw \n"}]})"},
      {"end before start", "__RESULT_END__\n__RESULT_START__\n{\"result\": \"1\"}", "", false,
       R"({"output":[{"type":"stdout","data":"__RESULT_END__"}]})"},
      {"result of the wrong type", "__RESULT_START__\n{\"result\": 5}\n__RESULT_END__", "", false, "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base::ToJsonText(ReadRun(c.out, c.err, c.failed), {.escape_html = true}), c.want) << c.name;
  }
}

TEST(CodeInterpreterInfoTest, MatchesTheCatalogue) {
  struct Case {
    const char* name;
    const char* description;
    const char* parameters;
    std::vector<std::string> required;
    bool parallel;
  } cases[] = {
      {kPythonTool,
       "Execute Python code. Use this to run Python scripts, perform calculations, data analysis, or generate files.",
       R"({"code":{"type":"string"},"packages":{"items":{"type":"string"},"type":"array"}})", {"code", "packages"},
       false},
      {kCalculatorTool,
       "Perform mathematical calculations. Supports: +, -, *, /, sqrt(), sin(), cos(), tan(), pow(), pi, e",
       R"({"expression":{"type":"string"}})", {"expression"}, true},
  };
  ToolRegistry registry;
  // Registering starts no process: the environment is made on the first run, so this test needs no
  // python3.
  ASSERT_TRUE(RegisterCodeInterpreter(registry));
  ASSERT_TRUE(RegisterCalculator(registry));
  EXPECT_EQ(registry.GetAll().size(), std::size(cases));
  for (const auto& c : cases) {
    auto tool = registry.Get(c.name);
    ASSERT_NE(tool, nullptr) << c.name;
    ToolInfo info = tool->Info();
    EXPECT_EQ(info.description, c.description);
    EXPECT_EQ(info.parallel, c.parallel) << c.name;
    EXPECT_EQ(base::Dump(base::ToJson(info.parameters)), c.parameters) << c.name;
    ASSERT_TRUE(info.required) << c.name;
    EXPECT_EQ(*info.required, c.required) << c.name;
  }
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::codeinterpreter
