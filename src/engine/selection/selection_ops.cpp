/*
 * Rewrites the groups of a selection's current level by filtering, ordering and cutting the node
 * indices they hold. Most operations fetch the level through current_or_throw and hand a per-group
 * callback to rewrite_groups, which builds the new groups and marks the level as written.
 * Filtering callbacks usually end in filter_sort_limit, so one call can filter, sort and cut in
 * that order. The level's operations list is extended only after the groups have been rewritten,
 * since starts_from_graph must first see the level as the previous step left it. Selecting by
 * label and the temporal filter bypass rewrite_groups and treat an untouched or empty result
 * differently.
 */
#include "engine/selection/selection_ops.h"

#include <algorithm>
#include <compare>
#include <deque>
#include <fmt/format.h>

#include "engine/selection/condition_eval.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// The reference points into the selection itself, so it must not be kept across a change to the
// selection's levels.
SelectionLevel& current_or_throw(CurrentSelection& selection) {
  SelectionLevel* level = selection.current_level();
  if (level == nullptr) throw EngineError::invalid_argument(kNoActiveSelectionLevel);
  return *level;
}

// A level the chain has not touched yet stands for every node of the graph.
bool starts_from_graph(const SelectionLevel& level) {
  return level.groups.empty() && !level.applied();
}

// Runs `per_group` over every group of the level and stores the non-empty results under the
// same parent (a fresh map); an untouched level is first filled from `whole_graph`.
template <class PerGroup, class WholeGraph>
void rewrite_groups(SelectionLevel& level, PerGroup&& per_group, WholeGraph&& whole_graph) {
  // The new groups are built apart and moved in at the end, so an exception from a callback leaves
  // the level's groups as they were.
  SelectionLevel::Groups next;
  if (starts_from_graph(level)) {
    // whole_graph runs only on this branch, so a level that already has groups never pays for
    // listing the graph.
    std::vector<std::uint32_t> nodes = per_group(whole_graph());
    if (!nodes.empty()) next.emplace(std::nullopt, std::move(nodes));
  } else {
    next.reserve(level.groups.size());
    for (const auto& [parent, nodes] : level.groups) {
      // The callbacks used here take their vector by value, so they may edit it freely while the
      // old group stays intact.
      std::vector<std::uint32_t> kept = per_group(nodes);
      if (!kept.empty()) next.emplace(parent, std::move(kept));
    }
  }
  level.groups = std::move(next);
  // Set even when no group survived. That keeps an emptied level distinct from an untouched one,
  // which the next step would fill from the graph again.
  level.written = true;
}

// A node with its sort keys read once up front, so that comparisons during a sort do not go back
// to the graph. The keys stand in the order of the SortSpec pairs, which sorts_before relies on
// when it uses one index for both.
struct KeyedNode {
  std::uint32_t node;
  std::vector<std::optional<Value>> keys;
};

std::vector<KeyedNode> keyed_nodes(const DirGraph& graph, const std::vector<std::uint32_t>& nodes,
                                   const SortSpec& spec) {
  std::vector<std::string> names;
  names.reserve(spec.size());
  for (const auto& [name, ascending] : spec) names.push_back(name);
  std::vector<PropertyRow> rows = node_property_rows(graph, nodes, names);
  std::vector<KeyedNode> out;
  out.reserve(rows.size());
  // The node index comes from the row rather than from the position in `nodes`, so index and keys
  // cannot drift apart.
  for (PropertyRow& r : rows) out.push_back({r.node, std::move(r.values)});
  return out;
}

