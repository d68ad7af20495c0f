#include "engine/languages/cypher/executor/fused/chain_walk_count.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

// First: its inline filter test names the storage-level truth type, which the executor header
// would otherwise shadow.
#include "engine/languages/cypher/executor/relationship_reads.h"

#include "engine/graph/dir_graph/dir_graph.h"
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
#include "engine/util/parallel.h"
#include "engine/util/stack.h"

namespace tovlex::cypher {
namespace {

[[noreturn]] void chain_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Node slots up to which the per-node answers may sit in arrays (beyond, in maps).
constexpr std::uint64_t kArraySlots = std::uint64_t{1} << 24;
// The answers of a place move from a map to an array of every node slot once the map holds
// more than one answer in this many slots: a walk from a few starts meets few nodes, and an
// array would cost it more to clear than the walk itself.
constexpr std::uint64_t kSlotsPerMapAnswer = 32;
// Steps between two looks at the deadline and the cancel flag.
constexpr std::uint64_t kCheckEvery = 4096;
// Starts at least in each chunk of a parallel walk, and in all before the walk is split.
constexpr std::size_t kMinStartsPerChunk = 16;
constexpr std::size_t kMinStartsToSplit = 64;

// Remembered answers per node: 0 unknown, 1 no, 2 yes.
class NodeAnswers {
 public:
  explicit NodeAnswers(std::uint64_t bound) : bound_(bound <= kArraySlots ? bound : 0) {}
  std::uint8_t get(std::uint32_t node) const {
    if (node < array_.size()) return array_[node];
    auto it = map_.find(node);
    return it == map_.end() ? 0 : it->second;
  }
  void set(std::uint32_t node, bool yes) {
    const std::uint8_t v = yes ? 2 : 1;
    if (node < array_.size()) {
      array_[node] = v;
      return;
    }
    map_[node] = v;
    if (array_.empty() && bound_ > 0 && map_.size() * kSlotsPerMapAnswer > bound_) {
      array_.assign(bound_, 0);
      for (auto it = map_.begin(); it != map_.end();) {
        if (it->first < bound_) {
          array_[it->first] = it->second;
          map_.erase(it++);
        } else {
          ++it;
        }
      }
    }
  }

 private:
  std::uint64_t bound_ = 0;
  std::vector<std::uint8_t> array_;
  absl::flat_hash_map<std::uint32_t, std::uint8_t> map_;
};

// A node place of the chain: its pattern and the conditions that read it alone.
struct Place {
  const NodePattern* pattern = nullptr;
  std::vector<const Predicate*> checks;
  bool open = false;  // no label and no condition: every node passes
};

// One step of a hop from a node: the relationship and the node it reaches.
struct Step {
  std::uint32_t edge = 0;
  std::uint32_t far = 0;
};

// A hop as walked (directions already turned for a chain read backwards).
struct Hop {
  std::vector<tovlex::Direction> dirs;
  EdgeTypeKeys types;
  std::uint64_t min = 1;
  std::uint64_t max = 1;
  const EdgePattern* pattern = nullptr;
};

// The chain as walked: its places and hops, read from the statement once and shared read-only
// by the walks of a parallel count's chunks.
struct ChainShape {
  std::vector<Place> places;
  std::vector<Hop> hops;
};

// What a walk read of a hop: each node's steps, read once.
struct HopSteps {
  absl::flat_hash_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> spans;
  std::vector<Step> steps;
};

class ChainWalk {
 public:
  ChainWalk(CypherExecutor& exec, const MatchClause& match)
      : exec_(exec), g_(exec.graph()), match_(match), chunk_(false) {
    set_up_for_statement(matcher_, exec_, no_outer_);
    scan_ = matcher_scan_context(matcher_);
    own_shape_ = std::make_unique<ChainShape>(shape_of(match));
    shape_ = own_shape_.get();
    start_state();
  }

  // The walk of a chunk of `parent`'s starts: it reads the parent's shape and node scan context
  // and finds no starts of its own.
  ChainWalk(const ChainWalk& parent, const parallel::Chunk& chunk)
      : exec_(parent.exec_), g_(parent.g_), match_(parent.match_), chunk_(true),
        region_chunk_(&chunk), scan_(parent.scan_), shape_(parent.shape_), key_(parent.key_) {
    start_state();
  }

