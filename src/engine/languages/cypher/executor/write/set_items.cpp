// The SET items: property assignments (nested paths included), labels, whole maps, and the
// freshness stamps of auto-timestamped types.
#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/graph/storage/disk/disk_graph.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/graph/storage/column_cell_writes.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/languages/cypher/executor/write/locked_schema.h"
#include "engine/graph/schema/property_shape_text.h"
#include "engine/languages/cypher/executor/write/property_removal.h"
#include "engine/languages/cypher/executor/write/remove_clause.h"
#include "engine/languages/cypher/executor/write/set_clause.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail_set(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

constexpr std::string_view kNodeIdImmutable = "Cannot SET node id \u2014 it is immutable";

bool node_type_stamps(const DirGraph& graph, const std::string& type) {
  if (!graph.schema_definition) return false;
  const auto& schemas = graph.schema_definition->node_schemas;
  auto it = schemas.find(type);
  return it != schemas.end() && it->second.auto_timestamp.value_or(false);
}

bool connection_type_stamps(const DirGraph& graph, const std::string& type) {
  if (!graph.schema_definition) return false;
  const auto& schemas = graph.schema_definition->connection_schemas;
  auto it = schemas.find(type);
  return it != schemas.end() && it->second.auto_timestamp.value_or(false);
}

// Graph-bound parts of a value (nodes, relationships, paths, also nested) re-targeted to the
// graph being written.
void rebind_for_storage(const DirGraph& graph, Value& value) {
  if (!value.is_node() && !value.is_relationship() && !value.is_path() && !value.is_list() &&
      !value.is_map())
    return;
  PinGuard pin = graph.backend.pin_reads();
  noderefs::NodeValueCache cache;
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache))
    value = std::move(*fresh);
}

// A disk graph applies its pending property writes to its columns at once, so that later items
// and rows read what earlier ones wrote.
void apply_disk_writes_after_set(DirGraph& graph) {
  GraphBackend& inner = graph.backend.innermost_mut();
  if (inner.kind() == GraphBackend::Kind::Disk)
    std::get<std::unique_ptr<DiskGraph>>(inner.variant())->apply_pending_writes();
}

// Puts a value into a relationship's property list: Null removes every pair of the key,
// anything else replaces the first pair of the key or is appended.
void put_edge_property(EdgeData& data, InternedKey key, Value value) {
  if (value.is_null()) {
    EdgeProperties& props = data.properties;
    props.erase(std::remove_if(props.begin(), props.end(),
                               [&](const KeyValue& kv) { return kv.first == key; }),
                props.end());
    return;
  }
  for (KeyValue& kv : data.properties) {
    if (kv.first == key) {
      kv.second = std::move(value);
      return;
    }
  }
  data.properties.emplace_back(key, std::move(value));
}

// Moves the node's equality and range entries of one field from `old_value` to its current
// value. Composite indexes follow the node's current tuple.
void reindex_field(DirGraph& graph, const std::string& type, std::uint32_t node,
                   std::string_view field, const std::optional<Value>& old_value) {
  if (!type_has_indexes(graph, type)) return;
  if (old_value) {
    unindex_node_property(graph, type, node, field, *old_value);
  } else {
    reindex_node_composites(graph, type, node, field);
  }
  const std::string resolved(graph.resolve_property_alias(type, field));
  std::optional<Value> current = node_field_value(graph, type, resolved, node);
  if (!current) return;
  for (const std::string& name : index_names_for_property(graph, type, resolved))
    index_property_value(graph, TypePropKey{type, name}, *current, node);
}

std::string set_path_text(const std::string& base, const SetPathKey& key) {
  if (const auto* name = std::get_if<std::string>(&key)) return fmt::format("{}.{}", base, *name);
  return fmt::format("{}[{}]", base, std::get<std::int64_t>(key));
}

// One SET call: the rows, the items, and what the call wrote of auto-timestamped types.
class SetRun {
 public:
  SetRun(DirGraph& graph, WriteContext& ctx, MutationStats& stats)
      : graph_(graph), ctx_(ctx), stats_(stats) {}

