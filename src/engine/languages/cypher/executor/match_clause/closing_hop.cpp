/*
 * Answers a pattern of one or two plain hops for rows that already bind its start node, giving
 * runs (a middle, an end and a count) instead of single matches. ClosingPattern::plan accepts or
 * refuses the pattern once, then for_each_run serves row after row. A bound end is probed by
 * counting in neighbour lists sorted by peer; a free end is reached by walking relationships in
 * the matcher's order. Lists, walks, node tests and finished runs are kept between rows, which
 * holds because the plan refuses properties that depend on the row.
 */
#include "engine/languages/cypher/executor/match_clause/closing_hop.h"
#include "engine/languages/cypher/executor/hinted_bindings.h"

#include <algorithm>
#include <limits>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/relationship_reads.h"

namespace tovlex::cypher {

namespace {

// The hop's single named type, or none when it admits any type or several.
std::optional<InternedKey> single_type(const EdgePattern& edge) {
  const EdgeTypeKeys keys = edge_type_keys(edge);
  if (keys.kind != EdgeTypeKeys::Kind::One) return std::nullopt;
  return keys.keys[0];
}

// Only type and direction may decide whether a relationship fits: the lists kept here hold just a
// peer and a relationship index, so there is nothing to bind a name to or to test properties
// against.
bool plain_hop(const EdgePattern& edge) {
  return !edge.variable && !edge.var_length && !(edge.properties && !edge.properties->empty()) &&
         !edge.edge_filter && edge.type_params.empty() && single_type(edge).has_value();
}

bool plain_node(const NodePattern& node) { return node.label_params.empty(); }

// A name can also be held by a relationship, a path or a projected value. Such a name is not free,
// even though it gives no node to probe.
bool binds_name(const ResultRow& row, const std::string& name) {
  return row.node_binding(name).has_value() || row.edge_binding(name) != nullptr ||
         row.path_binding(name) != nullptr || row.projected_value(name) != nullptr;
}

bool in_list(const std::vector<std::uint32_t>& list, std::uint32_t e) {
  return std::find(list.begin(), list.end(), e) != list.end();
}

}  // namespace

// Appends the node's neighbours to the shared pool, sorted by peer, and returns the number of the
// new span counted from 1. That leaves 0 in a slot to mean "not read yet", even for a node whose
// list turns out empty, and callers subtract 1 to find the span.
std::uint32_t NeighbourLists::read(const CypherExecutor& exec, std::uint32_t node) {
  const std::size_t begin = pool_.size();
  if (csr_ != nullptr) {
    const auto [first, end] = csr_->range_of(node);
    // The slice is read from its end because the table was accepted only if descending order is
    // the order of the node's own list.
    for (std::uint32_t k = end; k-- > first;) pool_.push_back(Entry{csr_->peers[k], csr_->edges[k]});
  } else {
    const tovlex::Direction dir = outgoing_ ? tovlex::Direction::Outgoing : tovlex::Direction::Incoming;
    TypedEdgeCursor cursor = edges_directed_typed(exec.graph().backend, node, dir, true, type_);
    while (auto e = cursor.next()) {
      pool_.push_back(Entry{outgoing_ ? e->target : e->source, e->edge});
    }
  }
  // Only the part just appended is sorted; earlier spans must stay where they are. Sorting by peer
  // puts parallel relationships side by side, which the binary search in count_between relies on.
  std::stable_sort(pool_.begin() + static_cast<std::ptrdiff_t>(begin), pool_.end(),
                   [](const Entry& a, const Entry& b) { return a.peer < b.peer; });
  spans_.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(pool_.size() - begin));
  return static_cast<std::uint32_t>(spans_.size());
}

