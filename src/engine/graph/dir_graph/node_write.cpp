#include "engine/graph/dir_graph/node_write.h"

#include <algorithm>
#include <limits>
#include <variant>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/graph/storage/statement_rollback.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

bool schema_stamps(const DirGraph& g, std::string_view type) {
  if (!g.schema_definition) return false;
  const auto& schemas = g.schema_definition->node_schemas;
  auto it = schemas.find(std::string(type));
  return it != schemas.end() && it->second.auto_timestamp.value_or(false);
}

[[noreturn]] void refuse_columns(std::size_t wanted) {
  throw EngineError::invalid_argument(fmt::format(
      "a node type can hold at most {} property columns; this write needs {}", kMaxColumnSlots,
      wanted));
}

// The number of distinct keys of `base` and `keys` together.
std::size_t union_size(const ColumnKeyMap* base, std::span<const InternedKey> keys) {
  std::size_t n = base ? base->size() : 0;
  for (InternedKey k : keys)
    if (!base || !base->contains(k)) ++n;
  return n;
}

// Everything that could stop the write half-way, checked while nothing has changed yet.
void check_node_fits(const DirGraph& g, const TypeKeyRegistry& registry,
                     std::span<const std::string_view> names) {
  const std::string_view type = names.front();
  auto checked = g.interner.keys_for_names(names);
  if (auto* collision = std::get_if<InternerCollision>(&checked)) throw collision->to_error();

  const auto& keys = std::get<std::vector<InternedKey>>(checked);
  std::vector<InternedKey> props(keys.begin() + 1, keys.end());
  std::sort(props.begin(), props.end());
  props.erase(std::unique(props.begin(), props.end()), props.end());

  Arc<ColumnKeyMap> registered = registry.find(type);
  const std::size_t in_registry = union_size(registered.get(), props);
  if (in_registry > kMaxColumnSlots) refuse_columns(in_registry);
  if (const Arc<ColumnStore>* store = g.backend.column_store_for_type(keys.front())) {
    if ((*store)->row_count == std::numeric_limits<std::uint32_t>::max())
      throw EngineError::invalid_argument(
          fmt::format("a node type can hold at most {} rows", (*store)->row_count));
    const std::size_t in_store = union_size((*store)->key_map.get(), props);
    if (in_store > kMaxColumnSlots) refuse_columns(in_store);
  }
}

void check_node_fits(const DirGraph& g, const TypeKeyRegistry& registry, std::string_view type,
                     const NodeWriteProperties& properties,
                     const std::vector<std::pair<std::string, Value>>& stamps) {
  std::vector<std::string_view> names;
  names.reserve(properties.size() + stamps.size() + 1);
  names.push_back(type);
  for (const auto& [name, v] : properties) names.push_back(name);
  for (const auto& [name, v] : stamps) names.push_back(name);
  check_node_fits(g, registry, names);
}

// The layout record of the running statement's journal, once per type key per statement, so
// that a failed statement can cut the store back (or drop it when this statement created it).
void journal_store_layout(GraphBackend& backend, InternedKey type, bool had_store) {
  const GraphBackend::Kind kind = backend.innermost().kind();
  if (kind != GraphBackend::Kind::Memory && kind != GraphBackend::Kind::Forked &&
      kind != GraphBackend::Kind::Mapped)
    return;
  RollbackJournal* journal = statement_journal_mut(backend);
  if (!journal || !journal->touched_keys.insert(type.as_u64()).second) return;
  const Arc<ColumnStore>* store = backend.column_store_for_type(type);
  if (!store) return;
  journal->entries.emplace_back(journal::RowsAdded{!had_store, (*store)->row_count, type,
                                                   (*store)->columns.size(), (*store)->key_map});
}

}  // namespace

std::vector<std::pair<std::string, Value>> provenance_stamp(const DirGraph& g) {
  std::vector<std::pair<std::string, Value>> out;
  out.emplace_back("updated_at", Value::timestamp(Timestamp::now_utc()));
  if (g.git_sha) out.emplace_back("git_sha", Value::string(*g.git_sha));
  if (g.modified_by) out.emplace_back("modified_by", Value::string(*g.modified_by));
  return out;
}

