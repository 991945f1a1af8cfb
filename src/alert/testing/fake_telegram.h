// A loopback stand-in for the Telegram Bot API's sendMessage method, on testkit::FakeServer:
//
//   alert::testing::FakeTelegram telegram;
//   auto client = alert::TelegramAlert::New(telegram.BaseUrl(), "123:abc", "chat", "", opts);
//   ... telegram.Messages()[0].text ...
//
// POST /bot<token>/sendMessage with a JSON body {"chat_id", "parse_mode", "text"} is
// recorded and answered with {"ok": true, ...} and status 200, unless a switch says
// otherwise:
//   SetStatus(code)  answers every later request with that status (Bot API error body);
//   Hold()           keeps every later request waiting, unanswered, until Release() or
//                    the server stops (a send in flight that only its context can end);
// Held() counts the requests waiting now. Thread-safe.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/fake_server.h"

namespace pelto::alert::testing {

class FakeTelegram {
 public:
  struct Message {
    std::string token{};         // from the path
    std::string content_type{};
    std::string chat_id{};
    std::string parse_mode{};
    std::string text{};
    std::string body{};          // as sent
  };

  FakeTelegram();
  ~FakeTelegram();

  std::string BaseUrl() const { return server_->Url(); }
  std::vector<Message> Messages() const;
  void SetStatus(int status);
  void Hold();
  void Release();
  int Held() const;
  // Waits until `n` requests are held (or the limit passes); true when they are.
  bool WaitHeld(int n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Message> messages_;  // guarded by mu_
  int status_ = 200;               // guarded by mu_
  bool hold_ = false;              // guarded by mu_
  int held_ = 0;                   // guarded by mu_
  std::unique_ptr<testkit::FakeServer> server_;  // last: stopped before the state goes
};

}  // namespace pelto::alert::testing
