/*
 * Queues relationship rows and applies them so that rows joining the same two nodes end up in one
 * relationship. Staging prepares a row's properties, notes their keys and queues it; a flush maps
 * (source, target) pairs to known relationships, then walks the queue in order, adding or merging
 * and updating the map as it goes. Large loads flush while staging, and finish writes the
 * remainder and adds up the totals. The marks left by one flush are read by the next, so the
 * lookup setting and the connection type must stay the same for the whole load.
 */
#include "engine/mutation/connection_batch.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "engine/graph/text_index/text_index_graph.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_refs.h"
#include "engine/graph/dir_graph/node_write.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

constexpr std::uint64_t kStreamingEdges = 1000;

using PairKey = std::pair<std::uint32_t, std::uint32_t>;
struct PairHash {
  // The source fills the high 32 bits, so distinct pairs pack to distinct numbers: (1, 2) gives
  // 4294967298 and (2, 1) gives 8589934593.
  std::size_t operator()(PairKey p) const noexcept {
    return std::hash<std::uint64_t>{}((std::uint64_t{p.first} << 32) | p.second);
  }
};
using PairMap = absl::flat_hash_map<PairKey, std::uint32_t, PairHash>;

// A missing schema, an undeclared type and an unset flag all mean no stamping.
bool stamps_connections(const DirGraph& g, std::string_view connection_type) {
  if (!g.schema_definition) return false;
  const auto& schemas = g.schema_definition->connection_schemas;
  auto it = schemas.find(std::string(connection_type));
  return it != schemas.end() && it->second.auto_timestamp.value_or(false);
}

// An index past the end reads as unmarked, so the bit lists need no sizing in advance.
bool marked(const std::vector<bool>& bits, std::uint32_t i) noexcept {
  return i < bits.size() && bits[i];
}

// Growth at least doubles the list, which keeps repeated marking cheap: with 8 bits, index 10
// grows it to 16 and index 40 to 41. Clearing a bit past the end changes nothing.
void mark(std::vector<bool>& bits, std::uint32_t i, bool on) {
  if (i >= bits.size()) {
    if (!on) return;
    bits.resize(std::max<std::size_t>(std::size_t{i} + 1, bits.size() * 2), false);
  }
  bits[i] = on;
}

// Overwrites in place when the key is there, so setting a property does not create a second entry
// for it.
void put_property(EdgeProperties& props, InternedKey key, Value v) {
  for (auto& [k, old] : props) {
    if (k == key) {
      old = std::move(v);
      return;
    }
  }
  props.emplace_back(key, std::move(v));
}

// The stored relationship of type `type` from `source` to `target` (the newest when several).
std::optional<std::uint32_t> stored_edge(const DirGraph& g, std::uint32_t source,
                                         std::uint32_t target, InternedKey type) {
  std::optional<std::uint32_t> found;
  EdgeCursor cursor = g.backend.edges_directed(source, Direction::Outgoing);
  while (std::optional<EdgeRef> e = cursor.next()) {
    // The highest relationship index stands for the newest, the same choice flush makes for
    // parallel relationships.
    if (e->connection_type == type && e->target == target && (!found || e->edge > *found))
      found = e->edge;
  }
  return found;
}

}  // namespace

// Values are moved out of the incoming list, so the caller must not read them afterwards.
void merge_edge_properties(EdgeData& edge, EdgeProperties& incoming, ConflictHandling mode) {
  for (auto& [k, v] : incoming) {
    Value* stored = nullptr;
    // The search covers entries appended earlier in this call. If a new key comes twice with 2 and
    // 3, the second finds the first, and Sum stores 5 while Preserve keeps 2.
    for (auto& [ek, ev] : edge.properties)
      if (ek == k) stored = &ev;
    if (!stored) {
      edge.properties.emplace_back(k, std::move(v));
      continue;
    }
    switch (mode) {
      case ConflictHandling::Preserve: break;
      case ConflictHandling::Sum: *stored = sum_property_values(*stored, v); break;
      default: *stored = std::move(v); break;
    }
  }
}

