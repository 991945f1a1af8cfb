/*
 * Runs the tool and text functions, whole and streamed, against a scripted model, so each test
 * fixes what the model answers and then checks the result and often the request that was sent. The
 * script has to be queued before the function is called; afterwards model.Calls() holds the
 * request. Whole-object tests look at the returned Result, while most stream tests go through
 * Drain, which runs the stream and flattens its parts into strings that one assertion can compare.
 * The tests share one person schema, in which name is required and age is not, and one usage value
 * that should come back unchanged.
 */
#include "orvane/object/output.h"

#include <gtest/gtest.h>

#include "orvane/errors.h"
#include "orvane/testing/scripted_model.h"

namespace pelto::orvane::object {
namespace {

using base::Json;
using testing::ScriptedModel;
using testing::ScriptStep;
using testing::StreamScript;

// {"name": string (required), "age": integer}
schema::Schema PersonSchema() {
  schema::Schema s{.type = "object"};
  // properties must hold a map before the two assignments below dereference it.
  s.properties.emplace();
  (*s.properties)["name"] = schema::Schema{.type = "string"};
  (*s.properties)["age"] = schema::Schema{.type = "integer", .description = "years <= 150"};
  s.required = {"name"};
  return s;
}

// The default prompt has no system message, so the text path has to create one. Temperature and
// top_k are set so that the first tool test can see them reach the model.
ObjectCall PersonCall(Prompt prompt = {NewUserMessage("Who?")}) {
  return ObjectCall{.prompt = std::move(prompt), .schema = PersonSchema(), .temperature = 0.2, .top_k = 3};
}

// The three counts differ and none is zero, so a dropped or swapped field shows up when usages are
// compared.
const Usage kUsage{.input_tokens = 10, .output_tokens = 5, .total_tokens = 15};

// The finish reason stays "tool-calls" even when the content is plain text. The tests treat it as
// a value to be carried into the result or error, not as a hint about the content.
Response WithContent(std::vector<Content> content) {
  return Response{.content = std::move(content), .finish_reason = "tool-calls", .usage = kUsage};
}

// The input is raw text, not a parsed value, so a test can pass JSON that breaks the schema. The
// underscore keeps the name apart from Call, the type of a sent request.
ToolCallContent Call_(std::string name, std::string input) {
  return ToolCallContent{.tool_call_id = "c1", .tool_name = std::move(name), .input = std::move(input)};
}

// A wrong error type is recorded as a non-fatal failure and an empty error is returned, so the
// caller's field checks go on without dereferencing null. ASSERT macros cannot be used here
// because the function returns a value. Keep the passed error alive while the reference is in use.
const NoObjectGeneratedError& NoObject(const base::Error& e) {
  const NoObjectGeneratedError* none = e.As<NoObjectGeneratedError>();
  if (none == nullptr) ADD_FAILURE() << "not a NoObjectGeneratedError: " << e.message();
  // Static, so the reference returned below stays valid after the function ends.
  static const NoObjectGeneratedError kEmpty;
  return none != nullptr ? *none : kEmpty;
}

// Unexpected shapes come back as placeholder text instead of stopping the test: a message with two
// parts gives "<2 parts>", which then fails the caller's comparison and shows what was found.
std::string SystemText(const Message& m) {
  EXPECT_EQ(m.role, kRoleSystem);
  if (m.content.size() != 1) return "<" + std::to_string(m.content.size()) + " parts>";
  const auto* t = AsMessagePart<TextPart>(m.content[0]);
  return t != nullptr ? t->text : "<not text>";
}

// The text "Sure." before the call must not leak into the result: raw_text is the call's input,
// character for character, and the object is that input parsed.
TEST(GenerateWithToolTest, ForcesOneToolAndReadsItsInput) {
  ScriptedModel model;
  model.AddResponse(WithContent({TextContent{.text = "Sure."}, Call_("generate_object", R"({"name": "Ada", "age": 36})")}));
  auto r = GenerateWithTool(base::Ctx::Background(), model, PersonCall());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->object, Json::parse(R"({"name": "Ada", "age": 36})"));
  EXPECT_EQ(r->raw_text, R"({"name": "Ada", "age": 36})");
  EXPECT_EQ(r->usage, kUsage);
  EXPECT_EQ(r->finish_reason, "tool-calls");

