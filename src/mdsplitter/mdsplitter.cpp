#include "mdsplitter/mdsplitter.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace pelto::mdsplitter {
namespace {

// One open heading.
struct metaRecord {
  std::string name;  // the metadata key
  std::size_t level;  // the marker's length
  std::string data;  // the heading text
};

constexpr std::string_view kBackticks = "```";
constexpr std::string_view kTildes = "~~~";

// Occurrences of `needle` in `s`, counted without overlap.
std::size_t CountGroups(std::string_view s, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

base::Result<Splitter> New(const SplitterConfig* config) {
  if (config == nullptr) return base::Fail("config cannot be nil");
  if (config->Headers.empty()) return base::Fail("no headers specified");
  for (const auto& [marker, key] : config->Headers) {
    if (marker.find_first_not_of('#') != std::string::npos) {
      return base::Fail(fmt::format("header can only consist of '#': {}", marker));
    }
  }
  return Splitter(&config->Headers, config->TrimHeaders);
}

std::vector<Chunk> Splitter::SplitText(std::string_view text) const {
  std::vector<Chunk> sections;
  ForEachSection(text, [&](std::string_view content, const std::map<std::string, std::string>& metadata) {
    sections.push_back({.Content = std::string(content), .Metadata = metadata});
  });
  return sections;
}

void Splitter::ForEachSection(std::string_view text, const SectionVisitor& visit) const {
  std::map<std::string, std::string> metadata;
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
        if (!trimHeaders_) add_line(begin, end);
        while (!open.empty() && open.back().level >= marker.size()) {
          metadata.erase(open.back().name);
          open.pop_back();
        }
        std::string data(base::TrimUnicodeSpace(stripped.substr(marker.size())));
        metadata[key] = data;
        open.push_back({.name = key, .level = marker.size(), .data = std::move(data)});
      }
    }
    if (nl == std::string_view::npos) break;
    begin = next;
  }
  emit();
}

}  // namespace pelto::mdsplitter
