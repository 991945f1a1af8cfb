// The system prompt of a chat turn: the date, the reply language detected in the user's
// message, the agent's role, the topic's summary, the user's memories, the knowledge
// base's note and the reasoning instruction. Safe to use from any thread once made.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "database/generated/records.h"
#include "langdetect/langdetect.h"

namespace pelto::services {

// The reply languages of chat, by English name, and how far apart the two likeliest must
// be for the detector to name one.
inline constexpr std::array<std::string_view, 19> kChatLanguages = {
    "English", "Indonesian", "Chinese", "Japanese", "Korean",  "Spanish", "French",
    "German",  "Italian",    "Portuguese", "Russian", "Arabic", "Hindi",   "Thai",
    "Vietnamese", "Dutch",   "Turkish", "Polish",  "Malay"};
inline constexpr double kChatLanguageDistance = 0.25;
base::Result<langdetect::Detector> NewChatLanguageDetector();

// An instant as a local calendar reading.
struct LocalTime {
  int year = 0;
  int month = 1;  // 1 to 12
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;  // 0 is Sunday
  int offset_seconds = 0;  // east of UTC
};
using LocalZone = std::function<LocalTime(base::WallTime)>;
// The machine's zone (localtime_r).
LocalTime MachineLocalTime(base::WallTime t);

// "Current date and time: Wednesday, December 16, 2026 17:05:09 (2026-12-16T17:05:09+00:00)";
// names in English whatever the locale, the offset never written as "Z".
std::string PromptDateLine(base::WallTime t, const LocalZone& zone);

struct SystemPromptInput {
  std::string session_id{};
  std::string knowledge_base_id{};
  // The session context's "history_summary" entry; only a non-empty text is used.
  const base::Json* history_summary = nullptr;
  std::string_view memory_context{};
  std::string_view user_message{};  // as the page sent it, before any file context
  bool reasoning = false;
};

class SystemPromptBuilder {
 public:
  using AgentLookup =
      std::function<base::Result<database::generated::Agent>(const base::Ctx&, const std::string& session_id)>;

  // `detector` must outlive the builder; `time` null: the system clock; `zone` empty: the
  // machine's.
  SystemPromptBuilder(const langdetect::Detector* detector, AgentLookup agent_lookup,
                      const base::TimeSource* time = nullptr, LocalZone zone = {});

  std::string Build(const SystemPromptInput& input) const;
  // A language name of kChatLanguages; "English" when unsure or for empty text.
  std::string DetectLanguage(std::string_view text) const;
  // The prompt's opening, with the session's agent's role when it has one.
  std::string AgentSystemRole(const std::string& session_id, std::string_view date_line, std::string_view language) const;

 private:
  const langdetect::Detector* detector_;
  AgentLookup agent_lookup_;
  const base::TimeSource& time_;
  LocalZone zone_;
};

}  // namespace pelto::services
