// MutationBatch: node creations and updates of existing nodes, collected and applied in one pass.
//
// The bulk node loaders push one operation per row. Creations are appended straight into their
// type's column store: the apply takes each receiving type's store out of the backend once, adds
// all of its rows and puts it back, so a load of many rows of one type costs one store hand-over
// rather than one per row. Updates go through the backend's property and title writes under the
// row's conflict policy. Relationships are not batched.
//
// The apply keeps the node-type index current (each new node joins its type's list). The id,
// title, property, range, composite and unique indexes are the caller's to refresh afterwards.
// Large loads (1000 expected rows or more) flush every 1000 pending creations, so memory stays
// bounded while a load streams; smaller ones keep everything until finish.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_record.h"

namespace tovlex {

class DirGraph;

// What a write does to a node or relationship that already exists. The numbers are the stored
// codes.
enum class ConflictHandling : std::uint8_t {
  Replace = 0,   // drop every existing property, then write the incoming ones
  Skip = 1,      // leave the existing element alone
  Update = 2,    // overwrite the incoming keys, keep the others (the default)
  Preserve = 3,  // write only keys the element does not hold yet
  Sum = 4,       // as Update for nodes; numeric relationship properties are added
};

struct PendingNode {
  std::string node_type;
  // A key given twice: the later pair wins.
  std::vector<KeyValue> properties;
  Value id;
  Value title;  // Null when there is none
};

struct PendingUpdate {
  std::vector<KeyValue> properties;
  std::optional<Value> title;  // none: the title is left alone
  std::uint32_t node = 0;
  ConflictHandling policy = ConflictHandling::Update;
};

using BatchOp = std::variant<PendingNode, PendingUpdate>;

struct BatchTotals {
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  double apply_seconds = 0.0;
  std::uint64_t reserved = 0;
  std::uint64_t apply_count = 0;
  bool operator==(const BatchTotals&) const = default;
};

struct MutationBatch {
  std::vector<PendingNode> nodes;
  std::vector<PendingUpdate> updates;
  std::uint64_t flush_threshold = 0;
  double apply_seconds = 0.0;
  std::uint64_t reserved = 0;
  std::uint64_t apply_count = 0;
  // Counts of the applies run while pushing (streaming flushes).
  std::uint64_t nodes_created = 0;
  std::uint64_t nodes_updated = 0;
  // 0: fewer than 100 rows expected, 1: fewer than 1000, 2: streaming.
  std::uint8_t mode = 0;
};

namespace batch {

// A batch sized for `expected_rows` rows.
MutationBatch with_capacity(std::uint64_t expected_rows);

// Queues one operation; a streaming batch applies everything pending once 1000 creations wait.
// Throws what the apply throws.
void push(MutationBatch& b, BatchOp op, DirGraph& g);

// Applies what is still pending (always once for a non-streaming batch) and returns the totals.
BatchTotals finish(MutationBatch&& b, DirGraph& g);

// Applies and drains every pending creation and update; returns (nodes created, updates
// applied). Updates of nodes that do not exist and Skip updates are dropped and not counted.
std::pair<std::uint64_t, std::uint64_t> apply(MutationBatch& b, DirGraph& g);

}  // namespace batch

// Moves column data into mapped files when the graph's stores exceed its column memory limit
// (nothing without a limit).
void spill_if_over_limit(DirGraph& g);

// The record of a new relationship of `connection_type` with the given properties (in the given
// order), every name interned. An interner collision is thrown.
EdgeData edge_data_from_names(std::string_view connection_type,
                              std::span<const std::pair<std::string, Value>> properties,
                              StringInterner& interner);

}  // namespace tovlex
