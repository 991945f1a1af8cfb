// What tests use to see what was logged: a sink that keeps the lines a handler writes,
// and a capture that makes the default logger keep its records for one scope.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "logger/text_handler.h"

namespace pelto::testkit {

class CaptureSink final : public logger::Sink {
 public:
  base::Status Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
    return base::Ok();
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string last() {
    std::lock_guard lock(mu_);
    return lines_.empty() ? std::string() : lines_.back();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// While it lives, every record of the default logger (plain lines included, as info
// records) is kept here instead of being written; the default logger is reset after.
// Records from threads that outlive the capture go to the restored logger.
class LogCapture {
 public:
  LogCapture() : records_(std::make_shared<Records>()) {
    logger::SetDefault(logger::Logger(std::make_shared<Handler>(records_, std::string())));
  }
  ~LogCapture() { logger::ResetDefault(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The messages, in the order they were logged.
  std::vector<std::string> messages() const {
    std::lock_guard lock(records_->mu);
    std::vector<std::string> out;
    for (const auto& r : records_->list) out.push_back(r.message);
    return out;
  }
  // "message k=v k2=v2" per record, values quoted as the text handler does.
  std::vector<std::string> lines() const {
    std::lock_guard lock(records_->mu);
    std::vector<std::string> out;
    for (const auto& r : records_->list) {
      std::string line = r.message + r.preformatted;
      for (const auto& a : r.attrs) logger::AppendAttr(line, r.prefix, a);
      out.push_back(std::move(line));
    }
    return out;
  }
  std::vector<logger::Level> levels() const {
    std::lock_guard lock(records_->mu);
    std::vector<logger::Level> out;
    for (const auto& r : records_->list) out.push_back(r.level);
    return out;
  }
  // Waits until a record with this message arrives or `limit` passes; true when it did.
  bool WaitFor(std::string_view message, base::Duration limit) const {
    std::unique_lock lock(records_->mu);
    return records_->arrived.wait_for(lock, limit, [&] {
      for (const auto& r : records_->list) {
        if (r.message == message) return true;
      }
      return false;
    });
  }
  // The capturing handler, for set-ups that install a logger of their own over it.
  std::shared_ptr<logger::Handler> handler() const { return std::make_shared<Handler>(records_, std::string()); }
  void Clear() {
    std::lock_guard lock(records_->mu);
    records_->list.clear();
  }

 private:
  struct Kept {
    logger::Level level;
    std::string message;
    std::vector<logger::Attr> attrs;
    std::string preformatted;
    std::string prefix;
  };
  struct Records {
    mutable std::mutex mu;
    std::condition_variable arrived;
    std::vector<Kept> list;
  };

  class Handler final : public logger::Handler {
   public:
    Handler(std::shared_ptr<Records> records, std::string prefix, std::string preformatted = {})
        : records_(std::move(records)), prefix_(std::move(prefix)), preformatted_(std::move(preformatted)) {}
    bool Enabled(const base::Ctx&, logger::Level) const override { return true; }
    base::Status Handle(const base::Ctx&, const logger::Record& record) override {
      std::lock_guard lock(records_->mu);
      records_->list.push_back({.level = record.level,
                                .message = record.message,
                                .attrs = record.attrs,
                                .preformatted = preformatted_,
                                .prefix = prefix_});
      records_->arrived.notify_all();
      return base::Ok();
    }
    std::shared_ptr<logger::Handler> WithAttrs(std::vector<logger::Attr> attrs) const override {
      std::string pre = preformatted_;
      for (const auto& a : attrs) logger::AppendAttr(pre, prefix_, a);
      return std::make_shared<Handler>(records_, prefix_, std::move(pre));
    }
    std::shared_ptr<logger::Handler> WithGroup(std::string name) const override {
      return std::make_shared<Handler>(records_, name.empty() ? prefix_ : prefix_ + name + ".", preformatted_);
    }

   private:
    std::shared_ptr<Records> records_;
    std::string prefix_;
    std::string preformatted_;
  };

  std::shared_ptr<Records> records_;
};

}  // namespace pelto::testkit
