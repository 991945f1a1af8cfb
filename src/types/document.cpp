/*
 * Keeps metadata as a vector of key and value pairs sorted by key, shared between copies until one
 * of them is changed, and converts metadata and times to and from JSON. Metadata made from plain
 * text stays packed in one buffer until Entries() first builds the pairs. Reads go through
 * Entries() and changes through Own(), which first makes the body unshared and marks the object
 * exclusive, so that later copies duplicate the body instead of sharing it. Lookups are binary
 * searches, so whatever fills the entries must leave them sorted and without repeated keys.
 */
#include "types/document.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <ctime>

#include <fmt/format.h>

namespace pelto::types {
namespace {

// Stands for a time that is not set, in both directions: it is written for one and read back as
// one.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm), so
// that parsing needs neither the time zone database nor timegm's range.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so the leap day falls at the end. 1970-01-01 becomes year 1969 with
  // era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 gives day 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

// The entries, or (packed) the text they are made from on the first read.
struct Metadata::Body {
  std::vector<value_type> entries;  // by key; mutable only while the body is unshared
  // Keys and values back to back: in the body itself when they fit (a chunk's four do,
  // but for long headings), so that packed metadata costs one allocation.
  std::array<char, 128> small{};
  std::string large;
  const char* packed() const { return large.empty() ? small.data() : large.data(); }
  // Sizes in pairs: the key of entry i at 2 * i, its value at 2 * i + 1.
  std::array<std::uint32_t, 2 * kMaxPacked> lengths{};
  std::size_t packed_count = 0;
  // Set before the body can be shared and not cleared after unpacking, so readers may test it
  // without a lock; call_once alone decides whether the work is still to do.
  bool lazy = false;
  std::once_flag made;
};

namespace {

// Orders by key and keeps the first of equal keys.
void SortUnique(std::vector<Metadata::value_type>& entries) {
  // The sort must be stable: std::unique keeps the first of a run, which is the first one given
  // only if equal keys keep their order.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  entries.erase(std::unique(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
                entries.end());
}

const std::vector<Metadata::value_type>& NoEntries() {
  // Static, so that Entries() can return a reference even for metadata without a body.
  static const std::vector<Metadata::value_type> none;
  return none;
}

}  // namespace

Metadata::Metadata(std::initializer_list<value_type> entries) {
  if (entries.size() == 0) return;
  body_ = std::make_shared<Body>();
  body_->entries.assign(entries.begin(), entries.end());
  SortUnique(body_->entries);
}

Metadata Metadata::OfText(std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
  Metadata m;
  if (entries.size() == 0) return m;
  m.body_ = std::make_shared<Body>();
  Body& b = *m.body_;
  // The lengths array has room for kMaxPacked pairs; longer lists are built at once and never
  // marked lazy.
  if (entries.size() > kMaxPacked) {
    for (const auto& [k, v] : entries) b.entries.emplace_back(std::string(k), base::Json(std::string(v)));
    SortUnique(b.entries);
    return m;
  }
  // Sorted as views (a handful of entries: insertion order), then packed once.
  std::array<std::pair<std::string_view, std::string_view>, kMaxPacked> order;
  std::size_t n = 0, bytes = 0;
  for (const auto& e : entries) {
    // Insertion from the right. With a and c placed, a second a moves c to slot 2 and stops at
    // slot 1; it then finds its equal in slot 0, and the loop below moves c back.
    std::size_t at = n;
    while (at > 0 && e.first < order[at - 1].first) {
      order[at] = order[at - 1];
      --at;
    }
    if (at > 0 && order[at - 1].first == e.first) {
      // An equal key already placed came first in the list: it stays, this one goes.
      for (std::size_t k = at; k < n; ++k) order[k] = order[k + 1];
      continue;
    }
    order[at] = e;
    ++n;
    bytes += e.first.size() + e.second.size();
  }
  char* out = b.small.data();
  // Up to 128 bytes stay in the body and 129 go to the string. packed() tells the two apart by
  // whether large is empty.
  if (bytes > b.small.size()) {
    b.large.resize(bytes);
    out = b.large.data();
  }
  for (std::size_t i = 0; i < n; ++i) {
    out = std::copy(order[i].first.begin(), order[i].first.end(), out);
    out = std::copy(order[i].second.begin(), order[i].second.end(), out);
    b.lengths[2 * i] = static_cast<std::uint32_t>(order[i].first.size());
    b.lengths[2 * i + 1] = static_cast<std::uint32_t>(order[i].second.size());
  }
  b.packed_count = n;
  b.lazy = true;
  return m;
}

Metadata::Metadata(const Metadata& other) {
  if (!other.body_) return;
  // An exclusive object may have handed out a reference into its entries. Sharing the body would
  // let a write through that reference show up in the copy, so the entries are duplicated.
  if (!other.exclusive_) {
    body_ = other.body_;
    return;
  }
  body_ = std::make_shared<Body>();
  body_->entries = other.Entries();
}

Metadata& Metadata::operator=(const Metadata& other) {
  if (this != &other) *this = Metadata(other);
  return *this;
}

// References handed out earlier point into the body, so the exclusive mark travels with it and the
// source is left empty and unmarked.
Metadata::Metadata(Metadata&& other) noexcept
    : body_(std::move(other.body_)), exclusive_(std::exchange(other.exclusive_, false)) {}

Metadata& Metadata::operator=(Metadata&& other) noexcept {
  body_ = std::move(other.body_);
  exclusive_ = std::exchange(other.exclusive_, false);
  return *this;
}

Metadata::~Metadata() = default;

const std::vector<Metadata::value_type>& Metadata::Entries() const {
  if (!body_) return NoEntries();
  Body& b = *body_;
  if (b.lazy) {
    // Copies that share this body may make their first read on different threads; one of them
    // unpacks while the others wait. Later calls skip this, so changes made through Own() are not
    // overwritten.
    std::call_once(b.made, [&b] {
      b.entries.reserve(b.packed_count);
      const char* at = b.packed();
      for (std::size_t i = 0; i < b.packed_count; ++i) {
        const std::size_t k = b.lengths[2 * i], v = b.lengths[2 * i + 1];
        b.entries.emplace_back(std::string(at, k), base::Json(std::string(at + k, v)));
        at += k + v;
      }
    });
  }
  return b.entries;
}

std::vector<Metadata::value_type>& Metadata::Own() {
  if (!body_) {
    body_ = std::make_shared<Body>();
  } else if (body_.use_count() > 1) {
    auto own = std::make_shared<Body>();
    // Entries() unpacks the shared body if need be, and the other holders keep it unchanged.
    own->entries = Entries();
    body_ = std::move(own);
  } else {
    Entries();  // a packed body is made now; it is ours alone
  }
  // From here on a caller may hold a reference into the entries, so copies must not share this
  // body.
  exclusive_ = true;
  return body_->entries;
}

Metadata::const_iterator Metadata::find(std::string_view key) const {
  const auto& e = Entries();
  const auto it = std::lower_bound(e.begin(), e.end(), key, [](const value_type& a, std::string_view k) { return a.first < k; });
  // The lower bound is the first key not less than the one sought, so equality still has to be
  // checked.
  return it != e.end() && it->first == key ? &*it : end();
}

const base::Json& Metadata::at(std::string_view key) const {
  const auto it = find(key);
  if (it == end()) throw std::out_of_range("types::Metadata::at: no key " + std::string(key));
  return it->second;
}

base::Json& Metadata::operator[](std::string_view key) {
  auto& e = Own();
  auto it = std::lower_bound(e.begin(), e.end(), key, [](const value_type& a, std::string_view k) { return a.first < k; });
  // A missing key gets a default value at its sorted place. The reference returned points into the
  // vector, and a later insertion or erasure may invalidate it.
  if (it == e.end() || it->first != key) it = e.emplace(it, std::string(key), base::Json());
  return it->second;
}

Metadata::size_type Metadata::erase(std::string_view key) {
  // Checked before Own(), so that a miss neither duplicates a shared body nor marks the object
  // exclusive.
  if (!contains(key)) return 0;
  auto& e = Own();
  e.erase(std::lower_bound(e.begin(), e.end(), key, [](const value_type& a, std::string_view k) { return a.first < k; }));
  return 1;
}

void Metadata::clear() {
  // Drops this object's hold alone; copies that share the body keep their entries.
  body_.reset();
  exclusive_ = false;
}

base::Json PeltoToJson(const Metadata& m) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : m) obj[k] = v;
  return obj;
}