// Reads the lists of all nodes in one go, as a counting sort into one pool with an offset per
// node. False means the backend or its size does not allow it, and the caller then reads node by
// node.
bool NeighbourLists::read_all(const CypherExecutor& exec) {
  const GraphBackend& backend = exec.graph().backend;
  // A fork or a recording wrapper may see relationships the slots underneath do not hold.
  if (backend.kind() != GraphBackend::Kind::Memory && backend.kind() != GraphBackend::Kind::Mapped) {
    return false;
  }
  const NodeGraph* slots = backend.memory_edge_slots();
  if (slots == nullptr) return false;
  const std::uint64_t bound = node_slot_bound(exec.graph());
  // Offsets and relationship indices are kept in 32 bits, so larger graphs are turned down before
  // anything is narrowed.
  if (bound >= std::numeric_limits<std::uint32_t>::max() ||
      slots->edge_slot_count() >= std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  if (csr_ != nullptr) {
    // The table's slices hold each node's relationships by ascending index, as the pass over
    // the slots below would meet them.
    offsets_.assign(static_cast<std::size_t>(bound) + 1, 0);
    for (std::size_t k = 0; k < csr_->nodes.size(); ++k) {
      const std::uint32_t node = csr_->nodes[k];
      // The count goes one place to the right, so that the running sum below turns counts into
      // starts. Three nodes with 2, 0 and 1 neighbours give 0, 2, 0, 1 and then 0, 2, 2, 3: node 2
      // owns the pool from 2 up to 3.
      if (node < bound) offsets_[node + 1] = csr_->offsets[k + 1] - csr_->offsets[k];
    }
    for (std::size_t k = 1; k < offsets_.size(); ++k) offsets_[k] += offsets_[k - 1];
    pool_.resize(offsets_.back());
    for (std::size_t k = 0; k < csr_->nodes.size(); ++k) {
      const std::uint32_t node = csr_->nodes[k];
      if (node >= bound) continue;
      std::uint32_t at = offsets_[node];
      for (std::uint32_t i = csr_->offsets[k]; i < csr_->offsets[k + 1]; ++i) {
        pool_[at++] = Entry{csr_->peers[i], csr_->edges[i]};
      }
    }
  } else {
    const EdgeLinks* links = slots->edge_links();
    const auto edges = static_cast<std::uint32_t>(slots->edge_slot_count());
    const int own = outgoing_ ? 0 : 1;
    offsets_.assign(static_cast<std::size_t>(bound) + 1, 0);
    std::uint64_t step = 0;
    for (std::uint32_t e = 0; e < edges; ++e) {
      exec.check_deadline(static_cast<std::uint32_t>(++step));
      const EdgeData* data = slots->edge_weight(e);
      if (data == nullptr || data->connection_type != type_) continue;
      const std::uint32_t node = links[e].node[own];
      if (node < bound) ++offsets_[node + 1];
    }
    for (std::size_t k = 1; k < offsets_.size(); ++k) offsets_[k] += offsets_[k - 1];
    pool_.resize(offsets_.back());
    // The write positions advance as entries are placed, so they are a copy; offsets_ has to keep
    // the starts, by which the lists are found later.
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (std::uint32_t e = 0; e < edges; ++e) {
      const EdgeData* data = slots->edge_weight(e);
      if (data == nullptr || data->connection_type != type_) continue;
      const std::uint32_t node = links[e].node[own];
      if (node < bound) pool_[fill[node]++] = Entry{links[e].node[1 - own], e};
    }
  }
  for (std::size_t k = 0; k + 1 < offsets_.size(); ++k) {
    if (offsets_[k + 1] - offsets_[k] < 2) continue;
    std::stable_sort(pool_.begin() + offsets_[k], pool_.begin() + offsets_[k + 1],
                     [](const Entry& a, const Entry& b) { return a.peer < b.peer; });
  }
  return true;
}

// Returns a node's neighbours sorted by peer, reading them on first demand. The first call also
// chooses the storage: one pass for all nodes, a slot per node, or a map. The span points into the
// pool, so it must not be held across another call on the same object that may read a new node.
std::span<const NeighbourLists::Entry> NeighbourLists::of(const CypherExecutor& exec,
                                                          std::uint32_t node) {
  if (!sized_) {
    sized_ = true;
    // This takes a table that already exists and does not build one. csr_ points into the table
    // that table_ owns; moving the handle leaves the table itself in place.
    if (std::optional<Arc<TypeAdjacency>> built = built_type_adjacency(exec.graph().backend, type_)) {
      const AdjacencyCsr& csr = outgoing_ ? (*built)->outgoing : (*built)->incoming;
      if (csr.descending_is_list_order) {
        table_ = std::move(*built);
        csr_ = &csr;
      }
    }
    if (all_at_once_ && !read_all(exec)) {
      // After a refusal any partial arrays are dropped, as the node-by-node reads start from an
      // empty pool.
      all_at_once_ = false;
      offsets_ = {};
      pool_ = {};
    }
    const std::uint64_t bound = node_slot_bound(exec.graph());
    if (!all_at_once_ && bound <= dense_up_to_) slots_.assign(static_cast<std::size_t>(bound), 0);
  }
  if (all_at_once_) {
    if (node + std::size_t{1} >= offsets_.size()) return {};
    return {pool_.data() + offsets_[node], offsets_[node + 1] - offsets_[node]};
  }
  if (node < slots_.size()) {
    std::uint32_t& slot = slots_[node];
    if (slot == 0) slot = read(exec, node);
    return span_of(slot - 1);
  }
  // Reached when the graph has too many nodes for a slot array, or for a node beyond its end.
  auto [it, fresh] = extra_.try_emplace(node, 0);
  if (fresh) it->second = read(exec, node);
  return span_of(it->second - 1);
}

// Defaulted here, where the types held by unique_ptr are complete, because deleting them needs
// their full definitions.
ClosingPattern::~ClosingPattern() = default;
ClosingPattern::ClosingPattern(ClosingPattern&&) noexcept = default;
ClosingPattern& ClosingPattern::operator=(ClosingPattern&&) noexcept = default;

// The executor and the elements are borrowed, as are the hops' edge patterns, so both must outlive
// the plan.
ClosingPattern::ClosingPattern(const CypherExecutor& exec, const std::vector<PatternElement>& elements)
    : exec_(&exec), elements_(&elements) {}

// Decides once whether the pattern can be served and sets up the empty caches. None leaves the
// clause to the ordinary matcher, so each refusal costs speed but no answers.
std::optional<ClosingPattern> ClosingPattern::plan(const CypherExecutor& exec,
                                                   const MatchClause& clause, std::size_t index,
                                                   std::size_t incoming_rows) {
  if (index >= clause.patterns.size()) return std::nullopt;
  // Named paths need the relationships; anchors and a work budget keep the ordinary road,
  // which charges each matcher run for what it found.
  if (!clause.path_assignments.empty() || !clause.node_anchors.empty()) return std::nullopt;
  if (exec.budget && exec.budget->max_work_units) return std::nullopt;
  const std::vector<PatternElement>& elements = clause.patterns[index].elements;
  // Nodes and hops alternate, so 3 elements are one hop and 5 are two.
  if (elements.size() != 3 && elements.size() != 5) return std::nullopt;
  // Node tests and runs are remembered by node alone. A property that depends on the row would
  // make a remembered answer wrong for the next row.
  if (has_row_dependent_properties(elements)) return std::nullopt;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (i % 2 == 0) {
      const NodePattern* n = elements[i].node();
      if (n == nullptr || !plain_node(*n)) return std::nullopt;
    } else {
      const EdgePattern* e = elements[i].edge();
      if (e == nullptr || !plain_hop(*e)) return std::nullopt;
    }
  }
  const NodePattern& start = *elements.front().node();
  const NodePattern& end = *elements.back().node();
  if (!start.variable) return std::nullopt;
  ClosingPattern out(exec, elements);
  out.start_var_ = *start.variable;
  out.end_var_ = end.variable;
  if (elements.size() == 5) {
    const NodePattern& middle = *elements[2].node();
    if (middle.variable) {
      // A middle sharing its name with an end would have to be the same node as that end, a
      // condition the two-hop walk does not test.
      if (*middle.variable == out.start_var_ || middle.variable == out.end_var_) return std::nullopt;
      out.middle_var_ = *middle.variable;
    }
  }
  // A slot array costs 4 bytes a node: worth it while the rows are not far fewer than the nodes.
  const std::uint64_t dense_up_to = std::max<std::uint64_t>(1u << 16, std::uint64_t{16} * incoming_rows);
  // Rows of the order of the relationships probe most nodes: one pass over the relationship
  // slots then reads every list for less than the walks of the nodes' adjacency would cost.
  const bool all_at_once =
      incoming_rows >= 1024 && std::uint64_t{4} * incoming_rows >= exec.graph().backend.edge_index_bound();
  for (std::size_t i = 1; i < elements.size(); i += 2) {
    Hop hop;
    hop.edge = elements[i].edge();
    hop.type = *single_type(*hop.edge);
    hop.by_source = std::make_unique<NeighbourLists>(hop.type, true, dense_up_to, all_at_once);
    hop.by_target = std::make_unique<NeighbourLists>(hop.type, false, dense_up_to, all_at_once);
    hop.walked = std::make_unique<Hop::Walked>();
    out.hops_.push_back(std::move(hop));
  }
  out.whole_ = all_at_once;
  static const NodeBindingList kNone;
  out.matcher_ = std::make_unique<PatternMatcher>();
  set_up_for_statement(*out.matcher_, exec, kNone);
  out.ctx_ = std::make_unique<NodeScanContext>(matcher_scan_context(*out.matcher_));
  // Past this bound test_slots_ is not set and the walks get no slots, so memory for them stays in
  // proportion to the rows.
  if (const std::uint64_t bound = node_slot_bound(exec.graph()); bound <= dense_up_to) {
    out.test_slots_ = bound;
    for (Hop& hop : out.hops_) {
      if (hop.walked) hop.walked->slots.assign(static_cast<std::size_t>(bound), 0);
    }
  }
  return out;
}

