/*
 * Reads nodes out of the graph into owned records and tables. node_info_of copies one node;
 * collect_grouped calls it for the members of each group and group_title for the heading.
 * nodes_to_result_rows works on node views instead: it resolves them first, settles the column
 * list, then fills the rows in that column order. Both bulk functions take a read pin as their
 * first step and hold it until they return.
 */
#include "engine/core/selection_retrieval.h"

#include <algorithm>
#include <set>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"

namespace tovlex {

namespace {

// Above this many nodes of one type the columns of a node table come from the type's declared
// properties instead of a walk over every node.
constexpr std::size_t kDeclaredColumnsAbove = 50;

// The table puts these three columns first itself, so a property of the same name is left out of
// the property columns; otherwise the name would appear twice.
bool is_leading_column(std::string_view name) {
  return name == "type" || name == "title" || name == "id";
}

}  // namespace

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

std::string group_title(const DirGraph& graph, std::optional<std::uint32_t> parent) {
  if (!parent) return "Root";
  std::optional<NodeView> view = graph.backend.node_view(*parent);
  if (!view) return "Unknown";
  ValueRef title = view->title_ref();
  // A title of another type is not converted: an integer title 7 gives "Unknown".
  if (title && title->is_string()) return std::string(title->as_str());
  return "Unknown";
}

std::vector<std::uint32_t> level_node_indices(const CurrentSelection& selection) {
  const SelectionLevel* level = selection.current_level();
  return level == nullptr ? std::vector<std::uint32_t>{} : level->all_nodes();
}

std::vector<NodeGroup> collect_grouped(const DirGraph& graph, const CurrentSelection& selection,
                                       std::optional<std::uint64_t> limit) {
  PinGuard pin = graph.backend.pin_reads();
  const SelectionLevel* level = selection.current_level();
  // Without a limit the cap is the largest count, so one comparison serves both cases.
  const std::uint64_t cap = limit.value_or(UINT64_MAX);
  std::vector<NodeGroup> out;
  // A level that is empty because an applied step matched nothing is not untouched, so it does not
  // turn into the whole graph.
  const bool untouched = level == nullptr || (level->node_count() == 0 && !level->applied());
  if (untouched && selection.execution_plan.empty()) {
    NodeGroup root{"Root", std::nullopt, std::nullopt, std::nullopt, {}};
    NodeIndexIter it = graph.backend.node_indices();
    // The cap counts records, not indices, so nodes that do not resolve use up none of it. With a
    // limit of 0 the loop never runs and no group is returned.
    while (root.items.size() < cap) {
      std::optional<std::uint32_t> n = it.next();
      if (!n) break;
      if (std::optional<NodeInfo> info = node_info_of(graph, *n)) root.items.push_back(std::move(*info));
    }
    if (!root.items.empty()) out.push_back(std::move(root));
    return out;
  }
  if (level == nullptr) return out;
  for (const auto& [parent, nodes] : level->groups) {
    NodeGroup group;
    for (std::uint32_t n : nodes) {
      // The cap holds per group: with a limit of 2, groups of 5 and 1 nodes give 2 and 1 records.
      // Unlike the whole-graph case, a group left without records is still returned.
      if (group.items.size() >= cap) break;
      if (std::optional<NodeInfo> info = node_info_of(graph, n)) group.items.push_back(std::move(*info));
    }
    group.title = group_title(graph, parent);
    // Set even when the parent does not resolve, which tells such a group, titled "Unknown", from
    // the root.
    group.parent_index = parent;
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

NodeRows nodes_to_result_rows(const DirGraph& graph, const std::vector<std::uint32_t>& nodes) {
  PinGuard pin = graph.backend.pin_reads();
  std::vector<std::pair<std::uint32_t, NodeView>> views;
  views.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    if (std::optional<NodeView> v = graph.backend.node_view(n)) views.emplace_back(n, *v);
  }

  std::vector<std::string> columns;
  bool one_type = !views.empty();
  for (const auto& [n, v] : views) one_type = one_type && v.record->node_type == views.front().second.record->node_type;
  const NodeTypeMetadata& metadata = *graph.node_type_metadata;
  // Counts the nodes that resolved, not the indices passed in: 60 indices of which 12 fail leave
  // 48 views and take the walk. A type without metadata also yields end() and takes the walk.
  auto declared = one_type && views.size() > kDeclaredColumnsAbove
                      ? metadata.find(graph.interner.resolve(views.front().second.record->node_type))
                      : metadata.end();
  if (declared != metadata.end()) {
    // A property stored on a node but not declared for its type gets no column on this path.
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
  // The walk's names come out of an ordered set already; the declared names need this to give the
  // same order.
  std::sort(columns.begin(), columns.end());

  NodeRows out;
  out.columns = {"type", "title", "id"};
  out.columns.insert(out.columns.end(), columns.begin(), columns.end());
  noderefs::NodeValueCache cache;
  // Keeps the value as it is when there is nothing to rebind. The cache is shared by all cells of
  // the table.
  auto rebound = [&](Value v) {
    if (std::optional<Value> r = noderefs::rebind_value(graph, v, cache)) return std::move(*r);
    return v;
  };
  out.rows.reserve(views.size());
  for (const auto& [n, v] : views) {
    std::vector<Value> row;
    row.reserve(out.columns.size());
    row.push_back(Value::string(graph.interner.resolve(v.record->node_type)));
    row.push_back(rebound(v.title()));
    row.push_back(rebound(v.id()));
    for (const std::string& c : columns) row.push_back(rebound(v.property_by_name(c).to_value()));
    out.rows.push_back(std::move(row));
  }
  return out;
}

}  // namespace tovlex
