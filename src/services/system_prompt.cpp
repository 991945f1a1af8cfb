/*
 * Builds the system prompt for one chat turn. Build reads the clock once, renders the date line,
 * detects the language of the user's message and has AgentSystemRole open the prompt with both,
 * followed by the agent's own role. History summary, memories, knowledge base hint and closing
 * style instruction come after that in a fixed order, the first three only when their input is
 * present. A missing language match or a failed agent lookup doesn't stop the prompt: the first
 * falls back to English, the second to the default opening.
 */
#include "services/internal/system_prompt.h"

#include <ctime>

#include <fmt/format.h>

#include "logger/logger.h"

namespace pelto::services {
namespace {

// Starts with Sunday because tm_wday counts from Sunday as 0.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};

}  // namespace

// Creation can fail, so a caller has to check the result before taking the detector out of it.
base::Result<langdetect::Detector> NewChatLanguageDetector() {
  return langdetect::Detector::New(kChatLanguages, kChatLanguageDistance);
}

LocalTime MachineLocalTime(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // The C struct counts years from 1900 and months from 0, so December 2026 arrives as 126 and 11
  // and leaves as 2026 and 12. tm_gmtoff is in seconds, positive east of UTC.
  return LocalTime{.year = tm.tm_year + 1900,
                   .month = tm.tm_mon + 1,
                   .day = tm.tm_mday,
                   .hour = tm.tm_hour,
                   .minute = tm.tm_min,
                   .second = tm.tm_sec,
                   .weekday = tm.tm_wday,
                   .offset_seconds = static_cast<int>(tm.tm_gmtoff)};
}

std::string PromptDateLine(base::WallTime t, const LocalZone& zone) {
  const LocalTime l = zone ? zone(t) : MachineLocalTime(t);
  // The sign is removed before dividing and printed on its own, which keeps hours and minutes both
  // non-negative: -12600 seconds become 210 minutes, printed as -03:30.
  const int offset_minutes = (l.offset_seconds < 0 ? -l.offset_seconds : l.offset_seconds) / 60;
  // Adding 11 modulo 12 turns months 1 to 12 into indexes 0 to 11, so December gives 23 % 12 = 11.
  return fmt::format(
      "Current date and time: {}, {} {}, {:04d} {:02d}:{:02d}:{:02d} ({:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{:02d}:{:02d})",
      kWeekdays[static_cast<std::size_t>(l.weekday % 7)], kMonths[static_cast<std::size_t>((l.month + 11) % 12)], l.day,
      l.year, l.hour, l.minute, l.second, l.year, l.month, l.day, l.hour, l.minute, l.second,
      l.offset_seconds < 0 ? '-' : '+', offset_minutes / 60, offset_minutes % 60);
}

// The detector is held by pointer and must outlive the builder; null means every message counts as
// English. A null time selects the system clock and an empty zone the machine's local time.
SystemPromptBuilder::SystemPromptBuilder(const langdetect::Detector* detector, AgentLookup agent_lookup,
                                         const base::TimeSource* time, LocalZone zone)
    : detector_(detector),
      agent_lookup_(std::move(agent_lookup)),
      time_(time ? *time : base::SystemTime()),
      zone_(zone ? std::move(zone) : LocalZone(&MachineLocalTime)) {}

std::string SystemPromptBuilder::DetectLanguage(std::string_view text) const {
  // Returns before any logging, so an empty message leaves no detection line.
  if (text.empty()) return "English";
  if (detector_ != nullptr) {
    if (auto found = detector_->Detect(text)) {
      logger::Printf("🌐 Language detected: {}", found->language);
      return found->language;
    }
  }
  // Reached both without a detector and when the detector finds no match.
  logger::Printf("🌐 Language detection: No confident match, defaulting to English");
  return "English";
}

std::string SystemPromptBuilder::AgentSystemRole(const std::string& session_id, std::string_view date_line,
                                                 std::string_view language) const {
  std::string out = fmt::format(
      "You are pelto AI assistant with pelto model. {}\n\n<response_language>\nIMPORTANT: The user's message is "
      "detected to be in {}. You MUST respond in {} to match the user's language.\nIf the user writes in a specific "
      "language, always respond in that same language.\n</response_language>\n\n",
      date_line, language, language);
  // The lookup has a context of its own: a turn that is ending still gets its prompt.
  auto agent = agent_lookup_ ? agent_lookup_(base::Ctx::Background(), session_id)
                             : base::Result<database::generated::Agent>(base::Fail("no agent lookup"));
  // A builder without a lookup takes this branch as well, through the error made above. Of the
  // three outcomes only a valid, non-empty role changes the prompt.
  if (!agent) {
    logger::Printf("⚠️  Could not fetch agent for session {}: {}, using default system prompt", session_id, agent.error());
  } else if (agent->SystemRole.Valid && !agent->SystemRole.String.empty()) {
    logger::Printf("🤖 Appending agent's custom system role ({} chars)", agent->SystemRole.String.size());
    // The role goes in as an argument, so braces inside it are not read as format fields.
    out += fmt::format("\n{}\n\n", agent->SystemRole.String);
  } else {
    logger::Printf("ℹ️  Agent has no custom system role, using default system prompt");
  }
  return out;
}

std::string SystemPromptBuilder::Build(const SystemPromptInput& in) const {
  const std::string date_line = PromptDateLine(time_.Now(), zone_);
  const std::string language = DetectLanguage(in.user_message);
  std::string prompt = AgentSystemRole(in.session_id, date_line, language);
  // A summary that is null or not a JSON string is skipped. The type check has to come before
  // get_ref, which accepts only the matching type.
  if (in.history_summary != nullptr && in.history_summary->is_string()) {
    const auto& summary = in.history_summary->get_ref<const std::string&>();
    if (!summary.empty()) {
      prompt += fmt::format(
          "\n<chat_history_summary>\n<docstring>Previous conversation summary (older messages have been "
          "compressed):</docstring>\n<summary>{}</summary>\n</chat_history_summary>\n\n",
          summary);
      logger::Printf("📋 Injected history summary into system prompt ({} chars)", summary.size());
    }
  }
  if (!in.memory_context.empty()) {
    prompt += fmt::format(
        "\n<relevant_memories>\n<docstring>Relevant information from past conversations (Hybrid "
        "Context):</docstring>\n{}\n</relevant_memories>\n\n",
        in.memory_context);
    logger::Printf("🧠 Injected hybrid memory context into system prompt ({} chars)", in.memory_context.size());
  }
  if (!in.knowledge_base_id.empty()) {
    prompt +=
        "You have access to a knowledge base. Use the search tool to find relevant information before answering "
        "questions. ";
  }
  // Both variants begin with a blank line, which sets them off from whichever section came last.
  prompt += in.reasoning ? "\n\n/no_think\n\nIMPORTANT: Provide concise answers. Use minimal internal reasoning."
                         : "\n\nBe concise and direct in your responses.";
  logger::Printf("🧠 Building system prompt (reasoning={})", in.reasoning);
  logger::Printf("🌐 Response language set to: {}", language);
  // Logged after the last append, so the length is that of the finished prompt.
  logger::Printf("📝 System prompt length: {} chars", prompt.size());
  return prompt;
}

}  // namespace pelto::services
