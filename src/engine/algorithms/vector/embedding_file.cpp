/*
 * Writes the embedding stores of a graph to a self-contained byte format and reads them back into
 * a graph. On export, the selected stores are gathered as records keyed by node id, encoded,
 * compressed and put behind a short header. On import, the header, the compressed member and the
 * node vectors are checked in that order, the relationship stores are resolved against the graph,
 * and the node stores are built aside; only then are the stores installed. The record writers and
 * readers come in pairs that must list the same fields in the same order, since the encoding holds
 * no field names.
 */
#include "engine/algorithms/vector/embedding_file.h"
#include "engine/datatypes/format.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "engine/algorithms/vector/relationship_carry.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/formats/codec/value_binary.h"
#include "engine/util/legacy_refusal.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

using binary_codec::BinaryCodecError;
using binary_codec::Bytes;
using binary_codec::ByteView;
using binary_codec::Reader;
using binary_codec::Writer;

constexpr std::string_view kTvxeMagic = "TVXE";
// A budget in bytes, not records: it is divided by the record size to cap the first reservation.
constexpr std::size_t kTvxeRecordBudget = 1u << 20;

// Throws in every case, so callers rely on it to end their path. `kind` stays Other unless the
// caller can say more, such as InvalidData for bad content or InvalidInput for a bad request.
[[noreturn]] void tvxe_fail(std::string message, IoKind kind = IoKind::Other) {
  throw EngineError::file_io(std::move(message), kind);
}

// ---- payload ----

void tvxe_write_opt_str(Writer& w, const std::optional<std::string>& s) {
  // An optional is a presence mark followed by the value if there is one, so an absent string and
  // an empty string stay distinct in the file.
  if (!s) return w.none();
  w.some();
  w.str(*s);
}
std::optional<std::string> tvxe_read_opt_str(Reader& r) {
  if (!r.option()) return std::nullopt;
  return std::string(r.str());
}
void tvxe_write_opt_u64(Writer& w, const std::optional<std::uint64_t>& v) {
  if (!v) return w.none();
  w.some();
  w.u64(*v);
}
std::optional<std::uint64_t> tvxe_read_opt_u64(Reader& r) {
  if (!r.option()) return std::nullopt;
  return r.u64();
}
void tvxe_write_floats(Writer& w, const std::vector<float>& v) {
  w.len(v.size());
  for (float f : v) w.f32(f);
}
std::vector<float> tvxe_read_floats(Reader& r) {
  return binary_codec::read_list<float>(r, [](Reader& rr) { return rr.f32(); });
}

// A sequence whose reservation is bounded by about 1 MiB of records.
template <class T, class F>
std::vector<T> tvxe_read_records(Reader& r, F&& read_one) {
  // The count comes from the file and may be far larger than the data behind it, so it does not
  // size the allocation directly. With 128-byte records at most 1048576 / 128 = 8192 are reserved;
  // a longer list grows as records are really read.
  const std::uint64_t n = r.len();
  std::vector<T> out;
  out.reserve(std::min<std::uint64_t>(n, kTvxeRecordBudget / sizeof(T)));
  for (std::uint64_t i = 0; i < n; ++i) out.push_back(read_one(r));
  return out;
}

// The field order is the format: tvxe_read_node_store must take the same fields in the same
// sequence, so a change here needs the same change there and a thought for files already written.
void tvxe_write_node_store(Writer& w, const NodeExportStore& s) {
  w.str(s.node_type);
  w.str(s.text_column);
  w.u64(s.dimension);
  tvxe_write_opt_str(w, s.metric);
  tvxe_write_opt_str(w, s.model);
  w.len(s.entries.size());
  for (const NodeExportEntry& e : s.entries) {
    binary_codec::write_value(w, e.id);
    tvxe_write_floats(w, e.vector);
    tvxe_write_opt_u64(w, e.text_hash);
  }
}

