#include "engine/languages/cypher/executor/fused/fused_match_aggregate.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/neighbor_cursor.h"
#include "engine/graph/storage/number_cells.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/ast/aggregate_detection.h"
#include "engine/languages/cypher/executor/aggregate_rows.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/aggregation/group_keys.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/fused/degree_tables.h"
#include "engine/languages/cypher/executor/fused/far_end_labels.h"
#include "engine/languages/cypher/executor/fused/fma_group_rows.h"
#include "engine/languages/cypher/executor/fused/fused_scan_aggregate.h"
#include "engine/languages/cypher/executor/fused/table_anchors.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/match_clause/relationship_counts.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// Candidates or matches between two deadline and cancel checks.
constexpr std::size_t kFmaCheckEvery = 2048;

[[noreturn]] void fma_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

void fma_check(const CypherExecutor& exec, std::size_t position) {
  if (position % kFmaCheckEvery == 0) check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
}

Direction fma_flipped(Direction d) {
  if (d == Direction::Outgoing) return Direction::Incoming;
  if (d == Direction::Incoming) return Direction::Outgoing;
  return d;
}

// The pattern read from its last node back to its first when the anchor is the last node, so
// that the anchor is always the first element (the matcher starts from a bound first node).
std::vector<PatternElement> fma_from_anchor(const std::vector<PatternElement>& el, bool anchor_last) {
  if (!anchor_last) return el;
  std::vector<PatternElement> out(el.rbegin(), el.rend());
  for (PatternElement& e : out) {
    if (EdgePattern* r = e.edge()) r->direction = fma_flipped(r->direction);
  }
  return out;
}

bool fma_plain_far_node(const NodePattern& n) {
  return n.extra_labels.empty() && !n.alt_labels && !(n.properties && !n.properties->empty()) &&
         n.label_params.empty();
}

// The relationship types of a pattern relationship without repeats, in first-seen order; empty
// for any type.
std::vector<InternedKey> fma_type_keys(const EdgePattern& r) {
  std::vector<InternedKey> keys;
  auto add = [&](const std::string& name) {
    const InternedKey k = InternedKey::from_name(name);
    if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
  };
  if (r.connection_types && !r.connection_types->empty()) {
    for (const std::string& name : *r.connection_types) add(name);
  } else if (r.connection_type) {
    add(*r.connection_type);
  }
  return keys;
}

// The labels a node must carry: one of `any_of` (when given) and every one of `all_of`.
struct FmaLabelTest {
  std::vector<InternedKey> any_of;
  std::vector<InternedKey> all_of;

  static std::optional<FmaLabelTest> of(const NodePattern& n) {
    if ((n.properties && !n.properties->empty()) || !n.label_params.empty()) return std::nullopt;
    FmaLabelTest t;
    if (n.alt_labels) {
      for (const std::string& l : *n.alt_labels) t.any_of.push_back(InternedKey::from_name(l));
    } else if (n.node_type) {
      t.any_of.push_back(InternedKey::from_name(*n.node_type));
    }
    for (const std::string& l : n.extra_labels) t.all_of.push_back(InternedKey::from_name(l));
    return t;
  }

  bool passes(const DirGraph& g, std::uint32_t node) const {
    if (!any_of.empty() && std::none_of(any_of.begin(), any_of.end(), [&](InternedKey k) {
          return g.node_has_label(node, k);
        }))
      return false;
    return std::all_of(all_of.begin(), all_of.end(),
                       [&](InternedKey k) { return g.node_has_label(node, k); });
  }
};

// One directed hop: the direction it leaves its node in and the types it may take (any when
// empty).
struct FmaHop {
  tovlex::Direction direction = tovlex::Direction::Outgoing;
  std::vector<InternedKey> types;
};

std::optional<FmaHop> fma_hop(const EdgePattern& r) {
  if (r.direction == Direction::Both || r.var_length || r.edge_filter ||
      (r.properties && !r.properties->empty()) || !r.type_params.empty())
    return std::nullopt;
  return FmaHop{r.direction == Direction::Outgoing ? tovlex::Direction::Outgoing
                                                    : tovlex::Direction::Incoming,
                fma_type_keys(r)};
}

// Calls on_edge(peer, edge) for each relationship of the hop at `from`, step() before each.
template <class Step, class OnEdge>
void fma_walk_hop(const GraphBackend& backend, std::uint32_t from, const FmaHop& hop, Step& step,
                  OnEdge& on_edge) {
  auto one_type = [&](std::optional<InternedKey> type) {
    NeighborEdgeIter it = backend.neighbor_edges(from, hop.direction, type);
    while (std::optional<std::pair<std::uint32_t, std::uint32_t>> pe = it.next()) {
      step();
      on_edge(pe->first, pe->second);
    }
  };
  if (hop.types.empty()) {
    one_type(std::nullopt);
  } else {
    for (InternedKey k : hop.types) one_type(k);
  }
}

// Anchors per relationship from which the per-type table pays off: it reads every relationship
// slot once, in order, and stays with the graph until the relationships change, where the walk
// follows each anchor's chain and tests the far node's label at every step.
constexpr std::uint64_t kFmaSharedTableRatio = 20 * kDegreeTableRatio;

// Anchors whose relationships are walked to estimate the walk over all of them.
constexpr std::size_t kFmaWalkSample = 32;

// Relationships walked between two deadline and cancel checks on the two-hop walk.
constexpr std::uint64_t kFmaTwoHopCheckEvery = 4096;

// The matches of a pattern anchored at one node, counted one of four ways.
class FmaCounter {
 public:
  // `pattern` has the anchor first; `anchor_var` names it. `candidates` is how many anchors will
  // be asked about (it decides whether a whole-type table pays off).
  FmaCounter(CypherExecutor& exec, std::vector<PatternElement> pattern, std::string anchor_var,
             bool distinct, std::span<const std::uint32_t> candidates)
      : FmaCounter(exec, std::move(pattern), std::move(anchor_var), distinct, candidates,
                   candidates.size()) {}

  // For `anchors` anchors not listed (every node): the table road only, else the walk.
  FmaCounter(CypherExecutor& exec, std::vector<PatternElement> pattern, std::string anchor_var,
             bool distinct, std::uint64_t anchors)
      : FmaCounter(exec, std::move(pattern), std::move(anchor_var), distinct, {}, anchors) {}

  // The per-type table the counts are read from; null when they are walked.
  const CountMap* table() const { return mode_ == Mode::Table ? &table_->table() : nullptr; }

  std::int64_t count(std::uint32_t node) const {
    switch (mode_) {
      case Mode::Table: {
        const CountMap& table = table_->table();
        auto it = table.find(node);
        return it == table.end() ? 0 : fma_to_int(it->second);
      }
      case Mode::Adjacency:
        return adjacency_count(node);
      case Mode::TwoHop:
        return two_hop_count(node);
      case Mode::Matcher:
        return matcher_count(node);
    }
    return 0;
  }

