#include "htmltomarkdown/internal/textutils.h"
#include "base/utf8.h"

namespace pelto::htmltomarkdown {

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (true) {
    std::size_t j = s.find(from, i);
    if (j == std::string_view::npos) break;
    out.append(s.substr(i, j - i));
    out.append(to);
    i = j + from.size();
  }
  out.append(s.substr(i));
  return out;
}

std::string CalculateCodeFence(char fence, std::string_view content) {
  std::size_t longest = 0, run = 0;
  for (char c : content) {
    run = (c == fence) ? run + 1 : 0;
    if (run > longest) longest = run;
  }
  return std::string(std::max<std::size_t>(3, longest + 1), fence);
}

std::string CollapseInlineCodeContent(std::string_view code) {
  std::string s(code);
  for (char& c : s) {
    if (c == '\n' || c == '\t') c = ' ';
  }
  std::string_view t = TrimUnicodeSpace(s);
  std::string out;
  out.reserve(t.size());
  for (char c : t) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(c);
  }
  return out;
}

std::string TrimConsecutiveNewlines(std::string_view text) {
  // Line by line: spaces before a line feed are held back with it, so a line of
  // spaces only goes (or stays) together with its line feed.
  std::string out;
  out.reserve(text.size());
  int newlines = 0;
  std::size_t pos = 0;
  while (true) {
    std::size_t nl = text.find('\n', pos);
    std::string_view seg = text.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (nl == std::string_view::npos) {
      out.append(seg);
      break;
    }
    bool blank = seg.find_first_not_of(' ') == std::string_view::npos;
    newlines = blank ? newlines + 1 : 1;
    if (newlines <= 2) {
      out.append(seg);
      out.push_back('\n');
    }
    pos = nl + 1;
  }
  return out;
}

namespace {
// ReplaceAll for a pattern that holds a line feed: the search steps from line feed to line
// feed instead of stopping at every blank. Every match has its first line feed at the same
// offset, so the matches found, left to right and without overlap, are ReplaceAll's.
std::string ReplaceAllAtNewlines(std::string_view s, std::string_view from, std::string_view to) {
  const std::size_t at = from.find('\n');
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  for (std::size_t nl = s.find('\n', i + at); nl != std::string_view::npos; nl = s.find('\n', nl + 1)) {
    const std::size_t start = nl - at;
    if (nl < i + at || s.compare(start, from.size(), from) != 0) continue;
    out.append(s.substr(i, start - i));
    out.append(to);
    i = start + from.size();
    nl = i + at - 1;  // the next candidate line feed lies at or after i + at
    if (i + at > s.size()) break;
  }
  out.append(s.substr(i));
  return out;
}
}  // namespace

std::string TrimUnnecessaryHardLineBreaks(std::string_view text) {
  // Every pattern starts with two spaces before a line feed: most texts have none.
  bool any = false;
  for (std::size_t nl = text.find('\n'); nl != std::string_view::npos; nl = text.find('\n', nl + 1)) {
    if (nl >= 2 && text[nl - 1] == ' ' && text[nl - 2] == ' ') {
      any = true;
      break;
    }
  }
  if (!any) return std::string(text);
  std::string a = ReplaceAllAtNewlines(text, "  \n\n", "\n\n");
  std::string b = ReplaceAllAtNewlines(a, "  \n  \n", "\n\n");
  return ReplaceAllAtNewlines(b, "  \n \n", "\n\n");
}

Surrounding SurroundingSpaces(std::string_view text) {
  std::size_t e = text.size();
  while (e > 0) {
    std::size_t l;
    char32_t c = base::DecodeLastRune(text, e, &l);
    if (!IsUnicodeSpace(c)) break;
    e -= l;
  }
  std::size_t b = 0;
  while (b < e) {
    std::size_t l;
    char32_t c = base::DecodeRune(text, b, &l);
    if (!IsUnicodeSpace(c)) break;
    b += l;
  }
  return {.leading = text.substr(0, b), .middle = text.substr(b, e - b), .trailing = text.substr(e)};
}

std::string DelimiterForEveryLine(std::string_view text, std::string_view delimiter) {
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find('\n', i);
    std::string_view line = text.substr(i, j == std::string_view::npos ? j : j - i);
    Surrounding s = SurroundingSpaces(line);
    if (!s.middle.empty()) {
      out.append(s.leading).append(delimiter).append(s.middle).append(delimiter).append(s.trailing);
    } else {
      out.append(line);
    }
    if (j == std::string_view::npos) break;
    out.push_back('\n');
    i = j + 1;
  }
  return out;
}

std::string EscapeMultiLine(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t i = 0;
  while (true) {
    std::size_t j = text.find('\n', i);
    bool last = j == std::string_view::npos;
    std::string_view line = text.substr(i, last ? j : j - i);
    // Remove leading white space.
    std::size_t b = 0;
    while (b < line.size()) {
      std::size_t l;
      if (!IsUnicodeSpace(base::DecodeRune(line, b, &l))) break;
      b += l;
    }
    line.remove_prefix(b);
    if (line.empty()) {
      out.append("\\\n");
    } else if (last) {
      out.append(line);
    } else if (line.size() >= 2 && line.substr(line.size() - 2) == "  ") {
      out.append(line).push_back('\n');
    } else {
      out.append(line).append("  \n");
    }
    if (last) break;
    i = j + 1;
  }
  return out;
}

std::string SurroundByQuotes(std::string_view text) {
  if (text.empty()) return "";
  bool dq = text.find('"') != std::string_view::npos;
  bool sq = text.find('\'') != std::string_view::npos;
  std::string body = (dq && sq) ? ReplaceAll(text, "\"", "\\\"") : std::string(text);
  char q = (dq && !sq) ? '\'' : '"';
  std::string out;
  out.reserve(body.size() + 2);
  out.push_back(q);
  out.append(body);
  out.push_back(q);
  return out;
}

}  // namespace pelto::htmltomarkdown
