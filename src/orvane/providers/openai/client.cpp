/*
 * Turns JSON parameters into HTTP POSTs to a configured endpoint and turns the answers, whole or
 * streamed, back into records. A client settles its configuration once at construction: defaults
 * first, then options in order, then default credentials if the endpoint still matches. Plain
 * calls go through Post and streamed ones through Open; both retry some error statuses and convert
 * the final one into a detailed error. A stream then yields one decoded event per Next until the
 * end marker or the end of the body, and the chunks can be folded into one completion by the
 * accumulator.
 */
#include "orvane/providers/openai/client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "base/text.h"
#include "builtin/settings.h"
#include "orvane/internal/reply_cap.h"

namespace pelto::orvane::providers::openai {

namespace {

// Replaces header values in the error dumps. The header name stays visible, so a reader can still
// tell that the header was sent.
constexpr std::string_view kRedacted = "[redacted]";

// "https://host/v1/" and "https://host/v1" name the same endpoint.
std::string TrimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// Fills `m` member by member and stops at the first one that fails to decode, so after an error
// `m` may be partly filled and must not be used.
base::Status DecodeMessage(const Json& j, ChatMessage& m) {
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, "message", "object"));
  PELTO_ASSIGN_OR_RETURN(m.role, base::ReadMember<std::string>(j, "role"));
  PELTO_ASSIGN_OR_RETURN(m.content, base::ReadMember<std::string>(j, "content"));
  PELTO_ASSIGN_OR_RETURN(m.refusal, base::ReadMember<std::string>(j, "refusal"));
  PELTO_ASSIGN_OR_RETURN(m.tool_calls, base::ReadMember<std::vector<ToolCall>>(j, "tool_calls"));
  PELTO_ASSIGN_OR_RETURN(m.annotations, base::ReadMember<std::vector<Annotation>>(j, "annotations"));
  // A full copy of the JSON is kept beside the decoded members, so code that needs a
  // provider-specific member can still find it there.
  m.raw = j;
  return base::Ok();
}

// The streamed counterpart of DecodeMessage. The strings and tool calls here are fragments of a
// message; ChatCompletionAccumulator::AddChunk joins them.
base::Status DecodeDelta(const Json& j, ChunkDelta& d) {
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, "delta", "object"));
  PELTO_ASSIGN_OR_RETURN(d.role, base::ReadMember<std::string>(j, "role"));
  PELTO_ASSIGN_OR_RETURN(d.content, base::ReadMember<std::string>(j, "content"));
  PELTO_ASSIGN_OR_RETURN(d.refusal, base::ReadMember<std::string>(j, "refusal"));
  PELTO_ASSIGN_OR_RETURN(d.tool_calls, base::ReadMember<std::vector<ToolCall>>(j, "tool_calls"));
  d.raw = j;
  return base::Ok();
}

// Shared by whole completions and stream chunks, which differ only in the choice type and in the
// key that holds the body: "message" for one, "delta" for the other. The caller's `decode_body`
// stores the body in the right member of the choice.
template <typename ChoiceT, typename Body>
base::Status DecodeChoices(const Json& raw, std::vector<ChoiceT>& out, std::string_view body_key, Body decode_body) {
  const Json* choices = base::FindMember(raw, "choices");
  // Absent or null choices are valid and leave `out` empty, as in a stream chunk that carries only
  // usage.
  if (choices == nullptr || choices->is_null()) return base::Ok();
  if (!choices->is_array()) return base::Fail(base::JsonTypeError(*choices, "choices", "array"));
  out.reserve(choices->size());
  for (const Json& c : *choices) {
    if (!c.is_object()) return base::Fail(base::JsonTypeError(c, "choices", "object"));
    ChoiceT choice;
    PELTO_ASSIGN_OR_RETURN(choice.index, base::ReadMember<std::int64_t>(c, "index"));
    PELTO_ASSIGN_OR_RETURN(choice.finish_reason, base::ReadMember<std::string>(c, "finish_reason"));
    PELTO_ASSIGN_OR_RETURN(choice.logprobs, base::ReadMember<ChoiceLogprobs>(c, "logprobs"));
    // A choice without a body is kept with a default one, so a chunk that brings only a finish
    // reason still decodes.
    if (const Json* body = base::FindMember(c, body_key); body != nullptr && !body->is_null())
      PELTO_TRY(decode_body(*body, choice));
    out.push_back(std::move(choice));
  }
  return base::Ok();
}

