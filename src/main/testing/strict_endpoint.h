// A chat-completions endpoint for the chat road's tests that checks every request as a
// strict server does, and answers 400 naming the fault when one fails:
//   - every assistant tool call is followed, before the next user or assistant message,
//     by a tool result carrying its id;
//   - every function name (offered tools and calls) matches ^[A-Za-z0-9_-]{1,64}$;
//   - the last user message's text appears once in the conversation.
// Accepted requests get what the test's `answer` picks for the body: a streamed reply for
// the chat model's, a whole one for the title's and the summaries' (IsTitleRequest tells
// the title's apart). Every request is kept, parsed, with its verdict. Thread-safe.
#pragma once

#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/fake_server.h"

namespace pelto::main::testing {

// The text of a message's content, whether a string or a list of parts.
inline std::string ContentText(const base::Json& message) {
  const auto it = message.find("content");
  if (it == message.end() || it->is_null()) return "";
  if (it->is_string()) return it->get<std::string>();
  std::string out;
  if (it->is_array()) {
    for (const auto& part : *it) {
      if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
    }
  }
  return out;
}

// The first fault of a chat-completions request body; empty when there is none.
inline std::string StrictFault(const base::Json& body) {
  static const std::regex kName("^[A-Za-z0-9_-]{1,64}$");
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return "no messages";
  for (const auto& tool : body.value("tools", base::Json::array())) {
    const std::string name = tool.contains("function") ? tool["function"].value("name", "") : "";
    if (!std::regex_match(name, kName)) return "invalid function name: " + name;
  }
  const auto& messages = body["messages"];
  std::string all_text, last_user;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    const std::string role = m.value("role", "");
    all_text += ContentText(m) + "\n";
    if (role == "user") last_user = ContentText(m);
    if (role != "assistant" || !m.contains("tool_calls")) continue;
    std::set<std::string> open;
    for (const auto& call : m["tool_calls"]) {
      const std::string name = call.contains("function") ? call["function"].value("name", "") : "";
      if (!std::regex_match(name, kName)) return "invalid function name: " + name;
      open.insert(call.value("id", ""));
    }
    for (std::size_t j = i + 1; j < messages.size() && messages[j].value("role", "") == "tool"; ++j) {
      open.erase(messages[j].value("tool_call_id", ""));
    }
    if (!open.empty()) return "tool call without a result: " + *open.begin();
  }
  if (last_user.empty()) return "no user message";
  std::size_t seen = 0;
  for (auto at = all_text.find(last_user); at != std::string::npos; at = all_text.find(last_user, at + 1)) ++seen;
  if (seen != 1) return "the user's text appears " + std::to_string(seen) + " times";
  return "";
}

// Whether a request asks for a conversation title rather than a summary or a turn.
inline bool IsTitleRequest(const base::Json& body) {
  const auto& messages = body["messages"];
  return !messages.empty() && messages[0].value("role", "") == "system" &&
         ContentText(messages[0]).find("Generate a concise title") != std::string::npos;
}

class StrictEndpoint {
 public:
  struct Request {
    base::Json body;
    bool streamed = false;
    std::string fault;  // empty: accepted
  };
  using Answer = std::function<testkit::Reply(const base::Json& body)>;

  StrictEndpoint(std::string path, Answer answer)
      : answer_(std::move(answer)), server_([this, path](httplib::Server& s) {
          s.Post(path, [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
        }) {}

  std::string Url(std::string_view path) const { return server_.Url(path); }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // The streamed requests (the chat model's), in arrival order.
  std::vector<base::Json> Streamed() const {
    std::vector<base::Json> out;
    for (const auto& r : Requests()) {
      if (r.streamed) out.push_back(r.body);
    }
    return out;
  }
  std::vector<std::string> Faults() const {
    std::vector<std::string> out;
    for (const auto& r : Requests()) {
      if (!r.fault.empty()) out.push_back(r.fault);
    }
    return out;
  }

 private:
  void Serve(const httplib::Request& req, httplib::Response& res) {
    auto parsed = base::ParseJson(req.body);
    const base::Json body = parsed ? *parsed : base::Json();
    const Request r{.body = body,
                    .streamed = body.is_object() && body.value("stream", false),
                    .fault = parsed ? StrictFault(body) : "not JSON"};
    {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
    }
    if (!r.fault.empty()) {
      res.status = 400;
      res.set_content(base::Json{{"error", {{"message", r.fault}}}}.dump(), "application/json");
      return;
    }
    server_.Play(answer_(r.body), res);
  }

  const Answer answer_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  testkit::FakeServer server_;     // last: it serves from its constructor on
};

}  // namespace pelto::main::testing
