/*
 * Scores documents against a query, either one document at a time or by walking posting lists.
 * bm25_query_terms turns the query into term ids with their idf, and that list feeds both
 * bm25_document_score and text_index_lookup. Both scorers use bm25_term_share and the same average
 * length. The list holds ids and document counts of the index as it was, so it must be used before
 * the index changes: a freed id can pass to another term.
 */
#include "engine/graph/text_index/bm25.h"

#include <algorithm>
#include <cmath>


#include "engine/graph/text_index/analyzer.h"

namespace tovlex {

namespace {

// Adding 1 keeps the logarithm positive for very common terms: with n = 10 and df = 10 it is
// ln(0.5 / 10.5 + 1), about 0.047, instead of a negative weight.
double bm25_idf(double n, double df) { return std::log((n - df + 0.5) / (df + 0.5) + 1.0); }

// One term's share of a document's score.
double bm25_term_share(double idf, std::uint32_t tf, double dl, double avgdl) {
  const double f = static_cast<double>(tf);
  // 2.2 is k1 + 1 and 0.25 is 1 - b. For a document of average length, tf 1 gives exactly idf (2.2
  // / 2.2) and tf 3 gives about 1.57 idf (6.6 / 4.2), so repeats count for less and less.
  return (f * 2.2 * idf) / (((dl / avgdl) * 0.75 + 0.25) * 1.2 + f);
}

// Best first: score descending, then slot ascending.
bool bm25_better(const Bm25Hit& a, const Bm25Hit& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.slot < b.slot;
}

}  // namespace

std::vector<Bm25QueryTerm> bm25_query_terms(const InvertedIndex& index, std::string_view query) {
  std::vector<Bm25QueryTerm> out;
  const auto n = static_cast<double>(index.document_count());
  TextTokenizer tok(query);
  std::string_view term;
  while (tok.next(term)) {
    std::optional<std::uint32_t> id = index.term_id(term);
    if (!id) continue;
    // A repeated query word adds no weight: "red red fox" yields two entries at most.
    if (std::any_of(out.begin(), out.end(), [&](const Bm25QueryTerm& t) { return t.term == *id; }))
      continue;
    out.push_back(Bm25QueryTerm{bm25_idf(n, static_cast<double>(index.df(*id))), *id});
  }
  return out;
}

double bm25_document_score(const InvertedIndex& index, std::uint32_t slot,
                           const std::vector<Bm25QueryTerm>& terms) {
  const DocumentEntry* doc = index.document(slot);
  if (doc == nullptr) return 0.0;
  const std::uint64_t n = index.document_count();
  if (n == 0) return 0.0;
  const double avgdl = static_cast<double>(index.total_len()) / static_cast<double>(n);
  // The average is 0 when no document has a token, and dl / avgdl would then be 0 / 0.
  if (!(avgdl > 0.0)) return 0.0;
  const auto dl = static_cast<double>(doc->length);
  double score = 0.0;
  for (const Bm25QueryTerm& t : terms) {
    const std::uint32_t tf = InvertedIndex::tf_in(*doc, t.term);
    if (tf > 0) score += bm25_term_share(t.idf, tf, dl, avgdl);
  }
  return score;
}

std::vector<Bm25Hit> text_index_lookup(const InvertedIndex& index,
                                       const std::vector<Bm25QueryTerm>& terms,
                                       std::optional<std::uint64_t> k) {
  std::vector<Bm25Hit> hits;
  if ((k && *k == 0) || terms.empty()) return hits;
  const std::uint64_t n = index.document_count();
  const double avgdl = n == 0 ? 0.0 : static_cast<double>(index.total_len()) / static_cast<double>(n);
  const std::vector<std::uint32_t>& lengths = index.doc_lengths();
  // Term at a time into dense per-slot sums: each document's shares are added in query-term
  // order, as a per-document score adds them, so both give the same sums to the last bit. The
  // sums and marks are per thread and left zeroed for the next search.
  thread_local std::vector<double> sums;
  // A sum of 0.0 cannot show whether a slot was reached, so a separate mark keeps each slot in
  // touched once.
  thread_local std::vector<std::uint8_t> seen;
  thread_local std::vector<std::uint32_t> touched;
  // The buffers only grow, and they serve every index searched on this thread.
  if (sums.size() < lengths.size()) {
    sums.resize(lengths.size(), 0.0);
    seen.resize(lengths.size(), 0);
  }
  touched.clear();
  for (const Bm25QueryTerm& t : terms) {
    // postings() does not check its argument, so the range is tested here.
    if (t.term >= index.id_space()) continue;
    for (const Posting& p : index.postings(t.term)) {
      if (p.slot >= lengths.size()) continue;  // not reachable for a sound index
      if (seen[p.slot] == 0) {
        seen[p.slot] = 1;
        touched.push_back(p.slot);
      }
      if (avgdl > 0.0)
        sums[p.slot] += bm25_term_share(t.idf, p.tf, static_cast<double>(lengths[p.slot]), avgdl);
    }
  }
  hits.reserve(touched.size());
  // Clearing only the touched slots ties the cost to the number of matches, not to the size of the
  // index.
  for (std::uint32_t slot : touched) {
    hits.push_back(Bm25Hit{slot, sums[slot]});
    sums[slot] = 0.0;
    seen[slot] = 0;
  }
  if (k && *k < hits.size()) {
    const auto keep = static_cast<std::ptrdiff_t>(*k);
    std::partial_sort(hits.begin(), hits.begin() + keep, hits.end(), bm25_better);
    hits.resize(static_cast<std::size_t>(keep));
  } else {
    std::sort(hits.begin(), hits.end(), bm25_better);
  }
  return hits;
}

}  // namespace tovlex
