/*
 * Serves both fake chat services: each handler records the request, waits if holding is switched
 * on, and then answers with the current status. Handlers run on the server's threads while tests
 * use the switches and getters, so all shared state is touched under one mutex per fake. Since
 * recording comes first, a test can see a request that is still held or gets refused.
 */
#include <chrono>

#include "alert/testing/fake_discord.h"
#include "alert/testing/fake_telegram.h"

namespace pelto::alert::testing {
namespace {

// Waits while `hold` is set and the server runs; `mu` is held by `lock`.
void WaitWhileHeld(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const bool& hold,
                   int& held, const testkit::FakeServer* server) {
  if (!hold) return;
  // Counted and announced before waiting, so that WaitHeld wakes up. The wait releases the lock,
  // which lets Release and the getters in; it also wakes every 20 ms because a stopping server
  // does not notify `changed`.
  ++held;
  changed.notify_all();
  while (hold && !(server != nullptr && server->stopping())) changed.wait_for(lock, std::chrono::milliseconds(20));
  --held;
  changed.notify_all();
}

}  // namespace

FakeTelegram::FakeTelegram() {
  server_ = std::make_unique<testkit::FakeServer>([this](httplib::Server& s) {
    s.Post(R"(/bot([^/]*)/sendMessage)", [this](const httplib::Request& req, httplib::Response& res) {
      Message m{.token = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string(),
                .content_type = req.get_header_value("Content-Type"),
                .body = req.body};
      // A body that is no JSON object is still recorded, with these three fields empty.
      if (auto j = base::ParseJson(req.body); j && j->is_object()) {
        m.chat_id = j->value("chat_id", "");
        m.parse_mode = j->value("parse_mode", "");
        m.text = j->value("text", "");
      }
      std::unique_lock lock(mu_);
      messages_.push_back(std::move(m));
      WaitWhileHeld(lock, changed_, hold_, held_, server_.get());
      // Read after the wait, so a status set while a request is held applies to that request too.
      res.status = status_;
      if (status_ == 200) {
        res.set_content(R"({"ok":true,"result":{"message_id":1}})", "application/json");
      } else {
        res.set_content(R"({"ok":false,"error_code":)" + std::to_string(status_) + R"(,"description":"refused"})",
                        "application/json");
      }
    });
  });
}

FakeTelegram::~FakeTelegram() {
  // Lets held handlers go before the server is torn down, while the mutex and the condition still
  // exist.
  Release();
  server_.reset();
}

std::vector<FakeTelegram::Message> FakeTelegram::Messages() const {
  std::lock_guard lock(mu_);
  return messages_;
}
void FakeTelegram::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}
void FakeTelegram::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}
void FakeTelegram::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  changed_.notify_all();
}
int FakeTelegram::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}
bool FakeTelegram::WaitHeld(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Returns at once when enough requests are already held, and false if the limit passes first.
  return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
}

FakeDiscord::FakeDiscord() {
  server_ = std::make_unique<testkit::FakeServer>([this](httplib::Server& s) {
    // Matches any id and token; the path is recorded for the test to check.
    s.Post(R"(/api/webhooks/[\s\S]*)", [this](const httplib::Request& req, httplib::Response& res) {
      Post p{.path = req.path, .content_type = req.get_header_value("Content-Type")};
      if (auto j = base::ParseJson(req.body)) p.payload = std::move(*j);
      std::unique_lock lock(mu_);
      posts_.push_back(std::move(p));
      WaitWhileHeld(lock, changed_, hold_, held_, server_.get());
      res.status = status_;
    });
  });
}

FakeDiscord::~FakeDiscord() {
  Release();
  server_.reset();
}

std::vector<FakeDiscord::Post> FakeDiscord::Posts() const {
  std::lock_guard lock(mu_);
  return posts_;
}
void FakeDiscord::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}
void FakeDiscord::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}
void FakeDiscord::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  changed_.notify_all();
}
bool FakeDiscord::WaitHeld(int n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return held_ >= n; });
}

}  // namespace pelto::alert::testing
