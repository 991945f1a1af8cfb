// The chat road in one process, through the real bridge: start-up's own steps over a
// temporary data folder (the real database, the built-in tools), a local runtime that
// loads nothing, vector search and the knowledge base over an in-memory store, and the
// chat, title and summary models on a strict endpoint. The ledger and the wallet are
// fakes put in through the desktop's chat options.
#include <filesystem>
#include <regex>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/context.h"
#include "base/json.h"
#include "builtin/settings.h"
#include "database/service.h"
#include "main/internal/startup.h"
#include "main/testing/page.h"
#include "main/testing/strict_endpoint.h"
#include "orvane/llamalib/service.h"
#include "orvane/providers/openaicompat/openaicompat.h"
#include "paths/paths.h"
#include "services/duckdb_store.h"
#include "services/file_loader.h"
#include "services/knowledge_base.h"
#include "services/testing/fake_embedder.h"
#include "services/testing/fake_ledger.h"
#include "services/vector_search.h"
#include "testkit/temp_dir.h"

namespace pelto::main {
namespace {

namespace fs = std::filesystem;
using services::MicroUSDT;
using testing::Call;
using testing::Delta;

// Installed as the treasury address by SetUp and expected back as the contributor of each reward.
constexpr std::string_view kTreasury = "0x1111111111111111111111111111111111111111";

// Reports one fixed address, the same text the test uses as user_id and as the ledger account, so
// that balance and charge meet on one account.
class Wallet final : public services::CurrentWallet {
 public:
  std::optional<std::string> GetCurrentAddress() const override { return "0xUser"; }
};

// One started program over its own data folder. Stop() (or the destructor) shuts it
// down as the program does, billing jobs joined first.
class Program {
 public:
  // Runs the start-up steps in their order. A constructor has no result to return, so a failing
  // step records a test failure and returns early; url_ then stays empty and ok() tells the test
  // to stop.
  Program(const fs::path& dir, const std::string& endpoint, std::shared_ptr<services::testing::FakeLedger> ledger) {
    fs::create_directories(dir / "data");
    paths::SetBase((dir / "data").string());
    ctx_ = app::NewContext();
    if (auto st = ctx_->InitDatabase(); !st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    ctx_->InitBasicServices();
    ctx_->lib_service = orvane::llamalib::NewService({.initialize_in_background = false});
    // The 2 here, the 2 of the fake embedder and the two numbers of its fallback vector belong
    // together; change them as one.
    auto store = services::NewDuckDBStore("", 2, {.extension_directory = (dir / "ext").string()});
    if (!store) {
      ADD_FAILURE() << store.error().message();
      return;
    }
    ctx_->duckdb_store = std::move(*store);
    auto embedder = std::make_shared<services::testing::FakeEmbedder>(2);
    embedder->SetFallback([](const std::string&) { return std::vector<float>{1, 0}; });
    auto search = services::NewVectorSearchService(ctx_->db->DB(), ctx_->duckdb_store, embedder);
    if (!search) {
      ADD_FAILURE() << search.error().message();
      return;
    }
    ctx_->vector_search = std::move(*search);
    ctx_->InitFileLoader();
    ctx_->InitKnowledgeBase();

    namespace compat = orvane::providers::openaicompat;
    auto provider = compat::New(orvane::providers::openai::ClientDefaults{},
                                {compat::WithName("strict"), compat::WithBaseURL(endpoint), compat::WithAPIKey("k")});
    if (!provider) {
      ADD_FAILURE() << provider.error().message();
      return;
    }
    // Three model objects with one name on one endpoint: Answer has to tell a title or summary
    // request from a chat by its body.
    for (auto* slot : {&ctx_->chat_model, &ctx_->title_model, &ctx_->summary_model}) {
      auto model = (*provider)->LanguageModel(base::Ctx::Background(), "strict-model");
      if (!model) {
        ADD_FAILURE() << model.error().message();
        return;
      }
      *slot = *model;
    }

    d_.files = NewFileProcessorService(*ctx_, paths::FileBase());
    d_.chat_options = {.ledger = std::move(ledger),
                       .wallet = std::make_shared<Wallet>(),
                       .title_delay = std::chrono::milliseconds(10)};
    shell::AppOptions options;
    // Port 0 lets the system pick a free port, so the address is known only after Start and is
    // read back with Url().
    options.address = "127.0.0.1:0";
    options.headless = true;
    d_.app = CreateDesktopApp(*ctx_, d_, std::move(options));
    RegisterAgentServices(*d_.app, *ctx_, d_);
    if (auto st = d_.app->Start(); !st) {
      ADD_FAILURE() << st.error().message();
      return;
    }
    url_ = d_.app->Url();
  }
  ~Program() { Stop(); }

  const std::string& url() const { return url_; }
  bool ok() const { return !url_.empty() && d_.chat != nullptr; }
  // Resetting an empty pointer does nothing, so the destructor may follow an explicit Stop(). ctx_
  // stays alive through it and goes when the members are destroyed.
  void Stop() { d_.app.reset(); }
  // The result of a bound method called through the bridge; null on an error reply.
  base::Json Result(std::string_view method, const std::string& args) const {
    auto reply = Call(url_, method, args);
    auto json = base::ParseJson(reply.body);
    // The body counts only with status 200 and a "result" key; `!json` is tested before the key
    // lookup, which needs parsed JSON.
    if (reply.status != 200 || !json || !json->contains("result")) {
      ADD_FAILURE() << method << ": " << reply.status << " " << reply.body;
      return nullptr;
    }
    return (*json)["result"];
  }

 private:
  std::unique_ptr<app::Context> ctx_;  // outlives the desktop, whose shutdown joins its tasks
  Desktop d_;
  std::string url_;
};

// A streamed chunk that finishes the reply with a usage.
std::string Finish(std::string_view reason, int in, int out) {
  // Doubled braces are fmt's escape for literal ones. The total is the sum: Finish("stop", 9, 4)
  // reports 13, the charge expected for the plain reply.
  return fmt::format(R"({{"id":"s","choices":[{{"index":0,"delta":{{}},"finish_reason":"{}"}}],)"
                     R"("usage":{{"prompt_tokens":{},"completion_tokens":{},"total_tokens":{}}}}})",
                     reason, in, out, in + out);
}

// A whole (not streamed) answer with `text`.
testkit::Reply Whole(const std::string& text) {
  // Its 6 tokens must not show up in the charge: the plain case expects 13, the 9 + 4 of the chat
  // reply alone.
  return testkit::Reply{
      .body = base::Json{{"id", "w"},
                         {"choices", base::Json::array({{{"index", 0},
                                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                                         {"finish_reason", "stop"}}})},
                         {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 3}, {"total_tokens", 6}}}}
                  .dump()};
}

// The endpoint's answers, chosen by the question; the title and the summaries have
// their own.
testkit::Reply Answer(const base::Json& body) {
  // Chats ask for a stream here; the title and summary requests do not, and IsTitleRequest parts
  // these two.
  if (!body.value("stream", false)) return Whole(testing::IsTitleRequest(body) ? "A Short Title" : "A summary.");
  const auto& messages = body["messages"];
  // The second round of the tool case: the last message is now the tool's result, not the
  // question. Its 30 + 5 tokens add to the 20 + 3 of the first round, which makes the 58 in the
  // table.
  if (messages.back().value("role", "") == "tool") {
    return testkit::SseReply({Delta(R"({"role":"assistant","content":"2+2 "})"), Delta(R"({"content":"is 4."})"),
                              Finish("stop", 30, 5), "[DONE]"});
  }
  const std::string question = testing::ContentText(messages.back());
  if (question == "what is 2+2?") {
    // The arguments are JSON inside a JSON string, hence the escaped quotes. The reply ends with
    // "tool_calls" and no text, which makes the program run the calculator and ask again.
    return testkit::SseReply(
        {Delta(R"({"role":"assistant","tool_calls":[{"index":0,"id":"call_1","type":"function",)"
               R"("function":{"name":"calculator","arguments":"{\"expression\":\"2+2\"}"}}]})"),
         Finish("tool_calls", 20, 3), "[DONE]"});
  }
  if (question == "think first") {
    // Reasoning and text both come in two pieces, so the test sees the switch between them as well
    // as the growth of each.
    return testkit::SseReply({Delta(R"({"role":"assistant","reasoning_content":"Let me "})"),
                              Delta(R"({"reasoning_content":"think."})"), Delta(R"({"content":"Thought "})"),
                              Delta(R"({"content":"through."})"), Finish("stop", 11, 6), "[DONE]"});
  }
  return testkit::SseReply({Delta(R"({"role":"assistant","content":"Hello "})"), Delta(R"({"content":"there."})"),
                            Finish("stop", 9, 4), "[DONE]"});
}

