/*
 * Keeps a stored topic's history summary up to date by having a model condense older messages
 * while the newest ones stay out of it. AutoSummarizeIfNeeded writes the first summary and does
 * nothing once one exists; IncrementalSummarizeIfNeeded works only on a topic that has one and
 * folds later messages into it. The two steps share state through the topic row: the summary text,
 * and JSON metadata whose summarized_message_count says how many stored rows are already covered.
 * Both build their text with a Generate method, which saves nothing, and then write through
 * SaveSummary. Their failures are not returned to the caller, and the stored summary changes only
 * at that last write.
 */
#include "services/history_summary.h"

#include <chrono>

#include "base/json_writer.h"
#include "base/utf8.h"
#include "logger/logger.h"
#include "topic/topic.h"

namespace pelto::services {
namespace {

namespace gen = database::generated;

// The limits count different things: session_messages is compared with messages held in memory,
// while kept and incremental are compared with rows stored in the database.
struct Thresholds {
  std::size_t session_messages;  // half the session's count must reach this
  std::size_t kept;              // the newest stored messages never summarised
  std::size_t incremental;       // new stored messages before the incremental step runs
};
Thresholds For(bool reasoning) {
  return reasoning ? Thresholds{.session_messages = 5, .kept = 12, .incremental = 10}
                   : Thresholds{.session_messages = 10, .kept = 20, .incremental = 20};
}
// Lower than both kept values, so a topic this short could not be summarised in any case; this
// limit adds a log line with the count.
constexpr std::size_t kMinStored = 4;
constexpr std::size_t kMinConverted = 2;

// Sent as is, without formatting, so braces here would be plain text. The 400 token limit is only
// a request to the model: the code does not cut a longer answer.
constexpr std::string_view kSummarySystem =
    "You're an assistant who's good at extracting key takeaways from conversations and summarizing them. \n\n"
    "Rules:\n- Summarize the conversation in the user's original language\n- Focus on key decisions, actions, and "
    "outcomes\n- Maintain context for future conversation continuation\n- Maximum 400 tokens\n- Output ONLY the "
    "summary text, nothing else";
// Formatted at run time with the transcript as its one argument, so a literal brace added here
// must be doubled.
constexpr std::string_view kSummaryUser =
    "<chat_history>\n{}\n</chat_history>\n\nPlease summarize the above conversation and retain key information. The "
    "summarized content will be used as context for subsequent prompts.";
// The placeholders are filled by position, the existing summary first and the new transcript
// second. A literal brace must be doubled here too.
constexpr std::string_view kIncrementalPrompt =
    "You are a conversation summarizer. Your task is to UPDATE an existing summary with new information.\n\n"
    "EXISTING SUMMARY:\n{}\n\nNEW MESSAGES TO INCORPORATE:\n{}\n\nINSTRUCTIONS:\n1. Read the existing summary "
    "carefully\n2. Read the new messages to identify new topics and developments\n3. Create an UPDATED summary "
    "that:\n   - Preserves important information from the existing summary\n   - Adds new topics and details from "
    "recent messages\n   - Maintains chronological flow (what happened first, then next)\n   - Stays concise "
    "(maximum 400 tokens)\n4. Use the same language as the original messages\n5. Focus on key topics, decisions, "
    "and important information\n6. DO NOT use <think> tags or any XML/HTML markup\n\nUPDATED SUMMARY:";

// The model's answer, trimmed, with its reasoning sections removed; empty when there
// is nothing else.
std::string CleanAnswer(const orvane::Response& response, std::string_view warning) {
  std::string text(base::TrimUnicodeSpace(orvane::Text(response.content)));
  if (text.find("<think>") != std::string::npos) {
    logger::Print(warning);
    text = topic::StripThinkTags(text);
  }
  return text;
}

// The integer at `key` of the summary metadata; a missing key counts as 0.
base::Result<std::int64_t> MetadataInt(const base::Json& meta, const char* key) {
  auto it = meta.find(key);
  // An explicit null is treated like a missing key.
  if (it == meta.end() || it->is_null()) return 0;
  // A value of another type, such as 3.5 or the string "3", is an error and not converted; the
  // incremental step then stops before it uses a wrong row offset.
  if (!it->is_number_integer() && !it->is_number_unsigned()) {
    return base::Fail(fmt::format("json: cannot unmarshal {} into field {} of type int64", it->type_name(), key));
  }
  return it->get<std::int64_t>();
}

// The topic with its new summary and metadata; the title stays as read.
base::Result<gen::Topic> SaveSummary(const base::Ctx& ctx, const gen::Queries& queries, const gen::Topic& topic,
                                     const std::string& summary, const std::string& metadata, std::int64_t now) {
  // The update carries the title along with the summary, so the title already read is passed back.
  // UpdatedAt takes the same time that the caller wrote into the metadata.
  return queries.UpdateTopic(ctx, {.Title = topic.Title,
                                   .HistorySummary = {.String = summary, .Valid = true},
                                   .Metadata = {.String = metadata, .Valid = true},
                                   .UpdatedAt = now,
                                   .ID = topic.ID});
}

}  // namespace

// A null time selects the system clock; passing a source lets the caller control the timestamps
// that are saved.
HistorySummarizer::HistorySummarizer(AgentChatService& chat, const base::TimeSource* time)
    : chat_(chat), time_(time ? *time : base::SystemTime()) {}

std::int64_t HistorySummarizer::NowMillis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time_.Now().time_since_epoch()).count();
}