// Remembers the outcome per node, separately for each pattern and label setting, as the same node
// may pass as a middle and fail as an end.
bool ClosingPattern::node_passes(std::uint32_t node, const NodePattern& pattern, bool skip_labels) {
  const bool tests_labels = !skip_labels && (pattern.node_type || !pattern.extra_labels.empty() ||
                                             pattern.alt_labels);
  // A pattern without labels or properties to test goes straight through: a table of answers would
  // cost more than it saves.
  if (node >= test_slots_ || (!tests_labels && !(pattern.properties && !pattern.properties->empty()))) {
    return node_passes_target_test(*matcher_, *ctx_, node, pattern, skip_labels);
  }
  KnownTests* tests = nullptr;
  for (KnownTests& t : known_tests_) {
    if (t.pattern == &pattern && t.skip_labels == skip_labels) tests = &t;
  }
  if (tests == nullptr) {
    tests = &known_tests_.emplace_back();
    tests->pattern = &pattern;
    tests->skip_labels = skip_labels;
    tests->known.assign(static_cast<std::size_t>(test_slots_), 0);
  }
  std::uint8_t& known = tests->known[node];
  if (known != 0) return known == 1;
  const bool passes = node_passes_target_test(*matcher_, *ctx_, node, pattern, skip_labels);
  // 0 is unknown, 1 passes and 2 fails, so failures are remembered too.
  known = passes ? 1 : 2;
  return passes;
}

