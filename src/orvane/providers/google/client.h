// Our client of Google's generative-AI service: the Gemini API (an API key) or Vertex AI
// (a project, a location and a bearer token), one generateContent call whole or streamed
// as server-sent events, and chats that lay a history and a configuration out as the
// service's request.
//
// The client reads no environment variable and looks up no credentials of the machine:
// everything comes from its configuration. The API key travels only in the
// "x-goog-api-key" header, never in a URL, so no log or error text of a URL can leak it.
// An error status of the service becomes a base::Error with an APIError detail.
//
// A Client is immutable and safe to share between threads; a Chat and a ContentStream
// belong to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "builtin/settings.h"
#include "net/http.h"
#include "net/sse.h"

namespace pelto::orvane::providers::google {

using base::Json;

enum class Backend { kUnspecified = 0, kGeminiAPI = 1, kVertexAI = 2 };
// "BackendUnspecified", "BackendGeminiAPI", "BackendVertexAI".
std::string_view BackendName(Backend b);

struct Token {
  std::string access_token{};
  std::string token_type{};  // empty reads as "Bearer"
};

// Hands out bearer tokens for Vertex AI. Implementations are safe for concurrent use.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Result<Token> GetToken(const base::Ctx& ctx) = 0;
};

struct Credentials {
  std::shared_ptr<TokenSource> token_source{};
};

struct HTTPOptions {
  std::string base_url{};  // empty: the settings' "gemini_base_url", or Vertex AI's regional host
  net::Headers headers{};  // set on every request after the client's own
};

struct ClientConfig {
  std::string api_key{};
  Backend backend = Backend::kUnspecified;  // unspecified: the Gemini API
  std::string project{};
  std::string location{};
  std::optional<Credentials> credentials{};
  std::optional<HTTPOptions> http_options{};
  // Limits of a streamed answer: the longest wait for a byte, and the most text, reasoning
  // and function-call arguments one answer may add up to (one event may hold twice as
  // much). Zero or less: the settings' "model_stream_idle_seconds" and
  // "model_reply_max_bytes".
  base::Duration stream_idle_timeout{0};
  std::int64_t max_reply_bytes = 0;
  // Where the values left unset above come from; null reads as empty settings (the
  // limits' defaults and no Gemini endpoint).
  std::shared_ptr<const builtin::Settings> settings{};
  // Opens the streamed requests; null: net::Open. Tests and fuzz targets answer from memory.
  net::OpenFn open{};
};

// The machine's application-default credentials are not read by this client; the lookup
// always fails, so Vertex AI needs credentials given in the configuration.
base::Result<Credentials> FindDefaultCredentials(const base::Ctx& ctx, const ClientConfig& config);

// Detail of an error answer: err.As<APIError>().
struct APIError {
  int code = 0;         // the HTTP status
  std::string message{};  // the error object's "message", else the body
  std::string status{};  // the error object's "status" ("RESOURCE_EXHAUSTED")
};

// The members of a request besides "contents", in the service's layout.
struct GenerateContentConfig {
  Json system_instruction{};                // a content; null for none
  Json generation_config = Json::object();  // the members of "generationConfig"
  Json tools{};                             // a list; null for none
  Json tool_config{};                       // null for none
  Json safety_settings{};                   // a list; null for none
  std::string cached_content{};             // empty for none
};

// A streamed answer: one response object per Next, nullopt at the end of the body. A
// data event holding "error" fails with that error as an APIError; an event past the
// client's limit fails with an error that Is(net::kErrSseEventTooLarge).
class ContentStream {
 public:
  base::Result<std::optional<Json>> Next();
  void Close();

 private:
  friend class Client;
  ContentStream(net::SseReader events, int status) : events_(std::move(events)), status_(status) {}
  net::SseReader events_;
  int status_ = 0;
  bool done_ = false;
};

class Chat;

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Fails when the Gemini API has no key, or Vertex AI lacks a project, a location or
  // credentials.
  static base::Result<std::shared_ptr<const Client>> New(const base::Ctx& ctx, ClientConfig config);

  const ClientConfig& config() const { return config_; }
  Backend backend() const { return config_.backend; }

  // The request object of one call: "contents" first, then the configuration's members.
  static Json BuildRequest(const Json& contents, const GenerateContentConfig& config);

  base::Result<Json> GenerateContent(const base::Ctx& ctx, std::string_view model, const Json& request) const;
  // Returns once the answer's head is in.
  base::Result<ContentStream> StreamGenerateContent(const base::Ctx& ctx, std::string_view model,
                                                    const Json& request) const;

  // A chat on `model` with `history` (a list of contents) behind every message.
  std::unique_ptr<Chat> CreateChat(std::string model, GenerateContentConfig config, Json history) const;

 private:
  explicit Client(ClientConfig config) : config_(std::move(config)) {}
  base::Result<net::Request> MakeRequest(const base::Ctx& ctx, std::string_view model, std::string_view method,
                                         const Json& body, bool stream) const;

  ClientConfig config_;
};

// Sends one new user turn after the history. A chat does not remember its turns: every
// model call makes its own.
class Chat {
 public:
  Chat(std::shared_ptr<const Client> client, std::string model, GenerateContentConfig config, Json history)
      : client_(std::move(client)), model_(std::move(model)), config_(std::move(config)), history_(std::move(history)) {}

  // The request body for a turn of `parts`.
  Json Request(const Json& parts) const;
  base::Result<Json> SendMessage(const base::Ctx& ctx, const Json& parts) const;
  base::Result<ContentStream> SendMessageStream(const base::Ctx& ctx, const Json& parts) const;

 private:
  std::shared_ptr<const Client> client_;
  std::string model_;
  GenerateContentConfig config_;
  Json history_;
};

}  // namespace pelto::orvane::providers::google