base::Result<std::string> HistorySummarizer::GenerateHistorySummary(const base::Ctx& ctx,
                                                                    const std::vector<orvane::Message>& messages) const {
  if (messages.empty()) return base::Fail("no messages to summarize");
  auto model = chat_.SummaryModel();
  if (!model) return base::Fail("summary model not configured");
  std::string transcript;
  for (const auto& m : messages) {
    // Messages without text are left out of the transcript. The others keep their role name as it
    // is, so two messages give "user: Hi", a blank line, "assistant: Hello" and a blank line.
    std::string text = orvane::GetMessageText(m);
    if (!text.empty()) transcript += fmt::format("{}: {}\n\n", m.role, text);
  }
  auto response = model->Generate(
      ctx, orvane::Call{.prompt = {orvane::NewSystemMessage(std::string(kSummarySystem)),
                                   orvane::NewUserMessage(fmt::format(fmt::runtime(kSummaryUser), transcript))}});
  if (!response) return base::Fail(base::Errorf("summary generation failed: {}", response.error()));
  std::string summary = CleanAnswer(*response, "⚠️  WARNING: Summary contains <think> tags, stripping...");
  if (summary.empty()) return base::Fail("empty summary generated");
  logger::Printf("✅ Summary generated ({} chars)", summary.size());
  return summary;
}

// Returns the complete replacement for the existing summary, not an addition to it. An empty
// message list is not checked here; IncrementalSummarizeIfNeeded returns before calling with one.
base::Result<std::string> HistorySummarizer::GenerateIncrementalSummary(
    const base::Ctx& ctx, const std::string& existing, const std::vector<orvane::Message>& messages) const {
  auto model = chat_.SummaryModel();
  if (!model) return base::Fail("summary model not configured");
  std::string transcript;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    std::string text = orvane::GetMessageText(messages[i]);
    if (!text.empty()) {
      // Every role but the assistant's is labelled User.
      transcript += fmt::format("{}: {}\n", messages[i].role == orvane::kRoleAssistant ? "Assistant" : "User", text);
    }
    // The separator depends on position and not on text, so a message without text still adds its
    // newline: "Hi", an empty message and "Ok" end up with two blank lines between the first and
    // the last.
    if (i + 1 < messages.size()) transcript += "\n";
  }
  // The instructions and the data go in one user message, with no system message. Braces inside
  // the summary or transcript do no harm, as formatting does not parse its arguments again.
  auto response = model->Generate(
      ctx, orvane::Call{.prompt = {orvane::NewUserMessage(fmt::format(fmt::runtime(kIncrementalPrompt), existing, transcript))}});
  if (!response) return base::Fail(base::Errorf("failed to generate incremental summary: {}", response.error()));
  std::string summary = CleanAnswer(*response, "⚠️  WARNING: Incremental summary contains <think> tags, stripping...");
  if (summary.empty()) return base::Fail("empty incremental summary generated");
  logger::Printf("✅ Incremental summary generated ({} chars)", summary.size());
  return summary;
}

