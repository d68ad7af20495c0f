// The change journal of a running write statement.
//
// While a statement runs, the in-memory graphs (memory, mapped, forked) append one entry for
// every storage change they make, before making it, so that a failed statement can be undone
// entry by entry from the last to the first. Node records and edge data are journaled once per
// statement (the touched sets remember which); insertions record their new index.
//
// The entry kinds keep fixed tag numbers: the undo side and the tests identify them by tag.
// Storage kinds (node and edge slots, column cells, rows and titles) are undone against the
// backend; index kinds against the graph object's indexes. The saved payloads of time series,
// embedding stores and text indexes are owned by the subsystems that write them: the journal only
// keeps each payload whole, to be put back or dropped.
#pragma once

#include <any>
#include <cstdint>
#include <deque>
#include <string>
#include <tuple>
#include <utility>
#include <optional>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_record.h"
#include "engine/util/arc.h"

namespace tovlex {

class ColumnKeyMap;

namespace journal {

struct NodeAdded {
  static constexpr std::uint8_t kTag = 0;
  std::uint32_t node;
  InternedKey node_type;
};
struct NodeRecordChanged {
  static constexpr std::uint8_t kTag = 1;
  std::uint32_t node;
  NodeData prior;
};
struct NodeRemoved {
  static constexpr std::uint8_t kTag = 2;
  std::uint32_t node;
  NodeData prior;
};
struct EdgeAdded {
  static constexpr std::uint8_t kTag = 3;
  std::uint32_t edge;
};
struct EdgeDataChanged {
  static constexpr std::uint8_t kTag = 4;
  std::uint32_t edge;
  EdgeData prior;
};
struct EdgeRemoved {
  static constexpr std::uint8_t kTag = 5;
  std::uint32_t edge;
  std::uint32_t source;
  std::uint32_t target;
  EdgeData prior;
};
// Which index an index entry belongs to, and its key.
namespace index_key {
struct Type {  // 0: the type index, keyed by node type name
  std::string node_type;
  friend bool operator==(const Type&, const Type&) = default;
};
struct Label {  // 1: the label index of the graph object
  InternedKey label;
  friend bool operator==(const Label&, const Label&) = default;
};
struct Property {  // 2: the property index layer of (type, property)
  std::string node_type;
  std::string property;
  Value key;
  friend bool operator==(const Property&, const Property&) = default;
};
struct Range {  // 3: the range index layer of (type, property)
  std::string node_type;
  std::string property;
  Value key;
  friend bool operator==(const Range&, const Range&) = default;
};
struct Composite {  // 4: the composite index layer of (type, properties)
  std::string node_type;
  std::vector<std::string> properties;
  std::vector<Value> key;
  friend bool operator==(const Composite&, const Composite&) = default;
};
}  // namespace index_key
using IndexKey = std::variant<index_key::Type, index_key::Label, index_key::Property,
                              index_key::Range, index_key::Composite>;

// (entity type, column) of an embedding store or a text index.
using JournalStoreKey = std::pair<std::string, std::string>;

struct IndexEntryAdded {
  static constexpr std::uint8_t kTag = 6;
  bool created;  // the key was new
  std::uint32_t node;
  IndexKey key;
};
struct IndexEntryRemoved {
  static constexpr std::uint8_t kTag = 7;
  std::uint32_t node;
  std::uint64_t position;
  IndexKey key;
};
struct TimeSeriesReplaced {
  static constexpr std::uint8_t kTag = 8;
  std::uint64_t node;
  std::any prior;
};
struct NodeStoreVectorsReplaced {
  static constexpr std::uint8_t kTag = 9;
  std::uint64_t count;
  std::any saved;
  JournalStoreKey store;
};
struct NodeStoreIndexReplaced {
  static constexpr std::uint8_t kTag = 10;
  std::any saved;
  JournalStoreKey store;
};
struct EdgeStoreVectorsReplaced {
  static constexpr std::uint8_t kTag = 11;
  std::uint32_t count;
  std::any saved;
  JournalStoreKey store;
};
struct EdgeVectorChanged {
  static constexpr std::uint8_t kTag = 12;
  std::uint32_t edge;
  std::any prior;  // empty: the edge had no vector
  JournalStoreKey store;
};
struct EdgeStoreSettingChanged {
  static constexpr std::uint8_t kTag = 13;
  std::optional<std::string> prior;
  JournalStoreKey store;
};
struct EdgeStoreReplaced {
  static constexpr std::uint8_t kTag = 14;
  std::any prior;  // empty: there was no store
  JournalStoreKey store;
};
struct EdgeStoreIndexReplaced {
  static constexpr std::uint8_t kTag = 15;
  std::any saved;
  JournalStoreKey store;
};
struct NodeStoreReplaced {
  static constexpr std::uint8_t kTag = 16;
  std::any prior;
  JournalStoreKey store;
};
struct NodeTextRowChanged {
  static constexpr std::uint8_t kTag = 17;
  std::uint64_t row;
  JournalStoreKey index;
};
struct EdgeTextRowChanged {
  static constexpr std::uint8_t kTag = 18;
  std::uint64_t row;
  JournalStoreKey index;
};
struct EdgeTextIndexReplaced {
  static constexpr std::uint8_t kTag = 19;
  std::any prior;
  JournalStoreKey index;
};
struct NodeTextIndexReplaced {
  static constexpr std::uint8_t kTag = 20;
  std::any prior;
  JournalStoreKey index;
};
struct CellSet {
  static constexpr std::uint8_t kTag = 21;
  std::uint32_t row;
  InternedKey node_type;
  InternedKey key;
  std::optional<Value> prior;
};
struct ColumnsAdded {
  static constexpr std::uint8_t kTag = 22;
  InternedKey node_type;
  std::uint64_t prior_column_count;
  Arc<ColumnKeyMap> prior_key_map;
};
struct RowsAdded {
  static constexpr std::uint8_t kTag = 23;
  bool created;  // the statement created the type's store
  std::uint32_t prior_row_count;
  InternedKey node_type;
  std::uint64_t prior_column_count;
  Arc<ColumnKeyMap> prior_key_map;
};
struct TitleSet {
  static constexpr std::uint8_t kTag = 24;
  std::uint32_t row;
  InternedKey node_type;
  std::optional<Value> prior;
};
struct RowTombstoned {
  static constexpr std::uint8_t kTag = 25;
  std::uint32_t row;
  InternedKey node_type;
};

// Nodes added one after another, all of one type: what a NodeAdded entry says for each of them,
// kept once for the run. Undone from the last node to the first.
struct NodesAdded {
  static constexpr std::uint8_t kTag = 26;
  InternedKey node_type;
  std::vector<std::uint32_t> nodes;
};
// The same nodes appended to their type's list in the type index (of a type the list already
// held): what an IndexEntryAdded of the type index says for each of them.
struct TypeIndexAppended {
  static constexpr std::uint8_t kTag = 27;
  std::string node_type;
  std::vector<std::uint32_t> nodes;
};

}  // namespace journal

// Alternatives in tag order: the tag of an entry is also its variant index.
using JournalEntry = std::variant<
    journal::NodeAdded, journal::NodeRecordChanged, journal::NodeRemoved, journal::EdgeAdded,
    journal::EdgeDataChanged, journal::EdgeRemoved, journal::IndexEntryAdded,
    journal::IndexEntryRemoved, journal::TimeSeriesReplaced, journal::NodeStoreVectorsReplaced,
    journal::NodeStoreIndexReplaced, journal::EdgeStoreVectorsReplaced, journal::EdgeVectorChanged,
    journal::EdgeStoreSettingChanged, journal::EdgeStoreReplaced, journal::EdgeStoreIndexReplaced,
    journal::NodeStoreReplaced, journal::NodeTextRowChanged, journal::EdgeTextRowChanged,
    journal::EdgeTextIndexReplaced, journal::NodeTextIndexReplaced, journal::CellSet,
    journal::ColumnsAdded, journal::RowsAdded, journal::TitleSet, journal::RowTombstoned,
    journal::NodesAdded, journal::TypeIndexAppended>;
static_assert(std::variant_size_v<JournalEntry> == 28);

namespace journal {
template <std::size_t... I>
constexpr bool tags_are_indexes(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, JournalEntry>::kTag == I) && ...);
}
// Undo dispatches on the variant index; the tag must be the same number.
static_assert(tags_are_indexes(std::make_index_sequence<std::variant_size_v<JournalEntry>>{}));
}  // namespace journal