  // The request must offer a single tool and name that same tool as the choice, which is what
  // forces the call. The prompt keeps its one message, since the tool path adds no instruction.
  const Call sent = model.Calls().at(0);
  ASSERT_EQ(sent.tools.size(), 1u);
  const auto& tool = std::get<FunctionTool>(sent.tools[0]);
  EXPECT_EQ(tool.name, "generate_object");
  EXPECT_EQ(tool.description, "Generate a structured object matching the schema");
  EXPECT_EQ(tool.input_schema, schema::ToMap(PersonSchema()));
  EXPECT_EQ(sent.tool_choice, "generate_object");
  EXPECT_EQ(sent.prompt.size(), 1u);
  EXPECT_EQ(sent.temperature, 0.2);
  EXPECT_EQ(sent.top_k, 3);
}

// The second call carries the requested name, yet the object comes from the first one, named
// "other". Calls are taken by position and their names are not matched against schema_name.
TEST(GenerateWithToolTest, NamedToolAndTheFirstCallWins) {
  ScriptedModel model;
  model.AddResponse(WithContent({Call_("other", R"({"name": "First"})"), Call_("person", R"({"name": "Second"})")}));
  ObjectCall call = PersonCall();
  call.schema_name = "person";
  call.schema_description = "A person";
  auto r = GenerateWithTool(base::Ctx::Background(), model, call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->object["name"], "First");
  const Call sent = model.Calls().at(0);
  const auto& tool = std::get<FunctionTool>(sent.tools.at(0));
  EXPECT_EQ(tool.name, "person");
  EXPECT_EQ(tool.description, "A person");
  EXPECT_EQ(sent.tool_choice, "person");
}

TEST(GenerateWithToolTest, Failures) {
  {  // text and no call
    // Without a call there is no input to report, so raw_text falls back to the answer's text.
    ScriptedModel model;
    model.AddResponse(WithContent({TextContent{.text = "I would rather not."}}));
    auto r = GenerateWithTool(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse object: no tool call generated");
    EXPECT_EQ(NoObject(r.error()).raw_text, "I would rather not.");
    EXPECT_EQ(NoObject(r.error()).usage, kUsage);
    EXPECT_EQ(NoObject(r.error()).finish_reason, "tool-calls");
  }
  {  // an input that does not validate
    // This input parses but breaks the schema twice: name is missing and age is a string. That
    // makes it a validation error, with validation_error set, rather than a parse error.
    ScriptedModel model;
    model.AddResponse(WithContent({Call_("generate_object", R"({"age": "old"})")}));
    auto r = GenerateWithTool(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("object validation failed: validation failed:")) << r.error().message();
    EXPECT_EQ(NoObject(r.error()).raw_text, R"({"age": "old"})");
    EXPECT_TRUE(NoObject(r.error()).validation_error.has_value());
    EXPECT_EQ(NoObject(r.error()).usage, kUsage);
  }
  {  // the model fails
    // Wrapping puts a prefix before the message but keeps the cause reachable: As still finds the
    // ProviderError, so callers can go on inspecting it.
    ScriptedModel model;
    model.AddResponse(base::Fail(ProviderError{.message = "down", .status_code = 503}.ToError()));
    auto r = GenerateWithTool(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "tool-based generation failed: down");
    ASSERT_NE(r.error().As<ProviderError>(), nullptr);
  }
}

// The input parses, but 7 is not a string, so here it is failed validation that triggers the
// repair. The repaired text is then read as the object, and the counter shows a single request.
TEST(GenerateWithToolTest, RepairGetsOneChance) {
  ScriptedModel model;
  model.AddResponse(WithContent({Call_("generate_object", R"({"name": 7})")}));
  ObjectCall call = PersonCall();
  int repairs = 0;
  call.repair_text = [&](const base::Ctx&, std::string_view text, const std::optional<base::Error>& err)
      -> base::Result<std::string> {
    ++repairs;
    EXPECT_EQ(text, R"({"name": 7})");
    EXPECT_TRUE(err.has_value());
    return std::string(R"({"name": "7"})");
  };
  auto r = GenerateWithTool(base::Ctx::Background(), model, call);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->object["name"], "7");
  EXPECT_EQ(repairs, 1);
}

TEST(GenerateWithTextTest, InstructionJoinsEverySystemMessage) {
  const std::string instruction =
      "You must respond with valid JSON that matches this schema: "
      R"({"type":"object","properties":{"age":{"type":"integer","description":"years \u003c= 150"},"name":{"type":"string"}},"required":["name"]})"
      "\nRespond ONLY with the JSON object, no additional text or explanation.";
  // The first part is a file, so this message counts as having empty text: the expected result is
  // a blank line and the instruction. Its later text part does not survive, and neither does the
  // file.
  Message not_text{.role = std::string(kRoleSystem),
                   .content = {FilePart{.filename = "a.png", .media_type = "image/png"}, TextPart{.text = "dropped"}}};
  struct Case {
    const char* name;
    Prompt prompt;
    std::vector<std::string> want_system;  // texts of the system messages, in order
    size_t want_size;
  };
  // A prompt without a system message grows by one, from 1 to 2. The others keep their size,
  // because the instruction is merged into the system messages already there, into both of them in
  // the second case.
  const Case cases[] = {
      {"none: a new first message", {NewUserMessage("Who?")}, {instruction}, 2},
      {"two system messages", {NewSystemMessage("Be brief.", "ignored"), NewUserMessage("Who?"), NewSystemMessage("Again.")},
       {"Be brief.\n\n" + instruction, "Again.\n\n" + instruction}, 3},
      {"first part not text", {not_text, NewUserMessage("Who?")}, {"\n\n" + instruction}, 2},
  };
  // A new model for each case keeps Calls().at(0) pointing at that case's own request.
  for (const Case& c : cases) {
    ScriptedModel model;
    model.AddResponse(WithContent({TextContent{.text = R"({"name": "Ada"})"}}));
    auto r = GenerateWithText(base::Ctx::Background(), model, PersonCall(c.prompt));
    ASSERT_TRUE(r) << c.name;
    const Call sent = model.Calls().at(0);
    EXPECT_TRUE(sent.tools.empty());
    EXPECT_FALSE(sent.tool_choice.has_value());
    ASSERT_EQ(sent.prompt.size(), c.want_size) << c.name;
    std::vector<std::string> got;
    for (const Message& m : sent.prompt)
      if (m.role == kRoleSystem) got.push_back(SystemText(m));
    EXPECT_EQ(got, c.want_system) << c.name;
    // The collected texts say nothing about position. For the case without a system message, this
    // is the check that the new one goes before the user's message.
    EXPECT_EQ(sent.prompt.front().role, kRoleSystem) << c.name;
  }
}

TEST(GenerateWithTextTest, Outcomes) {
  {  // fenced JSON is read
    // The fences are skipped for parsing but kept in raw_text, which stays exactly what the model
    // wrote.
    ScriptedModel model;
    model.AddResponse(WithContent({TextContent{.text = "```json\n{\"name\": \"Ada\"}\n```"}}));
    auto r = GenerateWithText(base::Ctx::Background(), model, PersonCall());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->object, Json::parse(R"({"name": "Ada"})"));
    EXPECT_EQ(r->raw_text, "```json\n{\"name\": \"Ada\"}\n```");
  }
  {  // no text
    // An answer without content still reports its usage, so the tokens spent are not lost with the
    // failure.
    ScriptedModel model;
    model.AddResponse(WithContent({}));
    auto r = GenerateWithText(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "failed to parse object: no text content in response");
    EXPECT_EQ(NoObject(r.error()).raw_text, "");
    EXPECT_EQ(NoObject(r.error()).usage, kUsage);
  }
  {  // text that is not JSON
    // The message comes from the JSON repair step: text that is not JSON is reported as a parse
    // failure once that step fails too.
    ScriptedModel model;
    model.AddResponse(WithContent({TextContent{.text = "no idea"}}));
    auto r = GenerateWithText(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("failed to parse object: json repair failed:")) << r.error().message();
    EXPECT_EQ(NoObject(r.error()).raw_text, "no idea");
  }
  {  // the model fails
    ScriptedModel model;
    model.AddResponse(base::Fail(base::Error("down")));
    auto r = GenerateWithText(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "text-based generation failed: down");
  }
}

