/*
 * Turns the text form of a column value into a JSON value, choosing the conversion by PostgreSQL
 * type id or MySQL kind. Both entry points share the helpers for integers, floats, dates and
 * embedded JSON. A text that does not parse as a number or JSON is kept as a string, so the value
 * is not lost. PostgreSQL arrays are parsed recursively, and each element goes back through the
 * scalar conversion.
 */
#include <libpq-fe.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "orvane/tools/builtin/sql/internal/values.h"

namespace pelto::orvane::tools::builtin::sql {
namespace {

// Type object ids of the PostgreSQL catalogue; they are fixed across server versions.
enum : unsigned {
  kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kOid = 26, kJson = 114, kFloat4 = 700,
  kFloat8 = 701, kDate = 1082, kTimestamp = 1114, kTimestampTz = 1184, kNumeric = 1700, kJsonb = 3802,
};

// Array types and their elements. Arrays of other types keep their text form.
unsigned ElementOf(unsigned array_oid) {
  // The element types returned here are never arrays themselves, so converting an element cannot
  // start a second array parse. Zero means that the type is not a known array.
  switch (array_oid) {
    case 1000: return kBool;
    case 1001: return kBytea;
    case 1005: return kInt2;
    case 1007: return kInt4;
    case 1016: return kInt8;
    case 1028: return kOid;
    case 1021: return kFloat4;
    case 1022: return kFloat8;
    case 1231: return kNumeric;
    case 199: return kJson;
    case 3807: return kJsonb;
    case 1182: return kDate;
    case 1115: return kTimestamp;
    case 1185: return kTimestampTz;
    case 1009:   // text
    case 1015:   // varchar
    case 1014:   // char
    case 1002:   // "char"
    case 1003:   // name
    case 2951:   // uuid
      return 25;  // text
    default: return 0;
  }
}

base::Json Integer(std::string_view t) {
  std::int64_t v = 0;
  // The whole text has to be consumed, so "12a" is not read as 12. A value above the signed range,
  // such as 18446744073709551615, fails here and is read as unsigned below.
  if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v); ec == std::errc() && p == t.data() + t.size()) {
    return v;
  }
  std::uint64_t u = 0;
  if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), u); ec == std::errc() && p == t.data() + t.size()) {
    return u;
  }
  return std::string(t);
}

