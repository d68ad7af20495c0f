#include "engine/mutation/bulk/node_upsert.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/dir_graph/one_title_texts.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/mutation/bulk/fresh_type_rows.h"
#include "engine/mutation/bulk/node_row_checks.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/endpoint_resolution.h"
#include "engine/mutation/mutation_batch.h"
#include "engine/util/clock.h"

namespace tovlex::bulk {

namespace {

// Pending creations are written out in groups of this many, so a large load never holds more
// than one group of staged rows.
constexpr std::size_t kCreationGroup = 1000;

std::string missing_id_column(std::string_view id_field, const DataFrame& frame) {
  return fmt::format("Column '{}' not found in DataFrame. Available columns: [{}]", id_field,
                     fmt::join(frame.column_names(), ", "));
}

// Node references inside List and Map cells name nodes of the graph they were read from; they
// are rewritten for this graph before any of them is stored. The id column keeps its cells.
void rebind_collection_cells(const DirGraph& g, DataFrame& frame, std::size_t id_column) {
  std::vector<FrameColumn> columns;
  bool touched = false;
  for (std::size_t i = 0; i < frame.column_count(); ++i) {
    const FrameColumn& c = frame.columns()[i];
    if (i != id_column && (c.kind == ColumnKind::List || c.kind == ColumnKind::Map)) {
      touched = true;
      break;
    }
  }
  if (!touched) return;
  columns = frame.columns();
  PinGuard pin = g.backend.pin_reads();
  noderefs::NodeValueCache cache;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i == id_column) continue;
    FrameColumn& c = columns[i];
    if (auto* lists = std::get_if<CellsOf<ColumnKind::List>>(&c.cells)) {
      for (auto& cell : *lists) {
        if (!cell) continue;
        std::optional<Value> rebound = noderefs::rebind_value(g, Value::list(*cell), cache);
        if (rebound && rebound->is_list()) *cell = rebound->as_list();
      }
    } else if (auto* maps = std::get_if<CellsOf<ColumnKind::Map>>(&c.cells)) {
      for (auto& cell : *maps) {
        if (!cell) continue;
        std::optional<Value> rebound = noderefs::rebind_value(g, Value::map(*cell), cache);
        if (rebound && rebound->is_map()) *cell = rebound->as_map();
      }
    }
  }
  frame = DataFrame::from_columns(std::move(columns));
}

std::uint64_t upkeep_saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a)
    return std::numeric_limits<std::uint64_t>::max();
  return a * b;
}

// The property, range, composite and unique indexes of the type, kept in step with what the load
// changed: node by node when the load touches a small part of the type, else by one rebuild of
// the type's indexes after the load. Either way they end as a rebuild would leave them.
class IndexUpkeep {
 public:
  IndexUpkeep(const DirGraph& g, std::string_view type, std::uint64_t rows) : type_(type) {
    names_ = cypher::indexed_property_names(g, type);
    for (const auto& [key, layer] : g.composite_indices) {
      if (key.first != type) continue;
      has_composites_ = true;
      names_.insert(names_.end(), key.second.begin(), key.second.end());
    }
    std::sort(names_.begin(), names_.end());
    names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
    for (const auto& [key, set] : g.constraint_stores().unique_indexes) {
      if (key.first == type) unique_keys_.push_back(key.second);
    }
    maintain_ = !names_.empty() || !unique_keys_.empty();
    // Per-node upkeep of updated nodes pays only when the load is small against the type.
    incremental_ = maintain_ && upkeep_saturating_mul(rows, 4) < g.type_node_count(type);
  }

  // Keeps the node's indexed values and unique tuples as they were before the load, once per
  // node.
  void capture(const DirGraph& g, std::uint32_t node) {
    if (!incremental_) return;
    auto [it, fresh] = before_.try_emplace(node);
    if (!fresh) return;
    order_.push_back(node);
    Before& b = it->second;
    b.values.reserve(names_.size());
    for (const std::string& name : names_)
      b.values.push_back(cypher::node_field_value(g, type_, name, node));
    b.unique = unique_tuples(g, node);
  }

