// Server-Sent Events: the one parser every streaming provider uses.
//
// Feed() takes the body in whatever pieces the network delivers (a line, a field, even
// a CR/LF pair may be split between two pieces) and returns the events completed so
// far, following the WHATWG event-stream rules: lines end in CRLF, LF or CR; a leading
// byte-order mark is dropped; lines starting with ":" are comments; "field: value" loses
// one space after the colon; "data" lines join with "\n"; a blank line dispatches the
// event unless it has no data; "id" persists across events (ignored when it holds NUL);
// "retry" takes ASCII digits only; unknown fields are ignored. At the end of the stream
// an event that was never closed by a blank line is dropped (Finish()).
//
// Not thread-safe: one parser per stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/http.h"

namespace pelto::net {

// An event, or an unfinished line, grew past SseReader's limit.
inline constexpr base::Sentinel kErrSseEventTooLarge{"sse: event too large"};

struct SseEvent {
  std::string event = "message";  // the "event" field, "message" when absent or empty
  std::string data;               // "data" lines joined with "\n"
  std::string id;                 // the last event id seen on the stream so far
  std::optional<std::int64_t> retry;  // a valid "retry" field of this event's block
};

class SseParser {
 public:
  // Parses `bytes` and appends every completed event to `out`.
  void Feed(std::string_view bytes, std::vector<SseEvent>& out);
  std::vector<SseEvent> Feed(std::string_view bytes) {
    std::vector<SseEvent> out;
    Feed(bytes, out);
    return out;
  }
  // Ends the stream: a pending incomplete line or event is dropped.
  void Finish();

  // The reconnection time last announced by "retry", in milliseconds.
  std::optional<std::int64_t> retry() const { return retry_; }
  // Bytes held for the event not yet complete (its data and an unfinished line): what a
  // reader bounds so that an endless line or event cannot grow without limit.
  std::size_t pending_bytes() const { return line_.size() + data_.size(); }
  const std::string& last_event_id() const { return last_id_; }

 private:
  void Line(std::string_view line, std::vector<SseEvent>& out);

  std::string line_;          // an unfinished line
  bool skip_lf_ = false;      // the last piece ended in CR: an LF starting the next is its pair
  bool started_ = false;      // past the optional byte-order mark
  std::string data_;
  std::string event_;
  bool has_data_ = false;
  std::string last_id_;
  std::optional<std::int64_t> block_retry_;
  std::optional<std::int64_t> retry_;
};

// The events of a response body, pulled one at a time: what every streaming provider
// reads. An event that grows past `max_event_bytes` (counting an unfinished line, so one
// endless line is caught too) fails with an error that Is(kErrSseEventTooLarge) and closes
// the body; nothing else bounds a stream before a reply-level cap can see it.
//
// Not thread-safe: one reader per stream.
class SseReader {
 public:
  SseReader(BodyStream body, std::size_t max_event_bytes) : body_(std::move(body)), max_event_bytes_(max_event_bytes) {}

  // The next event; nullopt at the end of the body (an event left open there is dropped).
  base::Result<std::optional<SseEvent>> Next();
  // Aborts the transfer; Next then answers nullopt.
  void Close() { body_.Close(); }
  const Response& response() const { return body_.response(); }

 private:
  BodyStream body_;
  std::size_t max_event_bytes_;
  SseParser parser_;
  std::vector<SseEvent> pending_;
  std::size_t next_ = 0;
};

}  // namespace pelto::net
