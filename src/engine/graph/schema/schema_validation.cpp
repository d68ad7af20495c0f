#include "engine/graph/schema/schema_validation.h"

#include <map>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/graph/schema/type_counts.h"
#include "engine/util/parallel.h"

namespace tovlex {

namespace {

std::string title_text(const Value& title) {
  if (title.is_string()) return std::string(title.as_str());
  return title.to_display_string();
}

// The column a required field reads in the last column store met: the nodes of one type
// usually share one store, so the column is looked up once rather than per node.
struct RequiredColumnCache {
  const ColumnStore* store = nullptr;
  const TypedColumn* column = nullptr;
};

// A required field the node lacks: type never is; title and id are the node's own values; any
// other name is a stored property, absent or Null.
bool required_field_missing(const NodeView& view, std::string_view field, InternedKey key,
                            RequiredColumnCache& cache) {
  if (field == "type") return false;
  if (field == "title") {
    ValueRef title = view.title_ref();
    return !title || title->is_null();
  }
  if (field == "id") {
    ValueRef id = view.id_ref();
    return !id || id->is_null();
  }
  if (const ColumnStore* store = view.store) {
    if (cache.store != store) {
      cache.store = store;
      std::optional<std::uint16_t> slot = store->key_map->slot_of(key);
      cache.column = slot && *slot < store->columns.size() ? store->columns[*slot].get() : nullptr;
    }
    // A value in the property's own column is what every read of the cell returns first.
    if (cache.column != nullptr && view.row < store->row_count &&
        !store->is_tombstoned(view.row) && cache.column->has_value_at(view.row))
      return false;
    // Otherwise the cell may live in the overlay, the mapped part or the overflow. A text cell
    // answers without copying the text; only a cell of another kind needs the value itself, to
    // tell a stored Null from a value.
    const StrCell cell = store->get_str(view.row, key);
    if (cell.is_string()) return false;
    if (cell.is_null()) return true;
  }
  ValueRef v = view.property_ref(key);
  return !v || v->is_null();
}

struct DeclaredField {
  const std::string* name;
  InternedKey key;
  RequiredColumnCache cache;
};

struct DeclaredType {
  const std::string* name;
  const std::string* declared;
  InternedKey key;
  // Looked up once: the lookup lower-cases the text.
  const DeclaredTypeRow* row;
};

// The checks of one node, appended to `out`.
void check_node(const DirGraph& graph, const std::string& type, std::uint32_t node,
                std::vector<DeclaredField>& required, const std::vector<DeclaredType>& typed,
                std::vector<SchemaDriftFinding>& out) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return;
  // The title is rendered only for a node that has a finding.
  std::optional<std::string> title;
  auto title_of = [&]() -> const std::string& {
    if (!title) title = title_text(view->title());
    return *title;
  };
  for (DeclaredField& f : required) {
    if (required_field_missing(*view, *f.name, f.key, f.cache))
      out.push_back(drift::MissingRequiredField{type, title_of(), *f.name});
  }
  for (const DeclaredType& t : typed) {
    ValueRef v = view->property_ref(t.key);
    if (!v || declared_row_accepts(t.row, v->tag())) continue;
    out.push_back(drift::TypeMismatch{type, title_of(), *t.name, *t.declared,
                                      schema_type_name(v->tag())});
  }
}

// Types this large are checked in chunks on the query pool; the chunks' findings are joined in
// chunk order, so the report is the same as a single pass gives.
constexpr std::uint64_t kParallelValidationNodes = 65536;

void report_nodes(const DirGraph& graph, const std::string& type, const NodeSchemaDefinition& decl,
                  std::vector<SchemaDriftFinding>& out) {
  std::optional<NodeList> nodes = graph.nodes_of_type(type);
  if (!nodes) return;
  std::vector<DeclaredField> required;
  for (const std::string& f : decl.required_fields)
    required.push_back(DeclaredField{&f, InternedKey::from_name(f), {}});
  std::vector<DeclaredType> typed;
  for (const auto& [p, t] : decl.field_types)
    typed.push_back(DeclaredType{&p, &t, InternedKey::from_name(p), declared_type_row(t)});
  if (required.empty() && typed.empty()) return;
  // A disk graph's reads stay on the thread that pinned them.
  if (nodes->size() < kParallelValidationNodes || graph.storage_mode() == StorageMode::Disk) {
    nodes->for_each([&](std::uint32_t node) { check_node(graph, type, node, required, typed, out); });
    return;
  }
  const std::vector<std::uint32_t> list = nodes->to_vec();
  std::vector<std::vector<SchemaDriftFinding>> parts =
      parallel::run_region(list.size(), [&](const parallel::Chunk& chunk) {
        std::vector<DeclaredField> own = required;  // each chunk keeps its own column caches
        std::vector<SchemaDriftFinding> part;
        for (std::size_t i = chunk.begin; i < chunk.end; ++i)
          check_node(graph, type, list[i], own, typed, part);
        return part;
      });
  for (std::vector<SchemaDriftFinding>& part : parts) {
    out.insert(out.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
}

}  // namespace

std::string_view drift_error_type(const SchemaDriftFinding& finding) noexcept {
  constexpr std::string_view kNames[] = {
      "missing_required_field",      "type_mismatch",       "invalid_connection_endpoint",
      "missing_connection_property", "undefined_node_type", "undefined_connection_type"};
  return kNames[finding.index()];
}

std::string drift_message(const SchemaDriftFinding& finding) {
  struct Visit {
    std::string operator()(const drift::MissingRequiredField& f) const {
      return fmt::format("Missing required field '{}' on {} node '{}'", f.field, f.node_type,
                         f.node_title);
    }
    std::string operator()(const drift::TypeMismatch& f) const {
      return fmt::format("Type mismatch on {} node '{}': field '{}' expected {}, got {}",
                         f.node_type, f.node_title, f.field, f.expected_type, f.actual_type);
    }
    std::string operator()(const drift::InvalidConnectionEndpoint& f) const {
      return fmt::format("Invalid connection '{}': expected {}->{}  but found {}->{}",
                         f.connection_type, f.expected_source, f.expected_target, f.actual_source,
                         f.actual_target);
    }
    std::string operator()(const drift::MissingConnectionProperty& f) const {
      return fmt::format("Missing required property '{}' on {} connection from '{}' to '{}'",
                         f.property, f.connection_type, f.source_title, f.target_title);
    }
    std::string operator()(const drift::UndefinedNodeType& f) const {
      return fmt::format("Node type '{}' ({} nodes) exists in graph but not defined in schema",
                         f.node_type, f.count);
    }
    std::string operator()(const drift::UndefinedConnectionType& f) const {
      return fmt::format(
          "Connection type '{}' ({} connections) exists in graph but not defined in schema",
          f.connection_type, f.count);
    }
  };
  return std::visit(Visit{}, finding);
}

std::pair<std::string, std::string> node_type_and_title(const DirGraph& graph, std::uint32_t node) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  std::optional<InternedKey> type = graph.backend.node_type_of(node);
  if (!view || !type) return {"Unknown", "Unknown"};
  const std::string* name = graph.interner.find(*type);
  return {name ? *name : std::string("Unknown"), title_text(view->title())};
}

std::vector<SchemaDriftFinding> validate_schema_report(const DirGraph& graph,
                                                       const SchemaDefinition& schema,
                                                       bool strict) {
  std::vector<SchemaDriftFinding> out;
  PinGuard pin = graph.backend.pin_reads();
  for (const auto& [type, decl] : schema.node_schemas) report_nodes(graph, type, decl, out);

  if (strict) {
    for (const TypeIndexEntry& e : type_index_entries_all(graph.type_indices)) {
      if (schema.node_schemas.contains(e.name)) continue;
      out.push_back(drift::UndefinedNodeType{e.name, e.nodes.size()});
    }
  }

  // Connection types by key: the names are resolved once per type, not per relationship.
  struct ConnectionTally {
    const std::string* name = nullptr;
    const ConnectionSchemaDefinition* decl = nullptr;
    std::vector<std::pair<const std::string*, InternedKey>> required;
    std::uint64_t count = 0;
  };
  absl::flat_hash_map<InternedKey, ConnectionTally, InternedKeyHash> tallies;
  EdgeIndexIter edges = graph.backend.edge_indices();
  while (std::optional<std::uint32_t> edge = edges.next()) {
    const EdgeData* data = graph.backend.edge_record(*edge);
    if (data == nullptr) continue;
    auto [it, inserted] = tallies.try_emplace(data->connection_type);
    ConnectionTally& tally = it->second;
    if (inserted) {
      tally.name = graph.interner.find(data->connection_type);
      if (tally.name != nullptr) {
        auto d = schema.connection_schemas.find(*tally.name);
        if (d != schema.connection_schemas.end()) {
          tally.decl = &d->second;
          for (const std::string& p : d->second.required_properties)
            tally.required.emplace_back(&p, InternedKey::from_name(p));
        }
      }
    }
    ++tally.count;
    if (tally.decl == nullptr) continue;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends =
        graph.backend.edge_endpoints(*edge);
    std::pair<std::string, std::string> source{"Unknown", "Unknown"};
    std::pair<std::string, std::string> target{"Unknown", "Unknown"};
    if (ends) {
      source = node_type_and_title(graph, ends->first);
      target = node_type_and_title(graph, ends->second);
    }
    if (source.first != tally.decl->source_type || target.first != tally.decl->target_type) {
      out.push_back(drift::InvalidConnectionEndpoint{*tally.name, tally.decl->source_type,
                                                     tally.decl->target_type, source.first,
                                                     target.first});
    }
    for (const auto& [name, key] : tally.required) {
      const Value* v = data->property(key);
      if (v == nullptr || v->is_null())
        out.push_back(drift::MissingConnectionProperty{*tally.name, source.second, target.second,
                                                       *name});
    }
  }

  if (strict) {
    // By name, so the undeclared types come out in one order in every process.
    std::map<std::string, std::uint64_t> undeclared;
    for (const auto& [key, tally] : tallies) {
      if (tally.name == nullptr || schema.connection_schemas.contains(*tally.name)) continue;
      undeclared[*tally.name] += tally.count;
    }
    for (auto& [name, count] : undeclared)
      out.push_back(drift::UndefinedConnectionType{name, count});
  }
  return out;
}

}  // namespace tovlex
