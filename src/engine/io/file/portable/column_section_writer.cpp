#include "engine/io/file/portable/column_section_writer.h"

#include <algorithm>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/node_rows.h"
#include "engine/util/error.h"

namespace tovlex::graph_file {

namespace {

struct TypeRows {
  std::vector<std::uint32_t> nodes;  // live nodes of the type, ascending
  bool has_inline_properties = false;
};

// The type name of a key, or its number when the interner cannot name it.
std::string type_label(const DirGraph& g, InternedKey key) {
  if (const std::string* name = g.interner.find(key)) return *name;
  return std::to_string(key.as_u64());
}

// Live nodes per type in one pass over the backend, keyed by type name (byte order).
std::map<std::string, TypeRows> rows_by_type(const DirGraph& g) {
  std::map<std::string, TypeRows> out;
  PinGuard pin = g.backend.pin_reads();
  NodeIndexIter nodes = g.backend.node_indices();
  while (auto n = nodes.next()) {
    const NodeData* record = g.backend.node_record(*n);
    if (record == nullptr) continue;
    TypeRows& rows = out[g.interner.resolve(record->node_type)];
    rows.nodes.push_back(*n);
    if (const InlineProps* props = record->inline_props(); props != nullptr && !props->empty())
      rows.has_inline_properties = true;
  }
  for (auto& [type, rows] : out) std::sort(rows.nodes.begin(), rows.nodes.end());
  return out;
}

// Whether the store can be written as it is: one row per node, the p-th node on row p.
bool store_is_dense(const DirGraph& g, const ColumnStore& store, const TypeRows& rows) {
  if (rows.has_inline_properties || store.row_count != rows.nodes.size()) return false;
  for (std::uint32_t p = 0; p < rows.nodes.size(); ++p) {
    const NodeData* record = g.backend.node_record(rows.nodes[p]);
    if (record == nullptr || !record->is_columnar() || record->row() != p) return false;
    if (store.is_tombstoned(p)) return false;
  }
  return true;
}

// A store holding the type's nodes densely in ascending node order, as the loader expects. Its
// columns start as the live store's (or, for a type with none, as the metadata records), and
// every value is written in the kind the live graph holds it in.
ColumnStore dense_store(const DirGraph& g, std::string_view type, const TypeRows& rows,
                        const ColumnStore* live) {
  ColumnStore store = live != nullptr && !live->mapped ? live->empty_like()
                                                      : new_store_for_type(g, g.type_keys, type);
  std::vector<KeyValue> props;
  PinGuard pin = g.backend.pin_reads();
  for (std::uint32_t n : rows.nodes) {
    std::optional<NodeView> view = g.backend.node_view(n);
    TOVLEX_CHECK(view.has_value(), "a live node has a view");
    store.push_id(view->id());
    store.push_title(view->title());
    props = view->properties();
    // Keys new to the store get their columns in key order, whatever order an inline map had.
    std::sort(props.begin(), props.end(),
              [](const KeyValue& a, const KeyValue& b) { return a.first < b.first; });
    store.push_carried_row(props);
  }
  return store;
}

// Property name -> column kind, for every key that has a typed column at its slot.
//
// Overflow cells name their property by its 64-bit key only, and a load learns names from the
// file alone: a property that lives only in overflow cells would come back without a name. Such
// properties are declared here too (as "mixed"), which gives them a name and a key slot on load.
TextMap declared_columns(const DirGraph& g, const ColumnStore& store) {
  TextMap columns;
  const auto& keys = store.key_map->keys();
  for (std::size_t s = 0; s < keys.size() && s < store.columns.size(); ++s) {
    if (!store.columns[s]) continue;
    const std::string& name = g.interner.resolve(keys[s]);
    columns.emplace(name, std::string(typed_column_kind_name(store.columns[s]->kind())));
  }
  if (store.has_overflow()) {
    for (std::uint32_t row = 0; row < store.row_count; ++row) {
      for (InternedKey k : store.row_keys(row)) {
        if (store.key_map->contains(k)) continue;
        if (const std::string* name = g.interner.find(k)) columns.emplace(*name, "mixed");
      }
    }
  }
  return columns;
}

ColumnSectionImage encode_store(const DirGraph& g, std::string type, const ColumnStore& store) {
  Bytes payload = store.to_packed_section(g.interner, /*allow_delta=*/true);
  if (payload.size() > binary_codec::kSectionPayloadLimit)
    throw EngineError::file_io(binary_codec::BinaryCodecError::payload_too_large(
                                   payload.size(), binary_codec::kSectionPayloadLimit)
                                   .text(),
                               IoKind::Other);
  ColumnSectionImage image;
  image.entry.type_name = std::move(type);
  image.entry.row_count = store.row_count;
  image.entry.columns = declared_columns(g, store);
  image.stored = compress_section(payload);
  return image;
}

}  // namespace

void check_column_keys_registered(const DirGraph& g) {
  std::vector<std::pair<std::string, const ColumnStore*>> stores;
  for (const auto& [key, store] : g.backend.column_stores())
    stores.emplace_back(type_label(g, key), store->get());
  std::sort(stores.begin(), stores.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [type, store] : stores) {
    for (InternedKey k : store->key_map->keys()) {
      if (g.interner.contains(k)) continue;
      throw EngineError::file_io(
          fmt::format("ColumnStore for type '{}' contains unregistered InternedKey {}; refusing "
                      "to serialize an unknown property name",
                      type, k.as_u64()),
          IoKind::InvalidData);
    }
  }
}

std::vector<ColumnSectionImage> encode_column_sections(const DirGraph& g) {
  std::map<std::string, TypeRows> rows = rows_by_type(g);
  std::map<std::string, const ColumnStore*> stores;
  for (const auto& [key, store] : g.backend.column_stores())
    stores.emplace(g.interner.resolve(key), store->get());

  std::vector<ColumnSectionImage> out;
  static const TypeRows kNoRows;
  // Types with a store, and types whose nodes carry inline properties that have no store yet.
  std::map<std::string, bool> types;
  for (const auto& [type, store] : stores) types.emplace(type, true);
  for (const auto& [type, r] : rows)
    if (r.has_inline_properties) types.emplace(type, false);

  for (const auto& [type, has_store] : types) {
    auto r = rows.find(type);
    const TypeRows& type_rows = r == rows.end() ? kNoRows : r->second;
    if (has_store && store_is_dense(g, *stores.at(type), type_rows)) {
      out.push_back(encode_store(g, type, *stores.at(type)));
    } else {
      out.push_back(encode_store(g, type,
                                 dense_store(g, type, type_rows,
                                             has_store ? stores.at(type) : nullptr)));
    }
  }
  return out;
}

}  // namespace tovlex::graph_file
