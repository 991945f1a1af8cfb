// Conversation and image-generation topic titles.
//
// TopicService asks the title model for a short title and, for the update methods,
// stores it in the background and tells the page ("chat:topic:updated",
// "generation:topic:updated"). Title generation never fails: without a model, on a
// failed call or an empty answer the title is "New Conversation"; the background updates
// then keep the stored title instead of overwriting it. Safe to use from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/event_sink.h"
#include "base/task.h"
#include "database/service.h"
#include "orvane/content.h"
#include "orvane/language_model.h"

namespace pelto::binder {
class Binder;
}

namespace pelto::topic {

inline constexpr std::string_view kDefaultTitle = "New Conversation";
inline constexpr std::size_t kMaxTitleBytes = 50;

struct TopicServiceOptions {
  // Where the update tasks run; the application cancels and joins it at shutdown.
  base::TaskGroup* tasks = nullptr;
  // Waits and timestamps; null: the system clock.
  const base::TimeSource* time = nullptr;
  base::Duration update_delay = std::chrono::seconds(2);
  base::Duration update_limit = std::chrono::seconds(180);
};

class TopicService {
 public:
  // `db` is required; `events` may be null (no page to tell).
  TopicService(std::shared_ptr<database::Service> db, base::EventSink* events, TopicServiceOptions options);
  ~TopicService();
  TopicService(const TopicService&) = delete;
  TopicService& operator=(const TopicService&) = delete;

  void SetTitleModel(std::shared_ptr<orvane::LanguageModel> model);

  base::Result<std::string> GenerateTitle(const base::Ctx& ctx, const std::vector<orvane::Message>& messages,
                                          const std::string& locale);
  base::Result<std::string> GenerateTitleFromPrompt(const base::Ctx& ctx, const std::string& prompt,
                                                    const std::string& locale);

  // Start the background update and return at once.
  base::Status UpdateTopicTitle(const base::Ctx& ctx, const std::string& topic_id,
                                const std::vector<orvane::Message>& messages);
  base::Status UpdateTopicTitleFromPrompt(const base::Ctx& ctx, const std::string& topic_id, const std::string& prompt);
  base::Status UpdateGenerationTopicTitle(const base::Ctx& ctx, const std::string& topic_id,
                                          const std::vector<orvane::Message>& messages);
  base::Status UpdateGenerationTopicTitleFromPrompt(const base::Ctx& ctx, const std::string& topic_id,
                                                    const std::string& prompt);

 private:
  enum class Kind { kConversation, kGeneration };
  // The model's title, or none when there is no model, the call failed or the answer
  // was empty.
  std::optional<std::string> ModelTitle(const base::Ctx& ctx, const std::vector<orvane::Message>& messages,
                                        const std::string& locale);
  void StartUpdate(Kind kind, const std::string& topic_id, std::vector<orvane::Message> messages);
  void RunUpdate(const base::Ctx& ctx, Kind kind, const std::string& topic_id,
                 const std::vector<orvane::Message>& messages);
  std::shared_ptr<orvane::LanguageModel> Model() const;

  const std::shared_ptr<database::Service> db_;
  base::EventSink* const events_;
  const TopicServiceOptions options_;
  const base::TimeSource& time_;
  // The title model, replaced while titles are being made.
  struct ModelSlot;
  const std::unique_ptr<ModelSlot> model_;
};

// `text` without its reasoning sections: every "<think>" ... "</think>" removed, the
// text cut at a "<think>" left unclosed, blanks trimmed at both ends.
std::string StripThinkTags(std::string_view text);

void BindTopicService(binder::Binder& b, TopicService* service);

}  // namespace pelto::topic