void HistorySummarizer::AutoSummarizeIfNeeded(const base::Ctx& ctx, const AgentSession& session,
                                              const std::string& topic_id) const {
  const bool reasoning = chat_.IsReasoningModel();
  const Thresholds t = For(reasoning);
  // The message count is read once, under the session's own lock.
  const std::size_t held = session.Snapshot().messages.size();
  // The division drops the remainder: with a limit of 10, 19 held messages give 9 and stop here,
  // while 20 give 10 and go on. This test comes before the database reads, so short sessions cost
  // none.
  if (topic_id.empty() || held / 2 < t.session_messages) return;

  const auto& queries = chat_.DB()->Queries();
  auto topic = queries.GetTopic(ctx, topic_id);
  if (!topic) {
    logger::Printf("⚠️  autoSummarize: Failed to get topic: {}", topic.error());
    return;
  }
  // From here on the topic belongs to the incremental step; running again would replace a summary
  // that may already have later messages folded in.
  if (topic->HistorySummary.Valid && !topic->HistorySummary.String.empty()) return;

  auto rows = queries.GetMessagesByTopicId(ctx, {.String = topic_id, .Valid = true});
  // A failed read takes the same path as a short topic and is logged as 0 messages.
  if (!rows || rows->size() < kMinStored) {
    logger::Printf("⚠️  autoSummarize: Not enough messages to summarize: {}", rows ? rows->size() : 0);
    return;
  }
  if (rows->size() <= t.kept) return;
  // The size test above keeps this range from being empty or reversed. With 30 rows and 20 kept,
  // the first 10 rows are summarised; this relies on the rows coming oldest first.
  const std::vector<gen::Message> old(rows->begin(), rows->end() - static_cast<std::ptrdiff_t>(t.kept));
  std::vector<orvane::Message> messages = chat_.ConvertStoredMessages(ctx, old);
  // Tested again after conversion, because the limit applies to the messages the model would see
  // and not to the stored rows.
  if (messages.size() < kMinConverted) return;

  logger::Printf("🔄 Auto-generating summary for topic {} ({} old messages, keeping {} recent)", topic_id,
                 messages.size(), t.kept);
  auto summary = GenerateHistorySummary(ctx, messages);
  if (!summary) {
    logger::Printf("❌ Auto-summary failed: {}", summary.error());
    return;
  }
  const std::int64_t now = NowMillis();
  std::string metadata;
  {
    base::JsonWriter w(metadata);
    w.BeginObject();
    w.Key("summarized_at");
    w.Int(now);
    w.Key("message_count");
    // Counts converted messages, for information only; the incremental step does not read it.
    w.Int(static_cast<std::int64_t>(messages.size()));
    w.Key("summarized_message_count");
    // Counts stored rows, not converted messages, because the incremental step uses it as an index
    // into the rows. With 30 rows and 20 kept it is 10, the index of the first row not yet
    // covered.
    w.Int(static_cast<std::int64_t>(rows->size() - t.kept));
    w.Key("reasoning_mode");
    w.String(reasoning ? "enabled" : "disabled");
    w.EndObject();
  }
  auto updated = SaveSummary(ctx, queries, *topic, *summary, metadata, now);
  if (!updated) {
    logger::Printf("❌ Failed to save auto-summary: {}", updated.error());
    return;
  }
  logger::Printf("✅ Auto-summary completed for topic {} (compressed {} messages into {} chars)", topic_id,
                 messages.size(), summary->size());
  // Reached only after the save succeeded, so a listener that reads the topic on this event finds
  // the new summary. The sink may be null, in which case nothing is sent.
  if (base::EventSink* events = chat_.Events()) {
    std::string payload;
    base::JsonWriter w(payload);
    w.BeginObject();
    w.Key("topic_id");
    w.String(topic_id);
    w.Key("message_count");
    w.Int(static_cast<std::int64_t>(messages.size()));
    w.Key("summary_length");
    // The length is in bytes, so a character outside ASCII counts more than once.
    w.Int(static_cast<std::int64_t>(summary->size()));
    w.EndObject();
    events->Emit("chat:summary:auto-complete", payload);
  }
}

