/*
 * Turns a number into the text that a spreadsheet format code gives it, and holds the codes behind
 * the built-in format ids. FormatNumber splits the code into sections, parses each into tokens,
 * picks one by condition or sign, and passes it to the rendering of dates or of numbers, where
 * fractions have a path of their own. Number sections are rendered from the absolute value, and
 * FormatNumber puts the minus sign on afterwards. Decimal rounding is done on digit text in
 * RoundDecimal, so plain numbers, exponents and General agree on 15 significant digits. What a
 * code cannot show falls back to FormatGeneral. Nothing is kept between calls: the code is parsed
 * anew each time.
 */
#include "office/numfmt.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace pelto::office {

namespace {

// The order matters: IsDateKind takes everything from kYear to kAmPm as a date kind, so a new kind
// belongs inside that range only if it should turn its section into a date.
enum class Kind {
  kLiteral,
  kDigit,     // 0 # ?
  kPoint,
  kComma,
  kPercent,
  kExponent,  // text holds "+" or "-"
  kSlash,
  kText,      // @
  kYear,
  kMonth,
  // Not produced when characters are read: the letter m first becomes kMonth, and ParseSection
  // changes it once its neighbours are known.
  kMinute,
  kDay,
  kHour,
  kSecond,
  // Also made only in the second pass of ParseSection, from a point and the zeros after it.
  kSubSecond,
  kElapsedHour,
  kElapsedMinute,
  kElapsedSecond,
  kAmPm,      // text holds the two forms joined by '/': "AM/PM", "a/p"
};

struct Token {
  Kind kind{};
  std::string text{};  // literal text, placeholder character, exponent sign, AM/PM forms
  int count = 1;       // letters in a date token, digits of fractional seconds
};

struct Condition {
  std::string op;
  double value = 0;
  // The final comparison serves "=". Values are compared as they are, before any rounding or
  // percent scaling.
  bool Holds(double v) const {
    if (op == "<") return v < value;
    if (op == "<=") return v <= value;
    if (op == ">") return v > value;
    if (op == ">=") return v >= value;
    if (op == "<>") return v != value;
    return v == value;
  }
};

// One part of a code between semicolons. The flags are set before a date section is rewritten, so
// has_digits can be true for a date whose digit tokens have since become literals.
struct Section {
  std::vector<Token> tokens;
  std::optional<Condition> condition;
  bool is_date = false;
  bool has_digits = false;
};

bool IsDateKind(Kind k) { return k >= Kind::kYear && k <= Kind::kAmPm; }

// Folds ASCII only and ignores the locale, so the bytes of a UTF-8 sequence pass through
// unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The index i must not lie past the end of s, or the unsigned subtraction would wrap round.
bool StartsWithFold(std::string_view s, std::size_t i, std::string_view word) {
  if (s.size() - i < word.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k) {
    if (Lower(s[i + k]) != Lower(word[k])) return false;
  }
  return true;
}

// Joining neighbouring literals is relied on elsewhere: "General" has to end up as a single token
// for FormatNumber to know it, and the 16 in "# ?/16" as a single token for RenderFraction.
void AddLiteral(std::vector<Token>& tokens, std::string_view text) {
  if (!tokens.empty() && tokens.back().kind == Kind::kLiteral) {
    tokens.back().text.append(text);
  } else {
    tokens.push_back({.kind = Kind::kLiteral, .text = std::string(text)});
  }
}

// Reads the bracketed item at code[i] ('['); returns the index after ']'.
std::size_t ReadBracket(std::string_view code, std::size_t i, Section& section) {
  // Without a closing bracket the rest of the code counts as the item, and the function then
  // returns code.size() instead of a step beyond it.
  std::size_t end = code.find(']', i);
  if (end == std::string_view::npos) end = code.size();
  std::string_view inner = code.substr(i + 1, end - i - 1);
  // The test for emptiness is needed because std::all_of is true for an empty range; without it
  // "[]" would count as elapsed hours.
  auto all_of = [&inner](char c) {
    return !inner.empty() && std::all_of(inner.begin(), inner.end(), [c](char x) { return Lower(x) == c; });
  };
  if (all_of('h')) {
    section.tokens.push_back({.kind = Kind::kElapsedHour, .count = static_cast<int>(inner.size())});
  } else if (all_of('m')) {
    section.tokens.push_back({.kind = Kind::kElapsedMinute, .count = static_cast<int>(inner.size())});
  } else if (all_of('s')) {
    section.tokens.push_back({.kind = Kind::kElapsedSecond, .count = static_cast<int>(inner.size())});
  } else if (inner.starts_with('$')) {
    // Currency and locale tag: "[$€-407]" writes the symbol, "[$-409]" nothing.
    std::string_view symbol = inner.substr(1, inner.find('-') == std::string_view::npos ? std::string_view::npos : inner.find('-') - 1);
    // Goes in as a literal, so letters in a currency symbol are not read as date letters.
    if (!symbol.empty()) AddLiteral(section.tokens, symbol);
  } else if (!inner.empty() && (inner[0] == '<' || inner[0] == '>' || inner[0] == '=')) {
    // Two characters for "<=", ">=" and "<>", else one: ">=100" splits into the operator ">=" and
    // the number 100.
    std::size_t op_len = (inner.size() > 1 && (inner[1] == '=' || inner[1] == '>')) ? 2 : 1;
    // strtod needs a terminated string, which a view into the code is not.
    std::string number(inner.substr(op_len));
    char* parse_end = nullptr;
    double value = std::strtod(number.c_str(), &parse_end);
    // If no number follows the operator, the section simply stays without a condition.
    if (parse_end != number.c_str()) {
      section.condition = Condition{.op = std::string(inner.substr(0, op_len)), .value = value};
    }
  }
  // Colours, [DBNum1] and other display hints change nothing in text.
  return end == code.size() ? end : end + 1;
}

// Works in two passes. The first reads characters into tokens, with quotes, escapes and brackets
// tested before the letters so that their content is not taken for placeholders. The second runs
// only for date sections and settles what depends on neighbouring tokens.
Section ParseSection(std::string_view code) {
  Section section;
  auto& tokens = section.tokens;
  std::size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    char lc = Lower(c);
    if (c == '"') {
      std::size_t end = code.find('"', i + 1);
      // An open quote runs to the end of the code. The index may then step past the end, which the
      // loop condition allows for.
      if (end == std::string_view::npos) end = code.size();
      AddLiteral(tokens, code.substr(i + 1, end - i - 1));
      i = end + 1;
    } else if (c == '\\') {
      if (i + 1 < code.size()) AddLiteral(tokens, code.substr(i + 1, 1));
      i += 2;
    } else if (c == '_') {
      // The underscore asks for a gap as wide as the next character; text gets one space, and that
      // character is skipped. So "0_)" writes a digit and a space.
      AddLiteral(tokens, " ");
      i += 2;
    } else if (c == '*') {
      i += 2;  // fill to the column width: nothing to fill in text
    } else if (c == '[') {
      i = ReadBracket(code, i, section);
    } else if (c == '0' || c == '#' || c == '?') {
      tokens.push_back({.kind = Kind::kDigit, .text = std::string(1, c)});
      ++i;
    } else if (c == '.') {
      tokens.push_back({.kind = Kind::kPoint});
      ++i;
    } else if (c == ',') {
      tokens.push_back({.kind = Kind::kComma});
      ++i;
    } else if (c == '%') {
      tokens.push_back({.kind = Kind::kPercent});
      ++i;
    } else if (lc == 'e' && i + 1 < code.size() && (code[i + 1] == '+' || code[i + 1] == '-')) {
      // Only an e with a sign after it is an exponent; other e's, like those in "General", fall
      // through to the literals.
      tokens.push_back({.kind = Kind::kExponent, .text = std::string(1, code[i + 1])});
      i += 2;
    } else if (c == '/') {
      tokens.push_back({.kind = Kind::kSlash});
      ++i;
    } else if (c == '@') {
      tokens.push_back({.kind = Kind::kText});
      ++i;
    } else if (StartsWithFold(code, i, "am/pm")) {
      // Tested before the single letters, or the m in "am" would become a month. The text is kept
      // as the code spells it, since RenderDate writes these very letters.
      tokens.push_back({.kind = Kind::kAmPm, .text = std::string(code.substr(i, 5))});
      i += 5;
    } else if (StartsWithFold(code, i, "a/p")) {
      tokens.push_back({.kind = Kind::kAmPm, .text = std::string(code.substr(i, 3))});
      i += 3;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's') {
      // A run of one letter becomes one token whose count picks the form, so "mmm" is a single
      // month token with count 3.
      std::size_t j = i;
      while (j < code.size() && Lower(code[j]) == lc) ++j;
      Kind kind = lc == 'y' ? Kind::kYear : lc == 'm' ? Kind::kMonth : lc == 'd' ? Kind::kDay : lc == 'h' ? Kind::kHour : Kind::kSecond;
      tokens.push_back({.kind = kind, .count = static_cast<int>(j - i)});
      i = j;
    } else {
      // One whole UTF-8 sequence, so that symbols such as € stay intact.
      std::size_t len = 1;
      auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xF0) len = 4; else if (lead >= 0xE0) len = 3; else if (lead >= 0xC0) len = 2;
      // The length is cut to what is left, so a sequence broken off at the end of the code stays
      // within bounds.
      AddLiteral(tokens, code.substr(i, std::min(len, code.size() - i)));
      i += len;
    }
  }

  for (const auto& t : tokens) {
    // One date token anywhere makes the whole section a date.
    if (IsDateKind(t.kind) || t.kind == Kind::kElapsedHour) section.is_date = true;
    if (t.kind == Kind::kDigit) section.has_digits = true;
  }
  if (!section.is_date) return section;

  // In a date section "m" after an hour or before a second is a minute, ".0" after
  // seconds is a fraction of a second, and other digit characters are plain text.
  std::vector<Token> resolved;
  for (std::size_t k = 0; k < tokens.size(); ++k) {
    Token t = tokens[k];
    // Three or more m's ask for a month's name, so they never turn into minutes.
    if (t.kind == Kind::kMonth && t.count <= 2) {
      bool minute = false;
      // Looks back past literals to the nearest date token; only an hour there makes this a
      // minute. In "h:mm" the search passes the colon and finds the hour.
      for (std::size_t b = k; b-- > 0;) {
        Kind kb = tokens[b].kind;
        if (kb == Kind::kHour || kb == Kind::kElapsedHour) minute = true;
        if (IsDateKind(kb) || kb == Kind::kElapsedHour) break;
      }
      // Otherwise the next date token decides. In "mm:ss" it is a second, so mm is minutes; in
      // "m/d/yy h:mm" the first m meets the day and stays a month, while the last was already
      // settled by the hour before it.
      for (std::size_t f = k + 1; !minute && f < tokens.size(); ++f) {
        Kind kf = tokens[f].kind;
        if (kf == Kind::kSecond || kf == Kind::kElapsedSecond) minute = true;
        if (IsDateKind(kf) || kf == Kind::kElapsedSecond || kf == Kind::kElapsedMinute) break;
      }
      if (minute) t.kind = Kind::kMinute;
    }
    // Takes the point and all the zeros after it as one token, moving k along so that the zeros
    // are not also written as text. Thousandths are the finest step, so more than three zeros
    // count as three.
    if (t.kind == Kind::kPoint && k + 1 < tokens.size() && tokens[k + 1].kind == Kind::kDigit && tokens[k + 1].text == "0") {
      int n = 0;
      while (k + 1 < tokens.size() && tokens[k + 1].kind == Kind::kDigit && tokens[k + 1].text == "0") {
        ++n;
        ++k;
      }
      resolved.push_back({.kind = Kind::kSubSecond, .count = std::min(n, 3)});
      continue;
    }
    // RenderDate writes literals and date tokens and passes over other kinds, so separators such
    // as the slash in "d/m" have to become literals here to show up.
    if (t.kind == Kind::kPoint) t = {.kind = Kind::kLiteral, .text = "."};
    if (t.kind == Kind::kComma) t = {.kind = Kind::kLiteral, .text = ","};
    if (t.kind == Kind::kSlash) t = {.kind = Kind::kLiteral, .text = "/"};
    if (t.kind == Kind::kPercent) t = {.kind = Kind::kLiteral, .text = "%"};
    if (t.kind == Kind::kDigit) t = {.kind = Kind::kLiteral, .text = t.text};
    if (t.kind == Kind::kLiteral && !resolved.empty() && resolved.back().kind == Kind::kLiteral) {
      resolved.back().text.append(t.text);
    } else {
      resolved.push_back(std::move(t));
    }
  }
  section.tokens = std::move(resolved);
  return section;
}

