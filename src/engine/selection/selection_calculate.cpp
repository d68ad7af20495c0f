/*
 * Evaluates an expression or a count over one level of a selection and can write the outcome back
 * as a node property. Both public calculate_expression overloads go through calc_run, which
 * parses, resolves the level, checks property names, evaluates per node, per parent group or per
 * connection group, and then either returns the results or turns them into property writes.
 * level_parent_groups supplies the grouping that aggregates and counts share. Failures of the
 * request come back as messages in the return value, while the failure of a single node or group
 * stays on its own result and lets the others go on.
 */
#include "engine/selection/selection_calculate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_debug.h"
#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_lookup_tables.h"
#include "engine/graph/storage/node_view.h"
#include "engine/mutation/property_update.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// Null stands for both an empty selection and an index past the end, so callers need one test.
// Without an index the last level is taken: with 3 levels that is index 2, and an explicit 3 gives
// null. The pointer refers into the selection and lasts only while its levels are not changed.
const SelectionLevel* calc_level_at(const CurrentSelection& selection,
                                    std::optional<std::size_t> level_index) {
  if (selection.levels.empty()) return nullptr;
  const std::size_t index = level_index.value_or(selection.levels.size() - 1);
  return index < selection.levels.size() ? &selection.levels[index] : nullptr;
}

// Gives the number to print in messages, whether or not that level exists. The empty case has to
// be split off because size() - 1 on an unsigned zero would wrap to a huge index in the text.
std::size_t calc_resolved_index(const CurrentSelection& selection,
                                std::optional<std::size_t> level_index) {
  return level_index.value_or(selection.levels.empty() ? 0 : selection.levels.size() - 1);
}

// Uses the steady clock, so a change of the system time during a run cannot distort the duration;
// the report's timestamp is taken separately.
double calc_elapsed_ms(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
      .count();
}

// A gone node and a title that is not a string both give nothing, so a caller that must tell them
// apart has to look up the node itself, as parent_titles does.
std::optional<std::string> calc_string_title(const DirGraph& graph, std::uint32_t node) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  ValueRef title = view->title_ref();
  if (title && title->is_string()) return std::string(title->as_str());
  return std::nullopt;
}

// The schema node describing `type`, when the graph keeps one.
std::optional<std::uint32_t> calc_schema_node(const DirGraph& graph, std::string_view type) {
  std::optional<NodeList> list = graph.nodes_of_type("SchemaNode");
  if (!list) return std::nullopt;
  std::optional<std::uint32_t> found;
  list->for_each([&](std::uint32_t n) {
    // Keeps the first match and skips the title lookup for the nodes after it.
    if (found) return;
    // An absent title compares unequal to any type name, so schema nodes without a string title
    // are passed over.
    if (calc_string_title(graph, n) == std::string(type)) found = n;
  });
  return found;
}

// Returns the message for the first unknown name, or nothing when all are known or when there is
// no schema to check against. Only the first node of the first non-empty group is looked at, and
// its type stands for the whole level; in a level of mixed types the other types are not checked.
std::optional<std::string> calc_check_properties(const DirGraph& graph, const SelectionLevel& level,
                                                 const std::vector<std::string>& names) {
  for (const auto* group : level.ordered_groups()) {
    if (group->second.empty()) continue;
    std::optional<NodeView> view = graph.backend.node_view(group->second.front());
    if (!view) return std::nullopt;
    const std::string type = graph.interner.resolve(view->record->node_type);
    std::optional<std::uint32_t> schema = calc_schema_node(graph, type);
    if (!schema) return std::nullopt;
    std::optional<NodeView> schema_view = graph.backend.node_view(*schema);
    if (!schema_view) return std::nullopt;
    std::vector<std::string> available;
    for (NamedValue& p : schema_view->named_properties(graph.interner)) available.push_back(p.name);
    for (const std::string& name : names) {
      // These three names are accepted for every type, whether or not the schema node lists them.
      if (name == "title" || name == "type" || name == "id") continue;
      if (std::find(available.begin(), available.end(), name) == available.end())
        return fmt::format("Property '{}' does not exist on '{}' nodes. Available properties: {}",
                           name, type, fmt::join(available, ", "));
    }
    // Ends the loop after the first non-empty group, which has decided the outcome.
    return std::nullopt;
  }
  return std::nullopt;
}

