/*
 * Checks how AgentChatService turns knowledge bases into search tools, and how ChatRequest is read
 * from JSON. The fixture gives the service a FakeKnowledgeBases, registers tools by knowledge base
 * id and runs them through the tool registry, as a lookup by name. The fake records the searches
 * it receives and can be given documents or a failure, so tests compare both the tool's answer and
 * the arguments that reached the search. The fixture is built afresh for each test, so names
 * registered in one test do not affect another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "services/agent_chat_service.h"
#include "services/internal/kb_search_tool.h"
#include "services/testing/fake_knowledge_bases.h"

namespace pelto::services {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::FakeKnowledgeBases;

class ConversationToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kbs_->Add("kb-docs-0001", "Docs");
    service_ = std::make_unique<AgentChatService>(AgentChatServiceDeps{.knowledge_bases = kbs_});
  }
  std::vector<std::string> Names(ChatRequest r) { return service_->CollectToolNames(ctx_, r); }
  // Uses EXPECT and falls back to an empty name, because the ASSERT macros need a function that
  // returns void. A test therefore runs on after a failed registration.
  std::string Register(const std::string& kb_id) {
    auto name = service_->RegisterKBSearchTool(ctx_, kb_id);
    EXPECT_TRUE(name) << name.error().message();
    return name.value_or("");
  }
  base::Result<std::string> Run(const std::string& tool, std::map<std::string, std::string> args) {
    return service_->GetToolRegistry()->Execute(ctx_, tool, args);
  }

  base::Ctx ctx_ = base::Ctx::Background();
  // Shared with the service, so a test can add knowledge bases, documents or failures after SetUp
  // and the service sees them.
  std::shared_ptr<FakeKnowledgeBases> kbs_ = std::make_shared<FakeKnowledgeBases>();
  std::unique_ptr<AgentChatService> service_;
};

TEST_F(ConversationToolsTest, CollectToolNamesPutsTheSearchToolFirst) {
  struct Case {
    std::string name;
    ChatRequest request;
    std::vector<std::string> want;
  };
  // An unknown knowledge base adds no name and does not fail the lookup; tools named beside it
  // still come back. The empty list is also what a request that names nothing yields.
  const std::vector<Case> cases = {
      {"knowledge base alone: only its search", {.KnowledgeBaseID = "kb-docs-0001"}, {"search_Docs"}},
      {"knowledge base and tools",
       {.KnowledgeBaseID = "kb-docs-0001", .Tools = {"calculator"}},
       {"search_Docs", "calculator"}},
      {"tools alone", {.Tools = {"calculator", "tolv-web-browsing__search"}}, {"calculator", "tolv-web-browsing__search"}},
      {"nothing: every enabled tool", {}, {}},
      {"unknown knowledge base and tools", {.KnowledgeBaseID = "nope", .Tools = {"calculator"}}, {"calculator"}},
      {"unknown knowledge base alone", {.KnowledgeBaseID = "nope"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Names(c.request), c.want);
  }
  // Registered once, whatever the number of lookups.
  EXPECT_NE(service_->GetToolRegistry()->Get("search_Docs"), nullptr);
  // Three of the six cases concern a known or unknown id beside others, yet one tool remains:
  // repeated lookups reuse it and the unknown id registers none.
  EXPECT_EQ(service_->GetToolRegistry()->GetAll().size(), 1u);
}

TEST_F(ConversationToolsTest, SearchToolNamesAreProviderSafeAndNeverShared) {
  const std::string long_name(80, 'a');
  kbs_->Add("kb-space-0002", "My Docs 2.0");
  kbs_->Add("kb-utf8-00003", "Dokumente äö");
  kbs_->Add("kb-long-00004", long_name);
  kbs_->Add("kb-twin-00005", "Docs");
  kbs_->Add("kb-mem-000006", "memory");
  kbs_->Add("kb-alike-0007", "My_Docs 2.0");
  // Takes the plain name before the knowledge base called "memory" asks for it, which forces that
  // one onto a name with its id.
  ASSERT_TRUE(service_->GetToolRegistry()->Register(orvane::NewSimpleTool(
      "search_memory", "memories", {}, {}, true, [](const base::Ctx&, const std::map<std::string, std::string>&) {
        return base::Result<std::string>("memory");
      })));

  struct Case {
    std::string kb_id, want;
  };
  // Order matters, since the first to register gets the plain name. Space, dot and each non-ASCII
  // character become one underscore, so " äö" gives three. A taken name gets an underscore and the
  // first 8 characters of the id. The long name is cut to 7 + 57 = 64 bytes.
  const std::vector<Case> cases = {
      {"kb-docs-0001", "search_Docs"},
      {"kb-space-0002", "search_My_Docs_2_0"},
      {"kb-utf8-00003", "search_Dokumente___"},
      {"kb-long-00004", "search_" + std::string(57, 'a')},
      {"kb-twin-00005", "search_Docs_kb-twin-"},
      {"kb-mem-000006", "search_memory_kb-mem-0"},
      {"kb-alike-0007", "search_My_Docs_2_0_kb-alike"},
      {"kb-docs-0001", "search_Docs"},    // the second lookup finds its own tool
      {"kb-twin-00005", "search_Docs_kb-twin-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kb_id);
    std::string name = Register(c.kb_id);
    EXPECT_EQ(name, c.want);
    EXPECT_LE(name.size(), internal::kMaxToolNameBytes);
  }
  // With an id the base is cut further to make room: 7 + 48 + 1 + 8 = 64 bytes.
  EXPECT_EQ(internal::KBSearchToolNameWithId("search_" + long_name, "0123456789"),
            "search_" + std::string(48, 'a') + "_01234567");

  // Each of the two namesakes searches its own knowledge base; the built-in keeps its own.
  ASSERT_TRUE(Run("search_Docs", {{"query", "a"}}));
  ASSERT_TRUE(Run("search_Docs_kb-twin-", {{"query", "b"}}));
  EXPECT_EQ(Run("search_memory", {{"query", "c"}}).value_or(""), "memory");
  auto searches = kbs_->Searches();
  // Two searches for three runs: the built-in tool answered by itself without touching a knowledge
  // base.
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_EQ(searches[0].kb_id, "kb-docs-0001");
  EXPECT_EQ(searches[1].kb_id, "kb-twin-00005");

  auto info = service_->GetToolRegistry()->Get("search_My_Docs_2_0")->Info();
  EXPECT_EQ(info.description, "Search the My Docs 2.0 knowledge base for relevant information");
  EXPECT_THAT(info.required.value_or(std::vector<std::string>{}), ElementsAre("query"));
  EXPECT_TRUE(info.parallel);
  // Compares text, so the order of the keys counts too: "type" comes before "description".
  EXPECT_EQ(info.parameters.at("top_k").dump(),
            R"j({"type":"integer","description":"Number of results to return (default: 5)"})j");
}

TEST_F(ConversationToolsTest, ExecutorReadsTopKAndAnswersInJson) {
  const std::string tool = Register("kb-docs-0001");
  struct Case {
    std::optional<std::string> top_k;
    int want;
  };
  // Text without a leading number, empty text and an absent argument give the default 5. "7x"
  // reads as 7, and zero and negative numbers pass through unchanged.
  const std::vector<Case> cases = {{"3", 3}, {"abc", 5}, {std::nullopt, 5}, {"", 5}, {"0", 0}, {"-2", -2}, {"7x", 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.top_k.value_or("<absent>"));
    std::map<std::string, std::string> args{{"query", "what"}};
    if (c.top_k) args["top_k"] = *c.top_k;
    auto got = Run(tool, args);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, R"({"found":0,"results":[]})");
    EXPECT_EQ(kbs_->Searches().back().top_k, c.want);
  }
  // Twenty digits overflow a 64-bit integer, and the result is the default and not a clamped
  // number.
  EXPECT_EQ(internal::TopKArgument("99999999999999999999"), 5);

  kbs_->SetDocuments("kb-docs-0001",
                     {{.ID = "d1",
                       .Content = "first <b>",
                       .Metadata = {{"similarity", 0.5}, {"file_id", "f1"}, {"index", 0}, {"type", "chunk"},
                                    {"file_name", "a.txt"}}},
                      {.ID = "d2", .Content = "second", .Metadata = {{"file_id", "f2"}}}});
  // Two documents are set but top_k is 1, so only the first comes back. Its metadata is expected
  // in key order though given in another, its angle brackets stay unescaped, and the document id
  // is left out.
  auto got = Run(tool, {{"query", "what"}, {"top_k", "1"}});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got,
            R"({"found":1,"results":[{"content":"first <b>","metadata":{"file_id":"f1","file_name":"a.txt",)"
            R"("index":0,"similarity":0.5,"type":"chunk"}}]})");
}

TEST_F(ConversationToolsTest, ExecutorFailuresReachTheModel) {
  const std::string tool = Register("kb-docs-0001");
  // An absent query and an empty one must give the same error.
  for (const auto& args : std::vector<std::map<std::string, std::string>>{{}, {{"query", ""}}}) {
    auto got = Run(tool, args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "query parameter is required");
  }
  kbs_->FailSearches("semantic search failed: boom");
  auto got = Run(tool, {{"query", "q"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "KB search failed: semantic search failed: boom");
  EXPECT_EQ(kbs_->Searches().size(), 1u);  // the missing queries never searched
}

TEST(ChatRequestTest, ReadsThePagesKeys) {
  // Holds one key the request does not know, which must be ignored and not fail the parse.
  auto j = base::ParseJson(
      R"({"session_id":"s","user_id":"u","message":"hi","message_user_id":"mu","message_assistant_id":"ma",)"
      R"("topic_id":"t","thread_id":"th","parent_id":"p","file_ids":["f1"],"knowledge_base_id":"kb",)"
      R"("tools":["calculator"],"context":{"history_summary":"x","n":2},"temperature":0.5,"max_tokens":9,)"
      R"("stream":true,"unknown":1})");
  ASSERT_TRUE(j);
  auto r = base::FromJson<ChatRequest>(*j);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->SessionID, "s");
  EXPECT_EQ(r->UserID, "u");
  EXPECT_EQ(r->Message, "hi");
  EXPECT_EQ(r->MessageUserID, "mu");
  EXPECT_EQ(r->MessageAssistantID, "ma");
  EXPECT_EQ(r->TopicID, "t");
  EXPECT_EQ(r->ThreadID, "th");
  EXPECT_EQ(r->ParentID, "p");
  EXPECT_THAT(r->FileIDs, ElementsAre("f1"));
  EXPECT_EQ(r->KnowledgeBaseID, "kb");
  EXPECT_THAT(r->Tools, ElementsAre("calculator"));
  EXPECT_EQ(r->Context.at("history_summary"), "x");
  // Context values keep their JSON type: the number stays a number beside a string.
  EXPECT_EQ(r->Context.at("n"), 2);
  EXPECT_FLOAT_EQ(r->Temperature, 0.5f);
  EXPECT_EQ(r->MaxTokens, 9);
  EXPECT_TRUE(r->Stream);
}

}  // namespace
}  // namespace pelto::services