// Counts the relationships of the hop between two known nodes without listing them. Those in
// `used` are left out when `track` is set, and so is `taken`, the relationship the first hop
// crossed; kNoIndex stands for none.
std::uint64_t ClosingPattern::count_between(Hop& hop, std::uint32_t from, std::uint32_t to,
                                            const std::vector<std::uint32_t>& used, bool track,
                                            std::uint32_t taken) {
  // Relationships stored from `source` to `target`, looked up in the shorter of the two lists
  // (a short source list is taken without reading the target's, which may be a hub's).
  auto stored = [&](std::uint32_t source, std::uint32_t target) {
    constexpr std::size_t kShort = 8;
    // The two lists belong to separate objects with separate pools, so reading the target's list
    // cannot move the source's.
    const std::span<const NeighbourLists::Entry> outs = hop.by_source->of(*exec_, source);
    const std::span<const NeighbourLists::Entry> ins =
        outs.size() <= kShort ? outs : hop.by_target->of(*exec_, target);
    const bool from_outs = outs.size() <= kShort || outs.size() <= ins.size();
    const std::span<const NeighbourLists::Entry> list = from_outs ? outs : ins;
    const std::uint32_t peer = from_outs ? target : source;
    auto lo = std::lower_bound(list.begin(), list.end(), peer,
                               [](const NeighbourLists::Entry& e, std::uint32_t p) { return e.peer < p; });
    std::uint64_t n = 0;
    // Parallel relationships each count: with peers 3, 5, 5, 9 and peer 5 the search lands on the
    // first 5 and the loop adds 2, less any that are excluded.
    for (auto it = lo; it != list.end() && it->peer == peer; ++it) {
      if (it->edge == taken) continue;
      if (track && in_list(used, it->edge)) continue;
      ++n;
    }
    return n;
  };
  switch (hop.edge->direction) {
    case Direction::Outgoing: return stored(from, to);
    case Direction::Incoming: return stored(to, from);
    case Direction::Both: break;
  }
  // Either way round; a self-loop is one relationship crossed once.
  if (from == to) return stored(from, to);
  return stored(from, to) + stored(to, from);
}

