// A small URL reference parser and resolver: the parsing rules, reference resolution
// and text form that link rewriting and host extraction need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelto::htmltomarkdown {

struct Url {
  std::string scheme;     // lower case
  std::string opaque;     // "mailto:x" -> "x"
  std::string user;       // raw user-info (without "@"); has_user tells presence
  bool has_user = false;
  std::string host;       // host[:port], brackets kept for IPv6
  std::string path;       // decoded
  std::string raw_path;   // as written, when it differs from the default encoding
  bool force_query = false;
  std::string raw_query;
  std::string fragment;   // decoded
  std::string raw_fragment;

  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  std::string String() const;
  Url ResolveReference(const Url& ref) const;
};

// nullopt when the text is not a valid URL reference.
std::optional<Url> ParseUrl(std::string_view raw);

// The path of `ref` resolved against the (escaped) path of a base, dot segments removed.
std::string ResolvePath(std::string_view base, std::string_view ref);

// Percent-decoding of a query component ("+" as space); nullopt on a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace pelto::htmltomarkdown
