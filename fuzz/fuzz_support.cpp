/*
 * Holds the map from target name to body and the abort path for failed checks.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "fuzz_target.h"
#include "registry.h"

namespace pelto::fuzz {

// Built on first call, so static Registrations in other files can add to it before main in any
// order.
std::map<std::string, TargetFn>& Targets() {
  static std::map<std::string, TargetFn> targets;
  return targets;
}

Registration::Registration(const char* name, TargetFn fn) { Targets()[name] = fn; }

void CheckFailed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace pelto::fuzz