  void apply_row(const std::vector<SetItem>& items, const ResultRow& row) {
    for (const SetItem& item : items) {
      bool applied = true;
      if (const auto* property = std::get_if<SetItem::Property>(&item.kind)) {
        applied = apply_property(row, property->variable, property->property, property->path,
                                 [&] { return evaluate(property->expression, row); });
      } else if (const auto* label = std::get_if<SetItem::Label>(&item.kind)) {
        apply_label(row, *label);
      } else {
        applied = apply_map(row, std::get<SetItem::Map>(item.kind));
      }
      if (applied) apply_disk_writes_after_set(graph_);
    }
  }

  // The freshness stamps of everything this call wrote of auto-timestamped types.
  void finish() { apply_freshness_stamps(graph_, stamps_); }

  FreshnessTargets& stamps() { return stamps_; }

 private:
  Value evaluate(const Expression& expr, const ResultRow& row) {
    if (const auto* lit = expr.as<Expression::Literal>()) return lit->value;
    // A fresh evaluation context each time: earlier items may have changed the graph.
    std::unique_ptr<CypherExecutor> exec = make_statement_executor(graph_, ctx_, false);
    return evaluate_write_expression(*exec, expr, row);
  }

  // One property assignment; false when the variable named nothing to write (skipped).
  bool apply_property(const ResultRow& row, const std::string& variable,
                      const std::string& property, const std::vector<SetPathStep>& path,
                      const std::function<Value()>& value_of) {
    const EdgeBinding* edge = row.node_binding(variable) ? nullptr : row.edge_binding(variable);
    if (edge != nullptr) {
      if (!path.empty())
        fail_set(fmt::format(
            "Nested SET paths are supported on node properties only; '{}' is a relationship",
            variable));
      write_relationship_property(*edge, property, value_of());
      return true;
    }
    std::optional<std::uint32_t> node;
    try {
      node = resolve_write_node_variable(graph_, row, variable, "SET");
    } catch (const EngineError&) {
      // The identity is refused whatever the variable holds.
      if (property == "id") fail_set(std::string(kNodeIdImmutable));
      throw;
    }
    if (!node) {
      if (property == "id") fail_set(std::string(kNodeIdImmutable));
      return false;
    }
    Value value = value_of();
    if (!path.empty()) {
      std::vector<SetPathKey> keys = evaluate_path(path, row);
      std::optional<Value> current;
      {
        PinGuard pin = graph_.backend.pin_reads();
        current = graph_.backend.node_property(*node, InternedKey::from_name(property));
      }
      value = set_nested_value(property, current.value_or(Value::null()), keys, 0, std::move(value));
    }
    write_node_property(graph_, ctx_, *node, property, std::move(value), stats_, &stamps_, cache_);
    return true;
  }

  std::vector<SetPathKey> evaluate_path(const std::vector<SetPathStep>& path, const ResultRow& row) {
    std::vector<SetPathKey> keys;
    keys.reserve(path.size());
    for (const SetPathStep& step : path) {
      if (const auto* field = std::get_if<SetPathStep::Field>(&step.kind)) {
        keys.emplace_back(field->name);
        continue;
      }
      const Value index = evaluate(std::get<SetPathStep::Index>(step.kind).index, row);
      if (!index.is_int64())
        fail_set(fmt::format("SET path index must be an integer, got {}", index.type_name()));
      keys.emplace_back(index.as_int64());
    }
    return keys;
  }

  void write_relationship_property(const EdgeBinding& binding, const std::string& property,
                                   Value value) {
    check_edge_write_scope(graph_, ctx_.write_scope(), binding);
    rebind_for_storage(graph_, value);
    if (!value_nesting_fits(value)) fail_set(too_deep_value_message(property));
    if (std::optional<std::string> type =
            constrained_connection_type_of_edge(graph_, ctx_, binding.edge))
      check_relationship_property_constraints(graph_, ctx_, *type, property, value);
    const InternedKey key = graph_.interner.intern(property);
    EdgeData* data = graph_.backend.edge_weight_mut(binding.edge);
    if (data == nullptr) return;
    const std::string* type = graph_.interner.find(data->connection_type);
    put_edge_property(*data, key, std::move(value));
    text_index_delta_for_relationship_property(graph_, binding.edge, property);
    ++stats_.properties_set;
    if (property != "updated_at" && type != nullptr && connection_type_stamps(graph_, *type))
      stamps_.edges.insert(binding.edge);
  }