// Splits at semicolons that are neither quoted nor escaped, and parses each piece by itself.
std::vector<Section> ParseCode(std::string_view code) {
  std::vector<Section> sections;
  std::size_t start = 0;
  bool quoted = false;
  // The extra step at i == code.size() pushes the last section, which has no semicolon after it.
  // An empty code thus gives one empty section, which FormatNumber treats as General.
  for (std::size_t i = 0; i <= code.size(); ++i) {
    if (i < code.size()) {
      if (code[i] == '"') quoted = !quoted;
      if (code[i] == '\\' && !quoted) {
        // Steps over the escaped character, so that an escaped semicolon does not split and an
        // escaped quote does not open a quotation.
        ++i;
        continue;
      }
      if (code[i] != ';' || quoted) continue;
    }
    sections.push_back(ParseSection(code.substr(start, i - start)));
    start = i + 1;
  }
  return sections;
}

// --- decimal digits ---

struct Digits {
  std::string integer;   // without leading zeros; empty for zero
  std::string fraction;  // exactly the requested number of places
};

// |v| rounded half away from zero to `places` decimals, after first keeping the 15
// significant digits a spreadsheet stores (so 2.675 rounds to 2.68, as users expect).
Digits RoundDecimal(double v, int places) {
  // Callers may ask for more than 30 places; the fraction is then shorter than their placeholders,
  // and FillFraction supplies the missing zeros.
  places = std::clamp(places, 0, 30);
  v = std::fabs(v);
  if (v == 0 || !std::isfinite(v)) return {.integer = {}, .fraction = std::string(static_cast<std::size_t>(places), '0')};
  std::string sci = fmt::format("{:.14e}", v);  // d.dddddddddddddde±XX
  std::size_t e_pos = sci.find('e');
  // Leaves the 15 digits without their point; from here on the point is a position in this string.
  // For 2.675 the digits are 2675 and eleven zeros, with the point after the first.
  std::string digits = sci.substr(0, 1) + sci.substr(2, e_pos - 2);
  int exponent = std::atoi(sci.c_str() + e_pos + 1);
  int point = exponent + 1;
  // A value below 0.1 gets its leading zeros back: 0.05 has exponent -2, so point is -1, and one
  // zero goes in front to make "05" behind the point.
  if (point <= 0) {
    digits.insert(0, static_cast<std::size_t>(-point), '0');
    point = 0;
  } else if (point > static_cast<int>(digits.size())) {
    // A number longer than 15 digits is filled up with zeros, so no digits beyond the stored
    // precision appear.
    digits.append(static_cast<std::size_t>(point) - digits.size(), '0');
  }
  // Counts the digits that stay. For 2.675 at two places keep is 3, the digit after them is 5, and
  // 267 is raised to 268. One digit is enough to decide, because half is rounded up and v is
  // already without its sign.
  int keep = point + places;
  if (keep < static_cast<int>(digits.size())) {
    bool up = digits[static_cast<std::size_t>(keep)] >= '5';
    digits.resize(static_cast<std::size_t>(keep));
    // Carries leftwards through nines until some digit can take the one.
    for (int k = keep - 1; up && k >= 0; --k) {
      char& d = digits[static_cast<std::size_t>(k)];
      if (d == '9') {
        d = '0';
      } else {
        ++d;
        up = false;
      }
    }
    // The carry ran off the front: 9.99 at one place goes from 99 to 00 and becomes 100, with the
    // point now after two digits. When keep is 0 the same step turns 0.5 into 1.
    if (up) {
      digits.insert(digits.begin(), '1');
      ++point;
    }
  }
  // Fills up with zeros when the places asked for reach beyond the digits at hand.
  digits.resize(static_cast<std::size_t>(point + places), '0');
  Digits out{.integer = digits.substr(0, static_cast<std::size_t>(point)), .fraction = digits.substr(static_cast<std::size_t>(point))};
  // A whole part of zero ends up empty, so in FillInteger a '#' writes nothing for it while a '0'
  // writes 0.
  std::size_t nz = out.integer.find_first_not_of('0');
  out.integer = nz == std::string::npos ? std::string() : out.integer.substr(nz);
  return out;
}

