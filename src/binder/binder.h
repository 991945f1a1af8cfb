// The page binder: services register their methods under qualified names, and the page
// calls them by number with a positional JSON argument list.
//
// A method's number is the 32-bit FNV-1a hash of its qualified name (component path,
// type name and method name joined by dots: "pelto/machineid.Service.GetID"). A call
// answers the JSON form of the result, or the error's text.
//
// Binding decodes each argument from its JSON form (base/json.h) and writes the result's
// JSON text straight into the reply (base/json_writer.h), never building a tree for it:
//   binder.Service("pelto/machineid.Service", &svc)
//       .Method("GetID", &Service::GetID)
//       .Method("GetProtectedID", &Service::GetProtectedID);
// Methods may return void, Status, Result<T> or a plain T; a first parameter of type
// `const base::Ctx&` receives the call's context instead of a page argument. A method
// with two results besides its error returns a std::pair (or a std::tuple for more),
// which the page receives as an array of the results in order: [locale, confidence].
//
// Registration happens at start-up; calls may run concurrently from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/json_writer.h"

namespace pelto::binder {

using base::Json;

inline constexpr base::Sentinel kErrUnknownMethod{"unknown method"};

constexpr std::uint32_t MethodId(std::string_view qualified_name) {
  std::uint32_t h = 2166136261u;
  for (char c : qualified_name) {
    h ^= static_cast<std::uint8_t>(c);
    h *= 16777619u;
  }
  return h;
}

struct MethodInfo {
  std::string name;
  std::uint32_t id;
  int arity;  // page arguments, the context not counted
};

class Binder {
 public:
  Binder();
  ~Binder();
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  using Handler = std::function<base::Result<Json>(const base::Ctx&, const Json& args)>;
  // Writes the result as one JSON value to `out`; on failure whatever it wrote is dropped.
  using StreamHandler = std::function<base::Status(const base::Ctx&, const Json& args, base::JsonWriter& out)>;

  // Registers a raw handler. A second registration of the same name replaces the first;
  // two names with the same number are a programming fault and abort.
  void Register(std::string qualified_name, int arity, Handler handler);
  void RegisterStreamed(std::string qualified_name, int arity, StreamHandler handler);

  // Binds any callable with typed parameters.
  template <typename F>
  void Bind(std::string qualified_name, F fn);

  // Calls a method by number and appends its result's JSON text (Dump's text, no HTML
  // escapes) to `out`. Unknown numbers fail with kErrUnknownMethod. On failure `out` is
  // left as it was.
  base::Status CallInto(const base::Ctx& ctx, std::uint32_t id, const Json& args, std::string& out) const;
  // The same, answering the result as a value (tests and local tools).
  base::Result<Json> Call(const base::Ctx& ctx, std::uint32_t id, const Json& args) const;
  // Calls by name (tests and local tools).
  base::Result<Json> CallByName(const base::Ctx& ctx, std::string_view name, const Json& args) const;

  bool Has(std::uint32_t id) const;

  // Marks a method as one that answers at once: no I/O, no waiting on another thread or
  // on a lock held for long. The bridge runs such calls on the thread that read the
  // request instead of handing them to a worker and the answer back, which is most of a
  // trivial call's time. A mark may come before the method is registered.
  void MarkNonBlocking(std::string_view qualified_name);
  bool NonBlocking(std::uint32_t id) const;
  // In registration order.
  std::vector<MethodInfo> Methods() const;

  template <typename C>
  class ServiceBinder {
   public:
    ServiceBinder(Binder& b, std::string prefix, C* obj) : binder_(b), prefix_(std::move(prefix)), obj_(obj) {}
    template <typename M>
    ServiceBinder& Method(std::string_view name, M method) {
      binder_.BindMember(prefix_ + "." + std::string(name), obj_, method);
      return *this;
    }

   private:
    Binder& binder_;
    std::string prefix_;
    C* obj_;
  };

  // `prefix` is the component path and type name: "pelto/machineid.Service".
  template <typename C>
  ServiceBinder<C> Service(std::string prefix, C* obj) {
    return ServiceBinder<C>(*this, std::move(prefix), obj);
  }

  template <typename C, typename R, typename... A>
  void BindMember(std::string name, C* obj, R (C::*method)(A...)) {
    if (obj == nullptr) return BindAbsent<R, A...>(std::move(name));
    Bind(std::move(name), std::function<R(A...)>([obj, method](A... a) -> R { return (obj->*method)(std::forward<A>(a)...); }));
  }
  template <typename C, typename R, typename... A>
  void BindMember(std::string name, C* obj, R (C::*method)(A...) const) {
    if (obj == nullptr) return BindAbsent<R, A...>(std::move(name));
    Bind(std::move(name), std::function<R(A...)>([obj, method](A... a) -> R { return (obj->*method)(std::forward<A>(a)...); }));
  }

