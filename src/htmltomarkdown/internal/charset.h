// Deterministic character-set sniffing of an HTML body and conversion to UTF-8: a
// byte-order mark, else the Content-Type charset, else a meta declaration in the first
// 1024 bytes, else UTF-8 when those bytes are valid UTF-8, else windows-1252.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pelto::htmltomarkdown {

// The canonical name of an encoding label ("utf-8", "windows-1252", "shift_jis", ...),
// or "" for a label we do not know.
std::string CanonicalEncoding(std::string_view label);

// The encoding to decode with, from the first bytes of the body (up to 1024 are looked
// at) and the Content-Type header value. Also tells the length of a byte-order mark.
struct Sniffed {
  std::string encoding;
  std::size_t bom = 0;
};
// `whole_body`: `head` is the entire body, so a sequence cut at its end is not
// forgiven as cut by the window.
Sniffed SniffEncoding(std::string_view head, std::string_view content_type, bool whole_body = false);

// Streaming conversion to UTF-8; invalid input becomes U+FFFD.
class Utf8Decoder {
 public:
  explicit Utf8Decoder(std::string encoding);
  ~Utf8Decoder();
  Utf8Decoder(const Utf8Decoder&) = delete;
  Utf8Decoder& operator=(const Utf8Decoder&) = delete;
  // Appends the decoded form of `in` to `out` (a sequence cut at the end waits for
  // the next piece).
  void Feed(std::string_view in, std::string& out);
  void Finish(std::string& out);
  const std::string& encoding() const { return encoding_; }

 private:
  struct Impl;
  std::string encoding_;
  std::string pending_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelto::htmltomarkdown