void merge_node_type_metadata(DirGraph& g, std::string_view type,
                              const std::vector<std::pair<std::string, std::string>>& kinds) {
  if (auto it = g.node_type_metadata->find(std::string(type)); it != g.node_type_metadata->end()) {
    const TextMap& known = it->second;
    const bool unchanged = std::all_of(kinds.begin(), kinds.end(), [&](const auto& p) {
      auto k = known.find(p.first);
      return k != known.end() && k->second == p.second;
    });
    if (unchanged) return;
  }
  TextMap& entry = g.node_type_metadata_mut()[std::string(type)];
  for (const auto& [name, kind] : kinds) entry.insert_or_assign(name, kind);
}

std::uint32_t write_node(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                         std::string_view type, NodeWriteProperties properties) {
  std::vector<std::pair<std::string, Value>> stamps;
  if (schema_stamps(g, type)) stamps = provenance_stamp(g);
  check_node_fits(g, registry, type, properties, stamps);

  // Stamps replace what the caller supplied under the same names.
  for (auto& [name, v] : stamps) properties.insert_or_assign(std::move(name), std::move(v));

  // A property keeps the kind it was first seen with; Null says nothing about the kind.
  {
    std::vector<std::pair<std::string, std::string>> kinds;
    auto it = g.node_type_metadata->find(std::string(type));
    const TextMap* known = it == g.node_type_metadata->end() ? nullptr : &it->second;
    for (const auto& [name, v] : properties) {
      if (v.is_null() || (known && known->contains(name))) continue;
      kinds.emplace_back(name, std::string(v.type_name()));
    }
    if (!kinds.empty()) {
      // The metadata map is ordered; feeding it in name order keeps the merge deterministic.
      std::sort(kinds.begin(), kinds.end());
      merge_node_type_metadata(g, type, kinds);
    }
  }

  std::vector<KeyValue> pairs;
  pairs.reserve(properties.size());
  for (auto& [name, v] : properties) pairs.emplace_back(g.interner.intern(name), std::move(v));
  // Keys new to an existing store get their columns in key order, not in the map's random
  // order, so equal writes give equal stores in every process.
  std::sort(pairs.begin(), pairs.end(),
            [](const KeyValue& a, const KeyValue& b) { return a.first < b.first; });

  {
    std::vector<InternedKey> keys;
    keys.reserve(pairs.size());
    for (const auto& [k, v] : pairs) keys.push_back(k);
    registry.register_type_keys(type, keys);
  }

  const InternedKey type_key = InternedKey::from_name(type);
  const bool had_store = g.backend.column_store_for_type(type_key) != nullptr;
  ensure_column_store_for_push(g, registry, type);
  journal_store_layout(g.backend, type_key, had_store);

  Arc<ColumnStore>* slot = g.backend.column_store_for_type_mut(type_key);
  TOVLEX_CHECK(slot != nullptr && *slot, "ensure_column_store_for_push installed it");
  ColumnStore& store = slot->make_mut();
  store.push_id(id);
  store.push_title(title);
  const std::uint32_t row = store.push_row(pairs);

  g.interner.intern(type);
  const std::uint32_t node = g.backend.add_node(NodeData::columnar(type_key, row));

  if (RecordingGraph* wrapper = g.backend.recording_mut(); wrapper && wrapper->durable)
    wrapper->records.emplace_back(capture::NodeTouched{id, type_key, node, true});

  return node;
}

// ---- many nodes of one type ----

NodeBatchWriter::NodeBatchWriter(std::string type, std::vector<std::string> names)
    : type_(std::move(type)), names_(std::move(names)) {}

