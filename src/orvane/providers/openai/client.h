// Our client of the OpenAI HTTP API: chat completions (whole, or streamed as
// server-sent events with an accumulator that merges the chunks) and responses (whole or
// streamed). Requests are JSON objects that the caller builds, so any top-level member
// can be sent; every received record keeps its raw JSON beside the decoded fields, so
// that callers can read members the protocol does not name.
//
// An error status of the endpoint becomes a base::Error carrying an APIError detail
// (status, the endpoint's message, and dumps of the request and response in which every
// credential is blanked out). Dumps are for the caller's error values only; this client
// never logs them.
//
// A Client is immutable and safe to share between threads; a stream belongs to one
// thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "net/http.h"
#include "net/sse.h"

namespace pelto::builtin {
class Settings;
}

namespace pelto::orvane::providers::openai {

using base::Json;

// --- records of the chat-completions protocol ---

struct TopLogprob {
  std::string token;
  std::vector<std::int64_t> bytes;
  double logprob = 0;
  friend bool operator==(const TopLogprob&, const TopLogprob&) = default;
};
PELTO_JSON(TopLogprob, PELTO_FIELD(token, "token"), PELTO_FIELD(bytes, "bytes"), PELTO_FIELD(logprob, "logprob"))

struct TokenLogprob {
  std::string token{};
  std::vector<std::int64_t> bytes{};
  double logprob = 0;
  std::vector<TopLogprob> top_logprobs{};
  friend bool operator==(const TokenLogprob&, const TokenLogprob&) = default;
};
PELTO_JSON(TokenLogprob, PELTO_FIELD(token, "token"), PELTO_FIELD(bytes, "bytes"), PELTO_FIELD(logprob, "logprob"),
           PELTO_FIELD(top_logprobs, "top_logprobs"))

struct ChoiceLogprobs {
  std::vector<TokenLogprob> content;
};
PELTO_JSON(ChoiceLogprobs, PELTO_FIELD(content, "content"))

struct ToolCallFunction {
  std::string name;
  std::string arguments;
};
PELTO_JSON(ToolCallFunction, PELTO_FIELD(name, "name"), PELTO_FIELD(arguments, "arguments"))

struct ToolCall {
  std::int64_t index = 0;  // streamed deltas only
  std::string id{};
  std::string type{};
  ToolCallFunction function{};
};
PELTO_JSON(ToolCall, PELTO_FIELD(index, "index"), PELTO_FIELD(id, "id"), PELTO_FIELD(type, "type"),
           PELTO_FIELD(function, "function"))

struct UrlCitation {
  std::string url;
  std::string title;
};
PELTO_JSON(UrlCitation, PELTO_FIELD(url, "url"), PELTO_FIELD(title, "title"))

struct Annotation {
  std::string type;
  UrlCitation url_citation;
};
PELTO_JSON(Annotation, PELTO_FIELD(type, "type"), PELTO_FIELD(url_citation, "url_citation"))

struct CompletionTokensDetails {
  std::int64_t reasoning_tokens = 0;
  std::int64_t accepted_prediction_tokens = 0;
  std::int64_t rejected_prediction_tokens = 0;
};
PELTO_JSON(CompletionTokensDetails, PELTO_FIELD(reasoning_tokens, "reasoning_tokens"),
           PELTO_FIELD(accepted_prediction_tokens, "accepted_prediction_tokens"),
           PELTO_FIELD(rejected_prediction_tokens, "rejected_prediction_tokens"))

struct PromptTokensDetails {
  std::int64_t cached_tokens = 0;
};
PELTO_JSON(PromptTokensDetails, PELTO_FIELD(cached_tokens, "cached_tokens"))

struct CompletionUsage {
  std::int64_t prompt_tokens = 0;
  std::int64_t completion_tokens = 0;
  std::int64_t total_tokens = 0;
  CompletionTokensDetails completion_tokens_details;
  PromptTokensDetails prompt_tokens_details;
};
PELTO_JSON(CompletionUsage, PELTO_FIELD(prompt_tokens, "prompt_tokens"),
           PELTO_FIELD(completion_tokens, "completion_tokens"), PELTO_FIELD(total_tokens, "total_tokens"),
           PELTO_FIELD(completion_tokens_details, "completion_tokens_details"),
           PELTO_FIELD(prompt_tokens_details, "prompt_tokens_details"))

struct ChatMessage {
  std::string role;
  std::string content;
  std::string refusal;
  std::vector<ToolCall> tool_calls;
  std::vector<Annotation> annotations;
  Json raw;  // the message object as received (null for an accumulated message)
};

struct Choice {
  std::int64_t index = 0;
  ChatMessage message{};
  std::string finish_reason{};
  ChoiceLogprobs logprobs{};
};

struct ChatCompletion {
  std::string id;
  std::string model;
  std::vector<Choice> choices;
  CompletionUsage usage;
  Json raw;  // the whole completion as received (null for an accumulated one)
};

struct ChunkDelta {
  std::string role;
  std::string content;
  std::string refusal;
  std::vector<ToolCall> tool_calls;
  Json raw;  // the delta object as received
};

struct ChunkChoice {
  std::int64_t index = 0;
  ChunkDelta delta;
  std::string finish_reason;
  ChoiceLogprobs logprobs;
};

struct ChatCompletionChunk {
  std::string id;
  std::string model;
  std::vector<ChunkChoice> choices;
  CompletionUsage usage;
  Json raw;  // the whole chunk as received
};

base::Result<ChatCompletion> DecodeChatCompletion(Json raw);
base::Result<ChatCompletionChunk> DecodeChatCompletionChunk(Json raw);

// Merges the chunks of one streamed completion: the first chunk's id, and per choice
// index the finish reason, the text, the tool calls (by their index; a delta with a new id
// at a known index starts another call) and the content log probabilities. Annotations
// are not collected.
class ChatCompletionAccumulator {
 public:
  // False (and nothing merged) for a chunk of another completion id.
  bool AddChunk(const ChatCompletionChunk& chunk);
  const ChatCompletion& Completion() const { return completion_; }

