/*
 * Connects conversations with the memory and enrichment services. One side reads: a search tool
 * for the model and a text block of memories that match the user's message. The other writes: an
 * exchange, a list of messages or an overlong session buffer is handed to the enrichment. Either
 * service may be null, and a method that needs the missing one then does nothing and returns an
 * empty or unchanged result instead of an error.
 */
#include "services/memory_integration.h"

#include "logger/logger.h"
#include "orvane/tool_registry.h"
#include "orvane/tools/builtin/memory/memory_search.h"

namespace pelto::services {
namespace {

namespace tool = orvane::tools::builtin::memory;

// The search limit for the context block only; the tool's searches bring their own.
constexpr int kContextMemories = 5;

// A null `category` keeps all hits. A pointer to an empty string would not: it would keep only
// memories whose category is empty. The order of the hits is preserved.
std::vector<tool::MemorySearchResult> ToolRecords(const std::vector<MemorySearchResult>& hits,
                                                  const std::string* category) {
  std::vector<tool::MemorySearchResult> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    if (category && h.Memory.Category != *category) continue;
    out.push_back({.id = h.Memory.ID,
                   .category = h.Memory.Category,
                   .title = h.Memory.Title,
                   .summary = h.Memory.Summary,
                   .similarity = h.Similarity});
  }
  return out;
}

}  // namespace

MemoryIntegration::MemoryIntegration(std::shared_ptr<MemoryService> memories,
                                     std::shared_ptr<MemoryEnrichmentService> enrichment, BufferConfig config)
    : memories_(std::move(memories)), enrichment_(std::move(enrichment)), config_(config) {}

std::shared_ptr<MemoryIntegration> NewMemoryIntegration(std::shared_ptr<MemoryService> memories,
                                                        std::shared_ptr<MemoryEnrichmentService> enrichment,
                                                        BufferConfig config) {
  return std::make_shared<MemoryIntegration>(std::move(memories), std::move(enrichment), config);
}

// A missing memory service is logged but not an error, so the caller's setup goes on and the
// registry simply lacks this tool.
base::Status MemoryIntegration::RegisterMemoryTool(orvane::ToolRegistry& registry) {
  if (!memories_) {
    logger::Printf("⚠️  Memory service not available, skipping memory tool registration");
    return base::Ok();
  }
  // Both functions capture their own shared pointer and not `this`, so the registered tool keeps
  // the memory service alive even after this object is gone.
  auto search = [memories = memories_](const base::Ctx& ctx, const std::string& query,
                                       int limit) -> base::Result<std::vector<tool::MemorySearchResult>> {
    PELTO_ASSIGN_OR_RETURN(auto hits, memories->SemanticSearch(ctx, query, limit));
    return ToolRecords(hits, nullptr);
  };
  // The category narrows the plain search's hits; it never searches further.
  auto by_category = [memories = memories_](const base::Ctx& ctx, const std::string& query,
                                            const std::string& category,
                                            int limit) -> base::Result<std::vector<tool::MemorySearchResult>> {
    // The limit applies before the category does: with a limit of 5 and two hits in the category,
    // two records come back.
    PELTO_ASSIGN_OR_RETURN(auto hits, memories->SemanticSearch(ctx, query, limit));
    // An empty category means no filter, which is why it is passed as null.
    return ToolRecords(hits, category.empty() ? nullptr : &category);
  };
  return tool::RegisterMemorySearch(registry, std::make_shared<tool::MemoryServiceAdapter>(search, by_category));
}

// A failed search is logged and becomes an empty string, so the caller gets no error and can go on
// without memories. The messages are not used.
base::Result<std::string> MemoryIntegration::BuildHybridContext(const base::Ctx& ctx, const std::string& user_text,
                                                                const std::vector<orvane::Message>&) {
  if (!memories_) return std::string();
  auto block = GetRelevantMemories(ctx, user_text, kContextMemories);
  if (!block) {
    logger::Printf("⚠️  Failed to retrieve memories: {}", block.error().message());
    return std::string();
  }
  return block;
}

base::Result<std::string> MemoryIntegration::GetRelevantMemories(const base::Ctx& ctx, const std::string& query,
                                                                 int limit) {
  if (!memories_) return std::string();
  // Unlike in BuildHybridContext, an error of the search goes back to the caller.
  PELTO_ASSIGN_OR_RETURN(auto hits, memories_->SemanticSearch(ctx, query, limit));
  return memories_->FormatForLLM(hits);
}

// Returns Ok in every case, since EnrichMessages logs its failures and does not return them. The
// reply is seen by the model only; the cue phrases look at the user's text alone.
base::Status MemoryIntegration::StoreConversationMemory(const base::Ctx& ctx, const std::string& user_text,
                                                        const std::string& reply) {
  if (!enrichment_) return base::Ok();
  const std::vector<orvane::Message> exchange = {
      orvane::Message{.role = std::string(orvane::kRoleUser), .content = {orvane::TextPart{.text = user_text}}},
      orvane::Message{.role = std::string(orvane::kRoleAssistant), .content = {orvane::TextPart{.text = reply}}},
  };
  const EnrichmentResult result = enrichment_->EnrichMessages(ctx, exchange);
  if (result.FactCount > 0) logger::Printf("🧠 [Memory] Stored {} facts from conversation", result.FactCount);
  return base::Ok();
}

// The list passed in is not shortened, so the caller has to continue with the returned one;
// otherwise the same messages would be archived again.
std::vector<orvane::Message> MemoryIntegration::ProcessSessionBuffer(const base::Ctx& ctx,
                                                                     const std::vector<orvane::Message>& messages) {
  if (!enrichment_) return messages;
  return enrichment_->AutoArchive(ctx, messages, config_);
}

// Hands the stored memories back, where StoreConversationMemory only logs their number. Without
// the enrichment the result has no memories and a count of 0.
EnrichmentResult MemoryIntegration::EnrichAndStoreMessages(const base::Ctx& ctx,
                                                           const std::vector<orvane::Message>& messages) {
  if (!enrichment_) return {};
  return enrichment_->EnrichMessages(ctx, messages);
}

// Errors from the memory service are passed on to the caller.
base::Status MemoryIntegration::ArchiveOldMemories(const base::Ctx& ctx, int days) {
  if (!memories_) return base::Ok();
  return memories_->ArchiveOldMemories(ctx, days);
}

}  // namespace pelto::services