  // Counts for every node, in node order; on the query pool from kFusedAnchorParallelMin nodes.
  std::vector<std::int64_t> count_all(const std::vector<std::uint32_t>& nodes) const {
    std::vector<std::int64_t> out(nodes.size(), 0);
    // Node reads of a disk graph and of a graph with spatial caches stay on the query thread.
    const DirGraph& g = exec_->graph();
    const bool pooled = mode_ != Mode::Table && exec_->parallel &&
                        nodes.size() >= kFusedAnchorParallelMin && g.backend.as_disk() == nullptr &&
                        g.spatial_configs.empty();
    if (pooled) {
      parallel::run_region(nodes.size(), [&](const parallel::Chunk& chunk) {
        for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
          if (chunk.stopped()) break;
          fma_check(*exec_, i);
          out[i] = count(nodes[i]);
        }
        return true;
      });
      return out;
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      fma_check(*exec_, i);
      out[i] = count(nodes[i]);
    }
    return out;
  }

 private:
  enum class Mode { Table, Adjacency, TwoHop, Matcher };

  FmaCounter(CypherExecutor& exec, std::vector<PatternElement> pattern, std::string anchor_var,
             bool distinct, std::span<const std::uint32_t> sample, std::uint64_t candidates)
      : exec_(&exec), pattern_(std::move(pattern)), anchor_var_(std::move(anchor_var)),
        distinct_(distinct) {
    if (pattern_.size() == 3) {
      const NodePattern* far = pattern_[2].node();
      if (far != nullptr && far->variable) far_var_ = far->variable;
    }
    choose(sample, candidates);
  }

  static std::int64_t fma_to_int(std::uint64_t n) {
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      fma_fail("edge count exceeds Cypher integer range");
    return static_cast<std::int64_t>(n);
  }

  void choose(std::span<const std::uint32_t> anchors, std::uint64_t candidates) {
    mode_ = Mode::Matcher;
    if (pattern_.size() == 5 && !distinct_) {
      choose_two_hop();
      return;
    }
    if (pattern_.size() != 3 || distinct_) return;
    const EdgePattern* r = pattern_[1].edge();
    const NodePattern* far = pattern_[2].node();
    if (r == nullptr || far == nullptr || !fma_plain_far_node(*far)) return;
    if (r->var_length || r->edge_filter || (r->properties && !r->properties->empty()) ||
        !r->type_params.empty())
      return;
    types_ = fma_type_keys(*r);
    direction_ = r->direction;
    if (far->node_type) peer_type_ = InternedKey::from_name(*far->node_type);
    mode_ = Mode::Adjacency;

    const DirGraph& g = exec_->graph();
    if (types_.size() != 1 || direction_ == Direction::Both) return;
    const std::uint64_t rels = relationship_total(g.backend);
    const std::uint64_t reach =
        candidates > std::numeric_limits<std::uint64_t>::max() / kFmaSharedTableRatio
            ? std::numeric_limits<std::uint64_t>::max()
            : candidates * kFmaSharedTableRatio;
    constexpr std::uint64_t kWalkStepsPerSlot = kFmaSharedTableRatio / kDegreeTableRatio;
    if (reach < rels && walk_estimate(anchors, rels / kWalkStepsPerSlot + 1) < rels / kWalkStepsPerSlot + 1)
      return;
    // Relationships pointing into the anchor are counted at their targets (0), the others at
    // their sources (1).
    const int table_direction = direction_ == Direction::Incoming ? 0 : 1;
    check_deadline_and_cancel(exec_->deadline, exec_->cancel_flag());
    std::optional<SharedPeerTable> table =
        shared_peer_counts_for_type(g.backend, types_.front(), table_direction, exec_->deadline);
    if (!table) return;
    if (far->node_type && !far_type_guaranteed(*r, *far->node_type)) {
      const std::optional<InternedKey> sole =
          table_far_end_type(g.backend, *table, types_.front(), exec_->deadline);
      if (!sole || *sole != *peer_type_) return;
    }
    table_ = std::move(table);
    mode_ = Mode::Table;
  }

  // The relationships the walk would follow from all of `anchors`, from those of a sample of
  // them spread over the list; the sample stops once the anchors it stands for reach `enough`.
  std::uint64_t walk_estimate(std::span<const std::uint32_t> anchors, std::uint64_t enough) const {
    if (anchors.empty()) return 0;
    const GraphBackend& backend = exec_->graph().backend;
    const tovlex::Direction along =
        direction_ == Direction::Incoming ? tovlex::Direction::Incoming : tovlex::Direction::Outgoing;
    const std::size_t step = std::max<std::size_t>(1, anchors.size() / kFmaWalkSample);
    std::uint64_t walked = 0;
    std::uint64_t sampled = 0;
    for (std::size_t i = 0; i < anchors.size(); i += step, ++sampled) {
      walked += fused_edge_scan_step(backend, anchors[i], direction_, along, std::nullopt,
                                     std::nullopt, exec_->deadline);
      if (walked >= enough / step + 1) return enough;
    }
    const double per_anchor = static_cast<double>(walked) / static_cast<double>(sampled);
    return static_cast<std::uint64_t>(per_anchor * static_cast<double>(anchors.size()));
  }

  // Every relationship of the type has a far end of `label`, as the graph's metadata records.
  bool far_type_guaranteed(const EdgePattern& r, const std::string& label) const {
    const auto& meta = exec_->graph().connection_type_metadata;
    if (!meta || (!r.connection_type && !(r.connection_types && !r.connection_types->empty())))
      return false;
    const std::string& name =
        r.connection_types && !r.connection_types->empty() ? r.connection_types->front()
                                                           : *r.connection_type;
    auto it = meta->find(name);
    if (it == meta->end()) return false;
    const std::set<std::string>& far_types =
        direction_ == Direction::Outgoing ? it->second.target_types : it->second.source_types;
    return far_types.size() == 1 && *far_types.begin() == label;
  }

  std::int64_t adjacency_count(std::uint32_t node) const {
    const GraphBackend& backend = exec_->graph().backend;
    std::uint64_t n = 0;
    auto one_type = [&](std::optional<InternedKey> type) {
      if (direction_ != Direction::Incoming)
        n += fused_edge_scan_step(backend, node, direction_, tovlex::Direction::Outgoing, type,
                                  peer_type_, exec_->deadline);
      if (direction_ != Direction::Outgoing)
        n += fused_edge_scan_step(backend, node, direction_, tovlex::Direction::Incoming, type,
                                  peer_type_, exec_->deadline);
    };
    if (types_.empty()) {
      one_type(std::nullopt);
    } else {
      for (InternedKey k : types_) one_type(k);
    }
    return fma_to_int(n);
  }

  // Two directed hops whose middle and far nodes are tested by their labels alone.
  void choose_two_hop() {
    const EdgePattern* r1 = pattern_[1].edge();
    const NodePattern* mid = pattern_[2].node();
    const EdgePattern* r2 = pattern_[3].edge();
    const NodePattern* far = pattern_[4].node();
    if (r1 == nullptr || mid == nullptr || r2 == nullptr || far == nullptr) return;
    std::optional<FmaHop> h1 = fma_hop(*r1);
    std::optional<FmaHop> h2 = fma_hop(*r2);
    std::optional<FmaLabelTest> m = FmaLabelTest::of(*mid);
    std::optional<FmaLabelTest> f = FmaLabelTest::of(*far);
    if (!h1 || !h2 || !m || !f) return;
    hops_ = {std::move(*h1), std::move(*h2)};
    mid_test_ = std::move(*m);
    far_test_ = std::move(*f);
    mode_ = Mode::TwoHop;
  }

  // Walks the first hop's relationships from the node, then the second hop's from each middle
  // node that passes its labels; the second hop never takes the first hop's relationship again.
  std::int64_t two_hop_count(std::uint32_t node) const {
    const DirGraph& g = exec_->graph();
    const GraphBackend& backend = g.backend;
    PinGuard pin = backend.pin_reads();
    std::uint64_t n = 0;
    std::uint64_t walked = 0;
    auto step = [&] {
      if (walked++ % kFmaTwoHopCheckEvery == 0)
        check_deadline_and_cancel(exec_->deadline, exec_->cancel_flag());
    };
    auto walk = [&](std::uint32_t from, const FmaHop& hop, auto&& on_edge) {
      fma_walk_hop(backend, from, hop, step, on_edge);
    };
    walk(node, hops_[0], [&](std::uint32_t mid, std::uint32_t first_edge) {
      if (!mid_test_.passes(g, mid)) return;
      walk(mid, hops_[1], [&](std::uint32_t far, std::uint32_t edge) {
        if (edge != first_edge && far_test_.passes(g, far)) ++n;
      });
    });
    return fma_to_int(n);
  }

  std::int64_t matcher_count(std::uint32_t node) const {
    const NodeBindingList outer{{anchor_var_, node}};
    PatternMatcher m;
    set_up_for_statement(m, *exec_, outer);
    m.parallel = false;
    MatchResult found = m.run_with_retry(pattern_);
    if (!found.ok()) fma_fail(std::move(*found.error));
    std::uint64_t n = 0;
    absl::flat_hash_set<std::uint32_t> seen;
    for (const PatternMatch& match : found.matches) {
      std::optional<std::uint32_t> anchor;
      std::optional<std::uint32_t> far;
      for (const auto& [name, binding] : match.bindings) {
        if (!anchor && name == anchor_var_) anchor = binding.node_index();
        if (distinct_ && far_var_ && !far && name == *far_var_) far = binding.node_index();
      }
      if (anchor != node) continue;
      if (distinct_) {
        if (far && seen.insert(*far).second) ++n;
      } else {
        ++n;
      }
    }
    return fma_to_int(n);
  }

  CypherExecutor* exec_;
  std::vector<PatternElement> pattern_;
  std::string anchor_var_;
  std::optional<std::string> far_var_;
  bool distinct_ = false;
  Mode mode_ = Mode::Matcher;
  std::optional<SharedPeerTable> table_;
  std::vector<InternedKey> types_;
  Direction direction_ = Direction::Both;
  std::optional<InternedKey> peer_type_;
  std::vector<FmaHop> hops_;
  FmaLabelTest mid_test_;
  FmaLabelTest far_test_;
};

// The nodes a one-node pattern matches, in the matcher's order (the type index's for a label).
std::vector<std::uint32_t> fma_candidates(CypherExecutor& exec, const NodePattern& node) {
  TOVLEX_CHECK(node.variable.has_value(), "a fused group node has a variable");
  // A label and nothing else: the type's node list. (The planner fuses no label that some node
  // carries as a secondary label, and no parent type.)
  if (node.node_type && node.extra_labels.empty() && !node.alt_labels &&
      !(node.properties && !node.properties->empty()) && node.label_params.empty()) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    std::optional<NodeList> list = exec.graph().nodes_of_type(*node.node_type);
    return list ? list->to_vec() : std::vector<std::uint32_t>{};
  }
  const NodeBindingList outer;
  PatternMatcher m;
  set_up_for_statement(m, exec, outer);
  MatchResult found = m.run_with_retry({PatternElement{node}});
  if (!found.ok()) fma_fail(std::move(*found.error));
  std::vector<std::uint32_t> out;
  out.reserve(found.matches.size());
  for (const PatternMatch& match : found.matches) {
    for (const auto& [name, binding] : match.bindings) {
      if (name != *node.variable) continue;
      if (std::optional<std::uint32_t> idx = binding.node_index()) out.push_back(*idx);
      break;
    }
  }
  return out;
}

// The anchors to count at and their counter. An anchor that asks nothing of its node stands for
// every node; where the per-type table counts, only the nodes it holds have a count, and the
// scan of every node is left out.
struct FmaAnchored {
  std::vector<std::uint32_t> nodes;
  FmaCounter counter;
};

FmaAnchored fma_anchored(CypherExecutor& exec, const NodePattern& anchor,
                         std::vector<PatternElement> pattern, const std::string& anchor_var,
                         bool distinct) {
  // A fork reads its base's table, which may hold nodes the fork has removed.
  if (matches_any_node(anchor) && exec.graph().backend.as_forked() == nullptr) {
    FmaCounter counter(exec, pattern, anchor_var, distinct, exec.graph().node_total());
    if (const CountMap* table = counter.table())
      return FmaAnchored{counted_nodes(exec.graph(), *table, exec.deadline), std::move(counter)};
  }
  std::vector<std::uint32_t> nodes = fma_candidates(exec, anchor);
  FmaCounter counter(exec, std::move(pattern), anchor_var, distinct, nodes);
  return FmaAnchored{std::move(nodes), std::move(counter)};
}

