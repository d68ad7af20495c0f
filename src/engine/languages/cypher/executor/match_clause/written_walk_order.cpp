/*
 * Puts the matches of a one-relationship pattern, walked from its far end, back into the order the
 * written walk would give them. restore depends on applies having accepted the clause. It sorts
 * first by the place of the start node in the scan of the written start, then, for a start met
 * several times, by the order in which a walk from it meets the relationships.
 */
#include "engine/languages/cypher/executor/match_clause/written_walk_order.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// As the largest value it sorts behind the ranks given out, so whatever the written walk did not
// list goes last.
constexpr std::uint32_t kUnranked = std::numeric_limits<std::uint32_t>::max();

std::optional<std::uint32_t> node_bound_as(const PatternMatch& match, const std::string& name) {
  for (const auto& [n, b] : match.bindings) {
    if (n == name) return b.node_index();
  }
  return std::nullopt;
}

// The first binding of the name decides: if it is not a relationship, the answer is none.
std::optional<std::uint32_t> edge_bound_as(const PatternMatch& match, const std::string& name) {
  for (const auto& [n, b] : match.bindings) {
    if (n != name) continue;
    if (const auto* e = b.edge()) return e->edge;
    return std::nullopt;
  }
  return std::nullopt;
}

MatchResult run_matcher(const CypherExecutor& exec, const NodeBindingList& outer,
                        const std::vector<PatternElement>& elements) {
  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  MatchResult found = m.find_matches(elements, /*unbounded=*/true);
  if (!found.ok()) throw EngineError::cypher_execution(std::move(*found.error));
  return found;
}

}  // namespace

// The end names must mirror each other: a written (a)-[r]-(b) needs a walked (b)-[r]-(a). Both
// names must be present because restore dereferences them untested.
bool WrittenWalkOrder::applies(const MatchClause& clause) {
  if (!clause.written_walk || clause.patterns.size() != 1) return false;
  const std::vector<PatternElement>& written = clause.written_walk->elements;
  const std::vector<PatternElement>& walked = clause.patterns.front().elements;
  if (written.size() != 3 || walked.size() != 3) return false;
  const NodePattern* start = written.front().node();
  const NodePattern* end = written.back().node();
  const NodePattern* walked_first = walked.front().node();
  const NodePattern* walked_last = walked.back().node();
  return start != nullptr && end != nullptr && walked_first != nullptr && walked_last != nullptr &&
         start->variable && end->variable && walked_first->variable == end->variable &&
         walked_last->variable == start->variable;
}

void WrittenWalkOrder::restore(const CypherExecutor& exec, const MatchClause& clause,
                               std::vector<PatternMatch>& matches, std::optional<std::uint64_t> limit) {
  const std::vector<PatternElement>& written = clause.written_walk->elements;
  const std::string& start = *written.front().node()->variable;
  const std::string& end = *written.back().node()->variable;
  const std::optional<std::string>& hop = written[1].edge()->variable;
  // Fewer than two matches have no order to restore, which spares the scan; the limit below still
  // applies to them.
  if (matches.size() >= 2) {
    // Built once and reused by later calls on this object, so one object serves one clause. The
    // scan runs without outer bindings, which keeps the ranks independent of any outer row.
    if (!scan_rank_) {
      // The candidates the written walk starts from, as its matcher scans them.
      static const NodeBindingList kNone;
      PatternMatcher m;
      set_up_for_statement(m, exec, kNone);
      NodeScanResult scanned;
      {
        PinGuard pin = exec.graph().backend.pin_reads();
        scanned = exec.graph().scan_nodes_indexed(matcher_scan_context(m), *written.front().node());
      }
      if (!scanned.ok()) throw EngineError::cypher_execution(std::move(*scanned.failure));
      // Created only after the failure check, so a failed scan does not leave an empty rank table
      // behind for the next call.
      scan_rank_.emplace();
      scan_rank_->reserve(scanned.nodes.size());
      std::uint32_t at = 0;
      // The first place of a node wins, and a repeat still uses up a number: a scan of 7, 3, 7, 9
      // ranks 7 as 0, 3 as 1 and 9 as 3.
      for (const std::uint32_t node : scanned.nodes) scan_rank_->try_emplace(node, at++);
    }
    struct Key {
      std::uint32_t scan = kUnranked;
      // Kept beside the rank because different unranked starts share kUnranked and must not be
      // taken for one start.
      std::uint32_t node = 0;
      std::uint32_t walk = 0;
    };
    std::vector<Key> keys(matches.size());
    for (std::size_t k = 0; k < matches.size(); ++k) {
      const std::optional<std::uint32_t> node = node_bound_as(matches[k], start);
      if (!node) continue;
      keys[k].node = *node;
      if (const auto it = scan_rank_->find(*node); it != scan_rank_->end()) keys[k].scan = it->second;
    }
    std::vector<std::size_t> order(matches.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Indexes are sorted, not matches. With 7 ranked 0 and 3 ranked 1, matches starting at 3, 7, 3
    // give the order 1, 0, 2; stability keeps the two matches of 3 as they were found.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a].scan < keys[b].scan; });
    // A start met more than once: its relationships in the order a walk from it meets them.
    // (Without a name for the relationship those matches bind the same values.)
    for (std::size_t i = 0; hop && i < order.size();) {
      std::size_t j = i + 1;
      while (j < order.size() && keys[order[j]].scan == keys[order[i]].scan &&
             keys[order[j]].node == keys[order[i]].node) {
        ++j;
      }
      const std::optional<std::uint32_t> far = node_bound_as(matches[order[i]], end);
      if (j - i >= 2 && far) {
        // Fixing both ends limits the written walk to the relationships between this start and the
        // end of the run's first match.
        const NodeBindingList seeded = {{start, keys[order[i]].node}, {end, *far}};
        const MatchResult walk = run_matcher(exec, seeded, written);
        absl::flat_hash_map<std::uint32_t, std::uint32_t> met;
        std::uint32_t at = 0;
        for (const PatternMatch& m : walk.matches) {
          // If the walk meets relationships 5, 8, 12 and the run holds 12, 5, 8, their walk ranks
          // are 2, 0, 1 and the run is sorted to 5, 8, 12.
          if (const auto edge = edge_bound_as(m, *hop)) met.try_emplace(*edge, at++);
        }
        for (std::size_t k = i; k < j; ++k) {
          const std::optional<std::uint32_t> edge = edge_bound_as(matches[order[k]], *hop);
          const auto it = edge ? met.find(*edge) : met.end();
          keys[order[k]].walk = it != met.end() ? it->second : kUnranked;
        }
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(i),
                         order.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](std::size_t a, std::size_t b) { return keys[a].walk < keys[b].walk; });
      }
      i = j;
    }
    std::vector<PatternMatch> sorted;
    sorted.reserve(matches.size());
    // order holds each index exactly once, so no match is moved from twice.
    for (const std::size_t k : order) sorted.push_back(std::move(matches[k]));
    matches = std::move(sorted);
  }
  // The cut comes after the sort, so the matches kept are the first in written order; cutting the
  // input earlier could lose some of them.
  if (limit && matches.size() > *limit) matches.resize(static_cast<std::size_t>(*limit));
}

}  // namespace tovlex::cypher
