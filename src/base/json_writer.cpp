#include "base/json_writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace pelto::base {

void JsonWriter::Int(std::int64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
}

void JsonWriter::Uint(std::uint64_t v) {
  Separate();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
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
