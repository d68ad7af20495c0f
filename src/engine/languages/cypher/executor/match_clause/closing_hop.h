// Closing hops of a MATCH join: a pattern whose two end nodes the incoming row already binds.
//
// `MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) MATCH (c)-[:KNOWS]->(a)` and
// `MATCH (a)-[:KNOWS]->(b) MATCH (a)-[:LIVES_IN]->(t)<-[:LIVES_IN]-(b)` join a pattern to rows
// that bind both of its ends. Run through the matcher, every row pays for a matcher run, a
// PatternMatch per candidate and a row per match, and the hop into the bound end scans the
// adjacency of the node it comes from, which may be a city with thousands of residents. Here the
// hop into the bound end is a probe instead: each node's relationships of the hop's type in one
// direction are read once per statement into a list sorted by the neighbour, and the probe looks
// the other end up in the stored source's list when it is short, else in the shorter of the two
// ends' lists. The relationships are anonymous, so the rows a row produces differ only in the
// nodes the pattern adds; they come as runs of equal rows with their count, in the order the
// matcher would produce them. A last pattern of one or two such hops from a bound start to a
// free end is walked here too, without the matcher, its runs kept per start node.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex {
struct NodeScanContext;
}

namespace tovlex::cypher {

class CypherExecutor;
struct PatternMatcher;

// One node's relationships of one type in one stored direction, sorted by the neighbour, read
// once per node and kept for the statement. The lists share one pool; a node finds its list
// through a slot array over the node indices (4 bytes a node, made on first use), which a probe
// per row reads far faster than a hash map. Relationships to one neighbour come in the order the
// adjacency walk met them, or (lists read all at once) by their index: the probes only count them.
class NeighbourLists {
 public:
  struct Entry {
    std::uint32_t peer = 0;
    std::uint32_t edge = 0;
  };
  // `outgoing`: the node's relationships it is the stored source of; else those it is the target of.
  // `dense_up_to`: the slot array is made when the graph has at most this many node slots;
  // beyond it (few rows over a large graph) a hash map finds the lists.
  // `all_at_once`: on first use, every node's list is read in one pass over the relationship
  // slots (an in-memory graph only), far cheaper than a walk of each node's adjacency when most
  // nodes will be probed.
  NeighbourLists(InternedKey type, bool outgoing, std::uint64_t dense_up_to, bool all_at_once = false)
      : type_(type), outgoing_(outgoing), dense_up_to_(dense_up_to), all_at_once_(all_at_once) {}
  std::span<const Entry> of(const CypherExecutor& exec, std::uint32_t node);

 private:
  // Every node's list from the relationship slots; false (nothing read) when the graph does not
  // keep its relationships in memory slots of its own.
  bool read_all(const CypherExecutor& exec);

  std::span<const Entry> span_of(std::uint32_t list) const {
    const auto& [begin, size] = spans_[list];
    return {pool_.data() + begin, size};
  }
  std::uint32_t read(const CypherExecutor& exec, std::uint32_t node);

  InternedKey type_;
  bool outgoing_;
  std::uint64_t dense_up_to_;
  bool all_at_once_;
  bool sized_ = false;
  // Lists read all at once: node k's list is pool_[offsets_[k], offsets_[k + 1]).
  std::vector<std::uint32_t> offsets_;
  // Per node index: 0 while unread, else the list's number + 1.
  std::vector<std::uint32_t> slots_;
  // Nodes without a slot.
  absl::flat_hash_map<std::uint32_t, std::uint32_t> extra_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::vector<Entry> pool_;
  // The graph's table of the type's relationships in this direction, when it was built before
  // the first use and its slices read backwards give the nodes' list order: the lists are read
  // from it instead of the adjacency walks and the passes over the relationship slots.
  Arc<TypeAdjacency> table_;
  const AdjacencyCsr* csr_ = nullptr;
};

// The closing-hop plan of one pattern of a MATCH clause joined to incoming rows.
class ClosingPattern {
 public:
  ~ClosingPattern();
  ClosingPattern(ClosingPattern&&) noexcept;
  ClosingPattern& operator=(ClosingPattern&&) noexcept;

  // The plan for `clause.patterns[index]`, or none when it does not have the shape: one or two
  // fixed-length hops of one named type each, no relationship variable, properties or filter,
  // node variables at both ends, a middle node (for two hops) that is not one of them, and no
  // condition that reads the row. Whether a row binds both ends is decided per row.
  // `incoming_rows` sizes the per-node lookups.
  static std::optional<ClosingPattern> plan(const CypherExecutor& exec, const MatchClause& clause,
                                            std::size_t index, std::size_t incoming_rows);

  // The middle node's variable of a two-hop pattern (none when it has none or for one hop),
  // and the end node's (none when it has none).
  const std::optional<std::string>& middle_name() const { return middle_var_; }
  const std::optional<std::string>& end_name() const { return end_var_; }

  // `count` (at least 1) consecutive matches that bind the middle node `middle` and the end
  // node `end` alike (each meaningful only where the pattern names it).
  struct Run {
    std::uint32_t middle = 0;
    std::uint32_t end = 0;
    std::uint64_t count = 0;
  };
  // Calls `run` for the runs of the matches of the pattern for `row`, in the matcher's order.
  // The end is probed when the row binds it as a node and walked to when the row leaves it
  // free. Relationships of `used` are not taken when `track`, and no relationship twice within
  // the pattern. False, with nothing called, when the row does not bind the start as a node or
  // binds the middle or the end otherwise than the pattern can take (the caller then joins the
  // row the ordinary way).
  // `reads` names the bindings the caller reads of a run: consecutive runs that differ only in
  // bindings it does not read come as one (their counts summed; the first one's nodes kept).
  struct Reads {
    bool middle;
    bool end;
    bool operator==(const Reads&) const = default;
  };
  bool for_each_run(const ResultRow& row, const std::vector<std::uint32_t>& used, bool track,
                    FunctionRef<void(const Run&)> run, Reads reads = Reads{true, true});

