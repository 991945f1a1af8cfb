// Test support: a Sink that keeps the lines a handler writes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace pelto::logger {

class CaptureSink final : public Sink {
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

}  // namespace pelto::logger
