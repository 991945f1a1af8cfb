// Cuts Markdown into sections at the headings whose markers a configuration names,
// carrying the text of the enclosing headings as metadata.
//
// A heading is a line whose trimmed text begins with a configured marker (made of "#"
// only) followed by a space or the end of the line. Lines inside fenced blocks (``` or
// ~~~) are never headings.
//
// A Splitter reads its configuration's map while it splits and keeps no other state, so
// one may split on several threads at once; the configuration must outlive it.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pelto::mdsplitter {

struct SplitterConfig {
  // Heading marker ("##") to the metadata key its text is stored under ("h2").
  std::map<std::string, std::string> headers{};
  // Leaves heading lines out of the sections.
  bool trim_headers = false;
};

struct Chunk {
  std::string content{};
  std::map<std::string, std::string> metadata{};  // metadata key to heading text
  bool operator==(const Chunk&) const = default;
};

// The headings open where a section starts: metadata key to heading text, as a Chunk's
// metadata holds them. Kept as a few entries whose buffers the splitter reuses from
// heading to heading, not as a map rebuilt per heading.
class OpenHeadings {
 public:
  // The text under `key`; nullptr when no heading of that key is open.
  const std::string* Find(std::string_view key) const;
  std::map<std::string, std::string> ToMap() const;

 private:
  friend class Splitter;
  void Set(const std::string& key, std::string_view text);
  void Erase(const std::string& key);

  struct Entry {
    const std::string* key;  // the configuration's own string
    std::string text;
  };
  std::vector<Entry> entries_;  // those from size_ on are kept for their buffers
  std::size_t size_ = 0;
};

class Splitter {
 public:
  // The sections of `text` in order: each runs from a heading (or the start) to the line
  // before the next heading, its lines joined with "\n". A section of blank lines is
  // kept, as is an empty one.
  std::vector<Chunk> SplitText(std::string_view text) const;

  // The same sections handed to `visit` one at a time, as a view into `text` with the
  // headings open there, neither copied: for callers that build their own records. The
  // views are valid while `text` is; the headings only during the call.
  using SectionVisitor = std::function<void(std::string_view content, const OpenHeadings& headings)>;
  void ForEachSection(std::string_view text, const SectionVisitor& visit) const;

 private:
  friend base::Result<Splitter> New(const SplitterConfig* config);
  Splitter(const std::map<std::string, std::string>* headers, bool trim_headers)
      : headers_(headers), trim_headers_(trim_headers) {}

  const std::map<std::string, std::string>* headers_;  // the configuration's own map
  bool trim_headers_;
};

// Fails with "config cannot be nil", "no headers specified" or "header can only consist
// of '#': <marker>".
base::Result<Splitter> New(const SplitterConfig* config);

}  // namespace pelto::mdsplitter