// Writes one "Name: value" line per header, each ended by CRLF, without the blank line that closes
// a header block; the caller adds that. A value is masked if its name is a known credential header
// or appears in `secret_names`, ignoring ASCII case in both checks.
std::string DumpHeaders(const net::Headers& headers, const std::vector<std::string>& secret_names) {
  std::string out;
  for (const auto& f : headers) {
    bool secret = IsCredentialHeader(f.name) ||
                  std::any_of(secret_names.begin(), secret_names.end(),
                              [&](const std::string& n) { return base::EqualFoldAscii(n, f.name); });
    out += f.name + ": " + (secret ? std::string(kRedacted) : f.value) + "\r\n";
  }
  return out;
}

std::string RequestTarget(std::string_view url) {
  auto scheme = url.find("://");
  auto slash = url.find('/', scheme == std::string_view::npos ? 0 : scheme + 3);
  return slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
}

std::string HostOf(std::string_view url) {
  auto scheme = url.find("://");
  std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string_view host = url.substr(start, end == std::string_view::npos ? url.size() - start : end - start);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host);
}

// Builds the error for a final non-success answer. The body is passed separately because a
// streamed response has it read out after the head; the text of the error and its APIError detail
// both carry it.
base::Error MakeAPIError(const net::Request& req, const net::Response& resp, std::string_view body,
                         const std::vector<std::string>& secret_names) {
  APIError e{.status_code = resp.status, .url = RedactQuery(req.url), .response_headers = resp.headers,
             .response_body = std::string(body)};
  // The structured fields are filled only from an object of the form {"error": {...}}. For any
  // other body, such as an HTML page, they stay empty and the raw body is still reported.
  if (auto parsed = base::ParseJson(body); parsed && parsed->is_object()) {
    const Json* err = base::FindMember(*parsed, "error");
    if (err != nullptr && err->is_object()) {
      if (const Json* m = base::FindMember(*err, "message"); m && m->is_string()) e.message = m->get<std::string>();
      if (const Json* t = base::FindMember(*err, "type"); t && t->is_string()) e.type = t->get<std::string>();
      if (const Json* c = base::FindMember(*err, "code"); c && c->is_string()) e.code = c->get<std::string>();
      // The code may arrive as a string or as a number; a number is stored as its JSON text, so
      // 429 becomes "429".
      if (const Json* c = base::FindMember(*err, "code"); c && c->is_number()) e.code = base::Dump(*c);
    }
  }
  e.request_dump = req.method + " " + RedactQuery(RequestTarget(req.url)) + " HTTP/1.1\r\nHost: " + HostOf(req.url) +
                   "\r\n" + DumpHeaders(req.headers, secret_names) + "\r\n" + req.body;
  e.response_dump = "HTTP/1.1 " + resp.StatusText() + "\r\n" + DumpHeaders(resp.headers, {}) + "\r\n" + std::string(body);
  // Uses the already redacted `e.url`, and has to be built before `e` is moved into the detail
  // below.
  std::string text = fmt::format("{} \"{}\": {}", req.method, e.url, resp.StatusText());
  if (!body.empty()) text += " " + std::string(body);
  return base::Error(std::move(text)).WithDetail(std::move(e));
}

