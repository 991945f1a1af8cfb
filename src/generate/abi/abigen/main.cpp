// Writes the typed binding of one contract from its ABI description.
//
//   pelto_abigen --abi peltotoken.abi.json --folder peltotoken --type PeltoToken --out DIR
//                [--description-only]
//
// DIR/<folder>.h and DIR/<folder>.cc hold, in namespace pelto::generate::abi::<folder>:
// the description text (as written and compact), its parsed form made once, one record per
// event (ending with Raw) and per tuple type, a record per function with several outputs,
// the Caller, Transactor and Filterer parts, the binding that offers all three, and
// New<Type>. With --description-only only the description and its parsed form are written.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "generate/abi/abigen/model.h"

namespace pelto::generate::abi {
namespace {

int Run(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (a == "--abi") o.abi_path = next();
    else if (a == "--folder") o.folder = next();
    else if (a == "--type") o.type = next();
    else if (a == "--out") o.out = next();
    else if (a == "--description-only") o.description_only = true;
    else {
      std::cerr << "pelto_abigen: unknown argument " << a << "\n";
      return 2;
    }
  }
  if (o.abi_path.empty() || o.folder.empty() || o.type.empty() || o.out.empty()) {
    std::cerr << "usage: pelto_abigen --abi FILE --folder NAME --type TYPE --out DIR [--description-only]\n";
    return 2;
  }
  std::ifstream in(o.abi_path, std::ios::binary);
  if (!in) {
    std::cerr << "pelto_abigen: cannot read " << o.abi_path << "\n";
    return 1;
  }
  std::ostringstream text;
  text << in.rdbuf();
  std::string description = text.str();
  while (!description.empty() && (description.back() == '\n' || description.back() == '\r')) description.pop_back();
  auto abi = eth::Abi::Parse(description);
  if (!abi) {
    std::cerr << "pelto_abigen: " << o.abi_path << ": " << abi.error().message() << "\n";
    return 1;
  }
  Model model(o, *abi, description);
  const std::string header = EmitHeader(model);
  const std::string source = EmitSource(model);
  for (const auto& [path, content] : {std::pair{o.out + "/" + o.folder + ".h", header},
                                      std::pair{o.out + "/" + o.folder + ".cc", source}}) {
    std::ofstream f(path, std::ios::binary);
    f << content;
    if (!f) {
      std::cerr << "pelto_abigen: cannot write " << path << "\n";
      return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace pelto::generate::abi

int main(int argc, char** argv) { return pelto::generate::abi::Run(argc, argv); }