// Reads the exponent from the same 15-digit text that RoundDecimal starts from. A value just under
// a power of ten, such as 9.9999999999999999, therefore counts as 10 and has exponent 1.
int DecimalExponent(double v) {
  // NaN and the infinities (a percent code can overflow a large value) print without an
  // exponent.
  if (!std::isfinite(v) || v == 0) return 0;
  std::string sci = fmt::format("{:.14e}", std::fabs(v));
  return std::atoi(sci.c_str() + sci.find('e') + 1);
}

std::string GroupThousands(const std::string& digits) {
  std::string out;
  int n = static_cast<int>(digits.size());
  for (int i = 0; i < n; ++i) {
    // A comma goes in where the digits still to come are a multiple of three: in 1234567 before
    // the 2 and before the 5. The first position is left out, so 123 gets none in front.
    if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[static_cast<std::size_t>(i)]);
  }
  return out;
}

// --- number sections ---

// Fills a run of integer placeholders right to left; the leftmost takes what remains.
// Returns the text for each placeholder.
std::vector<std::string> FillInteger(const std::vector<char>& holders, const std::string& digits, bool group) {
  std::vector<std::string> out(holders.size());
  if (holders.empty()) return out;
  // With grouping the whole number goes to the first placeholder and the others stay empty, since
  // the commas do not line up with placeholders. The zeros in the code still set a least width:
  // "0,000" turns 12 into 0012 and then 0,012.
  if (group) {
    std::size_t zeros = static_cast<std::size_t>(std::count(holders.begin(), holders.end(), '0'));
    std::string padded = digits.size() < zeros ? std::string(zeros - digits.size(), '0') + digits : digits;
    out[0] = padded.empty() ? std::string() : GroupThousands(padded);
    return out;
  }
  // What a placeholder shows when no digit is left for it: 0 for '0', a space for '?', nothing for
  // '#'.
  auto pad = [](char holder) { return holder == '0' ? std::string(1, '0') : std::string(holder == '?' ? 1 : 0, ' '); };
  std::size_t remaining = digits.size();
  // One digit per placeholder keeps literals between them in place, so 5551234 under "000-0000"
  // gives 555-1234. A single "0" is its own leftmost placeholder and takes all of 1234.
  for (std::size_t k = holders.size(); k-- > 0;) {
    if (remaining == 0) {
      out[k] = pad(holders[k]);
    } else if (k == 0) {
      out[k].assign(digits, 0, remaining);
    } else {
      out[k].assign(1, digits[--remaining]);
    }
  }
  return out;
}

