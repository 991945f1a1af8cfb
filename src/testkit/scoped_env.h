// Environment variables set or cleared for the life of an object and put back afterwards,
// for tests of code that reads them (HOME for the folders under the user's home, TZ for
// local times: the C library is told to read TZ again both ways). Put back
// by the destructor, so a failed assertion that leaves the scope early leaves the variable
// as it found it for the tests after it.
//
//   testkit::ScopedEnv home("HOME", dir.string());
//   testkit::ScopedEnv env({{"DISPLAY", ":97"}, {"WAYLAND_DISPLAY", std::nullopt}});
//   testkit::ScopedEnv no_proxy = testkit::ScopedEnv::WithoutProxies();
//
// The environment is the process's: use it only where no other thread reads the
// variable at the same time.
#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelto::testkit {

class ScopedEnv {
 public:
  // std::nullopt clears the variable.
  using Value = std::optional<std::string>;

  ScopedEnv(std::string name, Value value) {
    std::vector<std::pair<std::string, Value>> vars;
    vars.emplace_back(std::move(name), std::move(value));
    Apply(std::move(vars));
  }
  explicit ScopedEnv(std::vector<std::pair<std::string, Value>> vars) { Apply(std::move(vars)); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    // In reverse, so a name given twice ends with the value from before the first.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) Set(it->first, it->second);
  }

  // The proxy variables cleared, so a proxy set where the tests run cannot divert requests
  // meant for a server on 127.0.0.1.
  static ScopedEnv WithoutProxies() {
    std::vector<std::pair<std::string, Value>> vars;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      vars.emplace_back(name, std::nullopt);
    }
    return ScopedEnv(std::move(vars));
  }

 private:
  void Apply(std::vector<std::pair<std::string, Value>> vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? Value(old) : std::nullopt);
      Set(name, value);
    }
  }
  static void Set(const std::string& name, const Value& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
    // The C library reads TZ once and keeps it: re-read it both ways.
    if (name == "TZ") ::tzset();
  }

  std::vector<std::pair<std::string, Value>> saved_;
};

}  // namespace pelto::testkit
