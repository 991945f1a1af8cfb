/*
 * Tests the local file tools and the page's service against real files in a temporary folder, from
 * the registry or the binder down to the disk and the shell. The fixture lays out a few known
 * files, and its In and Out translate between the folder's path and the letter D, so whole answers
 * can be compared as text. One test runs the tools as a model would, one checks their descriptions
 * and schemas, and two call the page's methods through a Binder. The tables are ordered scripts:
 * some rows need files that earlier rows wrote, renamed or edited, so they can't be shuffled
 * freely.
 */
#include "orvane/tools/builtin/localsystem/local_system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/process.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin::localsystem {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Creates the parent folders first, because an ofstream does not. Binary mode keeps the bytes as
// given, which the sizes in the expected answers rely on. The temporary stream closes at the end
// of its statement, so the text is in the file when Write returns.
void Write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string Replace(std::string text, std::string_view from, std::string_view to) {
  // The next search starts behind the inserted text, so a replacement that itself contains `from`
  // is not replaced again. In needs this: the folder's path may hold a capital D, and rescanning
  // it would grow the text without end. `from` must not be empty, as an empty text is found at
  // every position.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The temporary folder reads as "D" and every time as "T", so answers compare exactly.
class LocalSystemTest : public ::testing::Test {
 protected:
  // Runs before each test, so none depends on what another one moved or edited. The sizes come
  // back in the answers: a.txt has 5 bytes and b.html 8.
  void SetUp() override {
    Write(dir_ / "docs/a.txt", "hello");
    Write(dir_ / "docs/b.html", "<b>&</b>");
    std::string lines;
    // The newline goes before each line but the first, so the file ends without one and counts 500
    // lines. Its size is 9*6 + 90*7 + 401*8 = 3892 characters plus 499 newlines, the 4391 expected
    // as totalCharCount; the first 200 lines give 1492 + 199 = 1691.
    for (int i = 1; i <= 500; ++i) lines += fmt::format("{}line {}", i == 1 ? "" : "\n", i);
    Write(dir_ / "long.txt", lines);
    Write(dir_ / "move/1.txt", "1");
  }
  // Replaces every capital D, not just one at the start of a path, so an input in the tables must
  // hold no other capital D. That is why the keywords and patterns there do without one.
  std::string In(std::string_view text) const { return Replace(std::string(text), "D", dir_.string()); }
  // The reverse of In for answers, errors and log lines. A time matches with or without a fraction
  // of up to nine digits, and with either Z or a numeric offset, so the result does not hang on
  // the machine's time zone.
  std::string Out(std::string text) const {
    static const std::regex time(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?(Z|[+-]\d\d:\d\d))");
    return std::regex_replace(Replace(std::move(text), dir_.string(), "D"), time, "T");
  }

  testkit::TempDir dir_{"localsystem"};
};

// Rows share one folder and one registry. The listing and the search for A.T must come before the
// rename that turns a.txt into c.txt. The rows also fix two kinds of failure: bad input or a
// failed read or write gives plain text with the error flag, while a failed rename or move gives
// the usual JSON with success false and no flag.
TEST_F(LocalSystemTest, ToolsAnswerTheModel) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterLocalSystem(registry));
  // Exact is for answers short enough to spell out. Prefix and contains serve long file contents,
  // a decoder's own wording, and rows where only a few fields matter, such as the resolved loc.
  enum Match { kExact, kPrefix, kContains };
  struct Case {
    const char* name;
    const char* tool;
    const char* input;  // "D" stands for the test's folder
    Match match;
    std::string want;
    bool is_error;
  } cases[] = {
      {"list a missing folder", "listLocalFiles", R"({"path":"D/nope"})", kExact,
       "failed to read directory: open D/nope: No such file or directory", true},
      {"list without a path", "listLocalFiles", "{}", kExact, "path is required", true},
      {"list", "listLocalFiles", R"({"path":"D/docs"})", kExact,
       R"({"listResults":[{"name":"a.txt","path":"D/docs/a.txt","size":5,"type":"file","isDirectory":false,)"
       R"("contentType":"text/plain","createdTime":"T","modifiedTime":"T","lastAccessTime":"T"},)"
       R"({"name":"b.html","path":"D/docs/b.html","size":8,"type":"file","isDirectory":false,)"
       R"("contentType":"text/html","createdTime":"T","modifiedTime":"T","lastAccessTime":"T"}]})",
       false},
      {"read 500 lines without loc: the first 200", "readLocalFile", R"({"path":"D/long.txt"})", kContains,
       R"(line 199\nline 200","filename":"long.txt","fileType":"text/plain","charCount":1691,"lineCount":200,)"
       R"("totalCharCount":4391,"totalLineCount":500,"loc":[1,200])",
       false},
      {"read with one number", "readLocalFile", R"({"path":"D/long.txt","loc":[5]})", kContains,
       R"("lineCount":200,"totalCharCount":4391,"totalLineCount":500,"loc":[1,200])", false},
      {"read with [0, 0]", "readLocalFile", R"({"path":"D/long.txt","loc":[0,0]})", kContains,
       R"("loc":[1,200])", false},
      {"read lines 10 to 20", "readLocalFile", R"({"path":"D/long.txt","loc":[10,20,99]})", kPrefix,
       R"({"fileContent":{"content":"line 10\nline 11\nline 12\nline 13\nline 14\nline 15\nline 16\nline 17\n)"
       R"(line 18\nline 19\nline 20","filename")",
       false},
      {"HTML characters escaped", "readLocalFile", R"({"path":"D/docs/b.html"})", kExact,
       R"({"fileContent":{"content":"\u003cb\u003e\u0026\u003c/b\u003e","filename":"b.html","fileType":"text/html",)"
       R"("charCount":8,"lineCount":1,"totalCharCount":8,"totalLineCount":1,"loc":[1,1],"createdTime":"T","modifiedTime":"T"}})",
       false},
      {"read a missing file", "readLocalFile", R"({"path":"D/none.txt"})", kExact,
       "failed to read file: open D/none.txt: No such file or directory", true},
      {"input that does not decode", "readLocalFile", R"({"path":5})", kPrefix, "invalid parameters: ", true},
      {"search finding nothing", "searchLocalFiles", R"({"keywords":"zzz","directory":"D"})", kExact,
       R"({"searchResults":null})", false},
      {"search", "searchLocalFiles", R"({"keywords":"A.T","directory":"D"})", kPrefix,
       R"({"searchResults":[{"name":"a.txt","path":"D/docs/a.txt")", false},
      {"search without keywords", "searchLocalFiles", R"({"directory":"D"})", kExact, "keywords is required", true},
      {"write into new folders", "writeLocalFile", R"({"path":"D/new/deep/f.txt","content":"x"})", kExact,
       R"({"path":"D/new/deep/f.txt","success":true,"message":"File written successfully"})", false},
      {"write failure is the bare system error", "writeLocalFile", R"({"path":"D/docs","content":"x"})", kExact,
       "open D/docs: Is a directory", true},
      {"write without a path", "writeLocalFile", R"({"content":"x"})", kExact, "path is required", true},
      {"rename a missing file: no error flag", "renameLocalFile", R"({"path":"D/gone.txt","newName":"x.txt"})", kExact,
       R"({"oldPath":"D/gone.txt","newPath":"","success":false,"error":"rename D/gone.txt D/x.txt: No such file or directory"})",
       false},
      {"rename", "renameLocalFile", R"({"path":"D/docs/a.txt","newName":"c.txt"})", kExact,
       R"({"oldPath":"D/docs/a.txt","newPath":"D/docs/c.txt","success":true})", false},
      {"rename without a new name", "renameLocalFile", R"({"path":"D/docs/c.txt"})", kExact,
       "path and newName are required", true},
      {"move nothing", "moveLocalFiles", R"({"items":[]})", kExact, "items is required", true},
      {"move 1 of 2", "moveLocalFiles",
       R"({"items":[{"oldPath":"D/move/1.txt","newPath":"D/moved/1.txt"},{"oldPath":"D/move/2.txt","newPath":"D/moved/2.txt"}]})",
       kExact,
       R"({"results":[{"sourcePath":"D/move/1.txt","newPath":"D/moved/1.txt","success":true},)"
       R"({"sourcePath":"D/move/2.txt","success":false,"error":"failed to move file: rename D/move/2.txt D/moved/2.txt: )"
       R"(No such file or directory"}],"successCount":1,"totalCount":2})",
       false},
  };
  // Capturing starts after the registration, so the list compared at the end holds only what the
  // tool runs log.
  testkit::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The registry knows a tool by its prefixed name, while the ToolCall below carries the bare
    // one; the run works because the tool has already been looked up.
    auto tool = registry.Get(std::string("tolv-local-system__") + c.tool);
    ASSERT_NE(tool, nullptr);
    auto r = tool->Run(base::Ctx::Background(), ToolCall{.id = "1", .name = c.tool, .input = In(c.input)});
    ASSERT_TRUE(r) << r.error().message();  // a failure reaches the model, never the agent
    EXPECT_EQ(r->is_error, c.is_error);
    // Holds for error answers too: only is_error tells them apart from a success.
    EXPECT_EQ(r->type, "text");
    const std::string got = Out(r->content);
    switch (c.match) {
      case kExact:
        EXPECT_EQ(got, c.want);
        break;
      case kPrefix:
        EXPECT_THAT(got, StartsWith(c.want));
        break;
      case kContains:
        EXPECT_THAT(got, HasSubstr(c.want));
        break;
    }
  }
  std::vector<std::string> lines;
  for (const auto& m : log.messages()) lines.push_back(Out(m));
  // Twelve lines for the twelve rows without the error flag; a row that ends in an error logs
  // nothing. The missing file's rename is among them, with an empty new path. The read lines show
  // the range as asked for, not as resolved: [0,0] logs 0-0 although its answer says [1,200], and
  // the single number [5] has already become 0-200.
  EXPECT_THAT(lines, ElementsAre("📁 Listed 2 items in: D/docs", "📄 Read file: D/long.txt (lines 0-200)",
                                 "📄 Read file: D/long.txt (lines 0-200)", "📄 Read file: D/long.txt (lines 0-0)",
                                 "📄 Read file: D/long.txt (lines 10-20)", "📄 Read file: D/docs/b.html (lines 0-200)",
                                 "🔍 Found 0 files matching: zzz", "🔍 Found 1 files matching: A.T",
                                 "✏️  Wrote file: D/new/deep/f.txt", "📝 Renamed: D/gone.txt -> ",
                                 "📝 Renamed: D/docs/a.txt -> D/docs/c.txt", "📦 Moved 1/2 files"));
}