// Decimal places: '0' shows its digit, '#' drops trailing zeros, '?' turns them to spaces.
std::vector<std::string> FillFraction(const std::vector<char>& holders, const std::string& digits) {
  std::vector<std::string> out(holders.size());
  // Walks from the right and stays true over zeros that may be dropped. The first digit that must
  // be shown ends it, so later zeros are kept: under "0.0##" the fraction 500 shows as 5, while
  // 505 is shown in full.
  bool trailing = true;
  for (std::size_t k = holders.size(); k-- > 0;) {
    // Rounding keeps at most 30 places; a code with more holders shows zeros past them.
    char d = k < digits.size() ? digits[k] : '0';
    if (trailing && d == '0' && holders[k] != '0') {
      out[k].assign(holders[k] == '?' ? 1 : 0, ' ');
      continue;
    }
    trailing = false;
    out[k].assign(1, d);
  }
  return out;
}

// What each token means for a number. The index lists rise, because Layout fills them from left to
// right, and RenderNumber depends on that when it walks the tokens with one cursor per list.
struct NumberLayout {
  std::vector<std::size_t> int_holders;   // token indexes
  std::vector<std::size_t> frac_holders;
  std::vector<std::size_t> exp_holders;
  std::optional<std::size_t> exponent;
  bool group = false;
  int scale_thousands = 0;
  int percents = 0;
};

NumberLayout Layout(const Section& s) {
  NumberLayout lay;
  const auto& t = s.tokens;
  bool after_point = false, after_exp = false;
  // Found in a pass of its own, because the meaning of a comma depends on whether any digit still
  // follows it.
  std::size_t last_digit = 0;
  bool any_digit = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i].kind == Kind::kDigit) {
      last_digit = i;
      any_digit = true;
    }
  }
  bool seen_digit = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    switch (t[i].kind) {
      case Kind::kDigit:
        seen_digit = true;
        (after_exp ? lay.exp_holders : after_point ? lay.frac_holders : lay.int_holders).push_back(i);
        break;
      case Kind::kPoint:
        if (!after_exp) after_point = true;
        break;
      case Kind::kExponent:
        lay.exponent = i;
        after_exp = true;
        break;
      case Kind::kComma:
        // Each comma after the last digit divides by a thousand; one between integer digits turns
        // grouping on. So "#,##0,," groups and also divides by a million, and a comma before the
        // first digit has no effect.
        if (seen_digit && any_digit && i > last_digit) {
          ++lay.scale_thousands;
        } else if (seen_digit && !after_point && !after_exp) {
          lay.group = true;
        }
        break;
      case Kind::kPercent:
        ++lay.percents;
        break;
      default:
        break;
    }
  }
  return lay;
}

// Each index must belong to a digit token, whose text is exactly one of 0, # and ?.
std::vector<char> HolderChars(const Section& s, const std::vector<std::size_t>& idx) {
  std::vector<char> out;
  for (auto i : idx) out.push_back(s.tokens[i].text[0]);
  return out;
}

// Best fraction num/den of x (0 <= x < 1) with den <= max_den.
std::pair<std::int64_t, std::int64_t> ApproximateFraction(double x, std::int64_t max_den) {
  std::int64_t best_num = 0, best_den = 1;
  // Starts from 0/1, whose error is x itself, so a value nearer to zero than to any allowed
  // fraction gives 0.
  double best_err = x;
  for (std::int64_t den = 1; den <= max_den; ++den) {
    auto num = static_cast<std::int64_t>(std::llround(x * static_cast<double>(den)));
    double err = std::fabs(x - static_cast<double>(num) / static_cast<double>(den));
    // The margin keeps rounding noise from replacing a fraction by an equal one with a larger
    // denominator: for 0.5 the 1/2 found first stays, and 2/4 does not displace it. For x close to
    // 1 the result can be 1/1, which RenderFraction carries into the whole part.
    if (err < best_err - 1e-12) {
      best_err = err;
      best_num = num;
      best_den = den;
    }
  }
  return {best_num, best_den};
}

