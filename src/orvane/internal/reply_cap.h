// A bound on what one streamed reply may add up to, so that an endpoint that floods a
// stream ends it with an error instead of growing the process without limit.
//
// What counts is what a caller keeps: the text, reasoning and tool-argument deltas a
// stream hands over, and the input of a tool call that came without deltas.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "orvane/language_model.h"

namespace pelto::orvane {

// Cause of every reply-size error: err.Is(kErrReplyTooLarge).
inline constexpr base::Sentinel kErrReplyTooLarge{"model reply too large"};
// Taken for a cap that is not positive: a cap is never off.
inline constexpr std::int64_t kDefaultReplyMaxBytes = std::int64_t{4} << 20;

// "model reply too large: more than N bytes of text, reasoning and tool arguments".
base::Error ReplyTooLarge(std::int64_t max_bytes);

// `stream` with its reply bounded at `max_bytes`: the part that would pass the cap is
// replaced by one "error" part holding ReplyTooLarge, and the model's stream is stopped
// there (it sees its consumer decline).
PartStream<StreamPart> CapReply(PartStream<StreamPart> stream, std::int64_t max_bytes);

}  // namespace pelto::orvane