void NodeBatchWriter::note_kinds(DirGraph& g, std::span<const Value> values) {
  auto it = g.node_type_metadata->find(type_);
  const TextMap* known = it == g.node_type_metadata->end() ? nullptr : &it->second;
  std::vector<std::pair<std::string, std::string>> kinds;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (values[i].is_null() || (known && known->contains(names_[i]))) continue;
    kinds.emplace_back(names_[i], std::string(values[i].type_name()));
  }
  if (!kinds.empty()) {
    std::sort(kinds.begin(), kinds.end());
    merge_node_type_metadata(g, type_, kinds);
    it = g.node_type_metadata->find(type_);
    known = it == g.node_type_metadata->end() ? nullptr : &it->second;
  }
  kinds_known_ = known != nullptr && std::all_of(names_.begin(), names_.end(), [&](const auto& n) {
                   return known->contains(n);
                 });
}

std::uint32_t NodeBatchWriter::write_through(DirGraph& g, TypeKeyRegistry& registry, Value id,
                                             Value title, std::vector<Value>& values) {
  NodeWriteProperties properties;
  properties.reserve(names_.size());
  for (std::size_t i = 0; i < names_.size(); ++i)
    properties.insert_or_assign(names_[i], std::move(values[i]));
  const std::uint32_t node =
      tovlex::write_node(g, registry, std::move(id), std::move(title), type_, std::move(properties));
  if (settled_) return node;
  // The write interned the type and every name, checked them against the interner and
  // registered their keys for the type.
  settled_ = true;
  stamped_ = schema_stamps(g, type_);
  type_key_ = InternedKey::from_name(type_);
  order_.resize(names_.size());
  for (std::size_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::vector<InternedKey> keys;
  keys.reserve(names_.size());
  for (const std::string& name : names_) keys.push_back(InternedKey::from_name(name));
  std::sort(order_.begin(), order_.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  sorted_keys_.clear();
  for (std::size_t i : order_) sorted_keys_.push_back(keys[i]);
  auto it = g.node_type_metadata->find(type_);
  kinds_known_ = it != g.node_type_metadata->end() &&
                 std::all_of(names_.begin(), names_.end(),
                             [&](const auto& n) { return it->second.contains(n); });
  return node;
}

std::uint32_t NodeBatchWriter::write(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                                     std::vector<Value>& values) {
  TOVLEX_CHECK(values.size() == names_.size(), "one value per name");
  if (!settled_ || stamped_) return write_through(g, registry, std::move(id), std::move(title), values);
  const Arc<ColumnStore>* existing = g.backend.column_store_for_type(type_key_);
  // The store the first write pushed into is gone (nothing in one clause drops it, but a write
  // must not rely on that): the ordinary path sets it up again.
  if (existing == nullptr || !*existing)
    return write_through(g, registry, std::move(id), std::move(title), values);
  if ((*existing)->row_count == std::numeric_limits<std::uint32_t>::max())
    throw EngineError::invalid_argument(
        fmt::format("a node type can hold at most {} rows", (*existing)->row_count));

  if (!kinds_known_) note_kinds(g, values);
  pairs_.clear();
  for (std::size_t j = 0; j < order_.size(); ++j)
    pairs_.emplace_back(sorted_keys_[j], std::move(values[order_[j]]));

  ColumnStore& store = ensure_column_store_for_push(g, registry, type_);
  store.push_id(id);
  store.push_title(title);
  const std::uint32_t row = store.push_row(pairs_);
  pairs_.clear();
  const std::uint32_t node = g.backend.add_node(NodeData::columnar(type_key_, row));
  if (RecordingGraph* wrapper = g.backend.recording_mut(); wrapper && wrapper->durable)
    wrapper->records.emplace_back(capture::NodeTouched{id, type_key_, node, true});
  return node;
}

namespace {

// One column of a batch of rows held as values, `stride` apart from `first` on: every cell is
// present (a Null value included), as in a row that names every property. A run that `takes`
// its cells leaves each one that holds memory Null once the column holds it (the rest stay as
// they are): the batch's values are freed column by column, side by side when the columns fill
// side by side, rather than one by one afterwards.
class ValueRun final : public CellRun {
  static bool holds_memory(const Value& v) noexcept {
    switch (v.tag()) {
      case ValueTag::String:
      case ValueTag::List:
      case ValueTag::Map:
      case ValueTag::Node:
      case ValueTag::Relationship:
      case ValueTag::Path:
        return true;
      default:
        return false;
    }
  }

 public:
  ValueRun(std::vector<Value>& values, std::size_t stride, std::size_t first, bool takes)
      : values_(&values), stride_(stride), first_(first), takes_(takes) {}

  // Every cell pushed as it is when the column takes each one without a change of kind (as
  // push_row would push it); otherwise nothing, and the caller goes cell by cell.
  bool append_to(TypedColumn& column) const override {
    std::vector<Value>& values = *values_;
    const std::size_t count = values.size() / stride_;
    for (std::size_t k = 0; k < count; ++k)
      if (!column.accepts(values[k * stride_ + first_])) return false;
    const std::uint64_t before = column.len();
    for (std::size_t k = 0; k < count; ++k) {
      if (!column.push(values[k * stride_ + first_]).stored()) {
        column.truncate(before);
        return false;
      }
    }
    // Only cells that hold memory are cleared: the others cost nothing to drop, and leaving them
    // spares the writes into the lines of rows the other columns' workers are clearing too.
    if (takes_) {
      for (std::size_t k = 0; k < count; ++k) {
        Value& v = values[k * stride_ + first_];
        if (holds_memory(v)) v = Value::null();
      }
    }
    return true;
  }
  std::optional<Value> cell(std::size_t k) const override { return (*values_)[k * stride_ + first_]; }
  std::optional<std::size_t> first_present() const override {
    return values_->size() > first_ ? std::optional<std::size_t>(0) : std::nullopt;
  }

 private:
  std::vector<Value>* values_;
  std::size_t stride_;
  std::size_t first_;
  bool takes_;
};

// As ValueRun, over cells held elsewhere: nothing is taken.
class RefRun final : public CellRun {
 public:
  RefRun(std::span<const Value* const> cells, std::size_t stride, std::size_t first)
      : cells_(cells), stride_(stride), first_(first) {}

  bool append_to(TypedColumn& column) const override {
    const std::size_t count = cells_.size() / stride_;
    for (std::size_t k = 0; k < count; ++k)
      if (!column.accepts(*cells_[k * stride_ + first_])) return false;
    const std::uint64_t before = column.len();
    for (std::size_t k = 0; k < count; ++k) {
      if (!column.push(*cells_[k * stride_ + first_]).stored()) {
        column.truncate(before);
        return false;
      }
    }
    return true;
  }
  std::optional<Value> cell(std::size_t k) const override { return *cells_[k * stride_ + first_]; }
  std::optional<std::size_t> first_present() const override {
    return cells_.size() > first_ ? std::optional<std::size_t>(0) : std::nullopt;
  }

 private:
  std::span<const Value* const> cells_;
  std::size_t stride_;
  std::size_t first_;
};

// Appends `count` rows to a type's column store, the id and title cells and one run of cells
// per property (in the order of `keys`), then makes their nodes, each logged by its id when the
// graph keeps a durable log.
template <class Run, class IdOf>
void append_node_rows(DirGraph& g, ColumnStore& store, InternedKey type_key,
                      const std::vector<InternedKey>& keys, const std::vector<Run>& runs,
                      const Run& id_cells, const Run& title_cells, std::size_t count, IdOf id_of,
                      FunctionRef<void(std::uint32_t)> each_node) {
  const std::uint32_t base = store.row_count;
  std::vector<CellRunColumn> properties;
  properties.reserve(runs.size());
  for (std::size_t j = 0; j < runs.size(); ++j) properties.push_back(CellRunColumn{keys[j], &runs[j]});
  store.append_rows(count, id_cells, title_cells, properties);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint32_t node =
        g.backend.add_node(NodeData::columnar(type_key, static_cast<std::uint32_t>(base + k)));
    if (RecordingGraph* wrapper = g.backend.recording_mut(); wrapper && wrapper->durable)
      wrapper->records.emplace_back(capture::NodeTouched{id_of(k), type_key, node, true});
    each_node(node);
  }
}

// Whether a batch of `count` rows of the type goes into its store column by column: the store
// exists, every write goes straight into it, and the batch cannot pass the row limit part-way.
// Anything else goes one write() at a time, so a refusal comes at the same node.
bool takes_whole_batch(const DirGraph& g, bool settled, InternedKey type_key, std::size_t count) {
  if (!settled) return false;
  const Arc<ColumnStore>* existing = g.backend.column_store_for_type(type_key);
  return existing != nullptr && *existing &&
         std::uint64_t{(*existing)->row_count} + count <= std::numeric_limits<std::uint32_t>::max();
}

}  // namespace

void NodeBatchWriter::write_row_refs(DirGraph& g, TypeKeyRegistry& registry,
                                     std::span<const Value* const> ids,
                                     std::span<const Value* const> titles,
                                     std::span<const Value* const> values,
                                     FunctionRef<void(std::uint32_t)> each_node) {
  const std::size_t count = ids.size();
  const std::size_t width = names_.size();
  TOVLEX_CHECK(titles.size() == count && values.size() == count * width, "one row per node");
  if (count == 0) return;
  std::vector<Value> row(width);
  if (!takes_whole_batch(g, settled(), type_key_, count)) {
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t i = 0; i < width; ++i) row[i] = *values[k * width + i];
      each_node(write(g, registry, *ids[k], *titles[k], row));
    }
    return;
  }
  for (std::size_t k = 0; k < count && !kinds_known_; ++k) {
    for (std::size_t i = 0; i < width; ++i) row[i] = *values[k * width + i];
    note_kinds(g, row);
  }

  std::vector<RefRun> runs;
  runs.reserve(width);
  for (const std::size_t i : order_) runs.emplace_back(values, width, i);
  append_node_rows(g, ensure_column_store_for_push(g, registry, type_), type_key_, sorted_keys_,
                   runs, RefRun(ids, 1, 0), RefRun(titles, 1, 0), count,
                   [&](std::size_t k) -> const Value& { return *ids[k]; }, each_node);
}

