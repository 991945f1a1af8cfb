#include "mdsplitter/mdsplitter.h"

#include <fmt/format.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace pelto::mdsplitter {
namespace {

// One open heading.
struct metaRecord {
  const std::string* name;  // the metadata key, the configuration's own string
  std::size_t level;        // the marker's length
};

constexpr std::string_view kBackticks = "```";
constexpr std::string_view kTildes = "~~~";

// Occurrences of `needle` in `s`, counted without overlap.
std::size_t CountGroups(std::string_view s, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

// A line whose first byte is none of these is prose whatever follows: it can open no
// heading or fence, close no fence, and trims to itself at the front. An empty line
// (its first byte the next line break) is the same as prose here.
constexpr bool MayMatter(unsigned char c) {
  return c == '#' || c == '`' || c == '~' || c == ' ' || (c >= '\t' && c <= '\r' && c != '\n') || c >= 0x80;
}

// One past the first line break at or after `from` that ends the text or is followed by
// a line that may matter; npos when there is none. Sixteen bytes at a time where the
// machine has it: most lines are prose, and reading them one by one was the splitter's
// time.
std::size_t NextLineThatMayMatter(std::string_view text, std::size_t from) {
  const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n'), hash = _mm_set1_epi8('#'), tick = _mm_set1_epi8('`'),
                tilde = _mm_set1_epi8('~'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t'),
                four = _mm_set1_epi8(4), zero = _mm_setzero_si128();
  for (; i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i breaks = _mm_cmpeq_epi8(a, nl);
    if (_mm_movemask_epi8(breaks) == 0) continue;
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const __m128i from_tab = _mm_sub_epi8(b, tab);
    const __m128i blank = _mm_or_si128(
        _mm_andnot_si128(_mm_cmpeq_epi8(b, nl), _mm_cmpeq_epi8(_mm_min_epu8(from_tab, four), from_tab)),
        _mm_cmpeq_epi8(b, space));
    const __m128i marks = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, hash), _mm_cmpeq_epi8(b, tick)),
                                       _mm_or_si128(_mm_cmpeq_epi8(b, tilde), _mm_cmplt_epi8(b, zero)));
    const int hits = _mm_movemask_epi8(_mm_and_si128(breaks, _mm_or_si128(blank, marks)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits))) + 1;
  }
#endif
  for (; i < size; ++i) {
    if (data[i] == '\n' && (i + 1 == size || MayMatter(data[i + 1]))) return i + 1;
  }
  return std::string_view::npos;
}

}  // namespace

const std::string* OpenHeadings::Find(std::string_view key) const {
  for (std::size_t i = 0; i < size_; ++i) {
    if (*entries_[i].key == key) return &entries_[i].text;
  }
  return nullptr;
}

std::map<std::string, std::string> OpenHeadings::ToMap() const {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < size_; ++i) out.emplace(*entries_[i].key, entries_[i].text);
  return out;
}

void OpenHeadings::Set(const std::string& key, std::string_view text) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (*entries_[i].key == key) {
      entries_[i].text.assign(text);
      return;
    }
  }
  if (size_ == entries_.size()) entries_.push_back({});
  entries_[size_].key = &key;
  entries_[size_].text.assign(text);
  ++size_;
}

void OpenHeadings::Erase(const std::string& key) {
  for (std::size_t i = 0; i < size_; ++i) {
    if (*entries_[i].key == key) {
      // Order is of no matter (Find looks at all, ToMap sorts); the buffer stays.
      std::swap(entries_[i], entries_[size_ - 1]);
      --size_;
      return;
    }
  }
}

base::Result<Splitter> New(const SplitterConfig* config) {
  if (config == nullptr) return base::Fail("config cannot be nil");
  if (config->headers.empty()) return base::Fail("no headers specified");
  for (const auto& [marker, key] : config->headers) {
    if (marker.find_first_not_of('#') != std::string::npos) {
      return base::Fail(fmt::format("header can only consist of '#': {}", marker));
    }
  }
  return Splitter(&config->headers, config->trim_headers);
}

std::vector<Chunk> Splitter::SplitText(std::string_view text) const {
  std::vector<Chunk> sections;
  ForEachSection(text, [&](std::string_view content, const OpenHeadings& headings) {
    sections.push_back({.content = std::string(content), .metadata = headings.ToMap()});
  });
  return sections;
}

void Splitter::ForEachSection(std::string_view text, const SectionVisitor& visit) const {
  OpenHeadings metadata;
  std::vector<metaRecord> open;
  std::string_view fence;  // empty outside a fenced block

  // A section's lines are always consecutive lines of `text` (a trimmed heading line can
  // only be its first), so the section is the span from its first line's start to its
  // last line's end: joining them with "\n" is copying that span.
  // Markers are made of '#' only, so a heading line starts with one, unless a marker
  // is empty.
  bool any_empty_marker = false;
  for (const auto& entry : *headers_) any_empty_marker = any_empty_marker || entry.first.empty();

  std::size_t section_begin = 0, section_end = 0;
  bool section_has_lines = false;
  auto add_line = [&](std::size_t begin, std::size_t end) {
    if (!section_has_lines) section_begin = begin;
    section_end = end;
    section_has_lines = true;
  };
  auto emit = [&] {
    if (!section_has_lines) return;
    visit(text.substr(section_begin, section_end - section_begin), metadata);
    section_has_lines = false;
  };

  for (std::size_t begin = 0;;) {
    const std::size_t nl = text.find('\n', begin);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(begin, end - begin);
    const std::size_t next = end + 1;

    if (line.empty()) {
      add_line(begin, end);
    } else {
      const std::string_view stripped = base::TrimUnicodeSpaceFast(line);
      // Most lines are prose: one look at the first byte rules out a fence and a
      // heading before any comparison runs.
      const char first = stripped.empty() ? '\0' : stripped.front();
      if (fence.empty()) {
        if (first == '`' && stripped.starts_with(kBackticks) && CountGroups(stripped, kBackticks) == 1) {
          fence = kBackticks;
        } else if (first == '~' && stripped.starts_with(kTildes)) {
          fence = kTildes;
        }
      } else if (first == fence.front() && stripped.starts_with(fence)) {
        fence = {};
      }

      const std::pair<const std::string, std::string>* heading = nullptr;
      if (fence.empty() && (first == '#' || any_empty_marker)) {
        for (const auto& entry : *headers_) {
          const std::string& marker = entry.first;
          if (stripped.starts_with(marker) && (stripped.size() == marker.size() || stripped[marker.size()] == ' ')) {
            heading = &entry;
            break;
          }
        }
      }
      if (heading == nullptr) {
        add_line(begin, end);
      } else {
        const auto& [marker, key] = *heading;
        emit();
        if (!trim_headers_) add_line(begin, end);
        while (!open.empty() && open.back().level >= marker.size()) {
          metadata.Erase(*open.back().name);
          open.pop_back();
        }
        metadata.Set(key, base::TrimUnicodeSpace(stripped.substr(marker.size())));
        open.push_back({.name = &key, .level = marker.size()});
      }
    }
    if (nl == std::string_view::npos) break;
    if (!any_empty_marker) {
      // The prose lines up to the next line that may matter only lengthen the section.
      const std::size_t read = NextLineThatMayMatter(text, nl);
      if (read == std::string_view::npos) {
        add_line(next, text.size());
        break;
      }
      if (read > next) add_line(next, read - 1);
      begin = read;
      continue;
    }
    begin = next;
  }
  emit();
}

}  // namespace pelto::mdsplitter