// Copies the hop's relationships into one outgoing and one incoming pool, in the order a walk of
// each node's list would give. It first proves that order from the links and returns false when it
// does not hold, since the order of matches would otherwise depend on the route taken.
bool ClosingPattern::read_whole_lists(Hop& hop) {
  Hop::Whole& w = hop.whole;
  const GraphBackend& backend = exec_->graph().backend;
  // A fork or a recording wrapper may see relationships the slots underneath do not hold.
  if (backend.kind() != GraphBackend::Kind::Memory && backend.kind() != GraphBackend::Kind::Mapped) {
    return false;
  }
  const NodeGraph* slots = backend.memory_edge_slots();
  if (slots == nullptr) return false;
  const std::uint64_t bound = node_slot_bound(exec_->graph());
  if (bound >= std::numeric_limits<std::uint32_t>::max() ||
      slots->edge_slot_count() >= std::numeric_limits<std::uint32_t>::max()) {
    return false;
  }
  const EdgeLinks* links = slots->edge_links();
  const auto edges = static_cast<std::uint32_t>(slots->edge_slot_count());
  // Every live relationship's successor in both of its lists is a live relationship of a lower
  // index: each list then holds its node's relationships from the highest index down.
  std::vector<bool> live(edges, false);
  w.out_at.assign(static_cast<std::size_t>(bound) + 1, 0);
  w.in_at.assign(static_cast<std::size_t>(bound) + 1, 0);
  std::uint64_t step = 0;
  for (std::uint32_t e = 0; e < edges; ++e) {
    exec_->check_deadline(static_cast<std::uint32_t>(++step));
    const EdgeData* data = slots->edge_weight(e);
    if (data == nullptr) continue;
    live[e] = true;
    const EdgeLinks& l = links[e];
    for (const std::uint32_t next : l.next) {
      // Indices are visited upwards, so a lower live successor is already marked. Relationships of
      // other types are checked as well, because they are links in the same lists.
      if (next != kNoIndex && (next >= e || !live[next])) return false;
    }
    if (l.node[0] >= bound || l.node[1] >= bound) return false;
    if (data->connection_type != hop.type) continue;
    ++w.out_at[l.node[0] + 1];
    ++w.in_at[l.node[1] + 1];
  }
  for (std::size_t k = 1; k < w.out_at.size(); ++k) {
    w.out_at[k] += w.out_at[k - 1];
    w.in_at[k] += w.in_at[k - 1];
  }
  w.out_pool.resize(w.out_at.back());
  w.in_pool.resize(w.in_at.back());
  std::vector<std::uint32_t> out_fill(w.out_at.begin(), w.out_at.end() - 1);
  std::vector<std::uint32_t> in_fill(w.in_at.begin(), w.in_at.end() - 1);
  // Filling from the highest index down gives each node's slice the descending order just proved.
  for (std::uint32_t e = edges; e-- > 0;) {
    if (!live[e]) continue;
    const EdgeData* data = slots->edge_weight(e);
    if (data->connection_type != hop.type) continue;
    const EdgeLinks& l = links[e];
    w.out_pool[out_fill[l.node[0]]++] = {e, l.node[1]};
    w.in_pool[in_fill[l.node[1]]++] = {e, l.node[0]};
  }
  return true;
}