// Decides from the stored rows and metadata alone, not from the live session, so it gives the same
// answer however many messages the session holds in memory.
void HistorySummarizer::IncrementalSummarizeIfNeeded(const base::Ctx& ctx, const AgentSession&,
                                                     const std::string& topic_id) const {
  if (topic_id.empty()) return;
  const bool reasoning = chat_.IsReasoningModel();
  const Thresholds t = For(reasoning);
  const auto& queries = chat_.DB()->Queries();
  auto topic = queries.GetTopic(ctx, topic_id);
  if (!topic || !topic->HistorySummary.Valid || topic->HistorySummary.String.empty()) return;

  // These zeros stand when the topic has no metadata, so all its rows then count as new.
  std::int64_t covered = 0, version = 0, initial_at = 0;
  if (topic->Metadata.Valid && !topic->Metadata.String.empty()) {
    auto meta = base::ParseJson(topic->Metadata.String);
    base::Result<std::int64_t> c = 0, v = 0, i = 0;
    // A JSON null passes as empty metadata and leaves the zeros in place; an array, string or
    // number becomes an error.
    if (meta && !meta->is_object() && !meta->is_null()) {
      meta = base::Fail(fmt::format("json: cannot unmarshal {} into a metadata object", meta->type_name()));
    }
    if (meta && meta->is_object()) {
      // The first summary's metadata has only this key of the three. The other two then read as 0,
      // so the first fold is saved as version 1.
      c = MetadataInt(*meta, "summarized_message_count");
      v = MetadataInt(*meta, "summary_version");
      i = MetadataInt(*meta, "initial_summary_at");
    }
    // Picks the first failure in reading order. The parse error must be tested first, since the
    // three values stay 0 and look valid when parsing fails.
    const base::Error* failed = !meta ? &meta.error() : !c ? &c.error() : !v ? &v.error() : !i ? &i.error() : nullptr;
    if (failed != nullptr) {
      logger::Printf("⚠️  incrementalSummarize: Failed to parse metadata: {}", *failed);
      return;
    }
    covered = *c;
    version = *v;
    initial_at = *i;
  }

  auto rows = queries.GetMessagesByTopicId(ctx, {.String = topic_id, .Valid = true});
  if (!rows) {
    logger::Printf("⚠️  incrementalSummarize: Failed to get messages: {}", rows.error());
    return;
  }
  // Clamped at both ends: a negative count starts at row 0, and a count above the number of rows,
  // as after deletions, gives no new rows. Without the upper clamp the unsigned subtraction below
  // would wrap to a huge number.
  const std::size_t from = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(covered, 0)), rows->size());
  const std::size_t fresh = rows->size() - from;
  if (fresh < t.incremental) return;
  logger::Printf("🔄 Re-summarizing topic {} (v{} → v{}, {} new messages)", topic_id, version, version + 1, fresh);
  // The new rows still include the kept ones, so at least one more than kept is needed for
  // anything to fold. In reasoning mode 10 to 12 new rows pass the test above but stop here, and
  // 13 fold one.
  if (fresh <= t.kept) return;
  // With 45 rows, 10 covered and 20 kept, 35 are new and rows 10 to 24 are folded, 15 in all.
  const std::vector<gen::Message> to_fold(rows->begin() + static_cast<std::ptrdiff_t>(from),
                                          rows->end() - static_cast<std::ptrdiff_t>(t.kept));
  std::vector<orvane::Message> messages = chat_.ConvertStoredMessages(ctx, to_fold);
  if (messages.empty()) return;

  auto summary = GenerateIncrementalSummary(ctx, topic->HistorySummary.String, messages);
  if (!summary) {
    logger::Printf("❌ Incremental summary failed: {}", summary.error());
    return;
  }
  const std::int64_t now = NowMillis();
  // The end of the range just folded, counted from the first row, so the next run starts where
  // this one stopped, with no gap or overlap. In the example above it is 45 - 20 = 25.
  const std::int64_t summarized = static_cast<std::int64_t>(rows->size() - t.kept);
  // A map's keys, so in sorted order.
  std::string metadata;
  {
    base::JsonWriter w(metadata);
    w.BeginObject();
    w.Key("initial_summary_at");
    // Once set, the value is carried through later versions unchanged; 0 means that none was
    // recorded yet.
    w.Int(initial_at != 0 ? initial_at : now);
    w.Key("last_summarized_at");
    w.Int(now);
    w.Key("reasoning_mode");
    w.String(reasoning ? "enabled" : "disabled");
    w.Key("summarized_message_count");
    w.Int(summarized);
    w.Key("summary_version");
    w.Int(version + 1);
    w.EndObject();
  }
  auto updated = SaveSummary(ctx, queries, *topic, *summary, metadata, now);
  if (!updated) {
    logger::Printf("❌ Failed to save incremental summary: {}", updated.error());
    return;
  }
  logger::Printf("✅ Incremental summary v{} completed ({} total messages compressed)", version + 1, summarized);
}

}  // namespace pelto::services
