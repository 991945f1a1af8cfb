/*
 * Plays short scripts through a ScriptedModel and checks what its consumer sees. Drain runs a
 * stream and flattens each part to a string, so a test can compare a whole sequence at once. The
 * model's counters and recorded calls are read after the stream has run, since running it is what
 * moves the counters.
 */
#include <gtest/gtest.h>

#include "orvane/testing/scripted_model.h"

namespace pelto::orvane::testing {
namespace {

// A part becomes its type, then ":" and the delta if there is one, then "!" and the message if it
// carries an error. A negative stop_after never stops. With 2, the second part gives 2 < 2, which
// is false, so the part that stops the stream is still in the result.
std::vector<std::string> Drain(PartStream<StreamPart>& s, int stop_after = -1) {
  std::vector<std::string> kinds;
  s.Run([&](const StreamPart& p) {
    kinds.push_back(p.type + (p.delta.empty() ? "" : ":" + p.delta) + (p.error ? "!" + p.error->message() : ""));
    return stop_after < 0 || static_cast<int>(kinds.size()) < stop_after;
  });
  return kinds;
}

TEST(ScriptedModelTest, PlaysScriptsInOrderAndRecordsCalls) {
  auto model = std::make_shared<ScriptedModel>("p", "m");
  model->AddStream(TextAnswer({"Hel", "lo"}, Usage{1, 2, 3}));
  model->AddStream(StreamScript{base::Error("503 upstream"), {}});
  model->AddResponse(Response{{TextContent{"whole", {}}}, "stop", {}, {}, {}});
  auto ctx = base::Ctx::Background();

  Call call;
  call.prompt = {NewUserMessage("hi")};
  auto s = model->Stream(ctx, call);
  ASSERT_TRUE(s);
  EXPECT_EQ(Drain(*s), (std::vector<std::string>{"text_start", "text_delta:Hel", "text_delta:lo", "text_end", "finish"}));

  auto failed = model->Stream(ctx, call);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "503 upstream");

  auto g = model->Generate(ctx, call);
  ASSERT_TRUE(g);
  EXPECT_EQ(Text(g->content), "whole");
  EXPECT_EQ(model->Generate(ctx, call).error().message(), "scripted model: no script left");
  // Two Stream and two Generate calls: the ones that failed are recorded too.
  EXPECT_EQ(model->Calls().size(), 4u);
  EXPECT_EQ(GetMessageText(model->Calls()[0].prompt[0]), "hi");
  EXPECT_EQ(model->Provider(), "p");
  EXPECT_EQ(model->Model(), "m");
}

TEST(ScriptedModelTest, StopsWhenTheConsumerDoes) {
  auto model = std::make_shared<ScriptedModel>();
  model->AddStream(TextAnswer({"a", "b", "c"}));
  auto s = model->Stream(base::Ctx::Background(), Call{});
  ASSERT_TRUE(s);
  EXPECT_EQ(Drain(*s, 2).size(), 2u);
  EXPECT_EQ(model->PartsDelivered(), 2);
  EXPECT_EQ(model->StreamsStoppedEarly(), 1);
}

TEST(ScriptedModelTest, CancelledWaitEndsWithTheContextError) {
  auto model = std::make_shared<ScriptedModel>();
  StreamScript script;
  // The wait far outlasts the 20 ms deadline set below, so "late" can't arrive first.
  script.steps = {{{}, TextStart("t")}, {std::chrono::milliseconds(60000), TextDelta("t", "late")}};
  model->AddStream(script);
  auto [ctx, cancel] = base::WithTimeout(base::Ctx::Background(), std::chrono::milliseconds(20));
  auto s = model->Stream(ctx, Call{});
  ASSERT_TRUE(s);
  auto kinds = Drain(*s);
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[1], "error!context deadline exceeded");
  cancel();
}

}  // namespace
}  // namespace pelto::orvane::testing