  void apply_label(const ResultRow& row, const SetItem::Label& item) {
    std::optional<std::uint32_t> node =
        resolve_write_node_variable(graph_, row, item.variable, "SET");
    if (!node) return;
    if (const WriteScope* scope = ctx_.write_scope())
      write_scope_check(scope, node_type_name(graph_, *node));
    const std::string label = label_of_item(item.label, item.label_param, ctx_.parameters(), "SET");
    const InternedKey key = graph_.interner.intern(label);
    if (!graph_.add_node_label(*node, key)) return;
    ++stats_.properties_set;
    std::string type = node_type_name(graph_, *node);
    if (node_type_stamps(graph_, type)) stamps_.nodes.insert_or_assign(*node, std::move(type));
  }

  bool apply_map(const ResultRow& row, const SetItem::Map& item) {
    const Value map = evaluate(item.expression, row);
    if (!map.is_map())
      fail_set(fmt::format("SET {} {} expects a map expression", item.variable,
                       item.replace ? "=" : "+="));
    std::optional<std::uint32_t> node = row.node_binding(item.variable);
    const EdgeBinding* edge = node ? nullptr : row.edge_binding(item.variable);
    if (!node && edge == nullptr) {
      node = resolve_projected_node(graph_, row, item.variable);
      if (!node) {
        if (variable_unbound_or_null(row, item.variable)) return false;
        fail_set(fmt::format("Variable '{}' is not bound in SET", item.variable));
      }
    }
    const PropMap& entries = *map.as_map();
    const std::vector<ResultRow> one_row{row};
    // On a type whose title is another property, a map's `title` is that property's value: it
    // agrees with the property the map also gives (and is left out), or, in a replacing map
    // without it, is the title the node is made with; a different value is refused.
    std::optional<std::string> title_field;
    if (node) {
      if (const NodeWriteCache::TypeInfo* info = cache_.type_of(graph_, *node);
          info != nullptr && info->aliases.title_field() != nullptr) {
        title_field = *info->aliases.title_field();
        const Value* title = entries.get("title");
        const Value* field = entries.get(*title_field);
        if (title != nullptr && field != nullptr && !title->is_null() && !(*title == *field))
          fail_set(second_title_refusal(item.replace ? "SET =" : "SET +=", info->name,
                                        *title_field));
      }
    }
    const bool title_as_field =
        title_field && entries.contains("title") && !entries.contains(*title_field);

    if (item.replace) {
      std::vector<std::string> existing =
          node ? node_property_names(*node) : edge_property_names(edge->edge);
      // The title is the title field's value: it goes under that field's name.
      if (title_field) {
        std::erase(existing, std::string("title"));
        if (std::find(existing.begin(), existing.end(), *title_field) == existing.end())
          existing.push_back(*title_field);
      }
      // The title goes unless the map names it or it follows a name the map gives, so that a
      // map with a name alone titles the node by that name, as CREATE does.
      const bool title_follows =
          node && entries.contains("name") && title_follows_name(graph_, *node);
      std::vector<RemoveItem> removals;
      for (std::string& name : existing) {
        if (entries.contains(name) || (name == "title" && title_follows)) continue;
        removals.push_back(RemoveItem{RemoveItem::Property{item.variable, std::move(name)}});
      }
      if (!removals.empty()) apply_remove_items(graph_, removals, one_row, ctx_, stats_);
    }

    // Every entry goes through the property assignment, in the map's name order; the nested
    // call stamps what it wrote at its own end.
    SetRun nested(graph_, ctx_, stats_);
    for (const PropEntry& entry : entries) {
      std::string name = entry.name;
      if (title_field && name == "title") {
        if (!(title_as_field && item.replace)) {
          // Given beside the field: the field writes it. Alone in `+=`: refused as SET a.title.
          if (entries.contains(*title_field)) continue;
        } else {
          name = *title_field;
        }
      }
      nested.apply_property(one_row.front(), item.variable, name, {}, [&] { return entry.value; });
    }
    nested.finish();
    return true;
  }

