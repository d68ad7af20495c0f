/*
 * Turns storage payloads into maps and records, and property-log records back into bytes. The
 * whole-payload decoders hand a reading lambda to decode(), which tests the limits before the
 * first byte is read and refuses leftovers after the last. Fields carry no names, so the order of
 * the reads is the format and must match the writing side step for step.
 */
#include "engine/formats/codec/storage_payloads.h"

#include <algorithm>

#include "engine/formats/codec/value_binary.h"

namespace tovlex::binary_codec {

namespace {
// These caps bound only the memory reserved ahead of the data. The loops still read the full
// announced count, and the containers grow past the cap as entries really arrive.
constexpr std::size_t kOverflowNodeReserve = 32768;
constexpr std::size_t kOverflowPairReserve = 131072;
}  // namespace

OverflowEdgeMap read_overflow_edge_map(Reader& r) {
  const std::uint64_t nodes = r.len();
  OverflowEdgeMap map;
  map.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(nodes, kOverflowNodeReserve)));
  for (std::uint64_t i = 0; i < nodes; ++i) {
    const std::uint32_t node = r.u32();
    const std::uint64_t pairs = r.len();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> list;
    // A pair takes at least two bytes, so a count above the unread bytes cannot be met. Nothing is
    // reserved for it, and the loop runs into the end of the payload and throws.
    if (pairs <= r.remaining())
      list.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(pairs, kOverflowPairReserve)));
    for (std::uint64_t k = 0; k < pairs; ++k) {
      const std::uint32_t peer = r.u32();
      const std::uint32_t edge = r.u32();
      list.emplace_back(peer, edge);
    }
    map.insert_or_assign(node, std::move(list));
  }
  return map;
}

std::pair<OverflowEdgeMap, OverflowEdgeMap> decode_overflow_edges(ByteView bytes,
                                                                  std::uint64_t allocation) {
  return decode(bytes, kSectionPayloadLimit, allocation, kSectionPayloadLimit, [](Reader& r) {
    // The maps lie back to back with no marker between them. Swapping these two reads would
    // exchange the directions without raising an error.
    OverflowEdgeMap out = read_overflow_edge_map(r);
    OverflowEdgeMap in = read_overflow_edge_map(r);
    return std::pair{std::move(out), std::move(in)};
  });
}

IdIndexMap decode_id_index(ByteView bytes, std::uint64_t allocation) {
  return decode(bytes, kSectionPayloadLimit, allocation, kSectionPayloadLimit, [](Reader& r) {
    const std::uint64_t n = r.len();
    IdIndexMap map;
    map.reserve(Reader::map_reserve(n, sizeof(Value) + sizeof(std::uint32_t)));
    for (std::uint64_t i = 0; i < n; ++i) {
      Value id = read_value(r);
      const std::uint32_t node = r.u32();
      map.insert_or_assign(std::move(id), node);
    }
    return map;
  });
}

std::vector<std::pair<std::uint64_t, Value>> read_keyed_value_list(Reader& r) {
  return read_list<std::pair<std::uint64_t, Value>>(r, [](Reader& rr) {
    // The key is read in its own statement because the evaluation order of constructor arguments
    // is unspecified, and the value could otherwise be read first.
    const std::uint64_t key = rr.u64();
    return std::pair<std::uint64_t, Value>(key, read_value(rr));
  });
}

PropertyLogRecord decode_property_log(ByteView bytes, std::uint64_t allocation,
                                      std::uint64_t allocation_limit) {
  return decode(bytes, kPropertyLogPayloadLimit, allocation, allocation_limit, [](Reader& r) {
    PropertyLogRecord rec;
    rec.id = read_value(r);
    rec.title = read_value(r);
    rec.properties = read_keyed_value_list(r);
    return rec;
  });
}

Bytes encode_property_log(const PropertyLogRecord& record) {
  return encode([&](Writer& w) {
    write_value(w, record.id);
    write_value(w, record.title);
    w.len(record.properties.size());
    for (const auto& [key, value] : record.properties) {
      w.u64(key);
      write_value(w, value);
    }
  });
}

}  // namespace tovlex::binary_codec
