#include "engine/languages/cypher/executor/fused/chain_property_count.h"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

// First: its inline filter test names the storage-level truth type, which the executor header
// would otherwise shadow.
#include "engine/languages/cypher/executor/relationship_reads.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/chain_starts.h"
#include "engine/languages/cypher/executor/fused/fused_match_aggregate.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/where_pushdown.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {
namespace property_walk {

[[noreturn]] void chain_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

constexpr std::uint64_t kCheckEvery = 4096;

std::uint64_t add_counts(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) chain_fail("count(*) overflow while executing fused pattern count");
  return out;
}

std::uint64_t mul_counts(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) chain_fail("count(*) overflow while executing fused pattern count");
  return out;
}

// A node place: its pattern, the WHERE's conditions that read it alone, and its answers.
struct Place {
  const NodePattern* pattern = nullptr;
  std::vector<const Predicate*> checks;
  bool open = false;         // no label, map or condition holds a node back
  bool labels_only = false;  // the labels alone are tested (at no cost worth remembering)
  absl::flat_hash_map<std::uint32_t, bool> answers;
};

struct Hop {
  std::vector<tovlex::Direction> dirs;
  EdgeTypeKeys types;
};

// Node slots up to which a tally's positions may sit in an array (beyond, in a map).
constexpr std::uint64_t kArraySlots = std::uint64_t{1} << 24;
// A tally's positions move from a map to an array of every node slot once it holds more than
// one node in this many slots: a walk that meets few nodes would spend more clearing the array.
constexpr std::uint64_t kSlotsPerMapNode = 32;
constexpr std::uint32_t kNoPosition = ~std::uint32_t{0};

// Nodes with a number each, in the order first given one.
class Tally {
 public:
  explicit Tally(std::uint64_t bound) : bound_(bound <= kArraySlots ? bound : 0) {}

  void add(std::uint32_t node, std::uint64_t n) {
    if (node < array_.size()) {
      std::uint32_t& pos = array_[node];
      if (pos == kNoPosition) {
        pos = static_cast<std::uint32_t>(nodes.size());
        nodes.emplace_back(node, n);
      } else {
        nodes[pos].second = add_counts(nodes[pos].second, n);
      }
      return;
    }
    auto [it, fresh] = at_.try_emplace(node, static_cast<std::uint32_t>(nodes.size()));
    if (!fresh) {
      nodes[it->second].second = add_counts(nodes[it->second].second, n);
      return;
    }
    nodes.emplace_back(node, n);
    if (array_.empty() && bound_ > 0 && at_.size() * kSlotsPerMapNode > bound_) {
      array_.assign(bound_, kNoPosition);
      for (auto m = at_.begin(); m != at_.end();) {
        if (m->first < bound_) {
          array_[m->first] = m->second;
          at_.erase(m++);
        } else {
          ++m;
        }
      }
    }
  }

  std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes;

 private:
  std::uint64_t bound_ = 0;
  std::vector<std::uint32_t> array_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> at_;
};

class ChainPropertyCount {
 public:
  ChainPropertyCount(CypherExecutor& exec, const MatchClause& match)
      : exec_(exec), g_(exec.graph()), match_(match) {
    set_up_for_statement(matcher_, exec_, no_outer_);
    scan_ = matcher_scan_context(matcher_);
    read_shape();
  }

  // The place whose node the key items read.
  std::size_t place_of(const std::string& name) const {
    for (std::size_t i = 0; i < places_.size(); ++i) {
      if (places_[i].pattern->variable == name) return i;
    }
    chain_fail("chain count: the key items read no node of the chain");
  }

  // The nodes of place `keyed` with a match through them, in the order first reached, and
  // their numbers of matches.
  std::vector<std::pair<std::uint32_t, std::uint64_t>> run(std::size_t keyed) {
    PinGuard pin = g_.backend.pin_reads();
    const std::uint64_t bound = node_slot_bound(g_);
    Tally level(bound);
    for (std::uint32_t s : start_candidates()) {
      tick();
      if (passes(0, s)) level.add(s, 1);
    }
    for (std::size_t h = 0; h < keyed; ++h) {
      Tally next(bound);
      for (const auto& [node, ways] : level.nodes) {
        for_each_step(h, node, [&](std::uint32_t far) {
          if (passes(h + 1, far)) next.add(far, ways);
        });
      }
      level = std::move(next);
    }
    onward_.resize(hops_.size() + 1);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
    out.reserve(level.nodes.size());
    for (const auto& [node, ways] : level.nodes) {
      const std::uint64_t on = onward(keyed, node);
      if (on != 0) out.emplace_back(node, mul_counts(ways, on));
    }
    return out;
  }

