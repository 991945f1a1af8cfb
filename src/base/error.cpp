#include "base/error.h"

namespace pelto::base {

Error::Error(std::string message) : state_(std::make_shared<State>(State{std::move(message), {}, {}, nullptr})) {}

Error::Error(const Sentinel& sentinel)
    : state_(std::make_shared<State>(State{std::string(sentinel.text), {}, {}, &sentinel})) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.state_ = std::make_shared<State>(
      State{std::move(message), std::make_shared<const Error>(std::move(cause)), {}, nullptr});
  return e;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

const Sentinel* Error::sentinel() const { return state_ ? state_->sentinel : nullptr; }

bool Error::Is(const Sentinel& s) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->sentinel() == &s) return true;
  }
  return false;
}

}  // namespace pelto::base