// How the items of the projection group: the group variable, where its node stands, and which
// items are keys and which are counts.
FmaPlan fma_plan(const std::vector<PatternElement>& el, const std::vector<ReturnItem>& items,
                 std::string_view kind) {
  const NodePattern* first = el.empty() ? nullptr : el.front().node();
  const NodePattern* last = el.empty() ? nullptr : el.back().node();
  if (first == nullptr || last == nullptr) fma_fail(std::string(kind) + ": expected node pattern");
  FmaPlan plan;
  bool all_properties = true;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (executor::expression_contains_aggregate(items[i].expression)) {
      plan.aggregates.push_back(i);
    } else {
      plan.keys.push_back(i);
      if (!items[i].expression.is<E::PropertyAccess>()) all_properties = false;
    }
  }
  if (plan.keys.empty()) fma_fail(std::string(kind) + ": no group-by variable found");
  const Expression& key = items[plan.keys.front()].expression;
  if (const auto* v = key.as<E::Variable>()) {
    plan.group_var = v->name;
  } else if (const auto* p = key.as<E::PropertyAccess>()) {
    plan.group_var = p->variable;
  } else {
    fma_fail(std::string(kind) + ": no group-by variable found");
  }
  if (first->variable == plan.group_var) {
    plan.group_last = false;
  } else if (last->variable == plan.group_var) {
    plan.group_last = true;
  } else {
    fma_fail(std::string(kind) + ": group variable not in pattern");
  }
  plan.by_property = all_properties;
  return plan;
}

std::vector<std::string> fma_columns(const std::vector<ReturnItem>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const ReturnItem& item : items) out.push_back(item_column_name(item));
  return out;
}

// Rows filtered by a HAVING or WITH ... WHERE condition; the columns stay.
RowSet fma_filter(CypherExecutor& exec, RowSet rows, const std::vector<ReturnItem>& items,
                  const Predicate& condition) {
  executor::add_aggregate_text_keys(rows.rows, items);
  std::vector<std::string> columns = std::move(rows.columns);
  RowSet out = exec.execute_where(condition, std::move(rows));
  out.columns = std::move(columns);
  return out;
}

struct FmaPair {
  std::uint32_t node = 0;
  std::int64_t count = 0;
};

// Exactly the first k pairs by count; ties by node index, the larger first when descending and the
// smaller first when ascending (`first_met`: the smaller first either way, as groups by a key
// are ranked).
void fma_exact_top_k(std::vector<FmaPair>& pairs, bool descending, std::uint64_t k, bool first_met) {
  auto better = [descending, first_met](const FmaPair& a, const FmaPair& b) {
    if (a.count != b.count) return descending ? a.count > b.count : a.count < b.count;
    return descending && !first_met ? a.node > b.node : a.node < b.node;
  };
  if (k < pairs.size()) {
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(),
                      better);
    pairs.resize(static_cast<std::size_t>(k));
  } else {
    std::sort(pairs.begin(), pairs.end(), better);
  }
}

// The count of the k-th best, or nothing when there are no counts.
std::optional<std::int64_t> fma_threshold(std::vector<std::int64_t> counts, bool descending,
                                          std::uint64_t k) {
  if (counts.empty()) return std::nullopt;
  const std::size_t at =
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(k, 1), counts.size())) - 1;
  auto nth = counts.begin() + static_cast<std::ptrdiff_t>(at);
  if (descending) {
    std::nth_element(counts.begin(), nth, counts.end(), std::greater<>());
  } else {
    std::nth_element(counts.begin(), nth, counts.end());
  }
  return *nth;
}

bool fma_within(std::int64_t count, std::int64_t threshold, bool descending) {
  return descending ? count >= threshold : count <= threshold;
}

// Keeps the entries (anything with a `count`) that can still reach the first `hint.limit` rows
// of the later ORDER BY: every entry whose count ties or beats the k-th best count.
template <class Entry>
void fma_keep_candidates(std::vector<Entry>& entries, const ItemTopK& hint) {
  std::vector<std::int64_t> counts;
  counts.reserve(entries.size());
  for (const Entry& e : entries) counts.push_back(e.count);
  const bool desc = hint.descending;
  if (std::optional<std::int64_t> t = fma_threshold(std::move(counts), desc, hint.limit))
    std::erase_if(entries, [&](const Entry& e) { return !fma_within(e.count, *t, desc); });
}

// Keeps the pairs that can still reach the first `hint.limit` rows of a later ORDER BY on the
// count and then on the nodes' ids, which are unique integers that `ids` holds in its dense
// part: every pair that beats the k-th best count, and of those tied with it the ones whose ids
// come first, walked in id order.
void fma_keep_first_ids(const CypherExecutor& exec, std::vector<FmaPair>& pairs,
                        const ItemTopK& hint, const IdMap& ids) {
  std::vector<std::int64_t> counts;
  counts.reserve(pairs.size());
  for (const FmaPair& p : pairs) counts.push_back(p.count);
  const bool desc = hint.descending;
  const std::optional<std::int64_t> t = fma_threshold(std::move(counts), desc, hint.limit);
  if (!t) return;
  std::uint64_t better = 0;
  std::uint32_t highest = 0;
  std::vector<std::uint32_t> tied;
  for (const FmaPair& p : pairs) {
    if (p.count == *t) {
      tied.push_back(p.node);
      highest = std::max(highest, p.node);
    } else if (fma_within(p.count, *t, desc)) {
      ++better;
    }
  }
  const std::uint64_t need = hint.limit - std::min<std::uint64_t>(better, hint.limit);
  if (tied.size() <= need) {
    fma_keep_candidates(pairs, hint);
    return;
  }
  std::vector<bool> open(static_cast<std::size_t>(highest) + 1, false);
  for (std::uint32_t node : tied) open[node] = true;
  std::vector<bool> kept(open.size(), false);
  const std::span<const std::uint32_t> slots = ids.dense_slots();
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < slots.size() && taken < need; ++i) {
    fma_check(exec, i);
    const std::uint32_t node = slots[hint.then_descending ? slots.size() - 1 - i : i];
    if (node == IdMap::kNoNode || node >= open.size() || !open[node]) continue;
    kept[node] = true;
    ++taken;
  }
  std::erase_if(pairs, [&](const FmaPair& p) {
    return p.count == *t ? !kept[p.node] : !fma_within(p.count, *t, desc);
  });
}

// Groups by the key items' values (all property reads of the group node), in order of first
// appearance; the count of a group is the sum of its nodes' counts.
struct FmaPropertyGroup {
  std::vector<Value> keys;
  std::uint32_t representative = 0;
  std::int64_t count = 0;
};

// The group index holds positions in the group list and finds them by key list, so that each key
// list is stored once.
struct FmaGroupHash {
  using is_transparent = void;
  const std::vector<FmaPropertyGroup>* groups;
  std::size_t operator()(std::size_t i) const noexcept { return FusedKeyHash{}((*groups)[i].keys); }
  std::size_t operator()(const std::vector<Value>& k) const noexcept { return FusedKeyHash{}(k); }
};
struct FmaGroupEq {
  using is_transparent = void;
  const std::vector<FmaPropertyGroup>* groups;
  bool operator()(std::size_t a, std::size_t b) const noexcept { return a == b; }
  bool operator()(const std::vector<Value>& k, std::size_t b) const { return k == (*groups)[b].keys; }
  bool operator()(std::size_t a, const std::vector<Value>& k) const { return (*groups)[a].keys == k; }
};

std::vector<FmaPropertyGroup> fma_property_groups(const CypherExecutor& exec,
                                                  const FmaRowBuilder& builder,
                                                  const std::vector<std::uint32_t>& nodes,
                                                  const std::vector<std::int64_t>& counts) {
  std::vector<FmaPropertyGroup> groups;
  absl::flat_hash_set<std::size_t, FmaGroupHash, FmaGroupEq> index(
      0, FmaGroupHash{&groups}, FmaGroupEq{&groups});
  std::size_t counted = 0;
  for (std::int64_t c : counts) counted += c != 0 ? 1 : 0;
  groups.reserve(counted);
  index.reserve(counted);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    fma_check(exec, i);
    if (counts[i] == 0) continue;
    std::vector<Value> keys = builder.key_values(nodes[i]);
    auto it = index.find(keys);
    if (it == index.end()) {
      groups.push_back(FmaPropertyGroup{std::move(keys), nodes[i], counts[i]});
      index.insert(groups.size() - 1);
      continue;
    }
    std::int64_t& sum = groups[*it].count;
    if (__builtin_add_overflow(sum, counts[i], &sum))
      fma_fail("count overflow while merging property groups");
  }
  return groups;
}

// The (node, count) pairs of a node grouping, zero counts left out.
std::vector<FmaPair> fma_pairs(const std::vector<std::uint32_t>& nodes,
                               const std::vector<std::int64_t>& counts) {
  std::vector<FmaPair> pairs;
  pairs.reserve(static_cast<std::size_t>(
      nodes.size() - static_cast<std::size_t>(std::count(counts.begin(), counts.end(), 0))));
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (counts[i] != 0) pairs.push_back(FmaPair{nodes[i], counts[i]});
  }
  return pairs;
}

// Node indices below this are marked in a dense array, the others in a hash set: the array a
// thread keeps between queries stays bounded on very large graphs.
constexpr std::uint32_t kFmaDenseMarkLimit = std::uint32_t{1} << 22;

// Per-thread marks over node indices: a node is marked in the current round when its stamp
// equals the round's epoch, so a new round costs one increment instead of clearing the array.
struct FmaNodeMarks {
  std::vector<std::uint32_t> stamps;
  std::uint32_t epoch = 0;
  absl::flat_hash_set<std::uint32_t> beyond;

  void begin_round() {
    if (!beyond.empty()) beyond.clear();
    if (++epoch == 0) {
      std::fill(stamps.begin(), stamps.end(), 0U);
      epoch = 1;
    }
  }

