// One environment variable set for the life of an object and put back afterwards, for
// tests of code that reads it (HOME for the folders under the user's home).
//
//   testkit::ScopedEnv home("HOME", dir.string());
//
// The environment is the process's: use it only where no other thread reads the
// variable at the same time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace pelto::testkit {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    ::setenv(name_.c_str(), value.c_str(), 1);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace pelto::testkit
