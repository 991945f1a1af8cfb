// ParsePartialJSON for text that arrives in pieces, at a cost per piece that does not
// grow with the text already seen.
//
// After every Append the parser answers exactly what ParsePartialJSON would answer for
// the whole text so far (state, value and error). It keeps the value as a tree that it
// extends in place: the open string grows, a finished member is added, a cut number or
// literal reads as the repair routine reads it. Text that strict JSON cannot continue
// (single quotes, comments, prose around the value, a missing comma) switches it to
// parsing the whole text again on every Append, which gives the same answers at the
// old cost; models that answer in plain or fenced JSON never take that road.
//
// Not thread-safe: one parser belongs to one stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "orvane/schema/schema.h"

namespace pelto::orvane::schema {

class PartialJsonParser {
 public:
  PartialJsonParser();
  PartialJsonParser(const PartialJsonParser&) = delete;
  PartialJsonParser& operator=(const PartialJsonParser&) = delete;

  void Append(std::string_view delta);

  // Everything appended so far.
  const std::string& Text() const { return text_; }
  ParseState State() const { return state_; }
  // The parsed value; null unless the state is "successful" or "repaired".
  const Json& Value() const;
  // Why the text did not parse, for the state "failed".
  const std::optional<base::Error>& Error() const { return error_; }
  // Grows whenever the state or value may have changed; equal versions mean an equal
  // outcome.
  std::uint64_t Version() const { return version_; }
  // True once the parser reads the whole text again on every Append.
  bool Rescanning() const { return mode_ == Mode::kRescan; }

 private:
  enum class Mode {
    kStart,        // blanks before anything
    kFenceTicks,   // the backticks that open a code fence
    kFenceInfo,    // the rest of the fence's first line
    kBodyStart,    // blanks before the value inside a fence
    kValue,        // a value must come (or, just after "[", the "]")
    kKey,          // a member key must come (or, just after "{", the "}")
    kColon,
    kAfterValue,   // "," or the closer of the open container
    kString,       // inside a key or a string value
    kNumber,
    kLiteral,
    kDone,         // the value is complete
    kFenceClosed,  // the fence closed before the value did; nothing more counts
    kRescan,
  };
  struct Frame {
    Json* node;
    bool object;
    std::unordered_map<std::string, std::size_t> keys;  // member positions, for objects
  };

  void Feed(char c);
  void FeedStructural(char c);
  void FeedString(char c);
  void FeedNumber(char c);
  void BeginValue(char c);
  Json* AddSlot(Json value);
  void EndValue();
  void AppendToString(std::string_view bytes);
  void AppendCodePoint(std::uint32_t cp);
  bool NumberMayEnd() const;
  void FlushNumber(bool final);
  void SwitchToRescan();
  void Settle();
  void FailFromReference(bool cache);

  std::string text_;
  Mode mode_ = Mode::kStart;
  bool fenced_ = false;
  int fence_ticks_ = 0;
  bool trailing_ = false;  // something other than blanks after the complete value

  Json root_;
  Json rescan_value_;
  std::vector<Frame> stack_;
  bool first_in_container_ = false;  // just after "[" or "{"
  std::string key_;

  // The string being read.
  bool string_is_key_ = false;
  Json* string_slot_ = nullptr;
  int escape_ = 0;           // 0: none; 1: after "\"; 2..5: reading \u hex digits
  std::uint32_t hex_ = 0;
  std::optional<std::uint32_t> high_surrogate_;
  bool expect_low_surrogate_ = false;
  std::string utf8_;         // an incomplete UTF-8 sequence, held back
  std::size_t utf8_need_ = 0;
  int tick_run_ = 0;         // backticks in a row at the end of the string

  // The number or literal being read.
  Json* scalar_slot_ = nullptr;
  std::string token_;
  std::string flushed_token_;
  int number_state_ = 0;
  std::string_view literal_;

  ParseState state_ = ParseState::kUndefined;
  std::optional<base::Error> error_;
  bool phase_error_cached_ = false;
  Mode error_mode_ = Mode::kStart;
  std::uint64_t version_ = 0;
};

// The objects worth handing out while a streamed JSON text grows: a parse of the text so far
// that succeeded (or was repaired), validates against the schema and differs from the object
// handed out last. Object streams of every provider hand out what this lets through.
class ObjectSnapshots {
 public:
  explicit ObjectSnapshots(const Schema& schema) : schema_(&schema) {}
  // The object to hand out for this parse, or nullptr when there is nothing new. The pointer
  // stays valid until the next call.
  const Json* Offer(ParseState state, const Json& value);
  // Whether any object was handed out.
  bool Any() const { return last_.has_value(); }

 private:
  const Schema* schema_;
  std::optional<Json> last_;
};

}  // namespace pelto::orvane::schema
