// The payloads of the node-embedding, relationship-embedding and time-series sections.
//
// The same bytes form the portable file's sections "embeddings", "edge_embeddings" and
// "timeseries" and the disk graph's framed sidecars. Writers list stores, map entries and
// channels in ascending key order, so equal content always gives equal bytes. Readers build
// each list and map element by element and never reserve more than the unread bytes can fill,
// so a crafted count fails as a short buffer instead of a huge allocation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"

namespace tovlex {

// (type or relationship type, text column)
using EmbeddingStoreKey = std::pair<std::string, std::string>;
using U64Map = absl::flat_hash_map<std::uint64_t, std::uint64_t>;

// The saved fields of one node embedding store. The vector search subsystem builds the live
// store (norms, index, change tracking) from them.
struct NodeEmbeddingStoreRecord {
  std::uint64_t dimension = 0;
  std::vector<float> data;  // slot s holds data[s*dimension .. (s+1)*dimension)
  U64Map node_to_slot;
  std::vector<std::uint64_t> slot_to_node;
  std::optional<std::string> metric;
  std::optional<std::string> model_id;
  U64Map source_hashes;  // node index -> hash of the embedded text
  // Not saved: how many pending changes a store absorbs before it refreshes on its own.
  std::uint64_t auto_refresh_limit = 1000;

  bool operator==(const NodeEmbeddingStoreRecord&) const = default;
};

// The saved fields of one relationship embedding store (no map from edge to slot is saved).
struct EdgeEmbeddingStoreRecord {
  std::uint64_t dimension = 0;
  std::vector<float> data;
  std::vector<std::uint64_t> slot_to_edge;
  std::optional<std::string> metric;
  std::optional<std::string> model_id;
  U64Map source_hashes;

  bool operator==(const EdgeEmbeddingStoreRecord&) const = default;
};

// One node's time series: its dates and, per channel, its values in date order.
struct TimeSeries {
  std::vector<Date> dates;
  std::map<std::string, std::vector<double>> channels;

  bool operator==(const TimeSeries&) const = default;
  // The dates (as date texts), then the channels sorted by name, each with its values.
  void write_binary(binary_codec::Writer& w) const;
  static TimeSeries read_binary(binary_codec::Reader& r);
};

namespace binary_codec {

using NodeEmbeddingStores = std::map<EmbeddingStoreKey, NodeEmbeddingStoreRecord>;
using EdgeEmbeddingStores = std::map<EmbeddingStoreKey, EdgeEmbeddingStoreRecord>;
using TimeSeriesMap = std::map<std::uint64_t, TimeSeries>;

Bytes encode_embeddings(const NodeEmbeddingStores& stores);
NodeEmbeddingStores decode_embeddings(ByteView bytes);
Bytes encode_edge_embeddings(const EdgeEmbeddingStores& stores);
EdgeEmbeddingStores decode_edge_embeddings(ByteView bytes);
Bytes encode_timeseries(const TimeSeriesMap& series);
// encode_timeseries with a failure reported as an I/O error (EngineError) carrying its text.
Bytes encode_timeseries_io(const TimeSeriesMap& series);
TimeSeriesMap decode_timeseries(ByteView bytes);

// The shared list and map readers.
std::vector<float> read_f32_list(Reader& r);
std::vector<std::uint64_t> read_u64_list(Reader& r);
std::vector<std::uint32_t> read_u32_list(Reader& r);
// A repeated key keeps the later value.
U64Map read_u64_map(Reader& r);

// The matching writers; maps are written in ascending key order.
void write_f32_list(Writer& w, const std::vector<float>& v);
void write_u64_list(Writer& w, const std::vector<std::uint64_t>& v);
void write_u32_list(Writer& w, const std::vector<std::uint32_t>& v);
void write_u64_map_sorted(Writer& w, const U64Map& m);

}  // namespace binary_codec
}  // namespace tovlex