 private:
  struct Hop {
    const EdgePattern* edge = nullptr;
    InternedKey type;
    // Lists of the hop's relationships by stored source (outgoing) and by stored target.
    std::unique_ptr<NeighbourLists> by_source;
    std::unique_ptr<NeighbourLists> by_target;
    // The walk's (relationship, reached node) pairs from each node, in the walk's order, kept
    // for the statement: rows share their start nodes, and the walks of the second hop start
    // again and again from the same middle nodes. Null where no slot array is made (see test_slots_).
    struct Walked {
      // Per node index: 0 while not walked, else the span's number + 1.
      std::vector<std::uint32_t> slots;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> spans;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> pool;
      bool full = false;
      // The graph's table of the type's relationships, when it was built before the first walk
      // or once the walks read enough nodes' lists themselves: a direction whose slices read
      // backwards give the lists' order is read from it.
      std::uint64_t walks = 0;
      bool table_tried = false;
      Arc<TypeAdjacency> table;
      const AdjacencyCsr* out = nullptr;
      const AdjacencyCsr* in = nullptr;
    };
    std::unique_ptr<Walked> walked;
    // Every node's relationships of the hop's type, both ways, in the order the adjacency walk
    // meets them, read in passes over the relationship slots (see read_whole_lists). Tried once
    // on the first walk when `whole_` is set; empty when that failed.
    struct Whole {
      bool tried = false;
      bool ok = false;
      // Node k's (relationship, reached node) pairs going out are out_pool[out_at[k], out_at[k + 1]).
      std::vector<std::uint32_t> out_at, in_at;
      std::vector<std::pair<std::uint32_t, std::uint32_t>> out_pool, in_pool;
    };
    Whole whole;
  };
  ClosingPattern(const CypherExecutor& exec, const std::vector<PatternElement>& elements);

  // The relationships of `hop` between `from` (where the walk stands) and `to`, as the walk
  // crosses them, counted without those of `used` (when `track`) and `taken` (kNoIndex: none;
  // a plain index, not an optional, keeps the per-row calls off packed stack slots).
  std::uint64_t count_between(Hop& hop, std::uint32_t from, std::uint32_t to,
                              const std::vector<std::uint32_t>& used, bool track,
                              std::uint32_t taken);
  // The node test of `pattern`; `skip_labels` where the planner found the hop's type implies
  // the labels (as the matcher skips them).
  // Each answer is kept per node (the graph holds still for the statement): the walks meet the
  // same nodes again and again, and a label test reads the node's record.
  bool node_passes(std::uint32_t node, const NodePattern& pattern, bool skip_labels = false);
  // The runs of the pattern from `x` to `y` (walked to when none).
  void produce(std::uint32_t x, std::optional<std::uint32_t> y, const std::vector<std::uint32_t>& used,
               bool track, Reads reads, FunctionRef<void(const Run&)> run);
  // Calls fn(relationship, reached node) for the hop's relationships from `from`, as the
  // matcher's adjacency scan meets them, without those of `used` (when `track`) and `taken`.
  // Fills `hop.whole` from the relationship slots: false (nothing kept) unless the graph keeps
  // its relationships in memory slots of its own and every adjacency list runs from the highest
  // relationship index down, the order adding relationships leaves, so that lists built by
  // index are the lists the walk would meet.
  bool read_whole_lists(Hop& hop);
  template <class Fn>
  void walk(Hop& hop, std::uint32_t from, const std::vector<std::uint32_t>& used, bool track,
            std::uint32_t taken, Fn&& fn);

  const CypherExecutor* exec_ = nullptr;
  const std::vector<PatternElement>* elements_ = nullptr;
  std::string start_var_;
  std::optional<std::string> end_var_;
  std::optional<std::string> middle_var_;
  // Where the rows held the start and the end node before.
  std::size_t start_hint_ = 0;
  std::size_t end_hint_ = 0;
  std::vector<Hop> hops_;
  // Whether the walks read each hop's lists for every node at once (rows of the order of the
  // relationships walk from most nodes).
  bool whole_ = false;
  std::unique_ptr<PatternMatcher> matcher_;
  std::unique_ptr<NodeScanContext> ctx_;
  // The kept node tests, one per (pattern, skip_labels) asked: 0 not yet tested, 1 passed,
  // 2 failed, per node index. Kept only where a byte a node is worth it (as the slot arrays).
  struct KnownTests {
    const NodePattern* pattern = nullptr;
    bool skip_labels = false;
    std::vector<std::uint8_t> known;
  };
  std::vector<KnownTests> known_tests_;
  std::uint64_t test_slots_ = 0;
  // Relationships walked, for the deadline check.
  std::uint64_t step_ = 0;
  // The runs of walks to a free end by start node, as (first, number) in `kept_`.
  bool memo_on_ = true;
  // What the kept runs were merged for: a caller reading other bindings walks afresh.
  std::optional<Reads> memo_reads_;
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> memo_;
  std::vector<Run> kept_;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

}  // namespace tovlex::cypher
