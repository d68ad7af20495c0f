// The graph body: the node and edge slots of an in-memory graph in the compact binary encoding.
//
// It is the payload of the portable file's "topology" section. Every slot number survives a
// round trip, because node references and edge identities are slot numbers:
//
//   node count N                 varint: occupied node slots
//   N node records               ascending slot: id Value, title Value, type name, properties
//   hole count H                 varint: vacant node slots below the highest occupied one
//   H holes                      u32 varints, strictly ascending
//   direction                    varint, always 1 (directed)
//   edge slot count E            varint: 1 + the highest occupied edge slot (0 when none)
//   E edge slots                 0 = vacant; 1, source u32, target u32, type name, properties
//
// A property map is an entry count and (name, Value) pairs. Keys are written as their names,
// never as their 64-bit numbers: the writing thread binds the graph's interner
// (SerializeInternerGuard) and, for a save, the columnar flag (SerializeColumnarGuard), under
// which node property maps are written empty because node properties travel in the column
// sections. Edge properties are written in ascending key order, one entry per key, so a graph
// gives the same bytes on every run. The reading thread binds a name table
// (DeserializeInternerGuard) that collects every name read; it becomes the loaded graph's
// interner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/graph/storage/memory_graph.h"
#include "engine/graph/storage/node_record.h"
#include "engine/formats/codec/compact.h"
#include "engine/io/file/mended_texts.h"

namespace tovlex {

// ---- per-thread bindings -------------------------------------------------------------------

// Sets this thread's columnar flag for the guard's lifetime (restoring the previous state):
// while it is set, the body writer writes every node's property map empty.
class SerializeColumnarGuard {
 public:
  SerializeColumnarGuard() noexcept;
  ~SerializeColumnarGuard();
  SerializeColumnarGuard(const SerializeColumnarGuard&) = delete;
  SerializeColumnarGuard& operator=(const SerializeColumnarGuard&) = delete;

 private:
  bool previous_;
};

bool serialize_columnar() noexcept;

// Binds `table` as this thread's deserialization name table for the guard's lifetime (restoring
// whatever was bound before): every key read through deserialize_interned_key is recorded in it.
class DeserializeInternerGuard {
 public:
  explicit DeserializeInternerGuard(StringInterner& table) noexcept;
  ~DeserializeInternerGuard();
  DeserializeInternerGuard(const DeserializeInternerGuard&) = delete;
  DeserializeInternerGuard& operator=(const DeserializeInternerGuard&) = delete;

 private:
  StringInterner* previous_;
};

StringInterner* deserialize_interner() noexcept;

// While one lives on a thread, the body reader reads a relationship text that an earlier
// release saved with bytes that are not UTF-8 with U+FFFD in their place and notes the cell in
// `cells`; without one such a text is refused.
class MendEdgeTextsGuard {
 public:
  explicit MendEdgeTextsGuard(std::vector<MendedRelationshipCell>& cells) noexcept;
  ~MendEdgeTextsGuard();
  MendEdgeTextsGuard(const MendEdgeTextsGuard&) = delete;
  MendEdgeTextsGuard& operator=(const MendEdgeTextsGuard&) = delete;

 private:
  std::vector<MendedRelationshipCell>* previous_;
};

// Reads a name and returns its key (FNV-1a of the bytes). With a name table bound, records the
// name; a different name under a key already recorded is CompactError ReadCustom.
InternedKey deserialize_interned_key(binary_codec::Reader& r);

namespace binary_codec {
// A count, then that many text strings. Reserves at most 43690 entries, and none when the count
// exceeds the unread bytes.
std::vector<std::string> read_string_list(Reader& r);
}  // namespace binary_codec

// ---- the body -------------------------------------------------------------------------------

// The node and edge records the reader decoded, in slot order, before they become a container.
struct GraphBody {
  // Reservation caps of the readers: 1 MiB worth of entries.
  static constexpr std::size_t kPropertyMapReserve = 26214;
  static constexpr std::size_t kHoleReserve = 262144;
  // Node and edge slots are reserved up to this many records (never past what the bytes left
  // could hold), so a graph of a million nodes loads without reallocating its slot vector.
  static constexpr std::uint64_t kSlotReserve = 1u << 20;
  // The largest slot count a container can hold (slot numbers are 32-bit, all ones is "none").
  static constexpr std::uint64_t kMaxSlots = 4294967294ull;

  // Appends the body of `graph`. Needs the serialization interner bound; a key missing from it
  // is a broken invariant (InternalError). A Value that cannot be encoded throws CompactError.
  static void write_binary(const NodeGraph& graph, binary_codec::Bytes& out);

  // Reads a body and rebuilds the container: slot numbers, the reuse order of vacant slots
  // (highest first) and each node's edge lists (newest edge first) are as in the graph that was
  // written. Nothing is kept of a body that fails; every failure is a CompactError. The caller
  // refuses unread bytes after it.
  static NodeGraph read_binary(binary_codec::Reader& r);

  // Count, then (name, Value) entries; a repeated name keeps its last value.
  static InlineProps read_property_map(binary_codec::Reader& r);
};

}  // namespace tovlex