// Query order with a missing value read as null; each pair ascending or descending.
bool sorts_before(const KeyedNode& a, const KeyedNode& b, const SortSpec& spec) {
  // Static, so that the references below can bind to it for a missing key without building a null
  // on each comparison.
  static const Value kNull = Value::null();
  for (std::size_t i = 0; i < spec.size(); ++i) {
    const Value& x = a.keys[i] ? *a.keys[i] : kNull;
    const Value& y = b.keys[i] ? *b.keys[i] : kNull;
    std::weak_ordering o = compare_values_for_order(x, y);
    // A tie on this key leaves the decision to the next one. With keys (30, 1) and (30, 2), the
    // first ascending and the second descending, the 30s tie and the node with 2 comes first.
    if (o == 0) continue;
    return spec[i].second ? o < 0 : o > 0;
  }
  // Equal on every key means neither node comes before the other. The standard sorting algorithms
  // need this strictness, and stable_sort then keeps the incoming order of such nodes.
  return false;
}

std::vector<std::uint32_t> nodes_of(std::vector<KeyedNode>& keyed) {
  std::vector<std::uint32_t> out;
  out.reserve(keyed.size());
  for (const KeyedNode& k : keyed) out.push_back(k.node);
  return out;
}

// A node that is gone has no connections (its slot's links are not its own any more).
bool has_any_edge(const DirGraph& graph, std::uint32_t node, Direction d) {
  if (!graph.backend.node_view(node)) return false;
  EdgeCursor cursor = graph.backend.edges_directed(node, d);
  // One step of the cursor answers the question, however many edges the node has.
  return cursor.next().has_value();
}

// Stops at the first match. It does not check that the node still exists;
// selection_where_connected does that before calling.
bool has_edge_of_type(const DirGraph& graph, std::uint32_t node, Direction d, InternedKey type) {
  EdgeCursor cursor = graph.backend.edges_directed(node, d);
  while (std::optional<EdgeRef> e = cursor.next()) {
    if (e->connection_type == type) return true;
  }
  return false;
}

}  // namespace

std::vector<std::uint32_t> live_node_indices(const DirGraph& graph) {
  std::vector<std::uint32_t> out;
  NodeIndexIter it = graph.backend.node_indices();
  while (std::optional<std::uint32_t> n = it.next()) out.push_back(*n);
  // The graph's own skills and recipes are not among the nodes a selection starts from.
  drop_internal_nodes(graph, out);
  return out;
}

std::vector<std::uint32_t> sort_nodes_by_spec(const DirGraph& graph,
                                              std::vector<std::uint32_t> nodes,
                                              const SortSpec& spec) {
  // Fewer than two nodes, or no keys to sort by, means the order cannot change, so no property is
  // read.
  if (nodes.size() < 2 || spec.empty()) return nodes;
  std::vector<KeyedNode> keyed = keyed_nodes(graph, nodes, spec);
  std::stable_sort(keyed.begin(), keyed.end(),
                   [&](const KeyedNode& a, const KeyedNode& b) { return sorts_before(a, b, spec); });
  return nodes_of(keyed);
}

// The steps run in a fixed order: conditions, sort, limit. The limit therefore counts only nodes
// that passed the conditions, and after a sort it keeps the leading ones.
std::vector<std::uint32_t> filter_sort_limit(const DirGraph& graph,
                                             std::vector<std::uint32_t> nodes,
                                             const ConditionMap* conditions, const SortSpec* sort,
                                             std::optional<std::uint64_t> limit) {
  if (conditions != nullptr) nodes = evaluate_conditions(graph, std::move(nodes), *conditions);
  if (sort != nullptr) {
    if (limit && *limit < nodes.size()) {
      // Must come before the partition: with a limit of 0, `kth - 1` would point before the first
      // element.
      if (*limit == 0) return {};
      std::vector<KeyedNode> keyed = keyed_nodes(graph, nodes, *sort);
      auto before = [&](const KeyedNode& a, const KeyedNode& b) { return sorts_before(a, b, *sort); };
      const auto kth = keyed.begin() + static_cast<std::ptrdiff_t>(*limit);
      // Places the element that belongs at position limit - 1 and moves everything that sorts
      // before it to its left. With a limit of 3 over 10 nodes, positions 0 to 2 then hold the
      // leading three in no particular order; the other seven are erased and only three are
      // sorted.
      std::nth_element(keyed.begin(), kth - 1, keyed.end(), before);
      keyed.erase(kth, keyed.end());
      std::stable_sort(keyed.begin(), keyed.end(), before);
      return nodes_of(keyed);
    }
    nodes = sort_nodes_by_spec(graph, std::move(nodes), *sort);
  }
  // Cuts only when no sort was given. With a sort, a limit below the count has already returned
  // above.
  if (limit && *limit < nodes.size()) nodes.resize(static_cast<std::size_t>(*limit));
  return nodes;
}