  // True when `node` was not yet marked in this round (and marks it).
  bool mark(std::uint32_t node) {
    if (node >= kFmaDenseMarkLimit) return beyond.insert(node).second;
    if (node >= stamps.size()) {
      const std::size_t grown = std::min<std::size_t>(
          std::max<std::size_t>(static_cast<std::size_t>(node) + 1, stamps.size() * 2),
          kFmaDenseMarkLimit);
      stamps.resize(grown, 0U);
    }
    std::uint32_t& s = stamps[node];
    if (s == epoch) return false;
    s = epoch;
    return true;
  }
};

// The far nodes reached and the middle nodes already walked, per thread.
struct FmaWalkMarks {
  FmaNodeMarks far;
  FmaNodeMarks mid;
};

FmaWalkMarks& fma_thread_marks() {
  thread_local FmaWalkMarks marks;
  return marks;
}

// True when every relationship of the hop's one type ends, on the side the hop walks to, at a
// node of the one label the test asks for, as the graph's metadata records: the test then passes
// for every node the hop reaches.
bool fma_hop_guarantees(const DirGraph& g, const FmaHop& hop, const FmaLabelTest& test) {
  if (hop.types.size() != 1 || test.any_of.size() != 1 || !test.all_of.empty()) return false;
  const auto& meta = g.connection_type_metadata;
  if (!meta) return false;
  auto it = std::find_if(meta->begin(), meta->end(), [&](const auto& entry) {
    return InternedKey::from_name(entry.first) == hop.types.front();
  });
  if (it == meta->end()) return false;
  const std::set<std::string>& ends = hop.direction == tovlex::Direction::Outgoing
                                          ? it->second.target_types
                                          : it->second.source_types;
  return ends.size() == 1 && InternedKey::from_name(*ends.begin()) == test.any_of.front();
}

// The distinct far nodes of a pattern of one or two directed hops, walked from every anchor; the
// middle and far nodes are tested by their labels. `matches` receives how many matches the walk
// met (a middle node walked once already is not walked again). Relationship uniqueness: the
// second hop never takes the first hop's relationship again.
std::int64_t fma_distinct_far_total(CypherExecutor& exec, const std::vector<PatternElement>& el,
                                    const std::vector<std::uint32_t>& anchors,
                                    std::uint64_t& matches) {
  std::vector<FmaHop> hops;
  std::vector<FmaLabelTest> tests;
  for (std::size_t i = 1; i < el.size(); i += 2) {
    const EdgePattern* r = el[i].edge();
    const NodePattern* n = el[i + 1].node();
    std::optional<FmaHop> hop = r != nullptr ? fma_hop(*r) : std::nullopt;
    std::optional<FmaLabelTest> test = n != nullptr ? FmaLabelTest::of(*n) : std::nullopt;
    if (!hop || !test) fma_fail("FusedMatchReturnAggregate: distinct count over an unsupported pattern");
    hops.push_back(std::move(*hop));
    tests.push_back(std::move(*test));
  }
  if (hops.empty() || hops.size() > 2)
    fma_fail("FusedMatchReturnAggregate: distinct count over an unsupported pattern");

  const DirGraph& g = exec.graph();
  const GraphBackend& backend = g.backend;
  // A label test that every node passes is skipped.
  auto test_free = [&](std::size_t i) {
    return (tests[i].any_of.empty() && tests[i].all_of.empty()) ||
           fma_hop_guarantees(g, hops[i], tests[i]);
  };
  const bool mid_free = tests.size() < 2 || test_free(0);
  const FmaLabelTest& far_test = tests.back();
  const bool far_free = test_free(tests.size() - 1);

  const bool same_direction = hops.size() == 2 && hops[0].direction == hops[1].direction;
  // Walks the anchors [begin, end) and calls mark(far) for every match's far node and
  // mark_mid(mid) before walking on from a middle node; each says whether the node is new.
  // Returns (matches, new far nodes).
  auto walk_anchors = [&](std::size_t begin, std::size_t end, const parallel::Chunk* chunk,
                          auto&& mark, auto&& mark_mid) {
    PinGuard pin = backend.pin_reads();
    std::uint64_t walked = 0;
    std::uint64_t found = 0;
    std::int64_t fresh = 0;
    auto step = [&] {
      if (walked++ % kFmaTwoHopCheckEvery == 0)
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    };
    auto reach = [&](std::uint32_t far, std::uint32_t) {
      if (!far_free && !far_test.passes(g, far)) return;
      ++found;
      if (mark(far)) ++fresh;
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (chunk != nullptr && chunk->stopped()) break;
      fma_check(exec, i);
      if (hops.size() == 1) {
        fma_walk_hop(backend, anchors[i], hops[0], step, reach);
        continue;
      }
      const std::uint32_t anchor = anchors[i];
      auto from_mid = [&](std::uint32_t mid, std::uint32_t first_edge) {
        // With both hops in one direction the first hop's relationship is among the middle
        // node's second-hop relationships only when it is a self-loop at the anchor: from any
        // other middle node the walk reaches the same far nodes every time, so it runs once.
        // (The walk from the anchor itself leaves the loop out and is never the full one.)
        if (same_direction && mid != anchor && !mark_mid(mid)) return;
        if (!mid_free && !tests[0].passes(g, mid)) return;
        auto second = [&](std::uint32_t far, std::uint32_t edge) {
          if (edge != first_edge) reach(far, edge);
        };
        fma_walk_hop(backend, mid, hops[1], step, second);
      };
      fma_walk_hop(backend, anchors[i], hops[0], step, from_mid);
    }
    return std::pair<std::uint64_t, std::int64_t>{found, fresh};
  };

  // Many anchors of an in-memory graph walk on the query pool and mark shared bitmaps of the
  // node slots.
  const GraphBackend& inner = backend.innermost();
  const bool pooled = exec.parallel && anchors.size() >= kFusedAnchorParallelMin &&
                      (inner.as_memory() != nullptr || inner.as_mapped() != nullptr) &&
                      g.spatial_configs.empty();
  if (pooled) {
    const std::size_t slots = inner.as_stable_digraph().node_slot_count();
    std::vector<std::atomic<std::uint64_t>> far_bits((slots + 63) / 64);
    std::vector<std::atomic<std::uint64_t>> mid_bits(same_direction ? far_bits.size() : 0);
    auto mark_in = [&](std::vector<std::atomic<std::uint64_t>>& bits, std::uint32_t node) {
      if (node >= slots) fma_fail("FusedMatchReturnAggregate: relationship end outside the graph");
      const std::uint64_t bit = std::uint64_t{1} << (node % 64);
      return (bits[node / 64].fetch_or(bit, std::memory_order_relaxed) & bit) == 0;
    };
    auto parts = parallel::run_region(anchors.size(), [&](const parallel::Chunk& chunk) {
      return walk_anchors(
          chunk.begin, chunk.end, &chunk, [&](std::uint32_t n) { return mark_in(far_bits, n); },
          [&](std::uint32_t n) { return mark_in(mid_bits, n); });
    });
    std::uint64_t found = 0;
    std::int64_t distinct = 0;
    for (const auto& [f, d] : parts) {
      found += f;
      distinct += d;
    }
    matches = found;
    return distinct;
  }
  FmaWalkMarks& marks = fma_thread_marks();
  marks.far.begin_round();
  marks.mid.begin_round();
  const auto [found, distinct] =
      walk_anchors(0, anchors.size(), nullptr, [&](std::uint32_t n) { return marks.far.mark(n); },
                   [&](std::uint32_t n) { return marks.mid.mark(n); });
  matches = found;
  return distinct;
}

// One row holding `total` under every aggregate item, filtered by the HAVING.
RowSet fma_total_row(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause,
                     std::int64_t total) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  ExecutorAggregationContext ctx(exec);
  RowSet out;
  out.columns = fma_columns(items);
  ResultRow row;
  for (const ReturnItem& item : items)
    bind_aggregate_value(row, aggregate_slot(ctx, item), Value::int64(total));
  out.rows.push_back(std::move(row));
  if (clause.return_clause.having)
    out = fma_filter(exec, std::move(out), items, *clause.return_clause.having);
  return out;
}

// RETURN count(DISTINCT o) alone: o is one end of the pattern, the walk starts at the other.
RowSet fma_distinct_total(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause,
                          const std::vector<PatternElement>& el) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  const auto* call = items.empty() ? nullptr : items.front().expression.as<E::FunctionCall>();
  const auto* counted = call != nullptr && call->args.size() == 1
                            ? call->args.front().as<E::Variable>()
                            : nullptr;
  const NodePattern* first = el.front().node();
  const NodePattern* last = el.back().node();
  if (counted == nullptr || first == nullptr || last == nullptr)
    fma_fail("FusedMatchReturnAggregate: distinct count without a counted node");
  bool anchor_last = false;
  if (last->variable == counted->name) {
    anchor_last = false;
  } else if (first->variable == counted->name) {
    anchor_last = true;
  } else {
    fma_fail("FusedMatchReturnAggregate: counted node is not an end of the pattern");
  }
  const NodePattern& anchor = anchor_last ? *last : *first;
  const std::vector<std::uint32_t> anchors = fma_candidates(exec, anchor);
  std::uint64_t matches = 0;
  const std::int64_t total =
      fma_distinct_far_total(exec, fma_from_anchor(el, anchor_last), anchors, matches);
  if (exec.budget) charge_work_units(*exec.budget, matches, kFusedPatternCountStage);
  return fma_total_row(exec, clause, total);
}