Value sum_property_values(const Value& stored, const Value& incoming) {
  if (stored.is_int64() && incoming.is_int64()) {
    std::int64_t out = 0;
    // A counter past the Int64 range keeps its magnitude as a float instead of wrapping negative.
    if (__builtin_add_overflow(stored.as_int64(), incoming.as_int64(), &out))
      return Value::float64(static_cast<double>(stored.as_int64()) +
                            static_cast<double>(incoming.as_int64()));
    return Value::int64(out);
  }
  const bool numeric = (stored.is_int64() || stored.is_float64()) &&
                       (incoming.is_int64() || incoming.is_float64());
  // At least one side is a float here, so 2 and 0.5 give 2.5. Every other mix, a null on either
  // side included, falls through to the incoming value.
  if (numeric) return Value::float64(*stored.number_as_f64() + *incoming.number_as_f64());
  return incoming;
}

// An expected count of 50 gives class 0 and threshold 50, 500 gives class 1 and threshold 500, and
// 5000 gives class 2 and threshold 1000. Only class 2 flushes from stage.
ConnectionWriteBatch::ConnectionWriteBatch(std::uint64_t expected)
    : threshold_(std::min(expected, kStreamingEdges)),
      expected_(expected),
      size_class_(expected < 100 ? 0 : expected < kStreamingEdges ? 1 : 2) {
  pending_.reserve(threshold_);
}

// The order matters: references are rebound and stamps added before keys are noted, so the noted
// types describe what is really queued, and a row dropped by Skip leaves no key behind.
void ConnectionWriteBatch::stage(std::uint32_t source, std::uint32_t target,
                                 EdgeProperties properties, DirGraph& g,
                                 std::string_view connection_type) {
  TOVLEX_CHECK(!written_alone_, "ConnectionWriteBatch: rows staged after the load was written");
  // Only container and graph values can hold node references; plain scalars skip the pin.
  const bool may_rebind = std::any_of(properties.begin(), properties.end(), [](const KeyValue& kv) {
    return noderefs::may_hold_refs(kv.second.tag());
  });
  if (may_rebind) {
    PinGuard pin = g.backend.pin_reads();
    noderefs::NodeValueCache cache;
    for (auto& [k, v] : properties)
      if (std::optional<Value> rebound = noderefs::rebind_value(g, v, cache))
        v = std::move(*rebound);
  }
  // The answer is kept after the first row, so one batch must serve a single connection type.
  if (!stamps_) stamps_ = stamps_connections(g, connection_type);
  if (*stamps_) {
    // A stamp replaces a property of the same name supplied by the row.
    for (auto& [name, v] : provenance_stamp(g))
      put_property(properties, g.interner.intern(name), std::move(v));
  }
  // This sees only relationships already in the graph. A pair repeated among pending rows passes
  // here and is caught by the map in flush.
  if (!skip_existing_check && conflict_mode == ConflictHandling::Skip) {
    const InternedKey type = g.interner.intern(connection_type);
    PinGuard pin = g.backend.pin_reads();
    if (stored_edge(g, source, target, type)) return;
  }
  for (const auto& [k, v] : properties) {
    // A key already seen with a typed value has nothing left to note; the few such keys of a
    // load are checked in a short list before any hashing.
    if (std::find(settled_keys_.begin(), settled_keys_.end(), k) != settled_keys_.end()) continue;
    note_key(k, &v);
    // A key seen only with nulls is not settled, because a later row may still supply its type.
    // Once the list is full, further keys simply keep taking the hashed path.
    if (first_types_.contains(k) && settled_keys_.size() < kSettledKeys) settled_keys_.push_back(k);
  }
  pending_.push_back(Staged{std::move(properties), source, target});
  if (size_class_ == 2 && pending_.size() >= threshold_) {
    ConnectionFlushCounts c = flush(g, connection_type);
    created_total_ += c.created;
    merged_total_ += c.merged;
    // keys_seen is a running count for the whole load, so the maximum is taken; adding the flushes
    // up would count keys repeatedly.
    keys_tracked_ = std::max(keys_tracked_, c.keys_seen);
  }
}

