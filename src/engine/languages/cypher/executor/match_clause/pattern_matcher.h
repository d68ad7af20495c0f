// The pattern matcher: every assignment of one linear pattern (a node followed by any number of
// (relationship, node) hops) to nodes and relationships of the graph.
//
// Matching runs breadth-first over the hops: the frontier starts with one partial match per
// candidate start node and each hop replaces it by all one-hop extensions of its matches. A
// caller that only wants a few matches (a LIMIT) gets a bounded first pass; when the bounds cut
// that pass short and too few matches came out, the pattern is matched again without bounds, so
// the answer is always exact.
//
// Failures (bad element order, deadline, cancel, the row ceiling, node-scan failures) come back
// as message texts in MatchResult; the clause executors turn them into errors.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/param/json_params.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// Frontiers of at least this many matches are expanded on the query pool (when allowed).
inline constexpr std::size_t kParallelFrontierMin = 8192;
// Deadline, cancel and ceiling are looked at every this many expansion results.
inline constexpr std::uint64_t kExpansionCheckInterval = 1024;

inline constexpr std::string_view kPatternStartText =
    "Pattern must start with a node in parentheses. Example: (n:Person) or ()";
inline constexpr std::string_view kEdgeExpectedText =
    "Expected edge pattern after node. Use -[:TYPE]-> for outgoing, <-[:TYPE]- for incoming.";
inline constexpr std::string_view kNodeMissingText =
    "Edge pattern must be followed by a node pattern. Example: ()-[:KNOWS]->(n:Person)";
inline constexpr std::string_view kNodeExpectedText =
    "Expected node pattern after edge. Complete the pattern with a node: ()-[:EDGE]->(node)";

// One bound value of a match.
struct MatchBinding {
  // A node with what the Python API shows of it. The shown fields sit behind a pointer: matches
  // are copied at every hop, and the node index alone is what matching reads.
  struct NodeDetails {
    std::string type_name;
    std::string id_text;
    Value title;
    Arc<PropMap> properties;
  };
  struct Node {
    std::shared_ptr<const NodeDetails> details;
    std::uint32_t node = 0;
  };
  struct NodeRef {
    std::uint32_t node = 0;
  };
  // The relationship crossed; source is where the hop started, target where it arrived.
  struct Edge {
    InternedKey connection_type;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
    std::uint32_t edge = 0;
  };
  // The relationships of a variable-length hop.
  struct Path {
    std::vector<PathStep> steps;
    std::uint64_t hops = 0;
    std::uint32_t start = 0;
    std::uint32_t end = 0;
  };
  std::variant<Node, NodeRef, Edge, Path> kind;

  // The node index of a Node or NodeRef binding, or null.
  const std::uint32_t* node_slot() const noexcept {
    if (const auto* n = std::get_if<NodeRef>(&kind)) return &n->node;
    if (const auto* n = std::get_if<Node>(&kind)) return &n->node;
    return nullptr;
  }
  // The node index of a Node or NodeRef binding (always inlined: the matcher asks for every
  // match, and an out-of-line call built the optional in a stack slot byte by byte and read it
  // back whole, a store-forwarding stall per call).
  [[gnu::always_inline]] std::optional<std::uint32_t> node_index() const noexcept {
    const std::uint32_t* n = node_slot();
    if (n == nullptr) return std::nullopt;
    return *n;
  }
  const Edge* edge() const noexcept { return std::get_if<Edge>(&kind); }
  const Path* path() const noexcept { return std::get_if<Path>(&kind); }
};

// The steps of the fixed-length hops a path variable covers.
struct FixedPathSteps {
  std::uint32_t start = 0;
  std::vector<PathStep> steps;
};

// One (partial) match: bindings in the order the hops made them.
struct PatternMatch {
  std::vector<std::pair<std::string, MatchBinding>> bindings;
  std::optional<FixedPathSteps> path_steps;
};

// ---- internal binding names ---------------------------------------------------------------------
//
// What a pattern leaves unnamed is bound under an internal name: the path of an anonymous
// variable-length relationship (by the matcher), and the fixed-length part of the pattern that a
// path variable is assembled from (when a match is written into a row). The names start with
// "__", so `*` never lists them, and hold the byte 0xFF, which valid UTF-8 never contains: query
// text that is not valid UTF-8 is refused, so no variable a user writes, even between backticks,
// can take one. A name carries the serial number of its relationship (of the pattern's first one
// for the fixed part), which is unique within the statement, so the same place in two patterns
// (comma-separated, in a later MATCH or OPTIONAL MATCH, in an EXISTS or COUNT subquery) never
// shares a name and a row never mistakes one pattern's path for another's. A relationship without
// a serial number (a pattern not built by the parser) is named by its place in the pattern.

// The name of the path of the anonymous variable-length relationship `edge`, followed by the
// node at element index `node_position`.
std::string anonymous_path_name(const EdgePattern& edge, std::size_t node_position);
// Whether `name` is one anonymous_path_name() makes.
bool is_anonymous_path_name(std::string_view name) noexcept;
// The name of the fixed-length part of a match of the pattern `elements`.
std::string fixed_path_name(const std::vector<PatternElement>& elements);