template <class Fn>
void ClosingPattern::walk(Hop& hop, std::uint32_t from, const std::vector<std::uint32_t>& used,
                          bool track, std::uint32_t taken, Fn&& fn) {
  // In the matcher's order: outgoing first, then incoming, an incoming self-loop of an
  // undirected hop left out (it was met going out).
  const bool both = hop.edge->direction == Direction::Both;
  // Tried once per hop. A failed attempt may have left partial arrays, so the whole record is
  // replaced by an empty one that still says it was tried.
  if (whole_ && !hop.whole.tried) {
    hop.whole.tried = true;
    hop.whole.ok = read_whole_lists(hop);
    if (!hop.whole.ok) hop.whole = Hop::Whole{true, false, {}, {}, {}, {}};
  }
  if (hop.whole.ok) {
    const Hop::Whole& w = hop.whole;
    for (int d = 0; d < (both ? 2 : 1); ++d) {
      const bool incoming = hop.edge->direction == Direction::Incoming || (both && d == 1);
      const std::vector<std::uint32_t>& at = incoming ? w.in_at : w.out_at;
      if (std::size_t{from} + 1 >= at.size()) return;  // no node there: an empty walk
      const auto& pool = incoming ? w.in_pool : w.out_pool;
      for (std::uint32_t k = at[from]; k < at[from + 1]; ++k) {
        const auto [edge, reached] = pool[k];
        exec_->check_deadline(static_cast<std::uint32_t>(++step_));
        if (both && d == 1 && reached == from) continue;
        if (edge == taken) continue;
        if (track && in_list(used, edge)) continue;
        fn(edge, reached);
      }
    }
    return;
  }
  // Replays the node's kept list, or reads and keeps it first. Once the pool is full, nodes
  // already kept are still replayed and others drop to the plain cursor loop at the end.
  if (Hop::Walked* w = hop.walked.get(); w != nullptr && from < w->slots.size() &&
                                         (w->slots[from] != 0 || !w->full)) {
    if (w->slots[from] == 0) {
      // Building the table reads every relationship of the type: worth it once the walks
      // read a good part of the nodes' lists (as in the matcher's scans).
      const bool first = !w->table_tried && w->walks++ == 0;
      // The first walk only looks for a table that exists already. With 80,000 slots, building one
      // waits for the 10,000th walk of a node not yet kept.
      const bool build =
          !w->table_tried && w->walks >= std::max<std::uint64_t>(1024, w->slots.size() / 8);
      if (first || build) {
        std::optional<Arc<TypeAdjacency>> built =
            build ? shared_type_adjacency(exec_->graph().backend, hop.type)
                  : built_type_adjacency(exec_->graph().backend, hop.type);
        if (build) w->table_tried = true;
        if (built) {
          w->table_tried = true;
          w->table = std::move(*built);
          if (w->table->outgoing.descending_is_list_order) w->out = &w->table->outgoing;
          if (w->table->incoming.descending_is_list_order) w->in = &w->table->incoming;
        }
      }
      const std::size_t begin = w->pool.size();
      for (int d = 0; d < (both ? 2 : 1); ++d) {
        const bool incoming = hop.edge->direction == Direction::Incoming || (both && d == 1);
        // Each direction uses the table only if its order matches the node's list; the other may
        // still go through the cursor.
        if (const AdjacencyCsr* csr = incoming ? w->in : w->out) {
          const auto [first, end] = csr->range_of(from);
          for (std::uint32_t k = end; k-- > first;) {
            if (both && d == 1 && csr->peers[k] == from) continue;
            w->pool.emplace_back(csr->edges[k], csr->peers[k]);
          }
          continue;
        }
        const tovlex::Direction dir = incoming ? tovlex::Direction::Incoming : tovlex::Direction::Outgoing;
        TypedEdgeCursor cursor = edges_directed_typed(exec_->graph().backend, from, dir, true, hop.type);
        while (auto e = cursor.next()) {
          if (both && d == 1 && e->source == from && e->target == from) continue;
          // Neither `taken` nor `used` is applied while filling: they belong to the current row,
          // and the list will serve other rows.
          w->pool.emplace_back(e->edge, incoming ? e->source : e->target);
        }
      }
      w->spans.emplace_back(static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(w->pool.size() - begin));
      w->slots[from] = static_cast<std::uint32_t>(w->spans.size());
      // Past a cap on what is kept, nodes not walked yet are walked afresh.
      constexpr std::size_t kMaxKept = std::size_t{1} << 20;
      w->full = w->pool.size() > kMaxKept;
    }
    const auto [begin, size] = w->spans[w->slots[from] - 1];
    for (std::uint32_t k = 0; k < size; ++k) {
      // The callback may walk the second hop, but that hop has its own pool, so this one does not
      // grow during the loop.
      const auto [edge, reached] = w->pool[begin + k];
      exec_->check_deadline(static_cast<std::uint32_t>(++step_));
      if (edge == taken) continue;
      if (track && in_list(used, edge)) continue;
      fn(edge, reached);
    }
    return;
  }
  for (int d = 0; d < (both ? 2 : 1); ++d) {
    const bool incoming = hop.edge->direction == Direction::Incoming || (both && d == 1);
    const tovlex::Direction dir = incoming ? tovlex::Direction::Incoming : tovlex::Direction::Outgoing;
    TypedEdgeCursor cursor = edges_directed_typed(exec_->graph().backend, from, dir, true, hop.type);
    while (auto e = cursor.next()) {
      exec_->check_deadline(static_cast<std::uint32_t>(++step_));
      if (both && d == 1 && e->source == from && e->target == from) continue;
      if (e->edge == taken) continue;
      if (track && in_list(used, e->edge)) continue;
      fn(e->edge, incoming ? e->source : e->target);
    }
  }
}

