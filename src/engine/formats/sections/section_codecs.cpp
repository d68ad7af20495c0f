/*
 * Turns embedding stores and time series into compact section payloads and back. Both kinds of
 * embedding store run through one pair of templates, which take a callback for the slot fields
 * that differ, while a time series writes and reads itself inside the map codec. Every reader
 * consumes fields in the order its writer emits them, since the bytes hold no names to
 * resynchronise on. Writers take counts from the containers; readers loop over the stored count
 * and let a later duplicate key win.
 */
#include "engine/formats/sections/section_codecs.h"

#include <algorithm>

#include "engine/formats/codec/value_binary.h"
#include "engine/util/error.h"

namespace tovlex {

using binary_codec::Reader;
using binary_codec::Writer;

void TimeSeries::write_binary(Writer& w) const {
  w.len(dates.size());
  for (Date d : dates) binary_codec::write_date_text(w, d);
  w.len(channels.size());
  for (const auto& [name, values] : channels) {
    w.str(name);
    w.len(values.size());
    for (double v : values) w.f64(v);
  }
}

TimeSeries TimeSeries::read_binary(Reader& r) {
  TimeSeries ts;
  ts.dates = binary_codec::read_list<Date>(r, [](Reader& rr) {
    auto d = binary_codec::parse_date_text(rr.str());
    // A text that is no date ends the whole decode with an error; the series is not loaded with
    // that date left out.
    if (!d) throw binary_codec::CompactError(binary_codec::CompactErrorKind::ReadCustom);
    return *d;
  });
  std::uint64_t n = r.len();
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string name(r.str());
    auto values = binary_codec::read_list<double>(r, [](Reader& rr) { return rr.f64(); });
    // Channels arrive in name order from the writer, but the reader does not depend on it: a
    // repeated name replaces the earlier values.
    ts.channels[std::move(name)] = std::move(values);
  }
  return ts;
}

namespace binary_codec {

// ---- shared lists and maps ----------------------------------------------------------------------

std::vector<float> read_f32_list(Reader& r) {
  return read_list<float>(r, [](Reader& rr) { return rr.f32(); });
}
std::vector<std::uint64_t> read_u64_list(Reader& r) {
  return read_list<std::uint64_t>(r, [](Reader& rr) { return rr.u64(); });
}
std::vector<std::uint32_t> read_u32_list(Reader& r) {
  return read_list<std::uint32_t>(r, [](Reader& rr) { return rr.u32(); });
}

U64Map read_u64_map(Reader& r) {
  std::uint64_t n = r.len();
  U64Map out;
  out.reserve(Reader::map_reserve(n, sizeof(std::uint64_t) * 2));
  for (std::uint64_t i = 0; i < n; ++i) {
    // Key and value are read in separate statements because C++ leaves the order of evaluating
    // function arguments open; two reads inside the call below could swap them.
    std::uint64_t k = r.u64();
    std::uint64_t v = r.u64();
    out.insert_or_assign(k, v);
  }
  return out;
}

void write_f32_list(Writer& w, const std::vector<float>& v) {
  w.len(v.size());
  for (float f : v) w.f32(f);
}
void write_u64_list(Writer& w, const std::vector<std::uint64_t>& v) {
  w.len(v.size());
  for (auto x : v) w.u64(x);
}
void write_u32_list(Writer& w, const std::vector<std::uint32_t>& v) {
  w.len(v.size());
  for (auto x : v) w.u32(x);
}

void write_u64_map_sorted(Writer& w, const U64Map& m) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(m.begin(), m.end());
  // A hash map has no stable iteration order, so the pairs are copied out and sorted. Keys are
  // unique, so the key alone decides: {7: 1, 3: 9} is written as count 2, then 3, 9, 7, 1.
  std::sort(pairs.begin(), pairs.end());
  w.len(pairs.size());
  for (const auto& [k, v] : pairs) {
    w.u64(k);
    w.u64(v);
  }
}

namespace {

void write_optional_str(Writer& w, const std::optional<std::string>& s) {
  if (s) {
    w.some();
    w.str(*s);
  } else {
    w.none();
  }
}

std::optional<std::string> read_optional_str(Reader& r) {
  // The mark is consumed first; text follows only when the mark says so, so an absent text takes
  // nothing more from the reader. A present but empty text comes back as an empty string, not as
  // nullopt.
  if (!r.option()) return std::nullopt;
  return std::string(r.str());
}

}  // namespace

