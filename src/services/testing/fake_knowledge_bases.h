// A KnowledgeBaseAccess for tests: knowledge bases held in memory, searches answered
// from a list given per knowledge base, and every search recorded. Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "database/sqlite.h"
#include "services/agent_chat_service.h"

namespace pelto::services::testing {

// Add feeds GetKnowledgeBase and SetDocuments feeds QueryKnowledgeBase, each through its own map,
// so a base that was never added can still be searched. One mutex guards all state, and Searches
// hands out a copy that later calls don't change.
class FakeKnowledgeBases final : public KnowledgeBaseAccess {
 public:
  struct Search {
    std::string kb_id;
    std::string query;
    int top_k = 0;
  };

  void Add(std::string id, std::string name) {
    std::lock_guard lock(mu_);
    kbs_[id] = database::generated::KnowledgeBasis{.ID = id, .Name = std::move(name)};
  }
  void SetDocuments(const std::string& kb_id, std::vector<types::Document> docs) {
    std::lock_guard lock(mu_);
    docs_[kb_id] = std::move(docs);
  }
  // Searches fail with `error` from now on.
  void FailSearches(std::string error) {
    std::lock_guard lock(mu_);
    search_error_ = std::move(error);
  }
  std::vector<Search> Searches() const {
    std::lock_guard lock(mu_);
    return searches_;
  }

  base::Result<database::generated::KnowledgeBasis> GetKnowledgeBase(const base::Ctx&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = kbs_.find(id);
    // An unknown id fails with the database's own no-rows error.
    if (it == kbs_.end()) return base::Fail(base::Error(database::kErrNoRows));
    return it->second;
  }
  base::Result<std::vector<types::Document>> QueryKnowledgeBase(const base::Ctx&, const std::string& kb_id,
                                                                const std::string& query, int top_k) override {
    std::lock_guard lock(mu_);
    // Recorded before the error check, so failed searches count too, and with top_k as passed,
    // before the default applies.
    searches_.push_back(Search{.kb_id = kb_id, .query = query, .top_k = top_k});
    if (search_error_) return base::Fail(*search_error_);
    // A copy, so the cut below leaves the stored list whole. A base without documents gives an
    // empty list, not an error.
    std::vector<types::Document> docs = docs_[kb_id];
    // With eight documents, top_k 0 returns the first five and top_k 3 the first three.
    const int limit = top_k < 1 ? 5 : top_k;
    if (docs.size() > static_cast<std::size_t>(limit)) docs.resize(static_cast<std::size_t>(limit));
    return docs;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, database::generated::KnowledgeBasis> kbs_;
  std::map<std::string, std::vector<types::Document>> docs_;
  std::optional<std::string> search_error_;
  std::vector<Search> searches_;
};

}  // namespace pelto::services::testing