// Serves one row and returns false, before emitting any run, when the row's bindings do not fit:
// the start is not bound as a node, the end's name is held by something else, or the middle's name
// is taken. True with no run means the row was handled and has no match.
bool ClosingPattern::for_each_run(const ResultRow& row, const std::vector<std::uint32_t>& used,
                                  bool track, FunctionRef<void(const Run&)> run, Reads reads) {
  // The bound nodes are read as plain indices: as optionals they were spilled and read back
  // whole, a store-forwarding stall per row.
  std::uint32_t x_node = 0;
  if (!hinted_node_binding_into(row, start_var_, start_hint_, x_node)) return false;
  // The end is probed when the row binds it as a node, walked to when the row leaves it free.
  std::uint32_t y_node = 0;
  // An end that repeats the start's name is bound by the same row, so a cycle back to the start
  // becomes a probe with both ends equal.
  bool y_bound = false;
  if (end_var_) {
    y_bound = hinted_node_binding_into(row, *end_var_, end_hint_, y_node);
    if (!y_bound && binds_name(row, *end_var_)) return false;
  }
  if (middle_var_ && binds_name(row, *middle_var_)) return false;
  const std::vector<PatternElement>& elements = *elements_;
  const NodePattern& end = *elements.back().node();
  PinGuard pin = exec_->graph().backend.pin_reads();
  if (!node_passes(x_node, *elements.front().node()) || (y_bound && !node_passes(y_node, end))) return true;
  if (hops_.size() == 1 && y_bound) {
    const std::uint64_t n = count_between(hops_[0], x_node, y_node, used, track, kNoIndex);
    if (n > 0) run(Run{0, y_node, n});
    return true;
  }
  const std::optional<std::uint32_t> x = x_node;
  const std::optional<std::uint32_t> y = y_bound ? std::optional<std::uint32_t>(y_node) : std::nullopt;
  // Runs are kept only if they depend on nothing but the start node: no bound end, no
  // relationships to exclude, and the same `reads` as the kept ones, because `reads` decides how
  // matches are merged.
  if (y || (track && !used.empty()) || !memo_on_ || (memo_reads_ && *memo_reads_ != reads)) {
    produce(*x, y, used, track, reads, run);
    return true;
  }
  memo_reads_ = reads;
  // A walk to a free end depends on the start node alone: many rows share it (the variables
  // the clauses share), so its runs are kept, until they pass a cap or hardly ever repeat.
  constexpr std::uint64_t kProbe = 4096;
  constexpr std::size_t kMaxKept = std::size_t{1} << 20;
  ++lookups_;
  if (auto it = memo_.find(*x); it != memo_.end()) {
    ++hits_;
    for (std::uint32_t k = 0; k < it->second.second; ++k) run(kept_[it->second.first + k]);
    return true;
  }
  // Keeping stops for good if, after 4096 lookups, fewer than one in sixteen was a hit: 255 hits
  // end it, 256 do not.
  if (lookups_ >= kProbe && hits_ * 16 < lookups_) {
    memo_on_ = false;
    memo_.clear();
    kept_ = {};
    produce(*x, y, used, track, reads, run);
    return true;
  }
  const std::size_t begin = kept_.size();
  // The runs are collected in full before the caller sees them, and the memo stores a position and
  // a length rather than pointers, as kept_ moves when it grows.
  produce(*x, y, used, track, reads, [&](const Run& r) { kept_.push_back(r); });
  for (std::size_t k = begin; k < kept_.size(); ++k) run(kept_[k]);
  // The current row has had its runs by now, so everything kept can be dropped.
  if (kept_.size() > kMaxKept) {
    memo_on_ = false;
    memo_.clear();
    kept_ = {};
  } else {
    memo_.emplace(*x, std::make_pair(static_cast<std::uint32_t>(begin),
                                     static_cast<std::uint32_t>(kept_.size() - begin)));
  }
  return true;
}

