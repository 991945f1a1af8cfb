/*
 * Runs ChatCompletion against scripted models that replay queued responses and record each call.
 * One test checks what reaches the model and which part of the reply comes back; the other checks
 * the choice of model and the failures.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "database/testing/test_support.h"
#include "orvane/testing/scripted_model.h"
#include "services/agent_chat_service.h"

namespace pelto::services {
namespace {

using orvane::testing::ScriptedModel;

class ChatCompletionTest : public database::testing::DatabaseTest {
 protected:
  // The service gets a shared_ptr with an empty deleter, because the fixture owns the database
  // service and must outlive what is returned here.
  std::unique_ptr<AgentChatService> Service() {
    return std::make_unique<AgentChatService>(
        AgentChatServiceDeps{.db = std::shared_ptr<database::Service>(&Svc(), [](database::Service*) {})});
  }
};

TEST_F(ChatCompletionTest, RolesModelsAndAnswers) {
  auto chat = std::make_shared<ScriptedModel>("chat-provider", "chat-model");
  chat->AddResponse(orvane::Response{.content = {orvane::ReasoningContent{.text = "thinking"},
                                                 orvane::TextContent{.text = "the answer"},
                                                 orvane::TextContent{.text = "a second text"}}});
  auto service = Service();
  service->SetChatModel(chat);
  // The request names another model and provider on purpose: the scripted chat model must still
  // get the call.
  auto got = service->ChatCompletion(
      ctx_, {.Model = "another-model",
             .Provider = "another-provider",
             .Messages = {{"system", "be brief"}, {"System", "capital S"}, {"assistant", "earlier"}, {"tool", "result"},
                          {"", "no role"}, {"user", "question"}}});
  ASSERT_TRUE(got) << got.error().message();
  // The reasoning part is skipped and only the first of the two text parts is returned.
  EXPECT_EQ(*got, "the answer");
  ASSERT_EQ(chat->Calls().size(), 1u);
  const orvane::Call call = chat->Calls()[0];
  std::vector<std::string> roles;
  for (const auto& m : call.prompt) roles.push_back(m.role);
  // Six messages in, six out, in the same order. "System", "tool" and the empty role all turn into
  // "user".
  EXPECT_EQ(roles, (std::vector<std::string>{"system", "user", "assistant", "user", "user", "user"}));
  EXPECT_EQ(orvane::GetMessageText(call.prompt[3]), "result");
  EXPECT_FALSE(call.temperature || call.max_output_tokens || call.tool_choice);
  EXPECT_TRUE(call.tools.empty());
}

TEST_F(ChatCompletionTest, FallbacksAndFailures) {
  auto service = Service();
  auto none = service->ChatCompletion(ctx_, {.Messages = {{"user", "hi"}}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no language model available for completion");

  // Set as the summary model only, so both calls below reach it through the fallback. Its
  // responses are used in the order they were added: the reasoning-only one first, then the
  // failure.
  auto summary = std::make_shared<ScriptedModel>();
  summary->AddResponse(orvane::Response{.content = {orvane::ReasoningContent{.text = "only thoughts"}}});
  summary->AddResponse(base::Fail("upstream 503"));
  service->SetSummaryModel(summary);
  auto empty = service->ChatCompletion(ctx_, {.Messages = {{"user", "hi"}}});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  // Must exist before the failing call to catch its log line.
  testkit::LogCapture log;
  auto failed = service->ChatCompletion(ctx_, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "upstream 503");
  EXPECT_THAT(log.messages(), ::testing::Contains("❌ [ChatCompletion] Generation failed: upstream 503"));
  EXPECT_TRUE(summary->Calls()[1].prompt.empty());  // an empty list goes to the model as it is
}

}  // namespace
}  // namespace pelto::services
