// The page's side of the chat road for tests that drive a program through its bridge:
// calls on "/call", the event stream on "/events", and the chunks a fake endpoint streams.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/json.h"
#include "binder/binder.h"
#include "shell/testing/test_http.h"

namespace pelto::main::testing {

// One page call through the bridge of the program serving `url` (its address with the secret).
inline shell::testing::RawReply Call(const std::string& url, std::string_view method, const std::string& args) {
  const int port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));
  const std::string token = url.substr(url.find("#token=") + 7);
  std::string body = fmt::format(R"({{"id":{},"args":{}}})", binder::MethodId(method), args);
  return shell::testing::RawRequest(
      port, fmt::format("POST /call HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nX-Pelto-Token: {}\r\nContent-Length: {}\r\n"
                        "Connection: close\r\n\r\n{}",
                        port, token, body.size(), body));
}

// One streamed chat-completions chunk carrying `delta`.
inline std::string Delta(const std::string& delta) { return R"({"id":"s","choices":[{"index":0,"delta":)" + delta + "}]}"; }

// The page's event stream of the program serving `url`.
inline std::unique_ptr<shell::testing::SseStream> PageEvents(const std::string& url) {
  const int port = std::stoi(url.substr(std::string_view("http://127.0.0.1:").size()));
  const std::string token = url.substr(url.find("#token=") + 7);
  return std::make_unique<shell::testing::SseStream>(
      port, fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", token, port));
}

// The payload of the next event named `name`; none when the stream ends first.
inline std::optional<base::Json> NextPayload(shell::testing::SseStream& events, std::string_view name) {
  while (auto ev = events.Next()) {
    if (ev->first != name) continue;
    auto payload = base::ParseJson(ev->second);
    if (!payload) return std::nullopt;
    return *std::move(payload);
  }
  return std::nullopt;
}

// The first "complete" payload on the page's event stream; null when the stream ends first.
inline base::Json NextCompletion(shell::testing::SseStream& events) {
  while (auto payload = NextPayload(events, "chat:stream")) {
    if ((*payload)["type"] == "complete") return *payload;
  }
  return nullptr;
}

}  // namespace pelto::main::testing