// --- streams ---

StreamPart Part(std::string type) {
  StreamPart p;
  p.type = std::move(type);
  return p;
}
// The id matches the "c1" given to the final tool calls below, so deltas and call belong together.
StreamPart InputDelta(std::string delta) {
  StreamPart p = Part(std::string(kStreamToolInputDelta));
  p.id = "c1";
  p.delta = std::move(delta);
  return p;
}
StreamPart Warnings() {
  StreamPart p = Part(std::string(kStreamWarnings));
  p.warnings = {CallWarning{.type = "other", .message = "topK ignored"}};
  return p;
}

// Types() shows an object part as its compact JSON and other parts as their type name, so one list
// comparison covers the objects, their order and the ending. The JSON keeps the order in which the
// model wrote the keys, which is why name comes before age in the expected strings.
struct Seen {
  std::vector<ObjectStreamPart> parts;
  std::vector<std::string> Types() const {
    std::vector<std::string> t;
    for (const auto& p : parts) t.push_back(p.type == kObjectStreamObject ? p.object.dump() : p.type);
    return t;
  }
};

// Returning false from the callback stops the stream, after the current part has been stored: with
// stop_after 1, one part is kept. The default limit is never reached, so the stream runs to its
// end.
Seen Drain(base::Result<PartStream<ObjectStreamPart>> stream, size_t stop_after = SIZE_MAX) {
  Seen seen;
  // The message after << is evaluated only when the check fails, so error() is not called on a
  // stream that did start.
  EXPECT_TRUE(stream) << stream.error().message();
  if (!stream) return seen;
  stream->Run([&](const ObjectStreamPart& p) {
    seen.parts.push_back(p);
    return seen.parts.size() < stop_after;
  });
  return seen;
}