// Pins what the model is told about each tool. A changed word in a description or a renamed
// parameter fails here and has to be changed in both places.
TEST_F(LocalSystemTest, InfoMatchesTheCatalogue) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterLocalSystem(registry));
  const Json str = {{"type", "string"}};
  struct Row {
    const char* name;
    const char* description;
    std::map<std::string, Json> parameters;
    std::vector<std::string> required;
    bool parallel;
  } rows[] = {
      {"tolv-local-system__listLocalFiles",
       "List files and folders in a specified directory. Returns a JSON array of file/folder information.",
       {{"path", str}}, {"path"}, true},
      {"tolv-local-system__readLocalFile",
       "Read the content of a specific file. Returns the file content with metadata.",
       {{"path", str}, {"loc", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}, {"path"}, true},
      {"tolv-local-system__searchLocalFiles",
       "Search for files within a directory based on keywords. Returns matching files.",
       {{"keywords", str}, {"directory", str}}, {"keywords"}, true},
      {"tolv-local-system__writeLocalFile", "Write content to a specific file. Creates the file if it doesn't exist.",
       {{"path", str}, {"content", str}}, {"path", "content"}, false},
      {"tolv-local-system__renameLocalFile", "Rename a file or folder in its current location.",
       {{"path", str}, {"newName", str}}, {"path", "newName"}, false},
      {"tolv-local-system__moveLocalFiles", "Move or rename multiple files/directories.",
       {{"items", {{"type", "array"},
                   {"items", {{"type", "object"},
                              {"properties", {{"oldPath", str}, {"newPath", str}}},
                              {"required", {"oldPath", "newPath"}}}}}}},
       {"items"}, false},
  };
  std::vector<std::string> names;
  for (const auto& t : registry.GetAll()) names.push_back(t->Info().name);
  // The rows look tools up by name and would miss an extra one, so the total is checked
  // separately.
  EXPECT_EQ(names.size(), 6u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto tool = registry.Get(row.name);
    ASSERT_NE(tool, nullptr);
    ToolInfo info = tool->Info();
    EXPECT_EQ(info.name, row.name);
    EXPECT_EQ(info.description, row.description);
    // Key order inside a property's schema carries no meaning.
    EXPECT_EQ(nlohmann::json::parse(base::Dump(base::ToJson(info.parameters))),
              nlohmann::json::parse(base::Dump(base::ToJson(row.parameters))));
    // Compared as a vector, so the order of the required names counts here, unlike the key order
    // in the schemas above.
    EXPECT_EQ(info.required, row.required);
    // True for the three tools that only read (list, read, search) and false for the three that
    // change the disk (write, rename, move).
    EXPECT_EQ(info.parallel, row.parallel);
    EXPECT_TRUE(registry.IsEnabled(row.name));
  }

  // A second registration puts fresh tools in their places.
  auto first = registry.Get("tolv-local-system__listLocalFiles");
  // The same name must now give a different object, and the total must stay at six: the tools are
  // replaced, neither refused as duplicates nor added beside the old ones.
  ASSERT_TRUE(RegisterLocalSystem(registry));
  EXPECT_NE(registry.Get("tolv-local-system__listLocalFiles"), first);
  EXPECT_EQ(registry.GetAll().size(), 6u);
}

