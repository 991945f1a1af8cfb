#include "crashreport/redact.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/text.h"
#include "net/http.h"

namespace pelto::crashreport {
namespace {

bool IsWordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
}

bool IsUrlEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == '`';
}

bool IsValueEnd(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0 || c == '"' || c == '\'' || c == ',' || c == ';' ||
         c == '&' || c == '}' || c == ')' || c == ']' || c == '`';
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (std::isxdigit(static_cast<unsigned char>(s[i])) == 0) {
      return false;
    }
  }
  return true;
}

// User-info, query and keys in the path of every "scheme://..." in the text.
std::string RedactUrls(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t sep = in.find("://", i);
    if (sep == std::string_view::npos || sep == 0 ||
        std::isalpha(static_cast<unsigned char>(in[sep - 1])) == 0) {
      if (sep == std::string_view::npos) break;
      out.append(in.substr(i, sep + 3 - i));
      i = sep + 3;
      continue;
    }
    out.append(in.substr(i, sep + 3 - i));
    std::size_t end = sep + 3;
    while (end < in.size() && !IsUrlEnd(in[end])) ++end;
    // A second URL run on without a blank ("...x://a@b/https://user:pw@host") begins at
    // its own scheme, so its user-info is redacted as its own.
    if (std::size_t next = in.substr(0, end).find("://", sep + 3); next != std::string_view::npos) {
      std::size_t scheme = next;
      while (scheme > sep + 3 && std::isalpha(static_cast<unsigned char>(in[scheme - 1])) != 0) --scheme;
      if (scheme < next) end = scheme;
    }
    // Punctuation that ends a sentence or a "url: reason" text is not part of the URL;
    // the bracket that closes a marker of an earlier redaction is.
    while (end > sep + 3 && std::string_view(".,:;)]}").find(in[end - 1]) != std::string_view::npos &&
           !in.substr(sep + 3, end - sep - 3).ends_with(kRedacted)) {
      --end;
    }
    std::string_view url = in.substr(sep + 3, end - sep - 3);
    std::size_t authority_end = std::min(url.find_first_of("/?#"), url.size());
    std::string_view authority = url.substr(0, authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      out.append(kRedacted);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    std::string_view rest = url.substr(authority_end);
    const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
    out.append(net::RedactPathKeys(rest.substr(0, path_end)));
    rest.remove_prefix(path_end);
    if (auto q = rest.find('?'); q != std::string_view::npos) {
      out.append(rest.substr(0, q + 1));
      std::string_view after = rest.substr(q + 1);
      auto hash = after.find('#');
      out.append(kRedacted);
      if (hash != std::string_view::npos) out.append(after.substr(hash));
    } else {
      out.append(rest);
    }
    i = end;
  }
  if (i < in.size()) out.append(in.substr(i));
  return out;
}

// Where the value that begins at `j` ends. A marker of an earlier redaction is one value,
// so a text redacted twice reads as it did after the first time.
std::size_t ValueEnd(std::string_view in, std::size_t j) {
  if (in.substr(j).starts_with(kRedacted)) return j + kRedacted.size();
  while (j < in.size() && !IsValueEnd(in[j])) ++j;
  return j;
}

// Values after secret names, words after Bearer/Basic, long opaque tokens.
std::string RedactWords(std::string_view in) {
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    if (!IsWordChar(in[i])) {
      out += in[i++];
      continue;
    }
    std::size_t start = i;
    while (i < in.size() && IsWordChar(in[i])) ++i;
    std::string_view word = in.substr(start, i - start);
    const std::string lower = base::ToLower(word);

    if (lower == "bearer" || lower == "basic") {
      out.append(word);
      std::size_t j = i;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
      const std::size_t k = ValueEnd(in, j);
      if (j > i && k > j) {
        out.append(in.substr(i, j - i));
        out.append(kRedacted);
        i = k;
      }
      continue;
    }

    if (IsSecretName(word)) {
      // name, optional closing quote, optional blanks, ':' or '=', optional blanks and quote
      std::size_t j = i;
      if (j < in.size() && (in[j] == '"' || in[j] == '\'')) ++j;
      while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
      if (j < in.size() && (in[j] == ':' || in[j] == '=')) {
        ++j;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
        if (j < in.size() && (in[j] == '"' || in[j] == '\'')) ++j;
        const std::size_t k = ValueEnd(in, j);
        std::string value_lower = base::ToLower(in.substr(j, k - j));
        if (value_lower == "bearer" || value_lower == "basic") {
          // "Authorization: Bearer <token>": the scheme stays, the credential goes.
          std::size_t m = k;
          while (m < in.size() && (in[m] == ' ' || in[m] == '\t')) ++m;
          const std::size_t n = ValueEnd(in, m);
          out.append(word);
          out.append(in.substr(i, m - i));
          out.append(kRedacted);
          i = n;
          continue;
        }
        if (k > j) {
          out.append(word);
          out.append(in.substr(i, j - i));
          out.append(kRedacted);
          i = k;
          continue;
        }
      }
      out.append(word);
      continue;
    }

    if (word.size() >= 32 && !IsUuid(word)) {
      bool letter = std::any_of(word.begin(), word.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)); });
      bool digit = std::any_of(word.begin(), word.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
      if (letter && digit) {
        out.append(kRedacted);
        continue;
      }
    }
    out.append(word);
  }
  return out;
}

}  // namespace

bool IsSecretName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
    n += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (n.empty()) return false;
  static constexpr std::array<std::string_view, 6> kExact = {"key", "pwd", "auth", "dsn", "cookie", "pass"};
  if (std::find(kExact.begin(), kExact.end(), n) != kExact.end()) return true;
  static constexpr std::array<std::string_view, 12> kParts = {
      "apikey",  "secret",     "password",     "passwd",     "passphrase", "mnemonic",
      "privkey", "privatekey", "authorization", "credential", "accesskey",  "setcookie"};
  for (std::string_view p : kParts) {
    if (n.find(p) != std::string::npos) return true;
  }
  if (n.find("token") != std::string::npos) {
    // Counts and limits of model tokens are not secrets.
    for (std::string_view p : {"tokens", "count", "limit", "usage", "price", "cost", "per"}) {
      if (n.find(p) != std::string::npos) return false;
    }
    return true;
  }
  return false;
}

std::string RedactSecrets(std::string_view text) { return RedactWords(RedactUrls(text)); }

base::Json RedactJson(const base::Json& value) {
  if (value.is_string()) return RedactSecrets(value.get_ref<const std::string&>());
  if (value.is_array()) {
    base::Json out = base::Json::array();
    for (const auto& v : value) out.push_back(RedactJson(v));
    return out;
  }
  if (value.is_object()) {
    base::Json out = base::Json::object();
    for (const auto& [k, v] : value.items()) {
      out[k] = IsSecretName(k) ? base::Json(std::string(kRedacted)) : RedactJson(v);
    }
    return out;
  }
  return value;
}

}  // namespace pelto::crashreport