  void apply(DirGraph& g, std::span<const std::uint32_t> created, std::uint64_t updated) {
    if (!maintain_) return;
    if (updated != 0 && !incremental_) return rebuild(g);
    const absl::flat_hash_set<std::uint32_t> created_set(created.begin(), created.end());

    struct Change {
      std::size_t name;
      std::optional<Value> old_value;
      std::optional<Value> new_value;
      std::uint32_t node;
    };
    std::vector<Change> changes;
    std::vector<std::uint32_t> updated_nodes;
    for (std::uint32_t node : order_) {
      // A node created by this load and then updated by a later row of it enters the indexes
      // with the new nodes.
      if (created_set.contains(node)) continue;
      updated_nodes.push_back(node);
      const Before& b = before_.at(node);
      for (std::size_t i = 0; i < names_.size(); ++i) {
        std::optional<Value> now = cypher::node_field_value(g, type_, names_[i], node);
        if (now == b.values[i]) continue;
        changes.push_back({i, b.values[i], std::move(now), node});
      }
    }

    const std::uint64_t n = g.type_node_count(type_);
    if (!changes.empty() && changes_cost_too_high(g, changes.size(), n)) return rebuild(g);
    if (!unique_keys_.empty() &&
        upkeep_saturating_mul(5, updated_nodes.size() + created.size()) > n) {
      return rebuild(g);
    }

    if (!names_.empty()) {
      for (std::uint32_t node : created) cypher::index_new_node(g, type_, node);
      for (const Change& c : changes) {
        const TypePropKey key{type_, names_[c.name]};
        if (c.old_value) cypher::unindex_property_value(g, key, *c.old_value, c.node);
        if (c.new_value) cypher::index_property_value(g, key, *c.new_value, c.node);
      }
      if (has_composites_) move_composites(g, changes);
    }
    if (unique_keys_.empty()) return;
    UniqueIndexMap& unique = g.constraints_mut().unique_indexes;
    // Old tuples go first, and only where they still name the node: another node of the load
    // may have taken a tuple over.
    for (std::uint32_t node : updated_nodes) {
      for (const auto& [key, tuple] : before_.at(node).unique) {
        auto index = unique.find(key);
        if (index == unique.end()) continue;
        auto held = index->second.find(tuple);
        if (held != index->second.end() && held->second == node) index->second.erase(held);
      }
    }
    auto enter = [&](std::uint32_t node) {
      for (auto& [key, tuple] : unique_tuples(g, node)) {
        auto index = unique.find(key);
        if (index != unique.end()) index->second.insert_or_assign(std::move(tuple), node);
      }
    };
    for (std::uint32_t node : created) enter(node);
    for (std::uint32_t node : updated_nodes) enter(node);
  }

 private:
  struct Before {
    std::vector<std::optional<Value>> values;  // by names_
    std::vector<std::pair<cypher::UniqueIndexKey, CompositeKey>> unique;
  };

  // The composite entries of the changed nodes move from the tuple the node had before the load
  // (read from its captured values) to the one it has now; an index none of whose properties
  // changed keeps the node where it is.
  template <class Changes>
  void move_composites(DirGraph& g, const Changes& changes) const {
    std::vector<std::vector<std::string>> keys;
    for (const auto& [key, layer] : g.composite_indices)
      if (key.first == type_) keys.push_back(key.second);
    std::sort(keys.begin(), keys.end());
    std::size_t i = 0;
    while (i < changes.size()) {
      const std::uint32_t node = changes[i].node;
      std::vector<bool> changed(names_.size(), false);
      for (; i < changes.size() && changes[i].node == node; ++i) changed[changes[i].name] = true;
      const Before& b = before_.at(node);
      for (const auto& props : keys) {
        std::vector<Value> old_tuple;
        bool touched = false;
        for (const std::string& p : props) {
          const std::size_t at = static_cast<std::size_t>(
              std::lower_bound(names_.begin(), names_.end(), p) - names_.begin());
          touched = touched || changed[at];
          old_tuple.push_back(b.values[at].value_or(Value::null()));
        }
        if (touched) cypher::move_composite_entry(g, type_, props, node, old_tuple);
      }
    }
  }

  // The node's tuple of every unique index of the type; an index for which the node lacks a
  // value, or holds Null, gives none.
  std::vector<std::pair<cypher::UniqueIndexKey, CompositeKey>> unique_tuples(
      const DirGraph& g, std::uint32_t node) const {
    std::vector<std::pair<cypher::UniqueIndexKey, CompositeKey>> out;
    for (const auto& props : unique_keys_) {
      CompositeKey tuple;
      tuple.reserve(props.size());
      for (const std::string& p : props) {
        std::optional<Value> v = cypher::node_field_value(g, type_, p, node);
        if (!v || v->is_null()) break;
        tuple.push_back(std::move(*v));
      }
      if (tuple.size() == props.size())
        out.emplace_back(cypher::UniqueIndexKey{type_, props}, std::move(tuple));
    }
    return out;
  }

