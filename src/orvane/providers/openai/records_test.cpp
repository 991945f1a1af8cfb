/*
 * Checks that the provider's records survive JSON, that a failed read changes nothing, and that
 * lookups match exactly. Records are written as an envelope of type and data, read back through
 * the framework's decoder, and compared by their text. The fixture registers the decoders first,
 * without which the envelopes could not be read.
 */
#include "orvane/providers/openai/records.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pelto::orvane::providers::openai {
namespace {

using ::testing::HasSubstr;

class RecordsTest : public ::testing::Test {
 protected:
  // Runs before each test, so registration is also repeated within one process.
  void SetUp() override { RegisterProviderTypes(); }
};

// Sets only some fields, so that unset optionals are seen to be written as null rather than left
// out.
TEST_F(RecordsTest, EachRecordRoundTripsThroughItsEnvelope) {
  auto options = std::make_shared<ProviderOptions>();
  options->top_log_probs = 3;
  options->reasoning_effort = "low";
  // The number is kept here although only text values are sent to the endpoint. The map sorts its
  // keys, so "n" is written before "team".
  options->metadata = std::map<std::string, Json>{{"team", "a"}, {"n", 1}};
  auto file = std::make_shared<ProviderFileOptions>();
  file->image_detail = "low";
  auto metadata = std::make_shared<ProviderMetadata>();
  metadata->logprobs = {TokenLogprob{.token = "a", .bytes = {97}, .logprob = -0.25}};
  metadata->accepted_prediction_tokens = 4;
  auto reasoning = std::make_shared<ResponsesReasoningMetadata>();
  reasoning->item_id = "rs_1";
  reasoning->summary = {"first", "second"};

  struct Case {
    std::shared_ptr<ProviderOptionsData> record;
    const char* want;
  };
  const std::vector<Case> cases = {
      {options,
       R"({"type":"openai.options","data":{"logit_bias":null,"log_probs":null,"top_log_probs":3,)"
       R"("parallel_tool_calls":null,"user":null,"reasoning_effort":"low","max_completion_tokens":null,)"
       R"("text_verbosity":null,"prediction":null,"store":null,"metadata":{"n":1,"team":"a"},)"
       R"("prompt_cache_key":null,"safety_identifier":null,"service_tier":null,"structured_outputs":null}})"},
      {file, R"({"type":"openai.file_options","data":{"image_detail":"low"}})"},
      {metadata,
       R"({"type":"openai.metadata","data":{"logprobs":[{"token":"a","bytes":[97],"logprob":-0.25,"top_logprobs":[]}],)"
       R"("accepted_prediction_tokens":4,"rejected_prediction_tokens":0}})"},
      {reasoning,
       R"({"type":"openai.responses.reasoning_metadata","data":{"item_id":"rs_1","encrypted_content":null,)"
       R"("summary":["first","second"]}})"},
  };
  // MarshalJSON writes the whole envelope, while a record's UnmarshalJSON takes the bare data;
  // reading back therefore goes through UnmarshalProviderData.
  for (const auto& c : cases) {
    auto text = c.record->MarshalJSON();
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.want);
    auto back = UnmarshalProviderData(*text);
    ASSERT_TRUE(back) << back.error().message();
    // Compares the dynamic types behind the base pointers, proving that the type key chose the
    // right record.
    EXPECT_EQ(typeid(*back->get()), typeid(*c.record));
    // Writing the copy again compares its fields without needing an equality operator.
    EXPECT_EQ(*(*back)->MarshalJSON(), *text);
  }
}

TEST_F(RecordsTest, UnmarshalReplacesEveryFieldOrNothing) {
  ProviderOptions options;
  options.user = "u1";
  options.store = true;
  ASSERT_TRUE(options.UnmarshalJSON(R"({"user":"u2"})"));
  EXPECT_EQ(options.user, "u2");
  EXPECT_FALSE(options.store) << "a key absent from the text clears the field";

  // One text has a value of the wrong type, the other is cut short; "u2" must survive both.
  for (const char* bad : {R"({"user":5})", R"({"user":)"}) {
    SCOPED_TRACE(bad);
    auto st = options.UnmarshalJSON(bad);
    ASSERT_FALSE(st);
    EXPECT_EQ(options.user, "u2");
  }
  // The error has to name the field, so that a bad stored record can be traced.
  auto wrong = UnmarshalProviderData(R"({"type":"openai.file_options","data":{"image_detail":1}})");
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message(), HasSubstr("image_detail"));
}

// Success returns the very same object, not a copy. The failures cover another record type under
// the right key, the right record under another key, and an empty map.
TEST_F(RecordsTest, GetReasoningMetadataFindsOnlyItsOwnRecord) {
  auto reasoning = std::make_shared<ResponsesReasoningMetadata>();
  reasoning->item_id = "rs_1";
  EXPECT_EQ(GetReasoningMetadata({{"openai", reasoning}}), reasoning);
  EXPECT_EQ(GetReasoningMetadata({{"openai", std::make_shared<ProviderOptions>()}}), nullptr);
  EXPECT_EQ(GetReasoningMetadata({{"google", reasoning}}), nullptr);
  EXPECT_EQ(GetReasoningMetadata({}), nullptr);
}

TEST_F(RecordsTest, ResponsesModelListMatchesExactly) {
  for (const char* id : {"gpt-4o", "gpt-3.5-turbo-1106", "gpt-5-chat-latest", "o1", "codex-mini-latest", "gpt-oss-120b"})
    EXPECT_TRUE(IsResponsesModel(id)) << id;
  // Near misses: other case, a trailing space, a vendor prefix, unlisted relatives and the empty
  // id.
  for (const char* id : {"GPT-4o", "gpt-4o ", "openai/gpt-4o", "gpt-oss-20b", "o1-mini", ""})
    EXPECT_FALSE(IsResponsesModel(id)) << id;
}

}  // namespace
}  // namespace pelto::orvane::providers::openai
