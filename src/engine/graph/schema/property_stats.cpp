/*
 * Builds one statistics row per property of a node type, from all its nodes or an evenly spaced
 * sample. Values flow into ColumnStats accumulators keyed by interned name, either column by
 * column from the type's store or node by node through views when the store does not allow that.
 * The accumulators are then named, sorted and turned into rows, with non-null counts scaled up if
 * only part of the nodes was read. Rows come out as the node type itself, title, id, then the
 * other properties in name order.
 */
#include "engine/graph/schema/property_stats.h"
#include "engine/graph/schema/engine_row_keys.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <utility>

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/util/error.h"
#include "engine/graph/schema/type_counts.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

// max_values + 1 values tell "exactly max_values" from "more"; 0 (and the largest value, which
// has no successor) keeps every value.
std::size_t accumulator_limit(std::uint64_t max_values) {
  if (max_values == 0 || max_values == kUnbounded) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(max_values + 1);
}

using Accumulators = absl::flat_hash_map<InternedKey, std::unique_ptr<ColumnStats>, InternedKeyHash>;

// Finds or creates the accumulator for a key. Each one is held by pointer because the map moves
// its entries when it grows, while callers keep references across later insertions.
ColumnStats& accumulator(Accumulators& accs, InternedKey key, std::size_t limit) {
  auto [it, fresh] = accs.try_emplace(key);
  if (fresh) it->second = std::make_unique<ColumnStats>(limit);
  return *it->second;
}

// The nodes measured: every one, or `sample_size` of them at an even stride.
std::vector<std::uint32_t> taken_nodes(const NodeList& list, bool sample_nodes,
                                       std::uint64_t sample_size) {
  // The stride is rounded down, which can leave the tail unread. For 10 nodes and a sample of 3
  // the step is 3, so positions 0, 3 and 6 are taken; position 9 would also match, but the size
  // test has closed the sample. A sample size of 0, or one not below the total, takes all nodes.
  const std::uint64_t total = list.size();
  if (!sample_nodes || sample_size == 0 || sample_size >= total) return list.to_vec();
  const std::uint64_t step = total / sample_size;
  std::vector<std::uint32_t> out;
  out.reserve(sample_size);
  std::uint64_t position = 0;
  std::uint64_t next = 0;
  list.for_each([&](std::uint32_t n) {
    if (out.size() < sample_size && position == next) {
      out.push_back(n);
      next += step;
    }
    ++position;
  });
  return out;
}

// The type's known property keys: its column layout, else the recorded property names.
std::vector<InternedKey> known_property_keys(const DirGraph& graph, std::string_view node_type,
                                             const ColumnStore* store) {
  std::vector<InternedKey> keys;
  if (store != nullptr && store->key_map) return store->key_map->keys();
  for (const std::string& name : graph.property_keys_of_type(node_type))
    keys.push_back(InternedKey::from_name(name));
  return keys;
}

}  // namespace

std::uint64_t scale_count(std::uint64_t count, double factor) {
  // Rounds to the nearest count, halves upwards: 3 * 2.5 gives 8.
  const double scaled = std::round(static_cast<double>(count) * factor);
  // Written as a negated comparison so that NaN also gives 0.
  if (!(scaled > 0)) return 0;
  // As a double this literal is 2^64, the first value that no longer fits. Converting it or
  // anything larger would be undefined, so the result stops at the maximum.
  if (scaled >= 18446744073709551615.0) return kUnbounded;
  return static_cast<std::uint64_t>(scaled);
}