// Swaps the process-wide built-in settings for a set with the test's treasury and puts the old
// ones back. previous_ keeps the old set alive while another is installed.
class ChatRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = builtin::Current();
    builtin::Install(builtin::Settings::FromJson({{"treasury_addresses", {std::string(kTreasury)}}}));
  }
  void TearDown() override { builtin::Install(*previous_); }

  std::shared_ptr<const builtin::Settings> previous_;
  testkit::TempDir dir_{"chatroad"};
};

// An event's JSON text with what differs between runs named: the generated topic id and
// the timings.
std::string Stable(std::string text, const std::string& topic_id) {
  // find("") matches at once, and replacing nothing with "<topic>" would grow the text without
  // end. The check on the stored reasoning passes an empty id.
  if (!topic_id.empty()) {
    for (auto at = text.find(topic_id); at != std::string::npos; at = text.find(topic_id, at)) {
      text.replace(at, topic_id.size(), "<topic>");
    }
  }
  // [^}]* stops at the first closing brace, so this relies on a "performance" object with no
  // object inside. The result is no longer JSON and serves for text comparison.
  text = std::regex_replace(text, std::regex(R"("performance":\{[^}]*\})"), R"("performance":<timings>)");
  return std::regex_replace(text, std::regex(R"("duration":\d+)"), R"("duration":<ms>)");
}

