/*
 * Gets a schema-checked object from a language model in two ways: by forcing a call to a tool
 * whose input schema is the wanted one, or by asking for JSON in the system prompt. Each way
 * builds a model call from the ObjectCall, then either judges the complete answer or wraps the
 * model's stream in an ObjectStreamReader. The reader parses growing text, hands out each valid
 * new object and closes with a finish or an error. An answer that does not parse or validate
 * becomes a NoObjectGeneratedError carrying its usage and finish reason.
 */
#include "orvane/object/output.h"

#include <optional>
#include <utility>

#include "orvane/errors.h"
#include "orvane/schema/partial_json.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::object {

using base::Errorf;
using base::Fail;
using base::Result;

namespace {

// The demand for JSON alone matters because the whole reply is parsed as the object: a sentence
// around it has to be mended by the repair function or the answer fails.
std::string TextInstruction(std::string_view schema_json) {
  return "You must respond with valid JSON that matches this schema: " + std::string(schema_json) +
         "\nRespond ONLY with the JSON object, no additional text or explanation.";
}

// Takes the prompt separately because the text path passes a rewritten one. Tools stay empty here,
// and ToolPathCall adds its own.
Call ModelCall(const ObjectCall& oc, Prompt prompt) {
  return Call{.prompt = std::move(prompt),
              .max_output_tokens = oc.max_output_tokens,
              .temperature = oc.temperature,
              .top_p = oc.top_p,
              .top_k = oc.top_k,
              .presence_penalty = oc.presence_penalty,
              .frequency_penalty = oc.frequency_penalty,
              .tools = {},
              .tool_choice = std::nullopt,
              .provider_options = oc.provider_options};
}

Call ToolPathCall(const ObjectCall& oc) {
  FunctionTool tool{
      .name = oc.schema_name.empty() ? std::string(kDefaultObjectSchemaName) : oc.schema_name,
      .description =
          oc.schema_description.empty() ? std::string(kDefaultObjectSchemaDescription) : oc.schema_description,
      .input_schema = schema::ToMap(oc.schema),
      .provider_options = {}};
  Call call = ModelCall(oc, oc.prompt);
  // Naming the tool as the choice directs the model to call it instead of answering in text. The
  // name is read before the tool is moved into the call on the next line.
  call.tool_choice = tool.name;
  call.tools.push_back(std::move(tool));
  return call;
}

Result<Json> ParseObject(const base::Ctx& ctx, std::string_view text, const schema::Schema& s,
                         const schema::ObjectRepairFunc& repair) {
  if (repair) return schema::ParseAndValidateWithRepair(ctx, text, s, repair);
  return schema::ParseAndValidate(text, s);
}

// A parse-and-validate failure as the answer's failure; any other error unchanged.
base::Error NoObject(const base::Error& err, const Response& r) {
  const schema::ParseError* pe = err.As<schema::ParseError>();
  if (pe == nullptr) return err;
  return NoObjectGeneratedError{.raw_text = pe->raw_text,
                                .parse_error = pe->parse_error,
                                .validation_error = pe->validation_error,
                                .usage = r.usage,
                                .finish_reason = r.finish_reason}
      .ToError();
}

// Moves the finish reason, warnings and metadata out of `r`, so it has to be the last use of the
// response.
ObjectResponse Answer(Json object, std::string raw_text, Response& r) {
  return ObjectResponse{.object = std::move(object),
                        .raw_text = std::move(raw_text),
                        .usage = r.usage,
                        .finish_reason = std::move(r.finish_reason),
                        .warnings = std::move(r.warnings),
                        .provider_metadata = std::move(r.provider_metadata)};
}

// Reads one model stream into object parts; see the header for what it yields.
class ObjectStreamReader {
 public:
  // Takes its own copies of the schema and the repair function, so the stream can run after the
  // caller's ObjectCall is gone.
  ObjectStreamReader(base::Ctx ctx, schema::Schema schema, schema::ObjectRepairFunc repair, bool tool_path)
      : ctx_(std::move(ctx)), schema_(std::move(schema)), repair_(std::move(repair)), tool_path_(tool_path) {}