// An unknown type throws, but a known type with no nodes still gives rows, with zero counts.
// max_values decides whether a row lists its distinct values or shows a single one.
std::vector<PropertyStat> property_stats(const DirGraph& graph, std::string_view node_type,
                                         std::uint64_t max_values, bool sample_nodes,
                                         std::uint64_t sample_size) {
  // Taken before the first lookup and held until return, so it spans all use of the views and the
  // store pointer below.
  PinGuard pin = graph.backend.pin_reads();
  const std::optional<NodeList> list = graph.nodes_of_type(node_type);
  if (!list)
    throw EngineError::invalid_argument(missing_node_type_text(graph, node_type));
  const std::uint64_t total = list->size();
  const std::vector<std::uint32_t> nodes = taken_nodes(*list, sample_nodes, sample_size);
  const std::uint64_t scanned = nodes.size();
  const std::size_t limit = accumulator_limit(max_values);

  const InternedKey title_key = InternedKey::from_name("title");
  const InternedKey id_key = InternedKey::from_name("id");
  Accumulators accs;
  // Creating these two up front gives title and id a row even when no node has a value for them.
  accumulator(accs, title_key, limit);
  accumulator(accs, id_key, limit);

  const Arc<ColumnStore>* store_ref =
      graph.backend.column_store_for_type(InternedKey::from_name(node_type));
  const ColumnStore* store = store_ref != nullptr ? store_ref->get() : nullptr;
  // A sample may miss a sparse property altogether. Creating its accumulator in advance keeps a
  // row for it, with a count of 0.
  if (sample_nodes)
    for (InternedKey key : known_property_keys(graph, node_type, store))
      accumulator(accs, key, limit);

  // The column path reads the store column by column over the taken rows; it needs every
  // taken node to be a row of a store without overflow cells or a mapped part.
  bool column_path = store != nullptr && !store->has_overflow() && !store->mapped;
  std::vector<std::uint32_t> rows;
  if (column_path) rows.reserve(nodes.size());
  std::vector<KeyValue> pairs;
  std::vector<std::optional<NodeView>> views;
  views.reserve(nodes.size());
  for (std::uint32_t n : nodes) {
    std::optional<NodeView> view = graph.backend.node_view(n);
    if (column_path) {
      // One node without a view, or with a view on another store, turns the column path off for
      // the whole call. The views are collected either way, so the node-by-node path can start
      // without a second lookup.
      if (!view || view->store != store) {
        column_path = false;
      } else if (!store->is_tombstoned(view->row)) {
        rows.push_back(view->row);
      }
    }
    views.push_back(std::move(view));
  }
  // These references stay in use while the loop below may add accumulators to the same map.
  ColumnStats& ids = accumulator(accs, id_key, limit);
  ColumnStats& titles = accumulator(accs, title_key, limit);
  // A row whose record holds no id (title) of its own reads it from the store's column; when
  // that holds for every taken row, the column is counted in one pass like the others.
  bool ids_in_column = column_path && store->id_column;
  bool titles_in_column = column_path && store->title_column;
  if (ids_in_column || titles_in_column) {
    // Reading a view without testing it is allowed here: the column path has already established
    // that each taken node has one.
    for (const std::optional<NodeView>& view : views) {
      ids_in_column = ids_in_column && view->record->id.is_null();
      titles_in_column = titles_in_column && view->record->title.is_null();
    }
  }
  if (ids_in_column) store->id_column->accumulate_stats(ids, rows);
  if (titles_in_column) store->title_column->accumulate_stats(titles, rows);
  // Serves both paths. On the column path it adds only the ids or titles that were not counted
  // from their column; otherwise it reads the remaining properties as well.
  for (const std::optional<NodeView>& view : views) {
    if (!view) continue;
    if (!ids_in_column) ids.add(view->id_ref().to_value());
    if (!titles_in_column) titles.add(view->title_ref().to_value());
    if (column_path) continue;
    pairs.clear();
    view->properties(pairs);
    for (const auto& [key, value] : pairs) accumulator(accs, key, limit).add(value);
  }
  if (column_path) {
    const std::vector<InternedKey>& keys = store->key_map->keys();
    // Keys and columns are matched by position, so the loop stops at the shorter of the two.
    const std::size_t slots = std::min(keys.size(), store->columns.size());
    for (std::size_t slot = 0; slot < slots; ++slot) {
      // A cell under "title" is not the title (see kTitlePropertyKey): only the built-in counts.
      if (!store->columns[slot] || keys[slot] == title_key) continue;
      // An accumulator that exists already is filled directly and keeps its row whatever the
      // column holds. A new one joins the map only if accumulate_stats returns true; otherwise the
      // property gets no row.
      auto it = accs.find(keys[slot]);
      if (it != accs.end()) {
        store->columns[slot]->accumulate_stats(*it->second, rows);
        continue;
      }
      auto fresh = std::make_unique<ColumnStats>(limit);
      if (store->columns[slot]->accumulate_stats(*fresh, rows)) accs.emplace(keys[slot], std::move(fresh));
    }
  }

  // Names: the built-in pair by their own names, the rest through the interner (a key it cannot
  // name is left out).
  std::map<std::string, const ColumnStats*> named;
  const ColumnStats* title_stats = nullptr;
  const ColumnStats* id_stats = nullptr;
  for (const auto& [key, stats] : accs) {
    if (key == title_key) {
      title_stats = stats.get();
    } else if (key == id_key) {
      id_stats = stats.get();
    } else if (const std::string* name = graph.interner.find(key)) {
      named.emplace(*name, stats.get());
    }
  }

  // Reading 200 of 1000 nodes gives a factor of 5, so 150 non-null values are reported as 750. The
  // test for 0 avoids dividing by zero when the type has no nodes.
  const double factor = scanned != 0 && scanned < total
                            ? static_cast<double>(total) / static_cast<double>(scanned)
                            : 1.0;
  const TextMap* declared = nullptr;
  if (auto it = graph.node_type_metadata->find(std::string(node_type));
      it != graph.node_type_metadata->end())
    declared = &it->second;

  std::vector<PropertyStat> out;
  out.reserve(named.size() + 3);
  PropertyStat type_row;
  std::vector<std::string> stored_names;
  // The name of the type row depends on whether the nodes store properties called "type" or
  // "node_type" themselves, so this has to wait until the named properties are known.
  if (named.contains("type")) stored_names.emplace_back("type");
  if (named.contains("node_type")) stored_names.emplace_back("node_type");
  type_row.name = engine_row_key("type", stored_names);
  type_row.node_type_row = true;
  type_row.type = "str";
  type_row.values = std::vector<Value>{Value::string(std::string(node_type))};
  // Taken from the full node list and not from the sample, so this count is exact and needs no
  // scaling.
  type_row.non_null = total;
  type_row.unique = 1;
  out.push_back(std::move(type_row));

  auto row_of = [&](const std::string& name, const ColumnStats& stats) {
    PropertyStat row;
    row.name = name;
    // What was observed as mixed outranks the declared type; the declared type outranks the
    // observed kind; "unknown" is left for a property with none of these. A missing declaration
    // map is tested before the iterator is compared, because a default iterator belongs to no map.
    if (stats.mixed()) {
      row.type = "mixed";
    } else if (auto d = declared ? declared->find(name) : TextMap::const_iterator{};
               declared && d != declared->end()) {
      row.type = d->second;
    } else if (stats.kind()) {
      row.type = std::string(*stats.kind());
    } else {
      row.type = "unknown";
    }
    row.non_null = scale_count(stats.non_null(), factor);
    const std::vector<Value>& distinct = stats.sample();
    // Unlike the non-null count, the distinct count is not scaled, since the number of different
    // values does not grow in step with the nodes read.
    row.unique = distinct.size();
    // With max_values 20 the limit is 21: 20 distinct values are listed in full and are exact if
    // all nodes were read, while 21 mark the row approximate and leave one sample value.
    row.approx = scanned < total ||
                 (limit != std::numeric_limits<std::size_t>::max() && distinct.size() >= limit);
    // With max_values 0 the list is not filled: any distinct value exceeds 0, so the row carries a
    // sample and the distinct count.
    if (!distinct.empty() && distinct.size() <= max_values) {
      std::vector<Value> sorted = distinct;
      std::sort(sorted.begin(), sorted.end(),
                [](const Value& a, const Value& b) { return a.cmp(b) < 0; });
      row.values = std::move(sorted);
    } else if (distinct.size() > max_values) {
      row.sample = distinct.front();
    }
    out.push_back(std::move(row));
  };
  if (title_stats) row_of("title", *title_stats);
  if (id_stats) row_of("id", *id_stats);
  for (const auto& [name, stats] : named) row_of(name, *stats);
  return out;
}

}  // namespace tovlex
