// Structured object output over a model's plain Generate and Stream: one JSON value that
// matches the call's Schema, whole or as a stream of ever more complete objects.
//
// Two ways to get the object:
//   - the tool path forces a call of one function tool whose input schema is the call's
//     schema, and reads the object from the call's input (GenerateWithTool,
//     StreamWithTool);
//   - the text path writes the schema into the system instruction and reads the object
//     from the answer's text (GenerateWithText, StreamWithText).
// They call only Generate and Stream of the model, so a provider may build its own
// GenerateObject and StreamObject on them.
//
// Whole objects: a model failure is wrapped ("tool-based generation failed: ...");
// an answer without a usable object is a NoObjectGeneratedError with the raw text, the
// parse or validation error, the usage and the finish reason.
//
// Streams: the returned part stream reads the model's stream while the consumer drives
// it, on the consumer's thread (the repair function runs there too). It yields an
// "object" part for every prefix of the answer that parses, validates against the
// whole schema and differs from the object before; the answer is parsed incrementally,
// so each delta costs what it holds plus, when the object changed, one validation of
// it. A model "error" part is passed on and nothing follows the stream's end. Otherwise
// the stream ends with a "finish" part (usage, finish reason, warnings, metadata) when
// an object was yielded, or one "error" part with a NoObjectGeneratedError when none
// was. On the tool path the model's final "tool_call" is the object: when it fails to
// parse or validate, no more objects are yielded and the stream ends with a
// NoObjectGeneratedError carrying that call's input and error, not with the last
// prefix as if it were the object.
#pragma once

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/language_model.h"
#include "orvane/object.h"

namespace pelto::orvane::object {

base::Result<ObjectResponse> GenerateWithTool(const base::Ctx& ctx, LanguageModel& model, const ObjectCall& call);
base::Result<ObjectResponse> GenerateWithText(const base::Ctx& ctx, LanguageModel& model, const ObjectCall& call);

// The error covers only the start of the model's stream; everything after arrives as
// parts. The model must outlive the returned stream.
base::Result<PartStream<ObjectStreamPart>> StreamWithTool(const base::Ctx& ctx, LanguageModel& model,
                                                          const ObjectCall& call);
base::Result<PartStream<ObjectStreamPart>> StreamWithText(const base::Ctx& ctx, LanguageModel& model,
                                                          const ObjectCall& call);

// The system messages of `prompt` with `instruction` added after their first text (a
// new first system message when there is none).
Prompt WithObjectInstruction(const Prompt& prompt, const std::string& instruction);

}  // namespace pelto::orvane::object