  std::uint64_t run() {
    PinGuard pin = g_.backend.pin_reads();
    const std::vector<std::uint32_t> starts = start_candidates();
    if (splits(starts.size())) return run_in_chunks(starts);
    return walk_starts(starts.data(), starts.data() + starts.size());
  }

  // Counts the matches per node at the end named `name` (which must be one of the chain's two).
  void count_per(const std::string& name) {
    if (shape_->places.front().pattern->variable == name) {
      key_ = Key::Start;
    } else if (shape_->places.back().pattern->variable == name) {
      key_ = Key::End;
    } else {
      chain_fail("chain count: the group variable is no end of the chain");
    }
  }

  // The nodes of the group end with a match, in the order the walk first met them, and their
  // counts.
  const std::vector<std::pair<std::uint32_t, std::uint64_t>>& groups() const { return groups_; }

 private:
  // The places and hops of `match`'s chain, read backwards when only its last node has a label.
  ChainShape shape_of(const MatchClause& match) const {
    ChainShape shape;
    const std::vector<PatternElement>& el = match.patterns.front().elements;
    std::vector<const NodePattern*> nodes;
    std::vector<const EdgePattern*> edges;
    for (const PatternElement& e : el) {
      if (const NodePattern* n = e.node()) {
        nodes.push_back(n);
      } else {
        edges.push_back(e.edge());
      }
    }
    if (nodes.size() != edges.size() + 1) chain_fail("chain count: malformed pattern");
    const bool backwards = !nodes.front()->node_type && nodes.back()->node_type;
    if (backwards) {
      std::reverse(nodes.begin(), nodes.end());
      std::reverse(edges.begin(), edges.end());
    }
    shape.places.resize(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) shape.places[i].pattern = nodes[i];
    if (match.where_clause) {
      std::vector<const Predicate*> operands;
      append_conjuncts(match.where_clause->predicate, operands);
      for (const Predicate* p : operands) {
        // A condition the node's property map holds already (the pushdown leaves it in the
        // WHERE too) is judged with the map.
        if (where_covered_by_pattern(*p, match.patterns, exec_.params())) continue;
        bool placed = false;
        for (Place& place : shape.places) {
          if (place.pattern->variable && reads_variable(*p, *place.pattern->variable)) {
            place.checks.push_back(p);
            placed = true;
            break;
          }
        }
        if (!placed) chain_fail("chain count: a condition reads no node of the chain");
      }
    }
    for (Place& place : shape.places) {
      const NodePattern& n = *place.pattern;
      place.open = place.checks.empty() && !n.node_type && n.extra_labels.empty() &&
                   !n.alt_labels && !(n.properties && !n.properties->empty());
    }
    shape.hops.resize(edges.size());
    for (std::size_t i = 0; i < edges.size(); ++i) {
      const EdgePattern& e = *edges[i];
      Hop& hop = shape.hops[i];
      Direction d = e.direction;
      if (backwards && d == Direction::Outgoing) {
        d = Direction::Incoming;
      } else if (backwards && d == Direction::Incoming) {
        d = Direction::Outgoing;
      }
      switch (d) {
        case Direction::Outgoing: hop.dirs = {tovlex::Direction::Outgoing}; break;
        case Direction::Incoming: hop.dirs = {tovlex::Direction::Incoming}; break;
        case Direction::Both:
          hop.dirs = {tovlex::Direction::Outgoing, tovlex::Direction::Incoming};
          break;
      }
      hop.types = edge_type_keys(e);
      hop.min = e.var_length ? e.var_length->min : 1;
      hop.max = e.var_length ? e.var_length->max : 1;
      hop.pattern = &e;
    }
    return shape;
  }

  // The walk's own remembered answers and steps, empty.
  void start_state() {
    const std::uint64_t bound = node_slot_bound(g_);
    answers_.reserve(shape_->places.size());
    for (std::size_t i = 0; i < shape_->places.size(); ++i) answers_.emplace_back(bound);
    hop_steps_.resize(shape_->hops.size());
    used_.reserve(64);
  }

  static bool reads_variable(const Predicate& p, const std::string& name) {
    NameSet read;
    collect_predicate_variables(p, read);
    return read.contains(name);
  }

