// Chunking of loaded documents. Every step works on views of the input and copies a
// byte into the output only when it becomes part of a piece (or of an overlap), so the
// work is linear in the size of the text whatever its shape.

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "mdsplitter/mdsplitter.h"
#include "services/file_loader.h"

namespace pelto::services {
namespace {

constexpr std::size_t kDefaultChunkSize = 1000;
constexpr std::size_t kDefaultOverlap = 200;

const std::vector<std::string_view>& Separators() {
  static const std::vector<std::string_view> seps{"\n\n", "\n", ". ", "? ", "! ", "; ", ", ", " "};
  return seps;
}

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The character boundary at or before `i`. Only a well-formed character is stepped over:
// in invalid text (more than three continuation bytes) the cut stays at `i`.
std::size_t BoundaryBefore(std::string_view s, std::size_t i) {
  std::size_t j = i;
  for (int steps = 0; steps < 4; ++steps) {
    if (j == 0 || j >= s.size() || !IsContinuation(s[j])) return j;
    --j;
  }
  return i;
}

// The character boundary at or after `i`, read the same way.
std::size_t BoundaryAfter(std::string_view s, std::size_t i) {
  for (std::size_t ahead = 0; ahead < 4; ++ahead) {
    if (i + ahead >= s.size()) return s.size();
    if (!IsContinuation(s[i + ahead])) return i + ahead;
  }
  return i;
}

// The last `overlap` bytes of `s` (all of it when shorter), starting on a character.
std::string_view Tail(std::string_view s, std::size_t overlap) {
  if (s.size() <= overlap) return s;
  return s.substr(BoundaryAfter(s, s.size() - overlap));
}

// Consecutive pieces of at most `size` bytes, each next one starting `overlap` bytes
// before the end of the last (no overlap when it is not below the size).
void CutBySize(std::string_view text, std::size_t size, std::size_t overlap, std::vector<std::string>& out) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text.size() - pos <= size) {
      out.emplace_back(text.substr(pos));
      return;
    }
    std::size_t end = BoundaryBefore(text, pos + size);
    // A size below one character still takes that character, so the cut advances.
    if (end <= pos) end = BoundaryAfter(text, pos + 1);
    out.emplace_back(text.substr(pos, end - pos));
    std::size_t next = end;
    if (overlap < size) {
      // A cut pulled back to a character boundary can leave a piece shorter than the
      // overlap, so the step back is signed: on size_t it wrapped and skipped the rest.
      const auto back = static_cast<std::ptrdiff_t>(end) - static_cast<std::ptrdiff_t>(overlap);
      next = back > static_cast<std::ptrdiff_t>(pos) ? BoundaryAfter(text, static_cast<std::size_t>(back)) : pos;
      if (next <= pos) next = BoundaryAfter(text, pos + 1);
    }
    pos = next;
  }
}

// `sep` in `text` from `from` on, npos when absent. The separators are one or two bytes
// but for none: one byte is found with memchr, two by comparing both sixteen places at a
// time where the machine has it (the library's find stops at every "\n" of a "\n\n"
// search and makes a memcmp call there).
std::size_t FindSeparator(std::string_view text, std::string_view sep, std::size_t from) {
  if (sep.empty() || sep.size() > 2) return text.find(sep, from);
  const char* const data = text.data();
  const std::size_t size = text.size();
  if (from >= size) return std::string_view::npos;
  if (sep.size() == 1) {
    const void* hit = std::memchr(data + from, sep[0], size - from);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - data);
  }
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(sep[0]), second = _mm_set1_epi8(sep[1]);
  for (; i + 17 <= size; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 1));
    const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, second)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i + 1 < size; ++i) {
    if (data[i] == sep[0] && data[i + 1] == sep[1]) return i;
  }
  return std::string_view::npos;
}

