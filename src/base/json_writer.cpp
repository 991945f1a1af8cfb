#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace pelto::base {

void JsonWriter::Int(std::int64_t v) {
  Put(24, [&](char* o) {
    if (comma_) *o++ = ',';
    return std::to_chars(o, o + 22, v).ptr;
  });
  comma_ = true;
}

void JsonWriter::Uint(std::uint64_t v) {
  Put(24, [&](char* o) {
    if (comma_) *o++ = ',';
    return std::to_chars(o, o + 22, v).ptr;
  });
  comma_ = true;
}

void JsonWriter::Key(std::string_view key) {
  // Keys are nearly always identifiers: copied in one piece with their quotes and colon.
  bool plain = key.size() <= 64;
  for (std::size_t i = 0; plain && i < key.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(key[i]);
    plain = c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(escape_html_ && (c == '<' || c == '>' || c == '&'));
  }
  if (plain) {
    PlainKey(key);
    return;
  }
  if (comma_) out_ += ',';
  AppendJsonString(out_, key, escape_html_);
  out_ += ':';
  comma_ = false;
}

void JsonWriter::Double(double v) {
  if (!std::isfinite(v)) return Null();
  // Whole numbers well inside the exact range print as their integer digits, which is
  // what the general form gives them too, without its digit search. Zero is left to the
  // general form for its sign.
  if (v != 0 && std::fabs(v) < 1e15 && v == std::trunc(v)) return Int(static_cast<std::int64_t>(v));
  Separate();
  out_ += FormatJsonNumber(v);
}

void JsonWriter::Base64(std::string_view bytes) {
  Separate();
  out_ += '"';
  out_ += Base64Encode(bytes);
  out_ += '"';
}

void JsonWriter::Value(const Json& v) {
  Separate();
  DumpTo(out_, v, DumpOptions{.escape_html = escape_html_, .indent = -1});
}

}  // namespace pelto::base