  // Reads the model stream to its end or until the consumer declines a part, then emits at most
  // one closing part. A failed tool call wins over objects already handed out: a stream whose
  // partial objects were valid still ends in an error when the complete call is not.
  void Run(PartStream<StreamPart>& model_stream, const PartStream<ObjectStreamPart>::Yield& yield) {
    // Borrowed for this run only; Emit reads it through the pointer.
    yield_ = &yield;
    model_stream.Run([this](const StreamPart& part) {
      Handle(part);
      // Any kind of part may carry metadata. The latest that is not empty replaces the earlier one
      // whole; the two are not merged.
      if (!part.provider_metadata.empty()) metadata_ = part.provider_metadata;
      return !stopped_;
    });
    // After a stop nobody is listening, and after a model error the error part has already been
    // the closing one.
    if (stopped_ || errored_) return;
    if (failed_call_) {
      // Filled in here rather than when the call failed, because the part with the usage and
      // finish reason may come after the call.
      failed_call_->usage = usage_;
      failed_call_->finish_reason = finish_reason_;
      Emit(ObjectStreamPart{.type = std::string(kObjectStreamError), .error = failed_call_->ToError()});
    } else if (last_) {
      Emit(ObjectStreamPart{.type = std::string(kObjectStreamFinish),
                            .usage = usage_,
                            .finish_reason = finish_reason_,
                            .warnings = warnings_,
                            .provider_metadata = metadata_});
    } else {
      NoObjectGeneratedError none{.raw_text = parser_.Text(),
                                  .parse_error = base::Error("no valid object generated in stream"),
                                  .usage = usage_,
                                  .finish_reason = finish_reason_};
      Emit(ObjectStreamPart{.type = std::string(kObjectStreamError), .error = none.ToError()});
    }
  }

 private:
  // The order of the branches matters: errors, finish and warnings are handled before the check
  // for a failed call, so usage is still collected after a failure while later text and calls are
  // ignored.
  void Handle(const StreamPart& part) {
    const std::string& type = part.type;
    if (type == kStreamError) {
      errored_ = true;
      Emit(ObjectStreamPart{.type = std::string(kObjectStreamError), .error = part.error});
    } else if (type == kStreamFinish) {
      usage_ = part.usage;
      finish_reason_ = part.finish_reason;
    } else if (type == kStreamWarnings) {
      warnings_ = part.warnings;
    } else if (failed_call_) {
      // The call that should have been the object failed: nothing more is offered.
    } else if (tool_path_ && type == kStreamToolCall) {
      // Judges the call's complete input by itself, not the text gathered from deltas, so a model
      // that sends no input deltas still gives an object.
      Result<Json> object = ParseObject(ctx_, part.tool_call_input, schema_, repair_);
      if (object) {
        Offer(*object);
        // A new last object may make the current prefix worth yielding again.
        judged_version_.reset();
      } else if (const schema::ParseError* pe = object.error().As<schema::ParseError>()) {
        // Keeps the input as the model sent it as the raw text, whatever the error carries.
        failed_call_ = NoObjectGeneratedError{.raw_text = part.tool_call_input,
                                              .parse_error = pe->parse_error,
                                              .validation_error = pe->validation_error};
      } else {
        failed_call_ = NoObjectGeneratedError{.raw_text = part.tool_call_input, .parse_error = object.error()};
      }
    } else if (type == kStreamTextDelta || (tool_path_ && type == kStreamToolInputDelta)) {
      // On the tool path plain text and tool input feed the same parser; on the text path tool
      // input deltas are ignored.
      parser_.Append(part.delta);
      PartialStep();
    }
  }

