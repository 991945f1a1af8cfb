/*
 * Runs an httplib server on a thread of its own and answers from scripts keyed by method and path.
 * A request is matched and recorded under the mutex, then NextReply picks its reply and Play turns
 * that into a plain or a chunked response. Waits go through Pause, which watches the stop flag, so
 * the destructor can join the thread without sitting out a scripted delay.
 */
#include "testkit/fake_server.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace pelto::testkit {

namespace {

// The lone colon stands for a comment line of the event stream, which must not get a data prefix
// either.
bool IsFieldLine(std::string_view text) {
  for (std::string_view field : {"data:", "event:", "id:", "retry:", ":"})
    if (text.starts_with(field)) return true;
  return false;
}

}  // namespace

Reply Redirect(std::string location, int status) {
  return Reply{.status = status, .headers = {{"Location", std::move(location)}}, .content_type = "text/plain"};
}

Reply SseReply(const std::vector<std::string>& events, std::chrono::milliseconds gap) {
  Reply reply{.content_type = "text/event-stream"};
  for (const auto& e : events) {
    // The text one becomes "data: one", while a text such as "id: 7" stays as it is. The blank
    // line added next is what ends an event for the client.
    std::string block = (e.find('\n') != std::string::npos || IsFieldLine(e)) ? e : "data: " + e;
    block += "\n\n";
    reply.pieces.push_back(BodyPiece{.bytes = std::move(block), .delay = gap});
  }
  return reply;
}

std::string RecordedRequest::Header(const std::string& name) const {
  // httplib keeps header names case-insensitively ordered, so find() already ignores case.
  auto it = headers.find(name);
  // A missing header and an empty one both give an empty string.
  return it == headers.end() ? std::string() : it->second;
}

FakeServer::FakeServer(const std::function<void(httplib::Server&)>& routes, Options options)
    : server_(std::make_unique<httplib::Server>()), host_(std::move(options.host)) {
  // One request per connection: a kept-alive idle connection would hold the destructor
  // for the server's whole keep-alive timeout. `routes` may change it.
  server_->set_keep_alive_max_count(1);
  // httplib tries handlers in the order they were registered, so these must come before the
  // catch-all patterns below.
  if (routes) routes(*server_);

  // Scripts answer whatever the caller's own routes left unmatched.
  auto scripted = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string key = req.method + " " + req.path;
    {
      // The lock must end with this block: NextReply takes the same non-recursive mutex, and Play
      // may sleep. Recording before the reply means that a client holding its answer can already
      // find its request in Requests().
      std::lock_guard lock(mu_);
      if (!routes_.contains(key)) {
        res.status = 404;
        return;
      }
      std::string query;
      for (const auto& [k, v] : req.params) {
        if (!query.empty()) query += '&';
        query += k + "=" + v;
      }
      requests_.push_back(RecordedRequest{
          .method = req.method, .path = req.path, .query = std::move(query), .headers = req.headers, .body = req.body});
    }
    Play(NextReply(key), res);
  };
  server_->Get(".*", scripted);
  server_->Post(".*", scripted);
  server_->Put(".*", scripted);
  server_->Patch(".*", scripted);
  server_->Delete(".*", scripted);

  port_ = server_->bind_to_any_port(host_);
  // Thrown before the thread starts, so there is nothing to join.
  if (port_ <= 0) throw std::runtime_error("fake server: cannot bind " + host_);
  // The socket already listens: connections made before the thread runs wait in the backlog.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick destructor would hang.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
  // Set before the join, which waits for running handlers: those inside Pause or a stall return
  // only once they see this flag.
  stopping_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeServer::Url(std::string_view path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + std::string(path);
}

void FakeServer::Script(const std::string& method, const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mu_);
  // A new Route starts at its first reply again; requests recorded earlier stay.
  routes_[method + " " + path] = Route{.replies = std::move(replies)};
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

Reply FakeServer::NextReply(const std::string& key) {
  std::lock_guard lock(mu_);
  Route& route = routes_.at(key);
  if (route.replies.empty()) return Reply{.status = 500};
  // Two replies give the indexes 0, 1, 1 and so on. The empty check above keeps size() - 1 from
  // wrapping around.
  std::size_t i = std::min(route.next, route.replies.size() - 1);
  ++route.next;
  return route.replies[i];
}

bool FakeServer::Pause(std::chrono::milliseconds d) const {
  auto until = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping()) return false;
    // Short steps let a stop be noticed within about 5 ms, and the minimum keeps the last step
    // from running past the end.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(5), until - std::chrono::steady_clock::now()));
  }
  return !stopping();
}

void FakeServer::Play(const Reply& reply, httplib::Response& res) const {
  // httplib sends the head after the handler returns, so sleeping here holds back the status line
  // as well.
  if (reply.delay.count() > 0 && !Pause(reply.delay)) {
    res.status = 503;
    return;
  }
  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  // Without pieces, kStall and kDrop still take the chunked path, which sends nothing from `body`.
  if (reply.pieces.empty() && reply.end == BodyEnd::kComplete) {
    res.set_content(reply.body, reply.content_type);
    return;
  }
  // The reply is captured by value because httplib calls the provider after Play has returned,
  // when the caller's reply may be gone. One call writes all the pieces; without done(), returning
  // true would make httplib call it again and repeat them.
  res.set_chunked_content_provider(reply.content_type, [this, reply](size_t, httplib::DataSink& sink) {
    for (const auto& piece : reply.pieces) {
      if (piece.delay.count() > 0 && !Pause(piece.delay)) return false;
      if (!sink.write(piece.bytes.data(), piece.bytes.size())) return false;
    }
    switch (reply.end) {
      case BodyEnd::kComplete:
        sink.done();
        return true;
      case BodyEnd::kStall:
        // Nothing is written here, so a client that leaves goes unnoticed and the handler stays
        // busy until the server stops.
        while (Pause(std::chrono::milliseconds(50))) {
        }
        return false;
      case BodyEnd::kDrop:
        // Failing the provider makes the server close the socket without the last chunk.
        return false;
    }
    return false;
  });
}

}  // namespace pelto::testkit
