#include "engine/languages/cypher/executor/match_clause/expansion.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <optional>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/forked_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/aggregation/aggregate_functions.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/match_reads.h"
#include "engine/languages/cypher/executor/match_clause/target_filter.h"
#include "engine/languages/cypher/executor/match_clause/typed_walk_tally.h"
#include "engine/languages/cypher/executor/relationship_reads.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_expansion(std::string message) { throw MatcherFailure{std::move(message)}; }

void check_limits(const PatternMatcher& m) {
  if (auto failure = m.limit_failure()) fail_expansion(std::move(*failure));
}

// The storage directions a pattern direction scans, outgoing first.
struct ScanDirs {
  tovlex::Direction dirs[2];
  int count = 1;
};
ScanDirs scan_dirs(Direction d) {
  switch (d) {
    case Direction::Outgoing: return {{tovlex::Direction::Outgoing, tovlex::Direction::Outgoing}, 1};
    case Direction::Incoming: return {{tovlex::Direction::Incoming, tovlex::Direction::Incoming}, 1};
    case Direction::Both: break;
  }
  return {{tovlex::Direction::Outgoing, tovlex::Direction::Incoming}, 2};
}

// Whether the named types exist: a type no relationship was ever written with cannot match.
bool named_types_exist(const DirGraph& g, const EdgePattern& edge) {
  auto known = [&](const std::string& name) {
    return g.interner.contains(InternedKey::from_name(name));
  };
  if (edge.connection_types) {
    return std::any_of(edge.connection_types->begin(), edge.connection_types->end(), known);
  }
  if (edge.connection_type) return known(*edge.connection_type);
  return true;
}

const EdgeData* edge_data_of(const DirGraph& g, const EdgeRef& e) {
  return e.data != nullptr ? e.data : g.backend.edge_record(e.edge);
}

// The relationship test: type, the pushed-down filter (fixed length only) and inline properties.
bool relationship_passes(const PatternMatcher& m, const NodeScanContext& ctx,
                         const EdgePattern& edge, const EdgeTypeKeys& types, const EdgeRef& e,
                         std::uint32_t from, std::uint32_t reached) {
  if (!types.admits(e.connection_type)) return false;
  const bool needs_data = (edge.edge_filter && !edge.var_length) ||
                          (edge.properties && !edge.properties->empty());
  if (!needs_data) return true;
  const EdgeData* data = edge_data_of(*m.graph, e);
  std::span<const KeyValue> props;
  if (data != nullptr) props = data->properties;
  if (edge.edge_filter && !edge.var_length) {
    // The filter's startNode/endNode tests compare the relationship's stored ends with the node
    // of the peer variable. The anchor says which side of the written relationship that node
    // stands on: Source the node before it, where the walk comes from, Target the node after
    // it, the one reached. (Reading the anchor as a stored end instead would make the peer the
    // relationship's own start node, and startNode(r) = b true for every relationship.)
    const std::uint32_t peer = edge.edge_filter->anchor == EdgeAnchor::Source ? from : reached;
    if (!edge_filter_passes(*m.graph, edge.edge_filter->predicate, e, props, peer)) return false;
  }
  if (edge.properties) {
    for (const auto& [name, condition] : *edge.properties) {
      const InternedKey key = InternedKey::from_name(name);
      const Value* value = nullptr;
      for (const auto& [k, v] : props) {
        if (k == key) {
          value = &v;
          break;
        }
      }
      if (value == nullptr || value->is_null()) return false;
      if (!property_matcher_matches_value(ctx, *value, condition)) return false;
    }
  }
  return true;
}

// Whether a walk at `node` could take one more step of the hop: a relationship of it that
// `spent` (the relationships the walk used) does not rule out.
template <class Spent>
bool walk_goes_on(const PatternMatcher& m, const NodeScanContext& ctx, const EdgePattern& edge,
                  const EdgeTypeKeys& types, std::uint32_t node, Spent&& spent) {
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  const InternedKey type_key = one_type ? types.keys[0] : InternedKey();
  const ScanDirs dirs = scan_dirs(edge.direction);
  for (int d = 0; d < dirs.count; ++d) {
    const tovlex::Direction dir = dirs.dirs[d];
    TypedEdgeCursor cursor = edges_directed_typed(m.graph->backend, node, dir, one_type, type_key);
    while (auto e = cursor.next()) {
      const std::uint32_t reached = dir == tovlex::Direction::Outgoing ? e->target : e->source;
      if (relationship_passes(m, ctx, edge, types, *e, node, reached) && !spent(*e, reached))
        return true;
    }
  }
  return false;
}