  void PartialStep() {
    // An unchanged outcome was judged after the delta that made it.
    if (judged_version_ == parser_.Version()) return;
    // Recorded before judging, so an outcome that fails validation or repair is not tried again
    // until the parser's version changes.
    judged_version_ = parser_.Version();
    switch (parser_.State()) {
      case schema::ParseState::kSuccessful:
      case schema::ParseState::kRepaired:
        // Validation returns an error when there is one, so an empty result means the value fits.
        // An object that still lacks a required field is held back this way until it is complete
        // enough.
        if (!schema::ValidateAgainstSchema(parser_.Value(), schema_)) Offer(parser_.Value());
        return;
      case schema::ParseState::kFailed: {
        if (!repair_) return;
        // Gets all the text so far, and its result is parsed on the side. The parser keeps the
        // original text, so later deltas still join on correctly.
        auto fixed = repair_(ctx_, parser_.Text(), parser_.Error());
        if (!fixed) return;
        schema::PartialResult r = schema::ParsePartialJSON(*fixed);
        if (r.state != schema::ParseState::kSuccessful && r.state != schema::ParseState::kRepaired) return;
        if (!schema::ValidateAgainstSchema(r.value, schema_)) Offer(r.value);
        return;
      }
      case schema::ParseState::kUndefined:
        return;
    }
  }

  // Yields `object` unless it equals the last object yielded.
  void Offer(const Json& object) {
    // Compares values, not text: after {"a":1} a delta of trailing spaces gives an equal object
    // and is not handed out twice.
    if (last_ && schema::JsonEqual(*last_, object)) return;
    ObjectStreamPart part{.type = std::string(kObjectStreamObject), .object = object};
    Emit(part);
    // Moved only after Emit has read the part, which spares a second copy. It is set even when the
    // consumer has just declined.
    last_ = std::move(part.object);
  }

  void Emit(const ObjectStreamPart& part) {
    // Once the consumer returns false, yield is not called again, whatever the model stream still
    // brings.
    if (!stopped_ && !(*yield_)(part)) stopped_ = true;
  }

  const base::Ctx ctx_;
  const schema::Schema schema_;
  const schema::ObjectRepairFunc repair_;
  const bool tool_path_;
  const PartStream<ObjectStreamPart>::Yield* yield_ = nullptr;

  schema::PartialJsonParser parser_;
  // Empty before the first judgement and after a tool call has offered an object, which makes
  // PartialStep judge the current text once more.
  std::optional<std::uint64_t> judged_version_;
  std::optional<Json> last_;
  // Set by the first tool call that fails, and never cleared: later calls are not read.
  std::optional<NoObjectGeneratedError> failed_call_;
  Usage usage_;
  FinishReason finish_reason_;
  std::vector<CallWarning> warnings_;
  ProviderMetadata metadata_;
  // Separate from stopped_: a model error rules out a closing part but does not by itself end the
  // reading.
  bool errored_ = false;
  bool stopped_ = false;
};

PartStream<ObjectStreamPart> ReadObjects(const base::Ctx& ctx, PartStream<StreamPart> model_stream,
                                         const ObjectCall& call, bool tool_path) {
  // Nothing is read until the returned stream runs. The closure shares ownership of the reader and
  // the model stream, which keeps both alive after this function returns, and the pointers let its
  // const call operator change them.
  return PartStream<ObjectStreamPart>(
      [reader = std::make_shared<ObjectStreamReader>(ctx, call.schema, call.repair_text, tool_path),
       model_stream = std::make_shared<PartStream<StreamPart>>(std::move(model_stream))](
          const PartStream<ObjectStreamPart>::Yield& yield) { reader->Run(*model_stream, yield); });
}

}  // namespace

