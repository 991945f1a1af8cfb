// Converts HTML files (or standard input) to Markdown on standard output, the way a
// page conversion does it. Used by run.sh to compare with other converters.
#include <fstream>
#include <iostream>
#include <sstream>

#include "htmltomarkdown/htmltomarkdown.h"

int main(int argc, char** argv) {
  using namespace pelto::htmltomarkdown;
  auto convert = [](const std::string& html) {
    auto doc = ParseHTML(html);
    if (!doc) {
      std::cerr << doc.error().message() << "\n";
      return 1;
    }
    auto r = ConvertNode((*doc)->root(), {WithDomain("example.org")});
    if (!r) {
      std::cerr << r.error().message() << "\n";
      return 1;
    }
    std::cout << r->content << "\n";
    return 0;
  };
  std::ios::sync_with_stdio(false);
  if (argc < 2) {
    std::stringstream ss;
    ss << std::cin.rdbuf();
    return convert(ss.str());
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    rc |= convert(ss.str());
  }
  return rc;
}
