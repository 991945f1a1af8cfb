/*
 * Answers a chat request with one Generate call and returns the reply's text. The chat model is
 * preferred and the summary model stands in when there is none; the model and provider named in
 * the request are not read here.
 */
#include "logger/logger.h"
#include "services/agent_chat_service.h"

namespace pelto::services {

base::Result<std::string> AgentChatService::ChatCompletion(const base::Ctx& ctx, const ChatCompletionRequest& request) {
  auto model = ChatModel();
  if (!model) model = SummaryModel();
  if (!model) return base::Fail("no language model available for completion");
  // Only the prompt is filled in, so sampling settings and tools stay unset.
  orvane::Call call;
  call.prompt.reserve(request.Messages.size());
  for (const auto& m : request.Messages) {
    // Exact spellings only: "System" or "tool" speak as the user.
    const std::string_view role = m.Role == orvane::kRoleSystem      ? orvane::kRoleSystem
                                  : m.Role == orvane::kRoleAssistant ? orvane::kRoleAssistant
                                                                     : orvane::kRoleUser;
    call.prompt.push_back(orvane::Message{.role = std::string(role), .content = {orvane::TextPart{.text = m.Content}}});
  }
  auto response = model->Generate(ctx, call);
  if (!response) {
    logger::Printf("❌ [ChatCompletion] Generation failed: {}", response.error());
    return base::Fail(response.error());
  }
  // A reply that holds only reasoning is still a success, with an empty string.
  return orvane::Text(response->content);
}

}  // namespace pelto::services