// Appends the instruction to every system message, or adds one when the prompt has none. A system
// text "Be brief." becomes "Be brief.", a blank line, then the instruction. Other messages keep
// their content and order, and the caller's prompt is not changed.
Prompt WithObjectInstruction(const Prompt& prompt, const std::string& instruction) {
  Prompt out;
  out.reserve(prompt.size() + 1);
  bool had_system = false;
  for (const Message& m : prompt) {
    if (m.role != kRoleSystem) {
      out.push_back(m);
      continue;
    }
    had_system = true;
    std::string text;
    if (!m.content.empty()) {
      if (const auto* t = AsMessagePart<TextPart>(m.content.front())) text = t->text;
    }
    out.push_back(NewSystemMessage(text + "\n\n" + instruction));
  }
  // Goes in front of the conversation; the extra place reserved above covers it.
  if (!had_system) out.insert(out.begin(), NewSystemMessage(instruction));
  return out;
}

Result<ObjectResponse> GenerateWithTool(const base::Ctx& ctx, LanguageModel& model, const ObjectCall& call) {
  auto response = model.Generate(ctx, ToolPathCall(call));
  if (!response) return Fail(Errorf("tool-based generation failed: {}", response.error()));
  std::vector<ToolCallContent> calls = ToolCalls(response->content);
  // A model may answer in text despite the tool choice. That text is kept as the raw text, so the
  // caller can see what came instead of a call.
  if (calls.empty()) {
    return Fail(NoObjectGeneratedError{.raw_text = Text(response->content),
                                       .parse_error = base::Error("no tool call generated"),
                                       .usage = response->usage,
                                       .finish_reason = response->finish_reason}
                    .ToError());
  }
  // The first call is the object, whatever tool it names.
  auto object = ParseObject(ctx, calls.front().input, call.schema, call.repair_text);
  if (!object) return Fail(NoObject(object.error(), *response));
  // The raw text is the input the model sent, even when the object came from a repaired form of
  // it.
  return Answer(std::move(*object), calls.front().input, *response);
}

Result<ObjectResponse> GenerateWithText(const base::Ctx& ctx, LanguageModel& model, const ObjectCall& call) {
  const std::string instruction = TextInstruction(schema::MarshalSchema(call.schema));
  auto response = model.Generate(ctx, ModelCall(call, WithObjectInstruction(call.prompt, instruction)));
  if (!response) return Fail(Errorf("text-based generation failed: {}", response.error()));
  std::string text = Text(response->content);
  // Caught before parsing, so an empty answer is reported as missing text and the repair function
  // is not called for it.
  if (text.empty()) {
    return Fail(NoObjectGeneratedError{.parse_error = base::Error("no text content in response"),
                                       .usage = response->usage,
                                       .finish_reason = response->finish_reason}
                    .ToError());
  }
  auto object = ParseObject(ctx, text, call.schema, call.repair_text);
  if (!object) return Fail(NoObject(object.error(), *response));
  // Parsing is done by now, so the text can be moved into the answer. The object is an argument of
  // its own and does not depend on it.
  return Answer(std::move(*object), std::move(text), *response);
}

Result<PartStream<ObjectStreamPart>> StreamWithTool(const base::Ctx& ctx, LanguageModel& model,
                                                    const ObjectCall& call) {
  auto stream = model.Stream(ctx, ToolPathCall(call));
  // Covers only a stream that could not start. An error that comes later arrives as an "error"
  // part of the returned stream.
  if (!stream) return Fail(Errorf("tool-based streaming failed: {}", stream.error()));
  return ReadObjects(ctx, std::move(*stream), call, /*tool_path=*/true);
}

Result<PartStream<ObjectStreamPart>> StreamWithText(const base::Ctx& ctx, LanguageModel& model,
                                                    const ObjectCall& call) {
  // Unlike GenerateWithText, the stream shows the schema as its map form.
  const std::string instruction = TextInstruction(base::Dump(schema::ToMap(call.schema), {.escape_html = true}));
  auto stream = model.Stream(ctx, ModelCall(call, WithObjectInstruction(call.prompt, instruction)));
  if (!stream) return Fail(Errorf("text-based streaming failed: {}", stream.error()));
  // With the tool path off, only text deltas can become the object; a tool call in the stream is
  // ignored.
  return ReadObjects(ctx, std::move(*stream), call, /*tool_path=*/false);
}

}  // namespace pelto::orvane::object
