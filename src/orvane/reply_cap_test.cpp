/*
 * Runs scripted part lists through CapReply and compares the types that reach the consumer with
 * the expected ones. Each case also checks that the producing side is told to stop exactly when
 * the cap ends the stream, and that the error part carries the right kind and message. The cases
 * sit on the boundary: exactly at the cap, one byte over it, and the default cap.
 */
#include "orvane/internal/reply_cap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelto::orvane {
namespace {

using ::testing::ElementsAreArray;

StreamPart Part(std::string_view type, std::string id = "", std::string delta = "", std::string input = "") {
  StreamPart p{.type = std::string(type), .id = std::move(id), .delta = std::move(delta)};
  p.tool_call_input = std::move(input);
  return p;
}

TEST(CapReply, CountsTextReasoningAndToolArgumentsOnce) {
  struct Case {
    const char* name;
    std::int64_t cap;
    std::vector<StreamPart> parts;
    std::vector<std::string> want;  // types handed over
  };
  // The tool input {"a":1} is 7 bytes. Under a cap of 8 it fits once but would fail if the deltas
  // and the final call were both counted (14), and under a cap of 6 a call without deltas fails on
  // its own input.
  const std::vector<Case> cases = {
      {"exactly at the cap", 10,
       {Part(kStreamTextStart, "0"), Part(kStreamTextDelta, "0", "12345"), Part(kStreamReasoningDelta, "r", "12345"),
        Part(kStreamFinish)},
       {"text_start", "text_delta", "reasoning_delta", "finish"}},
      {"one byte past it", 9,
       {Part(kStreamTextDelta, "0", "12345"), Part(kStreamReasoningDelta, "r", "12345"), Part(kStreamFinish)},
       {"text_delta", "error"}},
      // The call's input repeats its deltas: counted once.
      {"a streamed tool call", 8,
       {Part(kStreamToolInputStart, "c"), Part(kStreamToolInputDelta, "c", "{\"a\":1}"), Part(kStreamToolInputEnd, "c"),
        Part(kStreamToolCall, "c", "", "{\"a\":1}"), Part(kStreamFinish)},
       {"tool_input_start", "tool_input_delta", "tool_input_end", "tool_call", "finish"}},
      {"a whole tool call counts its input", 6,
       {Part(kStreamToolCall, "c", "", "{\"a\":1}"), Part(kStreamFinish)},
       {"error"}},
      {"a cap that is not positive is the default", 0,
       {Part(kStreamTextDelta, "0", std::string(kDefaultReplyMaxBytes, 'x')), Part(kStreamTextDelta, "0", "y")},
       {"text_delta", "error"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The consumer below accepts every part, so a declined yield can only come from the cap.
    bool model_saw_decline = false;
    PartStream<StreamPart> model([&](const PartStream<StreamPart>::Yield& yield) {
      for (const auto& p : c.parts)
        if (!yield(p)) {
          model_saw_decline = true;
          return;
        }
    });
    std::vector<std::string> got;
    std::optional<base::Error> error;
    CapReply(std::move(model), c.cap).Run([&](const StreamPart& p) {
      got.push_back(p.type);
      if (p.error) error = p.error;
      return true;
    });
    EXPECT_THAT(got, ElementsAreArray(c.want));
    EXPECT_EQ(model_saw_decline, got.back() == "error");
    if (got.back() == "error") {
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->Is(kErrReplyTooLarge));
      // The message names the cap in force, so a cap of 0 reports the default.
      EXPECT_EQ(error->message(), fmt::format("model reply too large: more than {} bytes of text, reasoning and tool "
                                              "arguments",
                                              c.cap > 0 ? c.cap : kDefaultReplyMaxBytes));
    }
  }
}

}  // namespace
}  // namespace pelto::orvane