// Each field is read in a statement of its own because the reads consume the input in order. Width
// and metric are taken as they stand here; tvxe_check_node_store judges them once the whole
// payload is decoded.
NodeExportStore tvxe_read_node_store(Reader& r) {
  NodeExportStore s;
  s.node_type = std::string(r.str());
  s.text_column = std::string(r.str());
  s.dimension = r.u64();
  s.metric = tvxe_read_opt_str(r);
  s.model = tvxe_read_opt_str(r);
  s.entries = tvxe_read_records<NodeExportEntry>(r, [](Reader& rr) {
    NodeExportEntry e;
    e.id = binary_codec::read_value(rr);
    e.vector = tvxe_read_floats(rr);
    e.text_hash = tvxe_read_opt_u64(rr);
    return e;
  });
  return s;
}

// Both endpoints are written as type and id, since an id names a node only within its type. The
// optional key value follows the endpoints.
void tvxe_write_relationship_store(Writer& w, const PortableRelationshipStore& s) {
  w.str(s.relationship_type);
  w.str(s.text_column);
  w.u64(s.dimension);
  tvxe_write_opt_str(w, s.metric);
  tvxe_write_opt_str(w, s.model);
  tvxe_write_opt_str(w, s.key_property);
  w.len(s.entries.size());
  for (const PortableRelationshipEntry& e : s.entries) {
    w.str(e.source_type);
    binary_codec::write_value(w, e.source_id);
    w.str(e.target_type);
    binary_codec::write_value(w, e.target_id);
    if (e.key_value) {
      w.some();
      binary_codec::write_value(w, *e.key_value);
    } else {
      w.none();
    }
    tvxe_write_floats(w, e.vector);
    tvxe_write_opt_u64(w, e.text_hash);
  }
}

// Mirrors tvxe_write_relationship_store field by field, including key_property, which node stores
// do not have.
PortableRelationshipStore tvxe_read_relationship_store(Reader& r) {
  PortableRelationshipStore s;
  s.relationship_type = std::string(r.str());
  s.text_column = std::string(r.str());
  s.dimension = r.u64();
  s.metric = tvxe_read_opt_str(r);
  s.model = tvxe_read_opt_str(r);
  s.key_property = tvxe_read_opt_str(r);
  s.entries = tvxe_read_records<PortableRelationshipEntry>(r, [](Reader& rr) {
    PortableRelationshipEntry e;
    e.source_type = std::string(rr.str());
    e.source_id = binary_codec::read_value(rr);
    e.target_type = std::string(rr.str());
    e.target_id = binary_codec::read_value(rr);
    // The mark has to be consumed even when no key follows; otherwise the vector's length would be
    // read from the wrong position.
    if (rr.option()) e.key_value = binary_codec::read_value(rr);
    e.vector = tvxe_read_floats(rr);
    e.text_hash = tvxe_read_opt_u64(rr);
    return e;
  });
  return s;
}

// ---- gzip ----