  // The matches from the starts [first, last), in order.
  std::uint64_t walk_starts(const std::uint32_t* first, const std::uint32_t* last) {
    std::uint64_t total = 0;
    for (const std::uint32_t* at = first; at != last; ++at) {
      tick();
      const std::uint32_t s = *at;
      if (!passes(0, s)) continue;
      const std::uint64_t here = from_place(0, s);
      if (key_ == Key::Start && here > 0) add_to_group(s, here);
      total += here;
    }
    return total;
  }

  // Whether the starts are walked in chunks on the query pool: with parallel regions allowed,
  // enough starts, and nothing a chunk could not judge alike on a worker of its own (a WHERE
  // condition is judged by the general evaluation, a work budget counts the matches in the
  // order the serial walk meets them, and node reads of a graph with spatial caches stay on the
  // query thread).
  bool splits(std::size_t starts) const {
    if (!exec_.parallel || starts < kMinStartsToSplit) return false;
    if (!g_.spatial_configs.empty()) return false;
    if (exec_.budget && exec_.budget->max_work_units) return false;
    for (const Place& place : shape_->places) {
      if (!place.checks.empty()) return false;
    }
    return parallel::pool_size() >= 2;
  }

  // What a chunk of starts found.
  struct ChunkCount {
    std::uint64_t total = 0;
    std::uint64_t found = 0;
    const EdgePattern* bound_cut = nullptr;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> groups;
  };

  // The starts cut into chunks, each walked by a walk of its own (its own remembered answers
  // and steps); the counts are summed and the groups met in chunk order, which is the order
  // the serial walk meets them.
  std::uint64_t run_in_chunks(const std::vector<std::uint32_t>& starts) {
    const std::size_t chunk_len = std::max(
        kMinStartsPerChunk, (starts.size() + 2 * parallel::pool_size() - 1) / (2 * parallel::pool_size()));
    std::vector<ChunkCount> parts =
        parallel::run_region(starts.size(), chunk_len, [&](const parallel::Chunk& c) {
          ChainWalk part(*this, c);
          PinGuard pin = g_.backend.pin_reads();
          ChunkCount out;
          out.total = part.walk_starts(starts.data() + c.begin, starts.data() + c.end);
          out.found = part.found_;
          out.bound_cut = part.bound_cut_;
          out.groups = std::move(part.groups_);
          return out;
        });
    std::uint64_t total = 0;
    for (ChunkCount& part : parts) {
      total += part.total;
      found_ += part.found;
      for (const auto& [node, n] : part.groups) add_to_group(node, n);
      if (part.bound_cut != nullptr && !bound_noted_) {
        bound_noted_ = true;
        note_default_bound_cut(&exec_, *part.bound_cut);
      }
    }
    return total;
  }

  // Deadline and cancel, and the matches counted so far against the work budget: a walk of
  // more matches than the budget allows stops as soon as it has counted them.
  // A chunk's walk also gives up once another chunk has failed (its count is dropped then).
  void tick() {
    if (++ticks_ % kCheckEvery != 0) return;
    if (region_chunk_ != nullptr && region_chunk_->stopped()) throw ChunkGaveUp{};
    check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
    if (exec_.budget) charge_work_units(*exec_.budget, found_, kFusedPatternCountStage);
  }

  std::vector<std::uint32_t> start_candidates() {
    return chain_start_candidates(matcher_, *shape_->places.front().pattern);
  }

  bool passes(std::size_t at, std::uint32_t node) {
    const Place& place = shape_->places[at];
    if (place.open) return true;
    NodeAnswers& answers = answers_[at];
    const std::uint8_t known = answers.get(node);
    if (known != 0) return known == 2;
    bool yes = node_labels_hold(g_, *place.pattern, node);
    if (yes && place.pattern->properties && !place.pattern->properties->empty())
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
    answers.set(node, yes);
    return yes;
  }

