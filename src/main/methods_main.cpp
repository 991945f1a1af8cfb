// pelto-methods: prints the page's method list, or with a path rewrites the list in that
// Markdown file (docs/bridge.md) between its markers.
#include <cstdio>
#include <fstream>
#include <iterator>

#include "main/internal/methods.h"

int main(int argc, char** argv) {
  std::string table = pelto::main::MethodTable(pelto::main::BoundMethods());
  if (argc < 2) {
    std::fwrite(table.data(), 1, table.size(), stdout);
    return 0;
  }
  std::ifstream in(argv[1]);
  std::string doc((std::istreambuf_iterator<char>(in)), {});
  auto out = pelto::main::ReplaceMethodTable(doc, table);
  if (!out) {
    std::fprintf(stderr, "%s: %s\n", argv[1], out.error().message().c_str());
    return 1;
  }
  std::ofstream(argv[1], std::ios::trunc) << *out;
  return 0;
}