// A NullString column as the bound queries give it.
std::string Column(const base::Json& row, const std::string& key) {
  // "NULL" in capitals marks an absent or invalid column; a column that holds the JSON text null
  // comes back as "null".
  if (!row.contains(key) || !row[key].value("Valid", false)) return "NULL";
  return row[key].value("String", "");
}

// Runs each case on a fresh Program and follows it through four places: the events the page
// receives, the rows in the database, the requests at the endpoint and the entries in the ledger.
TEST_F(ChatRoadTest, TheAcceptanceTable) {
  struct Case {
    std::string name;
    std::string question;
    MicroUSDT balance;
    std::vector<std::string> events;  // chat:stream payloads, with Stable's names
    std::vector<std::string> roles;   // stored rows, oldest first
    std::int64_t charged_tokens;      // 0: nothing billed, no job
  };
  const std::string head = R"("session_id":"s1","message_id":"am-1")";
  // The ids here are the program's, not the provider's: "call_1" from the endpoint becomes
  // am-1_tool_0, built on the assistant message's id.
  const std::string tools =
      R"([{"apiName":"calculate","arguments":"{\"expression\":\"2+2\"}","id":"am-1_tool_0","identifier":"calculator",)"
      R"("type":"builtin"}])";
  // Each chunk carries the whole text so far, without trailing space: the pieces "Hello " and
  // "there." give "Hello", then "Hello there." Reasoning keeps its trailing space. In the
  // reasoning case the first chunk comes before reasoning_end.
  const std::vector<Case> cases = {
      {"plain text", "hi", MicroUSDT(10'000'000),
       {R"({"type":"start",)" + head + R"(,"topic_id":"<topic>"})",
        R"({"type":"chunk",)" + head + R"(,"content":"Hello"})",
        R"({"type":"chunk",)" + head + R"(,"content":"Hello there."})",
        R"({"type":"complete",)" + head + R"(,"topic_id":"<topic>","content":"Hello there.",)"
            R"("usage":{"totalInputTokens":9,"totalOutputTokens":4,"totalTokens":13},"performance":<timings>})"},
       {"user", "assistant"}, 13},
      {"tool call, then text", "what is 2+2?", MicroUSDT(10'000'000),
       {R"({"type":"start",)" + head + R"(,"topic_id":"<topic>"})",
        R"({"type":"tool_call",)" + head + R"(,"tools":)" + tools + "}",
        R"({"type":"tool_result",)" + head + R"(,"content":"4","tool_call_id":"am-1_tool_0",)"
            R"("tool_msg_id":"tool_msg_am-1_1","plugin":{"apiName":"calculate",)"
            R"("arguments":"{\"expression\":\"2+2\"}","identifier":"calculator","type":"builtin"},"pluginState":4})",
        R"({"type":"chunk",)" + head + R"(,"content":"2+2"})",
        R"({"type":"chunk",)" + head + R"(,"content":"2+2 is 4."})",
        R"({"type":"complete",)" + head + R"(,"topic_id":"<topic>","content":"2+2 is 4.","tools":)" + tools +
            R"(,"usage":{"totalInputTokens":50,"totalOutputTokens":8,"totalTokens":58},"performance":<timings>})"},
       {"user", "assistant", "tool"}, 58},
      {"reasoning, then text", "think first", MicroUSDT(10'000'000),
       {R"({"type":"start",)" + head + R"(,"topic_id":"<topic>"})",
        R"({"type":"reasoning_start",)" + head + R"(,"reasoning":{}})",
        R"({"type":"reasoning",)" + head + R"(,"reasoning":{"content":"Let me "}})",
        R"({"type":"reasoning",)" + head + R"(,"reasoning":{"content":"Let me think."}})",
        R"({"type":"chunk",)" + head + R"(,"content":"Thought"})",
        R"({"type":"reasoning_end",)" + head + R"(,"reasoning":{"content":"Let me think."}})",
        R"({"type":"chunk",)" + head + R"(,"content":"Thought through."})",
        R"({"type":"complete",)" + head + R"(,"topic_id":"<topic>","content":"Thought through.",)"
            R"("reasoning":{"content":"Let me think.","duration":<ms>},)"
            R"("usage":{"totalInputTokens":11,"totalOutputTokens":6,"totalTokens":17},"performance":<timings>})"},
       {"user", "assistant"}, 17},
      {"insufficient balance", "hi", MicroUSDT(50),
       {R"({"type":"start",)" + head + R"(,"topic_id":"<topic>"})",
        R"({"type":"complete",)" + head +
            R"(,"content":"❌ Insufficient balance. Please deposit USDT to continue using AI services."})"},
       {"user"}, 0},
  };
  // Shared by the cases, so request counts are compared with the count before each case, and
  // faults are checked once after the last.
  testing::StrictEndpoint endpoint("/v1/chat/completions", Answer);
  int dir = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held here as well as in the program, since it is read after Stop().
    auto ledger = std::make_shared<services::testing::FakeLedger>();
    ledger->SetBalance("0xUser", c.balance);
    const auto requests_before = endpoint.Requests().size();
    // A folder of its own per case lets "s1" and "am-1" be used again without meeting rows of an
    // earlier case.
    Program program(dir_.path() / std::to_string(++dir), endpoint.Url("/v1"), ledger);
    ASSERT_TRUE(program.ok());
    // Opened before the question is sent; events sent before the page listens could be missed.
    auto events = testing::PageEvents(program.url());
    ASSERT_EQ(events->Status(), 200);
    auto reply = Call(program.url(), "pelto/services.AgentChatService.ChatRealStream",
                      base::Json::array({{{"session_id", "s1"}, {"user_id", "0xUser"}, {"message", c.question},
                                          {"message_assistant_id", "am-1"}}}).dump());
    ASSERT_EQ(reply.status, 200);

    std::vector<std::string> texts;
    std::string topic_id;
    // texts.empty() is tested first because back() needs an element. find(...) != 0 means that the
    // text does not start with the "complete" type.
    while (texts.empty() || texts.back().find(R"({"type":"complete")") != 0) {
      auto ev = events->Next();
      ASSERT_TRUE(ev) << "the event stream ended before \"complete\"";
      if (ev->first != "chat:stream") continue;
      // The start event, first in each case, brings the id, so Stable can replace it from that
      // event on.
      if (topic_id.empty()) topic_id = base::ParseJson(ev->second)->value("topic_id", "");
      texts.push_back(Stable(ev->second, topic_id));
    }
    EXPECT_EQ(texts, c.events);
    const bool answered = c.charged_tokens > 0;
    if (answered) {
      // The first exchange names its topic after the shortened delay.
      auto title = testing::NextPayload(*events, "chat:topic:updated");
      ASSERT_TRUE(title);
      EXPECT_EQ(base::Dump(*title), fmt::format(R"({{"topic_id":"{}","title":"A Short Title"}})", topic_id));
      const auto topic = program.Result("pelto/database/generated.Queries.GetTopic", base::Json::array({topic_id}).dump());
      EXPECT_EQ(Column(topic, "title"), "A Short Title");
    } else {
      // The balance is checked before a model is called: the endpoint has seen nothing new.
      EXPECT_EQ(endpoint.Requests().size(), requests_before);
      EXPECT_THAT(reply.body, ::testing::HasSubstr("insufficient balance"));
    }

    const auto rows = program.Result("pelto/database/generated.Queries.ListMessagesBySession",
                                     R"([{"sessionId":{"String":"s1","Valid":true},"limit":100,"offset":0}])");
    std::vector<std::string> roles;
    for (const auto& r : rows) roles.push_back(r["role"]);
    // Fatal on a mismatch, since rows[1] and rows[2] are indexed below.
    ASSERT_EQ(roles, c.roles);
    if (answered) {
      const auto& assistant = rows[1];
      EXPECT_EQ(assistant["id"], "am-1");
      // The case names steer the checks here and below: one that starts with "tool" or "reasoning"
      // expects that column filled, so renaming a case can change what is tested.
      EXPECT_EQ(Column(assistant, "tools"), c.name.starts_with("tool") ? tools : "null");
      const std::string reasoning = Column(assistant, "reasoning");
      if (c.name.starts_with("reasoning")) {
        EXPECT_EQ(Stable(reasoning, ""), R"({"content":"Let me think.","duration":<ms>})");
      } else {
        EXPECT_EQ(reasoning, "null");
      }
      auto metadata = base::ParseJson(Column(assistant, "metadata"));
      ASSERT_TRUE(metadata);
      std::vector<std::string> keys;
      for (const auto& [k, v] : metadata->items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"model", "performance", "usage"}));
      EXPECT_EQ((*metadata)["usage"]["totalTokens"], c.charged_tokens);
    }
    if (c.roles.size() == 3) {
      const auto& tool = rows[2];
      // The tool's text is stored as JSON, quotes included, while its state below is the bare
      // number 4.
      EXPECT_EQ(Column(tool, "content"), R"("4")");
      // Written at its own time plus its sequence number 2, so never before the reply.
      EXPECT_GE(tool["createdAt"].get<std::int64_t>(), rows[1]["createdAt"].get<std::int64_t>() + 2);
      const auto plugin = program.Result("pelto/database/generated.Queries.GetMessagePlugin",
                                         base::Json::array({tool["id"]}).dump());
      EXPECT_EQ(Column(plugin, "toolCallId"), "am-1_tool_0");
      EXPECT_EQ(Column(plugin, "type"), "builtin");
      EXPECT_EQ(Column(plugin, "apiName"), "calculate");
      EXPECT_EQ(Column(plugin, "identifier"), "calculator");
      EXPECT_EQ(Column(plugin, "state"), "4");
    }

    // Shutdown lets the charge finish before the cleanups run.
    program.Stop();
    const auto rewards = ledger->Rewards();
    if (answered) {
      // One reward for the whole exchange: both rounds of the tool case are billed together as 58,
      // and the title request adds none.
      EXPECT_EQ(ledger->Balance("0xUser"), c.balance - ledger->CalculateUsageCost(c.charged_tokens));
      ASSERT_EQ(rewards.size(), 1u);
      EXPECT_EQ(rewards[0].contributor, kTreasury);
      EXPECT_EQ(rewards[0].user, "0xUser");
      EXPECT_EQ(rewards[0].tokens, c.charged_tokens);
    } else {
      EXPECT_EQ(ledger->Balance("0xUser"), c.balance);
      EXPECT_TRUE(rewards.empty());
    }
  }
  EXPECT_EQ(endpoint.Faults(), std::vector<std::string>{});
}

}  // namespace
}  // namespace pelto::main