Bytes tvxe_gzip(ByteView input) {
  z_stream z{};
  // Window bits 15 select the 32 KiB window, and the added 16 asks zlib for a gzip wrapper instead
  // of its own.
  if (deflateInit2(&z, 3, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    tvxe_fail("gzip compressor could not start");
  // A zero time and the "unknown" system code 255 keep the clock and the platform out of the gzip
  // header, so they cannot make two exports of the same data differ.
  gz_header header{};
  header.time = 0;
  header.os = 255;
  deflateSetHeader(&z, &header);
  Bytes out;
  std::uint8_t buffer[32 * 1024];
  std::size_t offset = 0;
  int rc = Z_OK;
  do {
    // zlib counts input in a 32-bit field, so the body goes in by pieces of at most 1 GiB. A body
    // of 1.5 GiB takes two rounds: 1 GiB with Z_NO_FLUSH, then 0.5 GiB with Z_FINISH.
    const std::size_t chunk = std::min<std::size_t>(input.size() - offset, 1u << 30);
    z.next_in = const_cast<Bytef*>(input.data() + offset);
    z.avail_in = static_cast<uInt>(chunk);
    offset += chunk;
    // Only the last piece may finish the stream. An empty input reaches the end in its first
    // round, which the do-while guarantees, and so still yields a complete gzip member.
    const int flush = offset == input.size() ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means that zlib may hold more, so the same piece is drained until some
    // room is left; moving on earlier would lose compressed bytes.
    do {
      z.next_out = buffer;
      z.avail_out = sizeof(buffer);
      rc = deflate(&z, flush);
      out.insert(out.end(), buffer, buffer + (sizeof(buffer) - z.avail_out));
    } while (z.avail_out == 0);
  } while (offset < input.size());
  deflateEnd(&z);
  if (rc != Z_STREAM_END) tvxe_fail("gzip compressor did not finish its stream");
  return out;
}

// The content of the gzip member at the start of `input`, refused past `limit` bytes.
Bytes tvxe_gunzip(ByteView input, std::uint64_t limit) {
  z_stream z{};
  // The same 15 + 16 setting as in tvxe_gzip: only the gzip wrapper is accepted.
  if (inflateInit2(&z, 15 + 16) != Z_OK) tvxe_fail("gzip reader could not start");
  Bytes out;
  std::uint8_t buffer[32 * 1024];
  z.next_in = const_cast<Bytef*>(input.data());
  z.avail_in = static_cast<uInt>(std::min<std::size_t>(input.size(), UINT32_MAX));
  int rc = Z_OK;
  while (true) {
    z.next_out = buffer;
    z.avail_out = sizeof(buffer);
    rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof(buffer) - z.avail_out;
    // The limit is tested before the new bytes are appended, so a small member that expands
    // enormously is stopped with `out` still within `limit`. Reaching the limit exactly is
    // allowed.
    if (out.size() + produced > limit) {
      inflateEnd(&z);
      tvxe_fail(fmt::format("Decompressed embedding payload exceeds the {} byte limit", limit));
    }
    out.insert(out.end(), buffer, buffer + produced);
    if (rc == Z_STREAM_END) break;
    // No progress with no input left means the member was cut short. This test must precede the
    // general one below, which would report the same case as invalid data.
    if (rc == Z_BUF_ERROR && z.avail_in == 0) {
      inflateEnd(&z);
      tvxe_fail("unexpected end of file", IoKind::UnexpectedEof);
    }
    if (rc != Z_OK) {
      const std::string why = z.msg != nullptr ? z.msg : "invalid gzip stream";
      // The stream is released before tvxe_fail, which throws and would skip the release after the
      // loop.
      inflateEnd(&z);
      tvxe_fail(why, IoKind::InvalidData);
    }
  }
  inflateEnd(&z);
  return out;
}

// ---- validation ----

void tvxe_check_node_store(const NodeExportStore& s) {
  // A store without a metric passes; only a metric that is named must be one of the four known
  // ones.
  if (s.metric && *s.metric != "cosine" && *s.metric != "dot_product" &&
      *s.metric != "euclidean" && *s.metric != "poincare")
    tvxe_fail(fmt::format("Embedding store '{}.{}': Unknown distance metric '{}'. Use cosine, "
                          "dot_product, euclidean, or poincare.",
                          s.node_type, s.text_column, *s.metric),
              IoKind::InvalidData);
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const std::vector<float>& v = s.entries[i].vector;
    // Each vector must have exactly the declared width, and a store of width 0 may hold only empty
    // vectors. With width 3, a vector of 2 floats at index 5 is reported as entry 5, counted from
    // zero.
    if (s.dimension == 0 ? !v.empty() : v.size() != s.dimension)
      tvxe_fail(fmt::format("Invalid embedding in store '{}.{}' at entry {}: expected width {}, "
                            "got {}",
                            s.node_type, s.text_column, i, s.dimension, v.size()),
                IoKind::InvalidData);
    // NaN and both infinities are refused, since a single such coordinate would spoil the
    // distances computed from its vector.
    for (std::size_t c = 0; c < v.size(); ++c)
      if (!std::isfinite(v[c]))
        tvxe_fail(fmt::format("Invalid embedding in store '{}.{}' at entry {}: vector "
                              "coordinate {} must be finite (got {})",
                              s.node_type, s.text_column, i, c,
                              format_float32_shortest(v[c])),
                  IoKind::InvalidData);
  }
}

// ---- building the export ----

bool tvxe_selected(const NodeTypeFilter& filter, const std::string& type,
                   std::string_view text_column) {
  // No filter selects everything, while an empty type list selects nothing. In the map form, a
  // type mapped to an empty list takes all of its columns, a type mapped to "title" takes only
  // that column, and an absent type takes none.
  if (std::holds_alternative<std::monostate>(filter)) return true;
  if (const auto* list = std::get_if<std::vector<std::string>>(&filter))
    return std::find(list->begin(), list->end(), type) != list->end();
  const auto& map = std::get<std::map<std::string, std::vector<std::string>>>(filter);
  auto it = map.find(type);
  if (it == map.end()) return false;
  return it->second.empty() ||
         std::find(it->second.begin(), it->second.end(), text_column) != it->second.end();
}

// Turns slots into records addressed by node id. A slot whose node no longer exists is passed
// over, so the result can hold fewer entries than the store has slots.
NodeExportStore tvxe_node_store_of(const DirGraph& g, const std::string& type,
                                   const std::string& store_name, const EmbeddingStore& store) {
  NodeExportStore out;
  out.node_type = type;
  // The file keeps the text column rather than the store name; embeddings_file_read derives the
  // store name from it again.
  out.text_column = std::string(embedding_text_column(store_name));
  out.dimension = store.dimension();
  out.metric = store.metric();
  out.model = store.model();
  const std::uint64_t d = store.dimension();
  for (std::uint64_t slot = 0; slot < store.slot_count(); ++slot) {
    const std::uint64_t node = store.slot_to_node()[slot];
    if (node > UINT32_MAX) continue;
    auto identity = node_type_name_and_id(g, static_cast<std::uint32_t>(node));
    if (!identity) continue;
    NodeExportEntry e;
    e.id = std::move(identity->second);
    std::span<const float> v = store.data().subspan(slot * d, d);
    e.vector.assign(v.begin(), v.end());
    // Hashes are keyed by node, not by slot.
    if (auto h = store.text_hashes().find(node); h != store.text_hashes().end())
      e.text_hash = h->second;
    out.entries.push_back(std::move(e));
  }
  return out;
}

}  // namespace