// Whether the walks of this call still look for a cut at the default bound.
bool watches_default_bound(const PatternMatcher& m, const EdgePattern& edge) {
  return m.notes != nullptr && walks_to_default_bound(edge) &&
         !m.hop_cap_noted.load(std::memory_order_relaxed);
}

void note_cut(const PatternMatcher& m, const EdgePattern& edge) {
  if (m.hop_cap_noted.exchange(true)) return;
  note_default_bound_cut(m.notes, edge);
}

MatchBinding path_binding(std::vector<PathStep> steps, std::uint64_t hops, std::uint32_t start,
                          std::uint32_t end) {
  return MatchBinding{MatchBinding::Path{std::move(steps), hops, start, end}};
}

bool limit_reached(const std::vector<ExpansionResult>& out, std::optional<std::uint64_t> limit) {
  return limit && out.size() >= *limit;
}

// The fixed-length hop: every relationship of the source in the scanned directions.
void scan_relationships(const PatternMatcher& m, const NodeScanContext& ctx, std::uint32_t source,
                        const EdgePattern& edge, const NodePattern& target,
                        std::optional<std::uint64_t> limit,
                        std::optional<std::uint32_t> bound_target, VisitedScratch& scratch,
                        std::vector<ExpansionResult>& out) {
  const EdgeTypeKeys types = edge_type_keys(edge);
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  const InternedKey type_key = one_type ? types.keys[0] : InternedKey();
  const ScanDirs dirs = scan_dirs(edge.direction);
  // The far end's conditions, planned once for the walk and read from its column store.
  std::optional<TargetPropertyTest> target_test;
  if (target.properties && !target.properties->empty()) target_test.emplace(ctx, *target.properties);
  // `type`, where known, is the reached node's type as the typed table keeps it.
  const auto target_passes = [&](std::uint32_t reached, std::optional<InternedKey> type) {
    if (!edge.skip_target_type_check && !node_labels_hold_of_type(*m.graph, target, reached, type)) return false;
    return !target_test || target_test->holds(reached);
  };
  // Nothing about an anonymous hop's relationship is kept on a disk graph: only the neighbour is
  // reported, so such a hop never counts as reusing a relationship.
  const bool lean = !edge.variable && !edge.connection_types && !edge.properties &&
                    !edge.needs_path_info && !edge.edge_filter &&
                    m.graph->backend.innermost().kind() == GraphBackend::Kind::Disk;
  for (int d = 0; d < dirs.count; ++d) {
    const tovlex::Direction dir = dirs.dirs[d];
    const bool incoming_of_both = edge.direction == Direction::Both && d == 1;
    // One relationship of the walk; false when the hop has all the results it may keep.
    auto visit = [&](const EdgeRef& e, std::uint32_t reached, std::optional<InternedKey> type) {
      if (!relationship_passes(m, ctx, edge, types, e, source, reached)) return true;
      if (bound_target && *bound_target != reached) return true;
      if (!target_passes(reached, type)) return true;
      if (lean) {
        out.emplace_back(reached, MatchBinding{MatchBinding::NodeRef{reached}});
      } else {
        out.emplace_back(reached, MatchBinding{MatchBinding::Edge{e.connection_type, source, reached, e.edge}});
      }
      return !limit_reached(out, limit);
    };
    std::uint64_t seen = 0;
    if (const AdjacencyCsr* csr = one_type ? scratch.typed_lists(*m.graph, type_key, dir) : nullptr) {
      // The node's slice of the type's table, read backwards: the order of its own list.
      const auto [begin, end] = csr->range_of(source);
      const bool outgoing = dir == tovlex::Direction::Outgoing;
      for (std::uint32_t k = end; k-- > begin;) {
        if (++seen % kNodeScanCheckInterval == 0) check_limits(m);
        const std::uint32_t reached = csr->peers[k];
        if (incoming_of_both && reached == source) continue;
        const EdgeRef e{csr->edges[k], outgoing ? source : reached, outgoing ? reached : source,
                        type_key, nullptr};
        if (!visit(e, reached, csr->peer_type(k))) return;
      }
      continue;
    }
    TypedEdgeCursor cursor = edges_directed_typed(m.graph->backend, source, dir, one_type, type_key);
    while (auto e = cursor.next()) {
      if (++seen % kNodeScanCheckInterval == 0) check_limits(m);
      if (incoming_of_both && e->source == source && e->target == source) continue;
      const std::uint32_t reached = dir == tovlex::Direction::Outgoing ? e->target : e->source;
      if (!visit(*e, reached, std::nullopt)) return;
    }
  }
}

