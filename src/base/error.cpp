/*
 * Builds errors and searches them. An Error is a handle to a shared constant state, so copies are
 * cheap and an error may appear in several chains. Wrap adds one cause and Join adds many, which
 * makes a tree that Is and FindDetail walk depth first. A default-made Error has no state, and
 * each accessor answers for it with empty text, an empty list, null or false.
 */
#include "base/error.h"

namespace pelto::base {

Error::Error(std::string message)
    : state_(std::make_shared<State>(
          State{.message = std::move(message), .cause = {}, .detail = {}, .sentinel = nullptr, .joined = {}})) {}

Error::Error(const Sentinel& sentinel)
    : state_(std::make_shared<State>(State{
          .message = std::string(sentinel.text), .cause = {}, .detail = {}, .sentinel = &sentinel, .joined = {}})) {}

Error Error::Wrap(std::string message, Error cause) {
  Error e;
  e.state_ = std::make_shared<State>(State{.message = std::move(message),
                                           .cause = std::make_shared<const Error>(std::move(cause)),
                                           .detail = {},
                                           .sentinel = nullptr,
                                           .joined = {}});
  return e;
}

// The text is gathered before the vector moves into the state. Joining nothing gives an error with
// empty text and no causes.
Error Error::Join(std::vector<Error> errors) {
  std::string text;
  for (const Error& err : errors) {
    if (!text.empty()) text += '\n';
    text += err.message();
  }
  Error e;
  e.state_ = std::make_shared<State>(
      State{.message = std::move(text), .cause = {}, .detail = {}, .sentinel = nullptr, .joined = std::move(errors)});
  return e;
}

const std::vector<Error>& Error::joined() const {
  // Static, so the returned reference outlives the call even without a state.
  static const std::vector<Error> kNone;
  return state_ ? state_->joined : kNone;
}

const void* Error::FindDetail(const std::type_info& type) const {
  if (!state_) return nullptr;
  // The types must match exactly, a base class is not enough; As relies on this when it casts the
  // pointer back to T.
  if (state_->detail && state_->detail->type() == type) return state_->detail->get();
  if (state_->cause) {
    if (const void* found = state_->cause->FindDetail(type)) return found;
  }
  for (const Error& e : state_->joined) {
    if (const void* found = e.FindDetail(type)) return found;
  }
  return nullptr;
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  return state_ ? state_->message : kEmpty;
}

const Error* Error::cause() const { return state_ ? state_->cause.get() : nullptr; }

const Sentinel* Error::sentinel() const { return state_ ? state_->sentinel : nullptr; }

bool Error::Is(const Sentinel& s) const {
  if (!state_) return false;
  // Compares addresses, so two sentinels with equal text stay distinct.
  if (state_->sentinel == &s) return true;
  if (state_->cause && state_->cause->Is(s)) return true;
  for (const Error& e : state_->joined) {
    if (e.Is(s)) return true;
  }
  return false;
}

}  // namespace pelto::base
