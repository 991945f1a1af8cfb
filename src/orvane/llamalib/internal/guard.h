// The edge between the bindings and the runtime's C++ inside: whatever a call throws stops
// here and becomes an error of kErrRuntimeFault.
#pragma once

#include <exception>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "base/error.h"
#include "orvane/llamalib/llama/llama.h"

namespace pelto::orvane::llamalib::internal {

inline base::Error RuntimeFault(std::string_view call, std::string_view what) {
  return base::Error::Wrap(fmt::format("{} in {}: {}", llama::kErrRuntimeFault.text, call, what),
                           base::Error(llama::kErrRuntimeFault));
}

// Runs `f`, which calls into the library as `call`, and answers what it throws as an error.
template <typename F>
auto Guarded(std::string_view call, F&& f) -> base::Result<std::invoke_result_t<F>> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return base::Ok();
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return base::Fail(RuntimeFault(call, e.what()));
  } catch (...) {
    return base::Fail(RuntimeFault(call, "unknown exception"));
  }
}

}  // namespace pelto::orvane::llamalib::internal