// Each reachable node once, at its shortest distance.
void reachability_search(const PatternMatcher& m, const NodeScanContext& ctx, std::uint32_t source,
                         const EdgePattern& edge, const NodePattern& target,
                         std::optional<std::uint64_t> limit, VisitedScratch& scratch,
                         std::vector<ExpansionResult>& out) {
  const VarLength range = *edge.var_length;
  scratch.prepare(node_slot_bound(*m.graph), limit.has_value());
  scratch.mark(source);
  // The walk of no step reaches the source through no relationship: what the hop's types record
  // of their ends says nothing of it.
  if (range.min == 0 && node_passes_target_test(m, ctx, source, target, false)) {
    out.emplace_back(source, path_binding({}, 0, source, source));
    if (limit_reached(out, limit)) return;
  }
  if (!named_types_exist(*m.graph, edge)) return;
  const EdgeTypeKeys types = edge_type_keys(edge);
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  const InternedKey type_key = one_type ? types.keys[0] : InternedKey();
  const ScanDirs dirs = scan_dirs(edge.direction);
  // The search never enters the source again, yet a trail may end there: a -> x -> a, or
  // a - x - y - a without one relationship used twice. The shortest closed trail through the
  // source is found on the way: directed, any relationship back into the source closes one (the
  // tree path to it leaves the source and never re-enters); undirected, a relationship between
  // two nodes first reached over different relationships of the source closes one of length
  // depth + depth + 1, and so does one back into the source other than the node's own first.
  const bool undirected = edge.direction == Direction::Both;
  struct TrailRoot {
    std::uint64_t depth = 0;
    std::uint32_t first_edge = 0;
  };
  absl::flat_hash_map<std::uint32_t, TrailRoot> roots;
  std::optional<std::uint64_t> closed_trail;
  auto note_closed = [&](std::uint64_t length) {
    if (length <= range.max && (!closed_trail || length < *closed_trail)) closed_trail = length;
  };
  std::deque<std::pair<std::uint32_t, std::uint64_t>> queue;
  queue.emplace_back(source, 0);
  std::uint64_t dequeued = 0;
  // The nodes reached at the default bound: a walk on from one of them to a node not reached
  // yet is one the bound cut.
  const bool watch_bound = watches_default_bound(m, edge);
  std::vector<std::uint32_t> at_bound;
  while (!queue.empty()) {
    const auto [node, hops] = queue.front();
    queue.pop_front();
    if (dequeued++ % kSearchCheckInterval == 0) check_limits(m);
    if (hops >= range.max) continue;
    const TrailRoot here = (undirected && node != source) ? roots[node] : TrailRoot{};
    for (int d = 0; d < dirs.count; ++d) {
      const tovlex::Direction dir = dirs.dirs[d];
      TypedEdgeCursor cursor = edges_directed_typed(m.graph->backend, node, dir, one_type, type_key);
      std::uint64_t seen = 0;
      while (auto e = cursor.next()) {
        if (++seen % kNodeScanCheckInterval == 0) check_limits(m);
        const std::uint32_t reached = dir == tovlex::Direction::Outgoing ? e->target : e->source;
        if (!relationship_passes(m, ctx, edge, types, *e, node, reached)) continue;
        if (reached == source) {
          if (!undirected || hops != 1 || e->edge != here.first_edge) note_closed(hops + 1);
          continue;
        }
        if (scratch.visited(reached)) {
          if (undirected) {
            auto it = roots.find(reached);
            if (it != roots.end() && it->second.first_edge != here.first_edge && node != source) {
              note_closed(hops + it->second.depth + 1);
            }
          }
          continue;
        }
        scratch.mark(reached);
        if (undirected) roots[reached] = TrailRoot{hops + 1, node == source ? e->edge : here.first_edge};
        if (node_passes_target_test(m, ctx, reached, target, edge.skip_target_type_check)) {
          out.emplace_back(reached, path_binding({}, hops + 1, source, reached));
          if (limit_reached(out, limit)) return;
        }
        if (hops + 1 < range.max) {
          queue.emplace_back(reached, hops + 1);
        } else if (watch_bound) {
          at_bound.push_back(reached);
        }
      }
    }
  }
  for (std::uint32_t node : at_bound) {
    if (walk_goes_on(m, ctx, edge, types, node,
                     [&](const EdgeRef&, std::uint32_t reached) { return scratch.visited(reached); })) {
      note_cut(m, edge);
      break;
    }
  }
  // With a minimum of 0 the source is in the answer already.
  if (closed_trail && range.min >= 1 &&
      node_passes_target_test(m, ctx, source, target, edge.skip_target_type_check)) {
    out.emplace_back(source, path_binding({}, *closed_trail, source, source));
  }
}

