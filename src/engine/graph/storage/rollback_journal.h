// The change journal of a running write statement.
//
// While a statement runs, the in-memory graphs (memory, mapped, forked) append one entry for
// every storage change they make, before making it, so that a failed statement can be undone
// entry by entry from the last to the first. Node records and edge data are journaled once per
// statement (the touched sets remember which); insertions record their new index.
//
// The entry kinds keep fixed tag numbers: the undo side and the tests identify them by tag.
// Only the storage kinds written by the backend live here so far; the index, embedding and
// text-index kinds join them with the undo of a failed statement.
#pragma once

#include <cstdint>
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

}  // namespace journal

using JournalEntry =
    std::variant<journal::NodeAdded, journal::NodeRecordChanged, journal::NodeRemoved,
                 journal::EdgeAdded, journal::EdgeDataChanged, journal::EdgeRemoved,
                 journal::CellSet, journal::ColumnsAdded, journal::TitleSet,
                 journal::RowTombstoned>;

inline std::uint8_t journal_tag(const JournalEntry& e) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::kTag; }, e);
}

struct RollbackJournal {
  std::vector<JournalEntry> entries;
  absl::flat_hash_set<std::uint32_t> touched_nodes;
  absl::flat_hash_set<std::uint32_t> touched_edges;
  absl::flat_hash_set<std::uint64_t> touched_keys;
};

}  // namespace tovlex