 private:
  ChatCompletion completion_;
  bool started_ = false;
};

// --- errors ---

// Detail of an error status of the endpoint: err.As<APIError>().
struct APIError {
  int status_code = 0;
  std::string message{};  // the error object's "message"; empty when the body has none
  std::string type{};
  std::string code{};
  std::string url{};            // the request URL, key-like query values blanked
  std::string request_dump{};   // request line, headers, body; credentials blanked
  std::string response_dump{};  // status line, headers, body
  net::Headers response_headers{};
  std::string response_body{};
};

// Header names whose values never appear in a dump.
bool IsCredentialHeader(std::string_view name);
// `url` with the values of key-like query parameters (key, api_key, token, sig, ...)
// replaced by "REDACTED".
std::string RedactQuery(std::string_view url);

// --- the client ---

struct ClientConfig {
  std::string base_url;
  std::string api_key;  // sent as "Authorization: Bearer <key>"
  net::Headers headers;  // set in order, after the defaults
  int max_retries = 2;   // the client's own retries of 408, 409, 429 and 5xx answers
  base::Duration timeout{0};  // per request, zero for none
  // A streamed reply fails when no byte of it arrived for this long (whole seconds). Starts
  // from the defaults' limit.
  base::Duration stream_idle_timeout{0};
  // The most text, reasoning and tool arguments one streamed reply may add up to; one
  // event of the stream may hold at most twice as much. Starts from the defaults' limit.
  std::int64_t max_reply_bytes = 0;
  // Opens the streamed requests; null: net::Open. Tests and fuzz targets answer from memory.
  net::OpenFn open{};
};

using RequestOption = std::function<void(ClientConfig&)>;

RequestOption WithRequestBaseURL(std::string url);
RequestOption WithRequestAPIKey(std::string key);
RequestOption WithRequestHeader(std::string name, std::string value);
RequestOption WithRequestMaxRetries(int retries);
RequestOption WithRequestTimeout(base::Duration timeout);
RequestOption WithRequestStreamIdleTimeout(base::Duration timeout);
RequestOption WithRequestMaxReplyBytes(std::int64_t bytes);

// What the client takes when no option says otherwise. The credentials go only to the
// default endpoint: a client whose base URL is another host never sends them.
struct ClientDefaults {
  std::string base_url{};      // OPENAI_BASE_URL, else the "openai_base_url" setting
  std::string api_key{};       // OPENAI_API_KEY
  std::string organization{};  // OPENAI_ORG_ID, as "OpenAI-Organization"
  std::string project{};       // OPENAI_PROJECT_ID, as "OpenAI-Project"
  // The stream limits a client starts from ("model_stream_idle_seconds",
  // "model_reply_max_bytes"); zero: the settings' defaults.
  base::Duration stream_idle_timeout{0};
  std::int64_t max_reply_bytes = 0;
};
// The stream limits of `settings`, nothing else: for endpoints that must not receive the
// environment's credentials.
ClientDefaults LimitsFromSettings(const builtin::Settings& settings);
// From the OPENAI_* variables of `env` and from `settings`.
ClientDefaults DefaultsFromEnvironment(const std::map<std::string, std::string>& env,
                                       const builtin::Settings& settings);
// From the process environment and `settings`.
ClientDefaults ProcessDefaults(const builtin::Settings& settings);

// A streamed chat completion: one chunk per call of Next, nullopt after "[DONE]" or the
// end of the body. A data member "error" fails with "received error while streaming: %s";
// an event larger than twice the client's reply cap fails with an error that
// Is(net::kErrSseEventTooLarge).
class ChatCompletionStream {
 public:
  base::Result<std::optional<ChatCompletionChunk>> Next();
  void Close();

