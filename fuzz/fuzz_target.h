// One fuzz target: a function of the raw input bytes that must return without a crash,
// a sanitizer report, an escaping exception, more than a second of work or 256 MiB.
//
//   PELTO_FUZZ_TARGET(json) { auto r = base::ParseJson(input); ... }
//
// Under libFuzzer (PELTO_FUZZ_LIBFUZZER, one executable per target) the body becomes
// LLVMFuzzerTestOneInput. In the g++ build every target joins one registry, and
// fuzz_replay_test runs each committed corpus file through the same body, so a past
// finding stays fixed without the fuzzer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pelto::fuzz {

using TargetFn = void (*)(std::string_view input);

struct Registration {
  Registration(const char* name, TargetFn fn);
};

}  // namespace pelto::fuzz

#ifdef PELTO_FUZZ_LIBFUZZER
#define PELTO_FUZZ_TARGET(name)                                                      \
  static void PeltoFuzzBody(std::string_view input);                                 \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { \
    PeltoFuzzBody(std::string_view(reinterpret_cast<const char*>(data), size));      \
    return 0;                                                                         \
  }                                                                                   \
  static void PeltoFuzzBody(std::string_view input)
#else
#define PELTO_FUZZ_TARGET(name)                                                          \
  static void PeltoFuzzBody_##name(std::string_view input);                              \
  static const ::pelto::fuzz::Registration pelto_fuzz_registration_##name(#name,         \
                                                                         &PeltoFuzzBody_##name); \
  static void PeltoFuzzBody_##name(std::string_view input)
#endif

// A property the target checks beyond "no crash": a violation aborts, which both libFuzzer
// and the replay test report with the input that caused it.
#define PELTO_FUZZ_CHECK(cond)                                                       \
  do {                                                                               \
    if (!(cond)) ::pelto::fuzz::CheckFailed(#cond, __FILE__, __LINE__);              \
  } while (0)

namespace pelto::fuzz {
[[noreturn]] void CheckFailed(const char* what, const char* file, int line);
}  // namespace pelto::fuzz
