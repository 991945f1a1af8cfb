#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/json.h"
#include "base/utf8.h"
#include "services/file_loader.h"

namespace pelto::services {
namespace {

using types::ChunkingConfig;
using types::DocumentPage;
using Pieces = std::vector<std::string>;

std::string Letters(std::size_t n, char first = 'a') {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(first + i % 26);
  return s;
}

std::string Repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

DocumentPage PageOf(std::string text) {
  return {.CharCount = static_cast<std::int64_t>(text.size()), .LineCount = 1, .PageContent = std::move(text)};
}

std::vector<std::string> Contents(const std::vector<types::Document>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.Content);
  return out;
}

TEST(ChunkTextTest, CutsAtSeparatorsAndBySize) {
  const std::string blob = Letters(2500);
  const std::string a = Letters(600, 'a'), b = Letters(600, 'b'), c = Letters(600, 'c');
  const struct {
    const char* name;
    std::string text;
    int size, overlap;
    Pieces want;
  } cases[] = {
      {"a blob is cut by size with overlap", blob, 1000, 200,
       {blob.substr(0, 1000), blob.substr(800, 1000), blob.substr(1600)}},
      {"an overlap as large as the size is no overlap", blob, 1000, 1000,
       {blob.substr(0, 1000), blob.substr(1000, 1000), blob.substr(2000)}},
      {"an overlap beyond the size likewise", blob, 1000, 5000,
       {blob.substr(0, 1000), blob.substr(1000, 1000), blob.substr(2000)}},
      {"parts are merged with the tail of the piece before", a + "\n\n" + b + "\n\n" + c, 1000, 200,
       {a, a.substr(400) + "\n\n" + b, b.substr(400) + "\n\n" + c}},
      {"without overlap parts stand alone", a + "\n\n" + b, 1000, 0, {a, b}},
      {"a separator at a cut is dropped", "one two. three four", 10, 0, {"one two", "three four"}},
      {"small parts join under the size", "a. b. c. d", 4, 0, {"a. b", "c. d"}},
      {"a text within the size is kept whole, blanks and all", "  short \n", 1000, 200, {"  short \n"}},
      {"blank parts are dropped", "\n\n\n\n  \n\nword\n\n\n", 4, 0, {"word"}},
      {"defaults: size 1000 when below 1, overlap 200 when below 0", blob, 0, -1,
       {blob.substr(0, 1000), blob.substr(800, 1000), blob.substr(1600)}},
      {"a long part after short ones closes their group first", "ab\n\n" + Letters(12) + "\n\ncd", 5, 0,
       {"ab", "abcde", "fghij", "kl", "cd"}},
      {"empty text", "", 10, 0, {}},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(ChunkText(t.text, {.enabled = true, .chunk_size = t.size, .overlap_size = t.overlap}), t.want) << t.name;
  }
  EXPECT_TRUE(ChunkText("text", {.enabled = false, .chunk_size = 2}).empty());
}

// Cuts fall on character boundaries: the size cut before a character, the overlap after
// one's start, and a size below one character still takes it.
TEST(ChunkTextTest, CutsNeverSplitACharacter) {
  const std::string han = Repeat("中", 10);      // 30 bytes
  const std::string emoji = Repeat("😀", 5);     // 20 bytes
  const std::string mixed = "ab" + Repeat("文", 4);  // 14 bytes
  const struct {
    const char* name;
    std::string text;
    int size, overlap;
    Pieces want;
  } cases[] = {
      {"three-byte characters", han, 10, 4,
       {Repeat("中", 3), Repeat("中", 3), Repeat("中", 3), Repeat("中", 3), Repeat("中", 2)}},
      {"an overlap shorter than a character is none", emoji, 10, 3, {Repeat("😀", 2), Repeat("😀", 2), "😀"}},
      {"four-byte characters with overlap", emoji, 10, 5, {Repeat("😀", 2), Repeat("😀", 2), Repeat("😀", 2), "😀😀"}},
      {"overlap begins after a character's start", mixed, 8, 4, {"ab文文", "文文", "文文"}},
      {"a size below one character takes one", "中文", 2, 0, {"中", "文"}},
      {"and still advances with overlap", "中文字", 2, 1, {"中", "文", "字"}},
      {"merged parts keep whole characters in the overlap", "中文字\n\n文字中", 10, 4, {"中文字", "字\n\n文字中"}},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(ChunkText(t.text, {.enabled = true, .chunk_size = t.size, .overlap_size = t.overlap}), t.want) << t.name;
  }
}

TEST(ChunkPdfTest, PagesAreGroupedWholeWithOverlap) {
  const std::string p1 = Letters(600, 'a'), p2 = Letters(600, 'b'), p3 = Letters(300, 'c');
  auto chunks = ChunkPDFByPages({PageOf(p1), PageOf(p2), PageOf(p3)}, {.enabled = true, .chunk_size = 1000, .overlap_size = 200});
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0].Content, p1 + "\n\n");
  EXPECT_EQ(chunks[1].Content, p1.substr(400) + "\n\n" + p2 + "\n\n");
  EXPECT_EQ(chunks[2].Content, p2.substr(400) + "\n\n" + p3 + "\n\n");
  const base::Json want_pages[] = {{1}, {2}, {3}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(chunks[i].ID, fmt::format("chunk-{}", i + 1));
    EXPECT_EQ(chunks[i].Metadata, (types::Metadata{{"type", "pdf-pages"}, {"pages", want_pages[i]}}));
  }

  // Small pages share a chunk; the overlap of a page of Chinese starts on a character.
  const std::string han = Repeat("中", 10);
  chunks = ChunkPDFByPages({PageOf("a"), PageOf("b"), PageOf(han)}, {.enabled = true, .chunk_size = 20, .overlap_size = 5});
  EXPECT_EQ(Contents(chunks), (Pieces{"a\n\nb\n\n", "b\n\n" + han + "\n\n"}));
  EXPECT_EQ(chunks[0].Metadata.at("pages"), base::Json({1, 2}));
  chunks = ChunkPDFByPages({PageOf(han), PageOf("x")}, {.enabled = true, .chunk_size = 30, .overlap_size = 5});
  EXPECT_EQ(Contents(chunks), (Pieces{han + "\n\n", "中\n\nx\n\n"}));
}