 private:
  void read_shape() {
    const std::vector<PatternElement>& el = match_.patterns.front().elements;
    for (const PatternElement& e : el) {
      if (const NodePattern* n = e.node()) {
        places_.emplace_back();
        places_.back().pattern = n;
        continue;
      }
      const EdgePattern& edge = *e.edge();
      Hop hop;
      switch (edge.direction) {
        case Direction::Outgoing: hop.dirs = {tovlex::Direction::Outgoing}; break;
        case Direction::Incoming: hop.dirs = {tovlex::Direction::Incoming}; break;
        case Direction::Both:
          hop.dirs = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming};
          break;
      }
      hop.types = edge_type_keys(edge);
      hops_.push_back(std::move(hop));
    }
    if (places_.size() != hops_.size() + 1) chain_fail("chain count: malformed pattern");
    if (match_.where_clause) {
      std::vector<const Predicate*> operands;
      append_conjuncts(match_.where_clause->predicate, operands);
      for (const Predicate* p : operands) {
        // A condition the node's map holds already (the pushdown leaves it in the WHERE too)
        // is judged with the map.
        if (where_covered_by_pattern(*p, match_.patterns, exec_.params())) continue;
        NameSet read;
        collect_predicate_variables(*p, read);
        bool placed = false;
        for (Place& place : places_) {
          if (place.pattern->variable && read.contains(*place.pattern->variable)) {
            place.checks.push_back(p);
            placed = true;
            break;
          }
        }
        if (!placed) chain_fail("chain count: a condition reads no node of the chain");
      }
    }
    for (std::size_t i = 0; i < places_.size(); ++i) {
      Place& place = places_[i];
      const NodePattern& n = *place.pattern;
      const bool no_map = !(n.properties && !n.properties->empty());
      // The starts come from the scan of the first node's labels and map; a node reached over
      // relationships that all end at nodes of its type holds its labels.
      const bool labels_hold = !n.node_type || (i == 0 ? true : hop_reaches_type_only(i - 1, n));
      place.open = place.checks.empty() && (i == 0 || (labels_hold && n.extra_labels.empty() &&
                                                       !n.alt_labels && no_map));
      place.labels_only = !place.open && place.checks.empty() && no_map;
    }
  }

  // Whether every relationship of hop `h` ends, where the hop reaches, at a node of `n`'s type
  // (as the graph's record of each relationship type's end types tells), and `n` asks for that
  // type alone.
  bool hop_reaches_type_only(std::size_t h, const NodePattern& n) const {
    if (!n.extra_labels.empty() || n.alt_labels || !g_.connection_type_metadata) return false;
    const EdgePattern& edge = *match_.patterns.front().elements[2 * h + 1].edge();
    if (edge.direction == Direction::Both) return false;
    std::vector<std::string> types;
    if (edge.connection_types && !edge.connection_types->empty()) {
      types = *edge.connection_types;
    } else if (edge.connection_type) {
      types = {*edge.connection_type};
    } else {
      return false;
    }
    const auto& all = *g_.connection_type_metadata;
    for (const std::string& t : types) {
      auto it = all.find(t);
      if (it == all.end()) return false;
      const std::set<std::string>& reached =
          edge.direction == Direction::Outgoing ? it->second.target_types : it->second.source_types;
      if (reached.size() != 1 || *reached.begin() != *n.node_type) return false;
    }
    return true;
  }

  void tick() {
    if (++ticks_ % kCheckEvery == 0) check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
  }

  std::vector<std::uint32_t> start_candidates() {
    return chain_start_candidates(matcher_, *places_.front().pattern);
  }

  bool passes(std::size_t at, std::uint32_t node) {
    Place& place = places_[at];
    if (place.open) return true;
    if (place.labels_only) return node_labels_hold(g_, *place.pattern, node);
    auto it = place.answers.find(node);
    if (it != place.answers.end()) return it->second;
    bool yes = at == 0 || node_labels_hold(g_, *place.pattern, node);
    if (yes && at != 0 && place.pattern->properties && !place.pattern->properties->empty())
      yes = node_matches_properties(scan_, node, *place.pattern->properties);
    if (yes && !place.checks.empty()) {
      ResultRow row;
      row.bind_node(*place.pattern->variable, node);
      for (const Predicate* p : place.checks) {
        if (exec_.evaluate_predicate(*p, row) != std::optional<bool>(true)) {
          yes = false;
          break;
        }
      }
    }
    place.answers.emplace(node, yes);
    return yes;
  }

  // Calls `f` with the far node of every relationship of hop `h` from `node`; an undirected
  // hop crosses a self loop once.
  template <class F>
  void for_each_step(std::size_t h, std::uint32_t node, F&& f) {
    const Hop& hop = hops_[h];
    const bool one_type = hop.types.kind == EdgeTypeKeys::Kind::One;
    const bool both = hop.dirs.size() == 2;
    for (tovlex::Direction dir : hop.dirs) {
      TypedEdgeCursor cursor = edges_directed_typed(g_.backend, node, dir, one_type,
                                                    one_type ? hop.types.keys[0] : InternedKey());
      while (auto e = cursor.next()) {
        tick();
        if (!hop.types.admits(e->connection_type)) continue;
        if (both && dir == tovlex::Direction::Incoming && e->source == e->target) continue;
        f(dir == tovlex::Direction::Outgoing ? e->target : e->source);
      }
    }
  }

  // The number of ways the chain goes on from `node` at place `at` (which it passes) to its
  // last node.
  std::uint64_t onward(std::size_t at, std::uint32_t node) {
    if (at == hops_.size()) return 1;
    absl::flat_hash_map<std::uint32_t, std::uint64_t>& known = onward_[at];
    auto it = known.find(node);
    if (it != known.end()) return it->second;
    std::uint64_t total = 0;
    for_each_step(at, node, [&](std::uint32_t far) {
      if (passes(at + 1, far)) total = add_counts(total, onward(at + 1, far));
    });
    known.emplace(node, total);
    return total;
  }

  CypherExecutor& exec_;
  const DirGraph& g_;
  const MatchClause& match_;
  const NodeBindingList no_outer_;
  PatternMatcher matcher_;
  NodeScanContext scan_;
  std::vector<Place> places_;
  std::vector<Hop> hops_;
  std::vector<absl::flat_hash_map<std::uint32_t, std::uint64_t>> onward_;
  std::uint64_t ticks_ = 0;
};

}  // namespace property_walk
}  // namespace

