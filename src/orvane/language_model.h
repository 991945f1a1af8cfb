// The interfaces of every model source, and the part stream they answer with.
//
// LanguageModel and Provider implementations are held by std::shared_ptr and are safe
// to call from several threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "orvane/call.h"
#include "orvane/object.h"

namespace pelto::orvane {

// A one-shot, push-style producer of parts. Run hands each part, in order and on the
// calling thread, to `yield`, which answers true to go on or false to stop; Run returns
// when the parts are exhausted or `yield` has said false, and after false it hands over
// nothing more (even from a careless producer). A second Run hands over nothing.
// Whoever needs the parts on another thread builds a queue over base::Channel.
template <typename T>
class PartStream {
 public:
  using Yield = std::function<bool(const T&)>;
  using Producer = std::function<void(const Yield&)>;

  PartStream() = default;
  explicit PartStream(Producer producer) : producer_(std::move(producer)) {}

  void Run(const Yield& yield) {
    if (!producer_) return;
    Producer producer = std::move(producer_);
    producer_ = nullptr;
    bool stopped = false;
    producer([&](const T& part) {
      if (stopped) return false;
      stopped = !yield(part);
      return !stopped;
    });
  }

  // True until Run has been called.
  explicit operator bool() const { return static_cast<bool>(producer_); }

 private:
  Producer producer_;
};

// A stream over parts already at hand.
template <typename T>
PartStream<T> PartStreamOf(std::vector<T> parts) {
  return PartStream<T>([parts = std::move(parts)](const typename PartStream<T>::Yield& yield) {
    for (const auto& p : parts)
      if (!yield(p)) return;
  });
}

class LanguageModel {
 public:
  virtual ~LanguageModel() = default;
  virtual base::Result<Response> Generate(const base::Ctx& ctx, const Call& call) = 0;
  virtual base::Result<ObjectResponse> GenerateObject(const base::Ctx& ctx, const ObjectCall& call) = 0;
  // The model id, as the provider was asked for it; cheap and stable.
  virtual std::string Model() const = 0;
  // The name of the provider that made the model; cheap and stable.
  virtual std::string Provider() const = 0;
  // A failure is either the error result or, once streaming, one "error" part. A
  // successful stream ends with one "finish" part carrying the whole answer's usage.
  // On cancellation the error is, or wraps, the context's error.
  virtual base::Result<PartStream<StreamPart>> Stream(const base::Ctx& ctx, const Call& call) = 0;
  virtual base::Result<PartStream<ObjectStreamPart>> StreamObject(const base::Ctx& ctx, const ObjectCall& call) = 0;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual base::Result<std::shared_ptr<orvane::LanguageModel>> LanguageModel(const base::Ctx& ctx,
                                                                             const std::string& model_id) = 0;
  // "openai", "openrouter", "google", "llama".
  virtual std::string Name() const = 0;
};

}  // namespace pelto::orvane
