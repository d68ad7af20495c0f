/*
 * Reads a selection back out of the graph as node details, tables, property values, distinct
 * values or connections. The selection holds only node indices, so each method looks the nodes up
 * again through backend.node_view and decides what a node that no longer exists yields: usually
 * nothing, but a row of nulls in titles_and_properties. Group-wise methods walk the level through
 * retrieval_ordered_groups, which gives them one shared order, and name each group with
 * group_title. Limits apply per group. Methods that read many nodes hold a pin on the backend
 * until they return.
 */
#include "engine/selection/selection_retrieval.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/engine_row_keys.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/node_refs.h"

namespace tovlex {

namespace {

// Above this many nodes of one type the columns of a node table come from the type's declared
// properties instead of a walk over every node.
constexpr std::size_t kDeclaredColumnsAbove = 50;

// The groups of a level in their fixed order, as (parent, nodes) references.
std::vector<std::pair<const std::optional<std::uint32_t>&, const std::vector<std::uint32_t>&>>
retrieval_ordered_groups(const SelectionLevel& level) {
  // The pairs hold references into the level, not copies, so the result may be used only while the
  // level exists and its groups are unchanged.
  std::vector<std::pair<const std::optional<std::uint32_t>&, const std::vector<std::uint32_t>&>> out;
  for (const auto* group : level.ordered_groups()) out.emplace_back(group->first, group->second);
  return out;
}

// These two names have fixed places at the front of a node table, so they are kept out of the
// property columns to avoid appearing twice.
bool is_leading_column(std::string_view name) { return name == "title" || name == "id"; }

}  // namespace

// Gives nothing when the node no longer exists, and callers rely on that to skip stale indices.
// Type and property names are resolved through the graph's interner, so the result holds plain
// text rather than keys.
std::optional<NodeInfo> node_info_of(const DirGraph& graph, std::uint32_t node) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  NodeInfo info;
  info.node_type = graph.interner.resolve(view->record->node_type);
  info.id = view->id();
  info.title = view->title();
  for (NamedValue& p : view->named_properties(graph.interner))
    info.properties.emplace_back(std::move(p.name), std::move(p.value));
  return info;
}

// A group without a parent is "Root". A parent that is gone, has no title or has one that is not a
// string gives "Unknown", so the result alone does not tell these cases apart.
std::string group_title(const DirGraph& graph, std::optional<std::uint32_t> parent) {
  if (!parent) return "Root";
  std::optional<NodeView> view = graph.backend.node_view(*parent);
  if (!view) return "Unknown";
  ValueRef title = view->title_ref();
  if (title && title->is_string()) return std::string(title->as_str());
  return "Unknown";
}

std::vector<std::uint32_t> level_node_indices(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  return level == nullptr ? std::vector<std::uint32_t>{} : level->all_nodes();
}

