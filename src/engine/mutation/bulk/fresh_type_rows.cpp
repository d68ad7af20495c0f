#include "engine/mutation/bulk/fresh_type_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <tuple>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_set.h>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/recording_graph.h"
#include "engine/mutation/node_write_undo.h"

namespace tovlex::bulk {

namespace {

// The cells of one frame column at a group's rows.
class FrameRun final : public CellRun {
 public:
  FrameRun(const FrameColumn& column, std::span<const std::uint32_t> rows)
      : column_(column), rows_(rows) {}

  bool append_to(TypedColumn& target) const override {
    return std::visit(
        [&](const auto& cells) -> bool {
          using Cell = typename std::decay_t<decltype(cells)>::value_type::value_type;
          constexpr bool typed =
              std::is_same_v<Cell, std::int64_t> || std::is_same_v<Cell, double> ||
              std::is_same_v<Cell, bool> || std::is_same_v<Cell, Date> ||
              std::is_same_v<Cell, std::string> || std::is_same_v<Cell, std::uint32_t>;
          if constexpr (typed) {
            // A column shorter than the frame reads its missing tail cell by cell.
            if (!rows_.empty() && rows_.back() >= cells.size()) return false;
            return target.append_cells(std::span<const std::optional<Cell>>(cells), rows_);
          } else {
            return false;
          }
        },
        column_.cells);
  }

  std::optional<Value> cell(std::size_t k) const override {
    return DataFrame::value_at(column_, rows_[k]);
  }

  std::optional<std::size_t> first_present() const override {
    return std::visit(
        [&](const auto& cells) -> std::optional<std::size_t> {
          for (std::size_t k = 0; k < rows_.size(); ++k)
            if (rows_[k] < cells.size() && cells[rows_[k]]) return k;
          return std::nullopt;
        },
        column_.cells);
  }

