/*
 * Checks a typed tool from end to end: a declared record gives the schema in Info, and Run decodes
 * an input into that record before the handler sees it. A recorder notes the handler's calls,
 * which lets the tests tell an input that reached the handler from one answered with an error
 * response. The last test also runs a tool through the registry, where a decode failure comes back
 * as an error result.
 */
#include <gtest/gtest.h>

#include "orvane/tool_registry.h"
#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools {
namespace {

using base::kOmitEmpty;

struct Range {
  int from = 0;
  int to = 0;
};
// Only from lacks kOmitEmpty, and that is what puts it in the schema's required list.
PELTO_JSON(Range, PELTO_FIELD(from, "from"), PELTO_FIELD(to, "to", kOmitEmpty))

struct ReadInput {
  std::string path;
  std::vector<int> loc;
  std::optional<bool> follow;
  Range range;
  std::string mode;
};
// The fields cover a text, a list, an optional, a nested record and an enumeration, whose
// "text,binary" becomes the enum list ["text","binary"]. Only path is required.
PELTO_JSON(ReadInput, PELTO_FIELD(path, "path"), PELTO_FIELD(loc, "loc", kOmitEmpty),
           PELTO_FIELD(follow, "follow", kOmitEmpty), PELTO_FIELD(range, "range", kOmitEmpty),
           PELTO_SCHEMA_FIELD(mode, "mode", kOmitEmpty, "How to read", "text,binary"))

struct Recorder {
  int calls = 0;
  ReadInput last;
  ToolCall call;
};

// The handler keeps a reference to rec, so rec must outlive the tool.
std::shared_ptr<FuncToolWrapper> MakeTool(Recorder& rec) {
  return NewAgentTool<ReadInput>("read", "Read a file.",
                                 [&rec](const base::Ctx&, const ReadInput& in, const ToolCall& call) -> base::Result<ToolResponse> {
                                   ++rec.calls;
                                   rec.last = in;
                                   rec.call = call;
                                   return NewTextResponse("read " + in.path);
                                 });
}

TEST(TypedToolTest, InfoFromTheDeclaredRecord) {
  Recorder rec;
  auto tool = MakeTool(rec);
  ToolInfo info = tool->Info();
  EXPECT_EQ(info.name, "read");
  EXPECT_EQ(info.description, "Read a file.");
  EXPECT_FALSE(info.parallel);
  EXPECT_EQ(*info.required, std::vector<std::string>{"path"});
  EXPECT_EQ(base::Dump(base::ToJson(info.parameters)),
            R"({"follow":{"type":"boolean"},"loc":{"items":{"type":"integer"},"type":"array"},)"
            R"("mode":{"description":"How to read","enum":["text","binary"],"type":"string"},"path":{"type":"string"},)"
            R"("range":{"properties":{"from":{"type":"integer"},"to":{"type":"integer"}},"required":["from"],"type":"object"}})");

  auto tool2 = NewParallelAgentTool<Range>("r", "", [](const base::Ctx&, const Range&, const ToolCall&) -> base::Result<ToolResponse> {
    return NewTextResponse("");
  });
  EXPECT_TRUE(tool2->Info().parallel);
  // A plain string is not a record, so its schema has no properties and requires nothing.
  auto empty = NewAgentTool<std::string>("s", "", [](const base::Ctx&, const std::string&, const ToolCall&) -> base::Result<ToolResponse> {
    return NewTextResponse("");
  });
  ASSERT_TRUE(empty->Info().required.has_value());  // never absent
  EXPECT_TRUE(empty->Info().required->empty());
  EXPECT_TRUE(empty->Info().parameters.empty());

  tool->SetProviderOptions({{"p", nullptr}});
  EXPECT_EQ(tool->ProviderOptions().size(), 1u);
}

TEST(TypedToolTest, RunDecodesOrAnswersInvalidParameters) {
  Recorder rec;
  auto tool = MakeTool(rec);
  auto ctx = base::Ctx::Background();
  // An error is matched as a prefix, so the parser's own wording after "invalid JSON: " is left
  // open. The required list is told to the model but not enforced on decoding: "{}" and a null
  // path both reach the handler although path is required.
  struct Case {
    const char* input;
    const char* error;  // nullptr: the handler runs
  } cases[] = {
      {R"({"path":"/a","loc":[1,2],"follow":true,"range":{"from":3}})", nullptr},
      {R"({"PATH":"/upper","Loc":[5]})", nullptr},  // keys in other letter case fill the field
      {R"({"path":"/a","unknown":1})", nullptr},
      {R"({"path":null,"loc":null})", nullptr},
      {"null", nullptr},
      {"{}", nullptr},
      {R"({"path":"/a","loc":"1,2"})", "invalid parameters: json: cannot unmarshal string into field loc of type array"},
      {R"({"loc":[1.5]})", "invalid parameters: json: cannot unmarshal number into field loc[0] of type number"},
      {R"({"range":{"from":"x"}})", "invalid parameters: json: cannot unmarshal string into field range.from of type number"},
      {"[1]", "invalid parameters: json: cannot unmarshal array into value of type object"},
      {"", "invalid parameters: invalid JSON: "},
      {"{not json", "invalid parameters: invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The recorder is shared by all cases, so handler calls are counted as a difference.
    int before = rec.calls;
    auto r = tool->Run(ctx, ToolCall{"id-1", "read", c.input});
    ASSERT_TRUE(r);  // never an error result
    if (c.error == nullptr) {
      EXPECT_EQ(rec.calls, before + 1);
      EXPECT_FALSE(r->is_error);
    } else {
      EXPECT_EQ(rec.calls, before);
      EXPECT_TRUE(r->is_error);
      EXPECT_EQ(r->type, "text");
      EXPECT_TRUE(r->metadata.empty());
      EXPECT_TRUE(r->content.starts_with(c.error)) << r->content;
    }
  }

  ASSERT_TRUE(tool->Run(ctx, ToolCall{"id-2", "read", R"({"PATH":"/upper","path":"/exact"})"}));
  EXPECT_EQ(rec.last.path, "/exact");  // the exact key wins
  EXPECT_EQ(rec.call.id, "id-2");
  // Each Run decodes into a fresh record, so "/exact" from the call before must not show through.
  ASSERT_TRUE(tool->Run(ctx, ToolCall{"id-3", "read", "null"}));
  EXPECT_EQ(rec.last.path, "");
  EXPECT_TRUE(rec.last.loc.empty());
  EXPECT_FALSE(rec.last.follow.has_value());
}

TEST(TypedToolTest, HandlerAnswerAndErrorPassThrough) {
  auto tool = NewAgentTool<Range>("r", "", [](const base::Ctx&, const Range& in, const ToolCall&) -> base::Result<ToolResponse> {
    // A handler's own failure travels as an error result, unlike a decode failure, which is a
    // response with is_error set.
    if (in.from < 0) return base::Fail("step must end");
    return ToolResponse{"text", "ok", "meta", false};
  });
  auto ctx = base::Ctx::Background();
  auto ok = tool->Run(ctx, ToolCall{"1", "r", R"({"from":1})"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->metadata, "meta");
  auto err = tool->Run(ctx, ToolCall{"1", "r", R"({"from":-1})"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "step must end");

  ToolRegistry registry;  // a typed tool is an AgentTool like any other
  ASSERT_TRUE(registry.Register(tool));
  // Execute hands every argument over as text, which an integer field refuses.
  auto refused = registry.Execute(ctx, "r", {{"from", "2"}});
  // The text "2" is not converted to a number, and Execute reports the refusal as an error where
  // Run alone would give a response.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid parameters: json: cannot unmarshal string into field from of type number");
}

}  // namespace
}  // namespace pelto::orvane::tools