TEST_F(LocalSystemTest, PageMethodsByNumber) {
  // The order of declaration matters: locals are destroyed in reverse, so the binder goes first,
  // then the wrapper, and last the Service, which must outlive the wrapper.
  localfs::Service fs_service;
  LocalSystemService svc(&fs_service);
  binder::Binder b;
  BindLocalSystemService(b, &svc);
  // One for each public method of LocalSystemService that answers the page; the service() accessor
  // is not bound. The table below calls each of the 13 at least once.
  ASSERT_EQ(b.Methods().size(), 13u);
  // Calls a method by the number derived from its full name, with the arguments as a JSON array in
  // parameter order. Both outcomes become one string, so a table row can expect a result or an
  // error alike. The parse is not checked, so `args` must be valid JSON once In has put the path
  // in.
  auto call = [&](const std::string& method, std::string args) -> std::string {
    auto r = b.Call(base::Ctx::Background(), binder::MethodId(std::string(kServiceName) + "." + method),
                    *base::ParseJson(In(args)));
    return r ? Out(base::Dump(*r)) : "error: " + Out(r.error().message());
  };
  struct Case {
    const char* method;
    const char* args;
    std::string want;  // "error: <text>" when the call fails
  } cases[] = {
      {"ListLocalFiles", R"(["D/nope"])", "error: failed to read directory: open D/nope: No such file or directory"},
      {"ReadLocalFile", R"(["D/docs/a.txt",[0,0]])",
       R"({"fileContent":{"content":"hello","filename":"a.txt","fileType":"text/plain","charCount":5,"lineCount":1,)"
       R"("totalCharCount":5,"totalLineCount":1,"loc":[1,1],"createdTime":"T","modifiedTime":"T"}})"},
      {"ReadLocalFile", R"(["D/none",[0,0]])", "error: failed to read file: open D/none: No such file or directory"},
      {"ReadLocalFiles", R"([["D/none"]])",
       R"({"filesContent":[{"content":"","filename":"none","fileType":"","charCount":0,"lineCount":0,"totalCharCount":0,)"
       R"("totalLineCount":0,"loc":[0,0],"createdTime":"T","modifiedTime":"T"}]})"},
      {"SearchLocalFiles", R"(["zzz","D"])", R"({"searchResults":null})"},
      {"WriteLocalFile", R"(["D/docs","x"])", "error: open D/docs: Is a directory"},
      {"WriteLocalFile", R"(["D/w.txt","x"])", R"({"path":"D/w.txt","success":true,"message":"File written successfully"})"},
      {"RenameLocalFile", R"(["D/gone","x"])",
       R"({"oldPath":"D/gone","newPath":"","success":false,"error":"rename D/gone D/x: No such file or directory"})"},
      {"MoveLocalFiles", R"([[{"oldPath":"D/w.txt","newPath":"D/m/w.txt"}]])",
       R"({"results":[{"sourcePath":"D/w.txt","newPath":"D/m/w.txt","success":true}],"successCount":1,"totalCount":1})"},
      {"EditLocalFile", R"(["D/docs/a.txt","hello","bye",false])",
       R"j({"message":"Successfully replaced 1 occurrence(s)","result":{"success":true,"replacements":1}})j"},
      {"EditLocalFile", R"(["D/docs/a.txt","hello","bye",true])",
       R"({"message":"Failed to edit file: old_string not found in file","result":{"success":false,"replacements":0,)"
       R"("error":"old_string not found in file"}})"},
      {"RunCommand", R"(["echo hi; exit 3","",false,0])",
       R"({"message":"Command executed successfully","result":{"success":false,"output":"hi\n","stdout":"hi\n",)"
       R"("exit_code":3,"error":"exit status 3"}})"},
      {"GetCommandOutput", R"(["shell_1",""])",
       R"({"message":"Failed to get command output: shell command not found","result":{"success":false,"output":"",)"
       R"("stdout":"","stderr":"","running":false,"error":"shell command not found"}})"},
      {"KillCommand", R"(["shell_1"])",
       R"({"message":"Failed to kill command: shell command not found","result":{"success":false,"error":"shell command not found"}})"},
      {"GrepContent", R"([{"pattern":"BYE","path":"D/docs","-i":true,"-n":true}])",
       R"({"message":"Found 1 matches","result":{"success":true,"matches":["D/docs/a.txt:1:bye"],"total_matches":1}})"},
      {"GlobFiles", R"(["*.txt","D/docs"])",
       R"({"message":"Found 1 files","result":{"success":true,"files":["D/docs/a.txt"],"total_files":1}})"},
      {"GlobFiles", R"(["[x","D"])",
       R"({"message":"Failed to glob files: failed to glob files: syntax error in pattern","result":{"success":false,)"
       R"("files":null,"total_files":0}})"},
  };
  // Rows build on each other: w.txt is written and then moved, the first edit turns hello into
  // bye, so the second finds no hello, and the grep for BYE ignoring case finds that bye. A
  // missing file fails ReadLocalFile but only leaves an entry with zero counts in ReadLocalFiles.
  // For `exit 3` the message still speaks of success; the exit code and error are in the result.
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.args), c.want) << c.method << " " << c.args;

  // A background command outlives the call that started it, under the service's own id.
  auto started = base::ParseJson(call("RunCommand", R"(["sleep 30","",true,0])"));
  ASSERT_TRUE(started);
  const std::string id = (*started)["result"]["shell_id"];
  EXPECT_EQ((*started)["message"], "Command started in background with shell ID: " + id);
  EXPECT_EQ(call("GetCommandOutput", fmt::format(R"(["{}",""])", id)),
            R"({"message":"Command is still running","result":{"success":true,"output":"","stdout":"","stderr":"","running":true}})");
  // Asks the Service directly with the id the page received, which shows that the wrapper passes
  // the id on unchanged.
  EXPECT_FALSE(fs_service.GetCommandOutput(base::Ctx::Background(), {.shell_id = id}).error);
  // Also cleans up: without the kill the sleep could run on for up to 30 seconds.
  EXPECT_EQ(call("KillCommand", fmt::format(R"(["{}"])", id)),
            R"({"message":"Command killed successfully","result":{"success":true}})");
}