// Timeout, conflict, rate limit and server errors may pass on a later attempt. Other statuses,
// such as 400 or 401, fail at once because the same request would be sent again.
bool RetryableStatus(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// Doubles the wait from attempt to attempt: attempts 0, 1, 2, 3 and 4 give 0.5, 1, 2, 4 and 8
// seconds. Capping the exponent at 4 also keeps the shift in range for large attempt numbers;
// later waits stay at 8 seconds.
base::Duration RetryWait(int attempt) {
  auto wait = std::chrono::milliseconds(500) * (1 << std::min(attempt, 4));
  return std::min<base::Duration>(wait, std::chrono::seconds(8));
}

// The events of a server-sent stream, pulled one at a time from the body.
// A stream event may hold at most twice the reply cap: room for a chunk's JSON around the
// text it carries.
std::size_t MaxEventBytes(const ClientConfig& config) {
  // The constructor sets a positive cap, but a request option can still replace it with zero or
  // less, so the default is applied again here.
  const std::int64_t reply = config.max_reply_bytes > 0 ? config.max_reply_bytes : kDefaultReplyMaxBytes;
  return static_cast<std::size_t>(reply) * 2;
}

// A chat stream can report a failure inside an event after the HTTP status was already a success.
// A missing or null "error" member means that the event is an ordinary chunk.
base::Status StreamError(const Json& data) {
  const Json* err = base::FindMember(data, "error");
  if (err == nullptr || err->is_null()) return base::Ok();
  return base::Fail(fmt::format("received error while streaming: {}", base::Dump(*err)));
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  static constexpr std::string_view kNames[] = {"authorization", "proxy-authorization", "api-key",
                                                "x-api-key",     "x-goog-api-key",      "cookie",
                                                "set-cookie"};
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) { return base::EqualFoldAscii(n, name); });
}

// Replaces the values of secret-looking query parameters and leaves the rest of the URL, parameter
// order included, as it was: "/v1?api_key=abc&x=1" becomes "/v1?api_key=REDACTED&x=1".
std::string RedactQuery(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  std::string_view fragment;
  // The fragment is set aside first, because it would otherwise count as part of the last
  // parameter's value and vanish when that value is replaced.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  bool first = true;
  while (true) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    std::string name = base::ToLower(pair.substr(0, eq));
    // Names are compared in lower case, and several tests look for a substring, so harmless names
    // can match too: "max_tokens=5" is masked because it contains "token".
    bool secret = name == "key" || name.find("api_key") != std::string::npos || name.find("apikey") != std::string::npos ||
                  name.find("token") != std::string::npos || name.find("secret") != std::string::npos ||
                  name.find("password") != std::string::npos || name == "sig" || name == "signature" ||
                  name.ends_with("-key") || name.ends_with("_key");
    if (!first) out += '&';
    first = false;
    // A parameter without "=" has no value to hide and is copied unchanged.
    if (secret && eq != std::string_view::npos)
      out += std::string(pair.substr(0, eq + 1)) + "REDACTED";
    else
      out += pair;
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  out += fragment;
  return out;
}

base::Result<ChatCompletion> DecodeChatCompletion(Json raw) {
  if (!raw.is_object()) return base::Fail(base::JsonTypeError(raw, "", "object"));
  ChatCompletion c;
  PELTO_ASSIGN_OR_RETURN(c.id, base::ReadMember<std::string>(raw, "id"));
  PELTO_ASSIGN_OR_RETURN(c.model, base::ReadMember<std::string>(raw, "model"));
  PELTO_ASSIGN_OR_RETURN(c.usage, base::ReadMember<CompletionUsage>(raw, "usage"));
  PELTO_TRY(DecodeChoices(raw, c.choices, "message", [](const Json& j, Choice& ch) { return DecodeMessage(j, ch.message); }));
  // Moved last, because every read above still needs `raw`; moving it earlier would leave nothing
  // to decode.
  c.raw = std::move(raw);
  return c;
}

