// The framework's own failures, carried as base::Error values with a typed detail:
// err.As<ProviderError>() finds a provider failure anywhere along the chain.
//
//   Error            text "title: message" (or the message); unwraps to its cause.
//   ProviderError    same text rule; keeps its cause for reading only (no unwrap).
//   RetryError       "retry error: %v" of the last attempt; unwraps to that attempt.
//   NoObjectGeneratedError  keeps its parse and validation errors for reading only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "orvane/call.h"

namespace pelto::orvane {

struct Error {
  std::string message;
  std::string title;
  std::optional<base::Error> cause;

  std::string Text() const;
  base::Error ToError() const;
};

// A bad argument or setting, such as an empty prompt: Error{message, "invalid argument"}.
base::Error NewError(std::string message, std::string title = "", std::optional<base::Error> cause = std::nullopt);

struct ProviderError {
  std::string message{};
  std::string title{};
  std::optional<base::Error> cause{};  // the client's error; not part of the chain
  std::string url{};
  int status_code = 0;
  base::Bytes request_body{};
  std::map<std::string, std::string> response_headers{};  // names also stored lower-cased
  base::Bytes response_body{};

  std::string Text() const;
  // True exactly for 408, 409 and 429.
  bool IsRetryable() const;
  base::Error ToError() const;
};

struct RetryError {
  std::vector<base::Error> errors;  // every failed attempt, first first

  std::string Text() const;
  base::Error ToError() const;
};

struct NoObjectGeneratedError {
  std::string raw_text{};
  std::optional<base::Error> parse_error{};
  std::optional<base::Error> validation_error{};
  Usage usage{};
  FinishReason finish_reason{};

  std::string Text() const;
  base::Error ToError() const;
};

// The lower-cased standard reason phrase of an HTTP status ("too many requests"), or
// empty text for a status without one.
std::string ErrorTitleForStatusCode(int status);

}  // namespace pelto::orvane
