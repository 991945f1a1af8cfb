/*
 * Checks built-in tool registration from the outside: which tools end up in a registry, what is
 * logged and in what order, and what a failing group leaves behind. The tests with real groups go
 * through RegisterAllWithDB and compare against two shared lists, the tool identifiers and the log
 * lines of a full run. The failure tests pass stub groups to RegisterAllWithGroups instead, so
 * that a chosen group can break on demand. Each test gets its own temporary database from the
 * fixture and makes its own registry, so no state passes from one test to the next.
 */
#include "orvane/tools/builtin/register.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "builtin/settings.h"
#include "database/service.h"
#include "orvane/tools/builtin/memory/memory_search.h"
#include "testkit/capture_sink.h"
#include "testkit/temp_dir.h"

namespace pelto::orvane::tools::builtin {
namespace {

using ::testing::Contains;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// The 35 identifiers in the order the run registers them.
const std::vector<std::string> kCatalogue = {
    "tolv-web-browsing__search", "tolv-web-browsing__crawlSinglePage", "tolv-web-browsing__crawlMultiPages",
    "tolv-local-system__listLocalFiles", "tolv-local-system__readLocalFile", "tolv-local-system__searchLocalFiles",
    "tolv-local-system__writeLocalFile", "tolv-local-system__renameLocalFile", "tolv-local-system__moveLocalFiles",
    "tolv-image-designer__text2image", "tolv-code-interpreter__python", "calculator", "office-word__create",
    "office-word__update", "office-word__read", "office-excel__create", "office-excel__update", "office-excel__read",
    "office-powerpoint__create", "office-powerpoint__update", "office-powerpoint__read", "postgres_attach",
    "postgres_query", "postgres_execute", "postgres_list_tables", "postgres_describe", "postgres_detach",
    "mysql_attach", "mysql_query", "mysql_execute", "mysql_list_tables", "mysql_describe", "mysql_detach",
    "tolv-image-describe__getImageDescription", "tolv-video-describe__getVideoTranscription"};

// The log of a full run with a database, which tests slice and patch by position: 0 is the opening
// line, 1 to 6 the groups up to office, 7 PostgreSQL, 8 MySQL, 9 and 10 the describe tools. Adding
// or moving a line means adjusting those positions too.
const std::vector<std::string> kLines = {
    "Registering builtin tools (qorb)...",
    "✅ Registered: tolv-web-browsing (search, crawlSinglePage, crawlMultiPages)",
    "✅ Registered: tolv-local-system (list, read, search, write, rename, move)",
    "✅ Registered: tolv-image-designer (text2image)",
    "✅ Registered: tolv-code-interpreter (python)",
    "✅ Registered: calculator",
    "✅ Registered: office-word, office-excel, office-powerpoint (create, update, read)",
    "✅ Registered: postgres_attach, postgres_query, postgres_execute, postgres_list_tables, postgres_describe, "
    "postgres_detach",
    "✅ Registered: mysql_attach, mysql_query, mysql_execute, mysql_list_tables, mysql_describe, mysql_detach",
    "✅ Registered: tolv-image-describe (getImageDescription)",
    "✅ Registered: tolv-video-describe (getVideoTranscription)"};

// Lets search_memory be registered without a memory store; the tests read the tool's description
// and never run a search, so empty answers are enough.
class NoMemories final : public memory::MemorySearcher {
 public:
  base::Result<std::vector<memory::MemorySearchResult>> SemanticSearch(const base::Ctx&, const std::string&,
                                                                       int) override {
    return std::vector<memory::MemorySearchResult>{};
  }
  base::Result<std::vector<memory::MemorySearchResult>> SemanticSearchByCategory(const base::Ctx&,
                                                                                 const std::string&,
                                                                                 const std::string&, int) override {
    return std::vector<memory::MemorySearchResult>{};
  }
};

// Keeps the order GetAll gives. The callers compare with a sorted list, so they also rely on the
// registry listing its tools by name and not by time of registration.
std::vector<std::string> Names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& t : registry.GetAll()) out.push_back(t->Info().name);
  return out;
}

class RegisterTest : public ::testing::Test {
 protected:
  // If opening fails, ASSERT_TRUE leaves with db_ still null; the test body is then skipped, but
  // TearDown still runs, hence its null check.
  void SetUp() override {
    auto db = database::Service::Open((dir_.path() / "tools.db").string());
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    if (db_) (void)db_->Close();
  }
  // Uses EXPECT and not ASSERT because gtest's fatal checks only work in functions returning void.
  // A missing tool or a failed call marks the test as failed and yields an empty response, so the
  // caller's own checks can go on.
  ToolResponse Run(ToolRegistry& registry, const std::string& name, const std::string& input) {
    auto tool = registry.Get(name);
    EXPECT_NE(tool, nullptr) << name;
    if (tool == nullptr) return {};
    auto r = tool->Run(base::Ctx::Background(), ToolCall{.id = "c1", .name = name, .input = input});
    EXPECT_TRUE(r) << name;
    return r ? *r : ToolResponse{};
  }