bool chain_walk_groups_by_property(const Clause::FusedMatchReturnAggregate& clause) {
  for (const ReturnItem& item : clause.return_clause.items) {
    if (!executor::expression_contains_aggregate(item.expression)) return true;
  }
  return false;
}

RowSet execute_chain_property_count(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause) {
  using namespace property_walk;
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  if (clause.match_clause.patterns.size() != 1 || clause.return_clause.having)
    chain_fail("chain count: expected one chain and no HAVING");
  std::optional<std::string> keyed_var;
  std::vector<std::size_t> key_items;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (executor::expression_contains_aggregate(items[i].expression)) continue;
    const auto* p = items[i].expression.as<Expression::PropertyAccess>();
    if (p == nullptr || (keyed_var && *keyed_var != p->variable))
      chain_fail("chain count: expected key items reading one node");
    keyed_var = p->variable;
    key_items.push_back(i);
  }
  if (!keyed_var) chain_fail("chain count: expected a key item");
  ChainPropertyCount walk(exec, clause.match_clause);
  const std::vector<std::pair<std::uint32_t, std::uint64_t>> nodes = walk.run(walk.place_of(*keyed_var));

  // The keyed nodes' counts summed per key, in the order of their first node.
  FirstSeenKeys<ResolvedKey> keys;
  std::vector<std::uint64_t> counts;
  std::vector<std::uint32_t> first_node;
  std::uint64_t total = 0;
  ResultRow scratch;
  for (const auto& [node, n] : nodes) {
    scratch.bind_node(*keyed_var, node);
    ResolvedKey key;
    key.reserve(key_items.size());
    for (std::size_t i : key_items) key.push_back(exec.evaluate_expression(items[i].expression, scratch));
    auto [pos, fresh] = keys.find_or_append(std::move(key));
    if (fresh) {
      counts.push_back(0);
      first_node.push_back(node);
    }
    counts[pos] = add_counts(counts[pos], n);
    total = add_counts(total, n);
  }
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    chain_fail("count(*) overflow while executing fused pattern count");
  if (exec.budget) charge_work_units(*exec.budget, total, kFusedPatternCountStage);

  ExecutorAggregationContext ctx(exec);
  std::vector<std::optional<AggregateSlot>> slots(items.size());
  RowSet out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    out.columns.push_back(item_column_name(items[i]));
    if (executor::expression_contains_aggregate(items[i].expression)) slots[i] = aggregate_slot(ctx, items[i]);
  }
  out.rows.reserve(keys.size());
  for (std::size_t g = 0; g < keys.size(); ++g) {
    ResultRow row;
    const ResolvedKey& key = keys[g];
    std::size_t k = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (slots[i]) {
        bind_aggregate_value(row, *slots[i], Value::int64(static_cast<std::int64_t>(counts[g])));
      } else {
        set_named_value(row.projected, out.columns[i], key[k++]);
      }
    }
    row.bind_node(*keyed_var, first_node[g]);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
