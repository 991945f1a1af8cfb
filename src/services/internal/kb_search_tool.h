// The search tool a conversation gets for its knowledge base.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "orvane/tool_registry.h"
#include "services/agent_chat_service.h"

namespace pelto::services::internal {

// Providers accept tool names of at most 64 bytes of A-Z, a-z, 0-9, "_" and "-".
inline constexpr std::size_t kMaxToolNameBytes = 64;
inline constexpr int kDefaultTopK = 5;

// "search_" and the knowledge base's name, each character outside the accepted set as
// "_", cut to kMaxToolNameBytes.
std::string KBSearchToolName(std::string_view kb_name);
// `name` made distinct with "_" and the first 8 characters of the id, within the limit.
std::string KBSearchToolNameWithId(std::string_view name, std::string_view kb_id);

// The count asked for by a "top_k" argument: its leading decimal integer, else 5.
int TopKArgument(std::string_view text);

// The tool searching knowledge base `kb_id`; the description keeps its real name.
std::shared_ptr<orvane::AgentTool> NewKBSearchTool(std::string tool_name, const std::string& kb_name,
                                                   std::shared_ptr<KnowledgeBaseAccess> kbs, std::string kb_id);

}  // namespace pelto::services::internal