  // Declared before db_ so that it is destroyed after it: the directory must outlast the database
  // file that is open inside it.
  testkit::TempDir dir_;
  std::unique_ptr<database::Service> db_;
  // No search keys and no placeholder origin, whatever the machine's settings file says.
  const std::shared_ptr<const pelto::builtin::Settings> settings_ = std::make_shared<const pelto::builtin::Settings>();
};

TEST_F(RegisterTest, CatalogueMatchesGolden) {
  ToolRegistry registry;
  testkit::LogCapture log;
  ASSERT_TRUE(RegisterAllWithDB(registry, db_->DB(), settings_));
  // The run does not include search_memory, so it is added here to bring the golden file to 36
  // entries. The log check that follows also shows that this registration writes no line of its
  // own.
  ASSERT_TRUE(memory::RegisterMemorySearch(registry, std::make_shared<NoMemories>()));
  EXPECT_THAT(log.messages(), ElementsAreArray(kLines));

  std::vector<std::string> ids = kCatalogue;
  ids.push_back("search_memory");
  base::Json catalogue = base::Json::array();
  for (const auto& id : ids) {
    auto tool = registry.Get(id);
    ASSERT_NE(tool, nullptr) << id;
    ASSERT_TRUE(registry.IsEnabled(id)) << id;
    catalogue.push_back(base::ToJson(tool->Info()));
  }
  // The loop above finds missing tools only; the count finds a tool that was registered but is not
  // in the list.
  EXPECT_EQ(registry.GetAll().size(), ids.size());
  // The comparison is byte for byte, so the indentation of two and the final newline belong to the
  // golden format. A golden file that cannot be opened reads as empty text and fails the test as
  // well.
  const std::string actual = catalogue.dump(2) + "\n";
  std::ifstream in(std::string(PELTO_TESTDATA_DIR) + "/catalogue.json");
  std::stringstream golden;
  golden << in.rdbuf();
  EXPECT_EQ(actual, golden.str()) << "testdata/catalogue.json differs; the catalogue now reads:\n" << actual;
}

TEST_F(RegisterTest, WithoutDatabaseDescribeToolsAreSkipped) {
  ToolRegistry registry;
  testkit::LogCapture log;
  ASSERT_TRUE(RegisterAllWithDB(registry, nullptr, settings_));
  EXPECT_EQ(registry.GetAll().size(), 33u);
  EXPECT_EQ(registry.Get("tolv-image-describe__getImageDescription"), nullptr);
  EXPECT_EQ(registry.Get("tolv-video-describe__getVideoTranscription"), nullptr);
  // Drops the two describe lines and puts the skip warnings in their place, so the log still has
  // 11 lines: 9 kept and 2 new.
  std::vector<std::string> lines(kLines.begin(), kLines.end() - 2);
  lines.push_back("⚠️  Skipped: tolv-image-describe (no database connection)");
  lines.push_back("⚠️  Skipped: tolv-video-describe (no database connection)");
  EXPECT_THAT(log.messages(), ElementsAreArray(lines));
}

// Every group registers one stub tool named after itself; one is made to fail after it.
struct Stubbed {
  BuiltinGroups groups;
  std::vector<std::string> order;  // the stub names in run order
};
Stubbed StubGroups(const std::string& failing) {
  Stubbed s;
  // The name is recorded when the stub is made, not when it runs. Only the returned function
  // outlives StubGroups, so it holds copies of both strings and no reference to `s`.
  auto stub = [&](const std::string& name) {
    s.order.push_back(name);
    return [name, failing](ToolRegistry& r) -> base::Status {
      // The tool is registered before the failure is raised, so that a failing group leaves
      // something behind for the tests to find. The null handler is fine since no test runs a
      // stub.
      PELTO_TRY(r.Register(NewSimpleTool(name, "stub", {}, {}, false, nullptr)));
      if (name == failing) return base::Fail(base::Error(name + " broke"));
      return base::Ok();
    };
  };
  auto db_stub = [&](const std::string& name) {
    // Made once out here and not inside the returned function, so the name enters `order` once and
    // in its proper place.
    auto plain = stub(name);
    return [plain](ToolRegistry& r, std::shared_ptr<database::Pool> db) -> base::Status {
      EXPECT_NE(db, nullptr);
      return plain(r);
    };
  };
  // Braced initialisers are evaluated from left to right, so `order` follows the field order of
  // BuiltinGroups. A new group has to be added here at its place in the run.
  s.groups = {.web = stub("web"),
              .local_system = stub("local_system"),
              .image_designer = stub("image_designer"),
              .code_interpreter = stub("code_interpreter"),
              .calculator = stub("calculator"),
              .office_word = stub("office_word"),
              .office_excel = stub("office_excel"),
              .office_powerpoint = stub("office_powerpoint"),
              .postgres = stub("postgres"),
              .mysql = stub("mysql"),
              .image_describe = db_stub("image_describe"),
              .video_describe = db_stub("video_describe")};
  return s;
}

