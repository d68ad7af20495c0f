/*
 * Encodes vector index records behind a fixed header and decodes them as an all-or-nothing cache.
 * The decoder checks length, magic, version and size before it parses anything, then reads record
 * by record in the order the encoder wrote. Errors thrown deep in a record surface in one catch,
 * which gives up the whole list. The slot list helpers serve both the neighbour lists and the
 * pending slots.
 */
#include "engine/formats/sections/vector_index_section.h"

#include <algorithm>
#include <cstring>

namespace tovlex::binary_codec {

namespace {

// Elements reserved ahead of a list: at most `cap`, and none when the count could not be filled
// by the bytes left (each element takes at least one byte).
std::size_t vidx_reserve(std::uint64_t count, std::uint64_t cap, std::size_t remaining) {
  // The result is only a hint. With 100 bytes left, a count of 500 reserves nothing and the read
  // loop then runs out of bytes; a count of 60 reserves 60.
  if (count > remaining) return 0;
  return static_cast<std::size_t>(std::min(count, cap));
}

// These caps limit what is reserved ahead, not how long a list may be: a longer list still loads,
// growing as elements are read.
constexpr std::uint64_t kVidxEntryCap = 4854;
constexpr std::uint64_t kVidxLevelByteCap = 1048576;
constexpr std::uint64_t kVidxNeighbourListCap = 43690;
constexpr std::uint64_t kVidxSlotCap = 262144;  // 1 MiB of 32-bit slots

std::vector<std::uint32_t> vidx_read_slots(Reader& r) {
  const std::uint64_t n = r.len();
  std::vector<std::uint32_t> out;
  out.reserve(vidx_reserve(n, kVidxSlotCap, r.remaining()));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(r.u32());
  return out;
}

void vidx_write_slots(Writer& w, const std::vector<std::uint32_t>& slots) {
  w.len(slots.size());
  for (std::uint32_t s : slots) w.u32(s);
}

VectorIndexRecord vidx_read_record(Reader& r) {
  VectorIndexRecord rec;
  rec.type_name = std::string(r.str());
  rec.text_column = std::string(r.str());
  rec.m = r.u64();
  rec.ef_construction = r.u64();
  rec.ef_search = r.u64();
  const std::uint32_t metric = r.variant();
  // Checked before the narrowing below, which would otherwise turn an index of 256 into metric 0.
  if (metric > 2) throw CompactError(CompactErrorKind::BadVariantIndex);
  rec.metric = static_cast<std::uint8_t>(metric);
  rec.dimension = r.u64();
  rec.point_count = r.u64();
  {
    const std::uint64_t n = r.len();
    // Each level is one raw byte, so a count above the unread bytes cannot be met and is refused
    // before the bulk read.
    if (n > r.remaining()) throw CompactError(CompactErrorKind::UnexpectedEnd);
    rec.levels.reserve(vidx_reserve(n, kVidxLevelByteCap, r.remaining()));
    ByteView raw = r.raw(n);
    rec.levels.assign(raw.begin(), raw.end());
  }
  {
    const std::uint64_t points = r.len();
    rec.neighbours.reserve(vidx_reserve(points, kVidxNeighbourListCap, r.remaining()));
    for (std::uint64_t p = 0; p < points; ++p) {
      const std::uint64_t layer_count = r.len();
      std::vector<std::vector<std::uint32_t>> layers;
      layers.reserve(vidx_reserve(layer_count, kVidxNeighbourListCap, r.remaining()));
      for (std::uint64_t l = 0; l < layer_count; ++l) layers.push_back(vidx_read_slots(r));
      rec.neighbours.push_back(std::move(layers));
    }
  }
  // Without an entry point only the mark is stored, and the field stays empty.
  if (r.option()) rec.entry_point = r.u32();
  rec.top_level = r.u64();
  rec.level_seed = r.u64();
  rec.level_draws = r.u64();
  rec.indexed_slots = r.u32();
  rec.auto_refresh_limit = r.u64();
  rec.pending_slots = vidx_read_slots(r);
  return rec;
}

}  // namespace

Bytes encode_vector_index_section(const std::vector<VectorIndexRecord>& records) {
  // The payload is built before the header, so one past the limit throws with no section bytes
  // assembled.
  Bytes payload = encode(
      [&](Writer& w) {
        w.len(records.size());
        for (const VectorIndexRecord& rec : records) {
          w.str(rec.type_name);
          w.str(rec.text_column);
          w.u64(rec.m);
          w.u64(rec.ef_construction);
          w.u64(rec.ef_search);
          w.variant(rec.metric);
          w.u64(rec.dimension);
          w.u64(rec.point_count);
          w.bytes(rec.levels);
          w.len(rec.neighbours.size());
          for (const auto& layers : rec.neighbours) {
            w.len(layers.size());
            for (const auto& list : layers) vidx_write_slots(w, list);
          }
          if (rec.entry_point) {
            w.some();
            w.u32(*rec.entry_point);
          } else {
            w.none();
          }
          w.u64(rec.top_level);
          w.u64(rec.level_seed);
          w.u64(rec.level_draws);
          w.u32(rec.indexed_slots);
          w.u64(rec.auto_refresh_limit);
          // Sorts a copy because the record is const: pending slots {9, 2} are written as count 2,
          // then 2, 9, and the caller's order is untouched.
          std::vector<std::uint32_t> pending = rec.pending_slots;
          std::sort(pending.begin(), pending.end());
          vidx_write_slots(w, pending);
        }
      },
      kSectionPayloadLimit);
  Bytes out(kVectorIndexSectionMagic.begin(), kVectorIndexSectionMagic.end());
  // Low byte first whatever the machine's byte order: version 3 becomes 3, 0, 0, 0.
  for (int i = 0; i < 4; ++i)
    out.push_back(static_cast<std::uint8_t>(kVectorIndexSectionVersion >> (8 * i)));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::vector<VectorIndexRecord> decode_vector_index_section(ByteView bytes) {
  // The header takes 12 bytes, 8 of magic and 4 of version. This test must come first, since the
  // comparison and the version loop read those bytes unchecked.
  if (bytes.size() < 12) return {};
  if (std::memcmp(bytes.data(), kVectorIndexSectionMagic.data(), 8) != 0) return {};
  std::uint32_t version = 0;
  for (int i = 0; i < 4; ++i) version |= std::uint32_t{bytes[8 + i]} << (8 * i);
  if (version != kVectorIndexSectionVersion) return {};
  ByteView body = bytes.subspan(12);
  if (body.size() > kSectionPayloadLimit) return {};
  try {
    return decode_all(body, [](Reader& r) {
      const std::uint64_t n = r.len();
      std::vector<VectorIndexRecord> out;
      out.reserve(vidx_reserve(n, kVidxEntryCap, r.remaining()));
      for (std::uint64_t i = 0; i < n; ++i) out.push_back(vidx_read_record(r));
      return out;
    });
  } catch (const BinaryCodecError&) {
    // Records already read are dropped too: damage in the second of three records loses the first
    // as well. An empty result can therefore also mean a valid section that holds no records.
    return {};
  }
}

}  // namespace tovlex::binary_codec
