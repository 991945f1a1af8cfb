// A value that comes together with an error, for the few operations whose answer stays
// meaningful when something went wrong: a balance read that failed still answers zero,
// a transaction whose receipt could not be read is still "pending". Everything else
// returns Result<T>, where a value and an error exclude each other.
//
//   base::WithError<TxInfo> info = reader.TxInfoFromHash(hash);
//   Show(info.value);
//   if (!info.ok()) Log(info.error->message());
//
// A plain value; as thread-safe as T.
#pragma once

#include <optional>
#include <utility>

#include "base/error.h"

namespace pelto::base {

template <typename T>
struct WithError {
  T value{};
  std::optional<Error> error{};

  bool ok() const { return !error.has_value(); }
  // The error alone, as the Status a caller that ignores the value wants.
  Status status() const {
    if (error) return Fail(*error);
    return Ok();
  }
};

// The value beside the error of a failed Result, or beside none.
template <typename T>
WithError<T> WithErrorOf(Result<T> r, T on_error = T{}) {
  if (r) return {.value = std::move(*r), .error = std::nullopt};
  return {.value = std::move(on_error), .error = std::move(r).error()};
}

}  // namespace pelto::base
