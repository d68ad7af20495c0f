#include "engine/languages/cypher/executor/write/create_clause.h"

#include <algorithm>
#include <span>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/datatypes/prop_map.h"
#include "engine/datatypes/value_nesting.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/expression/property_access.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/languages/cypher/executor/write/locked_schema.h"
#include "engine/languages/cypher/executor/write/write_scope.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

using PropertyList = std::vector<std::pair<std::string, Value>>;

void put(PropertyList& props, std::string name, Value value) {
  for (auto& [n, v] : props) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  props.emplace_back(std::move(name), std::move(value));
}

const Value* find(const PropertyList& props, std::string_view name) {
  for (const auto& [n, v] : props)
    if (n == name) return &v;
  return nullptr;
}

std::optional<Value> take(PropertyList& props, std::string_view name) {
  for (auto it = props.begin(); it != props.end(); ++it) {
    if (it->first == name) {
      Value v = std::move(it->second);
      props.erase(it);
      return v;
    }
  }
  return std::nullopt;
}

[[noreturn]] void fail(std::string message) {
  throw EngineError::cypher_execution(std::move(message));
}

[[noreturn]] void fail_constraint(DirGraph& graph, const ConstraintViolationRecord& record) {
  throw EngineError::constraint_violation(constraint_violation_text(graph, record));
}

// Passes graph-bound parts of a value (node references, nodes, relationships, paths) through the
// graph's current state.
void rebind(const DirGraph& graph, Value& value, noderefs::NodeValueCache& cache) {
  if (std::optional<Value> fresh = noderefs::rebind_value(graph, value, cache))
    value = std::move(*fresh);
}

// What a node pattern's writes read of the graph's declarations, looked up at its first node:
// nothing one CREATE clause does changes them.
struct NodePatternState {
  std::string type;
  TypeFieldAliases aliases;
  std::optional<std::string> primary_key;
  bool durable = false;
  // Required fields, the primary key among them.
  std::vector<std::string> required;
  // The write scope and the ontology let the type take nodes (checked at the first node).
  bool type_admitted = false;
  // The type's metadata entry exists.
  bool metadata_known = false;
  // Writes the pattern's nodes once their property names are known.
  std::optional<NodeBatchWriter> writer;
  // A unique index covers the type.
  bool has_unique_index = false;
  // Whether nodes of an UNWIND list may be queued with their values read where the list holds
  // them (see CreateRun::queue_from_map): 0 not settled yet, 1 yes, 2 no.
  std::uint8_t by_ref = 0;
  // For that: the pattern's entry read for each of the writer's names, in the writer's order,
  // and those read for the id and the title.
  std::vector<std::size_t> ref_values;
  std::size_t ref_id = 0;
  std::optional<std::size_t> ref_title;
};

// Everything one CREATE clause call shares between its rows.
class CreateRun {
 public:
  CreateRun(DirGraph& graph, WriteContext& ctx, MutationStats& stats)
      : graph_(graph), ctx_(ctx), stats_(stats) {}

  // A path is written in path order, each element reading what the elements before it wrote:
  // a relationship's properties are read before the node it leads to is made (that node may
  // read them and the relationship's type), and the relationship is stored once that node is.
  void run_row(const CreateClause& clause, ResultRow& row) {
    for (const CreatePattern& path : clause.patterns) {
      std::vector<std::optional<std::uint32_t>> table(path.elements.size());
      for (std::size_t i = 0; i < path.elements.size(); i += 2) {
        const auto* node = std::get_if<CreateNodePattern>(&path.elements[i].kind);
        const CreateEdgePattern* edge =
            i > 0 ? std::get_if<CreateEdgePattern>(&path.elements[i - 1].kind) : nullptr;
        PropertyList edge_props;
        if (edge != nullptr) {
          edge_props = relationship_properties(*edge, row);
          if (node != nullptr && edge->variable && node_reads(*node, *edge->variable))
            row.bind_value(*edge->variable, pending_relationship(*edge, edge_props));
        }
        if (node != nullptr) table[i] = resolve_or_create_node(*node, row);
        if (edge != nullptr)
          create_relationship(path, table, static_cast<std::int64_t>(i - 1), *edge,
                              std::move(edge_props), row);
      }
    }
  }

 private:
  std::uint32_t resolve_or_create_node(const CreateNodePattern& pattern, ResultRow& row) {
    if (pattern.variable) {
      if (std::optional<std::uint32_t> bound = row.node_binding(*pattern.variable)) return *bound;
      if (std::optional<std::uint32_t> projected =
              resolve_projected_node(graph_, row, *pattern.variable))
        return *projected;
      // A variable the row already holds names that value: a null (an OPTIONAL MATCH that
      // found nothing) or any other non-node value is refused, not replaced by a new node.
      if (const Value* held = row.projected_value(*pattern.variable))
        refuse_non_node_value("CREATE", *pattern.variable, *held);
    }
    const std::uint32_t node = create_node(pattern, row);
    if (pattern.variable) row.bind_node(*pattern.variable, node);
    return node;
  }