std::string PadHolders(std::string text, const std::vector<char>& holders, bool left) {
  std::size_t width = holders.size();
  if (text.size() >= width) return text;
  bool zero = std::find(holders.begin(), holders.end(), '0') != holders.end();
  bool space = std::find(holders.begin(), holders.end(), '?') != holders.end();
  if (!zero && !space) return text;
  // Zeros are added only on the left, for the numerator. After a denominator they would change its
  // value, 4 into 40, so there the fill is spaces.
  char pad = zero && left ? '0' : ' ';
  std::string fill(width - text.size(), pad);
  return left ? fill + text : text + fill;
}

// Renders v as a fraction around the slash at that token index. Without placeholders on its left
// and a denominator on its right it returns nothing, and RenderNumber treats the slash as an
// ordinary character.
std::optional<std::string> RenderFraction(const Section& s, double v, std::size_t slash) {
  const auto& t = s.tokens;
  // Denominator: placeholders, or a fixed number written as digits.
  std::vector<char> den_holders;
  std::string fixed;
  std::size_t after = slash + 1;
  for (; after < t.size(); ++after) {
    if (t[after].kind == Kind::kDigit && fixed.empty()) {
      den_holders.push_back(t[after].text[0]);
    } else if (t[after].kind == Kind::kLiteral && den_holders.empty() && !t[after].text.empty() &&
               t[after].text.find_first_not_of("0123456789") == std::string::npos) {
      fixed += t[after].text;
    } else if (t[after].kind == Kind::kDigit && t[after].text == "0" && !fixed.empty()) {
      // A zero in a fixed denominator was parsed as a placeholder. In "# ?/100" the 1 comes as a
      // literal and the two zeros as digit tokens, which this joins back into 100.
      fixed += '0';
    } else {
      break;
    }
  }
  // The numerator is the unbroken run of placeholders just before the slash; placeholders further
  // left belong to the whole part. In "# ?/?" the space separates the two.
  std::size_t num_start = slash;
  while (num_start > 0 && t[num_start - 1].kind == Kind::kDigit) --num_start;
  if (num_start == slash || (den_holders.empty() && fixed.empty())) return std::nullopt;
  std::vector<char> num_holders;
  for (std::size_t i = num_start; i < slash; ++i) num_holders.push_back(t[i].text[0]);
  std::vector<char> int_holders;
  for (std::size_t i = 0; i < num_start; ++i) {
    if (t[i].kind == Kind::kDigit) int_holders.push_back(t[i].text[0]);
  }

  double a = std::fabs(v);
  // Without placeholders for a whole part everything goes into the numerator, so 1.5 under "?/?"
  // becomes 3/2.
  double whole = int_holders.empty() ? 0 : std::floor(a);
  double rest = a - whole;
  std::int64_t num = 0, den = 1;
  // A numerator past 64 bits has no fraction to show: the number renders as General.
  constexpr double kMaxNumerator = 9.0e18;
  if (!fixed.empty()) {
    den = std::max<std::int64_t>(1, std::atoll(fixed.c_str()));
    double scaled = rest * static_cast<double>(den);
    // llround has no defined result outside the 64-bit range, so the size is checked first.
    // General gets the value without its sign, because FormatNumber puts the minus in front.
    if (!(scaled < kMaxNumerator)) return FormatGeneral(a);
    num = std::llround(scaled);
  } else {
    std::int64_t max_den = 1;
    // One placeholder allows denominators up to 9, two up to 99. Beyond four the limit stays at
    // 9999, which also bounds the search in ApproximateFraction.
    for (std::size_t k = 0; k < std::min<std::size_t>(den_holders.size(), 4); ++k) max_den *= 10;
    auto frac_part = int_holders.empty() ? a - std::floor(a) : rest;
    auto [n, d] = ApproximateFraction(frac_part, max_den - 1);
    if (int_holders.empty() && !(std::floor(a) * static_cast<double>(d) < kMaxNumerator)) return FormatGeneral(a);
    // For 1.5 the search gives 1/2, and the whole 1 adds another 2 to the numerator: 3/2.
    num = n + (int_holders.empty() ? static_cast<std::int64_t>(std::floor(a)) * d : 0);
    den = d;
  }
  // The fraction rounded up to a full one: 2.99 under "# ?/?" gives 1/1, which becomes 3 with no
  // fraction.
  if (!int_holders.empty() && num == den) {
    whole += 1;
    num = 0;
  }

  std::string out;
  // Printed from the double, so a whole part beyond 64 bits is no trouble.
  std::string whole_text = whole == 0 ? std::string() : fmt::format("{:.0f}", whole);
  for (std::size_t i = 0; i < num_start; ++i) {
    if (t[i].kind == Kind::kLiteral) {
      out += t[i].text;
    } else if (t[i].kind == Kind::kDigit && i == 0) {
      out += whole_text.empty() && num == 0 ? "0" : whole_text;
    }
  }
  if (!int_holders.empty() && num == 0) {
    // A whole number shows no fraction; its place stays blank so columns line up.
    std::size_t width = num_holders.size() + 1 + std::max(den_holders.size(), fixed.size());
    return out + std::string(width, ' ');
  }
  out += PadHolders(std::to_string(num), num_holders, true);
  out += '/';
  out += fixed.empty() ? PadHolders(std::to_string(den), den_holders, false) : fixed;
  for (std::size_t i = after; i < t.size(); ++i) {
    if (t[i].kind == Kind::kLiteral) out += t[i].text;
  }
  return out;
}

