/*
 * Turns replies of the OpenAI Responses API into the library's content, usage and finish reason,
 * whole or streamed, for plain and object calls. Generate and GenerateObject send a built request,
 * reject a reply that carries an error, then walk its JSON through the null-tolerant lookups at
 * the top. Stream feeds events one at a time to ResponsesStreamMapper, which keeps the open
 * reasoning items and tool calls between events; its Finish belongs after the last event.
 * StreamObject hands only text deltas to a JSON reader. Both streaming methods send the request
 * before they return, and read the reply when the returned stream is consumed.
 */
#include <map>

#include <fmt/format.h>

#include "base/encoding.h"
#include "orvane/errors.h"
#include "orvane/object/json_mode.h"
#include "orvane/object/output.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/responses_model.h"
#include "orvane/internal/reply_cap.h"

namespace pelto::orvane::providers::openai {

namespace {

// Missing members, nulls, booleans, objects and arrays give an empty string, so callers cannot
// tell absent from empty. A number is given as its JSON text: an error code of 429 reads as "429".
std::string Str(const Json& object, std::string_view key) {
  const Json* v = base::FindMember(object, key);
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number()) return base::Dump(*v);
  return {};
}

// A number that is not a 64-bit integer reads as none: converting it would be undefined.
std::int64_t Int(const Json& object, std::string_view key) {
  // Zero stands for missing as well as for unreadable, so an absent token count adds nothing to a
  // sum.
  const Json* v = base::FindMember(object, key);
  if (v == nullptr) return 0;
  auto n = base::FromJson<std::int64_t>(*v);
  return n ? *n : 0;
}

// Returns a reference into the object, which must therefore outlive the result. A missing member
// gives a shared static null instead of a dangling reference, and lookups can be chained without a
// check at each level: a reply without "error" simply yields an empty message in ReplyError.
const Json& Member(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* v = base::FindMember(object, key);
  return v != nullptr ? *v : kNull;
}

// The reply's own total is not read: input plus output is what billing counts.
Usage ResponsesUsage(const Json& response) {
  // With input 120 and output 30 the total is 150. Reasoning and cached counts are reported beside
  // the total and not added to it. A reply without a usage object gives default usage.
  const Json& u = Member(response, "usage");
  if (!u.is_object()) return Usage{};
  std::int64_t in = Int(u, "input_tokens"), out = Int(u, "output_tokens");
  return Usage{.input_tokens = in,
               .output_tokens = out,
               .total_tokens = in + out,
               .reasoning_tokens = Int(Member(u, "output_tokens_details"), "reasoning_tokens"),
               .cache_creation_tokens = 0,
               .cache_read_tokens = Int(Member(u, "input_tokens_details"), "cached_tokens")};
}

// The order matters: a function call wins over an incomplete reason, so a reply cut at
// "max_output_tokens" that still holds a call finishes as tool calls. Without a call, an empty
// reason means a normal stop, and a reason not listed here becomes "other" instead of passing
// through as raw text.
FinishReason ResponsesFinishReason(const std::string& incomplete_reason, bool function_call) {
  if (function_call) return std::string(kFinishToolCalls);
  if (incomplete_reason.empty()) return std::string(kFinishStop);
  if (incomplete_reason == "max_tokens" || incomplete_reason == "max_output_tokens") return std::string(kFinishLength);
  if (incomplete_reason == "content_filter") return std::string(kFinishContentFilter);
  return std::string(kFinishOther);
}

// Empty when the reply has no incomplete_details, which ResponsesFinishReason takes as a normal
// stop.
std::string IncompleteReason(const Json& response) { return Str(Member(response, "incomplete_details"), "reason"); }

// The record is filed under the same provider key that PrepareParams uses to look up its options.
orvane::ProviderMetadata OpenAIMetadata(std::shared_ptr<ProviderOptionsData> record) {
  return orvane::ProviderMetadata{{std::string(kProviderKey), std::move(record)}};
}

// A reply that carries an error message instead of output.
std::optional<base::Error> ReplyError(const Json& response) {
  // The message alone decides. The "error" member may be present but null in a successful reply,
  // so its mere presence must not count as a failure.
  const Json& err = Member(response, "error");
  std::string message = Str(err, "message");
  if (message.empty()) return std::nullopt;
  return NewError(fmt::format("{} (code: {})", message, Str(err, "code")), "provider error");
}

// An error event sent inside the stream keeps its own message and code; other failures take the
// same conversion as a failed request.
base::Error EventError(const base::Error& err) {
  if (const auto* event = err.As<ResponseErrorEvent>())
    return base::Error(fmt::format("response error: {} (code: {})", event->message, event->code));
  return ToProviderErr(err);
}

// Sources land in content directly after the text they annotate, since the caller pushes the text
// first. Annotation types other than the two handled here are skipped. Ids are freshly generated,
// so the same reply mapped twice gives different source ids.
void AppendSources(const Json& annotations, ResponseContent& content) {
  if (!annotations.is_array()) return;
  for (const Json& a : annotations) {
    std::string type = Str(a, "type");
    if (type == "url_citation") {
      content.push_back(SourceContent{.source_type = std::string(kSourceUrl), .id = base::NewUuid(),
                                      .url = Str(a, "url"), .title = Str(a, "title")});
    } else if (type == "file_citation") {
      // A file citation without a filename but with file_id "f1" gets the title "Document" and the
      // filename "f1", so the source can still be traced to its file.
      std::string filename = Str(a, "filename");
      content.push_back(SourceContent{.source_type = std::string(kSourceDocument),
                                      .id = base::NewUuid(),
                                      .title = filename.empty() ? std::string("Document") : filename,
                                      .media_type = "text/plain",
                                      .filename = filename.empty() ? Str(a, "file_id") : filename});
    }
  }
}

// The first "output_text" of the last message item that has one.
std::string ObjectText(const Json& response) {
  std::string text;
  const Json& output = Member(response, "output");
  if (!output.is_array()) return text;
  for (const Json& item : output) {
    if (Str(item, "type") != "message") continue;
    const Json& entries = Member(item, "content");
    if (!entries.is_array()) continue;
    for (const Json& e : entries) {
      if (Str(e, "type") == "output_text") {
        text = Str(e, "text");
        // Leaves only the inner loop. The outer loop goes on, so a later message overwrites the
        // text: of two messages holding "{}" and then "[1]", the result is "[1]".
        break;
      }
    }
  }
  return text;
}

}  // namespace