CalcStoreReport calc_report(std::string operation, std::string expression) {
  CalcStoreReport report;
  report.operation = std::move(operation);
  report.expression = std::move(expression);
  return report;
}

}  // namespace

std::vector<ParentGroup> level_parent_groups(const CurrentSelection& selection,
                                             std::optional<std::size_t> level_index) {
  std::vector<ParentGroup> out;
  const SelectionLevel* level = calc_level_at(selection, level_index);
  if (level == nullptr || level->groups.empty()) return out;
  const auto ordered = level->ordered_groups();
  // One group with a parent is enough to keep the grouping. Groups 7:[1,2] and none:[3] give two
  // pairs, the second without a parent, whereas a level holding only none:[3,4] gives the single
  // pair ([3,4], none).
  const bool any_parent =
      std::any_of(ordered.begin(), ordered.end(), [](const auto* g) { return g->first.has_value(); });
  if (!any_parent) {
    // A level whose parentless group is empty still yields one pair here, with an empty node list;
    // only a level with no groups at all yields none.
    out.emplace_back(level->all_nodes(), std::nullopt);
    return out;
  }
  for (const auto* group : ordered) out.emplace_back(group->second, group->first);
  return out;
}

std::map<std::uint32_t, std::optional<std::string>> parent_titles(
    const DirGraph& graph, const std::vector<ParentGroup>& groups) {
  std::map<std::uint32_t, std::optional<std::string>> out;
  for (const auto& [nodes, parent] : groups) {
    // A gone parent gets no entry, while an existing parent without a string title gets an entry
    // holding nothing.
    if (!parent || !graph.backend.node_view(*parent)) continue;
    out[*parent] = calc_string_title(graph, *parent);
  }
  return out;
}

namespace {

// Lets arithmetic work on numbers stored as text: "12.5" becomes the Float64 12.5, and text that
// does not parse stays a string.
Value calc_stored_value(Value v) {
  if (v.is_string())
    if (std::optional<double> number = parse_float_text(v.as_str())) return Value::float64(*number);
  return v;
}

}  // namespace

std::optional<CalcProperties> node_calc_properties(const DirGraph& graph, std::uint32_t node,
                                                   const std::vector<std::string>* only) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  CalcProperties out;
  // The restricted path looks up just the wanted names instead of materialising every property. A
  // name the node lacks is left out of the map rather than entered as null, so the evaluator sees
  // it as absent.
  if (only != nullptr) {
    for (const std::string& name : *only) {
      if (name == "id" || name == "title") continue;  // built-ins, not stored properties
      if (std::optional<Value> v = view->property(InternedKey::from_name(name)))
        out.emplace(name, calc_stored_value(std::move(*v)));
    }
    return out;
  }
  for (NamedValue& p : view->named_properties(graph.interner)) {
    if (p.value.is_string()) {
      if (std::optional<double> number = parse_float_text(p.value.as_str())) {
        out[std::move(p.name)] = Value::float64(*number);
        // The name has been moved from by now, so falling through would store a second entry under
        // a moved-from key.
        continue;
      }
    }
    out[std::move(p.name)] = std::move(p.value);
  }
  return out;
}

