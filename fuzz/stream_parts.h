// What every model stream promises its consumer, whatever the endpoint sent: checked by
// the targets of the stream mappers over the parts of one run.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "orvane/call.h"
#include "orvane/language_model.h"

namespace pelto::fuzz {

inline std::vector<orvane::StreamPart> CollectParts(orvane::PartStream<orvane::StreamPart> stream) {
  std::vector<orvane::StreamPart> parts;
  stream.Run([&](const orvane::StreamPart& part) {
    parts.push_back(part);
    return true;
  });
  return parts;
}

// - The stream ends with exactly one "finish" or "error" part, and nothing follows it.
// - The text, reasoning and tool-argument deltas stay within the reply cap.
// - With `blocks`: a text or reasoning delta arrives only between its block's start and
//   end, a block is not started twice while open, and a finish comes with every block
//   ended (ids the mapper gives itself; a mapper that takes the endpoint's ids does not
//   promise this).
inline void CheckStreamParts(const std::vector<orvane::StreamPart>& parts, std::int64_t cap, bool blocks) {
  using namespace orvane;
  PELTO_FUZZ_CHECK(!parts.empty());
  std::int64_t kept = 0;
  std::set<std::string> text, reasoning;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const StreamPart& p = parts[i];
    const bool terminal = p.type == kStreamFinish || p.type == kStreamError;
    PELTO_FUZZ_CHECK(terminal == (i + 1 == parts.size()));
    if (p.type == kStreamError) PELTO_FUZZ_CHECK(p.error.has_value());
    if (p.type == kStreamTextDelta || p.type == kStreamReasoningDelta || p.type == kStreamToolInputDelta)
      kept += static_cast<std::int64_t>(p.delta.size());
    if (!blocks) continue;
    if (p.type == kStreamTextStart) PELTO_FUZZ_CHECK(text.insert(p.id).second);
    if (p.type == kStreamTextDelta) PELTO_FUZZ_CHECK(text.contains(p.id));
    if (p.type == kStreamTextEnd) PELTO_FUZZ_CHECK(text.erase(p.id) == 1);
    if (p.type == kStreamReasoningStart) PELTO_FUZZ_CHECK(reasoning.insert(p.id).second);
    if (p.type == kStreamReasoningDelta) PELTO_FUZZ_CHECK(reasoning.contains(p.id));
    if (p.type == kStreamReasoningEnd) PELTO_FUZZ_CHECK(reasoning.erase(p.id) == 1);
    if (p.type == kStreamFinish) PELTO_FUZZ_CHECK(text.empty() && reasoning.empty());
  }
  PELTO_FUZZ_CHECK(kept <= cap);
}

}  // namespace pelto::fuzz
