/*
 * Judges the rows of a node load against what the type declares, before the load writes them. A
 * plan of the demands is built once, and a type that demands nothing returns without reading a
 * row. Each row is then seen through a NodeRowView, and pending_row_property answers for it under
 * the names the constraints use. Repeats within the input are found with sets local to the call,
 * since earlier rows are not yet stored where a graph lookup could find them.
 */
#include "engine/mutation/bulk/node_row_checks.h"

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/value_text.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex::bulk {

namespace {

using cypher::ConstraintStores;
using cypher::ConstraintViolationRecord;
using cypher::UniqueIndexKey;
using cypher::UniqueKeyEntry;

// Folds a Null into "no value", so callers have one test for both a missing cell and a Null.
std::optional<Value> present(std::optional<Value> v) {
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// What the checks look at for the type, decided once per call.
struct CheckPlan {
  // Set when the schema declares a primary key; it also turns on the search for repeated ids.
  std::optional<std::string> primary_key;
  // The required names followed by the primary key when it is not among them.
  std::vector<std::string> demanded;
  // Borrowed from the constraint stores, as are the keys below; null when the type has no declared
  // property types.
  const std::map<std::string, PropertyType>* property_types = nullptr;
  // The uniqueness constraints of the type, in the stores' order.
  std::vector<const UniqueIndexKey*> unique_keys;
  bool full = false;
};

// With null `stores` only the schema's part is filled in: the primary key and the demanded names.
CheckPlan plan_checks(const DirGraph& g, std::string_view type, const ConstraintStores* stores) {
  CheckPlan plan;
  plan.primary_key = g.schema_primary_key(type);
  if (g.schema_definition) {
    const auto& schemas = g.schema_definition->node_schemas;
    if (auto it = schemas.find(std::string(type)); it != schemas.end())
      plan.demanded = it->second.required_fields;
  }
  // Required {name} with primary key pid gives {name, pid}; required {pid, name} stays as it is,
  // so no name is looked at twice.
  if (plan.primary_key &&
      std::find(plan.demanded.begin(), plan.demanded.end(), *plan.primary_key) ==
          plan.demanded.end())
    plan.demanded.push_back(*plan.primary_key);
  bool any_unique = false;
  if (stores) {
    // An empty map counts as no constraint, which leaves the pointer null and spares the per-row
    // loop.
    if (auto it = stores->ddl_property_type_constraints.find(std::string(type));
        it != stores->ddl_property_type_constraints.end() && !it->second.empty())
      plan.property_types = &it->second;
    // Counts the indexes of every type, so `full` can be true while this type has no unique key of
    // its own; the row loop tests unique_keys separately for that.
    any_unique = !stores->unique_indexes.empty();
    for (const auto& [key, index] : stores->unique_indexes)
      if (key.first == type) plan.unique_keys.push_back(&key);
  }
  plan.full = any_unique || !plan.demanded.empty() || plan.property_types != nullptr;
  return plan;
}

ConstraintViolationRecord missing_property(std::string_view type, const std::string& property,
                                           bool is_primary_key) {
  ConstraintViolationRecord r;
  r.label = std::string(type);
  r.properties = {property};
  r.detail = cypher::violation::MissingProperty{property};
  // The kind is the only difference between the two cases: a missing primary key is reported as a
  // node key violation, another name as a not-null one.
  r.kind = is_primary_key ? ConstraintKind::NodeKey : ConstraintKind::NotNull;
  return r;
}

}  // namespace

std::optional<Value> pending_row_property(const NodeRowView& row, std::string_view property) {
  // The built-in names are answered before the frame is asked, so they win over a column of the
  // same name. With title field "name", both "title" and "name" give the row's title even if the
  // frame also has a "title" column.
  if (property == "id" || property == row.id_field) return row.id ? present(*row.id) : std::nullopt;
  if (property == "title" || property == row.title_field)
    return row.title ? present(*row.title) : std::nullopt;
  return present(row.frame.value_by_name(row.row, property));
}

Value row_title_value(const DataFrame& frame, std::size_t row,
                      std::optional<std::size_t> title_column,
                      const std::vector<Value>* title_values) {
  // A Null in the list is returned as it is; the title column is used only for rows beyond the
  // list's end.
  if (title_values && row < title_values->size()) return (*title_values)[row];
  if (title_column && *title_column < frame.column_count()) {
    if (std::optional<Value> v = DataFrame::value_at(frame.columns()[*title_column], row))
      return std::move(*v);
  }
  return Value::null();
}

// Within a row the order is repeated id, missing properties, property types, then uniqueness; a
// row that breaks several rules is reported for the first of these.
std::optional<std::string> check_node_rows(DirGraph& graph, const DataFrame& frame,
                                           std::string_view node_type, std::string_view id_field,
                                           std::size_t id_column, std::string_view title_field,
                                           std::optional<std::size_t> title_column,
                                           const std::vector<Value>* title_values) {
  const ConstraintStores* constraints = &graph.constraint_stores();
  const CheckPlan plan = plan_checks(graph, node_type, constraints);
  const bool unique_ids = plan.primary_key.has_value();
  if (!unique_ids && !plan.full) return std::nullopt;

  const std::size_t rows = frame.row_count();
  const FrameColumn& ids = frame.columns()[id_column];
  absl::flat_hash_set<Value, IndexKeyHash> seen_ids;
  if (unique_ids) seen_ids.reserve(rows);
  // One set of value tuples per constraint, holding those of the rows already passed.
  std::map<UniqueIndexKey, absl::flat_hash_set<CompositeKey, IndexKeyHash>> seen_keys;
  // A judged integer is stored as one (once per property: a Mixed column stays Mixed).
  std::set<std::string, std::less<>> kept;
  auto keep_kind = [&](const std::string& property, const Value& v) {
    if (v.is_int64() && kept.insert(property).second)
      keep_integer_for_constraint(graph, node_type, property, v);
  };

  for (std::size_t r = 0; r < rows; ++r) {
    std::optional<Value> id = DataFrame::value_at(ids, r);
    // A row without a usable id is skipped by the load, so nothing about it is checked.
    if (!id || id->is_null()) continue;

    // With ids 1, 2, 1 the third insert finds 1 present and refuses the load. Rows without an id
    // never reach this point, so they are not repeats of each other.
    if (unique_ids && !seen_ids.insert(*id).second) {
      return fmt::format(
          "duplicate primary key: node type '{}' declares a primary key but the input has more "
          "than one row with id {}. Deduplicate the input before add_nodes, or drop the "
          "primary-key declaration.",
          node_type, format_collection_value(*id, kDateTimePattern));
    }
    if (!plan.full) continue;

    const std::optional<Value> title(row_title_value(frame, r, title_column, title_values));
    // The view holds pointers to this iteration's `id` and `title` and must not outlive it.
    const NodeRowView view{frame, r, &id, &title, id_field, title_field};
    // The stored node that already has this id, if any. The conflict check below is told whether
    // there is one; the 0 passed otherwise is only a filler.
    const std::optional<std::uint32_t> target = graph.lookup_by_id(node_type, *id);

    if (!plan.demanded.empty()) {
      std::optional<Value> provisional = pending_row_property(view, "_provisional");
      // Only a Boolean true marks a stub; an integer 1 or the text "true" does not. A stub is
      // excused from the presence check alone: property types and uniqueness still apply to it.
      const bool stub = provisional && provisional->is_boolean() && provisional->as_bool();
      if (!stub) {
        for (const std::string& name : plan.demanded) {
          // "type" is passed over because the node type comes with the call, not from a column.
          if (name == "type" || pending_row_property(view, name)) continue;
          return cypher::constraint_violation_text(
              graph, missing_property(node_type, name, plan.primary_key == name));
        }
      }
    }

    if (plan.property_types) {
      for (const auto& [property, kind] : *plan.property_types) {
        std::optional<Value> v = pending_row_property(view, property);
        // An absent value breaks no type constraint; whether it may be absent was settled by the
        // presence check.
        if (!v) continue;
        if (auto bad = cypher::check_property_type_constraint(kind, node_type, property, *v))
          return cypher::constraint_violation_text(graph, *bad);
        keep_kind(property, *v);
      }
    }

    if (plan.unique_keys.empty()) continue;
    std::vector<UniqueKeyEntry> candidates;
    for (const UniqueIndexKey* key : plan.unique_keys) {
      UniqueKeyEntry entry{key->first, key->second, {}};
      // A constraint binds a row only when the row has all of its properties. For a key over (a,
      // b), a row with a = 1 and no b is no candidate, so several such rows may pass.
      bool complete = true;
      for (const std::string& p : key->second) {
        std::optional<Value> v = pending_row_property(view, p);
        if (!v) {
          complete = false;
          break;
        }
        entry.values.push_back(std::move(*v));
      }
      if (complete) candidates.push_back(std::move(entry));
    }
    if (candidates.empty()) continue;
    // Stored nodes are checked before the input's own rows, so a value that clashes with both is
    // reported against the stored node.
    if (auto conflict = cypher::check_unique_conflicts(graph, *constraints, candidates,
                                                       target.has_value(), target.value_or(0)))
      return cypher::constraint_violation_text(graph, *conflict);
    for (const UniqueKeyEntry& c : candidates)
      for (std::size_t i = 0; i < c.properties.size(); ++i) keep_kind(c.properties[i], c.values[i]);
    for (UniqueKeyEntry& c : candidates) {
      auto& seen = seen_keys[UniqueIndexKey{c.label, c.properties}];
      // The values are copied into the set, not moved, because the violation built below still
      // needs them. If rows 1 and 3 both give code 7, the insert fails at row 3.
      if (seen.insert(c.values).second) continue;
      ConstraintViolationRecord r;
      r.label = c.label;
      r.properties = c.properties;
      r.kind = cypher::uniqueness_violation_kind(graph, c.label, c.properties);
      r.detail = cypher::violation::Duplicate{std::move(c.values)};
      return cypher::constraint_violation_text(graph, r);
    }
  }
  return std::nullopt;
}

}  // namespace tovlex::bulk