base::Result<ChatCompletionChunk> DecodeChatCompletionChunk(Json raw) {
  if (!raw.is_object()) return base::Fail(base::JsonTypeError(raw, "", "object"));
  ChatCompletionChunk c;
  PELTO_ASSIGN_OR_RETURN(c.id, base::ReadMember<std::string>(raw, "id"));
  PELTO_ASSIGN_OR_RETURN(c.model, base::ReadMember<std::string>(raw, "model"));
  PELTO_ASSIGN_OR_RETURN(c.usage, base::ReadMember<CompletionUsage>(raw, "usage"));
  PELTO_TRY(DecodeChoices(raw, c.choices, "delta", [](const Json& j, ChunkChoice& ch) { return DecodeDelta(j, ch.delta); }));
  c.raw = std::move(raw);
  return c;
}

// Folds one chunk into the running completion. The first chunk fixes the id and model; a later
// chunk with another id is refused with false before anything is changed.
bool ChatCompletionAccumulator::AddChunk(const ChatCompletionChunk& chunk) {
  if (!started_) {
    started_ = true;
    completion_.id = chunk.id;
    completion_.model = chunk.model;
  } else if (chunk.id != completion_.id) {
    return false;
  }
  // Usage is replaced, not summed, and a chunk with a zero total leaves the earlier figures in
  // place.
  if (chunk.usage.total_tokens != 0) completion_.usage = chunk.usage;
  for (const auto& cc : chunk.choices) {
    // Choices are matched by their index, not by their position in the chunk, since a chunk may
    // carry only some of them. An index not seen before gets a new entry at the end.
    auto it = std::find_if(completion_.choices.begin(), completion_.choices.end(),
                           [&](const Choice& c) { return c.index == cc.index; });
    if (it == completion_.choices.end()) {
      completion_.choices.push_back(Choice{.index = cc.index});
      it = completion_.choices.end() - 1;
    }
    Choice& choice = *it;
    // Finish reason and role are overwritten only by non-empty values, as most deltas leave them
    // out; content and refusal are pieces and are appended.
    if (!cc.finish_reason.empty()) choice.finish_reason = cc.finish_reason;
    if (!cc.delta.role.empty()) choice.message.role = cc.delta.role;
    choice.message.content += cc.delta.content;
    choice.message.refusal += cc.delta.refusal;
    for (const auto& d : cc.delta.tool_calls) {
      auto& calls = choice.message.tool_calls;
      // The latest call at this index; a delta with another id starts a call of its own.
      auto call = std::find_if(calls.rbegin(), calls.rend(), [&](const ToolCall& t) { return t.index == d.index; });
      // Suppose index 0 holds a call with id "a". A delta for index 0 with id "b" opens a second
      // call, and a following delta for index 0 without an id goes to "b", because the search runs
      // from the back.
      if (call == calls.rend() || (!d.id.empty() && !call->id.empty() && d.id != call->id)) {
        calls.push_back(ToolCall{.index = d.index});
        // The iterator must be taken anew, since push_back may have moved the vector's storage.
        call = calls.rbegin();
      }
      if (!d.id.empty()) call->id = d.id;
      if (!d.type.empty()) call->type = d.type;
      if (!d.function.name.empty()) call->function.name = d.function.name;
      // Arguments arrive as slices of JSON text: `{"x"` followed by `:1}` gives `{"x":1}`. They
      // may not parse until the last slice is in, so nothing here tries to.
      call->function.arguments += d.function.arguments;
    }
    auto& lp = choice.logprobs.content;
    // Token log probabilities are appended, so they keep the order in which the chunks came.
    lp.insert(lp.end(), cc.logprobs.content.begin(), cc.logprobs.content.end());
  }
  return true;
}

