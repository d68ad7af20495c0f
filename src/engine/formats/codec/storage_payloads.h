// Small payloads of the storage layers in the compact encoding.
//
// Overflow adjacency (overflow_edges.bin.zst of a disk graph, before compression): the outgoing
// map, then the incoming map; each is a node count, then per node its slot (u32), a pair count
// and the pairs (neighbour slot u32, edge index u32) in the order the edges were added.
// General id index payload (one node type of id_indices.bin): an entry count, then (id Value,
// node u32) entries. Property-log record: id Value, title Value, then a count and (key u64,
// Value) properties. Value list: see value_binary.h.
//
// Whole-payload decoders refuse trailing bytes and apply their payload and allocation limits
// first; every failure is a BinaryCodecError.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/hashing.h"
#include "engine/datatypes/value.h"
#include "engine/formats/codec/compact.h"

namespace tovlex::binary_codec {

// node slot -> (neighbour slot, edge index) pairs.
using OverflowEdgeMap =
    absl::flat_hash_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint32_t>>>;

// The (neighbour, edge) halves of an adjacency element: a pair, or a record with peer and edge.
inline std::pair<std::uint32_t, std::uint32_t> adjacency_halves(
    const std::pair<std::uint32_t, std::uint32_t>& p) {
  return p;
}
template <class E>
  requires requires(const E& e) { e.peer; e.edge; }
std::pair<std::uint32_t, std::uint32_t> adjacency_halves(const E& e) {
  return {e.peer, e.edge};
}

// Appends one map (node count, then per node the slot, the pair count and the pairs), in the
// map's own order.
template <class Map>
void write_adjacency_map(Writer& w, const Map& map) {
  w.len(map.size());
  for (const auto& [node, list] : map) {
    w.u32(node);
    w.len(list.size());
    for (const auto& e : list) {
      const auto [peer, edge] = adjacency_halves(e);
      w.u32(peer);
      w.u32(edge);
    }
  }
}

// Both maps, outgoing first; PayloadTooLarge above kSectionPayloadLimit bytes.
template <class Map>
Bytes encode_overflow_edges(const Map& outgoing, const Map& incoming) {
  return encode(
      [&](Writer& w) {
        write_adjacency_map(w, outgoing);
        write_adjacency_map(w, incoming);
      },
      kSectionPayloadLimit);
}

// Reads one map. Reservation: at most 32768 nodes, and per node at most 131072 pairs and none
// when the pair count exceeds the unread bytes. A slot listed twice keeps its later list.
// Throws CompactError.
OverflowEdgeMap read_overflow_edge_map(Reader& r);

// Both maps of a whole payload (limits of kSectionPayloadLimit, trailing bytes refused).
std::pair<OverflowEdgeMap, OverflowEdgeMap> decode_overflow_edges(ByteView bytes,
                                                                  std::uint64_t allocation);

// Ids come from user data: keyed hashing.
using IdIndexMap = absl::flat_hash_map<Value, std::uint32_t, ValueHashSip>;

// A general id index payload; a repeated id keeps its later node. Payload and allocation at most
// kSectionPayloadLimit.
IdIndexMap decode_id_index(ByteView bytes, std::uint64_t allocation);

// A count, then (key u64, Value) entries.
std::vector<std::pair<std::uint64_t, Value>> read_keyed_value_list(Reader& r);

struct PropertyLogRecord {
  Value id;
  Value title;
  std::vector<std::pair<std::uint64_t, Value>> properties;
};

inline constexpr std::uint64_t kPropertyLogPayloadLimit = 268435456ull;

// One property-log record; payload at most 256 MiB, `allocation` at most `allocation_limit`.
PropertyLogRecord decode_property_log(ByteView bytes, std::uint64_t allocation,
                                      std::uint64_t allocation_limit);
Bytes encode_property_log(const PropertyLogRecord& record);

}  // namespace tovlex::binary_codec