RowSet fma_count_only(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause,
                      const std::vector<PatternElement>& el) {
  if (clause.distinct_count) return fma_distinct_total(exec, clause, el);
  const NodePattern* first = el.front().node();
  const NodePattern* last = el.back().node();
  bool anchor_last = false;
  if (first != nullptr && first->variable) {
    anchor_last = false;
  } else if (last != nullptr && last->variable) {
    anchor_last = true;
  } else {
    fma_fail("FusedMatchReturnAggregate: count pattern has no endpoint variable");
  }
  const NodePattern& anchor = anchor_last ? *last : *first;
  const FmaAnchored anchored = fma_anchored(exec, anchor, fma_from_anchor(el, anchor_last),
                                            *anchor.variable, clause.distinct_count);
  const std::vector<std::int64_t> counts = anchored.counter.count_all(anchored.nodes);
  std::int64_t total = 0;
  for (std::int64_t c : counts) {
    if (__builtin_add_overflow(total, c, &total))
      fma_fail("count(*) overflow while executing fused pattern count");
  }
  if (exec.budget)
    charge_work_units(*exec.budget, static_cast<std::uint64_t>(total), kFusedPatternCountStage);
  return fma_total_row(exec, clause, total);
}

// ---- aggregates of the far end's properties ---------------------------------------------------
//
// RETURN <keys of the group node>, sum/avg/min/max/collect/count(o.p) over one directed hop: the
// matches are walked from the pattern's first node, as the plain plan meets them, and each one's
// far-end properties are folded into its group's accumulators (the ones the plain aggregation
// uses) straight from the node's columns. A group is found from the group node's slot; groups
// come out in order of their first match.

// Matches whose far-end records are fetched ahead together.
constexpr std::size_t kFmaReadAhead = 32;
// From this many start nodes, over a graph of at least this many relationships, the matches are
// gathered on the query pool even when the start nodes are few (a city's residents, say).
constexpr std::size_t kFmaValueParallelStarts = 64;
constexpr std::uint64_t kFmaValueParallelRelationships = 20000;

// What an aggregate item folds per match.
struct FmaValueItem {
  AggregateKind kind = AggregateKind::Count;
  // A property slot of the far end; none when the item counts matches.
  std::optional<std::uint32_t> slot;
  const Expression* argument = nullptr;
};

struct FmaValueGroup {
  std::uint32_t representative = 0;
  std::vector<Value> keys;
  std::vector<AggregateAccumulator> accumulators;
};

// ---- number columns over one hop, in any order -----------------------------------------------
//
// When every folded property is an Int64 column of the far end's type (cells that are the whole
// answer, see number_cells.h: a heap column, or a disk graph's mapped one, with no overflow cells
// or overlay) and no item collects, the answers do not
// depend on the order of the matches: counts, exact integer sums, and the extremes of integers
// are the same in any order, and so are the means (of the exact sums). The matches are then walked from
// the far end's nodes in their order, each relationship once, the cells read straight from the
// column and folded into the group found from its slot. Groups come out as the walk from the
// pattern's first node would meet them.

// Group positions times items above which the runs of the integer walk stay on the query thread
// (each run keeps its own state for every group).
constexpr std::size_t kFmaIntegerRunState = std::size_t{1} << 20;

// A Float64 column is folded as well when only counted or taken the extremes of: the query order
// puts NaN after every number and the extremes of floats are the same in any order, except which
// zero stays when both -0.0 and 0.0 came (`zeros` records the signs seen).
struct FmaIntFold {
  std::int64_t count = 0;
  __int128 sum = 0;
  std::int64_t low = 0;
  std::int64_t high = 0;
  double float_low = 0.0;
  double float_high = 0.0;
  std::uint8_t zeros = 0;  // 1: 0.0 seen, 2: -0.0 seen
};

// cmp_float of the query order: NaN after every number.
bool fma_float_before(double a, double b) noexcept {
  return a < b || (std::isnan(b) && !std::isnan(a));
}

void fma_int_merge(FmaIntFold& into, const FmaIntFold& from) {
  if (from.count == 0) return;
  if (into.count == 0) {
    into.low = from.low;
    into.high = from.high;
    into.float_low = from.float_low;
    into.float_high = from.float_high;
  } else {
    into.low = std::min(into.low, from.low);
    into.high = std::max(into.high, from.high);
    if (fma_float_before(from.float_low, into.float_low)) into.float_low = from.float_low;
    if (fma_float_before(into.float_high, from.float_high)) into.float_high = from.float_high;
  }
  into.count += from.count;
  into.sum += from.sum;
  into.zeros |= from.zeros;
}