std::vector<ScriptStep> Steps(std::vector<StreamPart> parts) {
  std::vector<ScriptStep> steps;
  for (auto& p : parts) steps.push_back(ScriptStep{.part = std::move(p)});
  return steps;
}

// Seven deltas give four objects. The first, {"na, has no name yet; the next four give "A", "Ada",
// age 3 and age 36; the closing brace and the spaces change nothing. Age 3 shows that a
// half-written number is yielded as a value, so a consumer must treat objects before the finish as
// provisional.
TEST(StreamWithTextTest, YieldsEachNewValidPrefixThenFinish) {
  ScriptedModel model;
  StreamScript script = testing::TextAnswer({R"({"na)", R"(me": "A)", R"(da", )", R"("age": 3)", "6", "}", "  "}, kUsage);
  // The warnings arrive before any text, yet they produce no part of their own; they are held back
  // and delivered with the finish part.
  script.steps.insert(script.steps.begin(), ScriptStep{.part = Warnings()});
  model.AddStream(script);
  Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, PersonCall()));
  EXPECT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"A"})", R"({"name":"Ada"})", R"({"name":"Ada","age":3})",
                                                    R"({"name":"Ada","age":36})", "finish"}));
  // The finish part carries no object, so a consumer has to keep the last one it was given.
  const ObjectStreamPart& finish = seen.parts.back();
  EXPECT_TRUE(finish.object.is_null());
  EXPECT_EQ(finish.usage, kUsage);
  EXPECT_EQ(finish.finish_reason, "stop");
  ASSERT_EQ(finish.warnings.size(), 1u);
  EXPECT_EQ(finish.warnings[0].message, "topK ignored");

  // The stream's instruction shows the schema's map form: keys sorted at every level.
  EXPECT_NE(SystemText(model.Calls().at(0).prompt.at(0)).find(
                R"({"properties":{"age":{"description":"years \u003c= 150","type":"integer"},"name":{"type":"string"}},"required":["name"],"type":"object"})"),
            std::string::npos);
}

