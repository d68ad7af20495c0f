#include "engine/mutation/property_update.h"

#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/languages/cypher/executor/write/property_removal.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/util/clock.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

bool property_update_node_live(const DirGraph& graph, std::optional<std::uint32_t> node) {
  return node && graph.backend.node_record(*node) != nullptr;
}

constexpr std::string_view kStubMark = "_provisional";

// Writes every applicable entry straight into its node's column store cell, as the batch's
// update would one node at a time, when nothing has to watch the writes go by: the graph is an
// in-memory graph held by this graph object alone (no fork, no copy to make), no capture wrapper
// records changes for a log, no statement journal is open to undo them, no text index has to
// be told, and every node is a row of its type's column store with no stub mark to clear (the
// store has no column for the mark, no overflow cells and no mapped part where one could hide).
// Returns the number of entries written, or nothing, having written nothing, when any of that
// does not hold; the caller then takes the batch.
std::optional<std::uint64_t> write_cells_in_place(
    DirGraph& graph, const std::vector<PropertyUpdateEntry>& entries,
    const std::vector<std::pair<std::size_t, const std::string*>>& applicable, InternedKey key) {
  if (applicable.empty() || graph.backend.kind() != GraphBackend::Kind::Memory ||
      !graph.node_text_indexes.empty())
    return std::nullopt;
  auto& held = std::get<Arc<MemoryGraph>>(graph.backend.variant());
  if (!held.is_unique() || held->journal) return std::nullopt;
  MemoryGraph& memory = *held.get_mut();
  const InternedKey stub = InternedKey::from_name(kStubMark);
  std::optional<InternedKey> checked_type;
  for (const auto& [i, type] : applicable) {
    const NodeData* record = memory.node_record(*entries[i].first);
    if (record == nullptr || !record->is_columnar()) return std::nullopt;
    if (checked_type == record->node_type) continue;
    const ColumnStore* store = memory.find_store(record->node_type);
    if (store == nullptr || store->has_overflow() || store->mapped != nullptr ||
        (store->key_map && store->key_map->contains(stub)))
      return std::nullopt;
    checked_type = record->node_type;
  }
  // The batch interns the mark's name whether or not a node carries it.
  graph.interner.intern(kStubMark);
  memory.clear_key_tables();
  std::optional<InternedKey> store_type;
  ColumnStore* store = nullptr;
  for (const auto& [i, type] : applicable) {
    const NodeData& record = *memory.node_record(*entries[i].first);
    if (store_type != record.node_type) {
      store = &memory.column_stores.find(record.node_type)->second.make_mut();
      store_type = record.node_type;
    }
    store->set_by_key(record.row(), key, entries[i].second, std::nullopt);
  }
  return applicable.size();
}

// The general write: one update per entry through the mutation batch, which sees to forks,
// captures, the statement journal, text indexes and stub marks.
// `key` none: the entries are titles, written as the built-in title (never a stored copy).
void write_through_batch(DirGraph& graph, const std::vector<PropertyUpdateEntry>& entries,
                         const std::vector<std::pair<std::size_t, const std::string*>>& applicable,
                         std::optional<InternedKey> key, NodeOperationReport& report) {
  MutationBatch batch = batch::with_capacity(applicable.size());
  try {
    for (const auto& [i, type] : applicable) {
      PendingUpdate update;
      update.node = *entries[i].first;
      if (key)
        update.properties.emplace_back(*key, entries[i].second);
      else
        update.title = entries[i].second;
      batch::push(batch, std::move(update), graph);
    }
    report.nodes_updated = batch::finish(std::move(batch), graph).nodes_updated;
  } catch (const EngineError& e) {
    throw EngineError::invalid_argument(
        fmt::format("Failed to execute batch update: {}", e.message()));
  }
}

}  // namespace