// The map starts with stored relationships when they are looked up, with this batch's own ones on
// later flushes when they are not, and empty on a first flush without lookup.
ConnectionFlushCounts ConnectionWriteBatch::flush(DirGraph& g, std::string_view connection_type) {
  const auto start = std::chrono::steady_clock::now();
  const InternedKey type = g.interner.intern(connection_type);
  PairMap edges;
  if (!skip_existing_check) {
    PinGuard pin = g.backend.pin_reads();
    absl::flat_hash_set<std::uint32_t> sources;
    // Collecting distinct sources first means each node's outgoing relationships are scanned once,
    // however many rows share it.
    for (const Staged& s : pending_) sources.insert(s.source);
    for (std::uint32_t src : sources) {
      EdgeCursor cursor = g.backend.edges_directed(src, Direction::Outgoing);
      while (std::optional<EdgeRef> e = cursor.next()) {
        if (e->connection_type != type) continue;
        auto [it, fresh] = edges.try_emplace(PairKey{src, e->target}, e->edge);
        // With parallel relationships 7 and 12 between the same nodes, 12 receives the merge.
        if (!fresh) it->second = std::max(it->second, e->edge);
      }
    }
  } else if (flush_count_ > 0) {
    // A source written by an earlier flush of this load merges into the relationships that flush
    // made for it, never into ones stored before the load.
    PinGuard pin = g.backend.pin_reads();
    absl::flat_hash_set<std::uint32_t> recurring;
    for (const Staged& s : pending_)
      if (marked(flushed_sources_, s.source)) recurring.insert(s.source);
    for (std::uint32_t src : recurring) {
      EdgeCursor cursor = g.backend.edges_directed(src, Direction::Outgoing);
      while (std::optional<EdgeRef> e = cursor.next()) {
        // The created mark is what keeps relationships stored before the load out of the map.
        if (e->connection_type != type || !marked(created_edges_, e->edge)) continue;
        auto [it, fresh] = edges.try_emplace(PairKey{src, e->target}, e->edge);
        if (!fresh) it->second = std::max(it->second, e->edge);
      }
    }
  }
  const bool track_created = skip_existing_check;

  ConnectionFlushCounts counts;
  // The queue is emptied before writing, and its replacement gets the same capacity so the next
  // round of staging need not regrow it.
  std::vector<Staged> work = std::move(pending_);
  pending_ = std::vector<Staged>();
  pending_.reserve(work.capacity());
  // Every staged pair may be mapped below; room for all of them up front spares the rehashes.
  edges.reserve(edges.size() + work.size());
  // The endpoints of a load lie scattered over the node arrays: their links are asked for a few
  // rows ahead so the misses overlap instead of stalling each add in turn.
  constexpr std::size_t kAhead = 8;
  for (std::size_t i = 0; i < work.size() && i < kAhead; ++i) {
    g.backend.prefetch_edge_endpoint(work[i].source);
    g.backend.prefetch_edge_endpoint(work[i].target);
  }
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (i + kAhead < work.size()) {
      g.backend.prefetch_edge_endpoint(work[i + kAhead].source);
      g.backend.prefetch_edge_endpoint(work[i + kAhead].target);
    }
    Staged& s = work[i];
    const PairKey pair{s.source, s.target};
    auto hit = edges.empty() ? edges.end() : edges.find(pair);
    if (hit == edges.end()) {
      const std::uint32_t e =
          g.backend.add_edge(s.source, s.target, EdgeData(type, std::move(s.properties)));
      text_index_delta_for_relationship(g, e);
      // Done once per batch, after the first add, and not repeated by later flushes.
      if (!reserved_) {
        reserved_ = true;
        g.backend.reserve(0, static_cast<std::size_t>(expected_));
      }
      if (track_created) {
        // Both marks are needed later: the source mark selects which nodes to rescan, and the
        // relationship mark selects which of their relationships count.
        mark(created_edges_, e, true);
        mark(flushed_sources_, s.source, true);
      }
      // Later writes for the same pair in this load merge into this relationship.
      edges.insert_or_assign(pair, e);
      ++counts.created;
      continue;
    }
    // Entries are per row, not per distinct pair, so three rows hitting one pair take three
    // places. Skip hits are entered too, though they do not raise the merged count.
    if (merged_pairs_.size() < kMergedPairsNamed) merged_pairs_.emplace_back(s.source, s.target);
    switch (conflict_mode) {
      case ConflictHandling::Skip: break;
      case ConflictHandling::Replace: {
        // The old relationship goes first and its mark is cleared, so a stale mark cannot vouch
        // for whatever holds that index later. The map entry is then pointed at the new one, which
        // a third row for the pair will replace in turn.
        g.remove_edge(hit->second);
        if (track_created) mark(created_edges_, hit->second, false);
        hit->second = g.backend.add_edge(s.source, s.target, EdgeData(type, std::move(s.properties)));
        text_index_delta_for_relationship(g, hit->second);
        if (track_created) mark(created_edges_, hit->second, true);
        ++counts.merged;
        break;
      }
      default: {
        EdgeData* edge = g.backend.edge_weight_mut(hit->second);
        if (!edge) break;
        merge_edge_properties(*edge, s.properties, conflict_mode);
        text_index_delta_for_relationship_property(g, hit->second, std::nullopt);
        ++counts.merged;
        break;
      }
    }
  }
  g.invalidate_edge_type_caches();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() > 0) flush_seconds_ += std::chrono::duration<double>(elapsed).count();
  ++flush_count_;
  pending_capacity_ = pending_.capacity();
  counts.keys_seen = keys_seen_.size();
  return counts;
}