// The first separator from index `k` on that occurs in `text`, found in one pass over it
// however many separators there are; separators.size() when none does.
std::size_t FirstPresentSeparator(std::string_view text, const std::vector<std::string_view>& separators, std::size_t k) {
  // Text long enough to split nearly always holds the first one ("\n\n"), found near its
  // start: a search for it alone spares building the table below.
  // When it is absent the next one usually is present; the table is for what remains.
  for (const std::size_t first = k; k < separators.size() && k < first + 2; ++k) {
    if (!separators[k].empty() && FindSeparator(text, separators[k], 0) != std::string_view::npos) return k;
  }
  if (k >= separators.size()) return separators.size();
  std::size_t best = separators.size();
  // For each byte, the separators (by bit, from index k) that begin with it.
  std::array<std::uint64_t, 256> starts{};
  for (std::size_t j = k; j < separators.size() && j - k < 64; ++j) {
    if (!separators[j].empty()) starts[static_cast<unsigned char>(separators[j][0])] |= std::uint64_t{1} << (j - k);
  }
  for (std::size_t i = 0; i < text.size() && best > k; ++i) {
    std::uint64_t candidates = starts[static_cast<unsigned char>(text[i])];
    while (candidates != 0) {
      const std::size_t j = k + static_cast<std::size_t>(__builtin_ctzll(candidates));
      candidates &= candidates - 1;
      if (j >= best) break;
      if (text.compare(i, separators[j].size(), separators[j]) == 0) {
        best = j;
        break;
      }
    }
  }
  return best;
}

// Buffers a split reuses from piece to piece and from section to section: the parts
// waiting at each level of the recursion, and the segments and overlap of the piece
// being merged. Allocating them per call was a fifth of the chunker's time.
struct SplitScratch {
  std::vector<std::vector<std::string_view>> pending;  // by depth, sized before a split
  std::vector<std::string_view> segments;
  std::string carried;  // the overlap that opens the next piece; `segments` may view it
};

// `one_text`: every part is a view into one text, so a part that follows the last one
// there with only the separator between extends its view instead of adding two.
void MergePartsInto(const std::vector<std::string_view>& parts, std::string_view separator, std::size_t size,
                    std::size_t overlap, std::vector<std::string>& out, SplitScratch& scratch, bool one_text) {
  // A piece is gathered as the views it is made of and copied once, at its final size:
  // appending part by part regrew the string several times per piece.
  std::vector<std::string_view>& segments = scratch.segments;
  segments.clear();
  std::size_t length = 0;
  std::string& carried = scratch.carried;
  bool last_is_part = false;  // the last segment views the text, not the carried overlap
  auto take = [&](std::string_view s) {
    segments.push_back(s);
    length += s.size();
  };
  auto join = [&](std::string_view part) {
    if (one_text && last_is_part) {
      std::string_view& last = segments.back();
      const char* const gap = last.data() + last.size();
      if (gap + separator.size() == part.data() && std::memcmp(gap, separator.data(), separator.size()) == 0) {
        last = std::string_view(last.data(), last.size() + separator.size() + part.size());
        length += separator.size() + part.size();
        return;
      }
    }
    take(separator);
    take(part);
  };
  auto finish = [&] {
    std::string piece;
    piece.reserve(length);
    for (std::string_view s : segments) piece.append(s);
    segments.clear();
    length = 0;
    return piece;
  };
  for (std::string_view part : parts) {
    if (length != 0 && length + separator.size() + part.size() > size) {
      std::string piece = finish();
      if (overlap > 0) {
        carried.assign(Tail(piece, overlap)).append(separator);
        take(carried);
      }
      take(part);
      last_is_part = true;
      out.push_back(std::move(piece));
    } else if (length != 0) {
      join(part);
      last_is_part = true;
    } else {
      take(part);
      last_is_part = true;
    }
  }
  if (length != 0) out.push_back(finish());
}

