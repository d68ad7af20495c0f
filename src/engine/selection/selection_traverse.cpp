/*
 * Moves a selection along one connection type, from the nodes of a source level to the nodes they
 * are linked to. A request is checked first; then the relationships of the source nodes are found
 * either by walking from node to node or by one pass over all relationship slots, with the same
 * tests on connection properties, validity dates and target types. Nodes reached more than once
 * from the same source are kept once, by means of stamped marks. The result becomes a new level
 * grouped by source node, or replaces the parented groups of the source level.
 */
#include "engine/selection/selection_traverse.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/algorithms/algorithm_arguments.h"
#include "engine/datatypes/name_suggestion.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/error.h"

namespace tovlex {

namespace traverse_impl {

// Linear search that returns the first match or null. The pointer leads into `properties` and is
// good only as long as that list lives unchanged.
const Value* edge_property(const EdgeProperties& properties, InternedKey key) noexcept {
  for (const auto& [k, v] : properties)
    if (k == key) return &v;
  return nullptr;
}

// Whether a relationship meets every (property, condition) pair; a property it lacks passes
// only the null tests.
struct ConnectionTest {
  // The key is interned once, so testing a relationship compares keys rather than names. The
  // condition is borrowed from the ConditionMap given to the constructor, which must outlive the
  // test; traverse_selection takes it from the request, which lasts for the whole call.
  struct Entry {
    InternedKey key;
    const FilterCondition* condition;
  };
  std::vector<Entry> entries;
  // Filled once by the constructor and only read in passes(), so patterns are not compiled again
  // for every relationship.
  RegexCache regexes;

  explicit ConnectionTest(const ConditionMap& conditions) {
    compile_condition_regexes(conditions, regexes);
    entries.reserve(conditions.size());
    for (const ConditionEntry& e : conditions)
      entries.push_back({InternedKey::from_name(e.property), &e.condition});
  }

