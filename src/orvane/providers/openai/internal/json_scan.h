// Whether text that grows piece by piece is one complete JSON document, at a cost per
// piece that does not grow with the text.
//
// A scanner follows the nesting and string state of what was fed; while a container is
// still open the text cannot be valid JSON, so only when the depth is back at zero does
// it run a full syntax check of the whole text. Not thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pelto::orvane::providers::openai {

class JsonCompletion {
 public:
  // Appends `piece`; true when the whole text fed so far is valid JSON.
  bool Feed(std::string_view piece);
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::int64_t depth_ = 0;
  bool in_string_ = false;
  bool escaped_ = false;
  bool broken_ = false;  // a closer without an opener: every check parses the whole text
};

}  // namespace pelto::orvane::providers::openai