void selection_sort(const DirGraph& graph, CurrentSelection& selection, const SortSpec& spec) {
  SelectionLevel& level = current_or_throw(selection);
  // The guard lives until the method returns, so it spans both the listing of the graph and the
  // property reads of every group.
  PinGuard pin = graph.backend.pin_reads();
  rewrite_groups(
      level, [&](std::vector<std::uint32_t> nodes) { return sort_nodes_by_spec(graph, std::move(nodes), spec); },
      [&] { return live_node_indices(graph); });
  level.operations.push_back(SortOperation{spec});
}

// Cuts each group on its own: n = 2 over groups of 5 and 1 nodes leaves 2 and 1, and n = 0 leaves
// no groups. No entry is added to the operations, so the written flag is the only mark of the
// step.
void selection_limit(const DirGraph& graph, CurrentSelection& selection, std::uint64_t n) {
  SelectionLevel& level = current_or_throw(selection);
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        if (n < nodes.size()) nodes.resize(static_cast<std::size_t>(n));
        return nodes;
      },
      [&] { return live_node_indices(graph); });
}

void selection_offset(const DirGraph& graph, CurrentSelection& selection, std::uint64_t n) {
  SelectionLevel& level = current_or_throw(selection);
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        // Handles skipping the whole group before any iterator arithmetic, which would otherwise
        // run past the end. With n = 2, the group [7, 8, 9] becomes [9], while a group of two
        // nodes is dropped.
        if (n >= nodes.size()) return std::vector<std::uint32_t>{};
        nodes.erase(nodes.begin(), nodes.begin() + static_cast<std::ptrdiff_t>(n));
        return nodes;
      },
      [&] { return live_node_indices(graph); });
}

void selection_select(const DirGraph& graph, CurrentSelection& selection, std::string_view label,
                      const SortSpec* sort, std::optional<std::uint64_t> limit) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  // The candidates come from the label lookup and not from the level, so this step does not narrow
  // what the level already holds.
  std::vector<std::uint32_t> nodes =
      filter_sort_limit(graph, graph.nodes_with_label(label), nullptr, sort, limit);
  // With nothing found, neither the groups nor the written flag change, yet the operation below is
  // still recorded.
  if (!nodes.empty()) {
    level.set_group(std::nullopt, std::move(nodes));
    level.written = true;
  }
  level.operations.push_back(
      CustomOperation{fmt::format("select(:{}, include_secondary=True)", label)});
}