TEST(StreamWithTextTest, ErrorsAndEndings) {
  {  // a model error is passed on; reading goes on; no finish and no no-object error
    // A stop count of 0 shows that the script was read to its end after the error, although
    // nothing more was yielded.
    ScriptedModel model;
    model.AddStream(StreamScript{.steps = Steps({testing::TextDelta("t", R"({"name": "A"})"),
                                                 testing::ErrorPart(base::Error("overloaded")),
                                                 testing::TextDelta("t", "  "), testing::FinishPart("stop")})});
    Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, PersonCall()));
    ASSERT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"A"})", "error"}));
    EXPECT_EQ(seen.parts[1].error->message(), "overloaded");
    EXPECT_EQ(model.StreamsStoppedEarly(), 0);
  }
  {  // never valid: one error with the whole text
    // Both prefixes parse at best to an object without the required name, so none validates.
    // raw_text is the two deltas joined.
    ScriptedModel model;
    model.AddStream(testing::TextAnswer({R"({"age": )", "36}"}, kUsage));
    Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, PersonCall()));
    ASSERT_EQ(seen.Types(), (std::vector<std::string>{"error"}));
    EXPECT_EQ(seen.parts[0].error->message(), "failed to parse object: no valid object generated in stream");
    EXPECT_EQ(NoObject(*seen.parts[0].error).raw_text, R"({"age": 36})");
    EXPECT_EQ(NoObject(*seen.parts[0].error).usage, kUsage);
    EXPECT_EQ(NoObject(*seen.parts[0].error).finish_reason, "stop");
  }
  {  // tool parts mean nothing on the text path
    // Both tool inputs would be valid objects, so the lone error shows that they were ignored and
    // not that they were rejected.
    ScriptedModel model;
    model.AddStream(StreamScript{.steps = Steps({InputDelta(R"({"name": "A"})"),
                                                 testing::ToolCallStreamPart("c1", "x", R"({"name": "B"})"),
                                                 testing::FinishPart("stop")})});
    Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, PersonCall()));
    EXPECT_EQ(seen.Types(), (std::vector<std::string>{"error"}));
  }
  {  // the stream does not start
    // A failed start is returned from the call itself, before there is a stream to run, so this
    // case does without Drain.
    ScriptedModel model;
    model.AddStream(StreamScript{.start_error = base::Error("refused")});
    auto stream = StreamWithText(base::Ctx::Background(), model, PersonCall());
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message(), "text-based streaming failed: refused");
  }
}

// The first delta already gives a valid object, and the consumer stops there with two deltas
// unread. The model's stream must be ended early, and no finish or error part may follow.
TEST(StreamWithTextTest, AConsumerThatStopsGetsNothingMore) {
  ScriptedModel model;
  model.AddStream(testing::TextAnswer({R"({"name": "A)", "da", R"("})"}));
  Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, PersonCall()), 1);
  EXPECT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"A"})"}));
  EXPECT_EQ(model.StreamsStoppedEarly(), 1);
}

// The repair function gets the whole text so far, not the newest delta, and is asked again after
// the second delta because the longer text still does not parse. A costly repair function can
// therefore run many times in one stream.
TEST(StreamWithTextTest, RepairIsAskedWhileTheTextDoesNotParse) {
  ScriptedModel model;
  model.AddStream(testing::TextAnswer({"Name: Ada", "!"}));
  ObjectCall call = PersonCall();
  // The callback captures this list by reference and runs inside Drain, so the list must outlive
  // the stream.
  std::vector<std::string> asked;
  call.repair_text = [&](const base::Ctx&, std::string_view text, const std::optional<base::Error>& err)
      -> base::Result<std::string> {
    asked.emplace_back(text);
    EXPECT_TRUE(err.has_value());
    return std::string(R"({"name": "Ada"})");
  };
  Seen seen = Drain(StreamWithText(base::Ctx::Background(), model, call));
  EXPECT_EQ(asked, (std::vector<std::string>{"Name: Ada", "Name: Ada!"}));
  // The second repair gives the same object: it is not yielded twice.
  EXPECT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"Ada"})", "finish"}));
}