base::Json Float(std::string_view t) {
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A number too large for a double, such as 1e999, also ends up here and keeps its text.
  if (ec != std::errc() || p != t.data() + t.size()) return std::string(t);
  // JSON has no form for these; null keeps the rest of the answer.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

base::Json EmbeddedJson(std::string_view t) {
  auto parsed = base::ParseJson(t);
  if (!parsed) return std::string(t);
  return std::move(*parsed);
}

// "2024-01-02 03:04:05.5+01" -> "2024-01-02T03:04:05.5+01:00": the server's ISO form
// with the separator and offset of RFC 3339. Other texts (infinity, BC dates) stay.
std::string IsoDateTime(std::string_view t, bool with_zone) {
  std::string out(t);
  // 19 is the length of "2024-01-02 03:04:05", and index 10 is the space between date and time.
  if (out.size() < 19 || out[10] != ' ' || out.ends_with("BC")) return out;
  out[10] = 'T';
  if (with_zone) {
    const std::size_t sign = out.find_last_of("+-");
    // Without an offset, the last sign found is the date's hyphen at index 7, hence the test for a
    // position past 18. In the example above the sign is at 21 of 24 characters, leaving 3, so the
    // minutes are added. "+05:30" leaves 6 and stays as it is.
    if (sign != std::string::npos && sign > 18 && out.size() - sign == 3) out += ":00";
  }
  return out;
}

base::Json Bytea(std::string_view t) {
  // libpq needs a terminated string, which a view does not guarantee.
  std::string text(t);
  std::size_t n = 0;
  unsigned char* raw = PQunescapeBytea(reinterpret_cast<const unsigned char*>(text.c_str()), &n);
  if (raw == nullptr) return text;
  // Built with the length because the bytes may contain zeros. The copy has to be made before
  // libpq's buffer is freed.
  std::string bytes(reinterpret_cast<const char*>(raw), n);
  PQfreemem(raw);
  return bytes;
}

// PostgreSQL's array text: {1,2,NULL}, {"a b","c\"d"}, {{1,2},{3,4}}, with an optional
// "[lo:hi]=" bounds prefix.
base::Json ParseArray(std::string_view s, std::size_t& i, unsigned elem) {
  // The caller's position i is shared through the recursion: it enters at '{' and leaves just past
  // the matching '}'. In {{1,2},{3,4}} the first inner call stops at the comma between the two
  // inner arrays. Text that ends early yields the elements read so far.
  base::Json out = base::Json::array();
  if (i >= s.size() || s[i] != '{') return out;
  ++i;
  while (i < s.size() && s[i] != '}') {
    if (s[i] == '{') {
      out.push_back(ParseArray(s, i, elem));
    } else if (s[i] == '"') {
      std::string item;
      for (++i; i < s.size() && s[i] != '"'; ++i) {
        // Skips the backslash and takes the next character literally, so an escaped quote does not
        // end the item.
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        item += s[i];
      }
      ++i;
      // A quoted item is not checked for NULL, so "NULL" in quotes stays a value.
      out.push_back(PostgresValue(elem, item));
    } else {
      const std::size_t b = i;
      while (i < s.size() && s[i] != ',' && s[i] != '}') ++i;
      const std::string_view item = s.substr(b, i - b);
      if (item.size() == 4 && (item == "NULL" || item == "null")) {
        out.push_back(nullptr);
      } else {
        out.push_back(PostgresValue(elem, item));
      }
    }
    if (i < s.size() && s[i] == ',') ++i;
  }
  ++i;
  return out;
}

}  // namespace

base::Json PostgresValue(unsigned type_oid, std::string_view text) {
  switch (type_oid) {
    case kBool: return text == "t";
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: return Integer(text);
    case kFloat4:
    case kFloat8: return Float(text);
    case kJson:
    // Dates and numerics have no case here and fall through to plain text, which keeps every digit
    // of a numeric.
    case kJsonb: return EmbeddedJson(text);
    case kBytea: return Bytea(text);
    case kTimestamp: return IsoDateTime(text, false);
    case kTimestampTz: return IsoDateTime(text, true);
    default: break;
  }
  if (const unsigned elem = ElementOf(type_oid); elem != 0) {
    std::size_t i = 0;
    if (!text.empty() && text[0] == '[') {
      // For "[0:1]={5,6}" the '=' is at 5, so parsing starts at 6. The bounds are dropped, and a
      // prefix without '=' gives an empty array.
      i = text.find('=');
      i = i == std::string_view::npos ? text.size() : i + 1;
    }
    return ParseArray(text, i, elem);
  }
  return std::string(text);
}

base::Json MySQLValue(MySQLKind kind, std::string_view text) {
  switch (kind) {
    case MySQLKind::kSigned:
    case MySQLKind::kUnsigned: return Integer(text);
    case MySQLKind::kFloat: return Float(text);
    case MySQLKind::kBit: {
      // Bits come as big-endian bytes.
      std::uint64_t v = 0;
      // The bytes 0x01 0x02 give 1, then 1 * 256 + 2 = 258. Reading them as unsigned char keeps a
      // byte such as 0xFF from being sign-extended.
      for (unsigned char c : text) v = (v << 8) | c;
      return v;
    }
    case MySQLKind::kDateTime: return IsoDateTime(text, false);
    case MySQLKind::kJson: return EmbeddedJson(text);
    // Decimals stay text because a double could round their digits.
    case MySQLKind::kDecimal:
    case MySQLKind::kDate:
    case MySQLKind::kText: break;
  }
  return std::string(text);
}

}  // namespace pelto::orvane::tools::builtin::sql
