// Vector top-k through a store's nearest-neighbour index, for the fused
// RETURN ... vector_score(n, ...) AS s ORDER BY s DESC LIMIT k clause.
//
// The clause entry gets the rows produced so far. When every row's node lies in one node store
// (each at most once, each with a vector, or the rows without a vector left out by a
// `vector_score(...) IS NOT NULL` test) and the store has an index that is fresh or can be made
// fresh within its automatic refresh limit, the index is searched for four times the limit, the
// hits are mapped back to rows, re-scored exactly and the best `limit` rows are projected.
// When the call's subject is a relationship, the rows' relationships may be of several types: the
// store of each type (for the same property) is searched through its index and the hits of all
// stores are merged into one top-k.
// Every attempt leaves one retrieval record in the query's notes saying which road answered and,
// when the index did not, why; the clause is then evaluated in the ordinary way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/fork_safety.h"

namespace tovlex {
class EmbeddingStore;
}

namespace tovlex::cypher {

class CypherExecutor;
struct PreparedNodeVectorScore;

// The clause's answer through the index, or nothing when it declines (the record is kept either
// way). Argument errors of the call end the query as the ordinary evaluation would.
std::optional<RowSet> execute_vector_retrieval(CypherExecutor& exec,
                                               const Clause::FusedVectorScoreTopK& clause,
                                               const RowSet& rows);

// The best `limit` (position, score) pairs from the store's index, best first with equal scores in
// ascending position; a hit slot maps to a position through `position_of` (a negative answer
// drops the hit). Nothing when the index cannot serve the prepared call; `reason` then holds the
// retrieval record's fallback reason.
// When `complete` is false (the rows are a strict part of the store) and fewer than `limit` hits
// belong to them, the index declines ("filtered_underfill") rather than answer short.
using SlotPosition = std::function<std::optional<std::uint64_t>(std::uint64_t slot)>;
std::optional<std::vector<std::pair<std::uint64_t, double>>> index_top_k(
    CypherExecutor& exec, const EmbeddingStore& store, const std::string& type,
    const std::string& property, const PreparedNodeVectorScore& prepared, std::uint64_t limit,
    bool complete, const SlotPosition& position_of, std::string& reason);

// Checks the routes at the head of a statement make over every stored vector depend only on the
// graph's contents, so read-only queries over an unchanged graph share their answers. The graph
// state is its identity, lineage and change counter: every committed write moves the counter and
// a copy draws a new lineage. A statement that writes changes the graph before the counter moves,
// so it neither reads nor keeps an answer (`shareable` false).
struct RetrievalGraphState {
  std::uint64_t instance = 0;
  std::uint64_t lineage = 0;
  std::uint64_t counter = 0;
  friend bool operator==(const RetrievalGraphState&, const RetrievalGraphState&) = default;
};
RetrievalGraphState retrieval_graph_state(const CypherExecutor& exec);

// A few answers (`Entries`) keyed by `Key` (which holds the graph state and whatever else the
// answer was computed from), the oldest dropped first.
template <class Key, class Answer, std::size_t Entries = 4>
class RetrievalAnswerCache {
 public:
  template <class Compute>
  std::shared_ptr<const Answer> get(bool shareable, const Key& key, Compute&& compute) {
    if (shareable) {
      if (std::shared_ptr<const Answer> known = find(key)) return known;
    }
    auto computed = std::make_shared<const Answer>(compute());
    if (shareable) put(key, computed);
    return computed;
  }
  // The answer kept for `key`, or null.
  std::shared_ptr<const Answer> find(const Key& key) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& [k, answer] : entries_) {
      if (k == key) return answer;
    }
    return nullptr;
  }
  void put(const Key& key, std::shared_ptr<const Answer> answer) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= kEntries) entries_.erase(entries_.begin());
    entries_.emplace_back(key, std::move(answer));
  }

 private:
  static constexpr std::size_t kEntries = Entries;
  ForkSafeMutex<fork_safety::Rank::GraphCaches> mu_;
  std::vector<std::pair<Key, std::shared_ptr<const Answer>>> entries_;  // oldest first
};

// The record text of a node store: "{type}.{property}".
std::string retrieval_store_text(const std::string& type, const std::string& property);

}  // namespace tovlex::cypher
