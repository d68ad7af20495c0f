#include "engine/languages/cypher/executor/schema/constraint_snapshot.h"

#include <optional>
#include <tuple>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex::cypher {

namespace {

// A property as the scan reads it: the name after the type's id and title aliases and its key
// (computed, never interned: the scan leaves the graph as it is).
struct SnapshotProperty {
  std::string declared;
  std::string resolved;
  InternedKey key;
};

struct SnapshotTypePlan {
  std::vector<std::pair<std::vector<std::string>, std::vector<SnapshotProperty>>> keys;
  std::vector<SnapshotProperty> required;
  std::vector<std::pair<SnapshotProperty, PropertyType>> typed;
};

SnapshotProperty snapshot_property(const DirGraph& g, std::string_view type,
                                   std::string_view property) {
  std::string resolved(g.resolve_property_alias(type, property));
  const InternedKey key = InternedKey::from_name(resolved);
  return {std::string(property), std::move(resolved), key};
}

}  // namespace

ConstraintSpecMap constraint_spec_of(const DirGraph& g, const NameSet* types) {
  const ConstraintStores& stores = g.constraint_stores();
  auto wanted = [&](std::string_view type) { return !types || types->contains(type); };
  ConstraintSpecMap out;
  for (const auto& [key, index] : stores.unique_indexes)
    if (wanted(key.first)) out[key.first].key_lists.push_back(key.second);
  auto add_id_key = [&](const std::string& type) {
    if (schema_primary_key(g, type) == std::optional<std::string>("id"))
      out[type].key_lists.push_back({"id"});
  };
  if (types) {
    for (const std::string& type : *types) add_id_key(type);
  } else if (g.schema_definition) {
    for (const auto& [type, definition] : g.schema_definition->node_schemas) add_id_key(type);
  }
  for (const auto& [type, property] : stores.ddl_not_null_constraints)
    if (wanted(type)) out[type].required.push_back(property);
  for (const auto& [type, props] : stores.ddl_property_type_constraints) {
    if (!wanted(type)) continue;
    for (const auto& [property, declared] : props)
      out[type].property_types.emplace_back(property, declared);
  }
  return out;
}