bool step_uses(const std::vector<PathStep>& steps, std::uint32_t edge) {
  return std::any_of(steps.begin(), steps.end(), [&](const PathStep& s) { return s.edge == edge; });
}

// What an enumeration builds, charged to the statement's collection budget a batch at a time:
// every partial path it keeps one item, every path it hands out one item and one per step.
class BuiltPaths {
 public:
  explicit BuiltPaths(const PatternMatcher& m)
      : budget_(m.budget),
        label_(m.ceiling ? std::string_view(m.ceiling->first) : std::string_view("MATCH expansion")) {}
  void add(std::uint64_t items) {
    pending_ += items;
    total_ += items;
    if (pending_ >= kBatch) flush();
  }
  void flush() {
    if (budget_ != nullptr && pending_ > 0) {
      try {
        charge_collection_budget(*budget_, pending_, label_);
      } catch (const EngineError& e) {
        pending_ = 0;
        fail_expansion(e.message());
      }
    }
    pending_ = 0;
  }
  // Everything added so far.
  std::uint64_t total() const noexcept { return total_; }

 private:
  static constexpr std::uint64_t kBatch = 4096;
  WorkBudget* budget_;
  std::string_view label_;
  std::uint64_t pending_ = 0;
  std::uint64_t total_ = 0;
};

// Every path (no relationship twice within one path) of an allowed length, shortest first.
//
// The partial paths are kept as a tree, each one step and the index of the path it extends, so a
// path of any length costs one small entry; the steps of a path are written out only for a path
// handed out. The tree's entries count against the row ceiling and, with the paths handed out
// and their steps, against the collection budget: a walk from one node that would make more
// paths than memory holds stops with the ceiling's message.
void walk_paths(const PatternMatcher& m, const NodeScanContext& ctx, std::uint32_t source,
                const EdgePattern& edge, const NodePattern& target, std::optional<std::uint64_t> limit,
                VisitedScratch& scratch, BuiltPaths& built, std::vector<ExpansionResult>& out) {
  const VarLength range = *edge.var_length;
  // The walk of no step reaches the source through no relationship: what the hop's types record
  // of their ends says nothing of it.
  if (range.min == 0 && node_passes_target_test(m, ctx, source, target, false)) {
    out.emplace_back(source, path_binding({}, 0, source, source));
    if (limit_reached(out, limit)) return;
  }
  if (!named_types_exist(*m.graph, edge)) return;
  const EdgeTypeKeys types = edge_type_keys(edge);
  const bool one_type = types.kind == EdgeTypeKeys::Kind::One;
  const InternedKey type_key = one_type ? types.keys[0] : InternedKey();
  const ScanDirs dirs = scan_dirs(edge.direction);
  scratch.begin_target_tests(target, edge.skip_target_type_check);
  constexpr std::uint32_t kRoot = std::numeric_limits<std::uint32_t>::max();
  struct Trail {
    std::uint32_t parent;  // kRoot for a path of one step
    PathStep step;
  };
  std::vector<Trail> trails;
  auto uses = [&](std::uint32_t at, std::uint32_t relationship) {
    for (; at != kRoot; at = trails[at].parent) {
      if (trails[at].step.edge == relationship) return true;
    }
    return false;
  };
  auto steps_of = [&](std::uint32_t at, std::uint64_t hops) {
    std::vector<PathStep> steps(static_cast<std::size_t>(hops));
    for (std::size_t i = steps.size(); i-- > 0; at = trails[at].parent) steps[i] = trails[at].step;
    return steps;
  };
  std::vector<PathStep> candidates;
  std::uint64_t dequeued = 0;
  // Level by level: the paths of `hops` steps sit at [level_begin, level_end) (the source alone
  // before the first step).
  std::size_t level_begin = 0;
  std::size_t level_end = 0;
  for (std::uint64_t hops = 0; hops < range.max; ++hops) {
    const bool from_source = hops == 0;
    if (!from_source && level_begin == level_end) break;
    const std::size_t count = from_source ? 1 : level_end - level_begin;
    for (std::size_t k = 0; k < count; ++k) {
      if (dequeued++ % kSearchCheckInterval == 0) {
        check_limits(m);
        built.flush();
      }
      const std::uint32_t at = from_source ? kRoot : static_cast<std::uint32_t>(level_begin + k);
      const std::uint32_t node = from_source ? source : trails[at].step.node;
      candidates.clear();
      for (int d = 0; d < dirs.count; ++d) {
        const tovlex::Direction dir = dirs.dirs[d];
        const bool incoming_of_both = edge.direction == Direction::Both && d == 1;
        TypedEdgeCursor cursor = edges_directed_typed(m.graph->backend, node, dir, one_type, type_key);
        std::uint64_t seen = 0;
        while (auto e = cursor.next()) {
          if (++seen % kNodeScanCheckInterval == 0) check_limits(m);
          if (incoming_of_both && e->source == node && e->target == node) continue;
          const std::uint32_t reached = dir == tovlex::Direction::Outgoing ? e->target : e->source;
          if (!relationship_passes(m, ctx, edge, types, *e, node, reached)) continue;
          // A list holds a relationship once; only the second direction of an undirected hop
          // can meet one the first listed.
          if (uses(at, e->edge) || (d > 0 && step_uses(candidates, e->edge))) continue;
          candidates.push_back(PathStep{e->connection_type, reached, e->edge});
        }
      }
      const std::uint64_t h = hops + 1;
      const bool walked_on = h < range.max;
      for (const PathStep& step : candidates) {
        if (!walked_on && watches_default_bound(m, edge) &&
            walk_goes_on(m, ctx, edge, types, step.node, [&](const EdgeRef& e, std::uint32_t) {
              return e.edge == step.edge || uses(at, e.edge);
            }))
          note_cut(m, edge);
        if (h >= range.min &&
            scratch.passes_target_test(m, ctx, step.node, target, edge.skip_target_type_check)) {
          std::vector<PathStep> steps = steps_of(at, hops);
          steps.push_back(step);
          built.add(1 + h);
          out.emplace_back(step.node, path_binding(std::move(steps), h, source, step.node));
          if (limit_reached(out, limit)) {
            built.flush();
            return;
          }
          if (m.ceiling && out.size() > m.ceiling->second) fail_expansion(m.ceiling_message(out.size()));
        }
        if (walked_on) {
          if (trails.size() >= kRoot || (m.ceiling && trails.size() >= m.ceiling->second))
            fail_expansion(m.ceiling_message(trails.size() + 1));
          trails.push_back(Trail{at, step});
          built.add(1);
        }
      }
    }
    level_begin = from_source ? 0 : level_end;
    level_end = trails.size();
  }
  built.flush();
}