  // The values of a pattern's property expressions, in written order. Each node and relationship
  // gets a fresh evaluation context: the graph changed since the previous one was made.
  std::vector<std::pair<std::string, Value>> evaluate_entries(
      const std::vector<PropertyEntry>& entries, const ResultRow& row) {
    std::vector<std::pair<std::string, Value>> out;
    out.reserve(entries.size());
    std::unique_ptr<CypherExecutor> exec;
    std::vector<std::uint32_t>* hints = nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const PropertyEntry& e = entries[i];
      if (const auto* lit = e.value.as<Expression::Literal>()) {
        out.emplace_back(e.key, lit->value);
        continue;
      }
      // `v.p` reads the row and the graph only; the relationship identity the evaluator carries
      // matters for a relationship variable alone. Each row of an UNWIND ... CREATE reads its
      // map this way without an evaluation context.
      if (const auto* access = e.value.as<Expression::PropertyAccess>();
          access != nullptr && row.edge_binding(access->variable) == nullptr) {
        if (const PropMap* map = row_map(row, access->variable)) {
          if (hints == nullptr) {
            hints = &map_hints_[&entries];
            hints->resize(entries.size(), 0);
          }
          out.emplace_back(e.key, map_entry(*map, access->property, (*hints)[i]));
          continue;
        }
        out.emplace_back(e.key,
                         row_property(graph_, nullptr, row, access->variable, access->property));
        continue;
      }
      if (!exec) exec = make_statement_executor(graph_, ctx_, /*with_deadline=*/false);
      out.emplace_back(e.key, evaluate_write_expression(*exec, e.value, row));
    }
    return out;
  }

  // The map `variable` holds in the row, when it is no node, relationship or path binding (the
  // order in which v.p looks): its entries are read directly.
  static const PropMap* row_map(const ResultRow& row, std::string_view variable) {
    if (row.node_binding(variable) || row.path_binding(variable)) return nullptr;
    const Value* v = row.projected_value(variable);
    return v != nullptr && v->is_map() ? v->as_map().get() : nullptr;
  }

  // Entry `name` of `map`, Null when missing. Rows of one shape keep a name at one position, so
  // the position found last time (`hint`) is tried before the search.
  static Value map_entry(const PropMap& map, std::string_view name, std::uint32_t& hint) {
    return *map_entry_ref(map, name, hint);
  }

  // The same, where the map holds it (a shared Null when missing).
  static const Value* map_entry_ref(const PropMap& map, std::string_view name,
                                    std::uint32_t& hint) {
    static const Value missing;
    if (hint < map.size() && map[hint].name == name) return &map[hint].value;
    const std::span<const PropEntry> entries = map.entries();
    const auto it = std::lower_bound(
        entries.begin(), entries.end(), name,
        [](const PropEntry& entry, std::string_view n) { return std::string_view(entry.name) < n; });
    if (it == entries.end() || it->name != name) return &missing;
    hint = static_cast<std::uint32_t>(it - entries.begin());
    return &it->value;
  }

  // An empty list on the storage the previous node's list left (create_node_from hands it
  // back), so a clause creating many nodes does not allocate one per node.
  PropertyList spare_property_list(std::size_t entries) {
    PropertyList props = std::move(spare_props_);
    props.clear();
    props.reserve(entries);
    return props;
  }

  PropertyList evaluate_properties(const std::vector<PropertyEntry>& entries, const ResultRow& row) {
    PropertyList props = spare_property_list(entries.size());
    for (auto& [name, value] : evaluate_entries(entries, row)) put(props, std::move(name), std::move(value));
    return props;
  }

  const WriteScope* scope() const { return ctx_.write_scope(); }

  // A value the file encoding refuses would make every later save of the graph fail; it is
  // refused before anything of the node or relationship is written.
  static void refuse_too_deep(const PropertyList& props) {
    for (const auto& [name, value] : props)
      if (!value_nesting_fits(value)) fail(too_deep_value_message(name));
  }

  NodePatternState& pattern_state(const CreateNodePattern& pattern) {
    auto [it, fresh] = patterns_.try_emplace(&pattern);
    NodePatternState& st = it->second;
    if (!fresh) return st;
    st.type = pattern.label.value_or("Node");
    st.aliases = type_field_aliases(graph_, st.type);
    st.primary_key = graph_.schema_primary_key(st.type);
    // A durable graph logs every node by (type, id): a second node of one id could not be
    // recovered, so it is refused there even without a primary key.
    const RecordingGraph* wrapper = graph_.backend.as_recording();
    st.durable = wrapper != nullptr && wrapper->durable;
    if (graph_.schema_definition) {
      auto schema = graph_.schema_definition->node_schemas.find(st.type);
      if (schema != graph_.schema_definition->node_schemas.end())
        st.required.assign(schema->second.required_fields.begin(),
                           schema->second.required_fields.end());
    }
    if (st.primary_key &&
        std::find(st.required.begin(), st.required.end(), *st.primary_key) == st.required.end())
      st.required.push_back(*st.primary_key);
    for (const auto& [key, index] : graph_.constraint_stores().unique_indexes)
      if (key.first == st.type) st.has_unique_index = true;
    return st;
  }

  // Writes the node through the pattern's writer, made anew when the property names differ
  // from the ones it writes.
  std::uint32_t write_node(NodePatternState& st, Value id, Value title, PropertyList& props) {
    const bool same_names =
        st.writer && st.writer->names().size() == props.size() &&
        std::equal(props.begin(), props.end(), st.writer->names().begin(),
                   [](const auto& p, const std::string& name) { return p.first == name; });
    if (!same_names) {
      std::vector<std::string> names;
      names.reserve(props.size());
      for (const auto& [name, value] : props) names.push_back(name);
      st.writer.emplace(st.type, std::move(names));
    }
    values_.clear();
    for (auto& [name, value] : props) values_.push_back(std::move(value));
    props.clear();
    return st.writer->write(graph_, graph_.type_keys, std::move(id), std::move(title), values_);
  }

  std::uint32_t create_node(const CreateNodePattern& pattern, const ResultRow& row) {
    // N1, N2: properties in written order (a later name replaces an earlier one), type, aliases.
    return create_node_from(pattern, evaluate_properties(pattern.properties, row));
  }

 public:
  // One node of `pattern` for one element of an UNWIND list: every property entry is a literal
  // or `alias.key`, read straight from the element's map (Null when the map has no such key),
  // as the row-at-a-time path reads `r.key` from a row binding `alias` to the map.
  void create_node_from_map(const CreateNodePattern& pattern, const PropMap& map) {
    if (queue_from_map(pattern, map)) return;
    PropertyList props = spare_property_list(pattern.properties.size());
    std::vector<std::uint32_t>& hints = map_hints_[&pattern.properties];
    hints.resize(pattern.properties.size(), 0);
    for (std::size_t i = 0; i < pattern.properties.size(); ++i) {
      const PropertyEntry& e = pattern.properties[i];
      if (const auto* lit = e.value.as<Expression::Literal>()) {
        put(props, e.key, lit->value);
      } else {
        const auto* access = e.value.as<Expression::PropertyAccess>();
        put(props, e.key, map_entry(map, access->property, hints[i]));
      }
    }
    create_node_from(pattern, std::move(props));
  }

  // Queues the node of `map` with its values left where the map holds them, when create_node_from
  // would only queue it with copies of them: the pattern's writer is settled on the names it
  // gives, the type declares nothing a node's values are checked against (no aliases, required
  // fields, primary key, property types or unique index, no locked schema, no durable log), the
  // pattern reads the id from the map, and every value is a scalar. False, with nothing done,
  // when create_node_from must make the node.
  bool queue_from_map(const CreateNodePattern& pattern, const PropMap& map) {
    if (!queue_allowed_) return false;
    const auto found = patterns_.find(&pattern);
    if (found == patterns_.end()) return false;
    NodePatternState& st = found->second;
    if (st.by_ref == 0) settle_by_ref(pattern, st);
    if (st.by_ref != 1 || !st.writer || !st.writer->settled()) return false;
    if (queued_state_ != nullptr && queued_state_ != &st) return false;
    std::vector<std::uint32_t>& hints = map_hints_[&pattern.properties];
    hints.resize(pattern.properties.size(), 0);
    const std::size_t n = pattern.properties.size();
    row_refs_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto* access = pattern.properties[i].value.as<Expression::PropertyAccess>();
      const Value* v = map_entry_ref(map, access->property, hints[i]);
      // A value that may name a graph element is rebound, and writes the queue out first.
      if (noderefs::may_hold_refs(v->tag())) return false;
      row_refs_[i] = v;
    }
    if (queued_state_ != nullptr && !queued_by_ref_) write_queued();
    static const Value no_title;
    const Value* id = row_refs_[st.ref_id];
    graph_.note_written_id(st.type, *id);
    queued_state_ = &st;
    queued_pattern_ = &pattern;
    queued_by_ref_ = true;
    queued_ref_ids_.push_back(id);
    queued_ref_titles_.push_back(st.ref_title ? row_refs_[*st.ref_title] : &no_title);
    for (const std::size_t i : st.ref_values) queued_ref_values_.push_back(row_refs_[i]);
    if (queued_ref_ids_.size() >= kQueuedNodes) write_queued();
    return true;
  }

 private:
  // Settles whether the pattern's nodes may be queued by queue_from_map, once its writer is
  // settled (a node went through the ordinary write).
  void settle_by_ref(const CreateNodePattern& pattern, NodePatternState& st) {
    if (!st.writer || !st.writer->settled()) return;
    st.by_ref = 2;
    if (st.aliases.id_alias || st.aliases.title_alias || !st.required.empty() || st.primary_key ||
        st.durable || st.has_unique_index || graph_.schema_locked || !st.type_admitted)
      return;
    const ConstraintStores& stores = graph_.constraint_stores();
    if (stores.ddl_property_type_constraints.contains(st.type)) return;
    for (const auto& [key, index] : stores.unique_indexes)
      if (key.first == st.type) return;
    const std::vector<PropertyEntry>& entries = pattern.properties;
    std::optional<std::size_t> id;
    std::optional<std::size_t> name;
    std::optional<std::size_t> title;
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].value.as<Expression::PropertyAccess>() == nullptr) return;
      for (std::size_t j = 0; j < i; ++j)
        if (entries[j].key == entries[i].key) return;
      if (entries[i].key == "id") {
        id = i;
        continue;
      }
      if (entries[i].key == "title") {
        title = i;
        continue;
      }
      if (entries[i].key == "name") name = i;
      others.push_back(i);
    }
    // Without an id, or without any value for the title to come from, the node reads the graph
    // for one of them.
    if (!id || (others.empty() && !title)) return;
    const std::vector<std::string>& names = st.writer->names();
    if (names.size() != others.size()) return;
    for (std::size_t k = 0; k < others.size(); ++k)
      if (names[k] != entries[others[k]].key) return;
    st.ref_values = std::move(others);
    st.ref_id = *id;
    st.ref_title = title ? title : name;
    st.by_ref = 1;
  }

  std::uint32_t create_node_from(const CreateNodePattern& pattern, PropertyList props) {
    NodePatternState& st = pattern_state(pattern);
    const std::string& type = st.type;
    const TypeFieldAliases& aliases = st.aliases;

    // N3: values bound to another graph state are rebound; the identity is left as written.
    // Scalars name no graph element: a node of scalars alone skips the pin and the cache.
    if (std::any_of(props.begin(), props.end(),
                    [](const auto& p) { return noderefs::may_hold_refs(p.second.tag()); })) {
      // A reference may name a node still queued.
      write_queued();
      PinGuard pin = graph_.backend.pin_reads();
      noderefs::NodeValueCache cache;
      for (auto& [name, value] : props) {
        if (name == "id" || (aliases.id_alias && name == *aliases.id_alias)) continue;
        rebind(graph_, value, cache);
      }
    }
    refuse_too_deep(props);

    // N4: identity.
    std::optional<Value> alias_id;
    if (aliases.id_alias) alias_id = take(props, *aliases.id_alias);
    std::optional<Value> plain_id = take(props, "id");
    if (alias_id && plain_id && !(*alias_id == *plain_id))
      fail(fmt::format(
          "CREATE gives node type '{}' two different identities: '{}' is its declared id field "
          "(value {}) and 'id' is the identity spelling every type accepts (value {}). Both name "
          "the same field, so supply one of them.",
          type, *aliases.id_alias, alias_id->to_display_string(), plain_id->to_display_string()));
    Value id;
    if (alias_id || plain_id) {
      id = alias_id ? std::move(*alias_id) : std::move(*plain_id);
      graph_.note_written_id(type, id);
    } else {
      // The automatic id lies above every id the type holds, whatever wrote those (the queued
      // nodes among them).
      write_queued();
      const std::optional<std::uint32_t> auto_id = graph_.take_automatic_id(type);
      if (!auto_id)
        fail(fmt::format(
            "CREATE cannot give the new node of type '{}' an automatic id: the type already holds "
            "the id 4294967295, the highest one there is. Give the node an id of its own.",
            type));
      id = Value::unique_id(*auto_id);
    }

    // N5: title.
    Value title;
    bool title_given = true;
    bool title_named = false;
    std::optional<Value> alias_title;
    if (aliases.title_alias) alias_title = take(props, *aliases.title_alias);
    // "title" names the built-in title, never a stored property: a stored copy would go stale
    // at the first SET or REMOVE of the title.
    std::optional<Value> title_entry = take(props, "title");
    if (alias_title && title_entry && !title_entry->is_null() && !(*alias_title == *title_entry))
      fail(second_title_refusal("CREATE", type, *aliases.title_alias));
    if (alias_title) {
      title = std::move(*alias_title);
    } else if (title_entry) {
      title = std::move(*title_entry);
      title_named = !title.is_null();
    } else if (!props.empty()) {
      // "name" stays an ordinary property beside the title it gives.
      if (const Value* name = find(props, "name")) title = *name;
    } else {
      // The title counts the nodes made so far, the queued ones among them.
      write_queued();
      title = Value::string(fmt::format("{}_{}", type, graph_.node_bound()));
      title_given = false;
    }

    // Field lookup on the candidate: what every declared check reads. Null counts as absent.
    const auto pending = [&](std::string_view name) -> std::optional<Value> {
      const Value* v = nullptr;
      if (aliases.id_alias && name == *aliases.id_alias) {
        v = &id;
      } else if (aliases.title_alias && name == *aliases.title_alias) {
        if (!title_given) return std::nullopt;
        v = &title;
      } else if (name == "id") {
        v = &id;
      } else if (name == "title") {
        v = &title;
      } else {
        v = find(props, name);
      }
      if (v == nullptr || v->is_null()) return std::nullopt;
      return *v;
    };

    // N6: duplicate identity.
    const std::optional<std::string>& primary_key = st.primary_key;
    const bool durable = st.durable;
    if ((primary_key && *primary_key == "id") || durable) {
      if (graph_.lookup_by_id(type, id)) {
        if (primary_key && *primary_key == "id")
          fail(fmt::format(
              "duplicate primary key: node type '{}' declares a primary key and a node with id {} "
              "already exists. Use MERGE to upsert instead of CREATE, or remove the duplicate.",
              type, id.to_display_string()));
        fail(fmt::format(
            "duplicate id in a durable graph: node type '{}' already has a node with id {}, and "
            "the write-ahead log identifies every node by its (type, id) \u2014 a second one could "
            "not be recovered, so reopening the graph would merge the two and lose a node. Use "
            "MERGE to upsert, give the new node a distinct id, or declare a primary key "
            "(define_schema) to enforce this in every storage mode.",
            type, id.to_display_string()));
      }
    }

    // N7: required fields and the primary key, unless the node is a provisional stub.
    {
      const std::vector<std::string>& required = st.required;
      std::optional<Value> provisional = required.empty() ? std::nullopt : pending("_provisional");
      const bool is_stub = provisional && provisional->is_boolean() && provisional->as_bool();
      if (!required.empty() && !is_stub) {
        for (const std::string& field : required) {
          if (field == "type" || pending(field)) continue;
          ConstraintViolationRecord record;
          record.label = type;
          record.properties = {field};
          record.detail = violation::MissingProperty{field};
          record.kind = primary_key && field == *primary_key ? ConstraintKind::NodeKey
                                                             : ConstraintKind::NotNull;
          fail_constraint(graph_, record);
        }
      }
    }

    // N8: declared checks.
    std::vector<UniqueKeyEntry> unique_candidates;
    {
      const ConstraintStores* s = &graph_.constraint_stores();
      if (auto declared = s->ddl_property_type_constraints.find(type);
          declared != s->ddl_property_type_constraints.end()) {
        for (const auto& [property, ptype] : declared->second) {
          if (std::optional<Value> v = pending(property)) {
            if (auto record = check_property_type_constraint(ptype, type, property, *v))
              fail_constraint(graph_, *record);
            keep_integer_for_constraint(graph_, type, property, *v);
          }
        }
      }
      for (const auto& [key, index] : s->unique_indexes) {
        if (key.first != type) continue;
        UniqueKeyEntry entry{key.first, key.second, {}};
        bool complete = true;
        for (const std::string& p : key.second) {
          std::optional<Value> v = pending(p);
          if (!v) {
            complete = false;
            break;
          }
          entry.values.push_back(std::move(*v));
        }
        if (complete) unique_candidates.push_back(std::move(entry));
      }
      if (auto record = check_unique_conflicts(graph_, *s, unique_candidates, false, 0))
        fail_constraint(graph_, *record);
      for (const UniqueKeyEntry& entry : unique_candidates)
        for (std::size_t i = 0; i < entry.properties.size(); ++i)
          keep_integer_for_constraint(graph_, type, entry.properties[i], entry.values[i]);
    }
    if (!st.type_admitted) {
      write_scope_check(scope(), type);
      check_abstract_ontology_class(graph_, type);
      st.type_admitted = true;
    }
    if (graph_.schema_locked) validate_locked_node(graph_, type, props);

    // The type's recorded property kinds list the title a CREATE names, as a bulk load's do.
    if (title_named)
      graph_.merge_node_type_metadata(type, {{"title", std::string(title.type_name())}});

    // N10: the write, queued when later nodes' checks cannot read it.
    if (queue_allowed_ && can_queue(st, props, unique_candidates)) {
      queue_node(st, pattern, std::move(id), std::move(title), props);
      spare_props_ = std::move(props);
      return 0;
    }
    write_queued();
    const std::uint32_t node = write_node(st, std::move(id), std::move(title), props);
    after_write(pattern, st, node, unique_candidates);
    spare_props_ = std::move(props);
    return node;
  }

  // N11: the upkeep of a written node.
  // `id_map_built` false: the type has no id map, and nothing of the upkeep builds one (only a
  // look-up does), so there is nothing to tell it.
  // `type_list` keeps the type's list of nodes between the nodes of one batch.
  void after_write(const CreateNodePattern& pattern, NodePatternState& st, std::uint32_t node,
                   std::vector<UniqueKeyEntry>& unique_candidates, bool id_map_built = true,
                   std::vector<std::uint32_t>** type_list = nullptr) {
    const std::string& type = st.type;
    // The node's journal entries join the run of nodes this statement created before it.
    add_created_node_to_type_index(graph_, type, node, type_list);
    // The id map learns the new node in place (copied first when a snapshot shares it), so a
    // statement creating many nodes does not rebuild it for every node.
    if (id_map_built) {
      PinGuard pin = graph_.backend.pin_reads();
      const std::optional<NodeView> view = graph_.backend.node_view(node);
      graph_.id_indices.note_added_node(type, view ? view->id() : Value::null(), node);
    }
    index_new_node(graph_, type, node);
    text_index_delta_for_type(graph_, node, type);
    if (!unique_candidates.empty()) {
      ConstraintStores* s = &graph_.constraints_mut();
      for (UniqueKeyEntry& entry : unique_candidates) {
        auto it = s->unique_indexes.find(UniqueIndexKey{entry.label, entry.properties});
        if (it != s->unique_indexes.end()) it->second.insert_or_assign(std::move(entry.values), node);
      }
    }
    if (!st.metadata_known) {
      if (!graph_.node_type_metadata->contains(type)) graph_.node_type_metadata_mut()[type];
      st.metadata_known = true;
    }
    for (const std::string& label : pattern.extra_labels)
      graph_.add_node_label(node, graph_.interner.intern(label));
    add_managed_labels(type, node);
    ++stats_.nodes_created;
  }

  // Whether a node may wait in the queue: its pattern's writer takes rows straight into the
  // store with the same names, and nothing a later node's checks read depends on it (no
  // primary key or durable log looked up by id, no unique index, no locked schema). Reads of
  // the node count or the id map (automatic ids, made-up titles) and of references write the
  // queue out first.
  bool can_queue(const NodePatternState& st, const PropertyList& props,
                 const std::vector<UniqueKeyEntry>& unique_candidates) const {
    if (!st.writer || !st.writer->settled() || st.primary_key || st.durable ||
        graph_.schema_locked || !unique_candidates.empty() || st.has_unique_index)
      return false;
    if (queued_state_ != nullptr && queued_state_ != &st) return false;
    const std::vector<std::string>& names = st.writer->names();
    return names.size() == props.size() &&
           std::equal(props.begin(), props.end(), names.begin(),
                      [](const auto& p, const std::string& name) { return p.first == name; });
  }

  void queue_node(NodePatternState& st, const CreateNodePattern& pattern, Value id, Value title,
                  PropertyList& props) {
    if (queued_by_ref_) write_queued();
    queued_state_ = &st;
    queued_pattern_ = &pattern;
    queued_ids_.push_back(std::move(id));
    queued_titles_.push_back(std::move(title));
    for (auto& [name, value] : props) queued_values_.push_back(std::move(value));
    props.clear();
    if (queued_ids_.size() >= kQueuedNodes) write_queued();
  }

 public:
  // Writes the queued nodes, their rows column by column, each node's upkeep in order.
  void write_queued() {
    if (queued_state_ == nullptr) return;
    NodePatternState& st = *queued_state_;
    const CreateNodePattern& pattern = *queued_pattern_;
    queued_state_ = nullptr;
    std::vector<UniqueKeyEntry> none;
    // Whether the type's id map is there is settled for the whole batch: the upkeep of its
    // nodes looks nothing up by id.
    const bool id_map_built = graph_.id_indices.find(st.type) != nullptr;
    // Labels are the only upkeep that may change the type index between two nodes.
    std::vector<std::uint32_t>* type_list = nullptr;
    const bool keep_list = pattern.extra_labels.empty() &&
                           (graph_.managed_labels.empty() || graph_.ontology_bypass);
    const auto each_node = [&](std::uint32_t node) {
      after_write(pattern, st, node, none, id_map_built, keep_list ? &type_list : nullptr);
    };
    if (queued_by_ref_) {
      queued_by_ref_ = false;
      st.writer->write_row_refs(graph_, graph_.type_keys, queued_ref_ids_, queued_ref_titles_,
                                queued_ref_values_, each_node);
      queued_ref_ids_.clear();
      queued_ref_titles_.clear();
      queued_ref_values_.clear();
      return;
    }
    st.writer->write_rows(graph_, graph_.type_keys, queued_ids_, queued_titles_, queued_values_,
                          each_node);
    queued_ids_.clear();
    queued_titles_.clear();
    queued_values_.clear();
  }

  // Lets create_node_from queue nodes; the caller then calls write_queued() at the end.
  void allow_queue() { queue_allowed_ = true; }

 private:

  void add_managed_labels(const std::string& type, std::uint32_t node) {
    if (graph_.managed_labels.empty() || graph_.ontology_bypass) return;
    const InternedKey type_key = graph_.interner.intern(type);
    auto closure = graph_.supertype_closure.find(type_key);
    if (closure == graph_.supertype_closure.end()) return;
    for (InternedKey label : closure->second) {
      const std::string* name = graph_.interner.find(label);
      if (name != nullptr && graph_.managed_labels.contains(*name))
        graph_.add_node_label(node, label);
    }
  }

  // R5, R6: the relationship's properties as they are stored.
  PropertyList relationship_properties(const CreateEdgePattern& pattern, const ResultRow& row) {
    const std::string& type = pattern.connection_type;
    // R5: properties; Null values are dropped before and after rebinding.
    PropertyList props;
    for (auto& [name, v] : evaluate_entries(pattern.properties, row)) {
      if (v.is_null()) {
        take(props, name);
        continue;
      }
      put(props, std::move(name), std::move(v));
    }
    {
      PinGuard pin = graph_.backend.pin_reads();
      noderefs::NodeValueCache cache;
      for (auto& [name, value] : props) rebind(graph_, value, cache);
    }
    std::erase_if(props, [](const auto& p) { return p.second.is_null(); });
    refuse_too_deep(props);

    // R6: freshness stamps of auto-timestamped connection types.
    if (connection_auto_timestamp(type)) {
      for (auto& [name, value] : provenance_stamp(graph_)) put(props, std::move(name), std::move(value));
    }

    return props;
  }

  // Whether a property of the node pattern reads `variable`.
  bool node_reads(const CreateNodePattern& node, const std::string& variable) {
    auto [it, fresh] = reads_.try_emplace(std::make_pair(&node, variable), false);
    if (fresh) {
      NameSet used;
      for (const PropertyEntry& e : node.properties) collect_expression_variables(e.value, used);
      it->second = used.contains(variable);
    }
    return it->second;
  }

  // The relationship a node of its path reads before the relationship is stored: its type and
  // properties (the planner refuses any other read of it there).
  static Value pending_relationship(const CreateEdgePattern& pattern, const PropertyList& props) {
    std::vector<PropEntry> entries;
    entries.reserve(props.size());
    for (const auto& [name, value] : props) entries.push_back(PropEntry{name, value});
    return Value::relationship(
        RelValue(0, 0, 0, pattern.connection_type, PropMap::from_entries(std::move(entries))));
  }

  void create_relationship(const CreatePattern& path,
                           const std::vector<std::optional<std::uint32_t>>& table,
                           std::int64_t position, const CreateEdgePattern& pattern,
                           PropertyList props, ResultRow& row) {
    std::uint32_t source = resolve_create_endpoint(path, table, position - 1);
    std::uint32_t target = resolve_create_endpoint(path, table, position + 1);
    if (pattern.direction != CreateDirection::Outgoing) std::swap(source, target);
    const std::string& type = pattern.connection_type;

    const std::string source_type = node_type_name(graph_, source);
    const std::string target_type = node_type_name(graph_, target);
    // A node binding may name a node an earlier DELETE of the statement removed; an edge to a
    // vacant slot would corrupt the adjacency lists, so it is refused.
    if (source_type.empty() || target_type.empty()) {
      const std::int64_t stale = source_type.empty() == (pattern.direction == CreateDirection::Outgoing)
                                     ? position - 1
                                     : position + 1;
      const auto* node = std::get_if<CreateNodePattern>(&path.elements[static_cast<std::size_t>(stale)].kind);
      fail(fmt::format("Node value '{}' no longer exists in this graph",
                       node && node->variable ? *node->variable : std::string()));
    }
    if (std::optional<std::string> refused = internal_endpoint_refusal(source_type, target_type))
      fail(std::move(*refused));
    check_relationship_write_scope(graph_, scope(), type, source, target);
    if (graph_.schema_locked)
      validate_locked_relationship(graph_, type, source_type, target_type);

    // R7: declared relationship constraints.
    {
      const ConstraintStores* s = &graph_.constraint_stores();
      for (const auto& [label, property] : s->rel_ddl_not_null_constraints) {
        if (label != type || find(props, property) != nullptr) continue;
        ConstraintViolationRecord record;
        record.label = type;
        record.properties = {property};
        record.detail = violation::MissingProperty{property};
        record.is_relationship = true;
        record.kind = ConstraintKind::NotNull;
        fail_constraint(graph_, record);
      }
      if (auto declared = s->rel_ddl_property_type_constraints.find(type);
          declared != s->rel_ddl_property_type_constraints.end()) {
        for (const auto& [property, ptype] : declared->second) {
          const Value* v = find(props, property);
          if (v == nullptr) continue;
          if (auto record = check_relationship_property_type_constraint(ptype, type, property, *v))
            fail_constraint(graph_, *record);
        }
      }
    }

    // R8 to R11: register the type, note what the edge saw, count, write.
    const InternedKey type_key = graph_.interner.intern(type);
    std::vector<std::pair<std::string, std::string>> kinds;
    kinds.reserve(props.size());
    for (const auto& [name, value] : props) kinds.emplace_back(name, std::string(value.type_name()));
    graph_.note_connection_type(type, source_type, target_type, std::move(kinds));
    std::vector<KeyValue> stored;
    stored.reserve(props.size());
    for (auto& [name, value] : props) stored.emplace_back(graph_.interner.intern(name), std::move(value));
    ++stats_.relationships_created;
    const std::uint32_t edge =
        graph_.backend.add_edge(source, target, EdgeData(type_key, std::move(stored)));
    text_index_delta_for_relationship(graph_, edge);

    // R13: the binding carries the statement's stamp at once, so the clause's later patterns
    // (and a MERGE's ON CREATE SET) read the new relationship as the current one.
    if (pattern.variable) {
      erase_if(row.projected, [&](const auto& b) { return b.name == *pattern.variable; });
      row.bind_edge(*pattern.variable,
                    EdgeBinding{capture_relationship_incarnation(ctx_.identities.get(), edge),
                                source, target, edge});
    }
  }

  bool connection_auto_timestamp(const std::string& type) const {
    if (!graph_.schema_definition) return false;
    const auto& schemas = graph_.schema_definition->connection_schemas;
    auto it = schemas.find(type);
    return it != schemas.end() && it->second.auto_timestamp.value_or(false);
  }

  DirGraph& graph_;
  WriteContext& ctx_;
  MutationStats& stats_;
  absl::flat_hash_map<const CreateNodePattern*, NodePatternState> patterns_;
  // Per node pattern and relationship variable: whether the pattern's properties read it.
  absl::flat_hash_map<std::pair<const CreateNodePattern*, std::string>, bool> reads_;
  // Per property list of the clause: where each `v.p` found its name in the last row's map.
  absl::flat_hash_map<const std::vector<PropertyEntry>*, std::vector<std::uint32_t>> map_hints_;
  std::vector<Value> values_;
  PropertyList spare_props_;
  // Nodes of one pattern whose checks passed, waiting to be written together.
  static constexpr std::size_t kQueuedNodes = 4096;
  bool queue_allowed_ = false;
  NodePatternState* queued_state_ = nullptr;
  const CreateNodePattern* queued_pattern_ = nullptr;
  std::vector<Value> queued_ids_;
  std::vector<Value> queued_titles_;
  std::vector<Value> queued_values_;
  // The queue holds nodes queue_from_map queued: their cells where the list's maps hold them.
  bool queued_by_ref_ = false;
  std::vector<const Value*> queued_ref_ids_;
  std::vector<const Value*> queued_ref_titles_;
  std::vector<const Value*> queued_ref_values_;
  std::vector<const Value*> row_refs_;
};

}  // namespace

