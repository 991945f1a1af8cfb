/*
 * Bytes are cut into lines, with the unfinished tail kept in line_, and each complete line goes to
 * Line, which gathers fields until a blank line emits the event. SseReader::Next feeds body pieces
 * to the parser and serves the resulting batch one event at a time, asking for more only when the
 * batch is used up. Data, event name and block_retry_ are cleared at each blank line, while
 * last_id_ and retry_ live on.
 */
#include "net/sse.h"

#include <limits>

#include <fmt/format.h>

namespace pelto::net {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::optional<std::int64_t> ParseRetry(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    // Tests before multiplying, as signed overflow is undefined. For digit 8 the bound is
    // 922337203685477579, so a prefix of 922337203685477580 is refused.
    if (n > (std::numeric_limits<std::int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

void SseParser::Feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (!started_) {
    // The byte-order mark may itself arrive in pieces.
    line_.append(bytes);
    // Holds "\xEF\xBB" until more arrives, and an empty piece changes nothing; a first byte of "d"
    // cannot start the mark and falls through.
    if (line_.size() < kBom.size() && kBom.starts_with(line_)) return;
    started_ = true;
    // The bytes move to a local because the nested Feed writes to line_. It nests once only, as
    // started_ is now set.
    std::string head = std::move(line_);
    line_.clear();
    std::string_view rest = head;
    if (rest.starts_with(kBom)) rest.remove_prefix(kBom.size());
    Feed(rest, out);
    return;
  }
  while (!bytes.empty()) {
    if (skip_lf_) {
      skip_lf_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    std::size_t end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      line_.append(bytes);
      return;
    }
    // The CR ends its line at once instead of waiting to see whether an LF follows.
    if (bytes[end] == '\r' && end + 1 == bytes.size()) skip_lf_ = true;
    std::size_t next = end + 1;
    if (bytes[end] == '\r' && next < bytes.size() && bytes[next] == '\n') ++next;
    // A line lying wholly inside this piece is parsed in place, without a copy.
    if (line_.empty()) {
      Line(bytes.substr(0, end), out);
    } else {
      line_.append(bytes.substr(0, end));
      std::string line = std::move(line_);
      line_.clear();
      Line(line, out);
    }
    bytes.remove_prefix(next);
  }
}

void SseParser::Line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) {
    if (has_data_) {
      SseEvent ev;
      if (!event_.empty()) ev.event = event_;
      ev.data = std::move(data_);
      ev.id = last_id_;
      ev.retry = block_retry_;
      out.push_back(std::move(ev));
    }
    // Runs for blocks without data too, so that their event name does not leak into the next
    // block.
    data_.clear();
    event_.clear();
    has_data_ = false;
    block_retry_.reset();
    return;
  }
  if (line.front() == ':') return;
  std::string_view field = line;
  std::string_view value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Tests the flag and not data_.empty(), so two empty data lines still give "\n".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_.assign(value);
  } else if (field == "retry") {
    if (auto ms = ParseRetry(value)) {
      retry_ = ms;
      block_retry_ = ms;
    }
  }
}

base::Result<std::optional<SseEvent>> SseReader::Next() {
  // Loops because a piece may complete no event at all.
  while (next_ >= pending_.size()) {
    pending_.clear();
    next_ = 0;
    PELTO_ASSIGN_OR_RETURN(auto piece, body_.Next());
    if (!piece) {
      parser_.Finish();
      return std::nullopt;
    }
    parser_.Feed(*piece, pending_);
    bool too_large = parser_.pending_bytes() > max_event_bytes_;
    // Completed events have left pending_bytes(), so their sizes are checked here. One that is too
    // large discards the whole batch.
    for (const SseEvent& ev : pending_) too_large = too_large || ev.data.size() > max_event_bytes_;
    if (too_large) {
      pending_.clear();
      body_.Close();
      return base::Fail(base::Error::Wrap(
          fmt::format("{}: more than {} bytes in one event", kErrSseEventTooLarge.text, max_event_bytes_),
          base::Error(kErrSseEventTooLarge)));
    }
  }
  return std::move(pending_[next_++]);
}

void SseParser::Finish() {
  line_.clear();
  skip_lf_ = false;
  data_.clear();
  event_.clear();
  has_data_ = false;
  block_retry_.reset();
}

}  // namespace pelto::net