// Finds the matches from one start node and merges neighbours into runs as they come. Only
// consecutive matches are merged, so the matcher's order survives.
void ClosingPattern::produce(std::uint32_t x, std::optional<std::uint32_t> y,
                             const std::vector<std::uint32_t>& used, bool track, Reads reads,
                             FunctionRef<void(const Run&)> run) {
  const std::vector<PatternElement>& elements = *elements_;
  const NodePattern& end = *elements.back().node();
  // A run binds the middle when the pattern names it, and the end when the row leaves it free;
  // consecutive matches alike in what the caller reads of that come as one run (matches that
  // bind nothing new all come as one).
  const bool binds_middle = middle_var_.has_value();
  const bool binds_end = end_var_.has_value() && !y;
  const bool merge_middle = !binds_middle || !reads.middle;
  const bool merge_end = !binds_end || !reads.end;
  Run pending;
  auto emit = [&](std::uint32_t middle, std::uint32_t to, std::uint64_t n) {
    // If the end is read, ends 7, 7, 9 give a run of 2 and a run of 1, while 7, 9, 7 gives three
    // runs. If it is not read, either becomes one run of 3 that carries the first end. A count of
    // 0 means nothing is pending yet.
    if (pending.count > 0 && (merge_middle || pending.middle == middle) &&
        (merge_end || pending.end == to)) {
      pending.count += n;
      return;
    }
    if (pending.count > 0) run(pending);
    pending = Run{binds_middle ? middle : 0, binds_end ? to : y.value_or(0), n};
  };
  if (hops_.size() == 1) {
    walk(hops_[0], x, used, track, kNoIndex, [&](std::uint32_t, std::uint32_t to) {
      if (node_passes(to, end, hops_[0].edge->skip_target_type_check)) emit(0, to, 1);
    });
  } else {
    const NodePattern& middle = *elements[2].node();
    walk(hops_[0], x, used, track, kNoIndex, [&](std::uint32_t e1, std::uint32_t m) {
      if (!node_passes(m, middle, hops_[0].edge->skip_target_type_check)) return;
      if (y) {
        // Passing e1 keeps the second hop off the relationship the first one crossed; an
        // undirected pattern could otherwise return over it.
        const std::uint64_t n = count_between(hops_[1], m, *y, used, track, e1);
        if (n > 0) emit(m, *y, n);
        return;
      }
      walk(hops_[1], m, used, track, e1, [&](std::uint32_t, std::uint32_t to) {
        if (node_passes(to, end, hops_[1].edge->skip_target_type_check)) emit(m, to, 1);
      });
    });
  }
  // emit hands over a run only when a different one begins, so the last is still waiting here.
  if (pending.count > 0) run(pending);
}

}  // namespace tovlex::cypher