base::Result<Response> ResponsesLanguageModel::Generate(const base::Ctx& ctx, const Call& call) {
  BuiltRequest built = PrepareParams(call);
  auto reply = client_->CreateResponse(ctx, built.request);
  if (!reply) return base::Fail(ToProviderErr(reply.error()));
  // Checked before the output is read, so that an error delivered in a reply body does not come
  // back as an empty success.
  if (auto err = ReplyError(*reply)) return base::Fail(*err);

  ResponseContent content;
  bool function_call = false;
  const Json& output = Member(*reply, "output");
  if (output.is_array()) {
    // Items are appended in reply order, which keeps reasoning, text and calls in the sequence the
    // model produced. Item types not matched below add nothing.
    for (const Json& item : output) {
      std::string type = Str(item, "type");
      if (type == "message") {
        const Json& entries = Member(item, "content");
        if (!entries.is_array()) continue;
        for (const Json& e : entries) {
          if (Str(e, "type") != "output_text") continue;
          content.push_back(TextContent{.text = Str(e, "text")});
          AppendSources(Member(e, "annotations"), content);
        }
      } else if (type == "reasoning") {
        // The item id and encrypted content are kept beside the readable text because
        // ToResponsesPrompt rebuilds the reasoning item from this record on a later turn.
        auto meta = std::make_shared<ResponsesReasoningMetadata>();
        meta->item_id = Str(item, "id");
        if (std::string enc = Str(item, "encrypted_content"); !enc.empty()) meta->encrypted_content = enc;
        const Json& summary = Member(item, "summary");
        if (summary.is_array())
          for (const Json& s : summary) meta->summary.push_back(Str(s, "text"));
        // An item with neither summary nor encrypted content has nothing to show or send back, so
        // it is dropped.
        if (meta->summary.empty() && !meta->encrypted_content) continue;
        // With encrypted content alone, one blank entry is added; the visible text stays empty
        // while the record is still handed over.
        if (meta->summary.empty()) meta->summary.push_back("");
        std::string text;
        // Newlines go between entries only: "a" and "b" give "a\nb", a single entry gives itself.
        for (std::size_t i = 0; i < meta->summary.size(); ++i) text += (i ? "\n" : "") + meta->summary[i];
        content.push_back(ReasoningContent{.text = std::move(text), .provider_metadata = OpenAIMetadata(meta)});
      } else if (type == "function_call") {
        function_call = true;
        content.push_back(ToolCallContent{.tool_call_id = Str(item, "call_id"),
                                          .tool_name = Str(item, "name"),
                                          .input = Str(item, "arguments")});
      }
    }
  }
  return Response{.content = std::move(content),
                  .finish_reason = ResponsesFinishReason(IncompleteReason(*reply), function_call),
                  .usage = ResponsesUsage(*reply),
                  .warnings = std::move(built.warnings)};
}