// Writes the number without its sign. Layout sorts the tokens first, then the value is scaled,
// rounded once, spread over the placeholders, and put together in token order.
std::string RenderNumber(const Section& s, double v) {
  NumberLayout lay = Layout(s);
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    // A slash may turn out to be no fraction, in which case the next one is tried. In a code with
    // an exponent slashes are plain characters.
    if (s.tokens[i].kind == Kind::kSlash && !lay.exponent) {
      if (auto text = RenderFraction(s, v, i)) return *text;
    }
  }
  double a = std::fabs(v);
  // Scaling has to come before rounding, so that the places apply to the number shown: 0.1256
  // under "0.0%" becomes 12.56 and then 12.6%.
  for (int k = 0; k < lay.percents; ++k) a *= 100;
  for (int k = 0; k < lay.scale_thousands; ++k) a /= 1000;

  auto int_chars = HolderChars(s, lay.int_holders);
  auto frac_chars = HolderChars(s, lay.frac_holders);
  int places = static_cast<int>(lay.frac_holders.size());
  int exponent = 0;
  Digits digits;
  if (lay.exponent) {
    int width = std::max<int>(1, static_cast<int>(lay.int_holders.size()));
    // With a '#' among several integer placeholders the exponent moves in steps of their count.
    // Under "##0.0E+0" the value 12345 has exponent 4, which is lowered to 3 and gives 12.3E+3.
    bool engineering = std::find(int_chars.begin(), int_chars.end(), '#') != int_chars.end() && width > 1;
    auto exponent_for = [&](double x) {
      if (x == 0) return 0;
      int e = DecimalExponent(x);
      // The floor, unlike integer division, also rounds negative exponents down: 0.012 has
      // exponent -2, and with three placeholders that becomes -3, giving 12.0E-3.
      if (engineering) return static_cast<int>(std::floor(static_cast<double>(e) / width)) * width;
      // Without a '#' all the integer places are filled, so "00.0E+0" shows 12345 as 12.3E+3 and
      // "0.00E+00" shows it as 1.23E+04.
      return e - (width - 1);
    };
    exponent = exponent_for(a);
    digits = RoundDecimal(a / std::pow(10.0, exponent), places);
    // Rounding can carry into one more integer digit (9.99 -> 10.0): step the exponent.
    int max_digits = engineering ? width : width;
    if (static_cast<int>(digits.integer.size()) > max_digits) {
      // The step is a whole group in the engineering form, to keep the exponent a multiple of the
      // width: 999.96 under "##0.0E+0" rounds to 1000.0 and is redone as 1.0E+3.
      exponent += engineering ? width : 1;
      digits = RoundDecimal(a / std::pow(10.0, exponent), places);
    }
  } else {
    digits = RoundDecimal(a, places);
  }

  auto int_text = FillInteger(int_chars, digits.integer, lay.group);
  auto frac_text = FillFraction(frac_chars, digits.fraction);
  std::string exp_text;
  if (lay.exponent) {
    std::size_t zeros = lay.exp_holders.size();
    std::string e = std::to_string(std::abs(exponent));
    if (e.size() < zeros) e.insert(0, zeros - e.size(), '0');
    // A minus is always written; a plus only when the code has "E+".
    std::string sign = exponent < 0 ? "-" : s.tokens[*lay.exponent].text == "+" ? "+" : "";
    exp_text = "E" + sign + e;
  }

  std::string out;
  // The cursors move forward only. They work because the tokens are walked in the same order in
  // which Layout recorded the placeholders.
  std::size_t int_k = 0, frac_k = 0;
  bool exp_written = false;
  for (std::size_t i = 0; i < s.tokens.size(); ++i) {
    const Token& t = s.tokens[i];
    switch (t.kind) {
      case Kind::kLiteral:
        out += t.text;
        break;
      case Kind::kDigit:
        // The exponent is written whole at its first placeholder, and the others after it add
        // nothing. If the code has no digits after the E, the exponent token writes it instead.
        if (lay.exponent && i > *lay.exponent) {
          if (!exp_written) out += exp_text;
          exp_written = true;
        } else if (int_k < lay.int_holders.size() && lay.int_holders[int_k] == i) {
          out += int_text[int_k++];
        } else if (frac_k < lay.frac_holders.size() && lay.frac_holders[frac_k] == i) {
          out += frac_text[frac_k++];
        }
        break;
      case Kind::kPoint:
        if (!(lay.exponent && i > *lay.exponent)) out += '.';
        break;
      case Kind::kPercent:
        out += '%';
        break;
      case Kind::kExponent:
        if (lay.exp_holders.empty()) out += exp_text;
        break;
      case Kind::kSlash:
        out += '/';
        break;
      case Kind::kText:
        out += FormatGeneral(v);
        break;
      default:
        break;
    }
  }
  return out;
}

// --- dates ---

struct CivilDate {
  std::int64_t year;
  int month;
  int day;
  int weekday;  // 0 = Sunday
};

// Counts in years that start on 1 March, so a leap day falls at the end of its year and needs no
// special case. Day 0 comes out as 1 January 1970, weekday 4.
CivilDate FromDays(std::int64_t z) {  // days since 1970-01-01
  std::int64_t days = z;
  z += 719468;
  // An era is 400 years or 146097 days. The correction before the division makes it round down for
  // days before the first era, so doe never becomes negative.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month number counted from March as 0; January and February are 10 and 11, and for them the
  // year is raised by one at the end.
  unsigned mp = (5 * doy + 2) / 153;
  unsigned d = doy - (153 * mp + 2) / 5 + 1;
  unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // Day 0 was a Thursday, hence the 4. The added 7 lifts the negative remainder that earlier days
  // give.
  int weekday = static_cast<int>(((days % 7) + 7 + 4) % 7);
  return {.year = y + (m <= 2), .month = static_cast<int>(m), .day = static_cast<int>(d), .weekday = weekday};
}

