// A log sink that keeps the lines a handler writes, for tests that check what was logged.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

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

}  // namespace pelto::testkit