  // Whether moving `count` values one by one costs more than rebuilding the type's indexes:
  // each move touches an entry list of the expected length of its index.
  bool changes_cost_too_high(const DirGraph& g, std::uint64_t count, std::uint64_t n) const {
    std::uint64_t indexes = 0;
    std::uint64_t longest = 1;
    auto note = [&](std::uint64_t keys) {
      ++indexes;
      longest = std::max(longest, n / std::max<std::uint64_t>(1, keys));
    };
    for (const auto& [key, layer] : g.property_indices)
      if (key.first == type_) note(layer.len());
    for (const auto& [key, layer] : g.range_indices)
      if (key.first == type_) note(layer.len());
    for (const auto& [key, layer] : g.composite_indices)
      if (key.first == type_) note(layer.len());
    if (indexes == 0) return false;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t right = upkeep_saturating_mul(upkeep_saturating_mul(16, n), indexes);
    if (right == limit) return false;
    return upkeep_saturating_mul(count, longest) > right;
  }

  void rebuild(DirGraph& g) {
    if (unique_keys_.empty()) {
      rebuild_type_indexes(g, type_, nullptr);
    } else {
      rebuild_type_indexes(g, type_, &g.constraints_mut().unique_indexes);
    }
  }

  std::string type_;
  bool maintain_ = false;
  bool incremental_ = false;
  bool has_composites_ = false;
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> unique_keys_;
  absl::flat_hash_map<std::uint32_t, Before> before_;
  std::vector<std::uint32_t> order_;
};

// Runs the batch and keeps the type's id lookup current: every node a write creates joins the
// id map at once, so a later row of the same load finds it instead of creating a second node.
class NodeWriter {
 public:
  NodeWriter(DirGraph& g, std::string_view type, std::uint64_t rows)
      : g_(g), type_(type), batch_(batch::with_capacity(rows)), start_(g.type_node_count(type)) {
    // Creations are written out here, not inside push, so that each group's nodes can be noted
    // in the id map before the next row is looked up.
    batch_.mode = 1;
    noted_ = start_;
  }

  std::optional<std::uint32_t> lookup(const Value& id) {
    if (!pending_ids_.empty() && pending_ids_.contains(hash_(id))) write_pending();
    return g_.lookup_by_id(type_, id);
  }

  void create(PendingNode node) {
    pending_ids_.insert(hash_(node.id));
    batch_.nodes.push_back(std::move(node));
    if (batch_.nodes.size() + batch_.updates.size() >= kCreationGroup) write_pending();
  }
  void update(PendingUpdate update) {
    batch_.updates.push_back(std::move(update));
    if (batch_.nodes.size() + batch_.updates.size() >= kCreationGroup) write_pending();
  }

  // Writes what is staged; returns the totals of the whole load.
  BatchTotals finish() {
    write_pending();
    BatchTotals totals = batch::finish(std::move(batch_), g_);
    return totals;
  }

  // The nodes this load created, in creation order.
  std::vector<std::uint32_t> created_nodes() const {
    std::vector<std::uint32_t> out;
    std::optional<NodeList> list = g_.nodes_of_type(type_);
    if (!list) return out;
    std::uint64_t position = 0;
    if (list->shape() == NodeList::Shape::Plain) {
      std::span<const std::uint32_t> nodes = list->plain_nodes();
      if (start_ < nodes.size()) out.assign(nodes.begin() + start_, nodes.end());
      return out;
    }
    list->for_each([&](std::uint32_t n) {
      if (position++ >= start_) out.push_back(n);
    });
    return out;
  }

  // After a failed write: whatever the type index lists beyond what was noted gets its id entry
  // by a rebuild of the map.
  void repair_ids() { g_.id_indices.remove_type(type_); }

 private:
  void write_pending() {
    if (batch_.nodes.empty() && batch_.updates.empty()) return;
    auto [created, updated] = batch::apply(batch_, g_);
    batch_.nodes_created += created;
    batch_.nodes_updated += updated;
    pending_ids_.clear();
    note_created();
  }

  void note_created() {
    std::optional<NodeList> list = g_.nodes_of_type(type_);
    if (!list || list->size() <= noted_) return;
    if (list->shape() != NodeList::Shape::Plain) {
      g_.id_indices.remove_type(type_);
      noted_ = list->size();
      return;
    }
    const std::uint64_t added = list->size() - noted_;
    noted_ = list->size();
    // A type whose map is not built stays unbuilt; one that cannot be extended is rebuilt on
    // its next lookup. The map is extended in place: no handle to it may be held over the call,
    // or every group of the load would copy the whole map.
    const bool built = g_.id_indices.find(type_) != nullptr;
    if (built && !IdIndexSet::build_with_warnings(g_, type_, added))
      g_.id_indices.remove_type(type_);
  }

