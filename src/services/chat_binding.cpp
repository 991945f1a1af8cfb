#include "binder/binder.h"
#include "services/agent_chat_service.h"

namespace pelto::services {

void BindAgentChatService(binder::Binder& b, AgentChatService* s) {
  b.Service("pelto/services.AgentChatService", s)
      .Method("ChatCompletion", &AgentChatService::ChatCompletion)
      .Method("ChatRealStream", &AgentChatService::ChatRealStream)
      .Method("GetStreamEventPayloadType", &AgentChatService::GetStreamEventPayloadType);
  // An empty record that only gives the page the payload's type.
  b.MarkNonBlocking("pelto/services.AgentChatService.GetStreamEventPayloadType");
}

}  // namespace pelto::services
