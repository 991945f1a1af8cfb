// The user's memories in chat turns: a block of remembered facts for each turn's system
// prompt, the exchange turned into memories after the turn, and the agent's
// "search_memory" tool over the same memories.
//
// Thread safety: nothing changes after construction; turns, their background memory
// tasks and the agent's tool workers call it at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/content.h"
#include "services/memory_enrichment.h"
#include "services/memory_service.h"

namespace pelto::orvane {
class ToolRegistry;
}

namespace pelto::services {

// What a chat turn asks of the user's memories. MemoryIntegration is the real one; the
// chat service's tests give their own.
class ChatMemory {
 public:
  virtual ~ChatMemory() = default;
  // A block for the system prompt; empty when no memory fits. Never fails.
  virtual base::Result<std::string> BuildHybridContext(const base::Ctx& ctx, const std::string& user_text,
                                                       const std::vector<orvane::Message>& messages) = 0;
  virtual base::Status StoreConversationMemory(const base::Ctx& ctx, const std::string& user_text,
                                               const std::string& reply) = 0;
  // Registers "search_memory".
  virtual base::Status RegisterMemoryTool(orvane::ToolRegistry& registry) = 0;
};

class MemoryIntegration final : public ChatMemory {
 public:
  // Either service may be null: the operations that need it then do nothing.
  MemoryIntegration(std::shared_ptr<MemoryService> memories, std::shared_ptr<MemoryEnrichmentService> enrichment,
                    BufferConfig config);

  // "search_memory" over the memory service's search: hits in its order, a category
  // keeping only the hits of exactly that category. Without a memory service: a log line
  // and nothing registered. The registry's error as it is.
  base::Status RegisterMemoryTool(orvane::ToolRegistry& registry) override;
  // The five nearest memories formatted for the model; a failed search is logged and
  // gives empty text. `messages` is not read.
  base::Result<std::string> BuildHybridContext(const base::Ctx& ctx, const std::string& user_text,
                                               const std::vector<orvane::Message>& messages) override;
  // The exchange's facts stored as memories; always succeeds.
  base::Status StoreConversationMemory(const base::Ctx& ctx, const std::string& user_text,
                                       const std::string& reply) override;
  // The block of the memories nearest `query`; the search's error as it is.
  base::Result<std::string> GetRelevantMemories(const base::Ctx& ctx, const std::string& query, int limit);
  // Past the threshold, the first batch becomes memories; the rest is returned.
  std::vector<orvane::Message> ProcessSessionBuffer(const base::Ctx& ctx, const std::vector<orvane::Message>& messages);
  EnrichmentResult EnrichAndStoreMessages(const base::Ctx& ctx, const std::vector<orvane::Message>& messages);
  base::Status ArchiveOldMemories(const base::Ctx& ctx, int days);

  const std::shared_ptr<MemoryService>& GetMemoryService() const { return memories_; }
  const std::shared_ptr<MemoryEnrichmentService>& GetEnrichmentService() const { return enrichment_; }
  const BufferConfig& Config() const { return config_; }

 private:
  const std::shared_ptr<MemoryService> memories_;               // may be null
  const std::shared_ptr<MemoryEnrichmentService> enrichment_;  // may be null
  const BufferConfig config_;
};

std::shared_ptr<MemoryIntegration> NewMemoryIntegration(std::shared_ptr<MemoryService> memories,
                                                        std::shared_ptr<MemoryEnrichmentService> enrichment,
                                                        BufferConfig config);

}  // namespace pelto::services