// Like the other request options, this captures its value and changes nothing until the Client
// constructor runs it. Options run in list order, so the later of two that set the same field
// wins.
RequestOption WithRequestBaseURL(std::string url) {
  return [url = std::move(url)](ClientConfig& c) { c.base_url = url; };
}
RequestOption WithRequestAPIKey(std::string key) {
  return [key = std::move(key)](ClientConfig& c) { c.api_key = key; };
}
RequestOption WithRequestHeader(std::string name, std::string value) {
  return [name = std::move(name), value = std::move(value)](ClientConfig& c) { c.headers.Set(name, value); };
}
RequestOption WithRequestMaxRetries(int retries) {
  return [retries](ClientConfig& c) { c.max_retries = retries; };
}
RequestOption WithRequestTimeout(base::Duration timeout) {
  return [timeout](ClientConfig& c) { c.timeout = timeout; };
}
RequestOption WithRequestStreamIdleTimeout(base::Duration timeout) {
  return [timeout](ClientConfig& c) { c.stream_idle_timeout = timeout; };
}
RequestOption WithRequestMaxReplyBytes(std::int64_t bytes) {
  return [bytes](ClientConfig& c) { c.max_reply_bytes = bytes; };
}

// Takes only the stream idle timeout and the reply cap from the settings; endpoint and credentials
// stay empty, so a client built from these defaults alone has no endpoint.
ClientDefaults LimitsFromSettings(const builtin::Settings& settings) {
  return ClientDefaults{.stream_idle_timeout = builtin::GetModelStreamIdleTimeout(settings),
                        .max_reply_bytes = builtin::GetModelReplyMaxBytes(settings)};
}

