// Expansion of one partial match across one hop, and the parallel frontier.
//
// From the node where a match ends, across a relationship pattern, to every node that satisfies
// the target node pattern. A fixed-length hop scans the node's relationships; a variable-length
// hop whose path is not needed runs a reachability search (each node once, at its shortest
// distance); any other variable-length hop enumerates paths, never repeating a relationship
// within one path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/graph/storage/memory_graph.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/remembered_walks.h"

namespace tovlex::cypher {

// A failure inside a matcher pass; run_with_retry turns it into the result's message.
struct MatcherFailure {
  std::string message;
};

// Reachability searches look at the clock every this many dequeued entries, and again every
// this many relationships of one node.
inline constexpr std::uint64_t kSearchCheckInterval = 512;
inline constexpr std::uint64_t kNodeScanCheckInterval = 1u << 20;
// The sparse visited set turns into the epoch-stamped array at this many nodes.
inline constexpr std::size_t kSparseVisitedMax = 128;

// The visited nodes of one reachability search, reused by every expansion of one pass. Sparse
// (a hash set) while small; then a byte per node stamped with the current expansion's epoch, so
// that a new expansion only advances the epoch instead of clearing the array.
class VisitedScratch {
 public:
  // Starts a new expansion over a graph whose node indices are below `bound`. An expansion
  // without a result limit turns the scratch dense at once.
  void prepare(std::uint64_t bound, bool limited);
  bool visited(std::uint32_t node) const;
  void mark(std::uint32_t node);
  void to_dense();

  bool is_dense() const noexcept { return dense_; }
  std::uint8_t epoch() const noexcept { return epoch_; }
  std::size_t sparse_size() const noexcept { return set_.size(); }

  // The graph's adjacency table of relationships of `type` in `direction`, for a pass that
  // walks many nodes' lists for that one type: once the table is built (by anyone, or by this
  // pass after it walked enough nodes' lists itself), the scans read each node's slice instead
  // of its list of every relationship. None on graphs without such tables and where a slice
  // would not give the list's order. The table stays valid for the pass (the graph does not
  // change under a pass); a scratch never outlives its pass.
  const AdjacencyCsr* typed_lists(const DirGraph& graph, InternedKey type,
                                  tovlex::Direction direction);

  // Starts the target tests of one walk to `target` (labels unless `skip_labels`, then its
  // property conditions). Their answers are remembered for the pass while the walks go to the
  // same target and no condition reads the row: the graph and the parameters stay as they are,
  // so a node many walks reach is tested once.
  void begin_target_tests(const NodePattern& target, bool skip_labels);
  // The target test of the walk begun last, for `node`.
  bool passes_target_test(const PatternMatcher& matcher, const NodeScanContext& ctx, std::uint32_t node,
                          const NodePattern& target, bool skip_labels);

  // The walks of path enumeration made in this pass, per start node (remembered_walks.h).
  RememberedWalks& walks() noexcept { return walks_; }

