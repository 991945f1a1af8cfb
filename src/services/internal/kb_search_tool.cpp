/*
 * Builds the tool through which a model searches one knowledge base, and the names it goes by.
 * Names are reduced to the accepted characters and length, with a second form that adds part of
 * the id to tell similar names apart. When called, the tool checks its text arguments, queries the
 * knowledge base and returns the hits as JSON text.
 */
#include "services/internal/kb_search_tool.h"

#include <cctype>
#include <charconv>
#include <fmt/format.h>

#include "base/json.h"

namespace pelto::services::internal {
namespace {

// Takes an unsigned char because isalnum is undefined for negative values. The caller passes ASCII
// only.
bool Accepted(unsigned char c) { return std::isalnum(c) != 0 || c == '_' || c == '-'; }

}  // namespace

// Each pass adds exactly one byte, so the length check in the loop is enough to hold the limit.
// "Käse 1" becomes "search_K_se_1".
std::string KBSearchToolName(std::string_view kb_name) {
  std::string out = "search_";
  for (std::size_t i = 0; i < kb_name.size() && out.size() < kMaxToolNameBytes;) {
    const auto c = static_cast<unsigned char>(kb_name[i++]);
    if (c < 0x80) {
      out += Accepted(c) ? static_cast<char>(c) : '_';
      continue;
    }
    // One "_" for a whole multi-byte character.
    out += '_';
    // Skips the continuation bytes that follow a lead byte. A stray continuation byte has no lead
    // and gets a "_" of its own.
    if (c >= 0xC0) {
      while (i < kb_name.size() && (static_cast<unsigned char>(kb_name[i]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

std::string KBSearchToolNameWithId(std::string_view name, std::string_view kb_id) {
  std::string suffix = "_";
  // The id is cleaned by the same rules, then the 7 bytes of "search_" are dropped. "search_docs"
  // with id "3f2a-99b1c" gives "search_docs_3f2a-99b".
  suffix += std::string_view(KBSearchToolName(kb_id.substr(0, 8))).substr(7);
  // The name is shortened, never the suffix, so the part that tells two bases apart survives. The
  // suffix has at most 9 bytes, which leaves at least 55 for the name.
  std::string out(name.substr(0, kMaxToolNameBytes - suffix.size()));
  return out + suffix;
}

int TopKArgument(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])) != 0) ++i;
  std::string_view rest = text.substr(i);
  // from_chars accepts neither leading blanks nor a plus sign, so both are removed first.
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // Text without a leading number and numbers too large for an int both give the default. " +7
  // hits" gives 7; zero and negative numbers are returned unchanged.
  if (ec != std::errc() || end == rest.data()) return kDefaultTopK;
  return value;
}

std::shared_ptr<orvane::AgentTool> NewKBSearchTool(std::string tool_name, const std::string& kb_name,
                                                   std::shared_ptr<KnowledgeBaseAccess> kbs, std::string kb_id) {
  std::map<std::string, base::Json> parameters;
  parameters["query"] = base::Json{{"type", "string"}, {"description", "The search query to find relevant information"}};
  parameters["top_k"] =
      base::Json{{"type", "integer"}, {"description", "Number of results to return (default: 5)"}};
  // The id is fixed when the tool is built, so a model's arguments cannot choose another base. The
  // captured pointer keeps the access object alive as long as the tool.
  auto executor = [kbs = std::move(kbs), kb_id = std::move(kb_id)](
                      const base::Ctx& ctx, const std::map<std::string, std::string>& args) -> base::Result<std::string> {
    auto query = args.find("query");
    if (query == args.end() || query->second.empty()) return base::Fail("query parameter is required");
    int top_k = kDefaultTopK;
    if (auto k = args.find("top_k"); k != args.end() && !k->second.empty()) top_k = TopKArgument(k->second);
    auto docs = kbs->QueryKnowledgeBase(ctx, kb_id, query->second, top_k);
    if (!docs) return base::Fail(base::Errorf("KB search failed: {}", docs.error()));
    base::Json results = base::Json::array();
    for (const auto& d : *docs) {
      base::Json metadata = base::Json::object();
      for (const auto& [key, value] : d.Metadata) metadata[key] = value;
      results.push_back(base::Json{{"content", d.Content}, {"metadata", std::move(metadata)}});
    }
    base::Json out{{"found", docs->size()}, {"results", std::move(results)}};
    // Sorted keys give the same text for the same results.
    return base::Dump(base::SortKeys(out));
  };
  return orvane::NewSimpleTool(std::move(tool_name), fmt::format("Search the {} knowledge base for relevant information", kb_name),
                               std::move(parameters), {"query"}, true, std::move(executor));
}

}  // namespace pelto::services::internal