// Day 0 of the 1900 system for serials after 60; the 1904 system starts 1462 days later.
constexpr std::int64_t kDays1899_12_30 = -25569;  // days from 1970-01-01
constexpr std::int64_t kDays1904_01_01 = -24107;

CivilDate SerialDate(std::int64_t serial, bool date1904) {
  if (date1904) return FromDays(kDays1904_01_01 + serial);
  // The 1900 system counts a 29 February 1900 that never was, and shows serial 0 as
  // the day before 1 January.
  if (serial == 0) return {.year = 1900, .month = 1, .day = 0, .weekday = 6};
  if (serial == 60) return {.year = 1900, .month = 2, .day = 29, .weekday = 3};
  // Before the invented leap day serials run one behind: serial 1 is 1 January 1900 and 59 is 28
  // February. Serial 61 is 1 March and needs no shift.
  if (serial < 60) return FromDays(kDays1899_12_30 + serial + 1);
  return FromDays(kDays1899_12_30 + serial);
}

constexpr std::array<std::string_view, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                      "July",    "August",   "September", "October", "November", "December"};
// The order has to match CivilDate::weekday, with Sunday at 0.
constexpr std::array<std::string_view, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// The width is a minimum, so longer numbers keep all their digits; elapsed hours depend on this
// when 125 is written with a width of 2.
std::string Padded(std::int64_t v, int width) { return fmt::format("{:0{}}", v, width); }

std::optional<std::string> RenderDate(const Section& s, double v, bool date1904) {
  // Serial 2958465 is 31 December 9999 in the 1900 system. Negative values and anything from the
  // next day on give no date, and FormatNumber shows them as General.
  if (v < 0 || v >= 2958466) return std::nullopt;
  int sub_digits = 0;
  bool ampm = false;
  for (const auto& t : s.tokens) {
    if (t.kind == Kind::kSubSecond) sub_digits = std::max(sub_digits, t.count);
    // Has to be known before any hour is written, because the AM/PM token usually comes after the
    // hour.
    if (t.kind == Kind::kAmPm) ampm = true;
  }
  std::int64_t unit = 1;
  for (int k = 0; k < sub_digits; ++k) unit *= 10;
  // Time is rounded to what the code shows, and rounding may carry into the next day.
  auto total = static_cast<std::int64_t>(std::llround(v * 86400.0 * static_cast<double>(unit)));
  // Day and time come from the same rounded total, so they cannot disagree: 0.999999 under
  // "h:mm:ss" rounds to 86400 seconds, which is serial 1 at 0:00:00 and not 23:59:60.
  std::int64_t per_day = 86400 * unit;
  std::int64_t serial = total / per_day;
  std::int64_t in_day = total % per_day;
  std::int64_t seconds = in_day / unit;
  std::int64_t fraction = in_day % unit;
  // Includes the whole days, for the elapsed forms: 1.5 gives 36 hours under "[h]" but 12 under
  // "h".
  std::int64_t total_seconds = total / unit;
  // Hours and minutes are cut off, not rounded, so 12:59:59 under "h:mm" shows 12:59.
  int hour = static_cast<int>(seconds / 3600), minute = static_cast<int>(seconds / 60 % 60), second = static_cast<int>(seconds % 60);
  CivilDate date = SerialDate(serial, date1904);

  std::string out;
  for (const auto& t : s.tokens) {
    switch (t.kind) {
      case Kind::kLiteral:
        out += t.text;
        break;
      case Kind::kYear:
        out += t.count <= 2 ? Padded(date.year % 100, 2) : Padded(date.year, 4);
        break;
      case Kind::kMonth:
        // Five letters give the initial; four, or more than five, the full name.
        if (t.count == 1) out += std::to_string(date.month);
        else if (t.count == 2) out += Padded(date.month, 2);
        else if (t.count == 3) out += kMonths[static_cast<std::size_t>(date.month - 1)].substr(0, 3);
        else if (t.count == 5) out += kMonths[static_cast<std::size_t>(date.month - 1)].substr(0, 1);
        else out += kMonths[static_cast<std::size_t>(date.month - 1)];
        break;
      case Kind::kDay:
        if (t.count == 1) out += std::to_string(date.day);
        else if (t.count == 2) out += Padded(date.day, 2);
        else if (t.count == 3) out += kDays[static_cast<std::size_t>(date.weekday)].substr(0, 3);
        else out += kDays[static_cast<std::size_t>(date.weekday)];
        break;
      case Kind::kHour: {
        // On the 12-hour clock both midnight and noon are 12, and 13 becomes 1.
        int h = ampm ? (hour % 12 == 0 ? 12 : hour % 12) : hour;
        out += t.count == 1 ? std::to_string(h) : Padded(h, 2);
        break;
      }
      case Kind::kMinute:
        out += t.count == 1 ? std::to_string(minute) : Padded(minute, 2);
        break;
      case Kind::kSecond:
        out += t.count == 1 ? std::to_string(second) : Padded(second, 2);
        break;
      case Kind::kSubSecond:
        // Appended piece by piece: g++ 12 at -O3 misreads "." + temporary as an overflowing copy.
        out += '.';
        // Padded to the longest fraction in the section and then cut to this token's own: with
        // three places 7 is "007", and a one-digit token shows its first 0.
        out += Padded(fraction, sub_digits).substr(0, static_cast<std::size_t>(t.count));
        break;
      case Kind::kElapsedHour:
        out += Padded(total_seconds / 3600, t.count);
        break;
      case Kind::kElapsedMinute:
        out += Padded(total_seconds / 60, t.count);
        break;
      case Kind::kElapsedSecond:
        out += Padded(total_seconds, t.count);
        break;
      case Kind::kAmPm: {
        bool pm = hour >= 12;
        std::string_view forms = t.text;
        auto slash = forms.find('/');
        // The halves on either side of the slash are written as the code spells them, so "a/p"
        // gives a or p.
        out += pm ? forms.substr(slash + 1) : forms.substr(0, slash);
        break;
      }
      default:
        break;
    }
  }
  return out;
}

}  // namespace

