/*
 * Turns the framework's failure records into base::Error values: each ToError takes its message
 * from the record's Text() and attaches the record itself as the typed detail. The conversions
 * differ in what they put on the chain: Error wraps its cause when it has one and RetryError its
 * last attempt, while the other two wrap nothing.
 */
#include "orvane/errors.h"

#include "base/text.h"

namespace pelto::orvane {

namespace {
std::string TitledText(const std::string& title, const std::string& message) {
  return title.empty() ? message : title + ": " + message;
}
}  // namespace

std::string Error::Text() const { return TitledText(title, message); }

base::Error Error::ToError() const {
  base::Error e = cause ? base::Error::Wrap(Text(), *cause) : base::Error(Text());
  return e.WithDetail(*this);
}

base::Error NewError(std::string message, std::string title, std::optional<base::Error> cause) {
  return Error{.message = std::move(message), .title = std::move(title), .cause = std::move(cause)}.ToError();
}

std::string ProviderError::Text() const { return TitledText(title, message); }

bool ProviderError::IsRetryable() const { return status_code == 408 || status_code == 409 || status_code == 429; }

base::Error ProviderError::ToError() const { return base::Error(Text()).WithDetail(*this); }

std::string RetryError::Text() const {
  // Calling back() on an empty vector is undefined, so the empty case must return first.
  if (errors.empty()) return "retry error: no underlying errors";
  return "retry error: " + errors.back().message();
}

base::Error RetryError::ToError() const {
  base::Error e = errors.empty() ? base::Error(Text()) : base::Error::Wrap(Text(), errors.back());
  return e.WithDetail(*this);
}

std::string NoObjectGeneratedError::Text() const {
  // Validation is tested first, so when both errors are set the parse error stays out of the text.
  if (validation_error) return "object validation failed: " + validation_error->message();
  if (parse_error) return "failed to parse object: " + parse_error->message();
  return "failed to generate object";
}

base::Error NoObjectGeneratedError::ToError() const { return base::Error(Text()).WithDetail(*this); }

std::string ErrorTitleForStatusCode(int status) { return base::ToLower(base::HttpStatusText(status)); }

}  // namespace pelto::orvane