// The presence of relationship stores decides the version, so a payload without any is written as
// version 3, which has no second list at all, not even an empty one.
Bytes encode_embedding_file(const EmbeddingFilePayload& payload) {
  const bool with_relationships = !payload.relationship_stores.empty();
  Bytes body;
  try {
    body = binary_codec::encode(
        [&](Writer& w) {
          w.len(payload.node_stores.size());
          for (const NodeExportStore& s : payload.node_stores) tvxe_write_node_store(w, s);
          if (with_relationships) {
            w.len(payload.relationship_stores.size());
            for (const PortableRelationshipStore& s : payload.relationship_stores)
              tvxe_write_relationship_store(w, s);
          }
        },
        kEmbeddingPayloadLimit);
  } catch (const BinaryCodecError& e) {
    tvxe_fail(fmt::format("Failed to serialize embeddings: {}", e.text()));
  }
  // The header takes 9 bytes in front of the gzip member: 4 of magic, 4 of version, 1 of codec
  // tag. decode_embedding_file reads them at these fixed positions.
  Bytes out(kTvxeMagic.begin(), kTvxeMagic.end());
  const std::uint32_t version = with_relationships ? 4 : 3;
  // Lowest byte first, whatever the byte order of the machine: version 4 becomes 4, 0, 0, 0.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(version >> (8 * i)));
  out.push_back(binary_codec::kCompactCodecTag);
  Bytes member = tvxe_gzip(body);
  out.insert(out.end(), member.begin(), member.end());
  return out;
}

