/*
 * Checks the path of provider records from envelope text through the registry to typed objects and
 * back. The fixture registers the test records first, because decoding looks up the envelope's
 * "type" among the registered keys. The tests then cover a single record, a map of records, the
 * error texts and the replacement of a registered decoder.
 */
#include <gtest/gtest.h>

#include "orvane/provider_data.h"
#include "orvane/testing/test_records.h"

namespace pelto::orvane {
namespace {

using test::TestMetadata;
using test::TestOptions;

class ProviderDataTest : public ::testing::Test {
 protected:
  // Runs before each test; since a registration replaces an earlier one under the same key,
  // repeating it does no harm.
  void SetUp() override { test::RegisterTestProviderTypes(); }
};

TEST_F(ProviderDataTest, RecordWritesEnvelopeAndReadsBack) {
  TestOptions o;
  o.effort = "high";
  o.budget = 7;
  auto text = o.MarshalJSON();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"type":"test.options","data":{"effort":"high","budget":7}})");

  auto back = UnmarshalProviderData(*text);
  ASSERT_TRUE(back) << back.error().message();
  auto typed = std::dynamic_pointer_cast<TestOptions>(*back);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->effort, "high");
  EXPECT_EQ(typed->budget, 7);

  // A record's own reader takes the bare record, not the envelope.
  TestOptions direct;
  // The missing "budget" is accepted, so a record may be given with only some of its fields.
  ASSERT_TRUE(direct.UnmarshalJSON(R"({"effort":"low"})"));
  EXPECT_EQ(direct.effort, "low");
}

TEST_F(ProviderDataTest, MapsReadEachEntryThroughTheRegistry) {
  std::map<std::string, std::string> raw = {
      {"openai", R"({"type":"test.options","data":{"effort":"medium"}})"},
      // the map key is the provider name; the type names the record
      {"google", R"({"type":"test.metadata","data":{"signature":"sig"}})"},
  };
  auto m = UnmarshalProviderOptions(raw);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(ProviderEntry<TestOptions>(*m, "openai")->effort, "medium");
  EXPECT_EQ(ProviderEntry<TestMetadata>(*m, "google")->signature, "sig");
  // An entry of another record type reads as nullptr, not as an error, because ProviderEntry casts
  // dynamically.
  EXPECT_EQ(ProviderEntry<TestOptions>(*m, "google"), nullptr);

  auto encoded = EncodeProviderDataMap(*m);
  ASSERT_TRUE(encoded);
  // "google" comes first because the std::map sorts its keys, and the budget that was never set is
  // left out of the text.
  EXPECT_EQ(base::Dump(*encoded),
            R"({"google":{"type":"test.metadata","data":{"signature":"sig"}},)"
            R"("openai":{"type":"test.options","data":{"effort":"medium"}}})");
}

TEST_F(ProviderDataTest, Failures) {
  auto unknown = UnmarshalProviderData(R"({"type":"nobody.options","data":{}})");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown provider data type: nobody.options");

  // The map reader puts the provider's name in front of the inner error, whose text stays whole.
  auto in_map = UnmarshalProviderMetadata({{"zed", R"({"type":"nobody.options","data":{}})"}});
  ASSERT_FALSE(in_map);
  EXPECT_EQ(in_map.error().message(),
            "failed to unmarshal provider data for zed: unknown provider data type: nobody.options");

  auto bad_field = UnmarshalProviderData(R"({"type":"test.options","data":{"budget":"many"}})");
  ASSERT_FALSE(bad_field);
  EXPECT_EQ(bad_field.error().message(), "json: cannot unmarshal string into field budget of type number");

  auto bad_json = UnmarshalProviderData("{");
  ASSERT_FALSE(bad_json);
}

TEST_F(ProviderDataTest, RegisteringAgainReplaces) {
  int calls = 0;
  // The two decoders add different amounts, so the final count tells which one ran: 10 means only
  // the second, 1 only the first, 11 both.
  RegisterProviderType("test.replaced", [&](std::string_view) -> base::Result<std::shared_ptr<ProviderOptionsData>> {
    ++calls;
    return std::shared_ptr<ProviderOptionsData>(std::make_shared<TestOptions>());
  });
  RegisterProviderType("test.replaced", [&](std::string_view) -> base::Result<std::shared_ptr<ProviderOptionsData>> {
    calls += 10;
    return std::shared_ptr<ProviderOptionsData>(std::make_shared<TestOptions>());
  });
  ASSERT_TRUE(UnmarshalProviderData(R"({"type":"test.replaced","data":{}})"));
  EXPECT_EQ(calls, 10);
}

}  // namespace
}  // namespace pelto::orvane