void RecursiveSplitInto(std::string_view text, const std::vector<std::string_view>& separators, std::size_t k,
                        std::size_t size, std::size_t overlap, std::vector<std::string>& out, SplitScratch& scratch,
                        std::size_t depth) {
  if (text.size() <= size) {
    out.emplace_back(text);
    return;
  }
  k = k < separators.size() ? FirstPresentSeparator(text, separators, k) : separators.size();
  if (k >= separators.size()) {
    CutBySize(text, size, overlap, out);
    return;
  }
  const std::string_view sep = separators[k];
  std::vector<std::string_view>& pending = scratch.pending[depth];
  pending.clear();
  auto take = [&](std::string_view part) {
    part = base::TrimUnicodeSpaceFast(part);
    if (part.empty()) return;
    if (part.size() > size) {
      if (!pending.empty()) {
        MergePartsInto(pending, sep, size, overlap, out, scratch, true);
        pending.clear();
      }
      RecursiveSplitInto(part, separators, k + 1, size, overlap, out, scratch, depth + 1);
    } else {
      pending.push_back(part);
    }
  };
  std::size_t begin = 0;
  for (std::size_t at = FindSeparator(text, sep, 0); at != std::string_view::npos;
       at = FindSeparator(text, sep, begin)) {
    take(text.substr(begin, at - begin));
    begin = at + sep.size();
  }
  take(text.substr(begin));
  if (!pending.empty()) MergePartsInto(pending, sep, size, overlap, out, scratch, true);
}

// Each level of the recursion takes the next separator at least, so the depth stays
// below the number of separators.
void SplitInto(std::string_view text, const std::vector<std::string_view>& separators, std::size_t k, std::size_t size,
               std::size_t overlap, std::vector<std::string>& out, SplitScratch& scratch) {
  if (scratch.pending.size() < separators.size() + 2) scratch.pending.resize(separators.size() + 2);
  RecursiveSplitInto(text, separators, k, size, overlap, out, scratch, 0);
}

// ChunkText into `out`, with buffers kept from call to call.
void ChunkTextInto(std::string_view text, const types::ChunkingConfig& config, std::vector<std::string>& out,
                   SplitScratch& scratch) {
  out.clear();
  if (text.empty() || !config.enabled) return;
  const std::size_t size = config.chunk_size < 1 ? kDefaultChunkSize : static_cast<std::size_t>(config.chunk_size);
  const std::size_t overlap = config.overlap_size < 0 ? kDefaultOverlap : static_cast<std::size_t>(config.overlap_size);
  SplitInto(text, Separators(), 0, size, overlap, out, scratch);
}

// "chunk-<n>", written without a formatting pass.
std::string ChunkId(int n) {
  char buf[32] = "chunk-";
  const auto end = std::to_chars(buf + 6, buf + sizeof buf, n).ptr;
  return std::string(buf, end);
}

types::Document MakeChunk(int& counter, std::string content, types::Metadata metadata) {
  return {.ID = ChunkId(counter++), .Content = std::move(content), .Metadata = std::move(metadata)};
}

std::vector<types::Document> RecursiveChunks(std::string_view content, const types::ChunkingConfig& config, int& counter) {
  std::vector<types::Document> chunks;
  for (auto& piece : ChunkText(content, config)) {
    chunks.push_back(MakeChunk(counter, std::move(piece), {{"type", "recursive-split"}, {"source", "fallback"}}));
  }
  return chunks;
}

}  // namespace

std::vector<std::string> MergeParts(const std::vector<std::string_view>& parts, std::string_view separator,
                                    std::size_t size, std::size_t overlap) {
  std::vector<std::string> out;
  SplitScratch scratch;
  MergePartsInto(parts, separator, size, overlap, out, scratch, false);
  return out;
}

std::vector<std::string> RecursiveSplit(std::string_view text, const std::vector<std::string_view>& separators,
                                        std::size_t k, std::size_t size, std::size_t overlap) {
  std::vector<std::string> out;
  SplitScratch scratch;
  SplitInto(text, separators, k, size, overlap, out, scratch);
  return out;
}

std::vector<std::string> ChunkText(std::string_view text, const types::ChunkingConfig& config) {
  std::vector<std::string> out;
  SplitScratch scratch;
  ChunkTextInto(text, config, out, scratch);
  return out;
}

std::vector<types::Document> ChunkByRecursiveSplit(std::string_view content, const types::ChunkingConfig& config) {
  int counter = 1;
  return RecursiveChunks(content, config, counter);
}