// A selection nobody has worked on yields one "Root" group over the graph's nodes; otherwise there
// is one group per group of the level. The limit holds for each group: 2 over groups of 5 and 1
// live nodes gives 2 and 1 items.
std::vector<NodeGroup> collect_grouped(const DirGraph& graph, const CurrentSelection& selection,
                                       std::optional<std::uint64_t> limit) {
  PinGuard pin = graph.backend.pin_reads();
  const SelectionLevel* level = selection.current_level();
  // No limit becomes the largest 64-bit value, so the size checks below need no separate case.
  const std::uint64_t cap = limit.value_or(UINT64_MAX);
  std::vector<NodeGroup> out;
  const bool untouched = level == nullptr || (level->node_count() == 0 && !level->applied());
  // An empty level alone is not enough. If something was applied to it or the execution plan has
  // entries, the emptiness is a result and must not widen to the whole graph.
  if (untouched && selection.execution_plan.empty()) {
    NodeGroup root{"Root", std::nullopt, std::nullopt, std::nullopt, {}};
    NodeIndexIter it = graph.backend.node_indices();
    while (root.items.size() < cap) {
      std::optional<std::uint32_t> n = it.next();
      if (!n) break;
      // Only nodes that still exist become items, so a stale index does not use up the limit.
      if (std::optional<NodeInfo> info = node_info_of(graph, *n)) root.items.push_back(std::move(*info));
    }
    // An empty root is left out here, while the loop below returns its groups even when they have
    // no items.
    if (!root.items.empty()) out.push_back(std::move(root));
    return out;
  }
  if (level == nullptr) return out;
  for (const auto& [parent, nodes] : retrieval_ordered_groups(*level)) {
    NodeGroup group;
    for (std::uint32_t n : nodes) {
      if (group.items.size() >= cap) break;
      if (std::optional<NodeInfo> info = node_info_of(graph, n)) group.items.push_back(std::move(*info));
    }
    group.title = group_title(graph, parent);
    group.parent_index = parent;
    // The type and id are filled only if the parent still exists, and the id only if it is not
    // null. The parent index is set in either case.
    if (parent) {
      if (std::optional<NodeView> view = graph.backend.node_view(*parent)) {
        group.parent_type = graph.interner.resolve(view->record->node_type);
        Value id = view->id();
        if (!id.is_null()) group.parent_id = std::move(id);
      }
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Builds one table for nodes of possibly different types. It collects the views of the nodes that
// still exist, settles the columns, then fills one row per view in the order given. A node that is
// gone has no row, so row numbers need not match positions in `nodes`.
NodeRows nodes_to_result_rows(const DirGraph& graph, const std::vector<std::uint32_t>& nodes) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<std::pair<std::uint32_t, NodeView>> views;
  views.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    if (std::optional<NodeView> v = graph.backend.node_view(n)) views.emplace_back(n, *v);
  }

  std::vector<std::string> columns;
  bool one_type = !views.empty();
  // Every view is compared with the first. An empty list starts as false, so front() is not
  // reached below for it.
  for (const auto& [n, v] : views) one_type = one_type && v.record->node_type == views.front().second.record->node_type;
  const NodeTypeMetadata& metadata = *graph.node_type_metadata;
  // With 50 nodes of one type the columns are gathered from the nodes; with 51 they come from the
  // declaration. A type without metadata gives end() and also falls back to the walk.
  auto declared = one_type && views.size() > kDeclaredColumnsAbove
                      ? metadata.find(graph.interner.resolve(views.front().second.record->node_type))
                      : metadata.end();
  if (declared != metadata.end()) {
    // A declared property gets a column even if none of the listed nodes holds it.
    for (const auto& [name, kind] : declared->second)
      if (!is_leading_column(name)) columns.push_back(name);
  } else {
    std::set<std::string, std::less<>> seen;
    for (const auto& [n, v] : views) {
      for (const NamedValue& p : v.named_properties(graph.interner))
        if (!is_leading_column(p.name)) seen.insert(p.name);
    }
    columns.assign(seen.begin(), seen.end());
  }
  // Gives both ways of finding columns the same alphabetical order. The names gathered in the set
  // are sorted already; the declared ones are not assumed to be.
  std::sort(columns.begin(), columns.end());

  NodeRows out;
  // A stored `type` is a property column like any other; the node type then moves.
  out.type_column = engine_row_key("type", columns);
  out.columns = {out.type_column, "title", "id"};
  out.columns.insert(out.columns.end(), columns.begin(), columns.end());
  // One cache serves every cell of the table, so a node referenced from several cells can be
  // answered from it.
  noderefs::NodeValueCache cache;
  // An empty result from rebind_value means there is nothing to replace, and the value passes
  // through as it is.
  auto rebound = [&](Value v) {
    if (std::optional<Value> r = noderefs::rebind_value(graph, v, cache)) return std::move(*r);
    return v;
  };
  out.rows.reserve(views.size());
  for (const auto& [n, v] : views) {
    std::vector<Value> row;
    row.reserve(out.columns.size());
    // The pushes must follow the order of out.columns: type, title, id, then the properties. Two
    // property columns therefore make rows of five values.
    row.push_back(Value::string(graph.interner.resolve(v.record->node_type)));
    row.push_back(rebound(v.title()));
    row.push_back(rebound(v.id()));
    for (const std::string& c : columns) row.push_back(rebound(v.property_by_name(c).to_value()));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex

namespace tovlex {

namespace {

// Without an index the current level is meant. An index past the end gives null rather than an
// error: with three levels, 2 is the last that works and 3 gives null.
const SelectionLevel* level_at(const CurrentSelection& selection, std::optional<std::size_t> index) {
  if (!index) return selection.current_level();
  return *index < selection.levels.size() ? &selection.levels[*index] : nullptr;
}

// A null list means no restriction, whereas an empty list lets no node through. The search is
// linear and runs once per node, so its cost grows with the length of the list.
bool listed(const std::vector<std::uint32_t>* indices, std::uint32_t n) {
  return indices == nullptr || std::find(indices->begin(), indices->end(), n) != indices->end();
}

// The display text of a listed value: the collection form, a string without its quotes.
std::string listing_text(const Value& v) {
  std::string text = format_collection_value(v, "%Y-%m-%dT%H:%M:%S");
  // Strips one pair of enclosing quotes, and only from string values. The length check keeps a
  // text made of a single quote character from counting as both its opening and closing quote.
  if (v.is_string() && text.size() >= 2 && text.front() == '"' && text.back() == '"')
    text = text.substr(1, text.size() - 2);
  return text;
}

std::vector<std::pair<std::string, Value>> named_pairs(const DirGraph& graph,
                                                       const EdgeProperties& properties) {
  std::vector<std::pair<std::string, Value>> out;
  for (const auto& [key, value] : properties) {
    // A key the interner cannot resolve has no name to show, so its property is left out.
    if (const std::string* name = graph.interner.find(key)) out.emplace_back(*name, value);
  }
  return out;
}

std::vector<std::pair<std::string, Value>> node_pairs(const DirGraph& graph, const NodeView& v) {
  std::vector<std::pair<std::string, Value>> out;
  for (NamedValue& p : v.named_properties(graph.interner)) out.emplace_back(std::move(p.name), std::move(p.value));
  return out;
}

std::vector<ConnectionInfo> connections_of(const DirGraph& graph, std::uint32_t node, Direction d,
                                           bool include_node_properties) {
  std::vector<ConnectionInfo> out;
  EdgeCursor cursor = graph.backend.edges_directed(node, d);
  while (std::optional<EdgeRef> e = cursor.next()) {
    // The other end is the source for incoming edges and the target for outgoing ones. A node
    // linked to itself therefore appears as its own neighbour in both directions.
    const std::uint32_t other = d == Direction::Incoming ? e->source : e->target;
    std::optional<NodeView> view = graph.backend.node_view(other);
    // An edge whose other end no longer exists is passed over, so a node left with only such edges
    // counts as unconnected in selection_connections.
    if (!view) continue;
    ConnectionInfo info;
    info.connection_type = graph.interner.resolve(e->connection_type);
    info.other_id = view->id();
    info.other_title = view->title();
    // An edge may carry no data, in which case its property list stays empty.
    if (e->data != nullptr) info.properties = named_pairs(graph, e->data->properties);
    if (include_node_properties) info.other_properties = node_pairs(graph, *view);
    out.push_back(std::move(info));
  }
  return out;
}

// Writes into the caller's fields. The root group gets just its title and an empty index. For a
// parent that is gone the index is still recorded, under the title "Unknown", while type and id
// keep what they held.
void fill_parent(const DirGraph& graph, std::optional<std::uint32_t> parent, std::string& title,
                 std::optional<std::string>& parent_type, std::optional<Value>& parent_id,
                 std::optional<std::uint32_t>& parent_index) {
  title = group_title(graph, parent);
  parent_index = parent;
  if (!parent) return;
  if (std::optional<NodeView> view = graph.backend.node_view(*parent)) {
    parent_type = graph.interner.resolve(view->record->node_type);
    Value id = view->id();
    if (!id.is_null()) parent_id = std::move(id);
  }
}

}  // namespace

std::vector<GroupedRows> titles_and_properties(const DirGraph& graph,
                                               const CurrentSelection& selection,
                                               std::optional<std::size_t> level_index,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::uint32_t>* indices,
                                               std::optional<std::uint64_t> limit) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<GroupedRows> out;
  const SelectionLevel* level = level_at(selection, level_index);
  if (level == nullptr) return out;
  const std::uint64_t cap = limit.value_or(UINT64_MAX);
  // One reader per name is built up front and reused for every node of every group.
  std::vector<cypher::AliasedPropertyReader> readers;
  readers.reserve(names.size());
  for (const std::string& name : names) readers.emplace_back(graph, name);
  for (const auto& [parent, nodes] : retrieval_ordered_groups(*level)) {
    GroupedRows group{group_title(graph, parent), parent, {}};
    for (std::uint32_t n : nodes) {
      // Counts the rows already produced, so nodes that `indices` leaves out do not use up the
      // limit.
      if (group.rows.size() >= cap) break;
      if (!listed(indices, n)) continue;
      std::vector<Value> row;
      row.reserve(names.size());
      std::optional<NodeView> view = graph.backend.node_view(n);
      // Yields one value per requested name, in the order of `names`. A node that no longer exists
      // still gets its row, filled with nulls, so the rows stay in step with the listed nodes.
      for (cypher::AliasedPropertyReader& reader : readers)
        row.push_back(view ? reader.read(*view) : Value::null());
      group.rows.push_back(std::move(row));
    }
    out.push_back(std::move(group));
  }
  return out;
}

// Values come out in the order they are first met, and nulls are left out. For groups holding a, b
// and b, c the ungrouped form gives one "All" group with a, b, c, while the grouped form gives a,
// b and b, c.
std::vector<GroupedValues> unique_values(const DirGraph& graph, const CurrentSelection& selection,
                                         std::string_view property,
                                         std::optional<std::size_t> level_index,
                                         bool group_by_parent,
                                         const std::vector<std::uint32_t>* indices) {
  PinGuard pin = graph.backend.pin_reads();
  const SelectionLevel* level = level_at(selection, level_index);
  std::vector<GroupedValues> out;
  cypher::AliasedPropertyReader reader(graph, property);
  auto collect_into = [&](GroupedValues& group, absl::flat_hash_set<Value, ValueHashFx>& seen,
                          const std::vector<std::uint32_t>& nodes) {
    for (std::uint32_t n : nodes) {
      if (!listed(indices, n)) continue;
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      Value v = reader.read(*view);
      // The set gets a copy of the value, so the original can still be moved into the group.
      // insert reports whether the value was new, which makes the membership test and the
      // insertion one lookup.
      if (!v.is_null() && seen.insert(v).second) group.values.push_back(std::move(v));
    }
  };
  if (!group_by_parent) {
    GroupedValues all{"All", {}, std::nullopt};
    // Shared by all groups of the level, so a value met under one parent is not repeated under
    // another. The grouped branch starts a fresh set per group instead.
    absl::flat_hash_set<Value, ValueHashFx> seen;
    if (level != nullptr) {
      for (const auto& [parent, nodes] : retrieval_ordered_groups(*level)) collect_into(all, seen, nodes);
    }
    // The "All" group is returned even when there is no level, whereas the grouped form then
    // returns an empty list.
    out.push_back(std::move(all));
    return out;
  }
  if (level == nullptr) return out;
  for (const auto& [parent, nodes] : retrieval_ordered_groups(*level)) {
    GroupedValues group{group_title(graph, parent), {}, parent};
    absl::flat_hash_set<Value, ValueHashFx> seen;
    collect_into(group, seen, nodes);
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<ListingEntry> value_display_for_listing(const std::vector<GroupedValues>& groups,
                                                    std::optional<std::size_t> max_length) {
  std::vector<ListingEntry> out;
  out.reserve(groups.size());
  for (const GroupedValues& g : groups) {
    std::vector<std::string> texts;
    texts.reserve(g.values.size());
    for (const Value& v : g.values) texts.push_back(listing_text(v));
    // std::unique removes only neighbouring duplicates, so the texts must be sorted first.
    // Distinct values can still share a text, for instance when they differ only in type.
    std::sort(texts.begin(), texts.end());
    texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
    // The cut comes after duplicates are gone and keeps the first texts alphabetically. With a
    // maximum of 2, the values c, a, b, a become "a, b", and the warning reports 3 to 2.
    if (max_length && texts.size() > *max_length) {
      std::fputs(fmt::format("Warning: Truncating value list from {} to {} items for parent: {}\n",
                             texts.size(), *max_length, g.name)
                     .c_str(),
                 stdout);
      texts.resize(*max_length);
    }
    std::string joined;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i != 0) joined += ", ";
      joined += texts[i];
    }
    out.push_back({g.parent, Value::string(joined)});
  }
  return out;
}

std::vector<ConnectionGroup> selection_connections(const DirGraph& graph,
                                                   const CurrentSelection& selection,
                                                   const std::vector<std::uint32_t>* indices,
                                                   bool include_node_properties) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<std::pair<std::optional<std::uint32_t>, std::vector<std::uint32_t>>> work;
  if (indices != nullptr) {
    // Explicit indices replace the selection altogether and form a single group, which is returned
    // even if the list is empty.
    work.emplace_back(std::nullopt, *indices);
  } else if (const SelectionLevel* level = selection.current_level()) {
    for (const auto& [parent, nodes] : retrieval_ordered_groups(*level)) work.emplace_back(parent, nodes);
  }
  std::vector<ConnectionGroup> out;
  out.reserve(work.size());
  for (const auto& [parent, nodes] : work) {
    ConnectionGroup group;
    if (indices != nullptr) {
      group.title = "Direct Lookup";
    } else {
      fill_parent(graph, parent, group.title, group.parent_type, group.parent_id, group.parent_index);
    }
    for (std::uint32_t n : nodes) {
      std::optional<NodeView> view = graph.backend.node_view(n);
      if (!view) continue;
      NodeConnections item;
      ValueRef title = view->title_ref();
      item.title = title && title->is_string() ? std::string(title->as_str()) : "Unknown";
      item.node_type = graph.interner.resolve(view->record->node_type);
      item.id = view->id();
      item.incoming = connections_of(graph, n, Direction::Incoming, include_node_properties);
      item.outgoing = connections_of(graph, n, Direction::Outgoing, include_node_properties);
      // A node with no connections in either direction is left out, but its group is still
      // returned, possibly without items.
      if (item.incoming.empty() && item.outgoing.empty()) continue;
      group.items.push_back(std::move(item));
    }
    out.push_back(std::move(group));
  }
  return out;
}

std::vector<std::string> to_df_columns(const DirGraph& graph,
                                       const std::vector<std::uint32_t>& nodes,
                                       const std::vector<std::string>& fixed_columns) {
  PinGuard pin = graph.backend.pin_reads();
  // Only the keys are gathered here (a column store hands out a row's keys without its cells),
  // so the scan stays cheap next to the frame it feeds; names are resolved once per key.
  absl::flat_hash_set<InternedKey, InternedKeyHash> keys;
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (!view) continue;
    // A node keeps its properties either as a row of a column store or inline in its record, and
    // one selection may mix the two. A node with neither adds no keys.
    if (view->store != nullptr) {
      for (InternedKey k : view->store->row_keys(view->row)) keys.insert(k);
    } else if (const InlineProps* inline_props = view->record->inline_props()) {
      for (const auto& [k, v] : *inline_props) keys.insert(k);
    }
  }
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (InternedKey k : keys) {
    const std::string* name = graph.interner.find(k);
    if (name == nullptr) continue;
    // Columns the caller already has are dropped here, so that they do not occur twice in the
    // frame.
    if (std::find(fixed_columns.begin(), fixed_columns.end(), *name) != fixed_columns.end()) continue;
    names.push_back(*name);
  }
  // A hash set has no dependable order, so sorting is what makes the column order repeatable.
  std::sort(names.begin(), names.end());
  return names;
}

// Rebinds a single value the way nodes_to_result_rows treats its cells, with a cache that lasts
// for this call only. If there is nothing to rebind, the caller gets a copy of the input.
Value resolve_value_noderefs(const DirGraph& graph, const Value& value) {
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> rebound = noderefs::rebind_value(graph, value, cache)) return std::move(*rebound);
  return value;
}

}  // namespace tovlex
