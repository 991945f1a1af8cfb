// URL parsing and joining: a parsed URL prints and parses back to the same URL, and
// resolving a reference against a base never fails. Lines: base, reference.
#include <string>

#include "fuzz_target.h"
#include "htmltomarkdown/url.h"

namespace h2m = pelto::htmltomarkdown;

PELTO_FUZZ_TARGET(url) {
  std::string_view base = input, ref;
  if (auto nl = input.find('\n'); nl != std::string_view::npos) {
    base = input.substr(0, nl);
    ref = input.substr(nl + 1);
  }
  auto b = h2m::ParseUrl(base);
  auto r = h2m::ParseUrl(ref);
  if (b) {
    std::string text = b->String();
    auto again = h2m::ParseUrl(text);
    PELTO_FUZZ_CHECK(again.has_value());
    PELTO_FUZZ_CHECK(again->String() == text);
    (void)b->Hostname();
    if (r) (void)b->ResolveReference(*r).String();
  }
  (void)h2m::ResolvePath(base, ref);
  if (auto u = h2m::QueryUnescape(ref)) {
    auto back = h2m::QueryUnescape(h2m::QueryEscape(*u));
    PELTO_FUZZ_CHECK(back.has_value() && *back == *u);
  }
}