  // The names of a node's stored properties, and "title" for a non-null title.
  std::vector<std::string> node_property_names(std::uint32_t node) {
    std::vector<std::string> names;
    bool has_title = false;
    {
      PinGuard pin = graph_.backend.pin_reads();
      std::optional<NodeView> view = graph_.backend.node_view(node);
      if (!view) return names;
      for (NamedValue& nv : view->named_properties(graph_.interner)) {
        // The identity is not a stored property and is never removed.
        if (nv.name == "id") continue;
        names.push_back(std::move(nv.name));
      }
      has_title = !view->title().is_null();
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    if (has_title && std::find(names.begin(), names.end(), "title") == names.end())
      names.emplace_back("title");
    return names;
  }

  std::vector<std::string> edge_property_names(std::uint32_t edge) {
    std::vector<std::string> names;
    PinGuard pin = graph_.backend.pin_reads();
    const EdgeData* data = graph_.backend.edge_record(edge);
    if (data == nullptr) return names;
    for (const auto& [key, value] : data->properties) {
      const std::string* name = graph_.interner.find(key);
      if (name != nullptr && std::find(names.begin(), names.end(), *name) == names.end())
        names.push_back(*name);
    }
    return names;
  }

  DirGraph& graph_;
  WriteContext& ctx_;
  MutationStats& stats_;
  FreshnessTargets stamps_;
  NodeWriteCache cache_;
};

}  // namespace

Value set_nested_value(const std::string& path_text, const Value& current,
                       const std::vector<SetPathKey>& keys, std::size_t position, Value value) {
  if (position >= keys.size()) return value;
  const SetPathKey& key = keys[position];
  if (const auto* name = std::get_if<std::string>(&key)) {
    if (!current.is_null() && !current.is_map())
      fail_set(fmt::format("{}: expected a map for '.{}', found {}", path_text, *name,
                       current.type_name()));
    Arc<PropMap> map = current.is_map() ? current.as_map() : PropMap::empty_shared();
    const Value* child = map ? map->get(*name) : nullptr;
    Value replaced = set_nested_value(set_path_text(path_text, key), child ? *child : Value::null(),
                                      keys, position + 1, std::move(value));
    PropMap::insert(map, *name, std::move(replaced));
    return Value::map(std::move(map));
  }
  const std::int64_t written = std::get<std::int64_t>(key);
  if (!current.is_list())
    fail_set(fmt::format("{}: expected a list to index into, found {}", path_text, current.type_name()));
  const ValueList& list = current.as_list();
  const auto length = static_cast<std::int64_t>(list.size());
  const std::int64_t index = written < 0 ? written + length : written;
  if (index < 0 || index >= length)
    fail_set(fmt::format("{}[{}]: index out of bounds (list has {} entries)", path_text, written,
                     list.size()));
  ValueList out = list;
  const auto at = static_cast<std::size_t>(index);
  out[at] = set_nested_value(set_path_text(path_text, key), list[at], keys, position + 1,
                             std::move(value));
  return Value::list(std::move(out));
}

namespace {

// A property a node type's column store has no column for yet gets its column from the type
// registry's name for it when there is one, not from the first value written: the name records
// what the type's nodes held, and a column started from one odd value would misrepresent it.
void prepare_registered_column(DirGraph& graph, std::string_view type, std::string_view property,
                               InternedKey key, const Value& value) {
  if (value.is_null()) return;
  const auto known = graph.node_type_metadata->find(std::string(type));
  if (known == graph.node_type_metadata->end()) return;
  const auto name = known->second.find(std::string(property));
  if (name == known->second.end()) return;
  const std::optional<std::string_view> kind = declared_column_type(name->second);
  if (!kind || *kind == column_type_name_for(value)) return;
  const InternedKey type_key = InternedKey::from_name(type);
  const Arc<ColumnStore>* existing = graph.backend.column_store_for_type(type_key);
  // Mapped stores keep their own typed cells; only heap stores start columns here.
  if (existing == nullptr || !*existing || (*existing)->mapped || (*existing)->key_map->slot_of(key))
    return;
  Arc<ColumnStore>* store = graph.backend.column_store_for_type_mut(type_key);
  if (store == nullptr || !*store) return;
  store->make_mut().add_column(key, *kind);
}

}  // namespace