namespace {

// The calculation; `writable` (the same graph) only when the results are stored as `store_as`.
CalcOutcome calc_run(const DirGraph& graph, DirGraph* writable, const CurrentSelection& selection,
                     std::string_view expression, std::optional<std::size_t> level_index,
                     const std::optional<std::string>& store_as, bool aggregate_connections) {
  const auto started = std::chrono::steady_clock::now();
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  CalcOutcome outcome;
  // Moves the whole outcome out, so its result has to be returned at once; neither outcome nor the
  // results reference may be used after a call.
  auto fail = [&](std::string message) {
    outcome.failure = std::move(message);
    return std::move(outcome);
  };
  // Parsing comes first, so a malformed expression is reported even when the selection is empty
  // too.
  CalcResultOf<CalcExpr> parsed = calc_expr::parse_calculation(expression);
  if (auto* message = std::get_if<std::string>(&parsed)) return fail(std::move(*message));
  const CalcExpr& expr = std::get<CalcExpr>(parsed);
  std::vector<std::string> names = calc_expr::collect_identifiers(expr);
  // std::unique drops only adjacent duplicates, hence the sort. Afterwards each name is looked up
  // once per node, and the first unknown property reported is the alphabetically first one.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  const std::size_t index = calc_resolved_index(selection, level_index);
  const SelectionLevel* level = calc_level_at(selection, level_index);
  if (level == nullptr)
    return fail(fmt::format("Invalid level index: {}. Selection only has {} levels.", index,
                            selection.levels.size()));
  const std::uint64_t node_count = level->node_count();
  if (node_count == 0)
    return fail(fmt::format(
        "No nodes found at level {}. Make sure your filters and traversals return data.", index));
  // Skipped for connection aggregation, where the values come from a scan between parent and
  // children and not from the properties of the level's nodes.
  if (!aggregate_connections)
    if (std::optional<std::string> missing = calc_check_properties(graph, *level, names))
      return fail(std::move(*missing));

  const bool aggregate = calc_expr::contains_aggregate(expr);
  std::vector<ComputedValue>& results = outcome.results;
  // Sets either the error or the value of r, never both. An error stays with this one result, so
  // one bad node or group does not stop the rest.
  auto evaluate_group = [&](ComputedValue& r, const std::vector<CalcProperties>& objects) {
    CalcResultOf<Value> v = calc_expr::evaluate_aggregate(expr, objects);
    if (auto* message = std::get_if<std::string>(&v))
      r.error = std::move(*message);
    else
      r.value = std::move(std::get<Value>(v));
  };
  if (aggregate_connections) {
    // An empty selection was refused above, so one level is the only case without a traversal. It
    // is reported as a result carrying an error, not as a failure of the call.
    if (selection.levels.size() == 1) {
      ComputedValue r;
      r.error = "Connection aggregation requires a traversal (at least 2 selection levels)";
      results.push_back(std::move(r));
    } else {
      const std::vector<ParentGroup> groups = level_parent_groups(selection, level_index);
      const auto titles = parent_titles(graph, groups);
      for (const auto& [nodes, parent] : groups) {
        ComputedValue r;
        r.parent_index = parent;
        if (!parent) {
          r.error = "No parent node for connection aggregation";
          results.push_back(std::move(r));
          continue;
        }
        if (auto it = titles.find(*parent); it != titles.end()) r.title = it->second;
        std::vector<CalcProperties> objects;
        CalcNodeListScan connections(nodes, *parent, graph.backend, graph.interner);
        // The scan hands out one property map per step and ends with nothing; the maps are
        // gathered because an aggregate needs the whole group at once.
        while (std::optional<CalcProperties> props = connections.next())
          objects.push_back(std::move(*props));
        if (objects.empty())
          r.error = "No connections found between parent and children";
        else
          evaluate_group(r, objects);
        results.push_back(std::move(r));
      }
    }
  } else if (aggregate) {
    const std::vector<ParentGroup> groups = level_parent_groups(selection, level_index);
    const auto titles = parent_titles(graph, groups);
    for (const auto& [nodes, parent] : groups) {
      ComputedValue r;
      r.parent_index = parent;
      if (parent)
        if (auto it = titles.find(*parent); it != titles.end()) r.title = it->second;
      std::vector<CalcProperties> objects;
      objects.reserve(nodes.size());
      // Gone nodes are dropped, so an aggregate covers the nodes that remain. The group turns into
      // an error only when none is left, as for a parent with an empty group.
      for (std::uint32_t n : nodes)
        if (auto props = node_calc_properties(graph, n, &names)) objects.push_back(std::move(*props));
      if (objects.empty())
        r.error = "No valid nodes found";
      else
        evaluate_group(r, objects);
      results.push_back(std::move(r));
    }
  } else {
    // A plain expression is run through the same evaluator as a list of one object. The vector is
    // reused, with its single slot overwritten for each node.
    std::vector<CalcProperties> one(1);
    for (std::uint32_t n : level->all_nodes()) {
      ComputedValue r;
      r.node_index = n;
      std::optional<CalcProperties> props = node_calc_properties(graph, n, &names);
      if (!props) {
        r.error = "Node not found";
      } else {
        r.title = calc_string_title(graph, n);
        one[0] = std::move(*props);
        evaluate_group(r, one);
      }
      results.push_back(std::move(r));
    }
  }

  std::vector<std::string> errors;
  for (const ComputedValue& r : results) {
    if (!r.error) continue;
    // A result with the title A reads "Node 'A': Evaluation error: ...", one without a title
    // starts at "Evaluation error".
    const std::string prefix = r.title ? fmt::format("Node '{}': ", *r.title) : std::string();
    errors.push_back(fmt::format("{}Evaluation error: {}", prefix, *r.error));
  }

  // Unstored results are returned with their errors attached, so a caller has to look at each
  // result's error and not just at failure.
  if (!store_as) {
    if (results.empty())
      return fail("No results from calculation. Check that your selection contains data.");
    return outcome;
  }

  std::vector<PropertyUpdateEntry> writes;
  if (!aggregate) {
    // Holds pointers into results, which must therefore not grow or be cleared until the writes
    // are built.
    absl::flat_hash_map<std::uint32_t, const ComputedValue*> by_node;
    for (const ComputedValue& r : results)
      if (r.node_index) by_node[*r.node_index] = &r;
    // Walks the level rather than the map, because the hash map has no stable order and the writes
    // should follow the level's.
    for (std::uint32_t n : level->all_nodes()) {
      auto it = by_node.find(n);
      if (it == by_node.end() || !graph.backend.node_view(n)) continue;
      // A failed evaluation writes null, which replaces any value the node had under that name;
      // the error itself goes into the report.
      writes.emplace_back(n, it->second->error ? Value::null() : it->second->value);
    }
  } else {
    // A result without a parent has no node to be written to. An aggregate over a level with no
    // parents thus ends with no writes and fails below.
    for (const ComputedValue& r : results)
      if (r.parent_index && graph.backend.node_view(*r.parent_index))
        writes.emplace_back(*r.parent_index, r.error ? Value::null() : r.value);
  }
  if (writes.empty())
    return fail(fmt::format("No valid nodes found to store '{}'. Selection level: {}, Aggregation: {}",
                            *store_as, index, aggregate ? "true" : "false"));
  NodeOperationReport update;
  try {
    // writable is non-null here, since store_as can be set only through the overload that also
    // passes the mutable graph.
    update = update_node_properties(*writable, writes, *store_as);
  } catch (const EngineError& e) {
    return fail(e.message());
  }
  CalcStoreReport report = calc_report("process_equation", std::string(expression));
  report.nodes_processed = node_count;
  report.nodes_updated = update.nodes_updated;
  // The size has to be read before the vector is moved into the report two lines down.
  report.nodes_with_errors = errors.size();
  report.is_aggregation = aggregate;
  report.errors = std::move(errors);
  report.warnings = std::move(update.warnings);
  report.processing_time_ms = calc_elapsed_ms(started);
  report.timestamp = utc_now();
  outcome.stored = std::move(report);
  // A stored calculation answers with its report alone.
  outcome.results.clear();
  return outcome;
}

}  // namespace

