#include "engine/languages/cypher/executor/fused/filtered_hop_count.h"

// First: its inline filter test names the storage-level truth type, which the executor header
// would otherwise shadow.
#include "engine/languages/cypher/executor/relationship_reads.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/peer_counts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/comparison.h"
#include "engine/languages/cypher/executor/fused/disk_hop_adjacency.h"
#include "engine/languages/cypher/executor/fused/node_type_cells.h"
#include "engine/languages/cypher/executor/fused/typed_scan_runs.h"
#include "engine/languages/cypher/executor/match_clause/candidate_scan.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/far_end_set.h"
#include "engine/languages/cypher/executor/match_clause/node_scan_chunks.h"
#include "engine/languages/cypher/executor/match_clause/scan_expressions.h"
#include "engine/languages/cypher/executor/match_clause/target_filter.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/util/huge_pages.h"
#include "engine/util/parallel.h"

namespace tovlex::cypher {

namespace {

// Starts walked per chunk of a parallel region.
constexpr std::size_t kStartsPerChunk = 1024;

NodePattern unnamed(const NodePattern& p) {
  NodePattern out = p;
  // The scan finds nodes for the pattern, not for a name a row binds.
  out.variable.reset();
  return out;
}

NodeSlotSet slot_set_of(const std::vector<std::uint32_t>& nodes, std::uint64_t slots) {
  NodeSlotSet set;
  set.words.assign(static_cast<std::size_t>((slots + 63) / 64), 0);
  for (std::uint32_t n : nodes) {
    if (n < slots) set.words[n >> 6] |= std::uint64_t{1} << (n & 63);
  }
  return set;
}

// One reached node at a time: a node of the far pattern's own type is judged from its row's
// cells where the column filter decides them; any other node (another type carrying the label as
// one of its further labels, a node with a record of its own, a cell the filter leaves undecided)
// as the expansion judges a reached node. Not shared between threads.
class ReachedNodeTest {
 public:
  ReachedNodeTest(const NodeScanContext& ctx, const NodePattern& far)
      : ctx_(&ctx), far_(&far), type_(InternedKey::from_name(*far.node_type)) {
    const DirGraph& g = *ctx.graph;
    const GraphBackend& inner = g.backend.innermost();
    disk_ = inner.as_disk();
    if (!far.properties) return;
    general_.emplace(ctx, *far.properties);
    if (inner.as_memory() != nullptr || inner.as_mapped() != nullptr) records_ = &inner.as_stable_digraph();
    if (records_ != nullptr || disk_ != nullptr) {
      plan_ = compile_type_filter(g, type_, *far.properties);
      if (plan_ && !plan_->column_filter) plan_.reset();
    }
  }

  // The test of a node of the pattern's own type known to be `row` of the type's column store.
  bool holds_row(std::uint32_t node, std::uint32_t row) {
    // A backend whose rows this test cannot read (a fork, say) has no column plan: the node is
    // judged the general way.
    if (!plan_) return !general_ || general_->holds(node);
    switch (column_filter_scan(*ctx_, *plan_->column_filter, row)) {
      case ColumnFilterOutcome::Pass:
        return true;
      case ColumnFilterOutcome::Fail:
        return false;
      case ColumnFilterOutcome::Undecided:
        break;
    }
    return general_->holds(node);
  }

  bool holds(std::uint32_t node) {
    if (plan_) {
      if (const std::optional<std::uint32_t> row = own_row(node)) return holds_row(node, *row);
    }
    // A node of the pattern's own type carries its label.
    const bool own_type = disk_ != nullptr && disk_->node_type_of(node) == type_;
    if (!own_type && !node_labels_hold(*ctx_->graph, *far_, node)) return false;
    return !general_ || general_->holds(node);
  }

