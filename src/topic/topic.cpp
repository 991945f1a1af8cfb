/*
 * Asks a language model for a short topic title and either hands it back or stores it in the
 * background. The direct calls end in ModelTitle and replace a missing title with the default; the
 * update calls go through StartUpdate, which queues RunUpdate on the task group, and there a
 * missing title ends the update. The model pointer can be replaced at run time, so it sits behind
 * a mutex and is copied out before use. Background tasks hold a bare pointer to the service, so it
 * has to outlive them.
 */
#include "topic/topic.h"

#include <chrono>
#include <exception>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/utf8.h"
#include "binder/binder.h"
#include "logger/logger.h"
#include "orvane/envelope.h"

namespace pelto::topic {
namespace {

// The single {} takes the locale in ModelTitle; a literal brace added here would have to be
// doubled. The length limits are only requests to the model, and ModelTitle applies its own limit
// in bytes.
constexpr std::string_view kSystemPrompt =
    "You are a professional conversation summarizer. Generate a concise title that captures the essence of the "
    "conversation.\n\nRules:\n- Maximum 10 words\n- Maximum 50 characters\n- No punctuation marks, quotes, or special "
    "characters\n- Use the language specified by the locale code: {}\n- Output ONLY the title text, nothing else\n\n"
    "Example: Sleep Functions for Body and Mind";

// Other roles are left out while there is at least one user message; with none, all messages are
// used, each under its own role.
std::string ConversationText(const std::vector<orvane::Message>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (m.role == orvane::kRoleUser) out += "user: " + orvane::GetMessageText(m) + "\n";
  }
  if (!out.empty()) return out;
  for (const auto& m : messages) out += m.role + ": " + orvane::GetMessageText(m) + "\n";
  return out;
}

// The first `max` bytes of `s`, shortened further so that no character is cut.
std::string_view CutAtCharacter(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  // The string is longer than max here, so s[n], the first byte dropped, can be read. While it is
  // a UTF-8 continuation byte the cut falls inside a character and moves back: for 60 bytes of
  // three-byte characters and max 50, bytes 50 and 49 are continuations and the result is 48
  // bytes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

std::int64_t Millis(base::WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string TitleEvent(const std::string& topic_id, const std::string& title) {
  std::string out;
  base::JsonWriter w(out);
  w.BeginObject();
  w.Key("topic_id");
  w.String(topic_id);
  w.Key("title");
  w.String(title);
  w.EndObject();
  return out;
}

std::vector<orvane::Message> PromptMessages(const std::string& prompt) { return {orvane::NewUserMessage(prompt)}; }

}  // namespace

std::string StripThinkTags(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (true) {
    std::size_t open = text.find("<think>", at);
    if (open == std::string_view::npos) break;
    // The search starts behind the 7 bytes of the opening tag, so a closing tag that stands before
    // it is plain text and stays.
    std::size_t close = text.find("</think>", open + 7);
    if (close == std::string_view::npos) break;
    out.append(text.substr(at, open - at));
    at = close + 8;
  }
  out.append(text.substr(at));
  if (std::size_t open = out.find("<think>"); open != std::string::npos) out.resize(open);
  return std::string(base::TrimUnicodeSpace(out));
}

struct TopicService::ModelSlot {
  mutable base::Mutex mu;
  std::shared_ptr<orvane::LanguageModel> model PELTO_GUARDED_BY(mu);
};

// Only a reference to the clock is kept, so a clock passed in the options has to outlive the
// service, as does the event sink.
TopicService::TopicService(std::shared_ptr<database::Service> db, base::EventSink* events, TopicServiceOptions options)
    : db_(std::move(db)),
      events_(events),
      options_(options),
      time_(options.time ? *options.time : base::SystemTime()),
      model_(std::make_unique<ModelSlot>()) {}

TopicService::~TopicService() = default;

// A null model is allowed and turns model titles off until another is set. The log line comes
// first because the pointer is moved from below.
void TopicService::SetTitleModel(std::shared_ptr<orvane::LanguageModel> model) {
  if (model) logger::Printf("✅ TopicService: Title model set ({}/{})", model->Provider(), model->Model());
  base::MutexLock lock(model_->mu);
  model_->model = std::move(model);
}

// Returns a copy so that the lock is not held during a model call, and a model replaced meanwhile
// lives until that call ends.
std::shared_ptr<orvane::LanguageModel> TopicService::Model() const {
  base::MutexLock lock(model_->mu);
  return model_->model;
}

std::optional<std::string> TopicService::ModelTitle(const base::Ctx& ctx, const std::vector<orvane::Message>& messages,
                                                    const std::string& locale) {
  // Checked before the model, so an empty conversation neither logs the missing model nor sends a
  // request.
  if (messages.empty()) return std::nullopt;
  auto model = Model();
  if (!model) {
    logger::Printf("⚠️  Title model not configured, using default title");
    return std::nullopt;
  }
  const std::string conversation = ConversationText(messages);
  logger::Printf("📝 Generating title for conversation ({} messages, {} chars)", messages.size(), conversation.size());
  auto response = model->Generate(
      ctx, orvane::Call{.prompt = {orvane::NewSystemMessage(fmt::format(kSystemPrompt, locale)),
                                   orvane::NewUserMessage(conversation)}});
  if (!response) {
    logger::Printf("⚠️  Title generation failed: {}, using default", response.error());
    return std::nullopt;
  }
  std::string text = orvane::Text(response->content);
  if (text.find("<think>") != std::string::npos) text = StripThinkTags(text);
  logger::Printf("📝 Raw title response: {}", base::QuoteText(text));
  // Blanks go before the cut so that leading ones do not use up the 50 bytes. The result is a view
  // into text, hence the copy on return.
  std::string_view title = CutAtCharacter(base::TrimUnicodeSpace(text), kMaxTitleBytes);
  if (title.empty()) return std::nullopt;
  return std::string(title);
}

base::Result<std::string> TopicService::GenerateTitle(const base::Ctx& ctx, const std::vector<orvane::Message>& messages,
                                                      const std::string& locale) {
  return ModelTitle(ctx, messages, locale).value_or(std::string(kDefaultTitle));
}

base::Result<std::string> TopicService::GenerateTitleFromPrompt(const base::Ctx& ctx, const std::string& prompt,
                                                                const std::string& locale) {
  return GenerateTitle(ctx, PromptMessages(prompt), locale);
}

// The caller's context is not used: the task runs under the one its group supplies, so it does not
// depend on the call that started it.
base::Status TopicService::UpdateTopicTitle(const base::Ctx&, const std::string& topic_id,
                                            const std::vector<orvane::Message>& messages) {
  StartUpdate(Kind::kConversation, topic_id, messages);
  return base::Ok();
}

base::Status TopicService::UpdateTopicTitleFromPrompt(const base::Ctx& ctx, const std::string& topic_id,
                                                      const std::string& prompt) {
  return UpdateTopicTitle(ctx, topic_id, PromptMessages(prompt));
}

base::Status TopicService::UpdateGenerationTopicTitle(const base::Ctx&, const std::string& topic_id,
                                                      const std::vector<orvane::Message>& messages) {
  StartUpdate(Kind::kGeneration, topic_id, messages);
  return base::Ok();
}

base::Status TopicService::UpdateGenerationTopicTitleFromPrompt(const base::Ctx& ctx, const std::string& topic_id,
                                                                const std::string& prompt) {
  return UpdateGenerationTopicTitle(ctx, topic_id, PromptMessages(prompt));
}

void TopicService::StartUpdate(Kind kind, const std::string& topic_id, std::vector<orvane::Message> messages) {
  const bool conversation = kind == Kind::kConversation;
  logger::Printf("📌 [TITLE] {} called for topic {} with {} messages",
                 conversation ? "UpdateTopicTitle" : "UpdateGenerationTopicTitle", topic_id, messages.size());
  // Without a task group nothing is started, and the update methods still return Ok.
  if (options_.tasks == nullptr) return;
  options_.tasks->Go(conversation ? "topic title" : "generation topic title", options_.update_limit,
                     [this, kind, topic_id, messages = std::move(messages)](const base::Ctx& ctx) {
                       const char* panic = kind == Kind::kConversation
                                               ? "❌ [PANIC] Topic title generation panic recovered: {}"
                                               : "❌ [PANIC] Generation topic title panic recovered: {}";
                       try {
                         RunUpdate(ctx, kind, topic_id, messages);
                       } catch (const std::exception& e) {
                         logger::Print(fmt::format(fmt::runtime(panic), e.what()));
                       } catch (...) {
                         logger::Print(fmt::format(fmt::runtime(panic), "unknown exception"));
                       }
                     });
}

void TopicService::RunUpdate(const base::Ctx& ctx, Kind kind, const std::string& topic_id,
                             const std::vector<orvane::Message>& messages) {
  // A failed wait, such as a cancelled one, ends the update before the model is asked.
  if (!time_.Sleep(ctx, options_.update_delay)) return;
  const bool conversation = kind == Kind::kConversation;
  logger::Printf("🔄 Generating title in background for {}topic {}...", conversation ? "" : "generation ", topic_id);
  // A failed title never replaces the one stored: nothing is written or announced.
  std::optional<std::string> title = ModelTitle(ctx, messages, "en-US");
  if (!title) return;
  const auto& queries = db_->Queries();
  // Taken after the model has answered, so it is the time of the write, not of the request.
  const std::int64_t now = Millis(time_.Now());
  if (conversation) {
    // Read only now so that a summary or metadata changed during the model call is carried over.
    // UpdateTopic takes both together with the title, so the current values have to be handed
    // back.
    auto topic = queries.GetTopic(ctx, topic_id);
    if (!topic) {
      logger::Printf("⚠️  Failed to fetch topic for update: {}", topic.error());
      return;
    }
    auto updated = queries.UpdateTopic(ctx, {.Title = {.String = *title, .Valid = true},
                                             .HistorySummary = topic->HistorySummary,
                                             .Metadata = topic->Metadata,
                                             .UpdatedAt = now,
                                             .ID = topic_id});
    if (!updated) {
      logger::Printf("⚠️  Failed to update topic title in DB: {}", updated.error());
      return;
    }
    logger::Printf("✅ Updated topic {} with title: {}", topic_id, *title);
    // Sent only after the write succeeded, so a page that reloads the topic on this event finds
    // the new title.
    if (events_) events_->Emit("chat:topic:updated", TitleEvent(topic_id, *title));
  } else {
    auto topic = queries.GetGenerationTopic(ctx, topic_id);
    if (!topic) {
      logger::Printf("⚠️  Failed to fetch generation topic for update: {}", topic.error());
      return;
    }
    auto updated = queries.UpdateGenerationTopic(
        ctx, {.Title = {.String = *title, .Valid = true}, .CoverUrl = topic->CoverUrl, .UpdatedAt = now, .ID = topic_id});
    if (!updated) {
      logger::Printf("⚠️  Failed to update generation topic title in DB: {}", updated.error());
      return;
    }
    logger::Printf("✅ Updated generation topic {} with title: {}", topic_id, *title);
    if (events_) events_->Emit("generation:topic:updated", TitleEvent(topic_id, *title));
  }
}

// The strings are the names callers use, as in "pelto/topic.TopicService.GenerateTitle".
// SetTitleModel is not bound, so the page cannot change the model through this service.
void BindTopicService(binder::Binder& b, TopicService* s) {
  b.Service("pelto/topic.TopicService", s)
      .Method("GenerateTitle", &TopicService::GenerateTitle)
      .Method("GenerateTitleFromPrompt", &TopicService::GenerateTitleFromPrompt)
      .Method("UpdateGenerationTopicTitle", &TopicService::UpdateGenerationTopicTitle)
      .Method("UpdateGenerationTopicTitleFromPrompt", &TopicService::UpdateGenerationTopicTitleFromPrompt)
      .Method("UpdateTopicTitle", &TopicService::UpdateTopicTitle)
      .Method("UpdateTopicTitleFromPrompt", &TopicService::UpdateTopicTitleFromPrompt);
}

}  // namespace pelto::topic