ViolationSnapshot scan_constraint_snapshot(const DirGraph& g, const ConstraintSpecMap& spec,
                                           const NameSet* connection_types) {
  ViolationSnapshot out;
  PinGuard pin = g.backend.pin_reads();

  if (!spec.empty()) {
    // Each type's plan by its key, so a node costs one lookup.
    absl::flat_hash_map<std::uint64_t, std::pair<const std::string*, SnapshotTypePlan>> plans;
    for (const auto& [type, s] : spec) {
      SnapshotTypePlan plan;
      for (const std::vector<std::string>& list : s.key_lists) {
        std::vector<SnapshotProperty> props;
        for (const std::string& p : list) props.push_back(snapshot_property(g, type, p));
        plan.keys.emplace_back(list, std::move(props));
      }
      for (const std::string& p : s.required)
        if (p != "type") plan.required.push_back(snapshot_property(g, type, p));
      for (const auto& [p, kind] : s.property_types)
        plan.typed.emplace_back(snapshot_property(g, type, p), kind);
      plans.emplace(InternedKey::from_name(type).value,
                    std::pair<const std::string*, SnapshotTypePlan>(&type, std::move(plan)));
    }
    const InternedKey provisional = InternedKey::from_name("_provisional");
    std::map<DuplicateKey, KeyHolders> groups;
    NodeIndexIter nodes = g.backend.node_indices();
    while (std::optional<std::uint32_t> n = nodes.next()) {
      const std::optional<InternedKey> type_key = g.backend.node_type_of(*n);
      if (!type_key) continue;
      auto found = plans.find(type_key->value);
      if (found == plans.end()) continue;
      const std::string& type = *found->second.first;
      const SnapshotTypePlan& plan = found->second.second;
      for (const auto& [names, props] : plan.keys) {
        DuplicateKey dk{type, names, {}};
        bool complete = true;
        for (const SnapshotProperty& p : props) {
          std::optional<Value> v = node_value_for(g, *n, p.resolved, p.key);
          if (!v || v->is_null()) {
            complete = false;
            break;
          }
          dk.values.push_back(std::move(*v));
        }
        if (!complete) continue;
        KeyHolders& h = groups[std::move(dk)];
        if (h.nodes.insert(*n).second) ++h.count;
      }
      std::optional<Value> mark = g.backend.node_property(*n, provisional);
      const bool is_provisional = mark && mark->is_boolean() && mark->as_bool();
      auto violation = [&](const SnapshotProperty& p, ViolationKind kind,
                           std::optional<Value> value) {
        PropertyViolation pv;
        pv.type_name = type;
        pv.property = p.declared;
        pv.element = *n;
        pv.value = value ? std::move(*value) : Value();
        pv.kind = kind;
        out.property_violations.push_back(std::move(pv));
      };
      if (!is_provisional) {
        for (const SnapshotProperty& p : plan.required) {
          std::optional<Value> v = node_value_for(g, *n, p.resolved, p.key);
          if (!v || v->is_null()) violation(p, {true, {}}, std::move(v));
        }
      }
      for (const auto& [p, kind] : plan.typed) {
        std::optional<Value> v = node_value_for(g, *n, p.resolved, p.key);
        if (v && !v->is_null() && !value_satisfies_property_type(kind, *v))
          violation(p, {false, kind}, std::move(v));
      }
    }
    for (auto& [dk, h] : groups)
      if (h.count >= 2) out.duplicate_keys.emplace(dk, std::move(h));
  }

  // Relationships against their connection type's constraints.
  const ConstraintStores& stores = g.constraint_stores();
  if (stores.rel_ddl_not_null_constraints.empty() &&
      stores.rel_ddl_property_type_constraints.empty())
    return out;
  struct SnapshotRelPlan {
    const std::string* type = nullptr;
    std::vector<std::pair<std::string, InternedKey>> required;
    std::vector<std::tuple<std::string, InternedKey, PropertyType>> typed;
  };
  absl::flat_hash_map<std::uint64_t, SnapshotRelPlan> rel_plans;
  auto rel_plan = [&](const std::string& type) -> SnapshotRelPlan* {
    if (connection_types && !connection_types->contains(type)) return nullptr;
    SnapshotRelPlan& plan = rel_plans[InternedKey::from_name(type).value];
    plan.type = &type;
    return &plan;
  };
  for (const auto& [type, property] : stores.rel_ddl_not_null_constraints)
    if (SnapshotRelPlan* plan = rel_plan(type))
      plan->required.emplace_back(property, InternedKey::from_name(property));
  for (const auto& [type, props] : stores.rel_ddl_property_type_constraints)
    if (SnapshotRelPlan* plan = rel_plan(type))
      for (const auto& [property, kind] : props)
        plan->typed.emplace_back(property, InternedKey::from_name(property), kind);
  if (rel_plans.empty()) return out;

  const std::uint64_t bound = g.backend.edge_index_bound();
  for (std::uint64_t i = 0; i < bound; ++i) {
    const auto e = static_cast<std::uint32_t>(i);
    if (!g.backend.edge_endpoints(e)) continue;
    const EdgeData* record = g.backend.edge_record(e);
    if (record == nullptr) continue;
    auto found = rel_plans.find(record->connection_type.value);
    if (found == rel_plans.end()) continue;
    const SnapshotRelPlan& plan = found->second;
    auto value_of = [&](InternedKey key) -> const Value* {
      for (const KeyValue& kv : record->properties)
        if (kv.first == key) return &kv.second;
      return nullptr;
    };
    auto violation = [&](const std::string& property, ViolationKind kind, const Value* v) {
      PropertyViolation pv;
      pv.type_name = *plan.type;
      pv.property = property;
      pv.element = e;
      pv.entity = ViolationEntity::Relationship;
      pv.value = v ? *v : Value();
      pv.kind = kind;
      out.property_violations.push_back(std::move(pv));
    };
    for (const auto& [property, key] : plan.required) {
      const Value* v = value_of(key);
      if (!v || v->is_null()) violation(property, {true, {}}, v);
    }
    for (const auto& [property, key, kind] : plan.typed) {
      const Value* v = value_of(key);
      if (v && !v->is_null() && !value_satisfies_property_type(kind, *v))
        violation(property, {false, kind}, v);
    }
  }
  return out;
}

ViolationSnapshot build_constraint_snapshot(const DirGraph& g) {
  return scan_constraint_snapshot(g, constraint_spec_of(g));
}

}  // namespace tovlex::cypher
