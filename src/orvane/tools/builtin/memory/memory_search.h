// The agent's "search_memory" tool: a semantic search of the memories kept about the
// user, over any MemorySearcher. The memory integration registers it with a
// MemoryServiceAdapter over the memory service's searches.
//
// The tool keeps no state and is marked parallel, so the searcher must be safe to call
// from several tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "orvane/tool_registry.h"

namespace pelto::orvane::tools::builtin::memory {

inline constexpr char kSearchMemoryTool[] = "search_memory";

struct MemorySearchInput {
  std::string query{};
  std::string category{};
  std::int64_t limit = 0;
};
PELTO_JSON(MemorySearchInput, PELTO_FIELD(query, "query"), PELTO_FIELD(category, "category", base::kOmitEmpty),
           PELTO_FIELD(limit, "limit", base::kOmitEmpty))

// One hit; higher similarity is closer.
struct MemorySearchResult {
  std::string id{};
  std::string category{};
  std::string title{};
  std::string summary{};
  double similarity = 0;
};
PELTO_JSON(MemorySearchResult, PELTO_FIELD(id, "id"), PELTO_FIELD(category, "category"),
           PELTO_FIELD(title, "title"), PELTO_FIELD(summary, "summary"), PELTO_FIELD(similarity, "similarity"))

class MemorySearcher {
 public:
  virtual ~MemorySearcher() = default;
  virtual base::Result<std::vector<MemorySearchResult>> SemanticSearch(const base::Ctx& ctx, const std::string& query,
                                                                       int limit) = 0;
  virtual base::Result<std::vector<MemorySearchResult>> SemanticSearchByCategory(const base::Ctx& ctx,
                                                                                 const std::string& query,
                                                                                 const std::string& category,
                                                                                 int limit) = 0;
};

// A MemorySearcher over two functions. Without a by-category function a search by
// category is the plain search, the category dropped.
class MemoryServiceAdapter final : public MemorySearcher {
 public:
  using SearchFunc =
      std::function<base::Result<std::vector<MemorySearchResult>>(const base::Ctx&, const std::string&, int)>;
  using SearchByCategoryFunc = std::function<base::Result<std::vector<MemorySearchResult>>(
      const base::Ctx&, const std::string&, const std::string&, int)>;

  explicit MemoryServiceAdapter(SearchFunc search, SearchByCategoryFunc by_category = nullptr)
      : search_(std::move(search)), by_category_(std::move(by_category)) {}

  base::Result<std::vector<MemorySearchResult>> SemanticSearch(const base::Ctx& ctx, const std::string& query,
                                                               int limit) override;
  base::Result<std::vector<MemorySearchResult>> SemanticSearchByCategory(const base::Ctx& ctx,
                                                                         const std::string& query,
                                                                         const std::string& category,
                                                                         int limit) override;

 private:
  const SearchFunc search_;
  const SearchByCategoryFunc by_category_;
};

// The summary text of the hits, as the model reads it.
std::string FormatMemorySearchResults(const std::vector<MemorySearchResult>& results);

// Registers "search_memory" over `searcher`; the registry's error as it is.
base::Status RegisterMemorySearch(ToolRegistry& registry, std::shared_ptr<MemorySearcher> searcher);

}  // namespace pelto::orvane::tools::builtin::memory
