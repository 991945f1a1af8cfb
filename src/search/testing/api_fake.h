// A loopback stand-in for one search API: answers GETs of one path with scripted replies
// (the last one repeats) and keeps each request's raw target and headers, so tests can
// compare query strings byte for byte.
//
// Replies go out as scripted: the server would otherwise gzip a JSON body on its own when
// the client accepts gzip, so JSON is labelled with a charset, which it leaves alone.
// (It still compresses "text/..." bodies for such clients.)
#pragma once

#include <zlib.h>

#include <mutex>
#include <string>
#include <vector>

#include "testkit/fake_server.h"

namespace pelto::search::testing {

struct SeenRequest {
  std::string target;  // path and query as sent
  httplib::Headers headers;

  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.find(name) != headers.end(); }
};

class ApiFake {
 public:
  explicit ApiFake(const std::string& path, testkit::FakeServer::Options options = {})
      : server_(
            [this, path](httplib::Server& s) {
              s.Get(path, [this](const httplib::Request& req, httplib::Response& res) {
                testkit::Reply reply;
                {
                  std::lock_guard lock(mu_);
                  seen_.push_back(SeenRequest{.target = req.target, .headers = req.headers});
                  if (replies_.empty()) {
                    reply = testkit::Reply{.status = 404};
                  } else {
                    reply = replies_[std::min(next_, replies_.size() - 1)];
                    ++next_;
                  }
                  if (reply.content_type == "application/json") reply.content_type += "; charset=utf-8";
                }
                server_.Play(reply, res);
              });
            },
            std::move(options)) {}

  void Answer(std::vector<testkit::Reply> replies) {
    std::lock_guard lock(mu_);
    replies_ = std::move(replies);
    next_ = 0;
  }
  std::vector<SeenRequest> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Forget() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }
  std::string Origin() const { return server_.Url(); }

 private:
  mutable std::mutex mu_;
  std::vector<testkit::Reply> replies_;  // guarded by mu_
  std::size_t next_ = 0;                 // guarded by mu_
  std::vector<SeenRequest> seen_;        // guarded by mu_
  testkit::FakeServer server_;           // last: stopped before the state its handler uses
};

// A JSON reply.
inline testkit::Reply Json(std::string body, int status = 200) {
  return testkit::Reply{.status = status, .body = std::move(body)};
}

inline std::string Gzip(std::string_view data) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace pelto::search::testing
