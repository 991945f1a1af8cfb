// What the chat service's threads share, each part under a lock of its own, and the task
// group of its billing jobs. Only the service's own units read it.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/task.h"
#include "orvane/language_model.h"
#include "services/agent_chat_service.h"
#include "services/memory_integration.h"

namespace pelto::services {

struct AgentChatService::Shared {
  mutable base::Mutex models_mu;
  std::shared_ptr<orvane::LanguageModel> chat_model PELTO_GUARDED_BY(models_mu);
  std::shared_ptr<orvane::LanguageModel> title_model PELTO_GUARDED_BY(models_mu);
  std::shared_ptr<orvane::LanguageModel> summary_model PELTO_GUARDED_BY(models_mu);
  std::shared_ptr<ChatMemory> memory PELTO_GUARDED_BY(models_mu);
  SummarizeStep auto_summarize PELTO_GUARDED_BY(models_mu);
  SummarizeStep incremental_summarize PELTO_GUARDED_BY(models_mu);

  // Held for the whole of GetOrCreateSession, database work and retry waits included.
  mutable base::SharedMutex sessions_mu;
  std::map<std::string, std::shared_ptr<AgentSession>> sessions PELTO_GUARDED_BY(sessions_mu);

  base::Mutex kb_tools_mu;
  std::map<std::string, std::string> kb_tool_of PELTO_GUARDED_BY(kb_tools_mu);  // tool name -> knowledge-base id

  // Charges that the shutdown hook lets finish; no turn owns this group, and it is
  // declared last so that it is ended first, while the rest is still there.
  base::TaskGroup billing_tasks;
};

}  // namespace pelto::services
