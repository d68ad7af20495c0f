// The node write path: one new node with columnar properties, as CREATE makes it.
//
// write_node does everything inside the graph object that a node needs to exist: provenance
// stamps for auto-timestamped types, property kinds in the type metadata, interned names, the
// per-type key registry, the type's column store and its row, the node record, the statement
// journal's layout record and the capture record for the write-ahead log. Index entries (type
// index, id and title lookups, property and range layers, text indexes) are the caller's, after
// it returns.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/node_rows.h"
#include "engine/util/function_ref.h"

namespace tovlex {

class DirGraph;

// A new node's properties by name. Nothing the write path produces depends on its order.
using NodeWriteProperties = absl::flat_hash_map<std::string, Value>;

// The provenance pairs of a write, in this order: "updated_at" (now, in UTC, as a Timestamp:
// the clock datetime() reads), then "git_sha" and "modified_by" when the graph's write
// provenance has them.
std::vector<std::pair<std::string, Value>> provenance_stamp(const DirGraph& g);

// Records property kinds for a type; copies the shared metadata map only when a pair is new or
// names another kind than the one stored.
void merge_node_type_metadata(DirGraph& g, std::string_view type,
                              const std::vector<std::pair<std::string, std::string>>& kinds);

// Writes one node and returns its index. Everything is checked before anything changes: a name
// whose key is taken by another name, or a row the type's store cannot take (too many rows or
// property columns), throws and leaves the graph as it was.
std::uint32_t write_node(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                         std::string_view type, NodeWriteProperties properties);

// Nodes of one type that all carry one list of property names, written one at a time (as a
// CREATE clause writes one per row). The first write is an ordinary write_node; it settles what
// depends only on the type and the names (the interner check and the keys, their column order,
// the key registry, the journal's layout record), so that later writes push their row straight
// into the type's store. Every write leaves the graph as write_node would with the same
// properties, and refuses what write_node refuses before changing anything.
class NodeBatchWriter {
 public:
  // `names` must be distinct.
  NodeBatchWriter(std::string type, std::vector<std::string> names);

  const std::string& type() const noexcept { return type_; }
  const std::vector<std::string>& names() const noexcept { return names_; }

  // Writes one node whose property values are `values`, in the order of names(); the values are
  // taken. Returns the node's index.
  std::uint32_t write(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                      std::vector<Value>& values);

  // Whether a write goes straight into the type's store (a write went through and the type
  // stamps no provenance): only then does write_rows take its rows column by column.
  bool settled() const noexcept { return settled_ && !stamped_; }

  // Writes ids.size() nodes, node k with ids[k], titles[k] and the values
  // values[k * names().size() + i] for names()[i]; every value is taken. The store takes all
  // rows column by column first, then the node records are added in order, `each_node` called
  // with each new node's index right after its record (and its log record), before the next
  // one's. The graph ends as after one write() per node followed by the caller's upkeep of that
  // node, as long as that upkeep does not write property cells of the type; refusals are
  // write()'s.
  void write_rows(DirGraph& g, TypeKeyRegistry& registry, std::vector<Value>& ids,
                  std::vector<Value>& titles, std::vector<Value>& values,
                  FunctionRef<void(std::uint32_t)> each_node);

  // As write_rows, the cells read where they lie (copied into the store, never taken); they
  // must stay in place until it returns.
  void write_row_refs(DirGraph& g, TypeKeyRegistry& registry, std::span<const Value* const> ids,
                      std::span<const Value* const> titles, std::span<const Value* const> values,
                      FunctionRef<void(std::uint32_t)> each_node);

 private:
  std::uint32_t write_through(DirGraph& g, TypeKeyRegistry& registry, Value id, Value title,
                              std::vector<Value>& values);
  void note_kinds(DirGraph& g, std::span<const Value> values);

  std::string type_;
  std::vector<std::string> names_;
  // Set by the first write that went through.
  bool settled_ = false;
  // The type stamps provenance on every write: each one goes through write_node.
  bool stamped_ = false;
  // Every name already has a kind in the type's metadata.
  bool kinds_known_ = false;
  InternedKey type_key_;
  // Positions in names() in ascending key order, and the keys in that order.
  std::vector<std::size_t> order_;
  std::vector<InternedKey> sorted_keys_;
  std::vector<KeyValue> pairs_;
};

}  // namespace tovlex