  // The first condition that fails settles the answer; with no conditions every relationship
  // passes.
  bool passes(const EdgeProperties& properties) const {
    for (const Entry& e : entries) {
      const Value* v = edge_property(properties, e.key);
      if (v == nullptr ? !condition_accepts_missing(*e.condition)
                       : !condition_matches(*v, *e.condition, regexes))
        return false;
    }
    return true;
  }
};

// Calls fn(far node, edge index, record or null) for each relationship of `type` at `node` in
// one direction. The record is handed over when the walk has it at no cost; a disk graph narrows
// its scan to the type first.
template <class Fn>
void walk_typed_edges(const GraphBackend& backend, bool disk, std::uint32_t node, Direction d,
                      InternedKey type, Fn&& fn) {
  if (disk) {
    NeighborEdgeIter it = backend.neighbor_edges(node, d, type);
    while (std::optional<std::pair<std::uint32_t, std::uint32_t>> pe = it.next())
      fn(pe->first, pe->second, static_cast<const EdgeData*>(nullptr));
    return;
  }
  // This cursor yields relationships of all types, hence the type test inside the loop, which the
  // disk branch leaves to its iterator.
  EdgeCursor cursor = backend.edges_directed(node, d);
  while (std::optional<EdgeRef> e = cursor.next()) {
    if (e->connection_type != type) continue;
    // The far node is the end opposite `node`: for a relationship 3 -> 8, the outgoing walk from 3
    // reports 8 and the incoming walk from 8 reports 3.
    fn(d == Direction::Outgoing ? e->target : e->source, e->edge, e->data);
  }
}

}  // namespace traverse_impl

// ---- TemporalFilter ----------------------------------------------------------------------------

TemporalFilter::TemporalFilter(Date start, Date end, std::vector<cypher::TemporalConfig> configs)
    : start_(start), end_(end) {
  configs_.reserve(configs.size());
  for (const cypher::TemporalConfig& c : configs)
    configs_.push_back({InternedKey::from_name(c.valid_from), InternedKey::from_name(c.valid_to)});
}

// A single date is a range whose two ends coincide, so accepts_edge needs no case of its own for
// it.
TemporalFilter TemporalFilter::at(Date date, std::vector<cypher::TemporalConfig> configs) {
  return TemporalFilter(date, date, std::move(configs));
}

TemporalFilter TemporalFilter::during(Date start, Date end,
                                      std::vector<cypher::TemporalConfig> configs) {
  return TemporalFilter(start, end, std::move(configs));
}

// The first config of which the relationship has at least one property decides, and later configs
// are not looked at. Both ends of the range are inclusive: for days 10 to 20, a start on day 20 or
// an end on day 10 is accepted, while a start on day 21 or an end on day 9 is refused. A
// relationship with none of the configured properties is accepted.
bool TemporalFilter::accepts_edge(const EdgeProperties& properties) const {
  for (const KeyedConfig& c : configs_) {
    const Value* from = traverse_impl::edge_property(properties, c.valid_from);
    const Value* to = traverse_impl::edge_property(properties, c.valid_to);
    if (from == nullptr && to == nullptr) continue;
    // A value that is not a date sets no bound on its side, yet its presence still makes this
    // config the deciding one.
    if (from != nullptr && from->is_date_time() && from->as_date() > end_) return false;
    if (to != nullptr && to->is_date_time()) return !(to->as_date() < start_);
    return true;
  }
  return true;
}

// ---- traversal ---------------------------------------------------------------------------------

std::string unknown_connection_type_message(const DirGraph& graph, std::string_view name) {
  std::string text = fmt::format("Connection type '{}' does not exist in graph", name);
  const std::string hint =
      cypher::suggest_closest_name(name, graph_algorithms::relationship_type_names(graph));
  if (!hint.empty()) text += "." + hint;
  return text;
}

// The request's level, direction and connection type are checked before the selection is touched,
// so a request refused there leaves it as it was.
void traverse_selection(const DirGraph& graph, CurrentSelection& selection,
                        const TraverseRequest& request) {
  PinGuard pin = graph.backend.pin_reads();
  if (!graph.has_connection_type(request.connection_type))
    throw EngineError::invalid_argument(unknown_connection_type_message(graph, request.connection_type));
  const std::size_t level_count = selection.levels.size();
  // Without an explicit level the last one is the source. With no levels this gives 0, which the
  // next test refuses because 0 >= 0.
  const std::uint64_t source_index =
      request.level_index ? *request.level_index : (level_count == 0 ? 0 : level_count - 1);
  if (source_index >= level_count)
    throw EngineError::invalid_argument("No valid source level found for traversal");
  if (selection.levels[source_index].groups.empty())
    throw EngineError::invalid_argument("No source nodes available for traversal");
  // Both stay true when no direction is given, so relationships are then followed both ways.
  bool outgoing = true;
  bool incoming = true;
  if (request.direction) {
    if (*request.direction == "outgoing") {
      incoming = false;
    } else if (*request.direction == "incoming") {
      outgoing = false;
    } else {
      throw EngineError::invalid_argument(fmt::format(
          "Invalid direction: {}. Must be 'incoming' or 'outgoing'", *request.direction));
    }
  }
  const InternedKey type = InternedKey::from_name(request.connection_type);

  // Only an explicit false writes back into the source level; an unset value adds a level just as
  // true does.
  const bool same_level = request.new_level.has_value() && !*request.new_level;
  const bool plain = !request.target_conditions && !request.connection_conditions &&
                     !request.sort && !request.limit && !request.temporal && !same_level;

  std::optional<traverse_impl::ConnectionTest> connection_test;
  if (request.connection_conditions) connection_test.emplace(*request.connection_conditions);
  std::vector<InternedKey> target_keys;
  if (request.target_types)
    for (const std::string& t : *request.target_types) target_keys.push_back(InternedKey::from_name(t));
  // Only the property and date tests read a relationship's record. Without them the walk never has
  // to fetch one, which matters on a disk graph, where it hands over null.
  const bool need_record = connection_test.has_value() || request.temporal.has_value();
  const GraphBackend& backend = graph.backend;
  const bool disk = backend.innermost().kind() == GraphBackend::Kind::Disk;

  // One mark per node: the work item that last reached it. Items are numbered from 1, so the
  // marks never need clearing between items.
  std::vector<std::uint32_t> marks(graph.node_bound(), 0);
  // Raised before each work item, so the initial mark of 0 never equals a stamp in use.
  std::uint32_t stamp = 0;
  std::vector<std::uint32_t> found;

  // Takes one relationship and adds its far node to `found` if it passes. The mark is set only
  // after all tests: two nodes may be joined by several relationships, and marking on a refused
  // one would hide a later one that passes.
  auto visit = [&](std::uint32_t far, std::uint32_t edge, const EdgeData* data) {
    if (need_record) {
      if (data == nullptr) data = backend.edge_record(edge);
      if (data == nullptr) return;
      if (connection_test && !connection_test->passes(data->properties)) return;
      if (request.temporal && !request.temporal->accepts_edge(data->properties)) return;
    }
    if (!target_keys.empty()) {
      std::optional<InternedKey> far_type = backend.node_type_of(far);
      TOVLEX_CHECK(far_type.has_value(), "relationship leads to a node that does not resolve");
      if (std::find(target_keys.begin(), target_keys.end(), *far_type) == target_keys.end())
        return;
    }
    // Keeps the write below in bounds for a node index past the bound read when `marks` was sized.
    if (far >= marks.size()) marks.resize(static_cast<std::size_t>(far) + 1, 0);
    if (marks[far] == stamp) return;
    marks[far] = stamp;
    found.push_back(far);
  };
  // The nodes reached from `starts`, each once.
  auto reach = [&](const std::uint32_t* starts, std::size_t count) -> std::vector<std::uint32_t>& {
    ++stamp;
    found.clear();
    for (std::size_t i = 0; i < count; ++i) {
      if (outgoing)
        traverse_impl::walk_typed_edges(backend, disk, starts[i], Direction::Outgoing, type, visit);
      if (incoming)
        traverse_impl::walk_typed_edges(backend, disk, starts[i], Direction::Incoming, type, visit);
    }
    // The buffer is shared and cleared by the next call, so callers must copy what they keep;
    // finish takes its nodes by value and store assigns a copy.
    return found;
  };
  // Runs once per group, so conditions, sort and limit apply to each group separately: a limit of
  // 3 over 10 sources can yield up to 30 nodes.
  auto finish = [&](std::vector<std::uint32_t> nodes) {
    const ConditionMap* conditions = request.target_conditions ? &*request.target_conditions : nullptr;
    const SortSpec* sort = request.sort ? &*request.sort : nullptr;
    return filter_sort_limit(graph, std::move(nodes), conditions, sort, request.limit);
  };

  TraverseOperation record{request.connection_type, request.direction,
                           plain ? std::optional<std::uint64_t>() : request.limit};
  if (same_level) {
    SelectionLevel& level = selection.levels[source_index];
    // Parents are collected first because the loop below changes the groups it would otherwise be
    // iterating over. A group without a parent is not walked and keeps its nodes.
    std::vector<std::uint32_t> parents;
    for (const auto* group : level.ordered_groups())
      if (group->first) parents.push_back(*group->first);
    for (std::uint32_t parent : parents) {
      // Copied because the group is cleared before the walk reads the start nodes. They are walked
      // as one work item, so if parent 1 holds 4 and 5, with 4 -> 7, 5 -> 7 and 5 -> 8, an
      // outgoing step leaves it with 7 and 8, the 7 only once.
      std::vector<std::uint32_t> starts = level.groups[parent];
      level.groups[parent].clear();
      level.set_group(parent, finish(reach(starts.data(), starts.size())));
    }
    // The level's earlier operations are replaced, not extended, since its nodes now come from
    // this traversal.
    level.operations.assign(1, std::move(record));
    level.written = true;
    return;
  }

  // A node listed under several parents is walked once: its group is the same each time.
  std::vector<std::uint32_t> work = selection.levels[source_index].all_nodes();
  dedup_keep_first(work);
  SelectionLevel next;
  next.groups.reserve(work.size());
  // In a plain traversal a source that reaches nothing gets no group. With conditions, sort, limit
  // or dates its group is stored even when empty, so the source remains visible as a parent.
  auto store = [&](std::uint32_t source, std::vector<std::uint32_t>& reached) {
    if (plain) {
      if (!reached.empty()) next.groups[source] = reached;
    } else {
      next.groups[source] = finish(reached);
    }
  };
  const GraphBackend::Kind kind = backend.innermost().kind();
  const bool slot_graph = kind == GraphBackend::Kind::Memory || kind == GraphBackend::Kind::Mapped;
  // The pass is chosen when the sources make up at least an eighth of the node range: with 1000
  // marks, 125 sources take it and 124 do not.
  if (slot_graph && work.size() * 8 >= marks.size()) {
    // Many sources: one pass over the relationship slots in order beats following every
    // source's incoming chain, whose links lie scattered over memory.
    const NodeGraph& slots = backend.innermost().as_stable_digraph();
    const std::optional<EdgeData>* weights = slots.edge_weights();
    const EdgeLinks* links = slots.edge_links();
    const std::size_t edge_slots = slots.edge_slot_count();
    constexpr std::uint32_t kNotSource = 0xFFFFFFFF;
    // Maps a node index to its place in `work`, so that the pass can tell in one lookup whether an
    // end of a relationship is a source.
    std::vector<std::uint32_t> position(marks.size(), kNotSource);
    for (std::size_t i = 0; i < work.size(); ++i)
      if (work[i] < position.size()) position[work[i]] = static_cast<std::uint32_t>(i);
    // (source position, far node) of every accepted step, counted, then laid out per source.
    std::vector<std::uint64_t> offsets(work.size() + 1, 0);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> steps;
    auto accept = [&](std::uint32_t from, std::uint32_t far, const EdgeData& data) {
      const std::uint32_t pos = from < position.size() ? position[from] : kNotSource;
      if (pos == kNotSource) return;
      if (!target_keys.empty()) {
        std::optional<InternedKey> far_type = backend.node_type_of(far);
        TOVLEX_CHECK(far_type.has_value(), "relationship leads to a node that does not resolve");
        if (std::find(target_keys.begin(), target_keys.end(), *far_type) == target_keys.end())
          return;
      }
      // Counts are kept one place to the right, so that the running sum below turns them into
      // start offsets.
      ++offsets[pos + 1];
      steps.emplace_back(pos, far);
    };
    for (std::size_t e = 0; e < edge_slots; ++e) {
      // An empty slot has no weight and must be skipped before its type is read.
      if (!weights[e].has_value() || weights[e]->connection_type != type) continue;
      const EdgeData& data = *weights[e];
      if (connection_test && !connection_test->passes(data.properties)) continue;
      if (request.temporal && !request.temporal->accepts_edge(data.properties)) continue;
      const std::uint32_t src = links[e].node[0];
      const std::uint32_t dst = links[e].node[1];
      // With both directions on, a relationship between two sources counts for each of them, and a
      // loop counts twice for its node; the marks drop the repeat later.
      if (outgoing) accept(src, dst, data);
      if (incoming) accept(dst, src, data);
    }
    // Counts of 2, 0 and 3 are held as [0, 2, 0, 3] and become [0, 2, 2, 5]: source 0 owns entries
    // 0 to 1, source 1 none, source 2 entries 2 to 4.
    for (std::size_t i = 0; i < work.size(); ++i) offsets[i + 1] += offsets[i];
    std::vector<std::uint32_t> far_nodes(steps.size());
    {
      // A separate copy of the start offsets moves forward as entries are placed, because
      // `offsets` is still needed to delimit the ranges. Steps are placed in the order found, so a
      // source's nodes stay in slot order.
      std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
      for (const auto& [pos, far] : steps) far_nodes[fill[pos]++] = far;
    }
    steps = {};
    for (std::size_t i = 0; i < work.size(); ++i) {
      ++stamp;
      found.clear();
      for (std::uint64_t k = offsets[i]; k < offsets[i + 1]; ++k) {
        const std::uint32_t far = far_nodes[k];
        if (far >= marks.size()) marks.resize(static_cast<std::size_t>(far) + 1, 0);
        // Several relationships may lead from one source to the same node, so repeats are removed
        // here as visit does in the other branch.
        if (marks[far] == stamp) continue;
        marks[far] = stamp;
        found.push_back(far);
      }
      store(work[i], found);
    }
  } else {
    for (std::uint32_t source : work) store(source, reach(&source, 1));
  }
  next.operations.push_back(std::move(record));
  next.written = true;
  // The new level is attached last, so an error thrown while it is being built leaves the
  // selection's levels unchanged.
  selection.levels.push_back(std::move(next));
}

}  // namespace tovlex
