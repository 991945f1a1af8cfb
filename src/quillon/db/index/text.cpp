/*
 * Turns normalised text into stemmed terms and scores rows against them with BM25. The SQL
 * expression from NormalizeSql has to run first, because Terms splits at spaces only and neither
 * lowers case nor strips accents. Rows and queries must go through the same steps, or their terms
 * will not meet. Bm25 gathers its row statistics once in the constructor, and Score only reads
 * them.
 */
#include <libstemmer.h>

#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "quillon/db/index/internal/text.h"

namespace pelto::quillon::db::index::internal {

bool IsStopWord(std::string_view word) {
  // Never freed, so lookups stay valid during static destruction; the set holds views of the
  // words, not copies.
  static const auto* kSet = new std::unordered_set<std::string_view>(SmartStopWords().begin(), SmartStopWords().end());
  return kSet->contains(word);
}

std::string NormalizeSql(std::string_view expr) {
  return fmt::format(R"(regexp_replace(strip_accents(lower({})), '(\.|[^a-z])+', ' ', 'g'))", expr);
}

PorterStemmer::PorterStemmer() : stemmer_(sb_stemmer_new("porter", "UTF_8")) {}

PorterStemmer::~PorterStemmer() {
  if (stemmer_ != nullptr) sb_stemmer_delete(stemmer_);
}

std::string PorterStemmer::Stem(std::string_view word) {
  // Without the algorithm (an out-of-memory failure) words stay as they are.
  if (stemmer_ == nullptr) return std::string(word);
  const sb_symbol* out = sb_stemmer_stem(stemmer_, reinterpret_cast<const sb_symbol*>(word.data()),
                                         static_cast<int>(word.size()));
  if (out == nullptr) return std::string(word);
  // The stemmer owns this buffer and reuses it on the next call, hence the copy.
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(stemmer_)));
}

std::vector<std::string> Terms(std::string_view normalized, PorterStemmer& stemmer) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < normalized.size()) {
    std::size_t j = normalized.find(' ', i);
    if (j == std::string_view::npos) j = normalized.size();
    std::string_view word = normalized.substr(i, j - i);
    i = j + 1;
    // Leading or doubled spaces give empty words; stop words are matched before stemming.
    if (word.empty() || IsStopWord(word)) continue;
    out.push_back(stemmer.Stem(word));
  }
  return out;
}

Bm25::Bm25(std::vector<Document> docs) : docs_(std::move(docs)) {
  double total = 0;
  for (const Document& d : docs_) {
    total += d.length;
    for (const auto& [term, n] : d.tf) ++df_[term];
  }
  avgdl_ = docs_.empty() ? 0 : total / static_cast<double>(docs_.size());
}

std::vector<std::pair<std::size_t, double>> Bm25::Score(const std::vector<std::string>& query_terms) const {
  const std::set<std::string> distinct(query_terms.begin(), query_terms.end());
  const double n = static_cast<double>(docs_.size());
  // The views point into `distinct`, which outlives them.
  std::vector<std::pair<std::string_view, double>> weighted;  // term, idf
  for (const std::string& term : distinct) {
    auto it = df_.find(term);
    if (it == df_.end()) continue;
    const double df = it->second;
    weighted.emplace_back(term, std::log((n - df + 0.5) / (df + 0.5)));
  }
  std::vector<std::pair<std::size_t, double>> out;
  if (weighted.empty()) return out;
  for (std::size_t k = 0; k < docs_.size(); ++k) {
    const Document& d = docs_[k];
    // Kept apart from the score, which can be 0 or negative for a real match: a term in one of two
    // rows has idf ln(1.5 / 1.5) = 0.
    bool found = false;
    double score = 0;
    for (const auto& [term, idf] : weighted) {
      auto it = d.tf.find(std::string(term));
      if (it == d.tf.end()) continue;
      found = true;
      const double tf = it->second;
      const double norm = avgdl_ > 0 ? d.length / avgdl_ : 0;
      // At average length norm is 1, so a term occurring once adds exactly its idf (2.2 / 2.2).
      score += idf * tf * (kBm25K1 + 1) / (tf + kBm25K1 * (1 - kBm25B + kBm25B * norm));
    }
    if (found) out.emplace_back(k, score);
  }
  return out;
}

}  // namespace pelto::quillon::db::index::internal