const NodeWriteCache::TypeInfo* NodeWriteCache::type_of(const DirGraph& graph, std::uint32_t node) {
  std::optional<InternedKey> key;
  {
    PinGuard pin = graph.backend.pin_reads();
    key = graph.backend.node_type_of(node);
  }
  if (!key) return nullptr;
  auto found = types_.find(key->as_u64());
  if (found != types_.end()) return &found->second;
  TypeInfo info;
  // An unknown key is a broken invariant; resolve throws the internal error for it.
  info.name = graph.interner.resolve(*key);
  info.aliases = type_field_aliases(graph, info.name);
  info.indexed = type_has_indexes(graph, info.name);
  info.stamps = node_type_stamps(graph, info.name);
  return &types_.emplace(key->as_u64(), std::move(info)).first->second;
}

void write_node_property(DirGraph& graph, const WriteContext& ctx, std::uint32_t node,
                         std::string_view property, Value value, MutationStats& stats,
                         FreshnessTargets* stamps, NodeWriteCache& cache) {
  const NodeWriteCache::TypeInfo* info = cache.type_of(graph, node);
  if (info == nullptr) return;
  const std::string& type = info->name;
  const TypeFieldAliases& aliases = info->aliases;
  if (property == "id" || (aliases.id_alias && property == *aliases.id_alias))
    fail_set(fmt::format("{} ('{}' is the id field of node type '{}', so it names the identity)",
                     kNodeIdImmutable, property, type));
  write_scope_check(ctx.write_scope(), type);
  rebind_for_storage(graph, value);
  // Measured as stored (after rebinding, with any nested SET path applied): a value the file
  // encoding refuses would make every later save of the graph fail.
  if (!value_nesting_fits(value)) fail_set(too_deep_value_message(property));
  if (graph.schema_locked) validate_locked_property(graph, type, property, value);
  if (!value.is_null() && !graph.property_shapes.empty()) {
    std::string shape_key = type;
    shape_key += '\x1F';
    shape_key += property;
    if (auto shape = graph.property_shapes.find(shape_key); shape != graph.property_shapes.end()) {
      if (std::optional<std::string> failed =
              check_table_shape(shape->second, std::string(property), value))
        fail_set(std::move(*failed));
    }
  }

  const PropertyWriteCheck check = check_property_write_constraints(
      graph, &graph.constraint_stores(), type, node, property, value);
  if (check.violation)
    throw EngineError::constraint_violation(fmt_constraint_violation(*check.violation));
  if (check.judges_kind) keep_integer_for_constraint(graph, type, property, value);

  // On a type whose title is another property, `title` names that property's value: a write
  // of it alone would write over the property under another name.
  if (const std::string* field = aliases.title_field(); field != nullptr && property == "title")
    fail_set(title_field_write_refusal("SET", type, *field));
  const bool is_title = property == "title" || (aliases.title_alias && property == *aliases.title_alias);
  // A title that came from the name follows it; one given apart from it stays.
  const bool is_name = !is_title && property == "name" && title_follows_name(graph, node);
  // Old values only matter to index entries: a type without indexes never reads them.
  const bool indexed = info->indexed;
  const std::optional<Value> old_title =
      indexed && (is_title || is_name) ? node_field_value(graph, type, "title", node) : std::nullopt;
  const std::optional<Value> old_value =
      indexed && !is_title ? node_field_value(graph, type, property, node) : std::nullopt;

  if (is_title || is_name) graph.backend.set_node_title(node, value);
  if (!is_title) {
    const InternedKey key = graph.interner.intern(property);
    prepare_registered_column(graph, type, property, key, value);
    graph.backend.set_node_property(node, key, value);
    if (!value.is_null())
      merge_node_type_metadata(graph, type, {{std::string(property), std::string(value.type_name())}});
  }

  // A title write reaches the indexes that read titles under other names ("name", aliases).
  invalidate_text_index_property(graph, node, type,
                                 is_title || is_name ? std::nullopt
                                                     : std::optional<std::string_view>(property));
  if (indexed && (is_title || is_name)) reindex_field(graph, type, node, "title", old_title);
  if (indexed && !is_title) reindex_field(graph, type, node, property, old_value);
  update_unique_keys(graph, check, node);
  ++stats.properties_set;
  if (stamps && property != "updated_at" && info->stamps) stamps->nodes.insert_or_assign(node, type);
}

