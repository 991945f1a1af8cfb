// What the endpoint answers, as the framework's results: whole answers, part streams,
// object output, and errors.
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "orvane/errors.h"
#include "orvane/object/json_mode.h"
#include "orvane/object/output.h"
#include "orvane/providers/openai/chat_model.h"
#include "orvane/providers/openai/internal/json_scan.h"
#include "orvane/internal/reply_cap.h"

namespace pelto::orvane::providers::openai {

// --- incremental JSON completeness ---

bool JsonCompletion::Feed(std::string_view piece) {
  // The text is kept even after the scan has given up, because the caller passes on whatever
  // arrived, valid or not.
  text_.append(piece);
  if (!broken_) {
    // The string and escape flags live in the object, so a piece may end anywhere, even between a
    // backslash and the character it escapes. Brackets inside strings do not count: after {"a":"}
    // the depth is still 1. Going byte by byte is enough, since no byte of a multi-byte UTF-8
    // character equals a quote, backslash or bracket.
    for (char c : piece) {
      if (in_string_) {
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          in_string_ = false;
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if (c == '}' || c == ']') {
        // A closer with no opener can never become valid JSON, so counting stops for good. Kinds
        // of bracket are not matched here: {] comes back to depth 0 and is left for the parser to
        // refuse.
        if (--depth_ < 0) broken_ = true;
      }
    }
  }
  // An open bracket or string means the text cannot be complete, so the full parse is skipped.
  // This keeps long arguments from being parsed again with each piece: {"q": stops here at depth
  // 1, and only the piece that brings the closing brace reaches the parser.
  if (!broken_ && (depth_ > 0 || in_string_)) return false;
  return !text_.empty() && Json::accept(text_);
}

namespace {

StreamPart ErrorPart(base::Error err) {
  return StreamPart{.type = std::string(kStreamError), .error = std::move(err)};
}

// Works on the raw JSON of the delta and passes over whatever has an unexpected shape, since a bad
// citation should not end an answer. A url or title that is missing or not a string becomes empty.
std::vector<UrlCitation> AnnotationsFromDelta(const Json& delta) {
  std::vector<UrlCitation> out;
  if (!delta.is_object()) return out;
  auto list = delta.find("annotations");
  if (list == delta.end() || !list->is_array()) return out;
  for (const Json& a : *list) {
    if (!a.is_object()) continue;
    auto type = a.find("type");
    auto citation = a.find("url_citation");
    // The comparisons with end() must come before the values are read, because dereferencing an
    // end iterator is undefined.
    if (type == a.end() || *type != "url_citation" || citation == a.end() || !citation->is_object()) continue;
    auto text = [&](const char* key) {
      auto v = citation->find(key);
      return v != citation->end() && v->is_string() ? v->get<std::string>() : std::string();
    };
    out.push_back(UrlCitation{.url = text("url"), .title = text("title")});
  }
  return out;
}

// The total is taken as reported, not summed from the parts.
Usage MapUsage(const CompletionUsage& u) {
  return Usage{.input_tokens = u.prompt_tokens,
               .output_tokens = u.completion_tokens,
               .total_tokens = u.total_tokens,
               .reasoning_tokens = u.completion_tokens_details.reasoning_tokens,
               .cache_read_tokens = u.prompt_tokens_details.cached_tokens};
}

// Only positive counts are written, so a count already in the record survives a later report of
// zero.
void SetPredictionTokens(ProviderMetadata& m, const CompletionUsage& u) {
  if (u.completion_tokens_details.accepted_prediction_tokens > 0)
    m.accepted_prediction_tokens = u.completion_tokens_details.accepted_prediction_tokens;
  if (u.completion_tokens_details.rejected_prediction_tokens > 0)
    m.rejected_prediction_tokens = u.completion_tokens_details.rejected_prediction_tokens;
}

// Starts with an empty record under the provider key, so that the first call of the usage hook is
// handed a typed record.
orvane::ProviderMetadata InitialMetadata() {
  return {{std::string(kProviderKey), std::make_shared<ProviderMetadata>()}};
}

struct StreamToolCall {
  std::string id{};
  std::string name{};
  JsonCompletion arguments{};  // received so far
  bool finished = false;       // the complete call has been passed on
};

}  // namespace

// --- default hooks ---

FinishReason DefaultMapFinishReasonFunc(std::string_view reason) {
  // The strings the endpoint sends are matched exactly. Anything else, including the empty reason
  // of a stream that never gave one, becomes "unknown".
  if (reason == "stop") return std::string(kFinishStop);
  if (reason == "length") return std::string(kFinishLength);
  if (reason == "tool_calls" || reason == "function_call") return std::string(kFinishToolCalls);
  if (reason == "content_filter") return std::string(kFinishContentFilter);
  return std::string(kFinishUnknown);
}

std::pair<Usage, std::shared_ptr<ProviderOptionsData>> DefaultUsageFunc(const ChatCompletion& completion) {
  auto metadata = std::make_shared<ProviderMetadata>();
  // The check is needed because GenerateObject asks for the usage of a completion without choices
  // too.
  if (!completion.choices.empty()) metadata->logprobs = completion.choices[0].logprobs.content;
  SetPredictionTokens(*metadata, completion.usage);
  return {MapUsage(completion.usage), std::move(metadata)};
}

std::pair<Usage, orvane::ProviderMetadata> DefaultStreamUsageFunc(const ChatCompletionChunk& chunk, const ExtraContext&,
                                                                  const orvane::ProviderMetadata& metadata) {
  // A total of zero is read as a chunk without usage. ChatStream and StreamObject both assign the
  // two results over what they hold, so what survives is the answer for the last chunk; with
  // include_usage that is the one that carries the usage.
  if (chunk.usage.total_tokens == 0) return {Usage{}, {}};
  auto existing = ProviderEntry<ProviderMetadata>(metadata, std::string(kProviderKey));
  // The record found may be shared with parts already handed out, so the counts go into a copy.
  auto record = existing ? std::make_shared<ProviderMetadata>(*existing) : std::make_shared<ProviderMetadata>();
  SetPredictionTokens(*record, chunk.usage);
  return {MapUsage(chunk.usage), {{std::string(kProviderKey), std::move(record)}}};
}

// Adds the collected log probabilities at the end of a stream. With no record under the key a new
// one is made, and a typed one is copied and extended.
orvane::ProviderMetadata DefaultStreamProviderMetadataFunc(const Choice& accumulated, orvane::ProviderMetadata metadata) {
  const std::string key(kProviderKey);
  auto it = metadata.find(key);
  std::shared_ptr<ProviderMetadata> record;
  if (it == metadata.end()) {
    record = std::make_shared<ProviderMetadata>();
  } else if (auto typed = std::dynamic_pointer_cast<ProviderMetadata>(it->second)) {
    // Records are shared and never changed once made: update a copy.
    record = std::make_shared<ProviderMetadata>(*typed);
  } else {
    // Something else is stored under the key, put there by a custom hook for example; it is
    // returned untouched rather than replaced.
    return metadata;
  }
  record->logprobs = accumulated.logprobs.content;
  metadata[key] = std::move(record);
  return metadata;
}

// --- errors ---

base::Error ToProviderErr(const base::Error& err) {
  // Only errors that carry an HTTP answer are reshaped. Others, such as a failed connection, go
  // back as they came.
  const APIError* api = err.As<APIError>();
  if (api == nullptr) return err;
  // When the endpoint gave no message the raw response body stands in, so that the error still
  // says something.
  ProviderError pe{.message = api->message.empty() ? api->response_body : api->message,
                   .title = ErrorTitleForStatusCode(api->status_code),
                   .cause = err,
                   .url = api->url,
                   .status_code = api->status_code,
                   .request_body = base::AsBytes(api->request_dump),
                   .response_body = base::AsBytes(api->response_dump)};
  if (pe.title.empty()) pe.title = "provider request failed";
  // Each header is stored twice, under the name as sent and in lower case, so either lookup works.
  // X-Id sent as 1 and then 2 is stored as 2 under both X-Id and x-id. Taking back() is valid
  // because the name comes from the list itself and so has at least one value.
  for (const auto& f : api->response_headers) {
    // Later fields overwrite earlier ones: the last value of each name wins.
    pe.response_headers[f.name] = api->response_headers.Values(f.name).back();
    pe.response_headers[base::ToLower(f.name)] = api->response_headers.Values(f.name).back();
  }
  return pe.ToError();
}

// --- whole answers ---

base::Result<Response> ChatLanguageModel::Generate(const base::Ctx& ctx, const Call& call) {
  PELTO_ASSIGN_OR_RETURN(BuiltRequest built, BuildRequest(call));
  auto completion = config_.client->CreateChatCompletion(ctx, built.request);
  if (!completion) return base::Fail(ToProviderErr(completion.error()));
  // Must come before choices[0] is read below, which is undefined for an empty list.
  if (completion->choices.empty()) return base::Fail(NewError("no response generated", "no response"));

  // Only the first choice is turned into content, always in the same order: text, the parts of the
  // extra hook, tool calls, then cited sources.
  const Choice& choice = completion->choices[0];
  ResponseContent content;
  if (!choice.message.content.empty()) content.push_back(TextContent{.text = choice.message.content});
  if (config_.extra_content) {
    auto extra = config_.extra_content(choice);
    content.insert(content.end(), extra.begin(), extra.end());
  }
  for (const auto& tc : choice.message.tool_calls)
    content.push_back(
        ToolCallContent{.tool_call_id = tc.id, .tool_name = tc.function.name, .input = tc.function.arguments});
  for (const auto& a : choice.message.annotations) {
    if (a.type != "url_citation") continue;
    // The id is made here, so it differs between two runs over the same answer.
    content.push_back(SourceContent{.source_type = std::string(kSourceUrl),
                                    .id = base::NewUuid(),
                                    .url = a.url_citation.url,
                                    .title = a.url_citation.title});
  }
  auto [usage, provider_data] = config_.usage(*completion);
  FinishReason finish = config_.map_finish_reason(choice.finish_reason);
  // As in a stream: a reply cut by the token limit says so, tool calls or not.
  if (!choice.message.tool_calls.empty() && finish != kFinishLength) finish = std::string(kFinishToolCalls);
  return Response{.content = std::move(content),
                  .finish_reason = std::move(finish),
                  .usage = usage,
                  .warnings = std::move(built.warnings),
                  .provider_metadata = {{std::string(kProviderKey), std::move(provider_data)}}};
}

// --- streams ---

namespace {

// One streamed answer being turned into parts, on the consumer's thread. Every emitting
// step answers false once the consumer has declined a part or the stream has ended.
class ChatStream {
 public:
  // Holds references only: the configuration, the stream and the consumer must outlive Run. Stream
  // keeps the first two in its shared state for that reason.
  ChatStream(const ChatModelConfig& config, ChatCompletionStream& stream, const PartStream<StreamPart>::Yield& yield)
      : config_(config), stream_(stream), yield_(yield) {}

  // There are three ways out. A read error yields an error part and stops with no finish part, a
  // declined part stops silently, and only a regular end of the stream reaches Finish.
  void Run() {
    while (true) {
      auto next = stream_.Next();
      if (!next) {
        yield_(ErrorPart(ToProviderErr(next.error())));
        return;
      }
      // Next answers on two levels: the outer result holds a failure, and an empty value inside it
      // means the stream has ended.
      if (!*next) break;
      if (!Chunk(**next)) return;
    }
    Finish();
  }

 private:
  // Order within a chunk: bookkeeping, then text and tool calls, then the extra hook, then
  // sources. Accumulating comes first so that Finish sees every chunk passed in here, even one at
  // which the consumer stopped.
  bool Chunk(const ChatCompletionChunk& chunk) {
    accumulator_.AddChunk(chunk);
    std::tie(usage_, metadata_) = config_.stream_usage(chunk, extra_, metadata_);
    for (const ChunkChoice& choice : chunk.choices) {
      // Later chunks may leave the reason empty, as the one with the usage does, so an empty value
      // must not wipe out one already seen.
      if (!choice.finish_reason.empty()) raw_finish_ = choice.finish_reason;
      if (!Delta(choice.delta)) return false;
    }
    // The hook sees the whole chunk, so it runs once per chunk: once per choice would
    // repeat its parts for every choice the chunk carries.
    if (config_.stream_extra) {
      bool go_on = true;
      // The hook's state is moved in and handed back on each call. The hook yields parts itself,
      // so its flag is the only way to learn that the consumer declined one.
      std::tie(extra_, go_on) = config_.stream_extra(chunk, yield_, std::move(extra_));
      if (!go_on) return false;
    }
    // A second pass over the choices keeps sources behind all the text of the chunk they came
    // with.
    for (const ChunkChoice& choice : chunk.choices) {
      for (auto& citation : AnnotationsFromDelta(choice.delta.raw)) {
        if (!yield_(StreamPart{.type = std::string(kStreamSource), .id = base::NewUuid(),
                               .source_type = std::string(kSourceUrl), .url = std::move(citation.url),
                               .title = std::move(citation.title)}))
          return false;
      }
    }
    return true;
  }

  // A delta may carry text and tool calls together; both are passed on, text first.
  bool Delta(const ChunkDelta& delta) {
    if (!delta.content.empty()) {
      // Text opens with its first non-empty delta, so an answer made of tool calls alone has no
      // empty text block.
      if (!text_active_) {
        text_active_ = true;
        if (!yield_(StreamPart{.type = std::string(kStreamTextStart), .id = "0"})) return false;
      }
      if (!yield_(StreamPart{.type = std::string(kStreamTextDelta), .id = "0", .delta = delta.content})) return false;
    }
    if (delta.tool_calls.empty()) return true;
    // The text is closed before the first tool part, so the two never overlap. Text that arrives
    // after the calls opens a new block, again with id "0".
    if (text_active_) {
      text_active_ = false;
      if (!yield_(StreamPart{.type = std::string(kStreamTextEnd), .id = "0"})) return false;
    }
    for (const ToolCall& d : delta.tool_calls)
      if (!ToolDelta(d)) return false;
    return true;
  }

  bool ToolDelta(const ToolCall& d) {
    // With call "a" at index 0, a delta for index 0 with an empty id or id "a" continues it, while
    // id "b" starts a second call there.
    auto at = current_call_.find(d.index);
    // An id other than the one the index holds starts another call there: endpoints that
    // number each call 0 send their calls this way.
    const bool starts = at == current_call_.end() || (!d.id.empty() && d.id != tool_calls_[at->second].id);
    // The fields are checked only when a call starts, since the deltas that continue it usually
    // carry just the index and more arguments.
    if (starts) {
      std::string problem;
      // Endpoints that leave the type out mean a function call; only another type is refused.
      if (!d.type.empty() && d.type != "function")
        problem = "type is \"" + d.type + "\", not \"function\"";
      else if (d.id.empty())
        problem = "the id is empty";
      else if (d.function.name.empty())
        problem = "the function name is empty";
      if (!problem.empty()) {
        // A malformed start ends the whole stream: no finish part follows, because returning false
        // also keeps Run from calling Finish.
        yield_(ErrorPart(NewError(fmt::format("malformed tool call delta at index {}: {}", d.index, problem))));
        return false;
      }
      // The call that held this index is handed over first, so that its end and tool_call parts
      // come before the start of the next one.
      if (at != current_call_.end() && !HandOver(tool_calls_[at->second])) return false;
      if (!yield_(StreamPart{.type = std::string(kStreamToolInputStart), .id = d.id, .tool_call_name = d.function.name}))
        return false;
      tool_calls_.push_back(StreamToolCall{.id = d.id, .name = d.function.name});
      // A position is stored rather than a pointer, because a later push_back may move the calls
      // in memory.
      current_call_[d.index] = tool_calls_.size() - 1;
      // The first piece is passed on only when there is one.
      if (d.function.arguments.empty()) return true;
    } else if (tool_calls_[at->second].finished) {
      // The call has already been passed on with its arguments, so anything that still arrives for
      // it is dropped.
      return true;
    }
    // Looked up again because the iterator from above is still end() when the index was new.
    StreamToolCall& call = tool_calls_[current_call_[d.index]];
    // The piece is recorded before it is yielded and the result acted on afterwards, which gives
    // the order delta, input end, tool_call. For {"q": followed by 1} the second piece completes
    // the text and the call is handed over at once, without waiting for the stream to end.
    bool complete = call.arguments.Feed(d.function.arguments);
    if (!yield_(StreamPart{.type = std::string(kStreamToolInputDelta), .id = call.id, .delta = d.function.arguments}))
      return false;
    if (!complete) return true;
    return HandOver(call);
  }

  // Passes a call on with its arguments as they stand. A call whose arguments never became
  // valid JSON is passed on too, at the end of the stream, so that the caller's validation
  // answers it instead of the call vanishing from a turn that then looks successful.
  bool HandOver(StreamToolCall& call) {
    if (call.finished) return true;
    // Set before anything is yielded, so that a call is handed over at most once; Finish can then
    // walk through all calls without keeping track of those already done.
    call.finished = true;
    if (!yield_(StreamPart{.type = std::string(kStreamToolInputEnd), .id = call.id})) return false;
    return yield_(StreamPart{.type = std::string(kStreamToolCall), .id = call.id, .tool_call_name = call.name,
                             .tool_call_input = call.arguments.text()});
  }

  // Closes what is still open, in a fixed order: text, unfinished calls in the order they started,
  // then the finish part, which is always last.
  void Finish() {
    if (text_active_ && !yield_(StreamPart{.type = std::string(kStreamTextEnd), .id = "0"})) return;
    for (StreamToolCall& call : tool_calls_)
      if (!HandOver(call)) return;
    const ChatCompletion& accumulated = accumulator_.Completion();
    // A stream may have carried no choices at all; the metadata then stays as the usage hook left
    // it.
    if (!accumulated.choices.empty())
      metadata_ = config_.stream_provider_metadata(accumulated.choices[0], std::move(metadata_));
    // Mapped only now, because the reason can arrive in any chunk and an earlier one may be
    // replaced.
    FinishReason finish = config_.map_finish_reason(raw_finish_);
    // A reply cut by the token limit says so even when it holds tool calls: their
    // arguments are likely cut too.
    if (!accumulated.choices.empty() && !accumulated.choices[0].message.tool_calls.empty() && finish != kFinishLength)
      finish = std::string(kFinishToolCalls);
    yield_(StreamPart{.type = std::string(kStreamFinish), .usage = usage_, .finish_reason = std::move(finish),
                      .provider_metadata = std::move(metadata_)});
  }

  const ChatModelConfig& config_;
  ChatCompletionStream& stream_;
  const PartStream<StreamPart>::Yield& yield_;

  ChatCompletionAccumulator accumulator_;
  Usage usage_;
  orvane::ProviderMetadata metadata_ = InitialMetadata();
  ExtraContext extra_;
  std::string raw_finish_;  // the last non-empty finish reason of a choice
  bool text_active_ = false;
  std::vector<StreamToolCall> tool_calls_;               // in the order they started
  std::map<std::int64_t, std::size_t> current_call_;  // delta index -> the call it now feeds
};

}  // namespace

base::Result<PartStream<StreamPart>> ChatLanguageModel::Stream(const base::Ctx& ctx, const Call& call) {
  PELTO_ASSIGN_OR_RETURN(BuiltRequest built, BuildRequest(call));
  // Without this option the endpoint sends no usage in a stream, and the finish part would report
  // zeros.
  built.request["stream_options"] = Json{{"include_usage", true}};

  // Shared with the returned stream, which is run after this function has returned and may outlive
  // the model.
  struct State {
    ChatModelConfig config{};  // the stream keeps its hooks whatever becomes of the model
    std::vector<CallWarning> warnings{};
    std::optional<ChatCompletionStream> stream{};
    std::optional<base::Error> open_error{};
  };
  auto state = std::make_shared<State>(State{.config = config_, .warnings = std::move(built.warnings)});
  // Sent now, so that an error status shows as the stream's "error" part.
  if (auto opened = config_.client->StreamChatCompletion(ctx, std::move(built.request)))
    state->stream.emplace(std::move(*opened));
  else
    state->open_error = opened.error();

  // Passed on as configured, even when zero or negative; StreamObject, which does not go through
  // CapReply, puts in the default itself.
  const std::int64_t cap = config_.client->config().max_reply_bytes;
  return CapReply(PartStream<StreamPart>([state](const PartStream<StreamPart>::Yield& yield) {
    // Warnings come ahead of everything, even of an error from opening, and the part is left out
    // when there are none.
    if (!state->warnings.empty() &&
        !yield(StreamPart{.type = std::string(kStreamWarnings), .warnings = state->warnings}))
      return;
    // There is no stream in this case, so this must return before the optional is dereferenced
    // below.
    if (state->open_error) {
      yield(ErrorPart(ToProviderErr(*state->open_error)));
      return;
    }
    ChatStream(state->config, *state->stream, yield).Run();
    // Whether it ended, failed or was declined, the connection is released now.
    state->stream->Close();
  }), cap);
}

// --- object output ---

base::Result<ObjectResponse> ChatLanguageModel::GenerateObject(const base::Ctx& ctx, const ObjectCall& call) {
  // These two modes hand the model itself to shared helpers. Only the remaining modes build an
  // object request of their own below.
  if (config_.object_mode == kObjectModeText) return object::GenerateWithText(ctx, *this, call);
  if (config_.object_mode == kObjectModeTool) return object::GenerateWithTool(ctx, *this, call);

  PELTO_ASSIGN_OR_RETURN(BuiltRequest built, BuildObjectRequest(call));
  auto completion = config_.client->CreateChatCompletion(ctx, built.request);
  if (!completion) return base::Fail(ToProviderErr(completion.error()));
  if (completion->choices.empty()) {
    // The tokens were spent even though nothing came back, so the error carries the usage.
    Usage usage = config_.usage(*completion).first;
    return base::Fail(object::NoObjectError("no choices in response", usage, std::string(kFinishUnknown)));
  }
  const Choice& choice = completion->choices[0];
  const std::string& text = choice.message.content;
  // Usage and finish reason are worked out before the text is parsed, because a failed parse
  // reports them too.
  Usage usage = config_.usage(*completion).first;
  FinishReason finish = config_.map_finish_reason(choice.finish_reason);
  PELTO_ASSIGN_OR_RETURN(Json parsed, object::ReadJsonModeObject(ctx, text, call, usage, finish));
  return ObjectResponse{.object = std::move(parsed),
                        .raw_text = text,
                        .usage = usage,
                        .finish_reason = std::move(finish),
                        .warnings = std::move(built.warnings)};
}

// As with Stream, the request goes out at once. A request that cannot be built fails the call
// itself, while a failure to open the connection becomes the stream's error part.
base::Result<PartStream<ObjectStreamPart>> ChatLanguageModel::StreamObject(const base::Ctx& ctx, const ObjectCall& call) {
  if (config_.object_mode == kObjectModeText) return object::StreamWithText(ctx, *this, call);
  if (config_.object_mode == kObjectModeTool) return object::StreamWithTool(ctx, *this, call);

  PELTO_ASSIGN_OR_RETURN(BuiltRequest built, BuildObjectRequest(call));
  built.request["stream_options"] = Json{{"include_usage", true}};

  struct State {
    std::vector<CallWarning> warnings{};
    std::optional<ChatCompletionStream> stream{};
    std::optional<base::Error> open_error{};
    ObjectCall call{};
    base::Ctx ctx = base::Ctx::Background();
  };
  // The call and the context are copied in, because the reader below needs them when the stream is
  // run, after the caller's arguments may be gone.
  auto state = std::make_shared<State>(State{.warnings = std::move(built.warnings), .call = call, .ctx = ctx});
  if (auto opened = config_.client->StreamChatCompletion(ctx, std::move(built.request)))
    state->stream.emplace(std::move(*opened));
  else
    state->open_error = opened.error();

  // Copied so that the hooks stay usable whatever happens to the model.
  ChatModelConfig config = config_;
  std::int64_t cap = config_.client->config().max_reply_bytes;
  // The reader is always given a positive limit: zero or less means the default here, not
  // unlimited.
  if (cap <= 0) cap = kDefaultReplyMaxBytes;
  return PartStream<ObjectStreamPart>([state, config = std::move(config), cap](
                                          const PartStream<ObjectStreamPart>::Yield& yield) {
    // Closes the connection on every way out, of which there are several below. Being declared
    // before the reader, it is destroyed after it. The stream is absent when opening failed, hence
    // the check.
    struct CloseOnExit {
      State& s;
      ~CloseOnExit() {
        if (s.stream) s.stream->Close();
      }
    } close_on_exit{*state};

    object::JsonModeStream reader(state->ctx, state->call, cap, yield);
    // False means the consumer declined the warnings, so nothing more may be yielded.
    if (!reader.Warn(state->warnings)) return;
    if (state->open_error) {
      yield(ObjectStreamPart{.type = std::string(kObjectStreamError), .error = ToProviderErr(*state->open_error)});
      return;
    }

    Usage usage;
    orvane::ProviderMetadata metadata;
    FinishReason finish;
    while (true) {
      auto next = state->stream->Next();
      if (!next) {
        yield(ObjectStreamPart{.type = std::string(kObjectStreamError), .error = ToProviderErr(next.error())});
        return;
      }
      if (!*next) break;
      const ChatCompletionChunk& chunk = **next;
      // Read before the check for choices, because the chunk with the usage has none and would
      // otherwise be skipped along with its counts. The extra context is a fresh one each time, as
      // no extra hook runs here.
      std::tie(usage, metadata) = config.stream_usage(chunk, ExtraContext{}, metadata);
      if (chunk.choices.empty()) continue;
      // Only the first choice in the chunk feeds the reader; mixing text from several would spoil
      // the JSON.
      const ChunkChoice& choice = chunk.choices[0];
      if (!choice.finish_reason.empty()) finish = config.map_finish_reason(choice.finish_reason);
      // A false answer ends the stream without a finish part.
      if (!reader.Append(choice.delta.content)) return;
    }
    // Reached only when the stream ended on its own; after an error or a refusal the function has
    // already returned.
    reader.Finish({.usage = usage, .finish_reason = finish, .provider_metadata = std::move(metadata)});
  });
}

}  // namespace pelto::orvane::providers::openai