// Not const because it may fill the cached stamping answer that stage would otherwise look up.
bool ConnectionWriteBatch::writes_rows_alone(const DirGraph& g, std::string_view connection_type) {
  if (!skip_existing_check || written_alone_ || flush_count_ > 0 || !pending_.empty()) return false;
  if (!stamps_) stamps_ = stamps_connections(g, connection_type);
  return !*stamps_;
}

void ConnectionWriteBatch::note_key(InternedKey key, const Value* value) {
  keys_seen_.insert(key);
  if (value && !value->is_null() && !first_types_.contains(key))
    first_types_.try_emplace(key, std::string(value->type_name()));
}

// Adds to the same totals that flushes feed, so finish reports both ways of writing alike. Setting
// the flag makes a later stage call fail its check.
void ConnectionWriteBatch::note_written(std::uint64_t created, std::uint64_t merged,
                                        double seconds) {
  written_alone_ = true;
  created_total_ += created;
  merged_total_ += merged;
  flush_seconds_ += seconds;
  keys_tracked_ = std::max<std::uint64_t>(keys_tracked_, keys_seen_.size());
}

// Every noted key appears, including those that never had a non-null value; the map type supplies
// the name order.
std::map<std::string, std::string> ConnectionWriteBatch::property_types(const DirGraph& g) const {
  std::map<std::string, std::string> out;
  for (InternedKey k : keys_seen_) {
    const std::string* name = g.interner.find(k);
    TOVLEX_CHECK(name != nullptr, "a staged property key is registered in the interner");
    auto it = first_types_.find(k);
    out.emplace(*name, it == first_types_.end() ? std::string("Unknown") : it->second);
  }
  return out;
}

ConnectionBatchTotals ConnectionWriteBatch::finish(DirGraph& g,
                                                   std::string_view connection_type) && {
  g.interner.intern(connection_type);
  ConnectionFlushCounts last;
  // Smaller loads are written here in one flush, which runs even with an empty queue. A large load
  // of 2500 queued rows has flushed twice by now and writes the last 500; with exactly 2000
  // nothing is left and the flush is skipped.
  if (size_class_ != 2 || !pending_.empty()) last = flush(g, connection_type);
  ConnectionBatchTotals t;
  t.created = created_total_ + last.created;
  t.merged = merged_total_ + last.merged;
  // A skipped flush leaves last at zero, so the maximum keeps the count from earlier flushes or
  // from note_written.
  t.keys_tracked = std::max(keys_tracked_, last.keys_seen);
  t.flush_seconds = flush_seconds_;
  t.pending_capacity = pending_capacity_;
  t.flush_count = flush_count_;
  t.merged_pairs = std::move(merged_pairs_);
  return t;
}

}  // namespace tovlex