// The rows, or nothing when some part needs the general walk.
std::optional<RowSet> fma_integer_hop(CypherExecutor& exec,
                                      const Clause::FusedMatchReturnAggregate& clause,
                                      const FmaPlan& plan, const FmaRowBuilder& builder,
                                      const std::vector<FmaValueItem>& value_items,
                                      const std::vector<std::string>& slot_names,
                                      const std::vector<std::uint32_t>& group_nodes,
                                      const std::vector<std::uint32_t>& position_of,
                                      const NodePattern& far_node, const FmaHop& hop) {
  for (const FmaValueItem& item : value_items) {
    if (item.kind != AggregateKind::Count && item.kind != AggregateKind::Sum &&
        item.kind != AggregateKind::Avg && item.kind != AggregateKind::Min &&
        item.kind != AggregateKind::Max)
      return std::nullopt;
  }
  const DirGraph& g = exec.graph();
  const GraphBackend& backend = g.backend;
  const GraphBackend& inner = backend.innermost();
  // A disk graph's far nodes are read from their slots, the others' from their records.
  const DiskGraph* disk = inner.as_disk();
  if (!scan_columnar_allowed(g) ||
      (inner.as_memory() == nullptr && inner.as_mapped() == nullptr && disk == nullptr))
    return std::nullopt;
  const NodeGraph* records = disk == nullptr ? &inner.as_stable_digraph() : nullptr;

  // The far end's nodes: its type's list, or what its own scan finds.
  const bool plain_type = far_node.node_type && far_node.extra_labels.empty() &&
                          !far_node.alt_labels && !(far_node.properties && !far_node.properties->empty());
  if (!far_node.node_type && !far_node.alt_labels && far_node.extra_labels.empty()) return std::nullopt;
  std::vector<std::uint32_t> far_nodes;
  if (plain_type) {
    check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    const std::optional<NodeList> list = g.nodes_of_type(*far_node.node_type);
    if (list) far_nodes = list->to_vec();
  } else {
    far_nodes = fused_node_candidates(exec, far_node);
  }
  // This walk reads the relationships of every far node. The general walk starts from the far
  // nodes too when the group node is last, else from the group nodes: from more far nodes than
  // group nodes this one would read more (a filtered start followed into a whole type).
  if (!plan.group_last && far_nodes.size() > group_nodes.size())
    return std::nullopt;

  // The far node's type and columnar row, or none when its record is not just that row.
  const auto far_row = [&](std::uint32_t far) -> std::optional<std::pair<InternedKey, std::uint32_t>> {
    if (disk != nullptr) {
      const std::optional<NodeSlot> slot = disk->plain_node_slot(far);
      if (!slot) return std::nullopt;
      return std::pair{slot->node_type, slot->row};
    }
    const NodeData* record = records->node_weight(far);
    if (record == nullptr || !record->is_columnar()) return std::nullopt;
    return std::pair{record->node_type, record->row()};
  };

  // One store holds every far node; each folded property is a number column of it whose cells
  // are the property's whole answer.
  const ColumnStore* store = nullptr;
  InternedKey type;
  std::vector<std::optional<NumberCells>> cells(slot_names.size());
  std::uint32_t row_limit = 0;
  if (!far_nodes.empty()) {
    const std::optional<std::pair<InternedKey, std::uint32_t>> first = far_row(far_nodes.front());
    if (!first) return std::nullopt;
    type = first->first;
    const Arc<ColumnStore>* found = backend.column_store_for_type(type);
    if (found == nullptr || !*found) return std::nullopt;
    store = found->get();
    row_limit = store->row_count;
    const std::string* name = g.interner.find(type);
    const std::string type_name = name != nullptr ? *name : std::string();
    for (std::size_t k = 0; k < slot_names.size(); ++k) {
      const std::string_view resolved = g.resolve_property_alias(type_name, slot_names[k]);
      if (resolved == "title" || resolved == "id" || resolved == "name" || resolved == "type" ||
          resolved == "label" || resolved == "node_type")
        return std::nullopt;
      cells[k] = number_cells_of(*store, InternedKey::from_name(resolved));
      if (!cells[k]) return std::nullopt;
      if (cells[k]->kind == TypedColumnKind::Float64) {
        // Floats are summed in the order of the matches: only counts and extremes here.
        for (const FmaValueItem& item : value_items) {
          if (item.slot == k && item.kind != AggregateKind::Count &&
              item.kind != AggregateKind::Min && item.kind != AggregateKind::Max)
            return std::nullopt;
        }
      }
      row_limit = std::min(row_limit, cells[k]->rows);
    }
  }
  const auto is_float = [&](std::size_t k) {
    return cells[k] && cells[k]->kind == TypedColumnKind::Float64;
  };

  // From the far end the hop runs the other way when the group node comes first.
  FmaHop walk = hop;
  if (!plan.group_last) {
    walk.direction = hop.direction == tovlex::Direction::Outgoing ? tovlex::Direction::Incoming
                                                                  : tovlex::Direction::Outgoing;
  }
  const std::size_t width = value_items.size();
  // One run of far nodes: the matches and folds of each group position, and the positions in the
  // order the run first met them.
  struct Run {
    std::vector<std::int64_t> matches;
    std::vector<FmaIntFold> folds;
    std::vector<std::uint32_t> first_seen;
    // With the group node last, walked from the table: per group position, the least rank + 1
    // (in the far end's scan order) of a far node that reached it.
    std::vector<std::uint32_t> first_rank;
    bool complete = true;
  };
  // The matches may come in any order here, so the far ends' relationships of the hop's one
  // type are read from the type's adjacency table, in node order, instead of each node's list of
  // every relationship. With the group node first the output follows the group nodes. With it
  // last the groups are put back in the order the walk from the far end's nodes meets them: by
  // the rank of the first far node reaching each, ties settled by that node's own walk.
  std::optional<Arc<TypeAdjacency>> adjacency;
  if (walk.types.size() == 1) adjacency = shared_type_adjacency(backend, walk.types.front());
  const bool by_rank = plan.group_last && adjacency.has_value();
  const AdjacencyCsr* csr =
      adjacency ? (walk.direction == tovlex::Direction::Outgoing ? &(*adjacency)->outgoing
                                                                 : &(*adjacency)->incoming)
                : nullptr;
  // Per node: its rank + 1 among the far end's nodes, 0 when it is not one of them.
  std::vector<std::uint32_t> far_rank;
  if (csr != nullptr) {
    std::uint32_t top = 0;
    for (std::uint32_t n : far_nodes) top = std::max(top, n);
    far_rank.assign(far_nodes.empty() ? 0 : static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t r = 0; r < far_nodes.size(); ++r) {
      // A far node listed twice is met twice by the walk from the far end: left to it.
      if (far_rank[far_nodes[r]] != 0) {
        if (by_rank) return std::nullopt;
        continue;
      }
      far_rank[far_nodes[r]] = static_cast<std::uint32_t>(r + 1);
    }
  }
  const EdgeLinks* links = csr != nullptr ? records->edge_links() : nullptr;
  const std::size_t sources = csr != nullptr ? csr->nodes.size() : far_nodes.size();

  const auto walk_run = [&](std::size_t begin, std::size_t end, const parallel::Chunk* chunk) {
    Run run;
    run.matches.assign(group_nodes.size(), 0);
    run.folds.assign(group_nodes.size() * width, FmaIntFold{});
    if (by_rank) run.first_rank.assign(group_nodes.size(), 0);
    std::uint64_t walked = 0;
    auto step = [&] {
      if (walked++ % kFmaTwoHopCheckEvery == 0)
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    };
    // The far node's row in the column store, or none when the columns cannot answer for it.
    const auto row_of = [&](std::uint32_t far) -> std::optional<std::uint32_t> {
      const std::optional<std::pair<InternedKey, std::uint32_t>> at = far_row(far);
      if (!at || at->first != type) return std::nullopt;
      const std::uint32_t row = at->second;
      if (row >= row_limit || store->is_tombstoned(row)) return std::nullopt;
      return row;
    };
    const auto fold_cells = [&](std::uint32_t position, std::uint32_t row) {
      FmaIntFold* fold = run.folds.data() + static_cast<std::size_t>(position) * width;
      for (std::size_t j = 0; j < width; ++j) {
        if (!value_items[j].slot) continue;
        const std::size_t k = *value_items[j].slot;
        const NumberCells& column = *cells[k];
        if (column.nulls[row] != 0) continue;
        FmaIntFold& f = fold[j];
        if (column.kind == TypedColumnKind::Float64) {
          const double x = column.floats()[row];
          if (f.count == 0) {
            f.float_low = x;
            f.float_high = x;
          } else {
            if (fma_float_before(x, f.float_low)) f.float_low = x;
            if (fma_float_before(f.float_high, x)) f.float_high = x;
          }
          if (x == 0.0) f.zeros |= std::signbit(x) ? 2 : 1;
          ++f.count;
          continue;
        }
        const std::int64_t x = column.ints()[row];
        if (f.count == 0) {
          f.low = x;
          f.high = x;
        } else {
          f.low = std::min(f.low, x);
          f.high = std::max(f.high, x);
        }
        ++f.count;
        f.sum += x;
      }
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (chunk != nullptr && chunk->stopped()) break;
      const std::uint32_t far = csr != nullptr ? csr->nodes[i] : far_nodes[i];
      if (csr != nullptr && (far >= far_rank.size() || far_rank[far] == 0)) continue;
      const std::optional<std::uint32_t> row = row_of(far);
      if (!row) {
        run.complete = false;
        return run;
      }
      auto reach = [&](std::uint32_t group, std::uint32_t) {
        if (group >= position_of.size() || position_of[group] == 0) return;
        const std::uint32_t position = position_of[group] - 1;
        if (by_rank) {
          ++run.matches[position];
          std::uint32_t& rank = run.first_rank[position];
          if (rank == 0 || far_rank[far] < rank) rank = far_rank[far];
        } else if (run.matches[position]++ == 0) {
          run.first_seen.push_back(position);
        }
        fold_cells(position, *row);
      };
      if (csr != nullptr) {
        for (std::uint32_t k = csr->offsets[i]; k < csr->offsets[i + 1]; ++k) {
          step();
          const std::uint32_t e = csr->edges[k];
          reach(walk.direction == tovlex::Direction::Outgoing ? links[e].node[1] : links[e].node[0], e);
        }
      } else {
        fma_walk_hop(backend, far, walk, step, reach);
      }
    }
    return run;
  };
  // Runs on the query pool while their per-group state stays small.
  const std::size_t state = group_nodes.size() * (width + 1);
  // A disk graph's node and relationship reads stay on the query thread.
  const bool pooled = exec.parallel && sources >= kFusedAnchorParallelMin &&
                      state <= kFmaIntegerRunState && g.spatial_configs.empty() && disk == nullptr;
  std::vector<Run> runs;
  if (pooled) {
    runs = parallel::run_region(sources, [&](const parallel::Chunk& chunk) {
      return walk_run(chunk.begin, chunk.end, &chunk);
    });
  } else {
    runs.push_back(walk_run(0, sources, nullptr));
  }
  for (const Run& run : runs) {
    if (!run.complete) return std::nullopt;
  }
  std::vector<std::int64_t> matches = std::move(runs.front().matches);
  std::vector<FmaIntFold> folds = std::move(runs.front().folds);
  std::vector<std::uint32_t> first_seen = std::move(runs.front().first_seen);
  std::vector<std::uint32_t> first_rank = std::move(runs.front().first_rank);
  for (std::size_t r = 1; r < runs.size(); ++r) {
    if (by_rank) {
      for (std::uint32_t position = 0; position < group_nodes.size(); ++position) {
        if (runs[r].matches[position] == 0) continue;
        fma_check(exec, position);
        matches[position] += runs[r].matches[position];
        const std::uint32_t rank = runs[r].first_rank[position];
        if (first_rank[position] == 0 || rank < first_rank[position]) first_rank[position] = rank;
        for (std::size_t j = 0; j < width; ++j) {
          const std::size_t at = static_cast<std::size_t>(position) * width + j;
          fma_int_merge(folds[at], runs[r].folds[at]);
        }
      }
      runs[r] = Run{};
      continue;
    }
    for (std::uint32_t position : runs[r].first_seen) {
      if (matches[position] == 0) first_seen.push_back(position);
      matches[position] += runs[r].matches[position];
      for (std::size_t j = 0; j < width; ++j) {
        const std::size_t at = static_cast<std::size_t>(position) * width + j;
        fma_int_merge(folds[at], runs[r].folds[at]);
      }
    }
    runs[r] = Run{};
  }

  // Groups in the order the walk from the pattern's first node meets them.
  std::vector<std::uint32_t> order;
  if (by_rank) {
    for (std::uint32_t position = 0; position < group_nodes.size(); ++position)
      if (matches[position] != 0) order.push_back(position);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
      return first_rank[a] < first_rank[b];
    });
    // Groups first met by one far node come in the order of that node's relationships.
    std::vector<std::uint32_t> met_at(group_nodes.size(), 0);
    std::uint64_t walked = 0;
    auto step = [&] {
      if (walked++ % kFmaTwoHopCheckEvery == 0)
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    };
    for (std::size_t a = 0; a < order.size();) {
      std::size_t b = a + 1;
      while (b < order.size() && first_rank[order[b]] == first_rank[order[a]]) ++b;
      if (b - a > 1) {
        std::uint32_t seen = 0;
        auto reach = [&](std::uint32_t group, std::uint32_t) {
          if (group >= position_of.size() || position_of[group] == 0) return;
          std::uint32_t& at = met_at[position_of[group] - 1];
          if (at == 0) at = ++seen;
        };
        fma_walk_hop(backend, far_nodes[first_rank[order[a]] - 1], walk, step, reach);
        std::stable_sort(order.begin() + static_cast<std::ptrdiff_t>(a),
                         order.begin() + static_cast<std::ptrdiff_t>(b),
                         [&](std::uint32_t x, std::uint32_t y) { return met_at[x] < met_at[y]; });
      }
      a = b;
    }
  } else if (plan.group_last) {
    order = std::move(first_seen);
  } else {
    for (std::uint32_t position = 0; position < group_nodes.size(); ++position)
      if (matches[position] != 0) order.push_back(position);
  }
  struct Group {
    std::uint32_t representative = 0;
    std::vector<Value> keys;
    std::int64_t matches = 0;
    std::vector<FmaIntFold> folds;
  };
  std::vector<Group> groups;
  absl::flat_hash_map<std::vector<Value>, std::size_t, FusedKeyHash> by_key;
  for (std::size_t i = 0; i < order.size(); ++i) {
    fma_check(exec, i);
    const std::uint32_t position = order[i];
    std::vector<Value> keys = builder.key_values(group_nodes[position]);
    std::size_t at = groups.size();
    if (plan.by_property) {
      auto [it, fresh] = by_key.try_emplace(keys, groups.size());
      at = it->second;
    }
    if (at == groups.size()) {
      groups.push_back(Group{group_nodes[position], std::move(keys), 0,
                             std::vector<FmaIntFold>(width)});
    }
    Group& group = groups[at];
    group.matches += matches[position];
    for (std::size_t j = 0; j < width; ++j)
      fma_int_merge(group.folds[j], folds[static_cast<std::size_t>(position) * width + j]);
  }
  for (const Group& group : groups) {
    for (std::size_t j = 0; j < width; ++j) {
      const FmaIntFold& f = group.folds[j];
      // Both zeros among the floats: which one is the extreme depends on the order.
      const bool zero_extreme = (value_items[j].kind == AggregateKind::Min && f.float_low == 0.0) ||
                                (value_items[j].kind == AggregateKind::Max && f.float_high == 0.0);
      if (value_items[j].slot && is_float(*value_items[j].slot) && f.count != 0 &&
          zero_extreme && f.zeros == 3)
        return std::nullopt;
    }
  }

  const std::vector<ReturnItem>& items = clause.return_clause.items;
  RowSet out;
  out.columns = fma_columns(items);
  out.rows.reserve(groups.size());
  for (Group& group : groups) {
    std::vector<Value> values;
    values.reserve(width);
    for (std::size_t j = 0; j < width; ++j) {
      const FmaIntFold& f = group.folds[j];
      switch (value_items[j].kind) {
        case AggregateKind::Count:
          values.push_back(Value::int64(value_items[j].slot ? f.count : group.matches));
          break;
        case AggregateKind::Sum:
          if (f.sum > std::numeric_limits<std::int64_t>::max() ||
              f.sum < std::numeric_limits<std::int64_t>::min())
            fma_fail(std::string(kSumOverflowText));
          values.push_back(Value::int64(static_cast<std::int64_t>(f.sum)));
          break;
        case AggregateKind::Avg:
          values.push_back(f.count == 0 ? Value::null()
                                        : Value::float64(static_cast<double>(f.sum) /
                                                         static_cast<double>(f.count)));
          break;
        case AggregateKind::Min:
        case AggregateKind::Max: {
          const bool min = value_items[j].kind == AggregateKind::Min;
          if (f.count == 0) {
            values.push_back(Value::null());
          } else if (is_float(*value_items[j].slot)) {
            values.push_back(Value::float64(min ? f.float_low : f.float_high));
          } else {
            values.push_back(Value::int64(min ? f.low : f.high));
          }
          break;
        }
        default: return std::nullopt;
      }
    }
    out.rows.push_back(builder.row_of_values(group.representative, std::move(group.keys),
                                             std::move(values)));
  }
  if (clause.return_clause.having)
    out = fma_filter(exec, std::move(out), items, *clause.return_clause.having);
  return out;
}