void NodeBatchWriter::write_rows(DirGraph& g, TypeKeyRegistry& registry, std::vector<Value>& ids,
                                 std::vector<Value>& titles, std::vector<Value>& values,
                                 FunctionRef<void(std::uint32_t)> each_node) {
  const std::size_t count = ids.size();
  const std::size_t width = names_.size();
  TOVLEX_CHECK(titles.size() == count && values.size() == count * width, "one row per node");
  if (count == 0) return;
  if (!takes_whole_batch(g, settled(), type_key_, count)) {
    std::vector<Value> row(width);
    for (std::size_t k = 0; k < count; ++k) {
      for (std::size_t i = 0; i < width; ++i) row[i] = std::move(values[k * width + i]);
      each_node(write(g, registry, std::move(ids[k]), std::move(titles[k]), row));
    }
    return;
  }
  for (std::size_t k = 0; k < count && !kinds_known_; ++k)
    note_kinds(g, std::span<const Value>(values).subspan(k * width, width));

  std::vector<ValueRun> runs;
  runs.reserve(width);
  for (const std::size_t i : order_) runs.emplace_back(values, width, i, true);
  // The ids stay: the log records name each node by its id.
  append_node_rows(g, ensure_column_store_for_push(g, registry, type_), type_key_, sorted_keys_,
                   runs, ValueRun(ids, 1, 0, false), ValueRun(titles, 1, 0, true), count,
                   [&](std::size_t k) -> const Value& { return ids[k]; }, each_node);
}

// ---- the graph object's members ----

void DirGraph::merge_node_type_metadata(
    std::string_view type, const std::vector<std::pair<std::string, std::string>>& kinds) {
  tovlex::merge_node_type_metadata(*this, type, kinds);
}

std::uint32_t DirGraph::write_node(Value id, Value title, std::string_view type,
                                   NodeWriteProperties properties) {
  return tovlex::write_node(*this, type_keys, std::move(id), std::move(title), type,
                            std::move(properties));
}

}  // namespace tovlex