inline std::uint8_t journal_tag(const JournalEntry& e) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kTag; }, e);
}

// Entries stay where they were first written: a statement creating a million nodes journals
// millions of entries, and a growing vector would move every one of them each time it grows.
using JournalEntries = std::deque<JournalEntry>;

struct RollbackJournal {
  JournalEntries entries;
  // Nodes whose record needs no more preimage: one was taken, or the statement added the node.
  // Added nodes mostly come one after another; that run is kept as a range, not in the set.
  absl::flat_hash_set<std::uint32_t> touched_nodes;
  std::uint64_t added_from = 0;
  std::uint64_t added_to = 0;
  absl::flat_hash_set<std::uint32_t> touched_edges;
  absl::flat_hash_set<std::uint64_t> touched_keys;
  absl::flat_hash_set<std::string> touched_names;
  // Column cells (type, row, property) whose value before the statement is journaled; a title
  // counts as the property kTitleCell. Undoing that first entry, which the undo reaches after
  // every later write of the cell, puts the value back, so later writes need no entry.
  static constexpr std::uint64_t kTitleCell = ~std::uint64_t{0};
  absl::flat_hash_set<std::tuple<std::uint64_t, std::uint32_t, std::uint64_t>> touched_cells;
  // Node types whose columns before the statement's first added column are journaled: undoing
  // that entry, which comes last, restores them, so later additions need none (an entry per
  // added column would hold a copy of the type's key map each).
  absl::flat_hash_set<std::uint64_t> columns_journaled;

  // Whether the columns of `node_type` still need journaling before one is added.
  bool first_column_addition(std::uint64_t node_type) {
    return columns_journaled.insert(node_type).second;
  }

  // Whether the value of a column cell before the statement still needs journaling (it is
  // noted as journaled).
  bool first_touch_cell(InternedKey node_type, std::uint32_t row, std::uint64_t key) {
    return touched_cells.emplace(node_type.as_u64(), row, key).second;
  }

  // Notes a node the statement added.
  void note_added_node(std::uint32_t i) {
    if (added_from == added_to) {
      added_from = i;
      added_to = std::uint64_t{i} + 1;
    } else if (i == added_to) {
      ++added_to;
    } else if (std::uint64_t{i} + 1 == added_from) {
      --added_from;
    } else {
      touched_nodes.insert(i);
    }
  }
  // Notes that a node's preimage is being taken: false when it needs none (taken already, or
  // the node was added by the statement).
  bool first_touch_node(std::uint32_t i) {
    if (i >= added_from && i < added_to) return false;
    return touched_nodes.insert(i).second;
  }
};

}  // namespace tovlex