void apply_freshness_stamps(DirGraph& graph, const FreshnessTargets& stamps) {
  if (!stamps.nodes.empty()) {
    const std::vector<std::pair<std::string, Value>> stamp = provenance_stamp(graph);
    std::vector<std::pair<InternedKey, const Value*>> keyed;
    for (const auto& [name, value] : stamp) keyed.emplace_back(graph.interner.intern(name), &value);
    for (const auto& [node, type] : stamps.nodes) {
      for (const auto& [key, value] : keyed) graph.backend.set_node_property(node, key, *value);
    }
    std::vector<std::pair<std::string, std::string>> kinds;
    for (const auto& [name, value] : stamp) kinds.emplace_back(name, std::string(value.type_name()));
    std::set<std::string> types;
    for (const auto& [node, type] : stamps.nodes) types.insert(type);
    for (const std::string& type : types) merge_node_type_metadata(graph, type, kinds);
  }
  if (!stamps.edges.empty()) {
    const std::vector<std::pair<std::string, Value>> stamp = provenance_stamp(graph);
    std::vector<std::pair<InternedKey, const Value*>> keyed;
    for (const auto& [name, value] : stamp) keyed.emplace_back(graph.interner.intern(name), &value);
    for (std::uint32_t edge : stamps.edges) {
      EdgeData* data = graph.backend.edge_weight_mut(edge);
      if (data == nullptr) continue;
      for (const auto& [key, value] : keyed) put_edge_property(*data, key, *value);
    }
  }
}

namespace {

std::string_view table_scalar_word(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Integer: return "integer";
    case ScalarKind::Float: return "float";
    case ScalarKind::Boolean: return "boolean";
    case ScalarKind::DateTime: return "datetime";
    case ScalarKind::String: break;
  }
  return "string";
}

bool table_scalar_accepts(ScalarKind kind, const Value& value) {
  switch (kind) {
    case ScalarKind::Integer: return value.is_int64() || value.tag() == ValueTag::UniqueId;
    case ScalarKind::Float: return value.is_float64();
    case ScalarKind::Boolean: return value.tag() == ValueTag::Boolean;
    case ScalarKind::DateTime:
      return value.tag() == ValueTag::DateTime || value.tag() == ValueTag::Timestamp;
    case ScalarKind::String: return value.is_string();
  }
  return false;
}

}  // namespace

std::optional<std::string> check_table_shape(const PropertyShape& shape, const std::string& path,
                                             const Value& value) {
  switch (shape.kind) {
    case PropertyShape::Kind::Scalar:
      if (value.is_null() || table_scalar_accepts(shape.scalar, value)) return std::nullopt;
      return fmt::format("{}: expected {}, got {}", path, table_scalar_word(shape.scalar),
                         value.type_name());
    case PropertyShape::Kind::List: {
      if (!value.is_list()) return fmt::format("{}: expected a list, got {}", path, value.type_name());
      const ValueList& items = value.as_list();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (std::optional<std::string> failed =
                check_table_shape(shape.element.front(), fmt::format("{}[{}]", path, i), items[i]))
          return failed;
      }
      return std::nullopt;
    }
    case PropertyShape::Kind::Map:
      break;
  }
  if (!value.is_map()) return fmt::format("{}: expected a map, got {}", path, value.type_name());
  const PropMap& entries = *value.as_map();
  for (const PropertyShapeField& field : shape.fields) {
    const Value* cell = entries.get(field.name);
    if (cell == nullptr || cell->is_null()) {
      if (field.required) return fmt::format("{}.{}: required key is missing", path, field.name);
      if (cell == nullptr) continue;
    }
    if (std::optional<std::string> failed =
            check_table_shape(field.shape, fmt::format("{}.{}", path, field.name), *cell))
      return failed;
  }
  for (const PropEntry& entry : entries) {
    const bool declared = std::any_of(shape.fields.begin(), shape.fields.end(),
                                      [&](const PropertyShapeField& f) { return f.name == entry.name; });
    if (!declared)
      return fmt::format("{}.{}: key is not in the declared shape ({})", path, entry.name,
                         property_shape_text(shape));
  }
  return std::nullopt;
}

void apply_set_items(DirGraph& graph, const std::vector<SetItem>& items,
                     const std::vector<ResultRow>& rows, WriteContext& ctx, MutationStats& stats) {
  SetRun run(graph, ctx, stats);
  std::uint64_t counter = 0;
  for (const ResultRow& row : rows) {
    periodic_deadline_check(ctx.limits, counter++);
    run.apply_row(items, row);
  }
  run.finish();
}

}  // namespace tovlex::cypher