CalcOutcome calculate_expression(const DirGraph& graph, const CurrentSelection& selection,
                                 std::string_view expression,
                                 std::optional<std::size_t> level_index,
                                 bool aggregate_connections) {
  // Passing no property name keeps calc_run from reaching the write, so the null writable is never
  // dereferenced.
  return calc_run(graph, nullptr, selection, expression, level_index, std::nullopt,
                  aggregate_connections);
}

CalcOutcome calculate_expression(DirGraph& graph, const CurrentSelection& selection,
                                 std::string_view expression,
                                 std::optional<std::size_t> level_index,
                                 const std::optional<std::string>& store_as,
                                 bool aggregate_connections) {
  // The same graph goes in twice: as const for reading and as the target of the write.
  return calc_run(graph, &graph, selection, expression, level_index, store_as,
                  aggregate_connections);
}

std::vector<ComputedValue> count_by_parent(const DirGraph& graph, const CurrentSelection& selection,
                                           std::optional<std::size_t> level_index) {
  // Disk records read below stay valid while this scope lives.
  PinGuard pin = graph.backend.pin_reads();
  std::vector<ComputedValue> out;
  for (const auto& [nodes, parent] : level_parent_groups(selection, level_index)) {
    ComputedValue r;
    r.parent_index = parent;
    // A parent that is gone still gets its count, only without a title; count_store tells the two
    // apart by looking the node up again.
    if (parent) r.title = calc_string_title(graph, *parent);
    r.value = Value::int64(static_cast<std::int64_t>(nodes.size()));
    out.push_back(std::move(r));
  }
  return out;
}

