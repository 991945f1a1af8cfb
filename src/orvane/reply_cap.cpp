/*
 * Passes a reply stream through part by part while summing the bytes of text, reasoning and tool
 * arguments, and ends it with an error part once the sum exceeds the cap. Counting happens while
 * the consumer runs the stream, so nothing is buffered and each run starts from zero.
 */
#include "orvane/internal/reply_cap.h"

#include <memory>
#include <set>
#include <string>

#include <fmt/format.h>

namespace pelto::orvane {

base::Error ReplyTooLarge(std::int64_t max_bytes) {
  return base::Error::Wrap(
      fmt::format("{}: more than {} bytes of text, reasoning and tool arguments", kErrReplyTooLarge.text, max_bytes),
      base::Error(kErrReplyTooLarge));
}

PartStream<StreamPart> CapReply(PartStream<StreamPart> stream, std::int64_t max_bytes) {
  if (max_bytes <= 0) max_bytes = kDefaultReplyMaxBytes;
  auto inner = std::make_shared<PartStream<StreamPart>>(std::move(stream));
  return PartStream<StreamPart>([inner, max_bytes](const PartStream<StreamPart>::Yield& yield) {
    std::int64_t total = 0;
    std::set<std::string> streamed_calls;  // tool calls whose input came as deltas
    inner->Run([&](const StreamPart& part) {
      std::size_t adds = 0;
      if (part.type == kStreamTextDelta || part.type == kStreamReasoningStart || part.type == kStreamReasoningDelta) {
        adds = part.delta.size();
      } else if (part.type == kStreamToolInputDelta) {
        adds = part.delta.size();
        // An empty delta does not mark the call, so its whole input still counts when the call
        // part arrives.
        if (adds > 0) streamed_calls.insert(part.id);
      } else if (part.type == kStreamToolCall && !streamed_calls.contains(part.id)) {
        adds = part.tool_call_input.size();
      }
      total += static_cast<std::int64_t>(adds);
      // Checked before handing over: with a cap of 9, two 5-byte deltas yield the first, then the
      // error in place of the second.
      if (total > max_bytes) {
        yield(StreamPart{.type = std::string(kStreamError), .error = ReplyTooLarge(max_bytes)});
        return false;
      }
      return yield(part);
    });
  });
}

}  // namespace pelto::orvane