  DirGraph& g_;
  std::string type_;
  MutationBatch batch_;
  std::uint64_t start_ = 0;
  std::uint64_t noted_ = 0;
  IndexKeyHash hash_;
  // Hashes of the ids staged for creation and not yet written. A repeated id (or a hash clash)
  // writes the group out first, so the lookup finds the node.
  absl::flat_hash_set<std::size_t> pending_ids_;
};

// The unique sets of the type's constraints are rebuilt from the nodes as they now stand.
void refresh_unique_sets(DirGraph& g, const std::string& type) {
  const cypher::ConstraintStores& stores = g.constraint_stores();
  const bool any = std::any_of(stores.unique_indexes.begin(), stores.unique_indexes.end(),
                               [&](const auto& entry) { return entry.first.first == type; });
  if (!any) return;
  rebuild_unique_indexes(g, {type}, g.constraints_mut().unique_indexes);
}

// The automatic ids stay above the ids of the load: the highest UniqueId, or Int64 from 0 to
// 4294967295, of the id column moves the type's counter (to at least 1 when there is none).
void note_written_ids(DirGraph& g, std::string_view type, const FrameColumn& ids) {
  std::uint32_t highest = 0;
  if (const auto* cells = std::get_if<CellsOf<ColumnKind::UniqueId>>(&ids.cells)) {
    for (const auto& id : *cells)
      if (id) highest = std::max(highest, *id);
  } else if (const auto* cells = std::get_if<CellsOf<ColumnKind::Int64>>(&ids.cells)) {
    for (const auto& id : *cells)
      if (id && *id >= 0 && *id <= std::int64_t{std::numeric_limits<std::uint32_t>::max()})
        highest = std::max(highest, static_cast<std::uint32_t>(*id));
  }
  g.note_written_id(type, highest);
}

void put_stamps(std::vector<KeyValue>& props, const std::vector<KeyValue>& stamps) {
  for (const auto& [key, value] : stamps) {
    props.erase(std::remove_if(props.begin(), props.end(),
                               [&](const KeyValue& kv) { return kv.first == key; }),
                props.end());
    props.emplace_back(key, value);
  }
}

// Counts and names the rows that found a node an earlier row of the load made or found:
// `found` holds (node, row) in row order, `created` the nodes the load made.
void note_merged_rows(NodeOperationReport& report,
                      std::span<const std::pair<std::uint32_t, std::size_t>> found,
                      std::span<const std::uint32_t> created, const FrameColumn& ids) {
  constexpr std::size_t kNamed = 10;
  // node -> whether a row before the current one made or found it
  absl::flat_hash_map<std::uint32_t, bool> earlier;
  earlier.reserve(found.size());
  for (const auto& [node, row] : found) earlier.try_emplace(node, false);
  for (std::uint32_t node : created)
    if (auto it = earlier.find(node); it != earlier.end()) it->second = true;
  absl::flat_hash_set<std::uint32_t> named;
  for (const auto& [node, row] : found) {
    bool& seen = earlier[node];
    if (!std::exchange(seen, true)) continue;
    ++report.rows_merged_into_earlier;
    if (!named.insert(node).second) continue;
    ++report.repeated_ids;
    if (report.repeated_ids_named.size() < kNamed)
      report.repeated_ids_named.push_back(DataFrame::value_at(ids, row).value_or(Value::null()));
  }
}

}  // namespace

void skipped_row_messages(std::vector<std::string>& warnings, std::uint64_t null_ids,
                          std::uint64_t unusable_ids, std::string_view id_field) {
  if (null_ids != 0)
    warnings.push_back(
        fmt::format("Skipped {} rows: null values in ID field '{}'", null_ids, id_field));
  if (unusable_ids != 0)
    warnings.push_back(fmt::format(
        "Skipped {0} rows: no usable value in ID field '{1}' \u2014 the cell was empty, or held "
        "something the column's stored key type cannot represent. If the ids are integers, pass "
        "column_types={{'{1}': 'int64'}}; if they are text, pass column_types={{'{1}': "
        "'string'}}. Both change the stored key type, so name the one the ids actually are",
        unusable_ids, id_field));
}

