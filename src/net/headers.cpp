/*
 * Implements the header list, the status text of a response, and the checks a request passes
 * before it is sent. Headers keeps fields in insertion order in a vector, and lookups scan it
 * comparing names without regard to ASCII case. CheckRequest() applies the token and value rules
 * to the parts that end up in the request head.
 */
#include "net/internal/headers.h"

#include <string_view>

#include "base/text.h"

namespace pelto::net {

void Headers::Add(std::string name, std::string value) {
  fields_.push_back(Field{.name = std::move(name), .value = std::move(value)});
}

void Headers::Set(std::string name, std::string value) {
  // Has to come before the move, which gives up the name. The new field lands at the end of the
  // list, not in the old one's place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldAscii(f.name, name); });
}

std::optional<std::string> Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) return f.value;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (base::EqualFoldAscii(f.name, name)) out.push_back(f.value);
  }
  return out;
}

std::string Response::StatusText() const {
  // HTTP/2 carries no reason phrase, and an HTTP/1 server may leave it out.
  std::string_view phrase = reason.empty() ? base::HttpStatusText(status) : std::string_view(reason);
  std::string text = std::to_string(status);
  // Without a phrase the text is the bare number, with no trailing space.
  if (!phrase.empty()) {
    text += ' ';
    text += phrase;
  }
  return text;
}

namespace internal {
namespace {

// RFC 9110 token characters: methods and header names.
bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // As unsigned, bytes from 0x80 up fall under the upper limit below, whether or not char is
    // signed.
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(c) != std::string_view::npos) return false;
  }
  return true;
}

// Values must not be able to start a new header line or request.
bool IsFieldValue(std::string_view s) {
  // The explicit length 3 is needed: built from the literal alone, the view would end before the
  // NUL and not search for it.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Status CheckRequest(const Request& r) {
  if (!IsToken(r.method)) return base::Fail(fmt::format("net/http: invalid method \"{}\"", r.method));
  for (const auto& f : r.headers) {
    if (!IsToken(f.name)) return base::Fail(fmt::format("net/http: invalid header field name \"{}\"", f.name));
    if (!IsFieldValue(f.value)) {
      // Names the field but leaves the value out of the error text.
      return base::Fail(fmt::format("net/http: invalid header field value for \"{}\"", f.name));
    }
  }
  if (!IsFieldValue(r.user_agent)) return base::Fail("net/http: invalid User-Agent");
  return base::Ok();
}

bool IsRedirectStatus(int status) {
  // 300 and 304 are 3xx codes too, but do not count here.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace internal
}  // namespace pelto::net