std::string property_data_type_name(const DirGraph& graph,
                                    const std::vector<PropertyUpdateEntry>& entries) {
  bool unique = false, int64 = false, float64 = false, rest = false, ints_fit_u32 = true;
  std::set<std::string_view> others;  // String, Boolean, DateTime, Timestamp, List, Map
  for (const auto& [node, value] : entries) {
    if (!property_update_node_live(graph, node)) continue;
    switch (value.tag()) {
      case ValueTag::UniqueId: unique = true; break;
      case ValueTag::Int64:
        int64 = true;
        if (value.as_int64() < 0 ||
            value.as_int64() > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
          ints_fit_u32 = false;
        break;
      case ValueTag::Float64: float64 = true; break;
      case ValueTag::String: others.insert("String"); break;
      case ValueTag::Boolean: others.insert("Boolean"); break;
      case ValueTag::DateTime: others.insert("DateTime"); break;
      case ValueTag::Timestamp: others.insert("Timestamp"); break;
      case ValueTag::List: others.insert("List"); break;
      case ValueTag::Map: others.insert("Map"); break;
      case ValueTag::Null:
      case ValueTag::NodeRef: break;
      default: rest = true; break;
    }
  }
  const bool numeric = unique || int64 || float64;
  if (!numeric && others.empty()) return "Unknown";
  if (rest) return "mixed";
  if (numeric && others.empty()) {
    if (float64) return "Float64";
    if (unique && int64) return ints_fit_u32 ? "UniqueId" : "Int64";
    return unique ? "UniqueId" : "Int64";
  }
  if (!numeric && others.size() == 1) return std::string(*others.begin());
  return "mixed";
}

std::optional<std::string> node_field_write_refusal(const DirGraph& graph, std::string_view type,
                                                    std::string_view property) {
  constexpr std::string_view kImmutable = "Cannot SET node id \u2014 it is immutable";
  if (property == "id") return std::string(kImmutable);
  const cypher::TypeFieldAliases aliases = cypher::type_field_aliases(graph, type);
  if (aliases.id_alias && property == *aliases.id_alias)
    return fmt::format("{} ('{}' is the id field of node type '{}', so it names the identity)",
                       kImmutable, property, type);
  if (const std::string* field = aliases.title_field(); field != nullptr && property == "title")
    return title_field_write_refusal("write", type, *field);
  return std::nullopt;
}

NodeOperationReport update_node_properties(DirGraph& graph,
                                           const std::vector<PropertyUpdateEntry>& entries,
                                           std::string_view property) {
  if (entries.empty()) throw EngineError::invalid_argument("No nodes to update");
  const auto started = std::chrono::steady_clock::now();
  NodeOperationReport report;
  report.operation = "update_node_properties";

  // The type of each applicable entry's node, by key; the names are resolved once per type (the
  // map keeps its names in place, so the entries can point at them).
  std::unordered_map<InternedKey, std::string, InternedKeyHash> type_names;
  std::vector<std::pair<std::size_t, const std::string*>> applicable;
  applicable.reserve(entries.size());
  std::optional<InternedKey> last_type;
  const std::string* last_name = nullptr;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& node = entries[i].first;
    if (!node) {
      ++report.nodes_skipped;
      continue;
    }
    const NodeData* record = graph.backend.node_record(*node);
    if (record == nullptr) {
      report.errors.push_back(fmt::format("Node index {} not found in graph", *node));
      ++report.nodes_skipped;
      continue;
    }
    if (last_type != record->node_type) {
      last_type = record->node_type;
      const auto [it, fresh] = type_names.try_emplace(record->node_type);
      if (fresh) it->second = graph.interner.resolve(record->node_type);
      last_name = &it->second;
    }
    applicable.emplace_back(i, last_name);
  }
  // Where `property` names a type's title (its title field, or `title` on a type titled by
  // `title` or by its id), the write is the title's.
  std::set<std::string_view> titled_types;
  for (const auto& [key, name] : type_names) {
    if (std::optional<std::string> refusal = node_field_write_refusal(graph, name, property))
      throw EngineError::invalid_argument(std::move(*refusal));
    if (graph.resolve_property_alias(name, property) == "title") titled_types.insert(name);
  }
  std::vector<std::pair<std::size_t, const std::string*>> titles, cells;
  for (const auto& entry : applicable)
    (titled_types.contains(*entry.second) ? titles : cells).push_back(entry);

  // Declared constraints (unique, required, property type) hold for every value before any
  // node changes; the unique stores follow each accepted value, so two entries that would share
  // a unique key are caught too. Without declared constraints or a schema for the types written
  // there is nothing to hold them against.
  bool constrained = !graph.constraint_stores().empty();
  for (const auto& [key, name] : type_names)
    constrained = constrained ||
                  (graph.schema_definition && graph.schema_definition->node_schemas.contains(name));
  for (const auto& [i, type] : applicable) {
    if (!constrained) break;
    const std::uint32_t node = *entries[i].first;
    const cypher::PropertyWriteCheck check = cypher::check_property_write_constraints(
        graph, &graph.constraint_stores(), *type, node, property, entries[i].second);
    if (check.violation) {
      // The unique stores went ahead for the entries before this one: back to the nodes.
      std::set<std::string, std::less<>> types;
      for (const auto& [key, name] : type_names) types.insert(name);
      rebuild_unique_indexes(graph, types, graph.constraints_mut().unique_indexes);
      throw EngineError::invalid_argument(fmt::format(
          "Failed to execute batch update: {}", cypher::fmt_constraint_violation(*check.violation)));
    }
    if (check.judges_kind) keep_integer_for_constraint(graph, *type, property, entries[i].second);
    cypher::update_unique_keys(graph, check, node);
  }

  const std::string data_type = property_data_type_name(graph, entries);
  std::vector<std::string> types;
  for (const auto& [key, name] : type_names) types.push_back(name);
  std::sort(types.begin(), types.end());
  for (const std::string& type : types) {
    if (auto it = graph.node_type_metadata->find(type); it != graph.node_type_metadata->end()) {
      if (auto known = it->second.find(std::string(property));
          known != it->second.end() && known->second != data_type)
        // The values are written all the same: a warning, not an error.
        report.warnings.push_back(fmt::format(
            "Type mismatch for property '{}': existing schema has '{}', but data has '{}'",
            property, known->second, data_type));
    }
    graph.merge_node_type_metadata(type, {{std::string(property), data_type}});
  }

  // A title that came from the name follows it; which ones did is read before the name changes.
  std::vector<std::pair<std::size_t, const std::string*>> titled_by_name;
  if (property == "name") {
    for (const auto& entry : cells)
      if (cypher::title_follows_name(graph, *entries[entry.first].first))
        titled_by_name.push_back(entry);
  }

  if (!titles.empty()) {
    // The title is the built-in one: it never goes into a property cell.
    write_through_batch(graph, entries, titles, std::nullopt, report);
  }
  if (!cells.empty()) {
    const InternedKey key = graph.interner.intern(property);
    for (const std::string& type : types) {
      if (titled_types.contains(type)) continue;
      const InternedKey keys[] = {key};
      graph.register_type_keys(type, keys);
    }
    NodeOperationReport written_cells;
    if (const std::optional<std::uint64_t> written =
            write_cells_in_place(graph, entries, cells, key)) {
      written_cells.nodes_updated = *written;
      spill_if_over_limit(graph);
    } else {
      write_through_batch(graph, entries, cells, key, written_cells);
    }
    report.nodes_updated += written_cells.nodes_updated;
  }
  if (!titled_by_name.empty()) {
    NodeOperationReport titles;
    write_through_batch(graph, entries, titled_by_name, std::nullopt, titles);
  }
  if (report.nodes_updated == 0 && report.errors.empty()) report.errors.push_back("No nodes were updated");

  std::set<std::string, std::less<>> indexed;
  for (const std::string& type : types) {
    if (cypher::type_has_indexes(graph, type)) rebuild_type_indexes(graph, type, nullptr);
    indexed.insert(type);
  }
  if (!graph.constraint_stores().unique_indexes.empty())
    rebuild_unique_indexes(graph, indexed, graph.constraints_mut().unique_indexes);

  report.processing_time_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  report.timestamp = utc_now();
  ++graph.change_counter;
  return report;
}

}  // namespace tovlex