// Every path (no relationship twice within one path) of an allowed length, shortest first: a
// whole walk from a node walked before in the pass is handed out again (RememberedWalks).
bool enumerates_paths(const EdgePattern& edge) {
  return edge.var_length && !(edge.var_length->min <= 1 && !edge.needs_path_info);
}

// The walk from `source` remembered for the pass, charged as a walk made anew; null where the
// pass has none (or keeps none for this hop).
const RememberedWalks::Walk* remembered_walk(const PatternMatcher& m, std::uint32_t source, const EdgePattern& edge,
                                             const NodePattern& target, VisitedScratch& scratch) {
  if (!scratch.walks().begin(m, edge, target)) return nullptr;
  const RememberedWalks::Walk* walk = scratch.walks().find(source);
  if (walk == nullptr) return nullptr;
  check_limits(m);
  BuiltPaths built(m);
  built.add(walk->charged);
  built.flush();
  return walk;
}

void path_enumeration(const PatternMatcher& m, const NodeScanContext& ctx, std::uint32_t source,
                      const EdgePattern& edge, const NodePattern& target,
                      std::optional<std::uint64_t> limit, VisitedScratch& scratch,
                      std::vector<ExpansionResult>& out) {
  if (!limit) {
    if (const RememberedWalks::Walk* walk = remembered_walk(m, source, edge, target, scratch)) {
      out = walk->results;
      return;
    }
  }
  BuiltPaths built(m);
  walk_paths(m, ctx, source, edge, target, limit, scratch, built, out);
  if (!limit && scratch.walks().begin(m, edge, target)) scratch.walks().keep(source, out, built.total());
}

}  // namespace

bool walks_to_default_bound(const EdgePattern& edge) {
  return edge.var_length && !edge.var_length_max_written;
}

