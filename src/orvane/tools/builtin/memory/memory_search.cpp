/*
 * Answers the model's memory searches. The registered handler checks the query, settles the limit,
 * calls the searcher with or without a category, and turns the hits into one JSON text that holds
 * both the records and a readable summary. MemoryServiceAdapter supplies such a searcher from
 * plain functions. Failures inside the handler become error responses for the model rather than a
 * failed Result.
 */
#include "orvane/tools/builtin/memory/memory_search.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"
#include "logger/logger.h"
#include "orvane/tools/typed_tool.h"

namespace pelto::orvane::tools::builtin::memory {
namespace {

constexpr char kDescription[] =
    "Search past conversations and stored memories about the user. \n"
    "Use this tool when you need to:\n"
    "- Recall previous discussions or decisions\n"
    "- Remember user preferences or personal information\n"
    "- Find context from earlier conversations\n"
    "- Look up tasks or projects mentioned before\n"
    "\n"
    "The search uses semantic similarity, so you can describe what you're looking for in natural language.";

// Carries the hits twice, as records and as formatted text, so `count`, `results` and `summary`
// must be built from the same list.
struct MemorySearchAnswer {
  std::int64_t count = 0;
  std::string query{};
  std::vector<MemorySearchResult> results{};
  std::string summary{};
};
PELTO_JSON(MemorySearchAnswer, PELTO_FIELD(count, "count"), PELTO_FIELD(query, "query"),
           PELTO_FIELD(results, "results"), PELTO_FIELD(summary, "summary"))

}  // namespace

base::Result<std::vector<MemorySearchResult>> MemoryServiceAdapter::SemanticSearch(const base::Ctx& ctx,
                                                                                   const std::string& query,
                                                                                   int limit) {
  // Calling an empty std::function would throw, so a missing search is reported as an ordinary
  // error.
  if (!search_) return base::Fail("memory search is not available");
  return search_(ctx, query, limit);
}

base::Result<std::vector<MemorySearchResult>> MemoryServiceAdapter::SemanticSearchByCategory(
    const base::Ctx& ctx, const std::string& query, const std::string& category, int limit) {
  // Goes through SemanticSearch rather than search_ itself, so the check for a missing function
  // applies here too.
  if (!by_category_) return SemanticSearch(ctx, query, limit);
  return by_category_(ctx, query, category, limit);
}

std::string FormatMemorySearchResults(const std::vector<MemorySearchResult>& results) {
  std::string text = fmt::format("Found {} relevant memories:\n\n", results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    const auto& r = results[i];
    // Numbering starts at 1. A hit in "work" titled "Plan" with no summary and similarity 0.873
    // reads "1. [work] Plan", then "(Relevance: 87.3%)" on an indented line.
    text += fmt::format("{}. [{}] {}\n", i + 1, r.category, r.title);
    if (!r.summary.empty()) text += fmt::format("   {}\n", r.summary);
    text += fmt::format("   (Relevance: {:.1f}%)\n\n", r.similarity * 100);
  }
  return text;
}

base::Status RegisterMemorySearch(ToolRegistry& registry, std::shared_ptr<MemorySearcher> searcher) {
  // The handler holds its own share of the searcher, which thus lives as long as the tool. It must
  // not be null, as the handler calls it unchecked.
  auto tool = NewParallelAgentTool<MemorySearchInput>(
      kSearchMemoryTool, kDescription,
      [searcher](const base::Ctx& ctx, const MemorySearchInput& in, const ToolCall&) -> base::Result<ToolResponse> {
        if (in.query.empty()) return NewTextErrorResponse("query parameter is required");
        // A limit beyond int cannot be meant; it is held at the largest the searcher takes.
        const int limit = in.limit < 1 ? 5
                          : in.limit > std::numeric_limits<int>::max()
                              ? std::numeric_limits<int>::max()
                              : static_cast<int>(in.limit);
        // A limit that is absent, zero or negative has become 5 by now; 20 stays 20.
        auto hits = in.category.empty() ? searcher->SemanticSearch(ctx, in.query, limit)
                                        : searcher->SemanticSearchByCategory(ctx, in.query, in.category, limit);
        if (!hits) {
          logger::Printf("⚠️  Memory search failed: {}", hits.error().message());
          return NewTextErrorResponse("memory search failed: " + hits.error().message());
        }
        // No hits is a normal answer, not an error, and it is a plain sentence instead of JSON.
        if (hits->empty()) return NewTextResponse("No relevant memories found for your query.");
        // JSON has no NaN or infinity; the writer would put null where a number belongs.
        for (const auto& h : *hits) {
          // A single such hit rejects the whole answer, even when the others are fine.
          if (!std::isfinite(h.similarity)) {
            return NewTextErrorResponse(
                fmt::format("failed to marshal results: unsupported value: {}", base::FormatFloat(h.similarity)));
          }
        }
        MemorySearchAnswer answer{.count = static_cast<std::int64_t>(hits->size()),
                                  .query = in.query,
                                  .results = *hits,
                                  .summary = FormatMemorySearchResults(*hits)};
        return NewTextResponse(base::ToJsonText(answer, {.escape_html = true}));
      });
  return registry.Register(tool);
}

}  // namespace pelto::orvane::tools::builtin::memory
