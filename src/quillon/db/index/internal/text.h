// The full-text side of the index without DuckDB's extension: the text rules that
// extension documents (lower case, accents stripped, every run of "." or non-letters a
// separator, the SMART English stop list, Porter stems) and Okapi BM25 over the rows.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

struct sb_stemmer;

namespace pelto::quillon::db::index::internal {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

const std::vector<std::string_view>& SmartStopWords();
bool IsStopWord(std::string_view word);

// DuckDB's own lower and strip_accents, with every run of "." or a character outside
// a-z made one space: the SQL expression over `expr`.
std::string NormalizeSql(std::string_view expr);

// Snowball's "porter" stemmer; one instance serves one thread at a time.
class PorterStemmer {
 public:
  PorterStemmer();
  ~PorterStemmer();
  PorterStemmer(const PorterStemmer&) = delete;
  PorterStemmer& operator=(const PorterStemmer&) = delete;
  std::string Stem(std::string_view word);

 private:
  sb_stemmer* stemmer_;
};

// The terms of normalised text: split at spaces, stop words dropped, then stemmed.
std::vector<std::string> Terms(std::string_view normalized, PorterStemmer& stemmer);

struct Document {
  std::unordered_map<std::string, int> tf{};  // term -> occurrences
  int length = 0;                             // terms in all
};

// BM25 with k1 1.2 and b 0.75 and the idf ln((N - df + 0.5) / (df + 0.5)), so a term in
// more than half of the rows counts against a row.
class Bm25 {
 public:
  explicit Bm25(std::vector<Document> docs);
  // (document index, score) of every document holding at least one of the query terms,
  // in document order; each distinct term counts once.
  std::vector<std::pair<std::size_t, double>> Score(const std::vector<std::string>& query_terms) const;
  std::size_t size() const { return docs_.size(); }

 private:
  std::vector<Document> docs_;
  std::unordered_map<std::string, int> df_;
  double avgdl_ = 0;
};

}  // namespace pelto::quillon::db::index::internal