void note_default_bound_cut(const CypherExecutor* notes, const EdgePattern& edge) {
  if (notes == nullptr) return;
  const std::uint64_t bound = edge.var_length->max;
  notes->add_warning(fmt::format(
      "A variable-length relationship written without an upper bound stops at {0} hops, and a "
      "path went on past {0} hops: the answer leaves the longer paths out. Write the upper bound "
      "you need, as in `*..N` with N above {0}, to follow them.",
      bound));
}

// ---- visited scratch ----------------------------------------------------------------------------

void VisitedScratch::begin_target_tests(const NodePattern& target, bool skip_labels) {
  if (tested_target_ && tested_skip_labels_ == skip_labels && *tested_target_ == target) return;
  tested_target_ = target;
  tested_skip_labels_ = skip_labels;
  tested_remembered_ = target.properties && !target.properties->empty() && !property_map_reads_row(*target.properties);
  tested_.clear();
}

bool VisitedScratch::passes_target_test(const PatternMatcher& matcher, const NodeScanContext& ctx,
                                        std::uint32_t node, const NodePattern& target, bool skip_labels) {
  if (!tested_remembered_) return node_passes_target_test(matcher, ctx, node, target, skip_labels);
  const auto [it, fresh] = tested_.try_emplace(node, false);
  if (fresh) it->second = node_passes_target_test(matcher, ctx, node, target, skip_labels);
  return it->second;
}

void VisitedScratch::prepare(std::uint64_t bound, bool limited) {
  bound_ = bound;
  set_.clear();
  if (dense_) {
    if (marks_.size() < bound_) marks_.resize(bound_, 0);
    if (epoch_ == 255) {
      std::fill(marks_.begin(), marks_.end(), 0);
      epoch_ = 1;
    } else {
      ++epoch_;
    }
  } else if (!limited) {
    to_dense();
  }
}

bool VisitedScratch::visited(std::uint32_t node) const {
  if (dense_) return node < marks_.size() && marks_[node] == epoch_;
  return set_.contains(node);
}

void VisitedScratch::mark(std::uint32_t node) {
  if (dense_) {
    // A node appended after the bound was read still gets a mark.
    if (node >= marks_.size()) marks_.resize(static_cast<std::size_t>(node) + 1, 0);
    marks_[node] = epoch_;
    return;
  }
  set_.insert(node);
  if (set_.size() >= kSparseVisitedMax) to_dense();
}

void VisitedScratch::to_dense() {
  const std::size_t len = std::max<std::size_t>(static_cast<std::size_t>(bound_), set_.size());
  marks_.assign(len, 0);
  for (std::uint32_t n : set_) {
    if (n < len) {
      marks_[n] = 1;
    } else {
      marks_.resize(static_cast<std::size_t>(n) + 1, 0);
      marks_[n] = 1;
    }
  }
  epoch_ = 1;
  dense_ = true;
  set_.clear();
}

const AdjacencyCsr* VisitedScratch::typed_lists(const DirGraph& graph, InternedKey type,
                                                tovlex::Direction direction) {
  TypedLists* lists = nullptr;
  for (TypedLists& t : typed_) {
    if (t.type == type && t.direction == direction) {
      lists = &t;
      break;
    }
  }
  if (lists == nullptr) {
    lists = &typed_.emplace_back();
    lists->type = type;
    lists->direction = direction;
    const GraphBackend& inner = graph.backend.innermost();
    if (inner.as_memory() == nullptr && inner.as_mapped() == nullptr) {
      lists->given_up = true;
      return nullptr;
    }
    // Building the table reads every relationship slot and sorts the type's relationships by
    // node: worth it only for walks of a good part of the nodes' lists (an eighth of the node
    // slots, so that walks stopping just past that pay a few times their cost at most), by
    // this pass or by this thread's passes together.
    lists->walks_before_build = std::max<std::uint64_t>(1024, node_slot_bound(graph) / 8);
    if (std::optional<Arc<TypeAdjacency>> built = built_type_adjacency(graph.backend, type)) {
      lists->hold = std::move(*built);
    }
  }
  if (lists->csr != nullptr) return lists->csr;
  if (lists->given_up) return nullptr;
  if (!lists->hold) {
    // The walks of this thread's other passes over the type count too (a pattern matched per
    // row is a pass of a few walks, and the rows are many).
    if (++lists->walks < lists->walks_before_build &&
        tally_typed_walks(graph, type, 1) < lists->walks_before_build) {
      return nullptr;
    }
    std::optional<Arc<TypeAdjacency>> built = shared_type_adjacency(graph.backend, type);
    if (!built) {
      lists->given_up = true;
      return nullptr;
    }
    lists->hold = std::move(*built);
  }
  const AdjacencyCsr& csr =
      direction == tovlex::Direction::Outgoing ? lists->hold->outgoing : lists->hold->incoming;
  if (!csr.descending_is_list_order) {
    lists->given_up = true;
    lists->hold = Arc<TypeAdjacency>();
    return nullptr;
  }
  lists->csr = &csr;
  return lists->csr;
}