// The matches of a run, or the message that stopped it.
struct MatchResult {
  std::vector<PatternMatch> matches;
  std::optional<std::string> error;
  bool ok() const noexcept { return !error.has_value(); }
};

// The relationship types a relationship pattern admits, as interned keys.
struct EdgeTypeKeys {
  enum class Kind : std::uint8_t { Any, One, Many } kind = Kind::Any;
  std::vector<InternedKey> keys;  // one key for One; several for Many

  bool admits(InternedKey type) const noexcept;
};
EdgeTypeKeys edge_type_keys(const EdgePattern& edge);

using NodeBindingList = std::vector<std::pair<std::string, std::uint32_t>>;

class VisitedScratch;
class CypherExecutor;
struct WorkBudget;

// The configuration of one matching call. Read-only during the call except for `truncated`.
struct PatternMatcher {
  const DirGraph* graph = nullptr;
  std::optional<std::uint64_t> max_matches;
  std::optional<std::string> distinct_var;
  Deadline deadline;
  const CancelFlag* cancel = nullptr;
  // Node variables already bound by the outer row; never null during a run.
  const NodeBindingList* outer_nodes = nullptr;
  const ParamMap* params = nullptr;
  const absl::flat_hash_set<std::uint32_t>* excluded_targets = nullptr;
  // The row ceiling with the label of the calling operation.
  std::optional<std::pair<std::string, std::uint64_t>> ceiling;
  // The statement's collection budget, charged with the paths a variable-length hop builds;
  // none outside a statement.
  WorkBudget* budget = nullptr;
  // Node bindings carry the node index only.
  bool index_only = true;
  // Large frontiers may be expanded on the query pool.
  bool parallel = false;
  // Set when a work cap cut a bounded pass short.
  mutable std::atomic<bool> truncated{false};
  // The statement whose warnings a run adds to; none outside a statement.
  const CypherExecutor* notes = nullptr;
  // Set once a run warned that the default bound of a variable-length relationship cut a walk.
  mutable std::atomic<bool> hop_cap_noted{false};

  PatternMatcher() = default;
  PatternMatcher(const PatternMatcher&) = delete;
  PatternMatcher& operator=(const PatternMatcher&) = delete;

  // The entry every caller uses: a bounded pass, repeated without bounds when the bounds cut
  // it short and fewer than max_matches matches came out.
  MatchResult run_with_retry(const std::vector<PatternElement>& elements) const;
  // One pass; `unbounded` switches the work caps off. With `sink` (only without max_matches
  // and distinct_var) every match of the last hop is handed to it, in the order of the result,
  // instead of being collected: the match lives only for the call, and the result holds none.
  MatchResult find_matches(const std::vector<PatternElement>& elements, bool unbounded,
                           const std::function<void(const PatternMatch&)>* sink = nullptr) const;

  PatternMatch make_initial_match(const NodePattern& node, std::uint32_t index) const;
  // A new match extending `match` by one hop (the old match stays for its other extensions).
  PatternMatch extend_match(const PatternMatch& match, const EdgePattern& edge,
                            const NodePattern& target, const std::optional<std::string>& anon_path,
                            bool record_steps, const MatchBinding& binding,
                            std::uint32_t target_index) const;
  // The same written into `out`, whose storage is reused (a scratch match).
  void extend_match_into(PatternMatch& out, const PatternMatch& match, const EdgePattern& edge,
                         const NodePattern& target, const std::optional<std::string>& anon_path,
                         bool record_steps, const MatchBinding& binding,
                         std::uint32_t target_index) const;
  std::optional<std::uint32_t> bound_node_of(const NodePattern& node,
                                             const PatternMatch& match) const;
  MatchBinding node_binding(std::uint32_t index) const;

  // The start nodes of (a)-[:T]->... with an unconstrained `a`, from the backend's per-type
  // source lists, ascending and without repeats; none when the shortcut does not apply.
  std::optional<std::vector<std::uint32_t>> type_source_candidates(
      const NodePattern& first, const EdgePattern* edge, std::optional<std::uint64_t> cap) const;
  // The ceiling message for `produced` rows.
  std::string ceiling_message(std::uint64_t produced) const;
  // "Query timed out" / "Query cancelled" when either limit holds now.
  std::optional<std::string> limit_failure() const;
};

// True when a relationship of `binding` (its edge, or every step of a path) is already recorded
// in `match` (an Edge or Path binding, or the fixed path steps).
bool relationship_reused(const PatternMatch& match, const MatchBinding& binding);

class CypherExecutor;

// Sets `m` up for a run inside a statement of `exec`: the statement's graph, deadline, cancel
// flag, parameters and parallel flag, `outer` as the bindings every match extends, candidates
// through the indexes. Callers set what their run adds (limits, ceilings) afterwards.
void set_up_for_statement(PatternMatcher& m, const CypherExecutor& exec,
                          const NodeBindingList& outer);

// The message a matcher run reports when a ceiling is passed.
std::string row_ceiling_message(std::uint64_t produced, std::string_view label,
                                std::uint64_t ceiling);

}  // namespace tovlex::cypher
