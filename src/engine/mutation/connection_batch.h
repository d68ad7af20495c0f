// ConnectionWriteBatch: the relationships of one connection type that a loader writes from many
// rows, staged and applied in bulk.
//
// A staged write creates a new relationship, or, when one of the type already joins the same
// source and target, is merged into it under the loader's conflict mode. Writes for one
// (source, target) pair within a load always merge into the relationship the first of them made,
// so repeated rows never turn into parallel relationships. The batch also notes every property
// key it saw and the type of the first non-null value under each, which the loader records as
// the connection type's property metadata.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/node_record.h"
#include "engine/mutation/mutation_batch.h"

namespace tovlex {

class DirGraph;

struct ConnectionBatchTotals {
  std::uint64_t created = 0;
  std::uint64_t merged = 0;
  std::uint64_t keys_tracked = 0;
  double flush_seconds = 0.0;
  std::uint64_t pending_capacity = 0;
  std::uint64_t flush_count = 0;
  // The first pairs (source, target) whose writes merged into a relationship, in write order.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged_pairs;
};

struct ConnectionFlushCounts {
  std::uint64_t created = 0;
  std::uint64_t merged = 0;
  // Distinct property keys staged so far.
  std::uint64_t keys_seen = 0;
  bool operator==(const ConnectionFlushCounts&) const = default;
};

class ConnectionWriteBatch {
 public:
  struct Staged {
    EdgeProperties properties;
    std::uint32_t source = 0;
    std::uint32_t target = 0;
  };

  // Sized for `expected` relationships: loads of 1000 or more flush every 1000 staged writes,
  // smaller ones write nothing until finish.
  explicit ConnectionWriteBatch(std::uint64_t expected);

  // Queues one write. With conflict mode Skip a pair that already has a stored relationship of
  // the type is dropped here.
  void stage(std::uint32_t source, std::uint32_t target, EdgeProperties properties,
             DirGraph& g, std::string_view connection_type);
  // Applies and empties the pending writes.
  ConnectionFlushCounts flush(DirGraph& g, std::string_view connection_type);
  // Property name -> the type name of the first non-null value staged under it ("Unknown" when
  // only Nulls were), ordered by name.
  std::map<std::string, std::string> property_types(const DirGraph& g) const;
  // Applies what is left and returns the totals of the whole load.
  ConnectionBatchTotals finish(DirGraph& g, std::string_view connection_type) &&;

  // For a loader that writes the relationships of a load itself, in one pass: whether the
  // writes this batch would make depend on the rows alone (no stored relationship is looked up,
  // nothing is staged or written yet, the type stamps no provenance). Once the loader has
  // written, it reports through note_key and note_written, and the batch takes no more rows.
  bool writes_rows_alone(const DirGraph& g, std::string_view connection_type);
  // Notes a property key of the load and, when `value` is the first non-null value met under
  // it (rows in write order), its type. nullptr: no value to type it by.
  void note_key(InternedKey key, const Value* value);
  // Relationships the loader created and merged, and the time the writes took.
  void note_written(std::uint64_t created, std::uint64_t merged, double seconds);

  // Set by the caller before the first stage.
  ConflictHandling conflict_mode = ConflictHandling::Update;
  // Do not look for stored relationships: each pair's first write creates one.
  bool skip_existing_check = false;

  std::size_t pending_count() const noexcept { return pending_.size(); }
  std::uint8_t size_class() const noexcept { return size_class_; }
  std::uint64_t threshold() const noexcept { return threshold_; }
  std::uint64_t flush_count() const noexcept { return flush_count_; }

 private:
  // When stored relationships are not looked up, the pairs of one load still merge across
  // flushes: these mark the sources already flushed and the relationships this batch created
  // (by node and by relationship slot), so a source met again finds its own earlier writes.
  std::vector<bool> flushed_sources_;
  std::vector<bool> created_edges_;
  // Whether the type stamps provenance on its relationships, looked up once per batch.
  std::optional<bool> stamps_;
  std::vector<Staged> pending_;
  absl::flat_hash_set<InternedKey, InternedKeyHash> keys_seen_;
  // Keys in keys_seen_ that also have their first type noted (at most kSettledKeys of them).
  static constexpr std::size_t kSettledKeys = 16;
  std::vector<InternedKey> settled_keys_;
  absl::flat_hash_map<InternedKey, std::string, InternedKeyHash> first_types_;
  std::uint64_t threshold_ = 0;
  // Relationships the load may create, reserved in the graph at its first created one (by then
  // the graph is its own, so the room is made in the graph that takes the writes).
  std::uint64_t expected_ = 0;
  bool reserved_ = false;
  double flush_seconds_ = 0.0;
  std::uint64_t pending_capacity_ = 0;
  std::uint64_t flush_count_ = 0;
  std::uint64_t created_total_ = 0;
  std::uint64_t merged_total_ = 0;
  std::uint64_t keys_tracked_ = 0;
  std::uint8_t size_class_ = 0;
  // The first pairs whose writes merged, for the load's report.
  static constexpr std::size_t kMergedPairsNamed = 10;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged_pairs_;
  // Set once a loader wrote the rows itself: later rows could not find its relationships.
  bool written_alone_ = false;
};

// The merge of an incoming relationship property into a stored one under Sum: Int64 + Int64 is
// their Int64 sum (the Float64 sum when that overflows), a mix of Int64 and Float64 is the
// Float64 sum, anything else is the incoming value.
Value sum_property_values(const Value& stored, const Value& incoming);

// Merges an incoming property list into a stored relationship under a conflict mode other than
// Replace and Skip (which replace or keep the whole relationship): Update overwrites the incoming
// keys, Preserve writes only keys the relationship lacks, Sum adds numbers. Keys the relationship
// lacks are appended in every mode.
void merge_edge_properties(EdgeData& edge, EdgeProperties& incoming, ConflictHandling mode);

}  // namespace tovlex