// ---- expansion ----------------------------------------------------------------------------------

std::uint64_t node_slot_bound(const DirGraph& graph) {
  const GraphBackend& b = graph.backend.innermost();
  if (const MemoryGraph* g = b.as_memory()) return g->node_bound();
  if (const MappedGraph* g = b.as_mapped()) return g->node_bound();
  if (const ForkedGraph* g = b.as_forked()) return std::uint64_t{g->base_node_bound()} + g->appended;
  if (const DiskGraph* g = b.as_disk()) return g->node_slot_capacity();
  return 0;
}

NodeScanContext matcher_scan_context(const PatternMatcher& m) {
  NodeScanContext ctx;
  ctx.graph = m.graph;
  if (m.outer_nodes != nullptr) ctx.bound_variables = *m.outer_nodes;
  ctx.params = m.params;
  ctx.deadline = m.deadline;
  ctx.cancel = m.cancel;
  return ctx;
}

// Whether the node's own type declares `type` as its parent, directly or further up: a parent
// type stands for its subtypes, as in the candidate scan.
namespace {

bool type_is_subtype_of(const DirGraph& g, std::optional<InternedKey> own, std::string_view type) {
  const std::string* name = own ? g.interner.find(*own) : nullptr;
  if (name == nullptr) return false;
  std::string_view current = *name;
  // The walk is bounded so that a cycle in the parent map ends it.
  for (std::size_t steps = 0; steps <= g.parent_types->size(); ++steps) {
    auto parent = g.parent_types->find(std::string(current));
    if (parent == g.parent_types->end()) return false;
    if (parent->second == type) return true;
    current = parent->second;
  }
  return false;
}

// The labels test of node_labels_hold, with the node's type read once, by `type_of`, and only
// when a label is asked for.
template <class TypeOf>
bool labels_hold(const DirGraph& g, const NodePattern& target, std::uint32_t node, TypeOf&& type_of) {
  if (!target.alt_labels && !target.node_type && target.extra_labels.empty()) return true;
  const std::optional<InternedKey> own = type_of();
  const bool secondary = g.has_labels && !g.secondary_labels.empty();
  const auto has = [&](const std::string& l) {
    const InternedKey key = InternedKey::from_name(l);
    if (own && *own == key) return true;
    return secondary && g.node_has_label(node, key);
  };
  if (target.alt_labels) {
    if (!std::any_of(target.alt_labels->begin(), target.alt_labels->end(), has)) return false;
  } else if (target.node_type) {
    if (!has(*target.node_type) &&
        (g.parent_types->empty() || !type_is_subtype_of(g, own, *target.node_type)))
      return false;
  }
  return std::all_of(target.extra_labels.begin(), target.extra_labels.end(), has);
}

}  // namespace

bool node_labels_hold(const DirGraph& g, const NodePattern& target, std::uint32_t node) {
  return labels_hold(g, target, node, [&] { return g.primary_type_of(node); });
}

bool node_labels_hold_of_type(const DirGraph& g, const NodePattern& target, std::uint32_t node,
                              std::optional<InternedKey> type) {
  if (!type) return node_labels_hold(g, target, node);
  return labels_hold(g, target, node, [&] { return type; });
}

bool node_passes_target_test(const PatternMatcher& m, const NodeScanContext& ctx,
                             std::uint32_t node, const NodePattern& target, bool skip_labels) {
  if (!skip_labels && !node_labels_hold(*m.graph, target, node)) return false;
  if (target.properties && !target.properties->empty()) {
    return node_matches_properties(ctx, node, *target.properties);
  }
  return true;
}

bool target_agrees(const PatternMatcher& m, const PatternMatch& match, const NodePattern& target,
                   std::uint32_t t) {
  if (!target.variable) return true;
  const std::string& name = *target.variable;
  if (m.outer_nodes != nullptr) {
    for (const auto& [n, idx] : *m.outer_nodes) {
      if (n == name) {
        if (idx != t) return false;
        break;
      }
    }
  }
  for (const auto& [n, b] : match.bindings) {
    if (n != name) continue;
    if (auto idx = b.node_index()) {
      if (*idx != t) return false;
      break;
    }
  }
  return true;
}