TypeFieldAliases type_field_aliases(const DirGraph& graph, std::string_view type) {
  TypeFieldAliases out;
  const std::string key(type);
  if (auto it = graph.id_field_aliases->find(key); it != graph.id_field_aliases->end())
    out.id_alias = it->second;
  if (auto it = graph.title_field_aliases->find(key); it != graph.title_field_aliases->end())
    out.title_alias = it->second;
  return out;
}

void validate_node_value(const DirGraph& graph, std::string_view variable, std::uint32_t node,
                         std::optional<std::string_view> expected_type) {
  PinGuard pin = graph.backend.pin_reads();
  std::optional<InternedKey> type = graph.backend.node_type_of(node);
  if (!type) fail(fmt::format("Node value '{}' no longer exists in this graph", variable));
  if (!expected_type) return;
  const std::string& found = graph.interner.resolve(*type);
  if (found != *expected_type)
    fail(fmt::format(
        "Node value '{}' no longer occupies the storage slot it names (expected :{}, found :{})",
        variable, *expected_type, found));
}

std::optional<std::uint32_t> resolve_projected_node(const DirGraph& graph, const ResultRow& row,
                                                    std::string_view name) {
  const Value* v = row.projected_value(name);
  if (v == nullptr) return std::nullopt;
  if (v->is_node_ref()) {
    validate_node_value(graph, name, v->as_node_ref(), std::nullopt);
    return v->as_node_ref();
  }
  if (v->is_node()) {
    const NodeValue& n = v->as_node();
    std::optional<std::string_view> expected;
    if (!n.labels.empty() && !n.labels.front().empty()) expected = n.labels.front();
    validate_node_value(graph, name, n.id, expected);
    return n.id;
  }
  if (v->is_relationship()) fail(fmt::format("Variable '{}' holds a relationship, not a node", name));
  return std::nullopt;
}

