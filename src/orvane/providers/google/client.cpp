/*
 * Turns a model id and a JSON request into one POST to the Gemini API or Vertex AI, and the answer
 * into JSON, a stream of JSON events or an APIError. Client::New fills in defaults and checks what
 * the chosen backend requires, and the request code relies on that. Whole and streamed calls share
 * MakeRequest, which picks the URL and the authentication. A ContentStream then yields one event
 * at a time until the body ends, an error event arrives or it is closed. Chat adds the new turn to
 * its history and passes the request to the client it shares.
 */
#include "orvane/providers/google/client.h"

#include <cctype>

#include <fmt/format.h>

#include "builtin/settings.h"

namespace pelto::orvane::providers::google {

namespace {

constexpr std::string_view kGeminiAPIVersion = "v1beta";
constexpr std::string_view kVertexAPIVersion = "v1beta1";

// The paths appended to a base URL begin with "/", so a slash kept here would give "//v1beta/...".
std::string TrimSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

// A model id or project name is one path segment: escaped so that no "/", "?" or ".."
// of a caller's value can point the request (and its key) elsewhere on the host.
base::Result<std::string> PathSegment(std::string_view value, std::string_view what) {
  // Dots are left unescaped below, so "." and ".." would pass through as path steps; they are
  // refused instead. An empty value would leave an empty segment.
  if (value.empty() || value == "." || value == "..") return base::Fail(fmt::format("google: invalid {} \"{}\"", what, value));
  std::string out;
  // The unsigned type matters: std::isalnum is undefined for negative values, which a plain char
  // can hold for bytes above 127. Bytes outside the listed set are escaped one by one, so "a/../b"
  // becomes "a%2F..%2Fb".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
      out += static_cast<char>(c);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Builds both the error text and its APIError detail. A 429 whose body has status
// "RESOURCE_EXHAUSTED" and message "Quota exceeded" reads "gemini: error 429 RESOURCE_EXHAUSTED:
// Quota exceeded". A body that is not a JSON object becomes the message as it stands. A `status`
// of 0 means that no HTTP status describes the failure, as with an error event inside a stream.
base::Error MakeAPIError(int status, std::string_view body) {
  APIError e{.code = status};
  if (auto parsed = base::ParseJson(body); parsed && parsed->is_object()) {
    if (const Json* err = base::FindMember(*parsed, "error"); err != nullptr && err->is_object()) {
      // The body's code counts only when the caller passed 0; otherwise the HTTP status stands,
      // whatever the body says.
      if (const Json* c = base::FindMember(*err, "code"); c && c->is_number_integer() && status == 0)
        e.code = c->get<int>();
      if (const Json* m = base::FindMember(*err, "message"); m && m->is_string()) e.message = m->get<std::string>();
      if (const Json* s = base::FindMember(*err, "status"); s && s->is_string()) e.status = s->get<std::string>();
    }
  } else {
    e.message = std::string(body);
  }
  std::string text = fmt::format("gemini: error {}", e.code);
  if (!e.status.empty()) text += " " + e.status;
  if (!e.message.empty()) text += ": " + e.message;
  return base::Error(std::move(text)).WithDetail(std::move(e));
}

}  // namespace

std::string_view BackendName(Backend b) {
  switch (b) {
    case Backend::kGeminiAPI: return "BackendGeminiAPI";
    case Backend::kVertexAI: return "BackendVertexAI";
    case Backend::kUnspecified: break;
  }
  return "BackendUnspecified";
}

base::Result<Credentials> FindDefaultCredentials(const base::Ctx&, const ClientConfig&) {
  return base::Fail(
      "google: application-default credentials are not looked up; give Vertex AI credentials or skip authentication");
}

base::Result<std::shared_ptr<const Client>> Client::New(const base::Ctx& ctx, ClientConfig config) {
  if (auto err = ctx.err()) return base::Fail(*err);
  // Settled before the checks, so that the code below and MakeRequest need to tell only two
  // backends apart.
  if (config.backend == Backend::kUnspecified) config.backend = Backend::kGeminiAPI;
  // `settings` may refer to this object, so it has to live until the last lookup below.
  const builtin::Settings none;
  const builtin::Settings& settings = config.settings ? *config.settings : none;
  if (config.stream_idle_timeout <= base::Duration::zero())
    config.stream_idle_timeout = builtin::GetModelStreamIdleTimeout(settings);
  if (config.max_reply_bytes <= 0) config.max_reply_bytes = builtin::GetModelReplyMaxBytes(settings);
  if (config.backend == Backend::kGeminiAPI) {
    if (config.api_key.empty() && !config.credentials)
      return base::Fail("google: an API key is required for the Gemini API backend");
    // The options must exist before the next lines dereference them. From here a Gemini client has
    // a base URL, which MakeRequest uses without checking again.
    if (!config.http_options) config.http_options = HTTPOptions{};
    if (config.http_options->base_url.empty()) config.http_options->base_url = builtin::GetGeminiBaseUrl(settings);
    // Without an endpoint the key would have nowhere safe to go; the link is left out.
    if (config.http_options->base_url.empty())
      return base::Fail("google: no Gemini API base URL (setting \"gemini_base_url\")");
  } else {
    if (config.project.empty() || config.location.empty())
      return base::Fail("google: a project and a location are required for the Vertex AI backend");
    if (!config.credentials || !config.credentials->token_source)
      return base::Fail("google: credentials are required for the Vertex AI backend");
  }
  // The constructor is private, so std::make_shared cannot reach it. Ownership by a shared_ptr is
  // what lets CreateChat call shared_from_this.
  return std::shared_ptr<const Client>(new Client(std::move(config)));
}

// Null members are left out, while an empty but non-null list such as `tools` = [] is still sent.
// `generation_config` starts as an empty object rather than null, so it is tested for emptiness
// instead.
Json Client::BuildRequest(const Json& contents, const GenerateContentConfig& config) {
  Json body = Json::object();
  body["contents"] = contents;
  if (!config.system_instruction.is_null()) body["systemInstruction"] = config.system_instruction;
  if (!config.tools.is_null()) body["tools"] = config.tools;
  if (!config.tool_config.is_null()) body["toolConfig"] = config.tool_config;
  if (!config.safety_settings.is_null()) body["safetySettings"] = config.safety_settings;
  if (!config.cached_content.empty()) body["cachedContent"] = config.cached_content;
  if (config.generation_config.is_object() && !config.generation_config.empty())
    body["generationConfig"] = config.generation_config;
  return body;
}

base::Result<net::Request> Client::MakeRequest(const base::Ctx& ctx, std::string_view model, std::string_view method,
                                               const Json& body, bool stream) const {
  // The model id is checked before anything else, so a refused id fails before a token is fetched.
  PELTO_ASSIGN_OR_RETURN(std::string model_segment, PathSegment(model, "model id"));
  std::string base_url = config_.http_options ? TrimSlash(config_.http_options->base_url) : std::string();
  std::string path;
  if (config_.backend == Backend::kVertexAI) {
    PELTO_ASSIGN_OR_RETURN(std::string project, PathSegment(config_.project, "project"));
    PELTO_ASSIGN_OR_RETURN(std::string location, PathSegment(config_.location, "location"));
    // An empty base URL is allowed for Vertex AI only: the host then follows from the location,
    // with "us-central1" giving a host that starts with "us-central1-" and "global" one without a
    // prefix.
    if (base_url.empty())
      base_url = config_.location == "global" ? "https://aiplatform.googleapis.com"
                                              : fmt::format("https://{}-aiplatform.googleapis.com", location);
    path = fmt::format("/{}/projects/{}/locations/{}/publishers/google/models/{}", kVertexAPIVersion, project,
                       location, model_segment);
  } else {
    path = fmt::format("/{}/models/{}", kGeminiAPIVersion, model_segment);
  }
  net::Request req{.method = "POST", .url = base_url + path + ":" + std::string(method), .body = base::Dump(body)};
  if (stream) {
    // Nothing before this adds a query, so "?" can start one. The idle limit is set for streams
    // only.
    req.url += "?alt=sse";
    req.idle_timeout = config_.stream_idle_timeout;
  }
  req.headers.Set("Content-Type", "application/json");
  // A token source wins over an API key: with both configured, only the Authorization header is
  // set here. The token is requested for each call, so a source can renew it between calls.
  if (config_.credentials && config_.credentials->token_source) {
    PELTO_ASSIGN_OR_RETURN(Token token, config_.credentials->token_source->GetToken(ctx));
    req.headers.Set("Authorization",
                    (token.token_type.empty() ? std::string("Bearer") : token.token_type) + " " + token.access_token);
  } else if (!config_.api_key.empty()) {
    req.headers.Set("x-goog-api-key", config_.api_key);
  }
  if (config_.http_options)
    for (const auto& f : config_.http_options->headers) req.headers.Set(f.name, f.value);
  return req;
}

base::Result<Json> Client::GenerateContent(const base::Ctx& ctx, std::string_view model, const Json& request) const {
  PELTO_ASSIGN_OR_RETURN(net::Request req, MakeRequest(ctx, model, "generateContent", request, false));
  PELTO_ASSIGN_OR_RETURN(net::Response resp, net::Do(ctx, req));
  if (!resp.ok()) return base::Fail(MakeAPIError(resp.status, resp.body));
  return base::ParseJson(resp.body);
}

base::Result<ContentStream> Client::StreamGenerateContent(const base::Ctx& ctx, std::string_view model,
                                                          const Json& request) const {
  PELTO_ASSIGN_OR_RETURN(net::Request req, MakeRequest(ctx, model, "streamGenerateContent", request, true));
  // Set after MakeRequest, and so after the caller's own headers.
  req.headers.Set("Accept", "text/event-stream");
  PELTO_ASSIGN_OR_RETURN(net::BodyStream body,
                         config_.open ? config_.open(ctx, std::move(req)) : net::Open(ctx, std::move(req)));
  // Read before `body` is moved into the reader below.
  int status = body.response().status;
  if (!body.response().ok()) {
    // An error answer is read whole, since MakeAPIError needs the full body. If that read fails,
    // the caller gets the read error and no APIError.
    PELTO_ASSIGN_OR_RETURN(std::string text, body.ReadAll());
    return base::Fail(MakeAPIError(status, text));
  }
  return ContentStream(net::SseReader(std::move(body), static_cast<std::size_t>(config_.max_reply_bytes) * 2), status);
}

// The chat holds a shared pointer to this client, so it stays usable after the caller drops its
// own.
std::unique_ptr<Chat> Client::CreateChat(std::string model, GenerateContentConfig config, Json history) const {
  return std::make_unique<Chat>(shared_from_this(), std::move(model), std::move(config), std::move(history));
}

// Events without data are skipped. After the end of the body, an error event or Close, further
// calls return nullopt.
base::Result<std::optional<Json>> ContentStream::Next() {
  while (!done_) {
    PELTO_ASSIGN_OR_RETURN(auto next, events_.Next());
    if (!next) {
      Close();
      return std::nullopt;
    }
    net::SseEvent event = std::move(*next);
    if (event.data.empty()) continue;
    PELTO_ASSIGN_OR_RETURN(Json data, base::ParseJson(event.data));
    if (const Json* err = base::FindMember(data, "error"); err != nullptr && err->is_object()) {
      // Closed before failing, so the error is reported once and the next call gives nullopt. The
      // 0 lets the event's own code through, for example 500.
      Close();
      return base::Fail(MakeAPIError(0, event.data));
    }
    return std::optional<Json>(std::move(data));
  }
  return std::nullopt;
}

void ContentStream::Close() {
  done_ = true;
  events_.Close();
}

// Works on a copy of the history, so sending twice gives two requests with the same earlier turns.
// A history that is not an array, such as null, counts as empty.
Json Chat::Request(const Json& parts) const {
  Json contents = history_.is_array() ? history_ : Json::array();
  contents.push_back(Json{{"role", "user"}, {"parts", parts}});
  return Client::BuildRequest(contents, config_);
}

base::Result<Json> Chat::SendMessage(const base::Ctx& ctx, const Json& parts) const {
  return client_->GenerateContent(ctx, model_, Request(parts));
}

base::Result<ContentStream> Chat::SendMessageStream(const base::Ctx& ctx, const Json& parts) const {
  return client_->StreamGenerateContent(ctx, model_, Request(parts));
}

}  // namespace pelto::orvane::providers::google