std::optional<std::string> hidden_id_column(const DataFrame& data, std::string_view id_field) {
  if (id_field == "id" || !data.column_position("id")) return std::nullopt;
  return fmt::format(
      "The data has an 'id' column and names '{0}' as the id field: 'id' reads a node's id "
      "('{0}') in every query, so the 'id' column would be stored where nothing reads it. Name "
      "'id' as the id field, or rename or drop the 'id' column (to keep it as a property, "
      "rename it). Nothing was written.",
      id_field);
}

NodeUpsertResult upsert_node_rows(DirGraph& graph, DataFrame& data, std::string_view node_type,
                                  std::string_view unique_id_field,
                                  std::optional<std::string_view> node_title_field,
                                  std::optional<std::string_view> conflict_handling,
                                  TitleColumn title_kind) {
  const DiskOperationScope operation(graph);
  // A load that names no title field keeps the one the type was loaded with; a copy of nodes
  // whose titles are their own holds no second value under that field's name.
  const std::optional<std::string> declared = declared_title_field(graph, node_type);
  if (declared && title_kind == TitleColumn::Titles && data.column_position(*declared))
    return copied_title_field_refusal(node_type, *declared);
  if (declared && !node_title_field) {
    if (unique_id_field != "title" && data.column_position("title"))
      return declared_title_column_refusal(node_type, *declared);
    if (data.column_position(*declared)) node_title_field = *declared;
  }
  if (auto refused = node_write_prologue(graph, data, node_type, unique_id_field,
                                         node_title_field, title_kind == TitleColumn::Titles))
    return std::move(*refused);
  auto parsed = parse_conflict_handling(conflict_handling);
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  const ConflictHandling policy = std::get<ConflictHandling>(parsed);

  const std::optional<std::size_t> id_column = data.column_position(unique_id_field);
  if (!id_column) return missing_id_column(unique_id_field, data);
  // A "title" column gives the titles when no title field is named; beside another title field
  // it would be a second title, which a node cannot hold.
  const bool title_column_given =
      unique_id_field != "title" && data.column_position("title").has_value();
  if (title_column_given && node_title_field && *node_title_field != "title")
    return title_column_refusal(*node_title_field);
  if (title_column_given && !node_title_field) node_title_field = "title";
  const std::string_view title_field = node_title_field.value_or(unique_id_field);
  const std::optional<std::size_t> title_column = data.column_position(title_field);
  if (!title_column) return fmt::format("Column '{}' not found", title_field);

  rebind_collection_cells(graph, data, *id_column);
  // Titles taken from the id column are the ids themselves, rebound only when the column holds
  // collections (a scalar id never names a node).
  std::optional<std::vector<Value>> title_values;
  const ColumnKind id_kind = data.columns()[*id_column].kind;
  const bool titles_from_ids = title_field == unique_id_field;
  if (titles_from_ids && (id_kind == ColumnKind::List || id_kind == ColumnKind::Map))
    title_values = read_title_column(graph, data, *id_column);

  graph.pending_constraint_violation.reset();
  if (auto refused = check_node_rows(graph, data, node_type, unique_id_field, *id_column,
                                     title_field, title_column,
                                     title_values ? &*title_values : nullptr))
    return std::move(*refused);

  std::vector<std::string> kind_warnings;
  declare_node_type(graph, node_type, data, unique_id_field, title_field,
                    node_title_field.has_value() && title_kind == TitleColumn::Field,
                    kind_warnings);
  const std::vector<PropertyColumn> columns =
      node_property_columns(data, unique_id_field, title_field);
  const std::vector<KeyValue> stamps = register_node_property_keys(graph, node_type, columns);

  const std::size_t rows = data.row_count();
  // Raised before the first write: nodes a failed load leaves behind hold their ids as well.
  note_written_ids(graph, node_type, data.columns()[*id_column]);
  IndexUpkeep upkeep(graph, node_type, rows);
  NodeWriter writer(graph, node_type, rows);
  const FrameColumn& ids = data.columns()[*id_column];
  const FrameColumn& titles = data.columns()[*title_column];
  std::uint64_t unusable_ids = 0;
  std::uint64_t null_ids = 0;
  const std::string type_name(node_type);

  // Nodes written before a failure stay; they are made reachable through the type's id and
  // property indexes before the failure is reported.
  auto repair_after_failure = [&](const EngineError& failure,
                                  std::span<const std::uint32_t> created_so_far) {
    writer.repair_ids();
    if (cypher::type_has_indexes(graph, node_type)) rebuild_type_indexes(graph, node_type, nullptr);
    refresh_unique_sets(graph, type_name);
    graph.label_new_nodes_with_supertypes(node_type, created_so_far);
    return NodeUpsertResult(std::string(failure.message()));
  };

  // The rows that found their node (row order): those whose node an earlier row of the load
  // made or found were merged into it.
  std::vector<std::pair<std::uint32_t, std::size_t>> found;
  BatchTotals totals;
  // When every row creates a node (an empty type, or ids all new to it) the load goes column by
  // column.
  std::optional<std::vector<std::uint32_t>> fresh_created;
  std::optional<IdMap> prepared_ids;
  if (fresh_type_road_applies(graph, data, node_type, *id_column, columns, stamps,
                              &prepared_ids)) {
    fresh_created.emplace();
    try {
      const FreshTypeLoad fresh = create_fresh_type_rows(
          graph, data, node_type, *id_column,
          titles_from_ids ? std::nullopt : std::optional<std::size_t>(*title_column), columns,
          kCreationGroup, *fresh_created, std::move(prepared_ids));
      unusable_ids = fresh.unusable_ids;
      totals = writer.finish();
      totals.nodes_created += fresh.created;
      totals.apply_seconds += fresh.apply_seconds;
    } catch (const EngineError& failure) {
      return repair_after_failure(failure, *fresh_created);
    }
  } else {
    try {
      for (std::size_t r = 0; r < rows; ++r) {
        std::optional<Value> id = DataFrame::value_at(ids, r);
        if (!id) {
          ++unusable_ids;
          continue;
        }
        if (id->is_null()) {
          ++null_ids;
          continue;
        }
        Value title;
        if (title_values && r < title_values->size()) {
          title = (*title_values)[r];
        } else if (titles_from_ids) {
          title = *id;
        } else if (std::optional<Value> cell = DataFrame::value_at(titles, r)) {
          title = std::move(*cell);
        }

        const std::optional<std::uint32_t> existing = writer.lookup(*id);
        if (existing) {
          upkeep.capture(graph, *existing);
          found.emplace_back(*existing, r);
        }

        std::vector<KeyValue> props;
        props.reserve(columns.size() + stamps.size());
        for (const PropertyColumn& c : columns) {
          std::optional<Value> v = DataFrame::value_at(data.columns()[c.column], r);
          if (v && !v->is_null()) props.emplace_back(c.key, std::move(*v));
        }
        if (!stamps.empty()) put_stamps(props, stamps);

        if (existing) {
          PendingUpdate u;
          u.properties = std::move(props);
          u.node = *existing;
          u.policy = policy;
          // An empty title cell updates nothing, as an empty property cell does; only a
          // replacing write of a table starts the node over. A copied node without a title
          // gives none, so the node it meets keeps its own.
          const bool replaces_title =
              policy == ConflictHandling::Replace && title_kind == TitleColumn::Field;
          if (node_title_field && (!title.is_null() || replaces_title)) u.title = std::move(title);
          writer.update(std::move(u));
        } else {
          writer.create(PendingNode{type_name, std::move(props), std::move(*id), std::move(title)});
        }
      }
      totals = writer.finish();
    } catch (const EngineError& failure) {
      return repair_after_failure(failure, writer.created_nodes());
    }
  }

  std::vector<std::string> skipped;
  skipped_row_messages(skipped, null_ids, unusable_ids, unique_id_field);
  const std::vector<std::uint32_t> created =
      fresh_created ? std::move(*fresh_created) : writer.created_nodes();
  upkeep.apply(graph, created, totals.nodes_updated);
  if (totals.nodes_created > 0) {
    graph.label_new_nodes_with_supertypes(node_type, std::span<const std::uint32_t>(created));
    graph.invalidate_edge_type_caches();
  }

  NodeOperationReport report;
  if (!found.empty()) note_merged_rows(report, found, created, ids);
  report.nodes_created = totals.nodes_created;
  report.nodes_updated = totals.nodes_updated;
  report.nodes_skipped = null_ids + unusable_ids;
  report.sum_as_update = policy == ConflictHandling::Sum;
  report.processing_time_ms = totals.apply_seconds * 1000.0;
  report.timestamp = utc_now();
  report.errors = std::move(skipped);
  report.warnings = std::move(kind_warnings);
  // No version step here: the load is one write, and the write prologue that made the graph
  // writable (prepare_graph_for_write) took its step. The stub endpoints a relationship load
  // creates through this function are part of that load too.
  return report;
}

}  // namespace tovlex::bulk