void refuse_non_node_value(std::string_view clause, std::string_view variable, const Value& value) {
  if (value.is_null())
    fail(fmt::format("{} cannot use null for node '{}' (keep only the rows where it is bound: "
                     "WHERE {} IS NOT NULL)",
                     clause, variable, variable));
  fail(fmt::format("Variable '{}' holds a value of type {}, not a node", variable, value.type_name()));
}

std::uint32_t resolve_create_endpoint(const CreatePattern& path,
                                      const std::vector<std::optional<std::uint32_t>>& table,
                                      std::int64_t position) {
  if (position < 0 || static_cast<std::size_t>(position) >= path.elements.size())
    fail("CREATE edge endpoints must be node patterns");
  const auto i = static_cast<std::size_t>(position);
  const auto* node = std::get_if<CreateNodePattern>(&path.elements[i].kind);
  if (node == nullptr) fail("CREATE edge endpoints must be node patterns");
  if (i < table.size() && table[i]) return *table[i];
  if (!node->variable) fail("Unresolved anonymous node in CREATE edge");
  fail(fmt::format("Unbound variable '{}' in CREATE edge", *node->variable));
}

void check_abstract_ontology_class(const DirGraph& graph, std::string_view type) {
  if (!graph.ontology) return;
  const OntologyStore& ontology = *graph.ontology;
  auto it = ontology.classes.find(std::string(type));
  if (it == ontology.classes.end() || !it->second.abstract) return;
  std::vector<std::string> concrete;
  for (const auto& [name, decl] : ontology.classes) {
    if (decl.abstract) continue;
    const std::vector<std::string> ancestors = ontology_ancestors(ontology, name);
    if (std::find(ancestors.begin(), ancestors.end(), type) != ancestors.end())
      concrete.push_back(name);
  }
  std::sort(concrete.begin(), concrete.end());
  if (concrete.empty())
    fail(fmt::format("'{}' is an abstract ontology class and cannot hold nodes", type));
  fail(fmt::format("'{}' is an abstract ontology class \u2014 create one of: {}", type,
                   fmt::join(concrete, ", ")));
}