// Exactly one half of the returned pair is set. For groups 7:[1,2,3] and 9:[4], grouping by parent
// writes 3 onto node 7 and 1 onto node 9; without grouping, nodes 1 to 4 each receive 4.
std::pair<std::optional<CalcStoreReport>, std::optional<std::string>> count_store(
    DirGraph& graph, const CurrentSelection& selection, std::optional<std::size_t> level_index,
    bool group_by_parent, std::string_view property) {
  const auto started = std::chrono::steady_clock::now();
  std::vector<PropertyUpdateEntry> writes;
  std::vector<std::string> errors;
  std::uint64_t processed = 0;
  if (group_by_parent) {
    const std::vector<ComputedValue> counts = count_by_parent(graph, selection, level_index);
    processed = counts.size();
    for (const ComputedValue& r : counts) {
      // A group without a parent is passed over silently, though it is included in processed.
      if (!r.parent_index) continue;
      if (!graph.backend.node_view(*r.parent_index)) {
        errors.push_back(fmt::format("Parent node index {} not found in graph", *r.parent_index));
        continue;
      }
      writes.emplace_back(*r.parent_index, r.value);
    }
  } else {
    const SelectionLevel* level = calc_level_at(selection, level_index);
    if (level == nullptr)
      return {std::nullopt, fmt::format("No valid level found at index {}",
                                        calc_resolved_index(selection, level_index))};
    // The total is taken before nodes are looked up, so it includes gone ones: with 5 listed and 1
    // gone, the other 4 are each given 5 and one error is noted.
    const std::uint64_t total = level->node_count();
    processed = total;
    for (std::uint32_t n : level->all_nodes()) {
      if (!graph.backend.node_view(n)) {
        errors.push_back(fmt::format("Node index {} not found in graph", n));
        continue;
      }
      writes.emplace_back(n, Value::int64(static_cast<std::int64_t>(total)));
    }
  }
  if (writes.empty())
    return {std::nullopt, fmt::format("No valid nodes found to store '{}' count values.", property)};
  NodeOperationReport update;
  try {
    update = update_node_properties(graph, writes, property);
  } catch (const EngineError& e) {
    return {std::nullopt, fmt::format("Failed to update node properties: {}", e.message())};
  }
  // The expression text reads "count(level 2)" for an explicit index 2 and "count(current level)"
  // when none was given.
  CalcStoreReport report = calc_report(
      "count", fmt::format("count({})", level_index ? fmt::format("level {}", *level_index)
                                                    : std::string("current level")));
  report.nodes_processed = processed;
  report.nodes_updated = update.nodes_updated;
  report.nodes_with_errors = update.nodes_skipped;
  report.is_aggregation = group_by_parent;
  // Lookup errors found here come first, followed by those of the update.
  report.errors = std::move(errors);
  report.errors.insert(report.errors.end(), update.errors.begin(), update.errors.end());
  report.warnings = std::move(update.warnings);
  report.processing_time_ms = calc_elapsed_ms(started);
  report.timestamp = utc_now();
  return {std::move(report), std::nullopt};
}

}  // namespace tovlex