 private:
  struct TypedLists {
    InternedKey type;
    tovlex::Direction direction = tovlex::Direction::Outgoing;
    std::uint64_t walks = 0;
    std::uint64_t walks_before_build = 0;
    bool given_up = false;
    Arc<TypeAdjacency> hold;
    const AdjacencyCsr* csr = nullptr;
  };
  std::vector<TypedLists> typed_;
  // The remembered target tests, of one target at a time (kept as it was: a pattern made again
  // for each row may come at the same address with other conditions).
  std::optional<NodePattern> tested_target_;
  bool tested_skip_labels_ = false;
  bool tested_remembered_ = false;
  absl::flat_hash_map<std::uint32_t, bool> tested_;
  RememberedWalks walks_;
  std::vector<std::uint8_t> marks_;
  absl::flat_hash_set<std::uint32_t> set_;
  std::uint64_t bound_ = 0;
  std::uint8_t epoch_ = 0;
  bool dense_ = false;
};

// The node-scan context of a matcher (graph, parameters, deadline, cancel flag).
NodeScanContext matcher_scan_context(const PatternMatcher& matcher);

// Every extension of a match ending at `source` across `edge` to `target`, in production order.
// With `limit` the expansion stops as soon as it has that many results; `bound_target`, when
// set, is the only node the hop may reach. Throws MatcherFailure.
std::vector<ExpansionResult> expand_from(const PatternMatcher& matcher, const NodeScanContext& ctx,
                                         std::uint32_t source, const EdgePattern& edge,
                                         const NodePattern& target,
                                         std::optional<std::uint64_t> limit,
                                         std::optional<std::uint32_t> bound_target,
                                         VisitedScratch& scratch);
// The same written into `out` (cleared first), whose room is reused from call to call.
void expand_from_into(const PatternMatcher& matcher, const NodeScanContext& ctx,
                      std::uint32_t source, const EdgePattern& edge, const NodePattern& target,
                      std::optional<std::uint64_t> limit,
                      std::optional<std::uint32_t> bound_target, VisitedScratch& scratch,
                      std::vector<ExpansionResult>& out);

// The extensions expand_from gives: the walk the pass remembers from `source` where it has one
// (valid while `scratch` lives), else `room` filled by expand_from_into.
const std::vector<ExpansionResult>& expansions_from(const PatternMatcher& matcher, const NodeScanContext& ctx,
                                                    std::uint32_t source, const EdgePattern& edge,
                                                    const NodePattern& target, std::optional<std::uint64_t> limit,
                                                    std::optional<std::uint32_t> bound_target,
                                                    VisitedScratch& scratch, std::vector<ExpansionResult>& room);

// Whether node `node` carries the labels `target` asks for: one of its alternatives, or its type
// (a parent type standing for its subtypes), and every further label.
bool node_labels_hold(const DirGraph& g, const NodePattern& target, std::uint32_t node);
// The same test for a node whose type `type` is known already (none: read it).
bool node_labels_hold_of_type(const DirGraph& g, const NodePattern& target, std::uint32_t node,
                              std::optional<InternedKey> type);

// Whether node `node` passes the target test of `target` (labels unless `skip_labels`, then the
// inline properties).
bool node_passes_target_test(const PatternMatcher& matcher, const NodeScanContext& ctx,
                             std::uint32_t node, const NodePattern& target, bool skip_labels);

// Whether a match may take node `t` for the target pattern's variable: neither the outer row nor
// the match binds that variable to another node.
bool target_agrees(const PatternMatcher& matcher, const PatternMatch& match,
                   const NodePattern& target, std::uint32_t t);

// Everything a hop needs to extend a match.
struct HopPlan {
  const EdgePattern* edge = nullptr;
  const NodePattern* target = nullptr;
  std::optional<std::string> anon_path;
  bool record_steps = false;
};

// Expands a whole frontier on the query pool; the (new match, end node) pairs come back in
// frontier order whatever the scheduling. Throws MatcherFailure (the first failure wins).
std::vector<std::pair<PatternMatch, std::uint32_t>> parallel_expand_frontier(
    const PatternMatcher& matcher, const NodeScanContext& ctx,
    const std::vector<PatternMatch>& frontier, const std::vector<std::uint32_t>& ends,
    const HopPlan& hop);

// Whether the relationship walks up to the default bound of a variable-length pattern: its
// upper bound is not written.
bool walks_to_default_bound(const EdgePattern& edge);

// Adds to the statement's warnings, once, that the default bound of `edge` cut a walk that could
// go on (the answer leaves the longer paths out). Nothing without a statement.
void note_default_bound_cut(const CypherExecutor* notes, const EdgePattern& edge);

// One past the highest node index of the backend.
std::uint64_t node_slot_bound(const DirGraph& graph);

}  // namespace tovlex::cypher