// The first delta ends before the name's value and yields nothing; the second gives "Ad" and the
// third "Ada".
TEST(StreamWithToolTest, InputDeltasAndTheFinalCall) {
  ScriptedModel model;
  model.AddStream(StreamScript{.steps = Steps({InputDelta(R"({"name")"), InputDelta(R"(: "Ad)"), InputDelta(R"(a"})"),
                                               testing::ToolCallStreamPart("c1", "generate_object", R"({"name": "Ada"})"),
                                               testing::FinishPart("tool-calls", kUsage)})});
  Seen seen = Drain(StreamWithTool(base::Ctx::Background(), model, PersonCall()));
  // The final call equals the last prefix: not yielded again.
  EXPECT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"Ad"})", R"({"name":"Ada"})", "finish"}));
  EXPECT_EQ(seen.parts.back().usage, kUsage);
  EXPECT_EQ(model.Calls().at(0).tool_choice, "generate_object");
}

// The deltas stop at "Ad", while the call holds the full name and an age. The call is compared as
// a whole with the last prefix and, being different, is yielded before the finish.
TEST(StreamWithToolTest, AFinalCallThatDiffersIsYielded) {
  ScriptedModel model;
  model.AddStream(StreamScript{.steps = Steps({InputDelta(R"({"name": "Ad)"),
                                               testing::ToolCallStreamPart("c1", "generate_object", R"({"name": "Ada", "age": 36})"),
                                               testing::FinishPart("tool-calls")})});
  Seen seen = Drain(StreamWithTool(base::Ctx::Background(), model, PersonCall()));
  EXPECT_EQ(seen.Types(),
            (std::vector<std::string>{R"({"name":"Ad"})", R"({"name":"Ada","age":36})", "finish"}));
}

TEST(StreamWithToolTest, AnInvalidFinalCallEndsWithNoObject) {
  // The deltas spell a valid prefix, but the call the model settles on does not
  // validate: the prefix must not be reported as the finished object.
  ScriptedModel model;
  // The first delta yields {"name":"Ada"}, since age has no value yet. After the failed call, the
  // valid "Bob" delta must yield nothing. The error waits for the finish part, from which it takes
  // its usage and finish reason.
  model.AddStream(StreamScript{.steps = Steps({InputDelta(R"({"name": "Ada", "age": )"),
                                               testing::ToolCallStreamPart("c1", "generate_object", R"({"name": "Ada", "age": "old"})"),
                                               InputDelta(R"({"name": "Bob"})"),
                                               testing::FinishPart("tool-calls", kUsage)})});
  Seen seen = Drain(StreamWithTool(base::Ctx::Background(), model, PersonCall()));
  ASSERT_EQ(seen.Types(), (std::vector<std::string>{R"({"name":"Ada"})", "error"}));
  const base::Error& err = *seen.parts[1].error;
  EXPECT_TRUE(err.message().starts_with("object validation failed:")) << err.message();
  EXPECT_EQ(NoObject(err).raw_text, R"({"name": "Ada", "age": "old"})");
  EXPECT_TRUE(NoObject(err).validation_error.has_value());
  EXPECT_EQ(NoObject(err).usage, kUsage);
  EXPECT_EQ(NoObject(err).finish_reason, "tool-calls");
}

// With no deltas, the call is the sole source of the object. Its input fails with the same parse
// message as on the text path and is kept as raw_text.
TEST(StreamWithToolTest, AFinalCallThatDoesNotParse) {
  ScriptedModel model;
  model.AddStream(StreamScript{.steps = Steps({testing::ToolCallStreamPart("c1", "generate_object", "not json"),
                                               testing::FinishPart("tool-calls")})});
  Seen seen = Drain(StreamWithTool(base::Ctx::Background(), model, PersonCall()));
  ASSERT_EQ(seen.Types(), (std::vector<std::string>{"error"}));
  EXPECT_TRUE(seen.parts[0].error->message().starts_with("failed to parse object: json repair failed:"))
      << seen.parts[0].error->message();
  EXPECT_EQ(NoObject(*seen.parts[0].error).raw_text, "not json");
}

}  // namespace
}  // namespace pelto::orvane::object
