/*
 * Treats a list of maps stored in one node property as a table whose rows are found by a key cell.
 * A call finds the node by type and id, takes the list into a local, changes it there and hands
 * the whole list back to write_node_property. Every refusal raised here comes before that write,
 * so a refused call leaves the property as it was. The answer is one row with the action's own
 * result and the new list length.
 */
#include "engine/languages/cypher/executor/procedures/table_procedures.h"

#include <cstdlib>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/languages/cypher/executor/procedures/admin_procedure_args.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void table_procedure_fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

// Only presence is checked, so a null passes. The reference points into `args`, which must outlive
// its use.
const Value& table_required_any(const ProcedureParams& args, std::string_view key,
                                std::string_view procedure) {
  auto it = args.find(std::string(key));
  if (it == args.end())
    table_procedure_fail(fmt::format("CALL {}: missing parameter '{}'", procedure, key));
  return it->second;
}

// Renews node references inside a parameter value before it is compared or stored. The tag test
// comes first so that values which cannot hold references skip the read pin and the cache. When
// the rebind returns nothing, the value is used as it is.
Value table_rebound(const DirGraph& graph, const Value& value) {
  if (!noderefs::may_hold_refs(value.tag())) return value;
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache)) return *fresh;
  return value;
}

// The key cell of a list element: only maps carry one.
const Value* table_key_cell(const Value& element, const std::string& key) {
  if (!element.is_map()) return nullptr;
  return element.as_map()->get(key);
}

}  // namespace

std::vector<ResultRow> execute_table_procedure(DirGraph& graph, std::string_view lowered,
                                               const ProcedureParams& args,
                                               const std::vector<YieldItem>& yield_items,
                                               const WriteContext& ctx, MutationStats& stats,
                                               FreshnessTargets& stamps) {
  // These four are read before the node lookup and before the action's own parameter, so a call
  // with several faults reports the first in this order.
  const std::string type = read_required_string(args, "type", lowered);
  const std::string property = read_required_string(args, "property", lowered);
  const std::string key = read_required_string(args, "key", lowered);
  const Value& id = table_required_any(args, "id", lowered);

  const std::optional<std::uint32_t> node = graph.lookup_by_id(type, id);
  if (!node)
    table_procedure_fail(
        fmt::format("CALL {}: no {} node with id {}", lowered, type, id.to_display_string()));

  // Stays empty when the property is missing or null, so the first upsert starts the list. Any
  // other value that is not a list is refused instead of overwritten. The read pin ends with the
  // block below, ahead of the write.
  ValueList rows;
  {
    PinGuard pin = graph.backend.pin_reads();
    std::optional<Value> current =
        graph.backend.node_property(*node, InternedKey::from_name(property));
    if (current && current->is_list()) {
      rows = current->as_list();
    } else if (current && !current->is_null()) {
      table_procedure_fail(fmt::format(
          "table procedure target '{}' holds {} \u2014 expected a list of maps", property,
          current->type_name()));
    }
  }

  std::vector<AnswerColumn> columns;
  if (lowered == "table.upsert") {
    auto found = args.find("row");
    if (found == args.end()) table_procedure_fail("CALL table.upsert: missing parameter 'row'");
    Value row = table_rebound(graph, found->second);
    if (!row.is_map())
      table_procedure_fail(
          fmt::format("CALL table.upsert: 'row' must be a map, got {}", row.type_name()));
    const Value* cell = row.as_map()->get(key);
    if (cell == nullptr)
      table_procedure_fail(
          fmt::format("CALL table.upsert: the row carries no '{}' cell to key on", key));
    const Value wanted = *cell;
    bool replaced = false;
    for (Value& element : rows) {
      const Value* have = table_key_cell(element, key);
      // Elements that are no map or lack the key cell never match and stay untouched.
      if (have == nullptr || !(*have == wanted)) continue;
      // The element is replaced whole, not merged: with key "k", row {k: 2, a: 5} turns {k: 2, b:
      // 1} into {k: 2, a: 5}. The search stops at the first match, so later elements with the same
      // key remain.
      element = row;
      replaced = true;
      break;
    }
    if (!replaced) rows.push_back(std::move(row));
    columns.emplace_back("action", Value::string(replaced ? "updated" : "inserted"));
  } else if (lowered == "table.delete") {
    auto found = args.find("value");
    if (found == args.end()) table_procedure_fail("CALL table.delete: missing parameter 'value'");
    const Value wanted = table_rebound(graph, found->second);
    const std::size_t before = rows.size();
    ValueList kept;
    kept.reserve(before);
    // Unlike the upsert this takes out every match: keys 1, 2, 2 with value 2 leave one row and
    // report 2 removed. Kept elements are moved in their old order.
    for (Value& element : rows.span_mut()) {
      const Value* have = table_key_cell(element, key);
      if (have == nullptr || !(*have == wanted)) kept.push_back(std::move(element));
    }
    rows = std::move(kept);
    columns.emplace_back("removed", Value::int64(static_cast<std::int64_t>(before - rows.size())));
  } else {
    // Reached only by a name that is neither action, and it ends the process instead of failing
    // the query.
    std::fprintf(stderr,
                 "internal error: entered unreachable code: non-table procedure routed here: %.*s\n",
                 static_cast<int>(lowered.size()), lowered.data());
    std::abort();
  }

  // Read before the list is moved into the write below. That write also runs when a delete matched
  // nothing.
  const auto length = static_cast<std::int64_t>(rows.size());
  NodeWriteCache cache;
  write_node_property(graph, ctx, *node, property, Value::list(std::move(rows)), stats, &stamps,
                      cache);
  columns.emplace_back("rows", Value::int64(length));
  std::vector<ResultRow> out;
  out.push_back(answer_row_per_column(yield_items, std::move(columns)));
  return out;
}

}  // namespace tovlex::cypher