// The checks run from the outside in, so the first one to fail names the problem: size, magic,
// version, codec tag, compression, records, vectors. No graph is involved at this stage.
EmbeddingFilePayload decode_embedding_file(ByteView bytes) {
  if (bytes.size() < 8) tvxe_fail("File is too small to be a valid .tvxe file.");
  if (std::memcmp(bytes.data(), kTvxeMagic.data(), 4) != 0)
    tvxe_fail("Not a valid .tvxe file (bad magic bytes).");
  std::uint32_t version = 0;
  // Each byte is widened to 32 unsigned bits before the shift; a plain byte would be promoted to
  // int, where a shift by 24 can reach the sign bit.
  for (int i = 0; i < 4; ++i) version |= std::uint32_t{bytes[4 + i]} << (8 * i);
  if (version > kEmbeddingFileVersion)
    tvxe_fail(fmt::format(
        "Embedding file version {} is newer than supported version {}. Please upgrade tovlex.",
        version, kEmbeddingFileVersion));
  // Past this test the version can only be 3 or 4, which the record reader below relies on.
  if (version < 3)
    throw legacy_persistence_refusal(fmt::format(".tvxe embedding file v{}", version));
  // Exactly 8 bytes hold magic and version but no tag, so reading bytes[8] would go past the end.
  if (bytes.size() == 8)
    tvxe_fail(fmt::format("Embedding file v{} is truncated before its codec tag.", version));
  if (bytes[8] != binary_codec::kCompactCodecTag)
    tvxe_fail(fmt::format("Invalid .tvxe codec tag: unknown binary codec version {}", bytes[8]));

  // The member starts at 4 + 4 + 1 = 9. The limit is the one the encoder works under. Failures
  // here are already EngineErrors and need no translation, so the call stands outside the try
  // block.
  Bytes body = tvxe_gunzip(bytes.subspan(9), kEmbeddingPayloadLimit);
  EmbeddingFilePayload payload;
  try {
    payload = binary_codec::decode_all(body, [&](Reader& r) {
      EmbeddingFilePayload p;
      p.node_stores = tvxe_read_records<NodeExportStore>(r, tvxe_read_node_store);
      // A version 3 body ends after the node stores, so trying to read a second list would run out
      // of input.
      if (version == 4)
        p.relationship_stores =
            tvxe_read_records<PortableRelationshipStore>(r, tvxe_read_relationship_store);
      return p;
    });
  } catch (const BinaryCodecError& e) {
    tvxe_fail(fmt::format("Failed to deserialize embedding data: binary deserialization failed: {}",
                          e.text()));
  }
  for (const NodeExportStore& s : payload.node_stores) tvxe_check_node_store(s);
  return payload;
}

EmbeddingFileBytes embeddings_file_encode(const DirGraph& g, const NodeTypeFilter& node_types,
                                          const RelationshipKeys& relationship_keys) {
  EmbeddingFilePayload payload;
  // Relationship stores join the export only when no node filter is given; under a filter the list
  // stays empty and encode_embedding_file writes version 3.
  if (std::holds_alternative<std::monostate>(node_types)) {
    auto portable = portable_relationship_stores(g, relationship_keys);
    // The result holds either the stores or a message saying why they cannot be exported. The
    // message ends the export before any node store is gathered.
    if (auto* message = std::get_if<std::string>(&portable))
      tvxe_fail(std::move(*message), IoKind::InvalidInput);
    payload.relationship_stores =
        std::move(std::get<std::vector<PortableRelationshipStore>>(portable));
  }
  ExportCounts counts;
  // The registry is ordered by (type, store name), compared bytewise.
  for (const auto& [key, store] : g.node_embeddings) {
    if (!tvxe_selected(node_types, key.first, embedding_text_column(key.second))) continue;
    payload.node_stores.push_back(tvxe_node_store_of(g, key.first, key.second, *store));
    ++counts.stores;
    // Counts the records written, not the slots in the store, so vectors of vanished nodes are not
    // included.
    counts.embeddings += payload.node_stores.back().entries.size();
  }
  for (const PortableRelationshipStore& s : payload.relationship_stores) {
    ++counts.relationship_stores;
    counts.relationship_embeddings += s.entries.size();
  }
  return EmbeddingFileBytes{encode_embedding_file(payload), counts};
}