TEST(ChunkDocumentTest, StrategyFollowsTheFileType) {
  FileLoader loader;
  const ChunkingConfig config{.enabled = true, .chunk_size = 1000, .overlap_size = 200};
  const std::string markdown = "## A\ntext a\n### B\ntext b\n## C\ntext c";
  auto md_meta = [](std::string h2, std::string h3, std::string source = "mdsplitter") {
    return types::Metadata{{"type", "markdown-header"}, {"h2", h2}, {"h3", h3}, {"source", source}};
  };
  const types::Metadata fallback{{"type", "recursive-split"}, {"source", "fallback"}};

  types::FileDocument docx{.Content = markdown, .FileType = "docx"};
  EXPECT_EQ(loader.ChunkDocument(&docx, config),
            (std::vector<types::Document>{{"chunk-1", "## A\ntext a", md_meta("A", "")},
                                          {"chunk-2", "### B\ntext b", md_meta("A", "B")},
                                          {"chunk-3", "## C\ntext c", md_meta("C", "")}}));

  // "md" is split at separators, not at headings.
  types::FileDocument md{.Content = markdown, .FileType = "md"};
  EXPECT_EQ(loader.ChunkDocument(&md, config), (std::vector<types::Document>{{"chunk-1", markdown, fallback}}));

  // A fenced text document is one section.
  types::FileDocument txt{.Content = "```\n## A\nx\n```", .FileType = "txt"};
  EXPECT_EQ(loader.ChunkDocument(&txt, config), (std::vector<types::Document>{{"chunk-1", txt.Content, md_meta("", "")}}));
  // An empty first line before a heading gives an empty chunk.
  types::FileDocument pptx{.Content = "\n## A\nx", .FileType = "pptx"};
  EXPECT_EQ(loader.ChunkDocument(&pptx, config),
            (std::vector<types::Document>{{"chunk-1", "", md_meta("", "")}, {"chunk-2", "## A\nx", md_meta("A", "")}}));

  // A long section is cut again, one counter across the document.
  types::FileDocument pdf_without_pages{.Content = "## A\n" + Letters(30) + "\n## B", .FileType = "pdf"};
  auto chunks = loader.ChunkDocument(&pdf_without_pages, {.enabled = true, .chunk_size = 20, .overlap_size = 0});
  EXPECT_EQ(chunks, (std::vector<types::Document>{{"chunk-1", "## A", md_meta("A", "", "mdsplitter-split")},
                                                  {"chunk-2", Letters(20), md_meta("A", "", "mdsplitter-split")},
                                                  {"chunk-3", Letters(30).substr(20), md_meta("A", "", "mdsplitter-split")},
                                                  {"chunk-4", "## B", md_meta("B", "")}}));

  types::FileDocument pdf{.FileType = "pdf", .Pages = {PageOf("p")}};
  EXPECT_EQ(loader.ChunkDocument(&pdf, config).at(0).Metadata.at("type"), "pdf-pages");
  EXPECT_TRUE(loader.ChunkDocument(nullptr, config).empty());
  EXPECT_TRUE(loader.ChunkDocument(&docx, {.enabled = false, .chunk_size = 1000}).empty());
}

