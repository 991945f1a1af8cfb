// Converts HTML files (or standard input) to Markdown on standard output, the way a
// page conversion does it. Used by run.sh to compare with other converters; it links
// the conversion only, not the HTTP client, so its start-up is the converter's own.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "htmltomarkdown/page.h"

namespace {

// The whole file in one string of its own size: no stream buffer beside it.
bool ReadFile(const char* path, std::string& out) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  bool ok = std::fseek(f, 0, SEEK_END) == 0;
  long size = ok ? std::ftell(f) : -1;
  ok = size >= 0 && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    out.resize(static_cast<std::size_t>(size));
    ok = std::fread(out.data(), 1, out.size(), f) == out.size();
  }
  std::fclose(f);
  return ok;
}

int Convert(const std::string& html) {
  using namespace pelto::htmltomarkdown;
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
  std::fwrite(r->content.data(), 1, r->content.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::string html(std::istreambuf_iterator<char>(std::cin), {});
    return Convert(html);
  }
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    std::string html;
    if (!ReadFile(argv[i], html)) {
      std::cerr << argv[i] << ": cannot read\n";
      rc = 1;
      continue;
    }
    rc |= Convert(html);
  }
  return rc;
}
