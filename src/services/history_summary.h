// History summaries: the older messages of a long topic compressed by the summary model
// into the topic's history summary, which later turns put into the system prompt.
//
// The first summary is made by the automatic step; later ones fold what arrived since
// into it (the incremental step). The turn's background job runs both, in that order.
// Failures are only logged and leave the topic as it was. Safe to use from any thread;
// two runs for one topic may overlap, and the later write wins.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "orvane/content.h"
#include "orvane/language_model.h"
#include "services/agent_chat_service.h"

namespace pelto::services {

class HistorySummarizer {
 public:
  // `chat` must outlive the summarizer; `time` null: the system clock.
  explicit HistorySummarizer(AgentChatService& chat, const base::TimeSource* time = nullptr);

  void AutoSummarizeIfNeeded(const base::Ctx& ctx, const AgentSession& session, const std::string& topic_id) const;
  void IncrementalSummarizeIfNeeded(const base::Ctx& ctx, const AgentSession& session,
                                    const std::string& topic_id) const;

  // Errors: "no messages to summarize", "summary model not configured",
  // "summary generation failed: %w", "empty summary generated".
  base::Result<std::string> GenerateHistorySummary(const base::Ctx& ctx,
                                                   const std::vector<orvane::Message>& messages) const;
  // Errors: "summary model not configured", "failed to generate incremental summary: %w",
  // "empty incremental summary generated".
  base::Result<std::string> GenerateIncrementalSummary(const base::Ctx& ctx, const std::string& existing,
                                                       const std::vector<orvane::Message>& messages) const;

 private:
  std::int64_t NowMillis() const;

  AgentChatService& chat_;
  const base::TimeSource& time_;
};

}  // namespace pelto::services
