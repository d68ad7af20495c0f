// BM25 over an InvertedIndex (k1 1.2, b 0.75, idf ln((N − df + 0.5) / (df + 0.5) + 1)).
//
// Every function reads the index as it is; callers hold the TextIndex's read lock, under which
// N, every df, the documents and the total length agree with each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/text_index/inverted_index.h"

namespace tovlex {

inline constexpr double kBm25K1 = 1.2;
inline constexpr double kBm25B = 0.75;

struct Bm25QueryTerm {
  double idf = 0.0;
  std::uint32_t term = 0;
  bool operator==(const Bm25QueryTerm&) const = default;
};

struct Bm25Hit {
  std::uint32_t slot = 0;
  double score = 0.0;
  bool operator==(const Bm25Hit&) const = default;
};

// The known terms of `query`, each once in order of first appearance, with their idf.
std::vector<Bm25QueryTerm> bm25_query_terms(const InvertedIndex& index, std::string_view query);

// The score of the document of `slot`; 0.0 when the index has no such document.
double bm25_document_score(const InvertedIndex& index, std::uint32_t slot,
                           const std::vector<Bm25QueryTerm>& terms);

// Up to `k` best documents (none: all that contain a query term), score descending, then slot
// ascending.
std::vector<Bm25Hit> text_index_lookup(const InvertedIndex& index,
                                       const std::vector<Bm25QueryTerm>& terms,
                                       std::optional<std::uint64_t> k);

}  // namespace tovlex