namespace {

// The state of one streamed reply.
class ResponsesStreamMapper {
 public:
  explicit ResponsesStreamMapper(const PartStream<StreamPart>::Yield& yield) : yield_(yield) {}

  // False when the consumer stopped.
  bool Event(const ResponseEvent& event) {
    const Json& d = event.data;
    const std::string& type = event.type;
    if (type == "response.output_item.added") {
      const Json& item = Member(d, "item");
      std::string item_type = Str(item, "type");
      if (item_type == "message") return Send({.type = std::string(kStreamTextStart), .id = Str(item, "id")});
      if (item_type == "reasoning") {
        auto meta = std::make_shared<ResponsesReasoningMetadata>();
        meta->item_id = Str(item, "id");
        if (std::string enc = Str(item, "encrypted_content"); !enc.empty()) meta->encrypted_content = enc;
        // The map and this scope share one record, which later summary events extend. Consumers
        // get snapshots of it, never this object.
        reasoning_[meta->item_id] = meta;
        return Send({.type = std::string(kStreamReasoningStart), .id = meta->item_id,
                     .provider_metadata = Snapshot(*meta)});
      }
      if (item_type == "function_call") {
        // Name and call id are stored because argument deltas are matched by output index alone,
        // and because Finish needs both if the item never completes.
        calls_[Int(d, "output_index")] = {.name = Str(item, "name"), .id = Str(item, "call_id")};
        return Send({.type = std::string(kStreamToolInputStart), .id = Str(item, "call_id"),
                     .tool_call_name = Str(item, "name")});
      }
      return true;
    }
    if (type == "response.output_text.delta")
      return Send({.type = std::string(kStreamTextDelta), .id = Str(d, "item_id"), .delta = Str(d, "delta")});
    if (type == "response.reasoning_summary_part.added") {
      auto it = reasoning_.find(Str(d, "item_id"));
      // A delta for an item that was not announced is skipped; true lets the stream go on, as it
      // is no sign that the consumer stopped.
      if (it == reasoning_.end()) return true;
      // Opens the slot that later text deltas address by summary_index: index 1 is valid only
      // after two parts have been added.
      it->second->summary.push_back("");
      return Send({.type = std::string(kStreamReasoningDelta), .id = it->first, .delta = "\n",
                   .provider_metadata = Snapshot(*it->second)});
    }
    if (type == "response.reasoning_summary_text.delta") {
      auto it = reasoning_.find(Str(d, "item_id"));
      if (it == reasoning_.end()) return true;
      std::int64_t index = Int(d, "summary_index");
      auto& summary = it->second->summary;
      // The index comes from the event, so it is checked before use; with two entries only 0 and 1
      // are written.
      if (index >= 0 && index < static_cast<std::int64_t>(summary.size())) summary[index] += Str(d, "delta");
      return Send({.type = std::string(kStreamReasoningDelta), .id = it->first, .delta = Str(d, "delta"),
                   .provider_metadata = Snapshot(*it->second)});
    }
    if (type == "response.function_call_arguments.delta") {
      auto it = calls_.find(Int(d, "output_index"));
      if (it == calls_.end()) return true;
      std::string delta = Str(d, "delta");
      // Accumulated for Finish alone. A call that completes takes its arguments from the finished
      // item instead.
      it->second.arguments += delta;
      return Send({.type = std::string(kStreamToolInputDelta), .id = it->second.id, .delta = std::move(delta)});
    }
    if (type == "response.output_item.done") {
      const Json& item = Member(d, "item");
      std::string item_type = Str(item, "type");
      if (item_type == "message") return Send({.type = std::string(kStreamTextEnd), .id = Str(item, "id")});
      if (item_type == "reasoning") {
        auto it = reasoning_.find(Str(item, "id"));
        if (it == reasoning_.end()) return true;
        // This copy of the pointer keeps the record alive: after the erase, the iterator and the
        // key it held are gone, so the id is read from the record.
        auto meta = it->second;
        reasoning_.erase(it);
        return Send({.type = std::string(kStreamReasoningEnd), .id = meta->item_id, .provider_metadata = Snapshot(*meta)});
      }
      if (item_type == "function_call") {
        auto it = calls_.find(Int(d, "output_index"));
        if (it == calls_.end()) return true;
        // Removed before the parts are sent, otherwise Finish would hand the same call over a
        // second time.
        calls_.erase(it);
        function_call_ = true;
        std::string id = Str(item, "call_id");
        // The end of the input comes before the call itself, and the && keeps the second part from
        // being sent once the consumer has stopped at the first.
        return Send({.type = std::string(kStreamToolInputEnd), .id = id}) &&
               Send({.type = std::string(kStreamToolCall), .id = id, .tool_call_name = Str(item, "name"),
                     .tool_call_input = Str(item, "arguments")});
      }
      return true;
    }
    // Only records the outcome. The finish part waits for Finish, so that calls still open can be
    // sent ahead of it.
    if (type == "response.completed" || type == "response.incomplete") {
      const Json& response = Member(d, "response");
      incomplete_reason_ = IncompleteReason(response);
      finished_ = true;
      usage_ = ResponsesUsage(response);
    }
    return true;
  }

