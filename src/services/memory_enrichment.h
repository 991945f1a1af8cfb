// Chat messages turned into memories: facts about the user are drawn from a conversation
// by a language model asked for a JSON array of them, or, without a model or when its
// call or its answer fails, by fixed cue phrases in the user's messages; each fact is
// stored through the memory service.
//
// Thread safety: nothing changes after construction; calls for several turns run at once
// over the memory service and the model, which are safe to share.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/content.h"
#include "orvane/language_model.h"
#include "services/memory_service.h"

namespace pelto::services {

// One fact as the extraction gives it; the keys are the ones the model is asked for.
struct ExtractedFact {
  std::string Type{};
  std::string Title{};
  std::string Summary{};
  std::string Details{};
  bool operator==(const ExtractedFact&) const = default;
};
PELTO_JSON(ExtractedFact, PELTO_FIELD(Type, "type"), PELTO_FIELD(Title, "title"), PELTO_FIELD(Summary, "summary"),
           PELTO_FIELD(Details, "details"))

struct EnrichmentResult {
  std::vector<Memory> Memories{};  // the stored memories, in the order of their facts
  int FactCount = 0;
  std::vector<std::string> SourceMsgIDs{};  // always empty
};
PELTO_JSON(EnrichmentResult, PELTO_FIELD(Memories, "memories"), PELTO_FIELD(FactCount, "fact_count"),
           PELTO_FIELD(SourceMsgIDs, "source_message_ids"))

struct BufferConfig {
  int max_buffer_size = 0;  // read by nothing
  int archive_batch_size = 0;
  int archive_threshold = 0;
};

// The instructions the model gets with the conversation.
extern const char kMemoryExtractionPrompt[];

class MemoryEnrichmentService {
 public:
  // `model` may be null: the cue phrases then give the facts.
  MemoryEnrichmentService(std::shared_ptr<MemoryService> memories, std::shared_ptr<orvane::LanguageModel> model);

  // Never fails: a failed extraction falls back to the cue phrases, and a fact that cannot
  // be stored is logged and left out. One model call, whatever the number of messages.
  EnrichmentResult EnrichMessages(const base::Ctx& ctx, const std::vector<orvane::Message>& messages);
  // More than `archive_threshold` messages: the first `archive_batch_size` become memories and
  // the rest is returned; otherwise the list unchanged.
  std::vector<orvane::Message> AutoArchive(const base::Ctx& ctx, const std::vector<orvane::Message>& messages,
                                           const BufferConfig& config);

 private:
  base::Result<std::vector<ExtractedFact>> ExtractWithModel(const base::Ctx& ctx, const std::string& conversation);

  const std::shared_ptr<MemoryService> memories_;
  const std::shared_ptr<orvane::LanguageModel> model_;  // may be null
};

// Errors: "memory service is required".
base::Result<std::shared_ptr<MemoryEnrichmentService>> NewMemoryEnrichmentService(
    std::shared_ptr<MemoryService> memories, std::shared_ptr<orvane::LanguageModel> model);

// "<conversation>\n<user>...</user>\n...</conversation>": each message by its role
// ("unknown" for tool and other roles) and the text of its first text part.
std::string ConversationText(const std::vector<orvane::Message>& messages);
// The facts the cue phrases find in the user's messages, in message order and, within
// one message, in the order name, preference, work.
std::vector<ExtractedFact> ExtractByCuePhrases(const std::vector<orvane::Message>& messages);
// The memory category of a fact type: "user_profile" is "fact", "preference", "task" and
// "context" are themselves, anything else "conversation".
MemoryCategory CategoryOfFactType(const std::string& type);

}  // namespace pelto::services
