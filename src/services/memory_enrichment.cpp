/*
 * Finds facts in chat messages and stores each one as a memory. The messages are first written out
 * as one tagged text; if there is a model, it gets that text and the span between the outermost
 * brackets of its answer is parsed as JSON. If there is no model, or the call or the parse fails,
 * a table of phrases is searched in the user's messages instead. Both ways end in the same loop,
 * which derives a category from the fact's type and creates the memory. Archiving sends the front
 * of a list along this path and returns the rest.
 */
#include "services/memory_enrichment.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <fmt/format.h>

#include "base/utf8.h"
#include "logger/logger.h"
#include "orvane/call.h"

namespace pelto::services {

// The keys named here are the ones ExtractedFact is read by, and the four types are the ones
// CategoryOfFactType knows, so a change to either has to be made in both places. A test compares
// the text byte for byte with a data file.
const char kMemoryExtractionPrompt[] =
    "You are a memory extraction assistant. Your task is to extract important facts from conversations that "
    "should be remembered for future reference.\n"
    "\n"
    "Extract facts in the following categories:\n"
    "- user_profile: Information about the user (name, location, job, etc.)\n"
    "- preference: User preferences and likes/dislikes\n"
    "- task: Tasks, projects, or ongoing work\n"
    "- context: Important contextual information\n"
    "\n"
    "For each fact, provide:\n"
    "1. type: The category of the fact\n"
    "2. title: A short title (max 50 chars)\n"
    "3. summary: An enriched summary that resolves pronouns and provides full context\n"
    "4. details: The original content that led to this fact\n"
    "\n"
    "IMPORTANT: \n"
    "- Resolve all pronouns (\"it\", \"that\", \"this\") to their actual referents\n"
    "- Make summaries self-contained and understandable without context\n"
    "- Only extract facts that would be useful to remember\n"
    "\n"
    "Output as JSON array:\n"
    "[{\"type\": \"...\", \"title\": \"...\", \"summary\": \"...\", \"details\": \"...\"}]\n"
    "\n"
    "If no important facts found, return: []";

namespace {

// Layer and status are the same for every memory created here, whether the model or a phrase gave
// the fact.
constexpr char kLayerArchived[] = "archived";
constexpr char kStatusActive[] = "active";

// A row gives at most one fact per message, however many of its phrases occur. Phrases must be
// written in lower case, because a capital would never match the lowered text. The order of the
// rows is the order of the facts.
struct CueRow {
  std::array<std::string_view, 4> phrases;  // empty entries unused
  std::string_view type;
  std::string_view title;
  std::string_view summary_prefix;  // the message's text follows
};

// English and Indonesian cues, compared against the lowered text as plain substrings.
constexpr CueRow kCueRows[] = {
    {.phrases = {"nama saya", "my name is"},
     .type = "user_profile",
     .title = "User Name",
     .summary_prefix = "User introduced themselves: "},
    {.phrases = {"saya suka", "i like", "saya prefer", "i prefer"},
     .type = "preference",
     .title = "User Preference",
     .summary_prefix = "User expressed preference: "},
    {.phrases = {"kerja", "work", "project", "proyek"},
     .type = "task",
     .title = "Work/Project Info",
     .summary_prefix = "User mentioned work/project: "},
};

// Returns a reference into the message, so the result lives only as long as `m` does. Parts of
// other kinds are skipped, and text parts after the first are ignored.
const std::string& FirstText(const orvane::Message& m) {
  // Static, so that the reference returned for a message without text stays valid after the call.
  static const std::string kNone;
  for (const auto& part : m.content) {
    if (const auto* t = orvane::AsMessagePart<orvane::TextPart>(part)) return t->text;
  }
  return kNone;
}

std::string_view RoleName(const orvane::MessageRole& role) {
  if (role == orvane::kRoleUser || role == orvane::kRoleSystem || role == orvane::kRoleAssistant) return role;
  return "unknown";
}

orvane::Message TextMessage(std::string_view role, std::string text) {
  return orvane::Message{.role = std::string(role), .content = {orvane::TextPart{.text = std::move(text)}}};
}

// From the first "[" to the last "]"; "[]" when there is no such span.
std::string_view ArrayOf(std::string_view answer) {
  // "Facts: [1] done." has its brackets at 7 and 9, so 3 characters, "[1]", are returned. "[1] or
  // [2]" comes back whole and then fails as JSON.
  const auto open = answer.find('[');
  const auto close = answer.rfind(']');
  // The "[]" parses as an empty list, so an answer without an array counts as "no facts" and not
  // as a failure: the cue phrases are not tried.
  if (open == std::string_view::npos || close == std::string_view::npos || open >= close) return "[]";
  return answer.substr(open, close - open + 1);
}

}  // namespace

// The comparison is exact, so "Task" gives "conversation". The fact's own type is stored beside
// the category and is not changed by this mapping.
MemoryCategory CategoryOfFactType(const std::string& type) {
  if (type == "user_profile") return "fact";
  if (type == "preference" || type == "task" || type == "context") return type;
  return "conversation";
}

std::string ConversationText(const std::vector<orvane::Message>& messages) {
  std::string text = "<conversation>\n";
  for (const auto& m : messages) {
    const std::string_view role = RoleName(m.role);
    text += fmt::format("<{}>{}</{}>\n", role, FirstText(m), role);
  }
  text += "</conversation>";
  return text;
}

// Lowering serves the search alone: the summary and the details carry the message as the user
// wrote it.
std::vector<ExtractedFact> ExtractByCuePhrases(const std::vector<orvane::Message>& messages) {
  std::vector<ExtractedFact> facts;
  std::string lowered;
  for (const auto& m : messages) {
    // Without this check an assistant saying "my name is" would be recorded as the user's name.
    if (m.role != orvane::kRoleUser) continue;
    const std::string& text = FirstText(m);
    base::ToLowerUnicodeInto(text, lowered);
    for (const auto& row : kCueRows) {
      // An empty phrase is found in any text, so without the first test the name row, which leaves
      // two of its four slots unused, would match every user message.
      const bool cued = std::ranges::any_of(row.phrases, [&](std::string_view p) {
        return !p.empty() && lowered.find(p) != std::string::npos;
      });
      if (!cued) continue;
      facts.push_back({.Type = std::string(row.type),
                       .Title = std::string(row.title),
                       .Summary = std::string(row.summary_prefix) + text,
                       .Details = text});
    }
  }
  return facts;
}

MemoryEnrichmentService::MemoryEnrichmentService(std::shared_ptr<MemoryService> memories,
                                                 std::shared_ptr<orvane::LanguageModel> model)
    : memories_(std::move(memories)), model_(std::move(model)) {}

base::Result<std::shared_ptr<MemoryEnrichmentService>> NewMemoryEnrichmentService(
    std::shared_ptr<MemoryService> memories, std::shared_ptr<orvane::LanguageModel> model) {
  // EnrichMessages calls the memory service without testing it, so null is refused here. A null
  // model is accepted and selects the cue phrases.
  if (!memories) return base::Fail("memory service is required");
  return std::make_shared<MemoryEnrichmentService>(std::move(memories), std::move(model));
}

// Needs a model; EnrichMessages tests for one before calling. The result is all or nothing: if one
// element cannot be read as a fact, the facts before it are dropped too.
base::Result<std::vector<ExtractedFact>> MemoryEnrichmentService::ExtractWithModel(const base::Ctx& ctx,
                                                                                  const std::string& conversation) {
  orvane::Call call{.prompt = {
                        TextMessage(orvane::kRoleSystem, kMemoryExtractionPrompt),
                        TextMessage(orvane::kRoleUser,
                                    "Extract important facts from this conversation:\n\n" + conversation),
                    }};
  auto response = model_->Generate(ctx, call);
  if (!response) return base::Fail(base::Errorf("LLM generation failed: {}", response.error()));
  // ArrayOf returns a view into this string, so it has to live until the parse is done.
  const std::string answer = orvane::Text(response->content);
  auto parsed = base::ParseJson(ArrayOf(answer));
  if (!parsed) return base::Fail(base::Errorf("failed to parse LLM response: {}", parsed.error()));
  std::vector<ExtractedFact> facts;
  if (auto st = base::FromJson(*parsed, facts); !st) {
    return base::Fail(base::Errorf("failed to parse LLM response: {}", st.error()));
  }
  return facts;
}

EnrichmentResult MemoryEnrichmentService::EnrichMessages(const base::Ctx& ctx,
                                                         const std::vector<orvane::Message>& messages) {
  EnrichmentResult result;
  // Returns before the model is asked, as the conversation would be nothing but its two tags.
  if (messages.empty()) return result;
  const std::string conversation = ConversationText(messages);
  std::vector<ExtractedFact> facts;
  if (model_) {
    auto extracted = ExtractWithModel(ctx, conversation);
    // A successful but empty list is accepted as it is; only an error leads to the cue phrases.
    if (extracted) {
      facts = std::move(*extracted);
    } else {
      logger::Printf("⚠️  LLM extraction failed, using rule-based: {}", extracted.error().message());
      facts = ExtractByCuePhrases(messages);
    }
  } else {
    facts = ExtractByCuePhrases(messages);
  }
  for (auto& fact : facts) {
    // The type is needed for both the category and the type field, so it is copied; the other
    // strings are moved, since the fact is not used again.
    auto stored = memories_->CreateMemory(ctx, Memory{
                                                   .Category = CategoryOfFactType(fact.Type),
                                                   .Layer = kLayerArchived,
                                                   .Type = fact.Type,
                                                   .Title = std::move(fact.Title),
                                                   .Summary = std::move(fact.Summary),
                                                   .Details = std::move(fact.Details),
                                                   .Status = kStatusActive,
                                               });
    if (!stored) {
      logger::Printf("⚠️  Failed to store memory: {}", stored.error().message());
      continue;
    }
    result.Memories.push_back(std::move(*stored));
  }
  // Counts what was stored, not what was extracted: three facts with one refused give 2.
  result.FactCount = static_cast<int>(result.Memories.size());
  return result;
}

std::vector<orvane::Message> MemoryEnrichmentService::AutoArchive(const base::Ctx& ctx,
                                                                  const std::vector<orvane::Message>& messages,
                                                                  const BufferConfig& config) {
  // The size is cast to a signed type because an unsigned comparison would turn a negative
  // threshold into a huge one. With a threshold of 15, 15 messages come back unchanged and 16 are
  // split.
  if (static_cast<std::int64_t>(messages.size()) <= config.archive_threshold) return messages;
  // A batch larger than the list takes the whole list rather than reading past its end.
  const auto batch = static_cast<std::size_t>(std::clamp<std::int64_t>(config.archive_batch_size, 0,
                                                                       static_cast<std::int64_t>(messages.size())));
  // The clamp also raises a negative batch size to 0; the batch is then empty, nothing is
  // extracted and the whole list is returned.
  const std::vector<orvane::Message> first(messages.begin(), messages.begin() + batch);
  const EnrichmentResult result = EnrichMessages(ctx, first);
  logger::Printf("✅ Auto-archived {} messages into {} memory facts", config.archive_batch_size, result.FactCount);
  return {messages.begin() + batch, messages.end()};
}

}  // namespace pelto::services