RowSet fma_value_aggregates(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause,
                            const std::vector<PatternElement>& el, const FmaPlan& plan,
                            const FmaRowBuilder& builder) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  const NodePattern* first = el.front().node();
  const EdgePattern* rel = el.size() == 3 ? el[1].edge() : nullptr;
  const NodePattern* last = el.back().node();
  std::optional<FmaHop> hop = rel != nullptr ? fma_hop(*rel) : std::nullopt;
  const NodePattern& group_node = plan.group_last ? *last : *first;
  const NodePattern& far_node = plan.group_last ? *first : *last;
  if (!hop || !far_node.variable)
    fma_fail("FusedMatchReturnAggregate: aggregates over an unsupported pattern");
  // A far end with property conditions is tested by membership in what its own scan finds.
  std::optional<FmaLabelTest> far_test = FmaLabelTest::of(far_node);
  const std::string& far_var = *far_node.variable;

  std::vector<FmaValueItem> value_items;
  std::vector<std::string> slot_names;
  for (std::size_t p : plan.aggregates) {
    const auto* call = items[p].expression.as<E::FunctionCall>();
    const std::optional<AggregateKind> kind =
        call != nullptr ? aggregate_kind_of(call->name) : std::nullopt;
    if (!kind || call->args.size() != 1)
      fma_fail("FusedMatchReturnAggregate: unsupported aggregate item");
    FmaValueItem item;
    item.kind = *kind;
    item.argument = &call->args.front();
    if (const auto* access = item.argument->as<E::PropertyAccess>()) {
      auto at = std::find(slot_names.begin(), slot_names.end(), access->property);
      if (at == slot_names.end()) at = slot_names.insert(slot_names.end(), access->property);
      item.slot = static_cast<std::uint32_t>(at - slot_names.begin());
    } else if (item.kind != AggregateKind::Count) {
      fma_fail("FusedMatchReturnAggregate: unsupported aggregate item");
    }
    value_items.push_back(item);
  }

  const DirGraph& g = exec.graph();
  const GraphBackend& backend = g.backend;
  PinGuard pin = backend.pin_reads();
  // The group nodes, each found from its slot: position + 1 in `group_nodes`, 0 for none.
  const std::vector<std::uint32_t> group_nodes = fma_candidates(exec, group_node);
  std::vector<std::uint32_t> position_of;
  {
    std::uint32_t top = 0;
    for (std::uint32_t n : group_nodes) top = std::max(top, n);
    position_of.assign(group_nodes.empty() ? 0 : static_cast<std::size_t>(top) + 1, 0);
    for (std::size_t i = 0; i < group_nodes.size(); ++i)
      if (position_of[group_nodes[i]] == 0) position_of[group_nodes[i]] = static_cast<std::uint32_t>(i + 1);
  }
  if (std::optional<RowSet> rows = fma_integer_hop(exec, clause, plan, builder, value_items,
                                                    slot_names, group_nodes, position_of,
                                                    far_node, *hop))
    return std::move(*rows);
  WorkBudget spare_budget;
  WorkBudget& budget = exec.budget ? *exec.budget : spare_budget;
  std::vector<FmaValueGroup> groups;
  // Per group position: its group + 1, 0 before its first match.
  std::vector<std::uint32_t> group_at(group_nodes.size(), 0);
  absl::flat_hash_map<std::vector<Value>, std::uint32_t, FusedKeyHash> by_key;

  const auto group_of = [&](std::size_t position) -> FmaValueGroup& {
    std::uint32_t& at = group_at[position];
    if (at == 0) {
      const std::uint32_t node = group_nodes[position];
      std::vector<Value> keys = builder.key_values(node);
      std::uint32_t index = 0;
      bool fresh = true;
      if (plan.by_property) {
        auto [it, inserted] = by_key.try_emplace(keys, static_cast<std::uint32_t>(groups.size()));
        index = it->second;
        fresh = inserted;
      } else {
        index = static_cast<std::uint32_t>(groups.size());
      }
      if (fresh) {
        FmaValueGroup made;
        made.representative = node;
        made.keys = std::move(keys);
        made.accumulators.reserve(value_items.size());
        for (const FmaValueItem& item : value_items)
          made.accumulators.emplace_back(item.kind, false, budget);
        groups.push_back(std::move(made));
      }
      at = index + 1;
    }
    return groups[at - 1];
  };

  // The walk starts at the group nodes when the group node comes first, else at the far end's
  // nodes in its scan order (each match's group found from its slot).
  std::vector<std::uint32_t> far_nodes;
  std::vector<bool> far_member;
  if (plan.group_last || !far_test) {
    far_nodes = fused_node_candidates(exec, far_node);
    if (!plan.group_last) {
      std::uint32_t top = 0;
      for (std::uint32_t n : far_nodes) top = std::max(top, n);
      far_member.assign(far_nodes.empty() ? 0 : static_cast<std::size_t>(top) + 1, false);
      for (std::uint32_t n : far_nodes) far_member[n] = true;
    }
  }
  const std::vector<std::uint32_t>& walk_from = plan.group_last ? far_nodes : group_nodes;
  // A far end every relationship of the hop's type is known to reach needs no label test.
  const bool far_free = plan.group_last ||
                        (far_test && ((far_test->any_of.empty() && far_test->all_of.empty()) ||
                                      fma_hop_guarantees(g, *hop, *far_test)));
  const auto far_passes = [&](std::uint32_t far) {
    if (far_free) return true;
    if (!far_test) return far < far_member.size() && far_member[far];
    return far_test->passes(g, far);
  };

  // Gathering: the matches of a run of start nodes, in walk order, as (group position, far-end
  // property values). Runs are gathered on the query pool when the graph allows it; the folding
  // below takes them in order, so the accumulators see the matches in the walk's order.
  struct Gathered {
    std::vector<std::uint32_t> positions;
    std::vector<Value> values;  // slot_names.size() per match
  };
  const std::size_t width = slot_names.size();
  const bool columnar = scan_columnar_allowed(g);
  const GraphBackend& inner = backend.innermost();
  const NodeGraph* records = inner.as_memory() != nullptr || inner.as_mapped() != nullptr
                                 ? &inner.as_stable_digraph()
                                 : nullptr;
  const auto gather = [&](std::size_t begin, std::size_t end, const parallel::Chunk* chunk) {
    Gathered out;
    ScanContext context(slot_names);
    ResultRow scratch;
    scratch.bind_node(far_var, 0);
    std::uint64_t walked = 0;
    auto step = [&] {
      if (walked++ % kFmaTwoHopCheckEvery == 0)
        check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    };
    // The matches are read in batches whose far-end records are fetched ahead: the far ends of
    // one node's relationships lie anywhere in memory.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pending;
    const auto read = [&](std::size_t position, std::uint32_t far) {
      out.positions.push_back(static_cast<std::uint32_t>(position));
      if (width == 0) return;
      if (columnar) {
        const std::optional<NodeView> view = context.fetch(g, far);
        for (std::size_t k = 0; k < width; ++k)
          out.values.push_back(view ? context.column_value(static_cast<std::uint32_t>(k), *view)
                                    : Value::null());
      } else {
        scratch.nodes.front().value = far;
        const std::size_t base = out.values.size();
        out.values.resize(base + width);
        for (const FmaValueItem& item : value_items) {
          if (item.slot) out.values[base + *item.slot] = exec.evaluate_expression(*item.argument, scratch);
        }
      }
    };
    const auto flush = [&] {
      if (records != nullptr && width != 0) {
        const std::optional<NodeData>* slots = records->node_weights();
        const std::size_t count = records->node_slot_count();
        for (const auto& [position, far] : pending) {
          if (far < count) __builtin_prefetch(&slots[far]);
        }
      }
      for (const auto& [position, far] : pending) read(position, far);
      pending.clear();
    };
    const auto take = [&](std::size_t position, std::uint32_t far) {
      pending.emplace_back(static_cast<std::uint32_t>(position), far);
      if (pending.size() == kFmaReadAhead) flush();
    };
    for (std::size_t i = begin; i < end; ++i) {
      if (chunk != nullptr && chunk->stopped()) break;
      const std::uint32_t from = walk_from[i];
      if (plan.group_last) {
        auto reach = [&](std::uint32_t group, std::uint32_t) {
          if (group < position_of.size() && position_of[group] != 0) take(position_of[group] - 1, from);
        };
        fma_walk_hop(backend, from, *hop, step, reach);
      } else {
        auto reach = [&](std::uint32_t far, std::uint32_t) {
          if (far_passes(far)) take(i, far);
        };
        fma_walk_hop(backend, from, *hop, step, reach);
      }
    }
    flush();
    return out;
  };
  std::vector<Gathered> runs;
  const bool pooled = exec.parallel && records != nullptr && g.spatial_configs.empty() && columnar &&
                      (walk_from.size() >= kFusedAnchorParallelMin ||
                       (walk_from.size() >= kFmaValueParallelStarts &&
                        relationship_total(backend) >= kFmaValueParallelRelationships));
  if (pooled) {
    runs = parallel::run_region(walk_from.size(), [&](const parallel::Chunk& chunk) {
      return gather(chunk.begin, chunk.end, &chunk);
    });
  } else {
    runs.push_back(gather(0, walk_from.size(), nullptr));
  }

  std::size_t folded = 0;
  for (Gathered& run : runs) {
    for (std::size_t m = 0; m < run.positions.size(); ++m) {
      fma_check(exec, folded++);
      FmaValueGroup& group = group_of(run.positions[m]);
      Value* values = width == 0 ? nullptr : run.values.data() + m * width;
      for (std::size_t j = 0; j < value_items.size(); ++j) {
        if (value_items[j].slot) {
          group.accumulators[j].add(values[*value_items[j].slot]);
        } else {
          group.accumulators[j].add_row();
        }
      }
    }
    run = Gathered{};
  }

  RowSet out;
  out.columns = fma_columns(items);
  out.rows.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    fma_check(exec, i);
    FmaValueGroup& group = groups[i];
    std::vector<Value> finished;
    finished.reserve(group.accumulators.size());
    for (AggregateAccumulator& acc : group.accumulators) finished.push_back(acc.finish());
    out.rows.push_back(builder.row_of_values(group.representative, std::move(group.keys),
                                             std::move(finished)));
  }
  if (clause.return_clause.having)
    out = fma_filter(exec, std::move(out), items, *clause.return_clause.having);
  return out;
}