ImportCounts embeddings_file_read(DirGraph& g, const std::string& path,
                                  const RelationshipKeys& relationship_keys) {
  const std::string raw = read_file(path);
  EmbeddingFilePayload payload =
      decode_embedding_file(ByteView(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  // Resolved before any install, so that a relationship store that cannot be matched to this graph
  // stops the import before the node stores go in.
  auto resolved =
      resolve_portable_relationship_stores(g, std::move(payload.relationship_stores),
                                           relationship_keys);
  if (auto* message = std::get_if<std::string>(&resolved))
    tvxe_fail(std::move(*message), IoKind::InvalidInput);

  // Every node store is built aside before the first one is installed.
  ImportCounts counts;
  struct Built {
    std::string type;
    std::string text_column;
    EmbeddingStore store;
  };
  std::vector<Built> built;
  for (NodeExportStore& s : payload.node_stores) {
    EmbeddingStore fresh(s.dimension, s.metric);
    fresh.set_model(s.model);
    SkippedKeys skipped;
    for (const NodeExportEntry& e : s.entries) {
      std::optional<std::uint32_t> node = g.lookup_by_id(s.node_type, e.id);
      if (!node) {
        // An id unknown to this graph does not fail the import: the vector is counted and its id
        // noted, and the remaining entries go on.
        ++counts.skipped;
        skipped.note(g, s.node_type, e.id);
        continue;
      }
      fresh.upsert(*node, e.vector);
      if (e.text_hash) fresh.set_text_hash(*node, *e.text_hash);
      ++counts.imported;
    }
    if (skipped.count != 0)
      counts.skipped_keys.push_back(
          StoreSkippedKeys{s.node_type, s.text_column, s.entries.size(), std::move(skipped)});
    // If none of a store's 40 entries finds a node, the store counts as dropped and any store the
    // graph has under that name stays. A store that had no entries in the file is neither
    // installed nor counted as dropped.
    if (fresh.slot_count() > 0) {
      built.push_back(Built{s.node_type, s.text_column, std::move(fresh)});
    } else if (!s.entries.empty()) {
      ++counts.dropped_stores;
    }
  }
  const std::uint64_t counter_before = g.change_counter;
  for (Built& b : built) {
    // The node list must be collected before the store is moved into the install call, and the
    // change is recorded once the new store is in place.
    std::vector<std::uint32_t> nodes;
    nodes.reserve(b.store.slot_count());
    for (std::uint64_t n : b.store.slot_to_node()) nodes.push_back(static_cast<std::uint32_t>(n));
    install_node_store(g, b.type, embedding_store_name(b.text_column),
                       make_arc<EmbeddingStore>(std::move(b.store)));
    record_node_embedding_change(g, b.type, b.text_column, 0, nodes);
    ++counts.stores;
  }
  // All node stores together advance the counter by one: from 7, five installs leave 8. This
  // assignment comes before the relationship install, so it cannot undo what that step does to the
  // counter.
  if (counts.stores > 0) g.change_counter = counter_before + 1;
  RelationshipCarryCounts rel = install_resolved_relationship_stores(
      g, std::move(std::get<std::vector<ResolvedRelationshipStore>>(resolved)));
  counts.relationship_stores = rel.stores;
  counts.relationship_imported = rel.imported;
  counts.relationship_skipped = rel.skipped;
  counts.relationship_dropped_stores = rel.dropped_stores;
  counts.skipped_relationships = std::move(rel.skipped_stores);
  return counts;
}

}  // namespace tovlex
