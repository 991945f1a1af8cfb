// The floor of the headless start: a program that does nothing but what every start must,
// exec, load the C++ runtime, write bridge.json aside and rename it into the data folder,
// then idle until it is ended. The start benchmark runs it in turn with the program.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int main() {
  const char* data = std::getenv("PELTO_DATA_DIR");
  if (data == nullptr) return 2;
  const std::filesystem::path dir(data);
  const std::string body = "{\"url\":\"http://127.0.0.1:1/\",\"pid\":" + std::to_string(::getpid()) + "}\n";
  {
    std::ofstream out(dir / "bridge.json.tmp", std::ios::trunc);
    out << body;
  }
  std::error_code ec;
  std::filesystem::rename(dir / "bridge.json.tmp", dir / "bridge.json", ec);
  if (ec) return 1;
  ::pause();  // until SIGTERM
  return 0;
}