  // A service whose start-up failed is still bound: its methods keep their numbers and
  // answer an error instead of the page finding no such method.
  template <typename R, typename... A>
  void BindAbsent(std::string name);

 private:
  // The methods and their marks, behind a lock of their own (binder.cpp).
  struct Table;
  const std::unique_ptr<Table> table_;
};

namespace detail {

template <typename T>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, base::Error>> : std::true_type {};

template <typename T>
using Decayed = std::remove_cvref_t<T>;

template <typename R>
base::Status WriteResult(base::JsonWriter& w, R&& r) {
  using T = Decayed<R>;
  if constexpr (IsResult<T>::value) {
    if (!r) return base::Fail(r.error());
    if constexpr (std::is_void_v<typename T::value_type>) {
      w.Null();
    } else {
      base::WriteJson(w, *r);
    }
  } else {
    base::WriteJson(w, r);
  }
  return base::Ok();
}

template <typename... A, size_t... I>
base::Status DecodeArgs(const Json& args, std::tuple<A...>& out, std::index_sequence<I...>) {
  base::Status status = base::Ok();
  auto one = [&](const Json& j, auto& slot, size_t index) {
    if (!status || j.is_null()) return;
    auto st = base::FromJson(j, slot);
    if (!st) status = base::Fail(base::Errorf("argument {}: {}", index + 1, st.error()));
  };
  (one(args[I], std::get<I>(out), I), ...);
  return status;
}

template <typename R, typename... A>
base::Status Invoke(const std::function<R(A...)>& fn, const base::Ctx& ctx, const Json& args, base::JsonWriter& w) {
  constexpr bool kTakesCtx = sizeof...(A) > 0 && std::is_same_v<Decayed<std::tuple_element_t<0, std::tuple<A..., void>>>, base::Ctx>;
  if constexpr (kTakesCtx) {
    auto rest = [&]<typename First, typename... Rest>(std::tuple<First, Rest...>*) -> base::Status {
      std::tuple<Decayed<Rest>...> decoded{};
      if constexpr (sizeof...(Rest) > 0) {
        PELTO_TRY(DecodeArgs(args, decoded, std::index_sequence_for<Rest...>{}));
      }
      return std::apply(
          [&](auto&... a) -> base::Status {
            if constexpr (std::is_void_v<R>) {
              fn(ctx, a...);
              w.Null();
              return base::Ok();
            } else {
              return WriteResult(w, fn(ctx, a...));
            }
          },
          decoded);
    };
    return rest(static_cast<std::tuple<A...>*>(nullptr));
  } else {
    std::tuple<Decayed<A>...> decoded{};
    if constexpr (sizeof...(A) > 0) {
      PELTO_TRY(DecodeArgs(args, decoded, std::index_sequence_for<A...>{}));
    }
    return std::apply(
        [&](auto&... a) -> base::Status {
          if constexpr (std::is_void_v<R>) {
            fn(a...);
            w.Null();
            return base::Ok();
          } else {
            return WriteResult(w, fn(a...));
          }
        },
        decoded);
  }
}

template <typename R, typename... A>
constexpr int PageArity(const std::function<R(A...)>*) {
  constexpr bool kTakesCtx = sizeof...(A) > 0 && std::is_same_v<Decayed<std::tuple_element_t<0, std::tuple<A..., void>>>, base::Ctx>;
  return static_cast<int>(sizeof...(A)) - (kTakesCtx ? 1 : 0);
}

}  // namespace detail

template <typename F>
void Binder::Bind(std::string qualified_name, F fn) {
  auto wrapped = std::function(std::move(fn));
  constexpr int arity = detail::PageArity(static_cast<decltype(wrapped)*>(nullptr));
  RegisterStreamed(std::move(qualified_name), arity,
                   [wrapped = std::move(wrapped)](const base::Ctx& ctx, const Json& args, base::JsonWriter& w) {
                     return detail::Invoke(wrapped, ctx, args, w);
                   });
}

template <typename R, typename... A>
void Binder::BindAbsent(std::string name) {
  constexpr int arity = detail::PageArity(static_cast<std::function<R(A...)>*>(nullptr));
  std::string text = fmt::format("method '{}' is not available: its service is not running", name);
  RegisterStreamed(std::move(name), arity, [text = std::move(text)](const base::Ctx&, const Json&, base::JsonWriter&) {
    return base::Status(base::Fail(text));
  });
}

}  // namespace pelto::binder