base::Status PeltoFromJson(const base::Json& j, Metadata& out, std::string_view path) {
  if (!j.is_object()) return base::Fail(base::JsonTypeError(j, path, "object"));
  Metadata m;
  if (!j.empty()) {
    auto& e = m.Own();
    e.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) e.emplace_back(it.key(), it.value());
    SortUnique(e);
  }
  // No reference from Own() outlives this function, so copies may share the body again. The output
  // is assigned last and stays untouched when the type is wrong.
  m.exclusive_ = false;
  out = std::move(m);
  return base::Ok();
}

base::Json PeltoToJson(const Time& t) {
  if (!t.set) return std::string(kZeroTime);
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.at.time_since_epoch()).count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so times before 1970 need a borrow: -500000000 ns gives 0 s
  // and a negative fraction, which becomes -1 s and 500000000, written as 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nanoseconds without trailing zeros, as RFC 3339 readers expect the shortest form.
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  out += 'Z';
  return out;
}

base::Status PeltoFromJson(const base::Json& j, Time& out, std::string_view path) {
  if (j.is_null()) {
    out = {};
    return base::Ok();
  }
  if (!j.is_string()) return base::Fail(base::JsonTypeError(j, path, "time"));
  const std::string& s = j.get_ref<const std::string&>();
  if (s == kZeroTime) {
    out = {};
    return base::Ok();
  }
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0, used = 0;
  // %n stores the characters consumed and is not counted among the six fields. Requiring 19
  // rejects short fields: "1-1-1T1:1:1" fills all six but uses 11.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &y, &mo, &d, &h, &mi, &sec, &used) != 6 || used != 19) {
    return base::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s));
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    int digits = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      // Digits past the ninth are read but dropped, and fewer are scaled up: ".5" gives 5, then
      // eight multiplications make 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }
  std::int64_t offset = 0;
  // The length test comes before s[i + 3] is read, so a cut-off offset is not indexed past its
  // end.
  if (i < s.size() && (s[i] == '+' || s[i] == '-') && i + 6 == s.size() && s[i + 3] == ':') {
    const int oh = (s[i + 1] - '0') * 10 + (s[i + 2] - '0');
    const int om = (s[i + 4] - '0') * 10 + (s[i + 5] - '0');
    offset = (s[i] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
  } else if (!(i + 1 == s.size() && (s[i] == 'Z' || s[i] == 'z'))) {
    return base::Fail(fmt::format("parsing time \"{}\": not RFC 3339", s));
  }
  // The offset is subtracted to reach UTC: 12:00:00+02:00 has an offset of 7200 and becomes
  // 10:00:00Z.
  const std::int64_t secs = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 +
                            mi * 60 + sec - offset;
  out = Time::From(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos))));
  return base::Ok();
}

std::int64_t LineCount(std::string_view text) {
  // Counts newlines plus one: empty text has 1 line, and "a\n" has 2.
  std::int64_t n = 1;
  for (char c : text) n += c == '\n';
  return n;
}

}  // namespace pelto::types