// Works on a map handed in by the caller and never reads the process environment itself.
// Credentials come only from the map; the settings supply the limits and, if the map has no base
// URL, the endpoint.
ClientDefaults DefaultsFromEnvironment(const std::map<std::string, std::string>& env,
                                       const builtin::Settings& settings) {
  auto get = [&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
  ClientDefaults d = LimitsFromSettings(settings);
  d.base_url = get("OPENAI_BASE_URL");
  d.api_key = get("OPENAI_API_KEY");
  d.organization = get("OPENAI_ORG_ID");
  d.project = get("OPENAI_PROJECT_ID");
  if (d.base_url.empty()) d.base_url = builtin::GetOpenAIBaseUrl(settings);
  return d;
}

ClientDefaults ProcessDefaults(const builtin::Settings& settings) {
  std::map<std::string, std::string> env;
  // A variable set to an empty string counts as unset. The values are copied into the map at once,
  // because the pointer from getenv may become invalid when the environment changes.
  for (const char* name : {"OPENAI_BASE_URL", "OPENAI_API_KEY", "OPENAI_ORG_ID", "OPENAI_PROJECT_ID"})
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') env[name] = v;
  return DefaultsFromEnvironment(env, settings);
}

Client::Client(const ClientDefaults& defaults, std::vector<RequestOption> options) {
  config_.base_url = defaults.base_url;
  // Zero or negative limits in the defaults mean "not set" and are replaced by the built-in
  // values, here and for the reply cap.
  config_.stream_idle_timeout = defaults.stream_idle_timeout > base::Duration::zero() ? defaults.stream_idle_timeout
                                                                                    : builtin::kDefaultModelStreamIdle;
  config_.max_reply_bytes = defaults.max_reply_bytes > 0 ? defaults.max_reply_bytes : builtin::kDefaultModelReplyMaxBytes;
  for (const auto& option : options) {
    // Options are opaque functions, so the headers one adds are found by comparing the
    // configuration before and after it ran. Their names are remembered because such a header may
    // carry a secret, and MakeAPIError masks them in the request dump.
    ClientConfig before = config_;
    option(config_);
    for (const auto& f : config_.headers)
      if (!before.headers.Has(f.name)) extra_header_names_.push_back(f.name);
  }
  // The environment's credentials belong to the default endpoint; a client pointed at any
  // other host must not hand them over.
  if (!defaults.base_url.empty() && TrimSlash(config_.base_url) == TrimSlash(defaults.base_url)) {
    // This runs after all options, so that the final endpoint is the one compared and a key or
    // header set by an option takes precedence over the default. The check for an empty default
    // URL keeps two empty URLs from counting as a match.
    if (config_.api_key.empty()) config_.api_key = defaults.api_key;
    if (!defaults.organization.empty() && !config_.headers.Has("OpenAI-Organization"))
      config_.headers.Add("OpenAI-Organization", defaults.organization);
    if (!defaults.project.empty() && !config_.headers.Has("OpenAI-Project"))
      config_.headers.Add("OpenAI-Project", defaults.project);
  }
}

// Assembles the request without sending it. `path` must begin with a slash, since trailing slashes
// are cut from the base URL before the two are joined.
net::Request Client::BuildRequest(std::string_view path, std::string body, bool stream) const {
  net::Request req{.method = "POST", .url = TrimSlash(config_.base_url) + std::string(path), .body = std::move(body),
                   .timeout = config_.timeout};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", stream ? "text/event-stream" : "application/json");
  if (stream) {
    // A limit of zero would mean none: a stream always has one.
    req.idle_timeout = config_.stream_idle_timeout > base::Duration::zero() ? config_.stream_idle_timeout
                                                                           : builtin::kDefaultModelStreamIdle;
  }
  if (!config_.api_key.empty()) req.headers.Set("Authorization", "Bearer " + config_.api_key);
  // Configured headers are applied last, so they can override the ones set above, Authorization
  // included.
  for (const auto& f : config_.headers) req.headers.Set(f.name, f.value);
  return req;
}

// Sends the same request until it succeeds, meets a status not worth repeating, or uses up the
// retries: with max_retries at 2, at most three requests go out. A transport failure from net::Do
// is returned at once without a retry, and a failed sleep ends the loop with its own error.
base::Result<net::Response> Client::Post(const base::Ctx& ctx, std::string_view path, const Json& params) const {
  if (config_.base_url.empty()) return base::Fail("openai: no endpoint configured");
  net::Request req = BuildRequest(path, base::Dump(params), false);
  for (int attempt = 0;; ++attempt) {
    PELTO_ASSIGN_OR_RETURN(net::Response resp, net::Do(ctx, req));
    if (resp.ok()) return resp;
    if (attempt >= config_.max_retries || !RetryableStatus(resp.status))
      return base::Fail(MakeAPIError(req, resp, resp.body, extra_header_names_));
    PELTO_TRY(ctx.Sleep(RetryWait(attempt)));
  }
}

// Retries as Post does, but only until a success status arrives. From then on the body belongs to
// the caller, and a failure in mid-stream is not retried.
base::Result<net::BodyStream> Client::Open(const base::Ctx& ctx, std::string_view path, const Json& params) const {
  if (config_.base_url.empty()) return base::Fail("openai: no endpoint configured");
  net::Request req = BuildRequest(path, base::Dump(params), true);
  for (int attempt = 0;; ++attempt) {
    // A configured `open` function takes the place of the network call, and the same status checks
    // and retries apply to what it returns.
    PELTO_ASSIGN_OR_RETURN(net::BodyStream body, config_.open ? config_.open(ctx, req) : net::Open(ctx, req));
    const net::Response& head = body.response();
    if (head.ok()) return body;
    // An error answer is not an event stream, so its body is read whole for the error report. If
    // that read fails, its error is returned in place of the status.
    PELTO_ASSIGN_OR_RETURN(std::string text, body.ReadAll());
    if (attempt >= config_.max_retries || !RetryableStatus(head.status))
      return base::Fail(MakeAPIError(req, head, text, extra_header_names_));
    PELTO_TRY(ctx.Sleep(RetryWait(attempt)));
  }
}

base::Result<ChatCompletion> Client::CreateChatCompletion(const base::Ctx& ctx, const Json& params) const {
  PELTO_ASSIGN_OR_RETURN(net::Response resp, Post(ctx, "/chat/completions", params));
  PELTO_ASSIGN_OR_RETURN(Json raw, base::ParseJson(resp.body));
  return DecodeChatCompletion(std::move(raw));
}

base::Result<ChatCompletionStream> Client::StreamChatCompletion(const base::Ctx& ctx, Json params) const {
  // `params` is taken by value, so setting the flag does not alter the caller's object.
  params["stream"] = true;
  PELTO_ASSIGN_OR_RETURN(net::BodyStream body, Open(ctx, "/chat/completions", params));
  return ChatCompletionStream(net::SseReader(std::move(body), MaxEventBytes(config_)));
}

base::Result<Json> Client::CreateResponse(const base::Ctx& ctx, const Json& params) const {
  PELTO_ASSIGN_OR_RETURN(net::Response resp, Post(ctx, "/responses", params));
  return base::ParseJson(resp.body);
}

base::Result<ResponseStream> Client::StreamResponse(const base::Ctx& ctx, Json params) const {
  params["stream"] = true;
  PELTO_ASSIGN_OR_RETURN(net::BodyStream body, Open(ctx, "/responses", params));
  return ResponseStream(net::SseReader(std::move(body), MaxEventBytes(config_)));
}

// Returns the next chunk, or an empty optional once the stream has ended. The loop body handles at
// most one event per call, as each path through it returns or breaks; the loop condition makes
// calls after the end return empty without touching the reader.
base::Result<std::optional<ChatCompletionChunk>> ChatCompletionStream::Next() {
  while (!done_) {
    PELTO_ASSIGN_OR_RETURN(auto event, events_.Next());
    if (!event) break;
    if (event->data.starts_with("[DONE]")) break;
    PELTO_ASSIGN_OR_RETURN(Json data, base::ParseJson(event->data));
    // Checked before decoding, because an error object without choices would otherwise decode as
    // an empty chunk.
    PELTO_TRY(StreamError(data));
    return DecodeChatCompletionChunk(std::move(data));
  }
  Close();
  return std::nullopt;
}

void ChatCompletionStream::Close() {
  done_ = true;
  events_.Close();
}

// Follows the same end rules as the chat stream, but leaves the payload as JSON and labels it with
// an event type for the caller to act on.
base::Result<std::optional<ResponseEvent>> ResponseStream::Next() {
  while (!done_) {
    PELTO_ASSIGN_OR_RETURN(auto event, events_.Next());
    if (!event) break;
    if (event->data.starts_with("[DONE]")) break;
    PELTO_ASSIGN_OR_RETURN(Json data, base::ParseJson(event->data));
    ResponseEvent out{.type = event->event, .data = std::move(data)};
    // "message" is the type server-sent events have when the stream names none, so in that case
    // the real type is looked up in the payload and "message" stays only if there is none.
    if (out.type == "message") {
      if (const Json* t = base::FindMember(out.data, "type"); t != nullptr && t->is_string()) out.type = t->get<std::string>();
    }
    // Tested after the type is settled, so an error is caught whether it is named by the event
    // line or by the payload. Message and code travel in the error's detail, the whole payload in
    // its text.
    if (out.type == "error") {
      ResponseErrorEvent detail;
      if (const Json* m = base::FindMember(out.data, "message"); m && m->is_string()) detail.message = m->get<std::string>();
      if (const Json* c = base::FindMember(out.data, "code"); c && c->is_string()) detail.code = c->get<std::string>();
      if (const Json* c = base::FindMember(out.data, "code"); c && c->is_number()) detail.code = base::Dump(*c);
      return base::Fail(base::Error(fmt::format("received error while streaming: {}", base::Dump(out.data)))
                            .WithDetail(std::move(detail)));
    }
    return out;
  }
  Close();
  return std::nullopt;
}

// Setting `done_` makes later calls to Next return empty, so a consumer may stop early and close
// the stream before its end.
void ResponseStream::Close() {
  done_ = true;
  events_.Close();
}

}  // namespace pelto::orvane::providers::openai