 private:
  // The column store row of a node of the pattern's own type whose cells are its properties
  // (no record of its own); none otherwise.
  std::optional<std::uint32_t> own_row(std::uint32_t node) {
    if (records_ != nullptr) {
      const NodeData* record = records_->node_weight(node);
      if (record == nullptr || record->node_type != type_ || !record->is_columnar()) return std::nullopt;
      return record->row();
    }
    const std::optional<NodeSlot> slot = disk_->plain_node_slot(node);
    if (!slot || slot->node_type != type_) return std::nullopt;
    if (!slot_rows_checked_) {
      // The slot's row is read as the filter's store row once a view of such a node has shown
      // them to be one.
      const std::optional<NodeView> view = ctx_->graph->backend.node_view(node);
      slot_rows_hold_ = view && view->record->node_type == type_ && view->record->is_columnar() &&
                        view->store == plan_->column_filter->store && view->row == slot->row;
      slot_rows_checked_ = true;
    }
    if (!slot_rows_hold_) return std::nullopt;
    return slot->row;
  }

  const NodeScanContext* ctx_;
  const NodePattern* far_;
  InternedKey type_;
  // The node records of an in-memory graph, read without a call through the backend per node.
  const NodeGraph* records_ = nullptr;
  const DiskGraph* disk_ = nullptr;
  bool slot_rows_checked_ = false;
  bool slot_rows_hold_ = false;
  std::optional<TypeFilterPlan> plan_;
  std::optional<TargetPropertyTest> general_;
};

// Whether the pattern's nodes are better found by testing each node of its labels from its
// type's columns than by the node scan: no condition an index or the id map could answer
// (equalities and lists), and no index on the graph that a range could use.
bool tested_one_by_one(const DirGraph& g, const NodePattern& p) {
  if (!p.properties || !g.property_indices.empty() || !g.composite_indices.empty() || !g.range_indices.empty())
    return false;
  for (const auto& [key, condition] : *p.properties) {
    if (condition.as<PropertyMatcher::Equals>() != nullptr || condition.as<PropertyMatcher::EqualsParam>() != nullptr ||
        condition.as<PropertyMatcher::In>() != nullptr)
      return false;
  }
  return true;
}

// The runs of rows the type's nodes stand on, when every node of the pattern's label is a plain
// row of its type's column store and the pattern's column filter reads that store.
std::shared_ptr<const TypedScanRuns> plain_runs(const CypherExecutor& exec, const NodePattern& p) {
  const DirGraph& g = exec.graph();
  const InternedKey type = InternedKey::from_name(*p.node_type);
  const std::optional<TypeFilterPlan> plan = compile_type_filter(g, type, *p.properties);
  if (!plan || !plan->column_filter) return nullptr;
  const Arc<ColumnStore>* store = g.backend.column_store_for_type(type);
  if (store == nullptr || !*store || store->get() != plan->column_filter->store) return nullptr;
  std::shared_ptr<const TypedScanRuns> runs = typed_scan_runs(exec, *p.node_type, type, **store);
  return runs && runs->plain ? runs : nullptr;
}

// The nodes of the candidates [begin, end) of `runs` that pass, in order.
std::vector<std::uint32_t> matching_in_runs(const CypherExecutor& exec, const NodeScanContext& ctx,
                                            const NodePattern& p, const TypedScanRuns& runs, std::size_t begin,
                                            std::size_t end) {
  // A disk graph's records, read by the general test, live only while a reader pins them; a
  // chunk runs on a worker of its own.
  const PinGuard pin = exec.graph().backend.pin_reads();
  ReachedNodeTest holds(ctx, p);
  std::vector<std::uint32_t> kept;
  auto run = std::upper_bound(runs.runs.begin(), runs.runs.end(), begin,
                              [](std::size_t at, const TypedScanRun& r) { return at < r.position; });
  if (run != runs.runs.begin()) --run;
  std::uint32_t step = 0;
  for (; run != runs.runs.end() && run->position < end; ++run) {
    const std::size_t from = std::max<std::size_t>(begin, run->position);
    const std::size_t to = std::min<std::size_t>(end, std::size_t{run->position} + run->length);
    for (std::size_t at = from; at < to; ++at) {
      exec.check_deadline(step++);
      const auto k = static_cast<std::uint32_t>(at - run->position);
      if (holds.holds_row(run->node + k, run->row + k)) kept.push_back(run->node + k);
    }
  }
  return kept;
}

// The nodes `p` matches, in node-scan order.
std::vector<std::uint32_t> matching_nodes(const CypherExecutor& exec, const NodePattern& p) {
  if (!tested_one_by_one(exec.graph(), p)) return fused_node_candidates(exec, p);
  if (std::shared_ptr<const TypedScanRuns> runs = plain_runs(exec, p)) {
    const NodeScanContext ctx = statement_scan_context(exec);
    const std::size_t n = runs->candidates;
    if (!exec.parallel || n <= 4 * kStartsPerChunk) return matching_in_runs(exec, ctx, p, *runs, 0, n);
    std::vector<std::vector<std::uint32_t>> parts =
        parallel::run_region(n, 4 * kStartsPerChunk, [&](const parallel::Chunk& c) {
          return matching_in_runs(exec, ctx, p, *runs, c.begin, c.end);
        });
    std::vector<std::uint32_t> out;
    for (const std::vector<std::uint32_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
  }
  NodePattern labels = p;
  labels.properties.reset();
  const std::vector<std::uint32_t> candidates = fused_node_candidates(exec, labels);
  const NodeScanContext ctx = statement_scan_context(exec);
  const auto test = [&](std::size_t begin, std::size_t end) {
    const PinGuard pin = exec.graph().backend.pin_reads();
    ReachedNodeTest holds(ctx, p);
    std::vector<std::uint32_t> kept;
    for (std::size_t i = begin; i < end; ++i) {
      exec.check_deadline(static_cast<std::uint32_t>(i - begin));
      if (holds.holds(candidates[i])) kept.push_back(candidates[i]);
    }
    return kept;
  };
  if (!exec.parallel || candidates.size() <= 4 * kStartsPerChunk) return test(0, candidates.size());
  std::vector<std::vector<std::uint32_t>> parts = parallel::run_region(
      candidates.size(), 4 * kStartsPerChunk, [&](const parallel::Chunk& c) { return test(c.begin, c.end); });
  std::vector<std::uint32_t> out;
  for (const std::vector<std::uint32_t>& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A property cell read for a comparison across the hop: an integer or a float kept as it is, a
// null (a missing property too), or a value of another kind, compared from the node's read.
struct EndCell {
  enum class Kind : std::uint8_t { Null, Int, Float, Other };
  Kind kind = Kind::Null;
  union {
    std::int64_t i = 0;
    double f;
  };
};

EndCell end_cell(const Value& v) {
  EndCell c;
  if (v.is_int64()) {
    c.kind = EndCell::Kind::Int;
    c.i = v.as_int64();
  } else if (v.is_float64()) {
    c.kind = EndCell::Kind::Float;
    c.f = v.as_float64();
  } else if (!v.is_null()) {
    c.kind = EndCell::Kind::Other;
  }
  return c;
}

Value cell_value(const EndCell& c) {
  return c.kind == EndCell::Kind::Int ? Value::int64(c.i) : Value::float64(c.f);
}

// What a node's property reads as in an expression: a node without a view reads as null.
Value read_end(const DirGraph& g, AliasedPropertyReader& reader, std::uint32_t node) {
  const std::optional<NodeView> view = g.backend.node_view(node);
  return view ? reader.read(*view) : Value::null();
}

// Whether `left op right` holds, with the truth a WHERE gives it: a null on either side, or
// values with no order between them, do not pass.
bool numbers_hold(const EndCell& l, ComparisonOp op, const EndCell& r) {
  if (l.kind == EndCell::Kind::Int && r.kind == EndCell::Kind::Int) {
    switch (op) {
      case ComparisonOp::Equals: return l.i == r.i;
      case ComparisonOp::NotEquals: return l.i != r.i;
      case ComparisonOp::LessThan: return l.i < r.i;
      case ComparisonOp::LessThanEq: return l.i <= r.i;
      case ComparisonOp::GreaterThan: return l.i > r.i;
      case ComparisonOp::GreaterThanEq: return l.i >= r.i;
      case ComparisonOp::RegexMatch: break;
    }
  }
  return compare_values_by_operator(cell_value(l), op, cell_value(r)) == tovlex::Truth::True;
}

// The cell of `node` read from its type's column, when it is a plain row there with a value.
bool typed_end_cell(const NodeTypeCells& cells, std::uint32_t node, EndCell& out) {
  if (!cells.usable()) return false;
  const std::optional<std::uint32_t> row = cells.row_of(node);
  if (!row) return false;
  if (cells.kind() == TypedColumnKind::Int64) {
    out.kind = EndCell::Kind::Int;
    out.i = cells.int_at(*row);
  } else {
    out.kind = EndCell::Kind::Float;
    out.f = cells.float_at(*row);
  }
  return true;
}

// The far ends' cells of each comparison, by node, for the nodes of `far_nodes`.
std::vector<std::vector<EndCell>> far_end_cells(const CypherExecutor& exec,
                                                const std::vector<Clause::HopEndComparison>& compared,
                                                const std::vector<NodeTypeCells>& typed,
                                                const std::vector<std::uint32_t>& far_nodes, std::uint64_t slots) {
  const DirGraph& g = exec.graph();
  // The walks read the cells at scattered places, once per relationship: large pages spare
  // them most of their TLB misses.
  std::vector<std::vector<EndCell>> cells(compared.size());
  for (std::vector<EndCell>& c : cells) {
    c.reserve(static_cast<std::size_t>(slots));
    prepare_growth_for_fill(c);
    c.resize(static_cast<std::size_t>(slots));
  }
  const auto fill = [&](std::size_t begin, std::size_t end) {
    const PinGuard pin = g.backend.pin_reads();
    for (std::size_t k = 0; k < compared.size(); ++k) {
      AliasedPropertyReader reader(g, compared[k].far_property);
      for (std::size_t i = begin; i < end; ++i) {
        exec.check_deadline(static_cast<std::uint32_t>(i - begin));
        const std::uint32_t n = far_nodes[i];
        if (n >= slots) continue;
        if (!typed_end_cell(typed[k], n, cells[k][n])) cells[k][n] = end_cell(read_end(g, reader, n));
      }
    }
    return true;
  };
  if (!exec.parallel || far_nodes.size() <= 4 * kStartsPerChunk) {
    fill(0, far_nodes.size());
  } else {
    parallel::run_region(far_nodes.size(), 4 * kStartsPerChunk,
                         [&](const parallel::Chunk& c) { return fill(c.begin, c.end); });
  }
  return cells;
}

struct HopWalk {
  const CypherExecutor* exec = nullptr;
  const NodePattern* far = nullptr;
  InternedKey type;
  std::vector<tovlex::Direction> dirs;
  // The type's adjacency by source and by target, where the graph keeps one.
  std::optional<Arc<TypeAdjacency>> adjacency;
  // On a disk graph, the type's rows per direction in the order of `dirs`, where they pay.
  std::vector<std::shared_ptr<const HopAdjacency>> disk_rows;
  // The far pattern's nodes, when they were found by one scan.
  const NodeSlotSet* far_set = nullptr;
  // The comparisons across the hop a counted match passes, and with `far_set` the far ends'
  // cells of each.
  const std::vector<Clause::HopEndComparison>* compared = nullptr;
  const std::vector<std::vector<EndCell>>* far_cells = nullptr;
  // Per comparison, the start's and the far end's property read from their types' columns.
  std::vector<NodeTypeCells> start_typed;
  std::vector<NodeTypeCells> far_typed;

  const AdjacencyCsr& csr(tovlex::Direction d) const {
    return d == tovlex::Direction::Outgoing ? (*adjacency)->outgoing : (*adjacency)->incoming;
  }

  // The relationships of the type the walks from `starts` read.
  std::uint64_t reached(std::span<const std::uint32_t> starts) const {
    std::uint64_t n = 0;
    for (std::size_t k = 0; k < dirs.size(); ++k) {
      for (std::uint32_t s : starts) {
        const auto [first, second] = adjacency ? csr(dirs[k]).range_of(s) : disk_rows[k]->range_of(s);
        n += second - first;
      }
    }
    return n;
  }
  bool compact() const { return adjacency.has_value() || !disk_rows.empty(); }

  // The matches from the starts [begin, end).
  std::uint64_t count(std::span<const std::uint32_t> starts) const {
    const CypherExecutor& x = *exec;
    const DirGraph& g = x.graph();
    const NodeScanContext ctx = statement_scan_context(x);
    std::optional<ReachedNodeTest> test;
    if (far_set == nullptr) test.emplace(ctx, *far);
    const std::size_t n_compared = compared == nullptr ? 0 : compared->size();
    std::vector<AliasedPropertyReader> start_readers;
    std::vector<AliasedPropertyReader> far_readers;
    for (std::size_t k = 0; k < n_compared; ++k) {
      start_readers.emplace_back(g, (*compared)[k].start_property);
      far_readers.emplace_back(g, (*compared)[k].far_property);
    }
    std::vector<Value> start_values(n_compared);
    std::vector<EndCell> start_cells(n_compared);
    // Whether the match from the current start to `t` passes every comparison across the hop.
    const auto compared_hold = [&](std::uint32_t t) {
      for (std::size_t k = 0; k < n_compared; ++k) {
        const EndCell& l = start_cells[k];
        if (l.kind == EndCell::Kind::Null) return false;
        const ComparisonOp op = (*compared)[k].op;
        if (l.kind != EndCell::Kind::Other) {
          EndCell read;
          const EndCell* r = nullptr;
          if (far_cells != nullptr) {
            r = &(*far_cells)[k][t];
          } else if (typed_end_cell(far_typed[k], t, read)) {
            r = &read;
          }
          if (r != nullptr && r->kind == EndCell::Kind::Null) return false;
          if (r != nullptr && r->kind != EndCell::Kind::Other) {
            if (!numbers_hold(l, op, *r)) return false;
            continue;
          }
        }
        const Value r = read_end(g, far_readers[k], t);
        if (start_values[k].is_null()) start_values[k] = cell_value(l);
        if (compare_values_by_operator(start_values[k], op, r) != tovlex::Truth::True) return false;
      }
      return true;
    };
    const auto passes = [&](std::uint32_t t) {
      if (!(far_set != nullptr ? far_set->holds(t) : test->holds(t))) return false;
      return n_compared == 0 || compared_hold(t);
    };
    const bool both = dirs.size() == 2;
    std::uint64_t total = 0;
    std::uint32_t step = 0;
    PinGuard pin = g.backend.pin_reads();
    for (std::uint32_t s : starts) {
      x.check_deadline(step++);
      for (std::size_t k = 0; k < n_compared; ++k) {
        // A start read from its column is a number; its value is made only where a far end is
        // compared the general way.
        start_values[k] = Value::null();
        if (typed_end_cell(start_typed[k], s, start_cells[k])) continue;
        start_values[k] = read_end(g, start_readers[k], s);
        start_cells[k] = end_cell(start_values[k]);
      }
      for (std::size_t k = 0; k < dirs.size(); ++k) {
        const tovlex::Direction d = dirs[k];
        // A self loop is met again walking the other way; an undirected pattern matches it once.
        const bool skip_loops = both && d == tovlex::Direction::Incoming;
        if (compact()) {
          const auto [first, second] = adjacency ? csr(d).range_of(s) : disk_rows[k]->range_of(s);
          const std::uint32_t* peers = adjacency ? csr(d).peers.data() : disk_rows[k]->peers.data();
          for (std::uint32_t at = first; at < second; ++at) {
            const std::uint32_t t = peers[at];
            if (skip_loops && t == s) continue;
            if (passes(t)) ++total;
          }
          continue;
        }
        TypedEdgeCursor cursor = edges_directed_typed(g.backend, s, d, true, type);
        while (auto e = cursor.next()) {
          x.check_deadline(step++);
          if (skip_loops && e->source == e->target) continue;
          if (passes(d == tovlex::Direction::Outgoing ? e->target : e->source)) ++total;
        }
      }
    }
    return total;
  }
};

}  // namespace

std::int64_t count_filtered_hop(const CypherExecutor& exec, const Clause::FusedCountFilteredHop& c) {
  const std::vector<PatternElement>& els = c.pattern.elements;
  const NodePattern& start = *els[0].node();
  const EdgePattern& edge = *els[1].edge();
  const NodePattern far = unnamed(*els[2].node());
  const DirGraph& g = exec.graph();

  HopWalk walk;
  walk.exec = &exec;
  walk.far = &far;
  walk.type = InternedKey::from_name(*edge.connection_type);
  switch (edge.direction) {
    case Direction::Outgoing: walk.dirs = {tovlex::Direction::Outgoing}; break;
    case Direction::Incoming: walk.dirs = {tovlex::Direction::Incoming}; break;
    case Direction::Both: walk.dirs = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming}; break;
  }
  const std::vector<std::uint32_t> starts = matching_nodes(exec, unnamed(start));
  if (starts.empty()) return 0;

  // The compact adjacency is used where the graph holds it already, or where the walks read so
  // much of the type that building it costs about what it saves.
  const std::uint64_t type_edges = [&] {
    Arc<EdgeTypeCounts> counts = g.edge_type_counts();
    auto it = counts->find(*edge.connection_type);
    return it == counts->end() ? std::uint64_t{0} : it->second;
  }();
  const std::uint64_t start_type_nodes = std::max<std::uint64_t>(1, g.type_node_count(*start.node_type));
  const std::uint64_t estimated = type_edges * walk.dirs.size() * starts.size() / start_type_nodes;
  const bool pays = estimated * 8 >= type_edges;
  if (const DiskGraph* disk = g.backend.innermost().as_disk()) {
    // A disk graph's typed walk reads each relationship's endpoint record at a random place,
    // about what reading thirty of them in order costs: the rows pay from a smaller share.
    const bool rows_pay = estimated * 32 >= type_edges;
    for (tovlex::Direction d : walk.dirs) {
      std::shared_ptr<const HopAdjacency> rows = disk_hop_adjacency(exec, *disk, walk.type, d, rows_pay);
      if (!rows) break;
      walk.disk_rows.push_back(std::move(rows));
    }
    if (walk.disk_rows.size() != walk.dirs.size()) walk.disk_rows.clear();
  } else {
    walk.adjacency = built_type_adjacency(g.backend, walk.type);
    if (!walk.adjacency && pays) walk.adjacency = shared_type_adjacency(g.backend, walk.type);
  }
  const std::uint64_t reached = walk.compact() ? walk.reached(starts) : estimated;

  // A scan of the far type reads its nodes in order, a small share of what a test of a node met
  // at a random place costs: the far ends are marked once when the walks reach more nodes than
  // about a quarter of that type holds.
  // The far ends' cells of the comparisons across the hop are read with that scan.
  std::optional<NodeSlotSet> far_set;
  std::vector<std::vector<EndCell>> far_cells;
  if (!c.compared.empty()) walk.compared = &c.compared;
  for (const Clause::HopEndComparison& k : c.compared) {
    walk.start_typed.emplace_back(g, *start.node_type, k.start_property);
    walk.far_typed.emplace_back(g, *far.node_type, k.far_property);
  }
  if ((far.properties || !c.compared.empty()) && reached * 4 >= g.type_node_count(*far.node_type)) {
    const std::vector<std::uint32_t> far_nodes = matching_nodes(exec, far);
    const std::uint64_t slots = node_slot_bound(g);
    far_set = slot_set_of(far_nodes, slots);
    walk.far_set = &*far_set;
    if (!c.compared.empty()) {
      far_cells = far_end_cells(exec, c.compared, walk.far_typed, far_nodes, slots);
      walk.far_cells = &far_cells;
    }
  }

  std::uint64_t total = 0;
  if (exec.parallel && starts.size() > kStartsPerChunk) {
    const std::vector<std::uint64_t> parts =
        parallel::run_region(starts.size(), kStartsPerChunk, [&](const parallel::Chunk& chunk) {
          return walk.count(std::span<const std::uint32_t>(starts).subspan(chunk.begin, chunk.size()));
        });
    for (std::uint64_t p : parts) total += p;
  } else {
    total = walk.count(starts);
  }
  return static_cast<std::int64_t>(
      std::min<std::uint64_t>(total, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

}  // namespace tovlex::cypher