// Whether an aggregate item reads a property rather than counting matches.
bool fma_reads_values(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    const auto* call = item.expression.as<E::FunctionCall>();
    if (call == nullptr || !executor::expression_contains_aggregate(item.expression)) continue;
    if (!call->args.empty() && call->args.front().is<E::PropertyAccess>()) return true;
  }
  return false;
}

// The clause's single pattern, which starts and ends with a node.
const std::vector<PatternElement>& fma_pattern(const MatchClause& match, std::string_view kind) {
  if (match.patterns.empty() || match.patterns.front().elements.empty() ||
      !match.patterns.front().elements.front().is_node() ||
      !match.patterns.front().elements.back().is_node())
    fma_fail(std::string(kind) + ": expected node pattern");
  return match.patterns.front().elements;
}

}  // namespace

RowSet execute_fused_match_return_aggregate(CypherExecutor& exec,
                                            const Clause::FusedMatchReturnAggregate& clause) {
  const ReturnClause& ret = clause.return_clause;
  const std::vector<ReturnItem>& items = ret.items;
  const bool count_only = std::all_of(items.begin(), items.end(), [](const ReturnItem& item) {
    return executor::expression_contains_aggregate(item.expression);
  });
  const std::vector<PatternElement>& el =
      fma_pattern(clause.match_clause, "FusedMatchReturnAggregate");
  if (count_only) return fma_count_only(exec, clause, el);

  const FmaPlan plan = fma_plan(el, items, "FusedMatchReturnAggregate");
  if (fma_reads_values(items)) {
    const FmaRowBuilder builder(exec, items, plan, true);
    return fma_value_aggregates(exec, clause, el, plan, builder);
  }
  const NodePattern& group = plan.group_last ? *el.back().node() : *el.front().node();
  const FmaAnchored anchored = fma_anchored(exec, group, fma_from_anchor(el, plan.group_last),
                                            plan.group_var, clause.distinct_count);
  const std::vector<std::uint32_t>& nodes = anchored.nodes;
  const std::vector<std::int64_t> counts = anchored.counter.count_all(nodes);
  const FmaRowBuilder builder(exec, items, plan, true);

  RowSet out;
  out.columns = fma_columns(items);
  // A key that reads an id no two nodes share groups by the node: its value is read for the
  // groups kept only.
  const Arc<IdMap> unique_ids =
      plan.by_property && plan.keys.size() == 1
          ? key_reads_unique_id(exec.graph(), items[plan.keys.front()].expression, group)
          : Arc<IdMap>();
  const bool by_property = plan.by_property && !unique_ids;
  if (by_property) {
    std::vector<FmaPropertyGroup> groups = fma_property_groups(exec, builder, nodes, counts);
    if (clause.top_k) {
      const bool desc = clause.top_k->descending;
      std::stable_sort(groups.begin(), groups.end(),
                       [desc](const FmaPropertyGroup& a, const FmaPropertyGroup& b) {
                         if (a.count != b.count) return desc ? a.count > b.count : a.count < b.count;
                         return a.representative < b.representative;
                       });
      if (clause.top_k->limit < groups.size()) groups.resize(clause.top_k->limit);
    } else if (clause.candidate_emit) {
      fma_keep_candidates(groups, *clause.candidate_emit);
    }
    out.rows.reserve(groups.size());
    for (FmaPropertyGroup& g : groups)
      out.rows.push_back(builder.row(g.representative, std::move(g.keys), g.count));
  } else {
    std::vector<FmaPair> pairs = fma_pairs(nodes, counts);
    if (clause.top_k) {
      fma_exact_top_k(pairs, clause.top_k->descending, clause.top_k->limit, plan.by_property);
    } else if (clause.candidate_emit && unique_ids &&
               clause.candidate_emit->then_item == plan.keys.front()) {
      fma_keep_first_ids(exec, pairs, *clause.candidate_emit, *unique_ids);
    } else if (clause.candidate_emit) {
      fma_keep_candidates(pairs, *clause.candidate_emit);
    }
    out.rows.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      fma_check(exec, i);
      out.rows.push_back(builder.row(pairs[i].node, builder.key_values(pairs[i].node), pairs[i].count));
    }
  }
  if (ret.having) out = fma_filter(exec, std::move(out), items, *ret.having);
  return out;
}

RowSet execute_fused_match_with_aggregate(CypherExecutor& exec,
                                          const Clause::FusedMatchWithAggregate& clause) {
  const WithClause& with = clause.with_clause;
  const std::vector<ReturnItem>& items = with.items;
  const std::vector<PatternElement>& el = fma_pattern(clause.match_clause, "FusedMatchWithAggregate");
  const FmaPlan plan = fma_plan(el, items, "FusedMatchWithAggregate");

  std::vector<std::uint32_t> nodes;
  std::vector<std::int64_t> counts;
  if (clause.secondary_match) {
    // The group nodes of the first MATCH, each once, with how many of its matches hold it.
    const NodeBindingList outer;
    PatternMatcher m;
    set_up_for_statement(m, exec, outer);
    MatchResult found = m.run_with_retry(el);
    if (!found.ok()) fma_fail(std::move(*found.error));
    absl::flat_hash_map<std::uint32_t, std::int64_t> occurrences;
    for (std::size_t i = 0; i < found.matches.size(); ++i) {
      fma_check(exec, i);
      for (const auto& [name, binding] : found.matches[i].bindings) {
        if (name != plan.group_var) continue;
        if (std::optional<std::uint32_t> idx = binding.node_index()) {
          auto [it, fresh] = occurrences.try_emplace(*idx, 0);
          if (fresh) nodes.push_back(*idx);
          ++it->second;
        }
        break;
      }
    }
    found.matches.clear();
    const std::vector<PatternElement>& second =
        fma_pattern(*clause.secondary_match, "FusedMatchWithAggregate");
    const FmaCounter counter(exec, second, plan.group_var, false, nodes);
    counts = counter.count_all(nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (__builtin_mul_overflow(counts[i], occurrences[nodes[i]], &counts[i]))
        fma_fail("edge count exceeds Cypher integer range");
    }
  } else {
    const NodePattern& group = plan.group_last ? *el.back().node() : *el.front().node();
    FmaAnchored anchored = fma_anchored(exec, group, fma_from_anchor(el, plan.group_last),
                                        plan.group_var, clause.distinct_count);
    counts = anchored.counter.count_all(anchored.nodes);
    nodes = std::move(anchored.nodes);
  }

  const FmaRowBuilder builder(exec, items, plan, false, clause.key_node_bound);
  std::vector<FmaPair> pairs = fma_pairs(nodes, counts);
  if (clause.top_k) {
    const bool desc = clause.top_k->descending;
    std::stable_sort(pairs.begin(), pairs.end(), [desc](const FmaPair& a, const FmaPair& b) {
      return desc ? a.count > b.count : a.count < b.count;
    });
    if (clause.top_k->limit < pairs.size()) pairs.resize(clause.top_k->limit);
  }
  RowSet out;
  out.columns = fma_columns(items);
  out.rows.reserve(pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    fma_check(exec, i);
    out.rows.push_back(builder.row(pairs[i].node, builder.key_values(pairs[i].node), pairs[i].count));
  }
  if (with.where_clause) out = fma_filter(exec, std::move(out), items, with.where_clause->predicate);
  return out;
}

}  // namespace tovlex::cypher