std::vector<types::Document> ChunkPDFByPages(const std::vector<types::DocumentPage>& pages,
                                             const types::ChunkingConfig& config) {
  const std::int64_t size = config.chunk_size;
  const std::int64_t overlap = config.overlap_size;
  std::vector<types::Document> chunks;
  int counter = 1;
  std::string text;
  base::Json positions = base::Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const auto& page = pages[i];
    if (!text.empty() && static_cast<std::int64_t>(text.size()) + page.CharCount > size) {
      chunks.push_back(MakeChunk(counter, std::move(text), {{"type", "pdf-pages"}, {"pages", std::move(positions)}}));
      text.clear();
      positions = base::Json::array();
      if (overlap > 0) {
        text.append(Tail(pages[i - 1].PageContent, static_cast<std::size_t>(overlap))).append("\n\n");
      }
    }
    text.append(page.PageContent).append("\n\n");
    positions.push_back(i + 1);
  }
  if (!text.empty()) {
    chunks.push_back(MakeChunk(counter, std::move(text), {{"type", "pdf-pages"}, {"pages", std::move(positions)}}));
  }
  return chunks;
}

std::vector<types::Document> ChunkMarkdownByHeaders(std::string_view content, const types::ChunkingConfig& config) {
  const mdsplitter::SplitterConfig splitter_config{.headers = {{"##", "h2"}, {"###", "h3"}}};
  auto splitter = mdsplitter::New(&splitter_config);
  if (!splitter) return ChunkByRecursiveSplit(content, config);

  // The sections are read as views and each one's metadata is made once and shared by
  // its pieces: this runs once per chunk of every Markdown file loaded, and the
  // per-chunk maps, strings and ids were most of its time.
  std::vector<types::Document> chunks;
  // Chunks run a little over half the chunk size on real text; growing the vector from
  // empty moved every record eleven or twelve times over.
  if (config.chunk_size > 0) chunks.reserve(content.size() / (static_cast<std::size_t>(config.chunk_size) / 2 + 1) + 1);
  int counter = 1;
  auto heading = [](const mdsplitter::OpenHeadings& open, std::string_view key) -> std::string_view {
    const std::string* text = open.Find(key);
    return text == nullptr ? std::string_view{} : std::string_view{*text};
  };
  static constexpr std::string_view kH2 = "h2", kH3 = "h3";
  std::vector<std::string> pieces;
  SplitScratch scratch;
  splitter->ForEachSection(content, [&](std::string_view section, const mdsplitter::OpenHeadings& open) {
    const bool split = static_cast<std::int64_t>(section.size()) > config.chunk_size;
    // Packed text, made into JSON values when first read; the pieces of a cut section
    // share it.
    types::Metadata metadata = types::Metadata::OfText({{"type", "markdown-header"},
                                                        {"h2", heading(open, kH2)},
                                                        {"h3", heading(open, kH3)},
                                                        {"source", split ? "mdsplitter-split" : "mdsplitter"}});
    if (!split) {
      chunks.push_back({.ID = ChunkId(counter++), .Content = std::string(section), .Metadata = std::move(metadata)});
      return;
    }
    ChunkTextInto(section, config, pieces, scratch);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      chunks.push_back({.ID = ChunkId(counter++),
                        .Content = std::move(pieces[i]),
                        .Metadata = i + 1 == pieces.size() ? std::move(metadata) : metadata});
    }
  });
  return chunks;
}

std::vector<types::Document> FileLoader::ChunkDocument(const types::FileDocument* doc,
                                                       const types::ChunkingConfig& config) const {
  if (doc == nullptr || !config.enabled) return {};
  const std::string& type = doc->FileType;
  if (type == "pdf" && !doc->Pages.empty()) return ChunkPDFByPages(doc->Pages, config);
  if (type == "txt" || type == "docx" || type == "pptx" || type == "xlsx" || type == "markdown" || type == "pdf") {
    return ChunkMarkdownByHeaders(doc->Content, config);
  }
  return ChunkByRecursiveSplit(doc->Content, config);
}

}  // namespace pelto::services
