/*
 * Gets a node type ready to receive the rows of a frame. node_write_prologue comes first, as it
 * can refuse the load; declare_node_type then records column kinds and field aliases, relying on
 * that refusal having been made. node_property_columns picks the columns stored as properties, and
 * register_node_property_keys takes that list, registers the keys with the type and hands back the
 * stamps. The graph's interner, type metadata and alias maps are the state these steps share.
 */
#include "engine/mutation/bulk/node_type_preparation.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/graph/storage/wal_record.h"
#include "engine/languages/cypher/executor/write/create_clause.h"

namespace tovlex::bulk {

namespace {

// The names the type metadata records for each column kind; they are the names a Value of the
// same kind reports, so a later Cypher write agrees with what a load recorded.
constexpr std::array<std::string_view, 9> kColumnTypeNames = {
    "UniqueId", "Int64", "Float64", "String", "Boolean", "DateTime", "Timestamp", "List", "Map"};

// The kind's numeric value is the index, so the table must keep the order in which ColumnKind
// declares its kinds. A kind added there needs an entry here, or the read goes past the array.
std::string_view column_type_name(ColumnKind kind) {
  return kColumnTypeNames[static_cast<std::size_t>(kind)];
}

// `option` is the loader argument to correct. Three Person nodes keyed by 'pid' and a load asking
// for 'code' give "already has 3 nodes keyed by 'pid'" and the advice to reload with
// unique_id_field='pid'.
std::string key_field_message(std::string_view type, std::uint64_t count,
                              std::string_view stored, std::string_view wanted,
                              std::string_view option) {
  return fmt::format(
      "add_nodes: node type '{0}' already has {1} {2} keyed by '{3}'; declaring '{4}' as its {5} "
      "would leave those nodes unreachable by their '{4}' value. Nothing was written. Reload "
      "with {5}='{3}', or delete the existing nodes of type '{0}' first.",
      type, count, count == 1 ? "node" : "nodes", stored, wanted, option);
}

// The result views either the map's own string or `fallback`, so it must be used before the alias
// map changes.
std::string_view alias_or(const FieldAliasMap& aliases, std::string_view type,
                          std::string_view fallback) {
  auto it = aliases.find(std::string(type));
  return it == aliases.end() ? fallback : std::string_view(it->second);
}

bool schema_stamps(const DirGraph& g, std::string_view type) {
  if (!g.schema_definition) return false;
  const auto& schemas = g.schema_definition->node_schemas;
  auto it = schemas.find(std::string(type));
  // An auto_timestamp that is not set counts as false, the same as a type without a schema.
  return it != schemas.end() && it->second.auto_timestamp.value_or(false);
}

}  // namespace

std::variant<ConflictHandling, std::string> parse_conflict_handling(
    std::optional<std::string_view> text) {
  // No text means 'update', but an empty text is an unknown mode and gives the message. The
  // comparison is exact, so 'Update' is refused too.
  if (!text || *text == "update") return ConflictHandling::Update;
  if (*text == "replace") return ConflictHandling::Replace;
  if (*text == "skip") return ConflictHandling::Skip;
  if (*text == "preserve") return ConflictHandling::Preserve;
  if (*text == "sum") return ConflictHandling::Sum;
  return fmt::format(
      "Unknown conflict handling mode: '{}'. Valid options: 'update' (default), 'replace', "
      "'skip', 'preserve', 'sum'",
      *text);
}

std::optional<std::string> declared_title_field(const DirGraph& graph,
                                                std::string_view node_type) {
  // A type without nodes has no binding title field, even if an alias is still recorded; the
  // prologue likewise lets such a type change its fields.
  if (graph.type_node_count(node_type) == 0) return std::nullopt;
  const cypher::TypeFieldAliases aliases = cypher::type_field_aliases(graph, node_type);
  if (const std::string* field = aliases.title_field()) return *field;
  return std::nullopt;
}

// Fails in two ways: a name collision is thrown, while an abstract class or a changed key field
// comes back as the message. Callers must handle both.
std::optional<std::string> node_write_prologue(DirGraph& graph, const DataFrame& frame,
                                               std::string_view node_type,
                                               std::string_view id_field,
                                               std::optional<std::string_view> title_field,
                                               bool titles_given) {
  // Every name is checked before any is interned: a collision leaves the interner as it was.
  std::vector<std::string> names{std::string(node_type), "_provisional", "updated_at", "git_sha",
                                 "modified_by"};
  // The column names join the fixed ones so that a single check covers everything interned below.
  for (const FrameColumn& c : frame.columns()) names.push_back(c.name);
  auto checked = graph.interner.keys_for_names(std::span<const std::string>(names));
  if (const auto* collision = std::get_if<InternerCollision>(&checked)) throw collision->to_error();
  for (const std::string& name : names) graph.interner.intern(name);

  if (!graph.ontology_bypass) {
    // Only an EngineError becomes a returned message; any other exception passes through to the
    // caller.
    try {
      cypher::check_abstract_ontology_class(graph, node_type);
    } catch (const EngineError& refusal) {
      return fmt::format("add_nodes: {}", refusal.message());
    }
  }

  // The fields are fixed only while the type has nodes, because those nodes were keyed and titled
  // by the earlier choice.
  if (const std::uint64_t existing = graph.type_node_count(node_type); existing > 0) {
    // "id" is accepted whatever field is recorded. With 'pid' recorded, a load by 'pid' or 'id'
    // passes and one by 'code' is refused; with nothing recorded the stored name is "id", so 'pid'
    // is refused.
    if (id_field != "id") {
      const std::string_view stored = alias_or(*graph.id_field_aliases, node_type, "id");
      if (id_field != stored)
        return key_field_message(node_type, existing, stored, id_field, "unique_id_field");
    }
    // Titles handed in apart from the frame under the plain name "title" are not compared with the
    // recorded field. Without such titles, "title" is refused when the type is titled by 'name'.
    if (title_field && !(titles_given && *title_field == "title")) {
      const std::string_view stored = alias_or(*graph.title_field_aliases, node_type, "title");
      if (*title_field != stored)
        return key_field_message(node_type, existing, stored, *title_field, "node_title_field");
    }
  }
  return std::nullopt;
}

void declare_node_type(DirGraph& graph, std::string_view node_type, const DataFrame& frame,
                       std::string_view id_field, std::string_view title_field, bool title_given,
                       std::vector<std::string>& warnings) {
  std::vector<std::pair<std::string, std::string>> kinds;
  kinds.reserve(frame.column_count());
  for (const FrameColumn& c : frame.columns())
    kinds.emplace_back(c.name, std::string(column_type_name(c.kind)));

  // Must run before the merge below, which updates the recorded kinds this comparison reads. A
  // mismatch only warns: 'Int64' recorded and 'String' incoming adds one warning and the load goes
  // on, while a property not yet recorded adds none.
  if (auto it = graph.node_type_metadata->find(std::string(node_type));
      it != graph.node_type_metadata->end()) {
    // Recorded kinds are visited in name order, so the warnings come out the same every time.
    for (const auto& [property, recorded] : it->second) {
      for (const auto& [name, incoming] : kinds) {
        if (name != property || incoming == recorded) continue;
        warnings.push_back(fmt::format(
            "Type mismatch for property '{}': existing schema has '{}', but data has '{}'",
            property, recorded, incoming));
      }
    }
  }
  merge_node_type_metadata(graph, node_type, kinds);
  // Indexing creates an empty entry, so the type is known even when the merge recorded nothing for
  // it, as for a frame without columns.
  if (!graph.node_type_metadata->contains(std::string(node_type)))
    graph.node_type_metadata_mut()[std::string(node_type)];

  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
  if (id_field != "id") {
    // Set even when the map already holds this field, so the log record below names it on every
    // load that gives one.
    id_alias = std::string(id_field);
    auto current = graph.id_field_aliases->find(std::string(node_type));
    if (current == graph.id_field_aliases->end() || current->second != id_field)
      graph.id_field_aliases_mut().insert_or_assign(std::string(node_type), *id_alias);
  }
  if (title_given && title_field != "title") {
    title_alias = std::string(title_field);
    auto current = graph.title_field_aliases->find(std::string(node_type));
    if (current == graph.title_field_aliases->end() || current->second != title_field)
      graph.title_field_aliases_mut().insert_or_assign(std::string(node_type), *title_alias);
  } else if (title_given && graph.title_field_aliases->contains(std::string(node_type))) {
    // Titled by 'title' now (the prologue refuses the change while the type has nodes): the
    // field it was loaded with before no longer names the title. The log records the cleared
    // field as an empty name.
    graph.title_field_aliases_mut().erase(std::string(node_type));
    title_alias = std::string();
  }
  // Logged on each call. An alias without a value means this load states nothing about that field,
  // which differs from the empty name that clears a title.
  record_change(graph.backend,
                WalRecord(wal::TypeFieldAliases{std::string(node_type), id_alias, title_alias}));
}

// The id and title columns are left out because a node holds them as its id and title. For columns
// pid, name, age with id field pid and title field name, the result is age alone, at position 2.
std::vector<PropertyColumn> node_property_columns(const DataFrame& frame,
                                                  std::string_view id_field,
                                                  std::string_view title_field) {
  std::vector<PropertyColumn> out;
  const auto& columns = frame.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].name;
    if (name == id_field || name == title_field) continue;
    // "title" names the built-in title in every reader: beside another title field a column of
    // that name would be a second, unreadable title.
    if (name == "title") continue;
    // A repeated name is indexed at its later column; the earlier one is not a property.
    if (frame.column_position(name) != i) continue;
    out.push_back(PropertyColumn{name, InternedKey::from_name(name), i});
  }
  return out;
}

// Returns the stamps as key and value pairs, empty when the schema does not ask for them. They are
// made once per call, so rows given this list share the same values.
std::vector<KeyValue> register_node_property_keys(DirGraph& graph, std::string_view node_type,
                                                  std::span<const PropertyColumn> columns) {
  std::vector<InternedKey> keys;
  keys.reserve(columns.size() + 3);
  for (const PropertyColumn& c : columns) keys.push_back(graph.interner.intern(c.name));
  std::vector<KeyValue> stamps;
  if (schema_stamps(graph, node_type)) {
    // The stamp keys are added to the same list as the column keys, so the type is registered with
    // both in the single call below.
    for (auto& [name, value] : provenance_stamp(graph)) {
      const InternedKey key = graph.interner.intern(name);
      keys.push_back(key);
      stamps.emplace_back(key, std::move(value));
    }
  }
  graph.register_type_keys(node_type, keys);
  return stamps;
}

}  // namespace tovlex::bulk
