// Routes the process-wide logger into memory for the life of the object, so a test can
// check what a service logged; the previous logger returns afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"
#include "logger/text_handler.h"
#include "testkit/capture_sink.h"

namespace pelto::testkit {

class LogCapture {
 public:
  explicit LogCapture(logger::Level level = logger::Level::kDebug) : sink_(std::make_shared<CaptureSink>()) {
    logger::SetDefault(logger::Logger(std::make_shared<logger::TextHandler>(sink_, logger::HandlerOptions{.level = level})));
  }
  ~LogCapture() { logger::ResetDefault(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() { return sink_->lines(); }
  // The lines that contain `fragment`.
  std::vector<std::string> Matching(std::string_view fragment) {
    std::vector<std::string> out;
    for (auto& l : sink_->lines()) {
      if (l.find(fragment) != std::string::npos) out.push_back(l);
    }
    return out;
  }
  bool Has(std::string_view fragment) { return !Matching(fragment).empty(); }

 private:
  std::shared_ptr<CaptureSink> sink_;
};

}  // namespace pelto::testkit