namespace {

// A where() whose one condition is "type" equal to a text reads a stored `type` property where
// a node holds one; select() (`node_type_selector`) names the node type whatever is stored.
void where_conditions(const DirGraph& graph, CurrentSelection& selection, ConditionMap conditions,
                      const SortSpec* sort, std::optional<std::uint64_t> limit,
                      bool node_type_selector) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  // True when the single condition can be answered from node types alone. For where() this also
  // requires that no `type` property is stored, because a stored one would take part in the
  // comparison.
  const bool by_type_alone = conditions.size() == 1 && conditions.front().property == "type" &&
                             conditions.front().condition.kind == FilterCondition::Kind::Equals &&
                             conditions.front().condition.operand.is_string() &&
                             (node_type_selector || !type_property_stored(graph));
  // Only selection_of_type passes node_type_selector, and it builds exactly one Equals condition
  // with a text operand, so front() and as_str() hold here.
  if (node_type_selector && !starts_from_graph(level)) {
    const InternedKey type = InternedKey::from_name(conditions.front().condition.operand.as_str());
    rewrite_groups(
        level,
        [&](std::vector<std::uint32_t> nodes) {
          // A node for which node_type_of gives no type compares unequal to `type` and is removed
          // too.
          std::erase_if(nodes, [&](std::uint32_t n) { return graph.backend.node_type_of(n) != type; });
          return filter_sort_limit(graph, std::move(nodes), nullptr, sort, limit);
        },
        [&] { return live_node_indices(graph); });
    // The conditions are moved only now, after their operand has been read to build the type key.
    level.operations.push_back(FilterOperation{std::move(conditions)});
    return;
  }
  if (by_type_alone && starts_from_graph(level)) {
    // The first step of a chain that selects a type: the type index lists the nodes.
    std::optional<NodeList> list = graph.nodes_of_type(conditions.front().condition.operand.as_str());
    // Without a list for the type no group is added, but the level is still marked as written
    // below, so a later filter finds an empty level rather than the whole graph.
    if (list) {
      std::vector<std::uint32_t> nodes;
      nodes.reserve(list->size());
      list->for_each([&](std::uint32_t n) { nodes.push_back(n); });
      nodes = filter_sort_limit(graph, std::move(nodes), nullptr, sort, limit);
      if (!nodes.empty()) level.groups.emplace(std::nullopt, std::move(nodes));
    }
    level.written = true;
    level.operations.push_back(FilterOperation{std::move(conditions)});
    return;
  }
  // The general path evaluates the conditions node by node. The callback borrows `conditions` and
  // may run once per group, so they can be moved into the operations only after the rewrite.
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        return filter_sort_limit(graph, std::move(nodes), &conditions, sort, limit);
      },
      [&] { return live_node_indices(graph); });
  level.operations.push_back(FilterOperation{std::move(conditions)});
  if (sort != nullptr) level.operations.push_back(SortOperation{*sort});
}

}  // namespace

void selection_where(const DirGraph& graph, CurrentSelection& selection, ConditionMap conditions,
                     const SortSpec* sort, std::optional<std::uint64_t> limit) {
  where_conditions(graph, selection, std::move(conditions), sort, limit, false);
}

void selection_of_type(const DirGraph& graph, CurrentSelection& selection,
                       std::string_view node_type, const SortSpec* sort,
                       std::optional<std::uint64_t> limit) {
  ConditionMap by_type;
  by_type.push_back({"type", FilterCondition::compare(FilterCondition::Kind::Equals,
                                                      Value::string(std::string(node_type)))});
  where_conditions(graph, selection, std::move(by_type), sort, limit, true);
}

void selection_where_any(const DirGraph& graph, CurrentSelection& selection,
                         const std::vector<ConditionMap>& sets, const SortSpec* sort,
                         std::optional<std::uint64_t> limit) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  RegexCache cache;
  // The regexes of all sets are compiled into one cache before the first scanner is built from it.
  // The cache is declared ahead of the scanners and so outlives them.
  for (const ConditionMap& set : sets) compile_condition_regexes(set, cache);
  std::vector<ConditionScanner> scanners;
  scanners.reserve(sets.size());
  for (const ConditionMap& set : sets) scanners.emplace_back(graph, set, cache);
  // A node passes as soon as one set matches. With no sets at all nothing passes, and the level
  // ends up empty.
  auto any_set = [&](std::uint32_t n) {
    for (ConditionScanner& s : scanners)
      if (s.matches(n)) return true;
    return false;
  };
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        std::erase_if(nodes, [&](std::uint32_t n) { return !any_set(n); });
        return filter_sort_limit(graph, std::move(nodes), nullptr, sort, limit);
      },
      [&] { return live_node_indices(graph); });
  level.operations.push_back(CustomOperation{"filter_any"});
  if (sort != nullptr) level.operations.push_back(SortOperation{*sort});
}