  void Finish() {
    // A call whose item never completed (the reply was cut off) is handed over with the
    // arguments received, so that the caller's validation answers it; it does not make the
    // reply's finish "tool-calls".
    for (auto& [index, call] : calls_) {
      // Calls go out in output-index order, as the map is sorted by it. The return on a refused
      // part also skips the finish part.
      if (!Send({.type = std::string(kStreamToolInputEnd), .id = call.id}) ||
          !Send({.type = std::string(kStreamToolCall), .id = call.id, .tool_call_name = call.name,
                 .tool_call_input = call.arguments}))
        return;
    }
    calls_.clear();
    // Only calls that completed set function_call_. A reply cut at "max_output_tokens" with one
    // call still open therefore finishes as "length", and a stream that ended without a closing
    // event finishes as unknown, with default usage.
    Send({.type = std::string(kStreamFinish),
          .usage = usage_,
          .finish_reason = function_call_ ? std::string(kFinishToolCalls)
                           : finished_     ? ResponsesFinishReason(incomplete_reason_, false)
                                           : std::string(kFinishUnknown)});
  }

  // False means the consumer wants no more parts; callers must return without sending another.
  bool Send(StreamPart part) { return yield_(part); }

 private:
  // Parts carry a copy of the item's record as it stands: records are never changed after
  // they are handed out, so a consumer holding an earlier part sees what it was sent.
  static orvane::ProviderMetadata Snapshot(const ResponsesReasoningMetadata& meta) {
    return OpenAIMetadata(std::make_shared<ResponsesReasoningMetadata>(meta));
  }

  // Held by reference, so the mapper must not outlive the yield function it was built with.
  const PartStream<StreamPart>::Yield& yield_;
  std::map<std::string, std::shared_ptr<ResponsesReasoningMetadata>> reasoning_;
  struct OngoingCall {
    std::string name{};
    std::string id{};
    std::string arguments{};  // the deltas received so far
  };
  std::map<std::int64_t, OngoingCall> calls_;  // by output index
  bool function_call_ = false;
  bool finished_ = false;
  std::string incomplete_reason_;
  Usage usage_;
};

}  // namespace

base::Result<PartStream<StreamPart>> ResponsesLanguageModel::Stream(const base::Ctx& ctx, const Call& call) {
  BuiltRequest built = PrepareParams(call);
  // Sent now, as the chat-completions model does: a caller that times the first part from
  // here (the fallback chain) sees the request already on its way, and an error status
  // shows as the stream's "error" part.
  auto opened = std::make_shared<base::Result<ResponseStream>>(client_->StreamResponse(ctx, built.request));
  // Passed on as configured, without replacing zero or negative values here, unlike in
  // StreamObject.
  const std::int64_t cap = client_->config().max_reply_bytes;
  return CapReply(PartStream<StreamPart>([opened, warnings = std::move(built.warnings)](const PartStream<StreamPart>::Yield& yield) {
    ResponsesStreamMapper mapper(yield);
    // Closes the stream on each way out of the lambda: normal end, error, or a consumer that
    // stopped early. A request that failed to open has no stream to close, hence the test.
    struct CloseOnExit {
      base::Result<ResponseStream>& s;
      ~CloseOnExit() {
        if (s) s->Close();
      }
    } close_on_exit{*opened};
    // Warnings go first, ahead of a possible error part, so they reach the consumer even when the
    // request failed.
    if (!warnings.empty() && !mapper.Send({.type = std::string(kStreamWarnings), .warnings = warnings})) return;
    if (!*opened) {
      mapper.Send({.type = std::string(kStreamError), .error = ToProviderErr(opened->error())});
      return;
    }
    ResponseStream& stream = **opened;
    while (true) {
      auto next = stream.Next();
      if (!next) {
        mapper.Send({.type = std::string(kStreamError), .error = EventError(next.error())});
        return;
      }
      // An empty value without an error marks the end of the stream. Only this path reaches
      // Finish, so no finish part follows an error part.
      if (!*next) break;
      if (!mapper.Event(**next)) return;
    }
    mapper.Finish();
  }), cap);
}

