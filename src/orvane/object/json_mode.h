// Object output through a provider's own JSON mode: the model is asked to answer with JSON
// that matches the call's schema, and the object is read from the answer's text, whole
// (ReadJsonModeObject) or while it streams (JsonModeStream). The provider supplies the
// text, the usage and the finish reason of its own wire format; everything after that is
// the same for every provider and lives here.
//
// Failures have the shapes of the tool and text paths (output.h): a text that does not
// parse or validate is a NoObjectGeneratedError with the raw text, the parse or
// validation error, the usage and the finish reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/language_model.h"
#include "orvane/object.h"
#include "orvane/schema/partial_json.h"

namespace pelto::orvane::object {

// The NoObjectGeneratedError of an answer that held no object at all ("no text content in
// response", "no choices in response").
base::Error NoObjectError(std::string_view why, const Usage& usage, const FinishReason& finish_reason);

// The object in a whole answer's text, parsed (through the call's repair function when it
// has one) and validated against the call's schema.
base::Result<Json> ReadJsonModeObject(const base::Ctx& ctx, const std::string& text, const ObjectCall& call,
                                      const Usage& usage, const FinishReason& finish_reason);

// How a streamed answer ended, as the provider read it.
struct JsonModeEnd {
  Usage usage{};
  FinishReason finish_reason{};
  ProviderMetadata provider_metadata{};
  // The finish part's reason when the answer named none; the error of an answer without an
  // object keeps the empty one.
  FinishReason unnamed_finish_reason{};
};

// Reads a streamed answer's text into "object" parts: each time the text so far parses (or
// the call's repair function mends it), validates against the whole schema and differs from
// the object handed out before. The text is parsed incrementally, so a delta costs what it
// holds. Runs on the consumer's thread; one reader belongs to one stream.
class JsonModeStream {
 public:
  using Yield = PartStream<ObjectStreamPart>::Yield;

  // `max_reply_bytes` caps the answer's text; `yield` must outlive the reader.
  JsonModeStream(base::Ctx ctx, const ObjectCall& call, std::int64_t max_reply_bytes, const Yield& yield);

  // Hands out the call's warnings first (nothing when there are none); false when the
  // consumer stopped.
  bool Warn(const std::vector<CallWarning>& warnings);
  // Adds answer text; false when the stream is over: the consumer stopped, or the text grew
  // past the cap, which was handed out as an "error" part (kErrReplyTooLarge).
  bool Append(std::string_view delta);
  // The end of the answer: a "finish" part when an object was handed out, else an "error"
  // part with a NoObjectGeneratedError ("no valid object generated in stream").
  void Finish(JsonModeEnd end);

 private:
  const base::Ctx ctx_;
  const ObjectCall& call_;
  const std::int64_t max_reply_bytes_;
  const Yield& yield_;
  schema::PartialJsonParser parser_;
  schema::ObjectSnapshots snapshots_;
};

}  // namespace pelto::orvane::object