// Random prose over ASCII and over CJK with emoji: every split ends, yields valid UTF-8
// within the size plus overlap plus a separator, and loses no visible byte but the
// punctuation of separators that a cut drops.
TEST(ChunkTextTest, PropertiesOverRandomTexts) {
  const std::vector<std::string> ascii_words{"a", "the", "chunk", "overlap", "separator", "x"};
  const std::vector<std::string> cjk_words{"中", "文字", "日本語", "😀", "한국어", "テキスト"};
  const std::vector<std::string> gaps{" ", " ", " ", ". ", ", ", "\n", "\n\n", "? ", "; ", "\u3000"};
  std::mt19937 rng(20261218);
  auto make = [&](const std::vector<std::string>& words, std::size_t bytes) {
    std::string s;
    while (s.size() < bytes) {
      // Now and then a long run without any separator, so size cuts happen too.
      const std::size_t run = rng() % 20 == 0 ? 40 : 1 + rng() % 3;
      for (std::size_t i = 0; i < run; ++i) s += words[rng() % words.size()];
      s += gaps[rng() % gaps.size()];
    }
    return s;
  };
  auto visible = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0, n = 0; i < s.size(); i += n) {
      const char32_t c = base::DecodeRune(s, i, &n);
      if (!base::IsUnicodeSpace(c) && std::string_view(".?!;,").find(static_cast<char>(c)) == std::string_view::npos) {
        out.append(s.substr(i, n));
      }
    }
    return out;
  };
  for (const auto* words : {&ascii_words, &cjk_words}) {
    for (int round = 0; round < 20; ++round) {
      const std::string text = make(*words, 200 + rng() % 3000);
      for (int size : {8, 33, 100, 512}) {
        for (int overlap : {0, 3, 20, 200}) {
          SCOPED_TRACE(fmt::format("size {} overlap {} text {:?}", size, overlap, text.substr(0, 60)));
          const auto pieces = ChunkText(text, {.enabled = true, .chunk_size = size, .overlap_size = overlap});
          std::string joined;
          for (const auto& p : pieces) {
            ASSERT_TRUE(base::IsValidUtf8(p)) << p;
            ASSERT_LE(p.size(), static_cast<std::size_t>(size + overlap + 2)) << p;
            joined += visible(p);
          }
          // The visible input is a subsequence of the pieces' visible bytes in order.
          const std::string want = visible(text);
          std::size_t at = 0;
          for (char c : joined) {
            if (at < want.size() && c == want[at]) ++at;
          }
          ASSERT_EQ(at, want.size());
        }
      }
    }
  }
}