// A command the page runs in the foreground ends when the page's call does, and its
// captured output stops growing at the process helper's limit.
TEST_F(LocalSystemTest, PageCommandsEndWithTheCall) {
  localfs::Service fs_service;
  LocalSystemService svc(&fs_service);
  binder::Binder b;
  BindLocalSystemService(b, &svc);
  // The command first pours out 50 million bytes to press on the output limit, then sleeps far
  // beyond the 200 ms deadline. Its own timeout argument is 0, so the test relies on the call's
  // context to end it.
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(200));
  auto r = b.Call(ctx, binder::MethodId(std::string(kServiceName) + ".RunCommand"),
                  *base::ParseJson(R"(["yes | head -c 50000000; sleep 30","",false,0])"));
  // The call itself succeeds even though its deadline passed; the expiry is reported inside the
  // result.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["result"]["error"], "context deadline exceeded");
  // The shell's convention for death by a signal: 128 + 9 = 137 for SIGKILL.
  EXPECT_EQ((*r)["result"]["exit_code"], 128 + SIGKILL);
  const std::string output = (*r)["result"]["output"];
  // The check allows 100 bytes above the limit, so it tests that the capture is bounded, not its
  // exact length.
  EXPECT_LE(output.size(), base::kMaxCapturedOutput + 100);
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin::localsystem
