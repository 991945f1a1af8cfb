// Errors and results.
//
// An operation that can fail returns Result<T> (std::expected<T, Error>). An Error
// carries its message text exactly as callers and the page see it, an optional cause
// (the error it wraps), an optional typed detail that As<T>() finds anywhere along the
// chain, and an optional sentinel identity that Is() compares.
//
// Errors are immutable values and cheap to copy (shared state); safe to share between
// threads.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace pelto::base {

// A fixed error text with an identity, declared once as an inline constant:
//   inline constexpr Sentinel kErrNoRows{"sql: no rows in result set"};
// Errors made from it (Error(kErrNoRows) or by wrapping one) answer Is(kErrNoRows).
struct Sentinel {
  std::string_view text;
};

class Error {
 public:
  Error() = default;  // an "error" with empty text; prefer the other constructors
  explicit Error(std::string message);
  Error(const Sentinel& sentinel);  // NOLINT(google-explicit-constructor): reads as Go's `return ErrX`

  // A new error with the given text whose cause is `cause`. The text is used as given;
  // Errorf builds the usual "step: cause" texts.
  static Error Wrap(std::string message, Error cause);
  // One error standing for several that happened together (every node of a read
  // failed): its text is theirs, one per line, in the order given, and each of them is
  // one of its causes, so Is and As look into all of them. Wrap it to give it a heading.
  static Error Join(std::vector<Error> errors);

  // Attaches a typed detail (ProviderError, a status, ...) that As<T> finds.
  template <typename T>
  Error WithDetail(T detail) const;

  const std::string& message() const;
  // The wrapped error; null for a joined error, whose causes are in joined().
  const Error* cause() const;
  // The errors a Join was made of (empty for every other error).
  const std::vector<Error>& joined() const;
  const Sentinel* sentinel() const;

  // The first detail of type T along the chain (this error first, then its cause, the
  // joined errors in order, depth first), or nullptr.
  template <typename T>
  const T* As() const;

  // True when this error or one of its causes (joined ones included) came from `s`.
  bool Is(const Sentinel& s) const;

 private:
  struct DetailBase {
    virtual ~DetailBase() = default;
    virtual const std::type_info& type() const = 0;
    virtual const void* get() const = 0;
  };
  template <typename T>
  struct Detail final : DetailBase {
    explicit Detail(T v) : value(std::move(v)) {}
    const std::type_info& type() const override { return typeid(T); }
    const void* get() const override { return &value; }
    T value;
  };
  struct State {
    std::string message;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const DetailBase> detail;
    const Sentinel* sentinel = nullptr;
    std::vector<Error> joined;
  };
  const void* FindDetail(const std::type_info& type) const;
  std::shared_ptr<const State> state_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline Status Ok() { return {}; }

namespace detail {
template <typename T>
struct IsError : std::is_same<std::remove_cvref_t<T>, Error> {};

template <typename... Args>
const Error* FirstError(const Args&... args) {
  const Error* found = nullptr;
  auto visit = [&found](const auto& a) {
    if constexpr (IsError<decltype(a)>::value) {
      if (found == nullptr) found = &a;
    }
  };
  (visit(args), ...);
  return found;
}
}  // namespace detail

// Formats a message with {fmt} syntax; the first Error argument is printed as its text
// and becomes the cause, like "%w": Errorf("failed to create file: {}", err).
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::string text = fmt::format(format, std::forward<Args>(args)...);
  if (const Error* cause = detail::FirstError(args...)) return Error::Wrap(std::move(text), *cause);
  return Error(std::move(text));
}

// --- inline template members ---

template <typename T>
Error Error::WithDetail(T detail) const {
  auto s = std::make_shared<State>(state_ ? *state_ : State{});
  s->detail = std::make_shared<Detail<T>>(std::move(detail));
  Error e;
  e.state_ = std::move(s);
  return e;
}

template <typename T>
const T* Error::As() const {
  return static_cast<const T*>(FindDetail(typeid(T)));
}

}  // namespace pelto::base

template <>
struct fmt::formatter<pelto::base::Error> : fmt::formatter<std::string_view> {
  auto format(const pelto::base::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};

// Early return on failure. PELTO_TRY(expr) for Status-like results;
// PELTO_ASSIGN_OR_RETURN(auto x, expr) binds the value of a Result<T>.
#define PELTO_CONCAT_INNER(a, b) a##b
#define PELTO_CONCAT(a, b) PELTO_CONCAT_INNER(a, b)
#define PELTO_TRY(expr)                                                      \
  do {                                                                       \
    auto&& pelto_try_result_ = (expr);                                       \
    if (!pelto_try_result_) return ::std::unexpected(pelto_try_result_.error()); \
  } while (0)
#define PELTO_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)          \
  auto tmp = (expr);                                         \
  if (!tmp) return ::std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
#define PELTO_ASSIGN_OR_RETURN(lhs, expr) \
  PELTO_ASSIGN_OR_RETURN_IMPL(PELTO_CONCAT(pelto_result_, __LINE__), lhs, expr)
