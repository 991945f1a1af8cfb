// Parses HTML files with the HTML parser's default options and nothing else: the floor
// of time and memory under the converter in run.sh's per-process figures.
#include <gumbo.h>

#include <cstdio>
#include <string>

int main(int argc, char** argv) {
  int rc = 0;
  for (int i = 1; i < argc; ++i) {
    std::FILE* f = std::fopen(argv[i], "rb");
    if (f == nullptr) {
      rc = 1;
      continue;
    }
    // One string of the file's size, as the converter's command reads it.
    std::string html;
    if (std::fseek(f, 0, SEEK_END) == 0) {
      long size = std::ftell(f);
      if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
        html.resize(static_cast<std::size_t>(size));
        html.resize(std::fread(html.data(), 1, html.size(), f));
      }
    }
    std::fclose(f);
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
    rc |= out == nullptr ? 1 : 0;
    if (out) gumbo_destroy_output(&kGumboDefaultOptions, out);
  }
  return rc;
}