std::vector<ExpansionResult> expand_from(const PatternMatcher& m, const NodeScanContext& ctx,
                                         std::uint32_t source, const EdgePattern& edge,
                                         const NodePattern& target,
                                         std::optional<std::uint64_t> limit,
                                         std::optional<std::uint32_t> bound_target,
                                         VisitedScratch& scratch) {
  std::vector<ExpansionResult> out;
  expand_from_into(m, ctx, source, edge, target, limit, bound_target, scratch, out);
  return out;
}

void expand_from_into(const PatternMatcher& m, const NodeScanContext& ctx, std::uint32_t source,
                      const EdgePattern& edge, const NodePattern& target,
                      std::optional<std::uint64_t> limit,
                      std::optional<std::uint32_t> bound_target, VisitedScratch& scratch,
                      std::vector<ExpansionResult>& out) {
  out.clear();
  if (limit && *limit == 0) return;
  const bool zero_min = edge.var_length && edge.var_length->min == 0;
  if (!zero_min && !named_types_exist(*m.graph, edge)) return;
  if (!edge.var_length) {
    scan_relationships(m, ctx, source, edge, target, limit, bound_target, scratch, out);
  } else if (edge.var_length->min <= 1 && !edge.needs_path_info) {
    reachability_search(m, ctx, source, edge, target, limit, scratch, out);
  } else {
    path_enumeration(m, ctx, source, edge, target, limit, scratch, out);
  }
  match_reads::add(out.size());
}

const std::vector<ExpansionResult>& expansions_from(const PatternMatcher& m, const NodeScanContext& ctx,
                                                    std::uint32_t source, const EdgePattern& edge,
                                                    const NodePattern& target, std::optional<std::uint64_t> limit,
                                                    std::optional<std::uint32_t> bound_target,
                                                    VisitedScratch& scratch, std::vector<ExpansionResult>& room) {
  // A walk that enumerates paths reaches every node it may whatever the bound target (the caller
  // narrows), so the remembered one serves as it is.
  if (!limit && enumerates_paths(edge)) {
    if (const RememberedWalks::Walk* walk = remembered_walk(m, source, edge, target, scratch)) return walk->results;
  }
  expand_from_into(m, ctx, source, edge, target, limit, bound_target, scratch, room);
  return room;
}

// ---- parallel frontier --------------------------------------------------------------------------

std::vector<std::pair<PatternMatch, std::uint32_t>> parallel_expand_frontier(
    const PatternMatcher& m, const NodeScanContext& ctx, const std::vector<PatternMatch>& frontier,
    const std::vector<std::uint32_t>& ends, const HopPlan& hop) {
  using Pair = std::pair<PatternMatch, std::uint32_t>;
  std::atomic<std::uint64_t> shared_count{0};
  auto expand_chunk = [&](const parallel::Chunk& chunk) {
    std::vector<Pair> out;
    VisitedScratch scratch;
    std::vector<ExpansionResult> room;
    std::uint64_t unreported = 0;
    for (std::size_t i = chunk.begin; i < chunk.end; ++i) {
      if (chunk.stopped()) break;
      check_limits(m);
      const PatternMatch& match = frontier[i];
      const std::optional<std::uint32_t> bound = m.bound_node_of(*hop.target, match);
      const std::vector<ExpansionResult>& results =
          expansions_from(m, ctx, ends[i], *hop.edge, *hop.target, std::nullopt, bound, scratch, room);
      for (const auto& [t, b] : results) {
        if (relationship_reused(match, b)) continue;
        if (!target_agrees(m, match, *hop.target, t)) continue;
        out.emplace_back(
            m.extend_match(match, *hop.edge, *hop.target, hop.anon_path, hop.record_steps, b, t), t);
        // The shared count is updated in batches so the workers rarely touch the same line.
        if (++unreported > 255) {
          const std::uint64_t total = shared_count.fetch_add(unreported) + unreported;
          unreported = 0;
          if (m.ceiling && total > m.ceiling->second) fail_expansion(m.ceiling_message(total));
        }
      }
    }
    return out;
  };
  // The region rethrows the first failure of any chunk; the others are dropped.
  std::vector<std::vector<Pair>> parts = parallel::run_region(frontier.size(), 0, expand_chunk);
  std::vector<Pair> joined;
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  joined.reserve(total);
  for (auto& p : parts) {
    for (auto& pair : p) joined.push_back(std::move(pair));
  }
  return joined;
}

}  // namespace tovlex::cypher
