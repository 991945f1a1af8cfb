// A table-driven Embedder for tests of the embedder's users: each text maps to a chosen
// vector or to a failure, and every call is recorded, so a test knows the nearest set
// and how often the embedder was reached.
//
//   auto fake = std::make_shared<FakeEmbedder>(3, FakeEmbedder::Table{
//       {"cats", {1, 0, 0}}, {"dogs", {0, 1, 0}}});
//   fake->FailOn("boom", "model crashed");
//
// A text in neither table fails the call, unless a fallback gives its vector (imports of
// many files, whose chunk texts no table lists). Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/providers/llama-embed/embedder.h"

namespace pelto::services::testing {

class FakeEmbedder final : public orvane::providers::llama_embed::Embedder {
 public:
  using Table = std::map<std::string, std::vector<float>>;
  FakeEmbedder(int dimensions, Table table = {}) : dimensions_(dimensions), table_(std::move(table)) {}

  void Set(const std::string& text, std::vector<float> v) {
    std::lock_guard lock(mu_);
    table_[text] = std::move(v);
  }
  // The vector of a text that the table does not hold.
  void SetFallback(std::function<std::vector<float>(const std::string&)> fn) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(fn);
  }
  // A call that holds `text` fails with `message`.
  void FailOn(const std::string& text, std::string message) {
    std::lock_guard lock(mu_);
    failures_[text] = std::move(message);
  }

  base::Result<std::vector<std::vector<float>>> Embed(const base::Ctx&, const std::vector<std::string>& texts) override {
    std::lock_guard lock(mu_);
    calls_.push_back(texts);
    std::vector<std::vector<float>> out;
    for (const auto& t : texts) {
      if (auto f = failures_.find(t); f != failures_.end()) return base::Fail(f->second);
      auto it = table_.find(t);
      if (it != table_.end()) {
        out.push_back(it->second);
      } else if (fallback_) {
        out.push_back(fallback_(t));
      } else {
        return base::Fail("fake embedder: no vector for \"" + t + "\"");
      }
    }
    return out;
  }
  int Dimensions() const override { return dimensions_; }
  base::Status Close() override {
    std::lock_guard lock(mu_);
    ++closes_;
    return base::Ok();
  }

  // The text lists of every call, in order.
  std::vector<std::vector<std::string>> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  int Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }

 private:
  const int dimensions_;
  mutable std::mutex mu_;
  Table table_;                                  // guarded by mu_
  std::map<std::string, std::string> failures_;  // guarded by mu_
  std::function<std::vector<float>(const std::string&)> fallback_;  // guarded by mu_
  std::vector<std::vector<std::string>> calls_;  // guarded by mu_
  int closes_ = 0;                               // guarded by mu_
};

}  // namespace pelto::services::testing