 private:
  friend class Client;
  explicit ChatCompletionStream(net::SseReader events) : events_(std::move(events)) {}
  net::SseReader events_;
  bool done_ = false;
};

// One event of a streamed response: its name ("response.output_text.delta", ...; the
// data's "type" when the event has no name) and its data.
struct ResponseEvent {
  std::string type;
  Json data;
};

// Detail of the failure that an "error" event of a streamed response gives:
// err.As<ResponseErrorEvent>().
struct ResponseErrorEvent {
  std::string message;
  std::string code;  // a numeric code as its JSON text
};

class ResponseStream {
 public:
  // The next event; nullopt at the end of the body. An "error" event fails with
  // "received error while streaming: %s"; an event too large as in ChatCompletionStream.
  base::Result<std::optional<ResponseEvent>> Next();
  void Close();

 private:
  friend class Client;
  explicit ResponseStream(net::SseReader events) : events_(std::move(events)) {}
  net::SseReader events_;
  bool done_ = false;
};

class Client {
 public:
  // Defaults first, then the options in order.
  Client(const ClientDefaults& defaults, std::vector<RequestOption> options);

  const ClientConfig& config() const { return config_; }

  base::Result<ChatCompletion> CreateChatCompletion(const base::Ctx& ctx, const Json& params) const;
  // Sends `params` with "stream": true; returns once the answer's head is in.
  base::Result<ChatCompletionStream> StreamChatCompletion(const base::Ctx& ctx, Json params) const;
  // POST /responses; the reply's raw JSON.
  base::Result<Json> CreateResponse(const base::Ctx& ctx, const Json& params) const;
  base::Result<ResponseStream> StreamResponse(const base::Ctx& ctx, Json params) const;

 private:
  base::Result<net::Response> Post(const base::Ctx& ctx, std::string_view path, const Json& params) const;
  base::Result<net::BodyStream> Open(const base::Ctx& ctx, std::string_view path, const Json& params) const;
  net::Request BuildRequest(std::string_view path, std::string body, bool stream) const;

  ClientConfig config_;
  std::vector<std::string> extra_header_names_;  // blanked in dumps
};

}  // namespace pelto::orvane::providers::openai