// ---- embedding stores ---------------------------------------------------------------------------

namespace {

// Node and relationship stores share their layout except for the slot fields in the middle.
template <class Stores, class WriteSlots>
Bytes encode_embedding_stores(const Stores& stores, WriteSlots write_slots) {
  return encode(
      [&](Writer& w) {
        w.len(stores.size());
        for (const auto& [key, s] : stores) {
          w.str(key.first);
          w.str(key.second);
          w.u64(s.dimension);
          write_f32_list(w, s.data);
          // The callback must write its fields exactly here, between the vector data and the
          // metric, because the decoder calls its own callback at the same point.
          write_slots(w, s);
          write_optional_str(w, s.metric);
          write_optional_str(w, s.model_id);
          // Sorted: equal stores give equal bytes.
          write_u64_map_sorted(w, s.source_hashes);
        }
      },
      kSectionPayloadLimit);
}

template <class Stores, class ReadSlots>
Stores decode_embedding_stores(ByteView bytes, ReadSlots read_slots) {
  return decode_all(bytes, [&](Reader& r) {
    Stores out;
    std::uint64_t n = r.len();
    for (std::uint64_t i = 0; i < n; ++i) {
      EmbeddingStoreKey key;
      key.first = std::string(r.str());
      key.second = std::string(r.str());
      // Starts from the record's defaults, so a member that is not in the bytes keeps its default:
      // a decoded node store has an auto_refresh_limit of 1000 whatever the saved store had.
      typename Stores::mapped_type s;
      s.dimension = r.u64();
      s.data = read_f32_list(r);
      read_slots(r, s);
      s.metric = read_optional_str(r);
      s.model_id = read_optional_str(r);
      s.source_hashes = read_u64_map(r);
      out.insert_or_assign(std::move(key), std::move(s));
    }
    return out;
  });
}

}  // namespace

Bytes encode_embeddings(const NodeEmbeddingStores& stores) {
  return encode_embedding_stores(stores, [](Writer& w, const NodeEmbeddingStoreRecord& s) {
    // The map goes before the list, and the decoder below reads them in that order. Both begin
    // with a count, so swapping them on one side only would misread the numbers instead of being
    // noticed at once.
    write_u64_map_sorted(w, s.node_to_slot);
    write_u64_list(w, s.slot_to_node);
  });
}

NodeEmbeddingStores decode_embeddings(ByteView bytes) {
  return decode_embedding_stores<NodeEmbeddingStores>(
      bytes, [](Reader& r, NodeEmbeddingStoreRecord& s) {
        s.node_to_slot = read_u64_map(r);
        s.slot_to_node = read_u64_list(r);
      });
}

Bytes encode_edge_embeddings(const EdgeEmbeddingStores& stores) {
  return encode_embedding_stores(stores, [](Writer& w, const EdgeEmbeddingStoreRecord& s) {
    write_u64_list(w, s.slot_to_edge);
  });
}

EdgeEmbeddingStores decode_edge_embeddings(ByteView bytes) {
  return decode_embedding_stores<EdgeEmbeddingStores>(
      bytes, [](Reader& r, EdgeEmbeddingStoreRecord& s) { s.slot_to_edge = read_u64_list(r); });
}

// ---- time series --------------------------------------------------------------------------------

Bytes encode_timeseries(const TimeSeriesMap& series) {
  return encode(
      [&](Writer& w) {
        w.len(series.size());
        for (const auto& [node, ts] : series) {
          w.u64(node);
          ts.write_binary(w);
        }
      },
      kSectionPayloadLimit);
}

Bytes encode_timeseries_io(const TimeSeriesMap& series) {
  try {
    return encode_timeseries(series);
  } catch (const BinaryCodecError& e) {
    // Only codec errors are translated; any other exception, such as a failed allocation, reaches
    // the caller unchanged.
    throw EngineError::file_io(e.text(), IoKind::Other);
  }
}

TimeSeriesMap decode_timeseries(ByteView bytes) {
  return decode_all(bytes, [](Reader& r) {
    TimeSeriesMap out;
    std::uint64_t n = r.len();
    for (std::uint64_t i = 0; i < n; ++i) {
      // The node is read before the call below for the same reason as in the map reader: its bytes
      // precede the series.
      std::uint64_t node = r.u64();
      out.insert_or_assign(node, TimeSeries::read_binary(r));
    }
    return out;
  });
}

}  // namespace binary_codec
}  // namespace tovlex
