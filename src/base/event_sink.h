// Where services send named events for the page, without knowing the window shell.
#pragma once

#include <string_view>

namespace pelto::base {

// An event name and its payload as JSON text, passed on unchanged. Implementations are
// safe to call from any thread and never block on the page.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void Emit(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace pelto::base
