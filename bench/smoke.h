// The smoke run of the test suite (bench/smoke.py sets PELTO_BENCH_SMOKE): a benchmark
// whose size is fixed in its code rather than by its arguments (a corpus, a count of files,
// a measuring time) takes the small one, so that the run only shows it still works.
#pragma once

#include <cstdlib>

namespace pelto::bench {

inline bool Smoke() {
  static const bool smoke = std::getenv("PELTO_BENCH_SMOKE") != nullptr;
  return smoke;
}

// `small` in the smoke run, `full` otherwise.
template <typename T>
T SmokeOr(T small, T full) {
  return Smoke() ? small : full;
}

}  // namespace pelto::bench
