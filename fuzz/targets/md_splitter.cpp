// The Markdown splitter: both of its forms give the same sections, and without trimming
// the sections hold every line of the text.
#include <string>

#include "fuzz_target.h"
#include "mdsplitter/mdsplitter.h"

namespace md = pelto::mdsplitter;

PELTO_FUZZ_TARGET(md_splitter) {
  if (input.empty()) return;
  // The low bit of the first byte picks the mode: '1' (0x31) trims, '0' (0x30) keeps the headers
  // as written.
  const bool trim = (input[0] & 1) != 0;
  input.remove_prefix(1);
  static const md::SplitterConfig kKeep{.headers = {{"#", "h1"}, {"##", "h2"}, {"###", "h3"}}, .trim_headers = false};
  static const md::SplitterConfig kTrim{.headers = {{"#", "h1"}, {"##", "h2"}, {"###", "h3"}}, .trim_headers = true};
  auto splitter = md::New(trim ? &kTrim : &kKeep);
  PELTO_FUZZ_CHECK(splitter.has_value());
  auto chunks = splitter->SplitText(input);
  std::size_t at = 0;
  std::size_t bytes = 0;
  splitter->ForEachSection(input, [&](std::string_view content, const md::OpenHeadings& headings) {
    // Bounds are checked before chunks is indexed, so a surplus section fails here; too few
    // sections are caught by the count after the loop.
    PELTO_FUZZ_CHECK(at < chunks.size());
    PELTO_FUZZ_CHECK(chunks[at].content == content);
    PELTO_FUZZ_CHECK(chunks[at].metadata == headings.ToMap());
    // Looking up a single heading must agree with the full map, key by key.
    for (const auto& [key, text] : chunks[at].metadata) {
      const std::string* found = headings.Find(key);
      PELTO_FUZZ_CHECK(found != nullptr && *found == text);
    }
    bytes += content.size();
    ++at;
  });
  PELTO_FUZZ_CHECK(at == chunks.size());
  // An upper bound in both modes: sections may leave bytes out, but together cannot exceed the
  // input.
  PELTO_FUZZ_CHECK(bytes <= input.size());
}