  // The steps of hop `h` from `node`.
  std::pair<const Step*, const Step*> steps_of(std::size_t h, std::uint32_t node) {
    const Hop& hop = shape_->hops[h];
    HopSteps& read = hop_steps_[h];
    auto it = read.spans.find(node);
    if (it == read.spans.end()) {
      const auto first = static_cast<std::uint32_t>(read.steps.size());
      const bool one_type = hop.types.kind == EdgeTypeKeys::Kind::One;
      const bool both = hop.dirs.size() == 2;
      for (tovlex::Direction dir : hop.dirs) {
        TypedEdgeCursor cursor = edges_directed_typed(g_.backend, node, dir, one_type,
                                                      one_type ? hop.types.keys[0] : InternedKey());
        while (auto e = cursor.next()) {
          if (!hop.types.admits(e->connection_type)) continue;
          // A self loop is met again walking the other way; an undirected step crosses it once.
          if (both && dir == tovlex::Direction::Incoming && e->source == e->target) continue;
          read.steps.push_back(
              Step{e->edge, dir == tovlex::Direction::Outgoing ? e->target : e->source});
        }
      }
      it = read.spans.emplace(node, std::make_pair(first, static_cast<std::uint32_t>(read.steps.size())))
               .first;
    }
    const Step* base = read.steps.data();
    return {base + it->second.first, base + it->second.second};
  }

  bool used(std::uint32_t edge) const {
    return std::find(used_.begin(), used_.end(), edge) != used_.end();
  }

  void add_to_group(std::uint32_t node, std::uint64_t n) {
    auto [it, fresh] = group_at_.try_emplace(node, groups_.size());
    if (fresh) groups_.emplace_back(node, 0);
    groups_[it->second].second += n;
  }

  // One match ending at `node`.
  std::uint64_t reach(std::uint32_t node) {
    if (key_ == Key::End) add_to_group(node, 1);
    ++found_;
    return 1;
  }

  // The matches of the rest of the chain from `node`, bound at place `at`.
  std::uint64_t from_place(std::size_t at, std::uint32_t node) {
    if (at == shape_->hops.size()) return reach(node);
    const Hop& hop = shape_->hops[at];
    std::uint64_t total = 0;
    // A walk of no step ends where it starts.
    if (hop.min == 0 && passes(at + 1, node)) total += from_place(at + 1, node);
    if (hop.max >= 1) total += walk(at, node, 1);
    return total;
  }

  // Takes step `depth` of hop `h` from `node`. A walk goes as deep as its steps, which a long
  // range over a long chain of nodes makes many: past the thread's stack it goes on on a larger one.
  std::uint64_t walk(std::size_t h, std::uint32_t node, std::uint64_t depth) {
    return ensure_stack([&] { return walk_here(h, node, depth); });
  }

  std::uint64_t walk_here(std::size_t h, std::uint32_t node, std::uint64_t depth) {
    const Hop& hop = shape_->hops[h];
    const std::vector<Step>& steps = hop_steps_[h].steps;
    const bool ends_here = depth >= hop.min;
    const bool goes_on = depth < hop.max;
    const bool last_hop = h + 1 == shape_->hops.size();
    std::uint64_t total = 0;
    // Steps are read by index: reading a node's steps for the first time may move them.
    auto [b, e] = steps_of(h, node);
    const std::size_t first = static_cast<std::size_t>(b - steps.data());
    const std::size_t count = static_cast<std::size_t>(e - b);
    for (std::size_t k = 0; k < count; ++k) {
      tick();
      const Step s = steps[first + k];
      if (used(s.edge)) continue;
      if (ends_here && passes(h + 1, s.far)) {
        if (last_hop) {
          total += reach(s.far);
        } else {
          used_.push_back(s.edge);
          total += from_place(h + 1, s.far);
          used_.pop_back();
        }
      }
      if (goes_on) {
        used_.push_back(s.edge);
        total += walk(h, s.far, depth + 1);
        used_.pop_back();
      } else if (!bound_noted_ && walks_to_default_bound(*hop.pattern)) {
        note_if_walk_goes_on(h, s);
      }
    }
    return total;
  }

  // At the default bound of a variable-length hop: warns when the walk could take one more
  // step from the node it reached.
  void note_if_walk_goes_on(std::size_t h, Step s) {
    const Hop& hop = shape_->hops[h];
    used_.push_back(s.edge);
    auto [b, e] = steps_of(h, s.far);
    const bool goes_on = std::any_of(b, e, [&](const Step& next) { return !used(next.edge); });
    used_.pop_back();
    if (!goes_on) return;
    bound_noted_ = true;
    // A chunk's walk leaves the note to the walk it was cut from.
    if (chunk_) {
      bound_cut_ = hop.pattern;
    } else {
      note_default_bound_cut(&exec_, *hop.pattern);
    }
  }