base::Result<ObjectResponse> ResponsesLanguageModel::GenerateObject(const base::Ctx& ctx, const ObjectCall& call) {
  // Text and tool modes are built on this model's other methods; any other mode asks the API for
  // JSON that follows the schema.
  if (object_mode_ == kObjectModeText) return object::GenerateWithText(ctx, *this, call);
  if (object_mode_ == kObjectModeTool) return object::GenerateWithTool(ctx, *this, call);

  BuiltRequest built = PrepareObjectParams(call);
  auto reply = client_->CreateResponse(ctx, built.request);
  if (!reply) return base::Fail(ToProviderErr(reply.error()));
  if (auto err = ReplyError(*reply)) return base::Fail(*err);
  Usage usage = ResponsesUsage(*reply);
  // No tools go out with an object request, so the finish reason depends on the incomplete reason
  // alone.
  FinishReason finish = ResponsesFinishReason(IncompleteReason(*reply), false);
  std::string text = ObjectText(*reply);
  // Usage and finish reason are worked out before this test so that the error can carry them:
  // tokens were spent even though no object came back, and "length" tells the caller the reply was
  // cut short.
  if (text.empty())
    return base::Fail(object::NoObjectError("no text content in response",
                                            Usage{.input_tokens = usage.input_tokens,
                                                  .output_tokens = usage.output_tokens,
                                                  .total_tokens = usage.total_tokens},
                                            finish));
  PELTO_ASSIGN_OR_RETURN(Json parsed, object::ReadJsonModeObject(ctx, text, call, usage, finish));
  return ObjectResponse{.object = std::move(parsed),
                        .raw_text = text,
                        .usage = usage,
                        .finish_reason = finish,
                        .warnings = std::move(built.warnings)};
}

base::Result<PartStream<ObjectStreamPart>> ResponsesLanguageModel::StreamObject(const base::Ctx& ctx,
                                                                                const ObjectCall& call) {
  if (object_mode_ == kObjectModeText) return object::StreamWithText(ctx, *this, call);
  if (object_mode_ == kObjectModeTool) return object::StreamWithTool(ctx, *this, call);

  BuiltRequest built = PrepareObjectParams(call);
  auto opened = std::make_shared<base::Result<ResponseStream>>(client_->StreamResponse(ctx, built.request));
  std::int64_t cap = client_->config().max_reply_bytes;
  // The reader is given a concrete limit, so a configured value of zero or below is replaced by
  // the default here.
  if (cap <= 0) cap = kDefaultReplyMaxBytes;
  // The context and call are captured by value and the opened stream by shared pointer, because
  // the lambda runs after this method has returned and its arguments may be gone.
  return PartStream<ObjectStreamPart>([ctx, opened, warnings = std::move(built.warnings), call, cap](const PartStream<ObjectStreamPart>::Yield& yield) {
    struct CloseOnExit {
      base::Result<ResponseStream>& s;
      ~CloseOnExit() {
        if (s) s->Close();
      }
    } close_on_exit{*opened};
    object::JsonModeStream reader(ctx, call, cap, yield);
    if (!reader.Warn(warnings)) return;
    if (!*opened) {
      yield({.type = std::string(kObjectStreamError), .error = ToProviderErr(opened->error())});
      return;
    }
    base::Result<ResponseStream>& stream = *opened;
    // Both keep their defaults if the stream ends without a completed or incomplete event.
    Usage usage;
    FinishReason finish;
    while (true) {
      auto next = stream->Next();
      if (!next) {
        yield({.type = std::string(kObjectStreamError), .error = EventError(next.error())});
        return;
      }
      if (!*next) break;
      const ResponseEvent& event = **next;
      if (event.type == "response.output_text.delta") {
        // False ends the read at once; the guard above still closes the stream.
        if (!reader.Append(Str(event.data, "delta"))) return;
      } else if (event.type == "response.completed" || event.type == "response.incomplete") {
        const Json& response = Member(event.data, "response");
        usage = ResponsesUsage(response);
        finish = ResponsesFinishReason(IncompleteReason(response), false);
      }
    }
    // Reached only after a clean end of stream, since the reader can settle the object only when
    // the last delta has been appended.
    reader.Finish({.usage = usage, .finish_reason = finish});
  });
}

}  // namespace pelto::orvane::providers::openai
