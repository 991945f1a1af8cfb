// pelto-llama-probe FOLDER: loads the runtime libraries of FOLDER and starts their back
// end, then exits: status 0 when they load, 1 with the reason as one line on standard
// output when they do not, 2 for a wrong call.
//
// The installer runs it on a new runtime before swapping it in, and on the installed one
// at start. It has to be a process of its own: the program's loader never closes a
// library, and within one process a library opened once answers every later open of the
// same path or soname, so a second folder could never be tested there.
#include <cstdio>
#include <string>

#include "orvane/llamalib/loader/loader.h"

int main(int argc, char** argv) {
  namespace loader = pelto::orvane::llamalib::loader;
  if (argc != 2 || argv[1][0] == '\0') {
    std::fputs("usage: pelto-llama-probe FOLDER\n", stderr);
    return 2;
  }
  auto report = [](const pelto::base::Error& err) {
    std::string line = err.message();
    for (char& c : line) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::printf("%s\n", line.c_str());
    return 1;
  };
  if (auto st = loader::Load(argv[1]); !st) return report(st.error());
  if (auto st = loader::Init(); !st) return report(st.error());
  loader::BackendFree();
  return 0;
}