RowSet execute_create(DirGraph& graph, const CreateClause& clause, RowSet rows, WriteContext& ctx,
                      MutationStats& stats) {
  CreateRun run(graph, ctx, stats);
  // Each row gains its new bindings in place and stays where it is: the rows out are the rows
  // in, in order, without a second list of them.
  std::uint64_t counter = 0;
  for (ResultRow& row : rows.rows) {
    periodic_deadline_check(ctx.limits, counter++);
    run.run_row(clause, row);
  }
  if (stats.relationships_created > 0) graph.invalidate_edge_type_caches();
  rows.lazy_items.reset();
  return rows;
}

namespace {

// The node pattern of `CREATE (:Label {key: alias.key, ...})` after `UNWIND ... AS alias`: one
// pattern of one node, not named after the alias, whose property values are literals or
// `alias.key` reads. Anything else runs row by row.
const CreateNodePattern* unwound_node_pattern(const CreateClause& create, const std::string& alias) {
  if (create.patterns.size() != 1 || create.patterns.front().elements.size() != 1) return nullptr;
  const auto* node = std::get_if<CreateNodePattern>(&create.patterns.front().elements.front().kind);
  if (node == nullptr || (node->variable && *node->variable == alias)) return nullptr;
  for (const PropertyEntry& e : node->properties) {
    if (e.value.as<Expression::Literal>() != nullptr) continue;
    const auto* access = e.value.as<Expression::PropertyAccess>();
    if (access == nullptr || access->variable != alias) return nullptr;
  }
  return node;
}

}  // namespace

