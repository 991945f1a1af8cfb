/*
 * Checks how a registry keeps, switches and runs tools, and how a plain function becomes a tool.
 * The fixture fills a fresh registry with the recording tools a, b and c, and its tests then
 * register, disable or call tools and compare what comes back, often as a list of names in order.
 * Execution is checked from both ends: the text the caller gets and the call the tool recorded.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "orvane/tool_registry.h"

namespace pelto::orvane {
namespace {

// A tool that records its calls and answers as told.
class FakeTool : public AgentTool {
 public:
  explicit FakeTool(std::string name, ToolResponse answer = NewTextResponse("done"))
      : name_(std::move(name)), answer_(std::move(answer)) {}
  ToolInfo Info() const override { return ToolInfo{name_, "fake " + name_, {{"q", Json::parse(R"({"type":"string"})")}}, {}, false}; }
  orvane::ProviderOptions ProviderOptions() const override { return {}; }
  // The call is recorded before the failure is decided. Two kinds of failure can be played: the
  // fail flag yields a Result without a value, while an error response given to the constructor
  // comes back inside a successful Result.
  base::Result<ToolResponse> Run(const base::Ctx&, const ToolCall& call) override {
    last_call = call;
    if (fail) return base::Fail("tool broke");
    return answer_;
  }
  void SetProviderOptions(orvane::ProviderOptions) override {}
  ToolCall last_call;
  bool fail = false;

 private:
  std::string name_;
  ToolResponse answer_;
};

// Order and repeats are kept, so comparing two name lists also checks the order of a selection.
std::vector<std::string> Names(const std::vector<std::shared_ptr<AgentTool>>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t->Info().name);
  return out;
}

class ToolRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* n : {"a", "b", "c"}) ASSERT_TRUE(registry.Register(std::make_shared<FakeTool>(n)));
  }
  ToolRegistry registry;
};

TEST_F(ToolRegistryTest, RegisterReplacesAndReenables) {
  auto before = registry.GetAll();
  auto nameless = registry.Register(std::make_shared<FakeTool>(""));
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message(), "tool name is required");
  EXPECT_EQ(registry.GetAll().size(), before.size());

  // Disabling first gives the IsEnabled check below its meaning: registering over a disabled name
  // turns it on again.
  ASSERT_TRUE(registry.Disable("b"));
  auto replacement = std::make_shared<FakeTool>("b");
  ASSERT_TRUE(registry.Register(replacement));
  EXPECT_TRUE(registry.IsEnabled("b"));
  EXPECT_EQ(registry.Get("b"), replacement);
  EXPECT_EQ(registry.GetAll().size(), 3u);
}

TEST_F(ToolRegistryTest, SelectionByNames) {
  // Tools come back in the order asked for, and the unknown x is skipped without an error. A name
  // asked for twice is returned twice, and an empty list selects all three.
  EXPECT_EQ(Names(registry.ToAgentTools({"c", "a", "x"})), (std::vector<std::string>{"c", "a"}));
  EXPECT_EQ(Names(registry.ToAgentTools({"a", "a"})), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(Names(registry.ToAgentTools({})), (std::vector<std::string>{"a", "b", "c"}));

  ASSERT_TRUE(registry.Disable("a"));
  // A disabled tool drops out of selections, while GetAll and Get still show it.
  EXPECT_EQ(Names(registry.GetByNames({"c", "a"})), (std::vector<std::string>{"c"}));
  EXPECT_EQ(Names(registry.GetEnabled()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(Names(registry.GetAll()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_NE(registry.Get("a"), nullptr);
  EXPECT_EQ(registry.Get("zzz"), nullptr);

  EXPECT_FALSE(registry.Enable("zzz"));
  EXPECT_FALSE(registry.Disable("zzz"));
  EXPECT_FALSE(registry.IsEnabled("zzz"));
  EXPECT_EQ(registry.Get("zzz"), nullptr);  // nothing registered by asking
  EXPECT_TRUE(registry.Enable("a"));
  EXPECT_TRUE(registry.IsEnabled("a"));
}

TEST_F(ToolRegistryTest, Execute) {
  auto ctx = base::Ctx::Background();
  auto tool = std::make_shared<FakeTool>("t", NewTextResponse("fine"));
  ASSERT_TRUE(registry.Register(tool));
  auto ok = registry.Execute(ctx, "t", {{"z", "<1>"}, {"a", "&"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "fine");
  EXPECT_EQ(tool->last_call.id, "t");
  EXPECT_EQ(tool->last_call.name, "t");
  EXPECT_EQ(tool->last_call.input, R"({"a":"\u0026","z":"\u003c1\u003e"})");

  auto failing = std::make_shared<FakeTool>("bad", NewTextErrorResponse("no such file"));
  ASSERT_TRUE(registry.Register(failing));
  // An error response and a failed Result reach the caller of Execute alike, as an error whose
  // message is the tool's own text.
  auto err = registry.Execute(ctx, "bad", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "no such file");

  failing->fail = true;
  EXPECT_EQ(registry.Execute(ctx, "bad", {}).error().message(), "tool broke");
  EXPECT_EQ(registry.Execute(ctx, "nope", {}).error().message(), "tool not found: nope");
  registry.Disable("t");
  EXPECT_EQ(registry.Execute(ctx, "t", {}).error().message(), "tool is disabled: t");
}

TEST_F(ToolRegistryTest, FormatForPrompt) {
  // When none of the names is known the answer is an empty text, not an empty JSON array.
  auto none = registry.FormatForPrompt({"unknown"});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  auto text = registry.FormatForPrompt({"b"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([
  {
    "function": {
      "description": "fake b",
      "name": "b",
      "parameters": {
        "q": {
          "type": "string"
        }
      }
    },
    "type": "function"
  }
])");
}

TEST_F(ToolRegistryTest, RegistrationWhileSelecting) {
  std::atomic<bool> stop{false};
  // While the main thread replaces a and b 1000 times each, this one keeps selecting both. Fewer
  // than two would mean that a replacement leaves a moment with neither the old tool nor the new
  // one.
  std::thread reader([&] {
    while (!stop) {
      auto tools = registry.ToAgentTools({"a", "b"});
      ASSERT_EQ(tools.size(), 2u);
    }
  });
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE(registry.Register(std::make_shared<FakeTool>(i % 2 ? "a" : "b")));
  stop = true;
  reader.join();
}

TEST(SimpleToolTest, ArgumentsBecomeTexts) {
  std::map<std::string, std::string> seen;
  auto tool = NewSimpleTool("kb", "Search the base", {{"q", Json::parse(R"({"type":"string"})")}}, {"q"}, true,
                            [&](const base::Ctx&, const std::map<std::string, std::string>& args) -> base::Result<std::string> {
                              seen = args;
                              return std::string("result");
                            });
  ToolInfo info = tool->Info();
  EXPECT_EQ(info.name, "kb");
  EXPECT_TRUE(info.parallel);
  EXPECT_EQ(*info.required, std::vector<std::string>{"q"});

  auto ctx = base::Ctx::Background();
  // A string argument is passed as it is, the others as their JSON text: null gives the word null,
  // and 1e21 gives 1e+21 while 1000000 stays in plain digits.
  auto r = tool->Run(ctx, ToolCall{"1", "kb",
                                   R"({"n":1,"f":2.5,"b":true,"z":null,"arr":[1,2],"s":"x","big":1e21,"m":1000000,"neg":-3,"o":{"k":"<"}})"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->content, "result");
  EXPECT_FALSE(r->is_error);
  std::map<std::string, std::string> want = {{"n", "1"},    {"f", "2.5"},      {"b", "true"},     {"z", "null"},
                                             {"arr", "[1,2]"}, {"s", "x"},     {"big", "1e+21"}, {"m", "1000000"},
                                             {"neg", "-3"}, {"o", R"({"k":"<"})"}};
  EXPECT_EQ(seen, want);

  for (const char* input : {"", "not json", "[1,2]"}) {
    // The stale entry proves that the executor ran: input that is no JSON object, such as the
    // array [1,2], still calls it with an empty map, which overwrites the entry.
    seen = {{"stale", "x"}};
    ASSERT_TRUE(tool->Run(ctx, ToolCall{"1", "kb", input}));
    EXPECT_TRUE(seen.empty()) << input;
  }
}

TEST(SimpleToolTest, ExecutorErrorIsAnErrorResponse) {
  auto tool = NewSimpleTool("t", "", {}, {}, false,
                            [](const base::Ctx&, const std::map<std::string, std::string>&) -> base::Result<std::string> {
                              return base::Fail("index offline");
                            });
  auto r = tool->Run(base::Ctx::Background(), ToolCall{});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->is_error);
  EXPECT_EQ(r->content, "index offline");
  EXPECT_EQ(r->type, "text");
  EXPECT_EQ(base::ToJsonText(*r), R"({"type":"text","content":"index offline","is_error":true})");
}

}  // namespace
}  // namespace pelto::orvane