void selection_where_orphans(const DirGraph& graph, CurrentSelection& selection, bool include,
                             const SortSpec* sort, std::optional<std::uint64_t> limit) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        // Erases where the two flags agree: with include true a connected node goes and an
        // unconnected one stays, with include false the reverse. A node that no longer exists
        // counts as unconnected.
        std::erase_if(nodes, [&](std::uint32_t n) {
          const bool connected = has_any_edge(graph, n, Direction::Outgoing) ||
                                 has_any_edge(graph, n, Direction::Incoming);
          return connected == include;
        });
        return filter_sort_limit(graph, std::move(nodes), nullptr, sort, limit);
      },
      [&] { return live_node_indices(graph); });
  level.operations.push_back(
      CustomOperation{fmt::format("filter_orphans(include={})", include ? "true" : "false")});
  if (sort != nullptr) level.operations.push_back(SortOperation{*sort});
}

void selection_where_connected(const DirGraph& graph, CurrentSelection& selection,
                               std::string_view connection_type, ConnectionDirection direction) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  const InternedKey type = InternedKey::from_name(connection_type);
  auto passes = [&](std::uint32_t n) {
    // Checked once here for both directions, since has_edge_of_type walks the edges without
    // looking at the node.
    if (!graph.backend.node_view(n)) return false;
    switch (direction) {
      case ConnectionDirection::Outgoing: return has_edge_of_type(graph, n, Direction::Outgoing, type);
      case ConnectionDirection::Incoming: return has_edge_of_type(graph, n, Direction::Incoming, type);
      case ConnectionDirection::Either: break;
    }
    return has_edge_of_type(graph, n, Direction::Outgoing, type) ||
           has_edge_of_type(graph, n, Direction::Incoming, type);
  };
  rewrite_groups(
      level,
      [&](std::vector<std::uint32_t> nodes) {
        std::erase_if(nodes, [&](std::uint32_t n) { return !passes(n); });
        return nodes;
      },
      [&] { return live_node_indices(graph); });
  level.operations.push_back(CustomOperation{fmt::format("has_connection({})", connection_type)});
}

void selection_temporal_filter(const DirGraph& graph, CurrentSelection& selection,
                               const cypher::TemporalConfig& config,
                               const cypher::TemporalContext& context) {
  SelectionLevel& level = current_or_throw(selection);
  PinGuard pin = graph.backend.pin_reads();
  // Edits the groups in place and does not go through rewrite_groups. A level without groups is
  // therefore left alone rather than filled from the graph, and neither the written flag nor the
  // operations change.
  for (auto& [parent, nodes] : level.groups) {
    std::erase_if(nodes, [&](std::uint32_t n) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) return true;
      // The reader hands out pointers: keep what it read alive (and in place) until the test is
      // done.
      std::deque<ValueRef> held;
      // Each value read is appended to `held` and a pointer to it is returned. Appending to a
      // deque leaves earlier elements where they are, whereas a growing vector could move them and
      // break pointers already handed out.
      auto property = [&](const std::string& name) -> const Value* {
        held.push_back(view->property_by_name(name));
        return held.back().get();
      };
      return !cypher::select_temporal(property, config, context);
    });
  }
}

std::optional<std::string> current_level_node_type(const DirGraph& graph,
                                                   const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  if (level == nullptr) return std::nullopt;
  for (const auto& [parent, nodes] : level->groups) {
    if (nodes.empty()) continue;
    std::optional<InternedKey> type = graph.backend.node_type_of(nodes.front());
    // The search ends at the first non-empty group. If its first node has no type the answer is
    // none, and later groups are not tried.
    if (!type) return std::nullopt;
    return graph.interner.resolve(*type);
  }
  return std::nullopt;
}

}  // namespace tovlex
