// Prints the "obf:" form of a value for the settings file. The value is read from standard
// input (one value per line) so that it never appears in the shell history or the
// process list.
#include <iostream>
#include <string>

#include "builtin/internal/obfuscation.h"

int main(int argc, char**) {
  if (argc > 1) {
    std::cerr << "usage: pelto-obfuscate < values.txt   (one value per line; prints one obf: line per value)\n";
    return 2;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::cout << "obf:" << pelto::builtin::EncodeString(line) << '\n';
  }
  return 0;
}