// A text without separators is cut by size alone: whatever the size, the overlap and the
// width of its characters, every piece starts at least one character after the last, no
// piece leaves a gap, and the pieces with their overlaps taken off give back the text.
// Every character is distinct, so each piece's place in the text is found unambiguously.
TEST(ChunkTextTest, SizeCutsGiveBackTheTextOverWidthsAndOverlaps) {
  auto distinct = [](char32_t first, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) base::AppendRune(s, first + static_cast<char32_t>(i));
    return s;
  };
  struct Text {
    std::string name;
    std::string text;
  };
  const std::vector<Text> texts{
      {"1-byte", distinct(U'!', 60)},
      {"2-byte", distinct(U'\u0100', 40)},
      {"3-byte", distinct(U'\u4e00', 30)},
      {"4-byte", distinct(U'\U0001F600', 20)},
      {"mixed", distinct(U'A', 5) + distinct(U'\u0400', 5) + distinct(U'\u3041', 5) + distinct(U'\U0001F300', 5) +
                    distinct(U'a', 5)},
  };
  for (const auto& t : texts) {
    for (int size = 1; size <= 14; ++size) {
      for (int overlap = 0; overlap <= size + 1; ++overlap) {
        SCOPED_TRACE(fmt::format("{} size {} overlap {}", t.name, size, overlap));
        const auto pieces = ChunkText(t.text, {.enabled = true, .chunk_size = size, .overlap_size = overlap});
        ASSERT_FALSE(pieces.empty());
        std::string rebuilt;
        std::size_t last_start = 0, last_end = 0;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          const std::string& p = pieces[i];
          ASSERT_FALSE(p.empty());
          ASSERT_TRUE(base::IsValidUtf8(p)) << p;
          const std::size_t start = t.text.find(p);
          ASSERT_NE(start, std::string::npos) << p;
          if (i == 0) {
            ASSERT_EQ(start, 0u);
            rebuilt = p;
          } else {
            ASSERT_GT(start, last_start) << "no progress at piece " << i;
            ASSERT_LE(start, last_end) << "gap before piece " << i;
            const std::size_t shared = last_end - start;
            if (overlap >= size) {
              ASSERT_EQ(shared, 0u);
            }
            ASSERT_LE(shared, static_cast<std::size_t>(overlap));
            rebuilt += p.substr(shared);
          }
          last_start = start;
          last_end = start + p.size();
        }
        EXPECT_EQ(rebuilt, t.text);
      }
    }
  }
}

// Markdown chunks of real texts (Node.js API pages, python3-doc pages as the converter
// writes them, and a file of edge cases) against the chunks recorded in testdata: ids,
// contents and metadata, at the loader's sizes and a small one that cuts most sections
// (the edge cases also at two tiny ones). The records were written by the chunker before it was made faster, so any
// change to what it produces shows here. edges-blanks.md is generated text dense in what the splitter's
// line skipping and the separator search must get right: lines opened by every kind of blank, Unicode
// spaces before markers, fences of both kinds, runs of line breaks, multi-byte text; its record was
// written by the chunker before they were. PELTO_UPDATE_GOLDEN=1 rewrites them.
TEST(ChunkMarkdownTest, RealTextsChunkAsRecorded) {
  const std::string dir = std::string(PELTO_TESTDATA_DIR) + "/markdown/";
  const std::vector<std::string> files{"console.md",       "https.md", "report.md", "python-json.md",
                                       "python-textwrap.md", "edges.md", "edges-blanks.md"};
  std::vector<ChunkingConfig> configs{{.enabled = true, .chunk_size = 1000, .overlap_size = 200},
                                      {.enabled = true, .chunk_size = 300, .overlap_size = 50}};
  const bool update = std::getenv("PELTO_UPDATE_GOLDEN") != nullptr;
  auto read = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file);
    const std::string text = read(dir + file);
    ASSERT_FALSE(text.empty());
    std::string actual;
    if (file.starts_with("edges") && configs.size() == 2) {
      configs.push_back({.enabled = true, .chunk_size = 120, .overlap_size = 0});
      configs.push_back({.enabled = true, .chunk_size = 40, .overlap_size = 10});
    }
    for (const auto& config : configs) {
      actual += fmt::format("# size {} overlap {}\n", config.chunk_size, config.overlap_size);
      for (const auto& chunk : ChunkMarkdownByHeaders(text, config)) actual += base::ToJson(chunk).dump() + "\n";
    }
    const std::string golden_path = dir + file + ".chunks";
    if (update) {
      std::ofstream(golden_path, std::ios::binary) << actual;
      continue;
    }
    const std::string golden = read(golden_path);
    ASSERT_FALSE(golden.empty()) << golden_path << " is missing";
    // Line by line, so a difference names its chunk instead of dumping the whole file.
    std::istringstream a(actual), g(golden);
    std::string al, gl;
    for (int line = 1; std::getline(g, gl); ++line) {
      ASSERT_TRUE(std::getline(a, al)) << "chunks end early; recorded line " << line << ": " << gl;
      ASSERT_EQ(al, gl) << "line " << line;
    }
    EXPECT_FALSE(std::getline(a, al)) << "more chunks than recorded: " << al;
  }
}

}  // namespace
}  // namespace pelto::services