 private:
  const FrameColumn& column_;
  std::span<const std::uint32_t> rows_;
};

// Writes one group of rows: the store is taken out of the backend, appended to column by column
// and put back whatever happens, then each row becomes a node of the type. `room`: the nodes the
// graph makes room for after the group's first one.
void write_group(DirGraph& g, const DataFrame& data, std::string_view type,
                 std::size_t id_column, std::optional<std::size_t> title_column,
                 std::span<const PropertyColumn> columns, std::span<const std::uint32_t> rows,
                 std::size_t room, std::vector<std::uint32_t>& created) {
  const InternedKey type_key = g.interner.intern(type);
  const bool existed = g.backend.column_store_for_type(type_key) != nullptr;
  ColumnStore& installed = ensure_column_store_for_push(g, g.type_keys, type);
  batch::log_store_before(g, type_key, &installed, !existed);

  struct Handover {
    DirGraph& g;
    InternedKey key;
    Arc<ColumnStore> store;
    ~Handover() {
      if (store) g.backend.insert_column_store(key, std::move(store));
    }
  } handover{g, type_key, g.backend.remove_column_store(type_key)};
  ColumnStore& store = handover.store.make_mut();

  const auto& frame = data.columns();
  const FrameRun ids(frame[id_column], rows);
  const FrameRun titles(frame[title_column.value_or(id_column)], rows);
  std::vector<FrameRun> runs;
  runs.reserve(columns.size());
  std::vector<CellRunColumn> properties;
  properties.reserve(columns.size());
  for (const PropertyColumn& c : columns) runs.emplace_back(frame[c.column], rows);
  for (std::size_t i = 0; i < columns.size(); ++i)
    properties.push_back(CellRunColumn{columns[i].key, &runs[i]});

  // The keys the group's rows carry, in the order a row-by-row pass meets them.
  std::vector<std::pair<std::size_t, std::size_t>> carried;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (std::optional<std::size_t> first = runs[i].first_present()) carried.emplace_back(*first, i);
  std::sort(carried.begin(), carried.end());
  std::vector<InternedKey> keys;
  keys.reserve(carried.size());
  for (const auto& [row, i] : carried) keys.push_back(columns[i].key);

  const std::uint32_t base = store.row_count;
  store.append_rows(rows.size(), ids, titles, properties);

  RecordingGraph* wrapper = g.backend.recording_mut();
  const bool record = wrapper != nullptr && wrapper->durable;
  // Without a statement journal there is nothing to note per node, so the type's list is found
  // once for the group instead of once per node.
  const bool journal = batch::has_statement_journal(g);
  const std::size_t first_created = created.size();
  // A plain in-memory graph takes the group's nodes in one pass.
  const std::optional<std::uint32_t> appended =
      record || journal ? std::nullopt
                        : g.backend.append_nodes(rows.size(), room + 1, [&](std::size_t k) {
                            return NodeData::columnar(type_key,
                                                      static_cast<std::uint32_t>(base + k));
                          });
  if (appended) {
    created.reserve(created.size() + rows.size());
    for (std::size_t k = 0; k < rows.size(); ++k)
      created.push_back(*appended + static_cast<std::uint32_t>(k));
  }
  for (std::size_t k = 0; !appended && k < rows.size(); ++k) {
    // The id and title live in the store's columns; the record carries Null for both.
    const std::uint32_t node =
        g.backend.add_node(NodeData::columnar(type_key, static_cast<std::uint32_t>(base + k)));
    // Room for the rest is made once the first write has settled which graph takes them (a
    // shared graph is forked or copied by that write).
    if (k == 0) g.backend.reserve(room, 0);
    if (record)
      wrapper->records.emplace_back(
          capture::NodeTouched{*DataFrame::value_at(frame[id_column], rows[k]), type_key, node,
                               true});
    if (journal) batch::add_to_type_index(g, type, node);
    created.push_back(node);
  }
  if (!journal && created.size() > first_created) {
    TypeIndexLevel& level = type_index_entry(g.type_indices, type);
    for (std::size_t i = first_created; i < created.size(); ++i) level.push_back(created[i]);
  }
  if (!g.node_text_indexes.empty()) {
    for (std::size_t i = first_created; i < created.size(); ++i)
      text_index_delta_for_type(g, created[i], type);
  }
  g.backend.insert_column_store(type_key, std::move(handover.store));
  // As for row-by-row creation, the keys join the type's registry only after the store took
  // its rows.
  g.register_type_keys(type, keys);
  g.invalidate_edge_type_caches();
}

// The ids of an integer id column (Int64 or UniqueId cells), read through `visit`.
template <class Fn>
bool visit_integer_ids(const FrameColumn& column, Fn&& fn) {
  if (const auto* ids = std::get_if<CellsOf<ColumnKind::Int64>>(&column.cells)) {
    fn(*ids);
    return true;
  }
  if (const auto* ids = std::get_if<CellsOf<ColumnKind::UniqueId>>(&column.cells)) {
    fn(*ids);
    return true;
  }
  return false;
}

// The ids of an id column this road takes: integers (Int64 or UniqueId cells) or texts, read
// through `visit`.
template <class Fn>
bool visit_key_ids(const FrameColumn& column, Fn&& fn) {
  if (visit_integer_ids(column, fn)) return true;
  if (const auto* ids = std::get_if<CellsOf<ColumnKind::String>>(&column.cells)) {
    fn(*ids);
    return true;
  }
  return false;
}

// The id of a frame cell as the store keeps it.
inline Value key_value(std::uint32_t id) { return Value::unique_id(id); }
inline Value key_value(std::int64_t id) { return Value::int64(id); }
inline Value key_value(const std::string& id) { return Value::string(id); }

// Whether the present cells of a text id column are all distinct.
bool distinct_ids(const std::vector<std::optional<std::string>>& ids) {
  absl::flat_hash_set<std::string_view> seen;
  seen.reserve(ids.size());
  for (const auto& id : ids)
    if (id && !seen.insert(std::string_view(*id)).second) return false;
  return true;
}

// Whether the present cells of an integer id column are all distinct. A compact range is checked
// with one bit per possible id, a wide one with a hash set.
template <class Cell>
bool distinct_ids(const std::vector<std::optional<Cell>>& ids) {
  std::uint64_t count = 0;
  std::int64_t low = std::numeric_limits<std::int64_t>::max();
  std::int64_t high = std::numeric_limits<std::int64_t>::min();
  for (const auto& id : ids) {
    if (!id) continue;
    ++count;
    low = std::min(low, static_cast<std::int64_t>(*id));
    high = std::max(high, static_cast<std::int64_t>(*id));
  }
  if (count < 2) return true;
  auto offset = [low](std::int64_t id) {
    return static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(low);
  };
  // At most 64 bits per id: never more memory than the hash set would take.
  if (offset(high) / 64 < count + 1024) {
    std::vector<std::uint64_t> seen(static_cast<std::size_t>(offset(high) / 64) + 1, 0);
    for (const auto& id : ids) {
      if (!id) continue;
      const std::uint64_t at = offset(static_cast<std::int64_t>(*id));
      std::uint64_t& word = seen[static_cast<std::size_t>(at / 64)];
      const std::uint64_t bit = std::uint64_t{1} << (at % 64);
      if ((word & bit) != 0) return false;
      word |= bit;
    }
    return true;
  }
  absl::flat_hash_set<std::int64_t> seen;
  seen.reserve(count);
  for (const auto& id : ids) {
    if (id && !seen.insert(static_cast<std::int64_t>(*id)).second) return false;
  }
  return true;
}

// The id map of the type from the frame's ids, when the store kept them in the frame's own kind
// (the form a rebuild from the stored ids would give); otherwise the map is dropped and rebuilt
// on the next lookup.
// Whether the type's store keeps its ids in the kind of the frame's integer id column, so that
// every stored id reads back as the frame's cell.
bool store_keeps_frame_ids(DirGraph& g, const FrameColumn& column, std::string_view type) {
  const Arc<ColumnStore>* stored = g.backend.column_store_for_type(g.interner.intern(type));
  const ColumnStore* store = stored != nullptr && *stored ? &**stored : nullptr;
  const TypedColumnKind wanted = column.kind == ColumnKind::UniqueId ? TypedColumnKind::UniqueId
                                 : column.kind == ColumnKind::String ? TypedColumnKind::String
                                                                     : TypedColumnKind::Int64;
  return store != nullptr && store->id_column && store->id_column->kind() == wanted;
}

// Adds the frame's ids, present cell by present cell, to the type's built map under the created
// nodes, as reading them back from the store would. Every id is new to the type and distinct (the
// rows took this road only then), so the map holds none of them already and there is nothing to
// warn about. False, changing nothing, when the type has no built map or the store keeps its ids
// in another kind.
bool extend_map_from_frame(DirGraph& g, const FrameColumn& column, std::string_view type,
                           std::span<const std::uint32_t> created) {
  Arc<IdIndexSet::IdMap> held = g.id_indices.find(type);
  if (!held || !store_keeps_frame_ids(g, column, type)) return false;
  g.id_indices.remove_type(type);
  IdIndexSet::IdMap map = held.get_mut() != nullptr ? std::move(*held.get_mut()) : *held;
  held = Arc<IdIndexSet::IdMap>();
  std::size_t k = 0;
  visit_key_ids(column, [&](const auto& ids) {
    map.reserve(ids.size());
    for (const auto& id : ids)
      if (id) map.add(key_value(*id), created[k++]);
  });
  map.node_count = g.type_node_count(type);
  g.id_indices.insert(type, std::move(map));
  return true;
}

void index_created_ids(DirGraph& g, const DataFrame& data, std::string_view type,
                       std::size_t id_column, std::span<const std::uint32_t> created,
                       std::optional<IdMap> prepared_ids) {
  const FrameColumn& column = data.columns()[id_column];
  if (g.type_node_count(type) > created.size()) {
    // The type held nodes before (an earlier chunk of a streamed load): a map it has takes the
    // new ones, as a row-by-row load would leave it, straight from the frame when the store
    // keeps the frame's ids, else read back from the store; one that cannot be extended is
    // rebuilt on its next lookup.
    // No handle to the map is held over the extension, which takes it in place.
    const bool built = g.id_indices.find(type) != nullptr;
    if (!built || extend_map_from_frame(g, column, type, created)) return;
    if (!IdIndexSet::build_with_warnings(g, type, created.size())) g.id_indices.remove_type(type);
    return;
  }
  if (!store_keeps_frame_ids(g, column, type) || g.type_node_count(type) != created.size()) {
    g.id_indices.remove_type(type);
    return;
  }
  // Every present id cell made one node, in row order.
  IdIndexSet::IdMap map;
  if (prepared_ids) {
    map = std::move(*prepared_ids);
    map.renumber_nodes(created);
  } else if (!visit_integer_ids(column, [&](const auto& ids) {
        map = IdIndexSet::IdMap::from_integer_ids(ids, created);
      })) {
    const auto& ids = std::get<CellsOf<ColumnKind::String>>(column.cells);
    map.reserve(created.size());
    std::size_t k = 0;
    for (const auto& id : ids)
      if (id) map.add(Value::string(*id), created[k++]);
  }
  map.node_count = created.size();
  g.id_indices.insert(type, std::move(map));
}

}  // namespace

bool fresh_type_road_applies(const DirGraph& g, const DataFrame& data, std::string_view type,
                             std::size_t id_column, std::span<const PropertyColumn> columns,
                             std::span<const KeyValue> stamps,
                             std::optional<IdMap>* prepared_ids) {
  if (!stamps.empty() || data.row_count() == 0) return false;
  if (g.backend.innermost().kind() == GraphBackend::Kind::Disk) return false;
  const FrameColumn& id_cells = data.columns()[id_column];
  if (id_cells.size() != data.row_count()) return false;
  absl::flat_hash_set<InternedKey, InternedKeyHash> keys;
  keys.reserve(columns.size());
  for (const PropertyColumn& c : columns)
    if (!keys.insert(c.key).second) return false;
  const auto* texts = std::get_if<CellsOf<ColumnKind::String>>(&id_cells.cells);
  if (texts != nullptr && g.type_node_count(type) == 0) {
    // The map the load needs anyway tells whether the ids are distinct: the first repeated id
    // stops it, and it is dropped, never having been the type's.
    std::optional<IdMap> map = IdMap::from_distinct_texts(*texts);
    if (!map) return false;
    if (prepared_ids != nullptr) *prepared_ids = std::move(map);
    return true;
  }
  bool distinct = true;
  const bool taken =
      visit_key_ids(id_cells, [&](const auto& ids) { distinct = distinct_ids(ids); });
  if (!taken || !distinct) return false;
  if (g.type_node_count(type) == 0) return true;
  // A type with nodes (provisional stubs among them) takes the rows this way only when none of
  // their ids names a node of it already: such a row merges into that node instead.
  const Arc<IdIndexSet::IdMap> map = g.id_map_of(type);
  if (!map || map->empty()) return true;
  bool all_new = true;
  if (texts != nullptr) {
    for (const auto& id : *texts)
      if (id && map->contains(Value::string(*id))) return false;
    return true;
  }
  visit_integer_ids(id_cells, [&](const auto& ids) {
    using Cell = typename std::decay_t<decltype(ids)>::value_type::value_type;
    constexpr bool unique = std::is_same_v<Cell, std::uint32_t>;
    // A map holding only the dense run of the frame's own integer kind can hold no other form
    // of these ids, so its slots answer alone; any other map is asked form by form.
    const bool dense_only = map->general_size() == 0 && !map->has_repeats() &&
                            map->dense_tag() == (unique ? ValueTag::UniqueId : ValueTag::Int64);
    for (const auto& id : ids) {
      if (!id) continue;
      const bool held =
          dense_only ? map->find_number(static_cast<std::int64_t>(*id)).has_value()
                     : g.lookup_by_id(type, unique ? Value::unique_id(static_cast<std::uint32_t>(*id))
                                                   : Value::int64(static_cast<std::int64_t>(*id)))
                           .has_value();
      if (held) {
        all_new = false;
        return;
      }
    }
  });
  return all_new;
}

FreshTypeLoad create_fresh_type_rows(DirGraph& g, const DataFrame& data, std::string_view type,
                                     std::size_t id_column,
                                     std::optional<std::size_t> title_column,
                                     std::span<const PropertyColumn> columns, std::size_t group,
                                     std::vector<std::uint32_t>& created,
                                     std::optional<IdMap> prepared_ids) {
  FreshTypeLoad out;
  const std::size_t total = data.row_count();
  created.reserve(created.size() + total);
  std::vector<std::uint32_t> rows;
  rows.reserve(std::min(group, total));
  auto flush = [&] {
    if (rows.empty()) return;
    const auto start = std::chrono::steady_clock::now();
    // The first group makes room for the whole load: group by group the arrays would be
    // regrown (and every record moved) many times over.
    const std::size_t room = out.created == 0 ? total - 1 : rows.size() - 1;
    write_group(g, data, type, id_column, title_column, columns, rows, room, created);
    out.apply_seconds +=
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    out.created += rows.size();
    rows.clear();
  };
  visit_key_ids(data.columns()[id_column], [&](const auto& ids) {
    for (std::size_t r = 0; r < ids.size(); ++r) {
      if (!ids[r]) {
        ++out.unusable_ids;
        continue;
      }
      rows.push_back(static_cast<std::uint32_t>(r));
      if (rows.size() >= group) flush();
    }
  });
  flush();
  index_created_ids(g, data, type, id_column, created, std::move(prepared_ids));
  return out;
}

}  // namespace tovlex::bulk
