/*
 * Turns answer text into a schema-checked object, either in one step or through a reader that a
 * provider feeds with deltas. The reader takes warnings first, then text until Append returns
 * false, then one Finish. Its parser holds the text so far, and its snapshots decide both whether
 * a delta yields a new object and whether the end is a finish or an error.
 */
#include "orvane/object/json_mode.h"

#include <utility>

#include "orvane/errors.h"
#include "orvane/internal/reply_cap.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::object {

// The reason is stored as the parse error, and the raw text stays empty because there was none to
// read.
base::Error NoObjectError(std::string_view why, const Usage& usage, const FinishReason& finish_reason) {
  return NoObjectGeneratedError{.parse_error = base::Error(std::string(why)),
                                .usage = usage,
                                .finish_reason = finish_reason}
      .ToError();
}

base::Result<Json> ReadJsonModeObject(const base::Ctx& ctx, const std::string& text, const ObjectCall& call,
                                      const Usage& usage, const FinishReason& finish_reason) {
  auto parsed = call.repair_text ? schema::ParseAndValidateWithRepair(ctx, text, call.schema, call.repair_text)
                                 : schema::ParseAndValidate(text, call.schema);
  if (parsed) return parsed;
  const auto* pe = parsed.error().As<schema::ParseError>();
  // An error that is not a ParseError did not come from judging the text, so it passes through
  // without the answer's usage and finish reason.
  if (pe == nullptr) return parsed;
  return base::Fail(NoObjectGeneratedError{.raw_text = pe->raw_text,
                                           .parse_error = pe->parse_error,
                                           .validation_error = pe->validation_error,
                                           .usage = usage,
                                           .finish_reason = finish_reason}
                        .ToError());
}

// Keeps references to `call` as well as `yield`, so both must outlive the reader.
JsonModeStream::JsonModeStream(base::Ctx ctx, const ObjectCall& call, std::int64_t max_reply_bytes,
                               const Yield& yield)
    : ctx_(std::move(ctx)), call_(call), max_reply_bytes_(max_reply_bytes), yield_(yield), snapshots_(call.schema) {}

bool JsonModeStream::Warn(const std::vector<CallWarning>& warnings) {
  return warnings.empty() || yield_({.type = std::string(kObjectStreamObject), .warnings = warnings});
}

bool JsonModeStream::Append(std::string_view delta) {
  if (delta.empty()) return true;
  // Checked before appending, so the parser never holds more than the cap. With a cap of 10 and 8
  // bytes held, a delta of 2 passes and one of 3 ends the stream.
  if (static_cast<std::int64_t>(parser_.Text().size() + delta.size()) > max_reply_bytes_) {
    yield_({.type = std::string(kObjectStreamError), .error = ReplyTooLarge(max_reply_bytes_)});
    return false;
  }
  parser_.Append(delta);
  const Json* fresh = nullptr;
  if (parser_.State() == schema::ParseState::kFailed) {
    // Text that fails to parse does not end the stream; it only offers no object for this delta.
    if (!call_.repair_text) return true;
    auto repaired = call_.repair_text(ctx_, parser_.Text(), parser_.Error());
    if (!repaired) return true;
    // The mended text is parsed apart from parser_, which keeps the original, so the next delta
    // extends what the model really sent.
    schema::PartialResult r = schema::ParsePartialJSON(*repaired);
    fresh = snapshots_.Offer(r.state, r.value);
  } else {
    fresh = snapshots_.Offer(parser_.State(), parser_.Value());
  }
  return fresh == nullptr || yield_({.type = std::string(kObjectStreamObject), .object = *fresh});
}

// Does not know whether the consumer stopped or the cap was hit, so it must not be called after
// Warn or Append returned false.
void JsonModeStream::Finish(JsonModeEnd end) {
  if (snapshots_.Any()) {
    yield_({.type = std::string(kObjectStreamFinish),
            .usage = end.usage,
            .finish_reason = end.finish_reason.empty() && !end.unnamed_finish_reason.empty()
                                 ? std::move(end.unnamed_finish_reason)
                                 : end.finish_reason,
            .provider_metadata = std::move(end.provider_metadata)});
    return;
  }
  // The raw text is all the text appended so far, even when parts of it parsed but failed
  // validation.
  yield_({.type = std::string(kObjectStreamError),
          .error = NoObjectGeneratedError{.raw_text = parser_.Text(),
                                          .parse_error = base::Error("no valid object generated in stream"),
                                          .usage = end.usage,
                                          .finish_reason = end.finish_reason}
                       .ToError()});
}

}  // namespace pelto::orvane::object