bool execute_unwind_create(DirGraph& graph, const UnwindClause& unwind, const CreateClause& create,
                           WriteContext& ctx, MutationStats& stats) {
  const auto* param = unwind.expression.as<Expression::Parameter>();
  if (param == nullptr) return false;
  const CreateNodePattern* pattern = unwound_node_pattern(create, unwind.alias);
  if (pattern == nullptr) return false;
  const ParamMap& params = ctx.parameters();
  const auto found = params.find(param->name);
  if (found == params.end() || !found->second.is_list()) return false;
  const ValueList& list = found->second.as_list();
  for (const Value& element : list)
    if (!element.is_map()) return false;

  // The budget checks UNWIND makes before it expands its one row into one row per element.
  const std::uint64_t n = list.size();
  charge_work_units(*ctx.budget, n, "UNWIND collection");
  charge_row_budget(*ctx.budget, 0, n, "UNWIND");

  graph.backend.reserve(list.size(), 0);
  CreateRun run(graph, ctx, stats);
  // Nothing reads the new nodes' indices: they may be written in batches.
  run.allow_queue();
  // Each element's map, its entries and their text sit wherever the list's maker put them: the
  // reads ahead bring the next elements in while this one is made (each level needs the one
  // before it, so they run at falling distances).
  constexpr std::size_t kMapAhead = 12;
  constexpr std::size_t kEntriesAhead = 8;
  constexpr std::size_t kTextAhead = 4;
  const std::size_t count = list.size();
  for (std::size_t k = 0; k < count; ++k) {
    periodic_deadline_check(ctx.limits, k);
    if (k + kMapAhead < count) __builtin_prefetch(list[k + kMapAhead].as_map().get());
    if (k + kEntriesAhead < count) {
      const PropMap& ahead = *list[k + kEntriesAhead].as_map();
      const auto* bytes = reinterpret_cast<const char*>(ahead.entries().data());
      const std::size_t length = ahead.size() * sizeof(PropEntry);
      for (std::size_t at = 0; at < length && at < 1024; at += 64) __builtin_prefetch(bytes + at);
    }
    if (k + kTextAhead < count) {
      for (const PropEntry& e : *list[k + kTextAhead].as_map())
        if (e.value.is_string()) __builtin_prefetch(e.value.as_str().data());
    }
    run.create_node_from_map(*pattern, *list[k].as_map());
  }
  run.write_queued();
  return true;
}

}  // namespace tovlex::cypher
