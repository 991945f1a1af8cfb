// A loopback stand-in for Discord webhooks, on testkit::FakeServer:
//
//   alert::testing::FakeDiscord discord;
//   auto webhook = discord.WebhookUrl();   // http://127.0.0.1:<port>/api/webhooks/<id>/<token>
//   ... discord.Posts()[0].payload["embeds"][0]["title"] ...
//
// Every POST under /api/webhooks/ is recorded (its path and parsed JSON body) and answered
// with 204 and no body, unless a switch says otherwise:
//   SetStatus(code)  answers every later request with that status;
//   Hold()/Release() keep later requests waiting, as FakeTelegram does.
// Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "testkit/fake_server.h"

namespace pelto::alert::testing {

class FakeDiscord {
 public:
  struct Post {
    std::string path{};
    std::string content_type{};
    base::Json payload{};  // null when the body was no JSON
  };

  FakeDiscord();
  ~FakeDiscord();

  // A webhook address on this server (the id and token are made up, but look real).
  std::string WebhookUrl(const std::string& id = "1234567890123456789",
                         const std::string& token = "Zx9_secret-webhook-token-AbCdEfGhIjKlMnOpQrStUvWxYz0123456789") const {
    return server_->Url("/api/webhooks/" + id + "/" + token);
  }
  std::vector<Post> Posts() const;
  void SetStatus(int status);
  void Hold();
  void Release();
  bool WaitHeld(int n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Post> posts_;  // guarded by mu_
  int status_ = 204;         // guarded by mu_
  bool hold_ = false;        // guarded by mu_
  int held_ = 0;             // guarded by mu_
  std::unique_ptr<testkit::FakeServer> server_;
};

}  // namespace pelto::alert::testing