TEST_F(RegisterTest, AbortingGroupStopsTheRun) {
  // The group and the last line logged before it; the office groups share one line.
  struct Case {
    std::string group;
    std::size_t lines_before;
  };
  // For calculator the 5 lines are the opening one and those of web, local_system, image_designer
  // and code_interpreter. A failure in office_excel still gives 6, because the shared office line
  // is logged only after all three office groups succeed. The two SQL groups are absent as their
  // failure does not stop the run.
  const Case cases[] = {{"web", 1},          {"local_system", 2}, {"image_designer", 3}, {"code_interpreter", 4},
                        {"calculator", 5},   {"office_word", 6},  {"office_excel", 6},   {"office_powerpoint", 6},
                        {"image_describe", 9}, {"video_describe", 10}};
  for (const Case& c : cases) {
    auto s = StubGroups(c.group);
    ToolRegistry registry;
    testkit::LogCapture log;
    auto st = RegisterAllWithGroups(registry, db_->DB(), s.groups);
    ASSERT_FALSE(st) << c.group;
    EXPECT_EQ(st.error().message(), c.group + " broke");
    // Earlier groups and the failed one's tools registered before its failure stay;
    // later groups never ran.
    const auto at = std::find(s.order.begin(), s.order.end(), c.group) - s.order.begin();
    // The failing group itself is included: for calculator `at` is 4, so the first five names are
    // expected.
    std::vector<std::string> expected(s.order.begin(), s.order.begin() + at + 1);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(registry), expected) << c.group;
    EXPECT_THAT(log.messages(), ElementsAreArray(kLines.begin(), kLines.begin() + c.lines_before)) << c.group;
  }
}

TEST_F(RegisterTest, SqlGroupFailureIsLoggedAndTheRunGoesOn) {
  for (const std::string group : {"postgres", "mysql"}) {
    auto s = StubGroups(group);
    ToolRegistry registry;
    testkit::LogCapture log;
    ASSERT_TRUE(RegisterAllWithGroups(registry, db_->DB(), s.groups)) << group;
    auto sorted = s.order;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(Names(registry), sorted) << "the failed group's tool stays, later groups run";
    std::vector<std::string> lines = kLines;
    const bool pg = group == "postgres";
    // The warning takes the place of the group's success line, at 7 or 8; all other lines stay as
    // in a full run.
    lines[pg ? 7 : 8] = pg ? "⚠️  Failed to register PostgreSQL tools: postgres broke"
                           : "⚠️  Failed to register MySQL tools: mysql broke";
    EXPECT_THAT(log.messages(), ElementsAreArray(lines)) << group;
  }
}

TEST_F(RegisterTest, SecondRunReplacesEveryToolAndFreesTheFirst) {
  ToolRegistry registry;
  testkit::LogCapture log;
  ASSERT_TRUE(RegisterAllWithDB(registry, db_->DB(), settings_));
  // Weak pointers, because a shared one held here would keep the first run's tools alive and
  // defeat the check below.
  std::vector<std::weak_ptr<AgentTool>> first;
  for (const auto& id : kCatalogue) first.push_back(registry.Get(id));
  // The second run goes through the overload taking the service, so that entry point is covered
  // too.
  ASSERT_TRUE(RegisterAllWithDatabase(registry, *db_, settings_));

  EXPECT_EQ(Names(registry).size(), kCatalogue.size());
  for (std::size_t i = 0; i < kCatalogue.size(); ++i) {
    // Nothing else holds a first-run tool, so it is gone, and with it the services that
    // only the tools held.
    EXPECT_TRUE(first[i].expired()) << kCatalogue[i];
    EXPECT_NE(registry.Get(kCatalogue[i]), nullptr);
    EXPECT_TRUE(registry.IsEnabled(kCatalogue[i]));
  }
  std::vector<std::string> twice = kLines;
  twice.insert(twice.end(), kLines.begin(), kLines.end());
  EXPECT_THAT(log.messages(), ElementsAreArray(twice));
}

TEST_F(RegisterTest, CallsDecodeThroughTheTypedWrapper) {
  ToolRegistry registry;
  ASSERT_TRUE(RegisterAllWithDB(registry, db_->DB(), settings_));
  // A text where a list belongs never reaches the handler.
  auto r = Run(registry, "tolv-web-browsing__crawlMultiPages", R"({"urls":"http://127.0.0.1/"})");
  EXPECT_TRUE(r.is_error);
  EXPECT_THAT(r.content, ::testing::StartsWith("invalid parameters: "));
  // An empty object reaches the handler, whose own checks answer it.
  r = Run(registry, "tolv-local-system__readLocalFile", "{}");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.content, "path is required");
  r = Run(registry, "tolv-image-describe__getImageDescription", "{}");
  EXPECT_EQ(r.content, "file_id parameter is required");
  // A key in other letter case fills its field when the tool runs.
  r = Run(registry, "calculator", R"({"EXPRESSION":"2*21"})");
  EXPECT_FALSE(r.is_error) << r.content;
  // Looks for the number anywhere in the answer, so the wording around it may change.
  EXPECT_THAT(r.content, HasSubstr("42"));
}

}  // namespace
}  // namespace pelto::orvane::tools::builtin
