// Byte-text helpers for writing Markdown. Pure functions, safe from any thread.
// "White space" means Unicode white space unless a function names its characters.
#pragma once

#include <string>
#include <string_view>

#include "base/utf8.h"

namespace pelto::htmltomarkdown {

// The fence character repeated once more than its longest run in `content`, at least 3.
std::string CalculateCodeFence(char fence, std::string_view content);
// Line feeds and tabs to spaces, trimmed, runs of spaces to one.
std::string CollapseInlineCodeContent(std::string_view code);
// At most two line feeds in a row; a line of spaces only counts as empty.
std::string TrimConsecutiveNewlines(std::string_view text);
// Drops a hard break that stands before a paragraph break.
std::string TrimUnnecessaryHardLineBreaks(std::string_view text);
// Wraps the non-blank middle of every line in the delimiter.
std::string DelimiterForEveryLine(std::string_view text, std::string_view delimiter);
// Turns several lines into hard-broken lines that fit one Markdown construct.
std::string EscapeMultiLine(std::string_view text);
// A link or image title in quotes; empty stays empty.
std::string SurroundByQuotes(std::string_view text);

struct Surrounding {
  std::string_view leading;
  std::string_view middle;
  std::string_view trailing;
};
Surrounding SurroundingSpaces(std::string_view text);

// Unicode white space over UTF-8: base's, by their short names in this module.
using base::IsUnicodeSpace;
using base::TrimUnicodeSpace;

// Replaces every occurrence of `from` (not empty) with `to`, left to right.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to);

}  // namespace pelto::htmltomarkdown
