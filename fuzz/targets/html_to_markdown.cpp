// HTML to Markdown: any page converts or fails with an error, links resolved against a
// base URL included. Before the first NUL byte: the base URL; after it: the page.
#include <string>

#include "fuzz_target.h"
#include "htmltomarkdown/converter.h"

namespace h2m = pelto::htmltomarkdown;

PELTO_FUZZ_TARGET(html_to_markdown) {
  std::string_view base;
  if (auto nul = input.find('\0'); nul != std::string_view::npos && nul < 256) {
    base = input.substr(0, nul);
    input.remove_prefix(nul + 1);
  }
  static h2m::Converter* converter = new h2m::Converter();
  std::vector<h2m::ConvertOptionFunc> opts;
  if (!base.empty()) opts.push_back(h2m::WithURL(std::string(base)));
  (void)converter->ConvertString(input, opts);
}