// The views point to string literals and stay valid for good. An id not listed gives an empty
// view, which FormatNumber renders as General.
std::string_view BuiltinNumberFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?\?/?\?";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return {};
  }
}

// Shows up to 15 significant digits without trailing zeros, and does without a format code, which
// makes it the fallback for the other functions.
std::string FormatGeneral(double value) {
  if (!std::isfinite(value)) return std::isnan(value) ? "NaN" : value > 0 ? "Inf" : "-Inf";
  if (value == 0) return "0";
  std::string sign = value < 0 ? "-" : "";
  double a = std::fabs(value);
  int e = DecimalExponent(a);
  // From 1E+15 upwards the 15 digits no longer reach the units, so the exponent form takes over.
  // At the small end 1E-9 is still written out in full, while 1E-10 is not.
  if (e >= 15 || e < -9) {
    Digits m = RoundDecimal(a / std::pow(10.0, e), 14);
    if (m.integer.size() > 1) {  // 9.99...5 rounded up to 10
      ++e;
      m = RoundDecimal(a / std::pow(10.0, e), 14);
    }
    while (!m.fraction.empty() && m.fraction.back() == '0') m.fraction.pop_back();
    return fmt::format("{}{}{}{}E{}{:02}", sign, m.integer, m.fraction.empty() ? "" : ".", m.fraction, e < 0 ? "-" : "+", std::abs(e));
  }
  // The places make up 15 digits together with the whole part: 1234.5 has exponent 3, so 11 places
  // are asked for and the zeros after the 5 are then removed.
  Digits d = RoundDecimal(a, std::max(0, 14 - e));
  while (!d.fraction.empty() && d.fraction.back() == '0') d.fraction.pop_back();
  if (d.integer.empty() && d.fraction.empty()) return "0";
  return fmt::format("{}{}{}{}", sign, d.integer.empty() ? "0" : d.integer, d.fraction.empty() ? "" : ".", d.fraction);
}

// Picks the section, renders it, and adds the sign last. Values that are not finite never reach
// the parser, so the renderers can count on a finite number.
std::string FormatNumber(double value, std::string_view code, bool date1904) {
  if (!std::isfinite(value)) return FormatGeneral(value);
  std::vector<Section> sections = ParseCode(code);
  // Text sections and "General" do not shape numbers.
  auto general = [](const Section& s) {
    // None of the letters in "General" is a placeholder here, so ParseSection leaves them as one
    // literal. The length test keeps out longer texts that merely begin with the word.
    if (s.tokens.size() != 1 || s.tokens[0].kind != Kind::kLiteral) return false;
    return StartsWithFold(s.tokens[0].text, 0, "general") && s.tokens[0].text.size() == 7;
  };

  const Section* chosen = nullptr;
  bool keep_sign = true;
  bool conditional = std::any_of(sections.begin(), sections.end(), [](const Section& s) { return s.condition.has_value(); });
  if (conditional) {
    for (const auto& s : sections) {
      // The first condition that holds wins. A section without one is only remembered, and a later
      // match replaces it: under "[>100]0.0;0" the value 50 fails the first and takes the second.
      // If nothing fits, chosen stays null and General is used.
      if (s.condition ? s.condition->Holds(value) : chosen == nullptr) {
        chosen = &s;
        if (s.condition) break;
      }
    }
    // A section picked by its own condition shows the number without a sign when the
    // condition speaks of negatives only.
    if (chosen != nullptr && chosen->condition && value < 0 && chosen->condition->op.starts_with('<') && chosen->condition->value <= 0) {
      // Such a section brings its own mark for negatives: "[<0](0);0" shows -5 as (5).
      keep_sign = false;
    }
  } else if (value < 0 && sections.size() >= 2) {
    chosen = &sections[1];
    // The second section also writes its own sign or brackets, so -1234 under "#,##0 ;(#,##0)" is
    // (1,234) without a minus.
    keep_sign = false;
  } else if (value == 0 && sections.size() >= 3) {
    chosen = &sections[2];
  } else if (!sections.empty()) {
    chosen = &sections[0];
  }
  // An empty section counts as General only when it is the whole code. Among several it is taken
  // at its word and gives empty text, so "0;;" hides negatives and zeros.
  if (chosen == nullptr || general(*chosen) || (chosen->tokens.empty() && sections.size() <= 1)) return FormatGeneral(value);

  if (chosen->is_date) {
    if (auto text = RenderDate(*chosen, value, date1904)) return *text;
    return FormatGeneral(value);
  }
  if (!chosen->has_digits) {
    // A section with "@" and no digits shows the number as General between its literals. General
    // brings its own minus, so this returns before the sign is added below.
    bool text_only = std::any_of(chosen->tokens.begin(), chosen->tokens.end(), [](const Token& t) { return t.kind == Kind::kText; });
    if (text_only) {
      std::string out;
      for (const auto& t : chosen->tokens) out += t.kind == Kind::kText ? FormatGeneral(value) : t.kind == Kind::kLiteral ? t.text : "";
      return out;
    }
  }
  std::string text = RenderNumber(*chosen, value);
  // The minus goes in front of everything, literals included: -5 under "$0" is -$5. It is left out
  // when only zeros remain, so -0.001 under "0.00" reads 0.00.
  if (value < 0 && keep_sign && chosen->has_digits && text.find_first_of("123456789") != std::string::npos) {
    text.insert(0, "-");
  }
  return text;
}

}  // namespace pelto::office