  CypherExecutor& exec_;
  const DirGraph& g_;
  const MatchClause& match_;
  const bool chunk_;
  // In a chunk's walk: the hop whose walks went on past its default bound.
  const EdgePattern* bound_cut_ = nullptr;
  // In a chunk's walk: the chunk of the region it walks.
  const parallel::Chunk* region_chunk_ = nullptr;
  // Thrown by a chunk's walk that gives up after another chunk failed; the region reports the
  // first failure, never this one.
  struct ChunkGaveUp {};
  const NodeBindingList no_outer_;
  PatternMatcher matcher_;
  NodeScanContext scan_;
  // The walk's shape: its own, or in a chunk's walk its parent's.
  std::unique_ptr<ChainShape> own_shape_;
  const ChainShape* shape_ = nullptr;
  std::vector<NodeAnswers> answers_;
  std::vector<HopSteps> hop_steps_;
  std::vector<std::uint32_t> used_;
  std::uint64_t ticks_ = 0;
  std::uint64_t found_ = 0;
  bool bound_noted_ = false;
  enum class Key { None, Start, End };
  Key key_ = Key::None;
  absl::flat_hash_map<std::uint32_t, std::size_t> group_at_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> groups_;
};

}  // namespace

std::int64_t count_chain_walks(CypherExecutor& exec, const MatchClause& match) {
  if (match.patterns.size() != 1) chain_fail("chain count: expected one pattern");
  ChainWalk walk(exec, match);
  const std::uint64_t total = walk.run();
  if (total > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    chain_fail("count(*) overflow while executing fused pattern count");
  return static_cast<std::int64_t>(total);
}

RowSet execute_chain_walk_count(CypherExecutor& exec, const Clause::FusedMatchReturnAggregate& clause) {
  const std::vector<ReturnItem>& items = clause.return_clause.items;
  if (items.size() != 1 || clause.return_clause.having)
    chain_fail("chain count: expected count(*) alone");
  const std::int64_t total = count_chain_walks(exec, clause.match_clause);
  if (exec.budget)
    charge_work_units(*exec.budget, static_cast<std::uint64_t>(total), kFusedPatternCountStage);
  ExecutorAggregationContext ctx(exec);
  RowSet out;
  out.columns = {item_column_name(items.front())};
  ResultRow row;
  bind_aggregate_value(row, aggregate_slot(ctx, items.front()), Value::int64(total));
  out.rows.push_back(std::move(row));
  return out;
}

RowSet execute_chain_walk_group_count(CypherExecutor& exec,
                                      const Clause::FusedMatchWithAggregate& clause) {
  const std::vector<ReturnItem>& items = clause.with_clause.items;
  const auto* key = items.size() == 2 ? items[0].expression.as<Expression::Variable>() : nullptr;
  if (key == nullptr || clause.with_clause.where_clause || clause.match_clause.patterns.size() != 1)
    chain_fail("chain count: expected WITH <end node>, count(*)");
  ChainWalk walk(exec, clause.match_clause);
  walk.count_per(key->name);
  const std::uint64_t total = walk.run();
  if (exec.budget) charge_work_units(*exec.budget, total, kFusedPatternCountStage);
  ExecutorAggregationContext ctx(exec);
  const AggregateSlot slot = aggregate_slot(ctx, items[1]);
  const std::string key_column = item_column_name(items[0]);
  RowSet out;
  out.columns = {key_column, item_column_name(items[1])};
  out.rows.reserve(walk.groups().size());
  // The end node goes on as its binding alone where nothing after the WITH needs its value
  // as it was at this step: the value is built only where a later step reads it.
  const bool node_only = clause.key_node_bound && !exec.identities;
  ResultRow scratch;
  for (const auto& [node, count] : walk.groups()) {
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      chain_fail("count(*) overflow while executing fused pattern count");
    ResultRow row;
    if (!node_only) {
      scratch.bind_node(key->name, node);
      set_named_value(row.projected, key_column, exec.evaluate_expression(items[0].expression, scratch));
    }
    bind_aggregate_value(row, slot, Value::int64(static_cast<std::int64_t>(count)));
    row.bind_node(key_column, node);
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex::cypher
