/*
 * Builds and forks TextIndex objects, and turns lists of them into the bytes of a graph file
 * section and back. Encoding takes the entries as a map lists them and writes one untagged record
 * per index. Decoding yields plain StoredTextIndex records, and text_index_from_record then turns
 * each into a live index or a reason for refusing it. The encoder and the decoder share no table
 * of fields, so their order of writes and reads must be kept equal by hand.
 */
#include "engine/graph/text_index/text_index.h"

#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "engine/formats/codec/compact.h"
#include "engine/util/error.h"

namespace tovlex {

namespace bc = binary_codec;

// indexed_bound must be the slot bound the given postings were built against, because a refresh
// treats the slots from there up as not yet read.
TextIndex::TextIndex(std::string resolved_property, InvertedIndex index,
                     std::uint64_t auto_refresh_limit, std::uint32_t indexed_bound,
                     std::uint64_t skipped)
    : resolved_property_(std::move(resolved_property)),
      postings_(Arc<InvertedIndex>::make(std::move(index))),
      delta_(auto_refresh_limit),
      skipped_(skipped) {
  delta_.reset(indexed_bound);
}

// Takes no lock itself, so the caller must hold the source's. Only the handle to the postings is
// copied, and the new object gets a lock of its own.
TextIndex::TextIndex(ForkTag, const TextIndex& source)
    : resolved_property_(source.resolved_property_),
      postings_(source.postings_),
      generation_(source.generation()),
      delta_(source.delta_),
      skipped_(source.skipped()) {}

Arc<TextIndex> TextIndex::fork_for_version() const {
  // Held until the new object is complete. A refresh, which needs the exclusive lock, cannot slip
  // in between the copy of the postings and the copy of the delta.
  std::shared_lock lock(lock_);
  return Arc<TextIndex>::make(ForkTag{}, *this);
}

TextIndexMap fork_text_indexes(const TextIndexMap& map) {
  TextIndexMap out;
  // Each index is locked on its own and released before the next, so two forks in the result may
  // reflect different moments.
  for (const auto& [key, index] : map) out.emplace(key, index->fork_for_version());
  return out;
}

std::vector<TextIndexEntry> text_index_entries(const TextIndexMap& map) {
  std::vector<TextIndexEntry> out;
  out.reserve(map.size());
  for (const auto& [key, index] : map) out.push_back(TextIndexEntry{key.first, key.second, index});
  return out;
}

TextIndexKey text_index_key_clone(std::string_view type, std::string_view property) {
  return TextIndexKey{std::string(type), std::string(property)};
}

std::optional<std::vector<std::uint8_t>> encode_text_index_section(
    const std::vector<TextIndexEntry>& entries, std::string_view magic) {
  if (entries.empty()) return std::nullopt;
  std::vector<IndexDelta::Snapshot> deltas;
  deltas.reserve(entries.size());
  for (const TextIndexEntry& e : entries) deltas.push_back(e.index->delta().snapshot());
  // Every listed index stays read-locked until the payload is complete, so the records of one
  // section describe one moment of each index.
  std::vector<std::shared_lock<IndexSlotLock>> held;
  held.reserve(entries.size());
  for (const TextIndexEntry& e : entries) held.emplace_back(e.index->lock());

  bc::Bytes payload;
  bc::Writer w(payload);
  // The order of writes from here on is the format. A change needs the same change in
  // decode_text_index_section and a new kTextIndexFormatVersion.
  w.len(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const TextIndexEntry& e = entries[i];
    const InvertedIndex& index = e.index->index();
    w.str(e.type);
    w.str(e.property);
    w.str(e.index->resolved_property());
    w.u64(e.index->skipped());
    w.u32(deltas[i].indexed_bound);
    w.u64(deltas[i].auto_refresh_limit);
    w.len(deltas[i].changed.size());
    for (std::uint32_t slot : deltas[i].changed) w.u32(slot);
    const std::vector<StoredTerm> terms = index.stored_terms();
    w.len(terms.size());
    for (const StoredTerm& t : terms) {
      w.str(t.text);
      w.len(t.postings.size());
      for (const Posting& p : t.postings) {
        w.u32(p.slot);
        w.u32(p.tf);
      }
    }
    const std::vector<std::uint32_t> empty = index.empty_documents();
    w.len(empty.size());
    for (std::uint32_t slot : empty) w.u32(slot);
    // Checked after each record, so an oversized section stops early, though the buffer may
    // overshoot by up to one record.
    if (payload.size() > bc::kSectionPayloadLimit)
      throw bc::BinaryCodecError::payload_too_large(payload.size(), bc::kSectionPayloadLimit);
  }
  // The rest works on the finished payload only, so writers need not wait for the copy.
  held.clear();

  std::vector<std::uint8_t> out;
  out.reserve(12 + payload.size());
  out.insert(out.end(), magic.begin(), magic.end());
  // Lowest byte first: version 1 becomes 01 00 00 00.
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(kTextIndexFormatVersion >> shift));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

namespace {

[[noreturn]] void bad_text_index_section(std::string what) {
  throw EngineError::file_io(fmt::format("text index section: {}", what), IoKind::InvalidData);
}

std::vector<std::uint32_t> read_slot_list(bc::Reader& r) {
  return bc::read_list<std::uint32_t>(r, [](bc::Reader& in) { return in.u32(); });
}

}  // namespace

std::vector<StoredTextIndex> decode_text_index_section(std::span<const std::uint8_t> bytes,
                                                       std::string_view magic) {
  // The size test comes first, since it keeps the comparison and the reads of bytes 8 to 11 inside
  // the span. The magic must have at least 8 characters.
  if (bytes.size() < 12 || std::memcmp(bytes.data(), magic.data(), 8) != 0)
    bad_text_index_section(fmt::format("missing the magic {}", magic));
  const std::uint32_t version = static_cast<std::uint32_t>(bytes[8]) |
                                (static_cast<std::uint32_t>(bytes[9]) << 8) |
                                (static_cast<std::uint32_t>(bytes[10]) << 16) |
                                (static_cast<std::uint32_t>(bytes[11]) << 24);
  if (version != kTextIndexFormatVersion)
    bad_text_index_section(fmt::format("unknown format version {}", version));
  std::vector<StoredTextIndex> out;
  try {
    bc::Reader r(bytes.subspan(12));
    const std::uint64_t count = r.len();
    out.reserve(r.list_reserve(count, sizeof(StoredTextIndex)));
    for (std::uint64_t i = 0; i < count; ++i) {
      StoredTextIndex rec;
      rec.type = std::string(r.str());
      rec.property = std::string(r.str());
      rec.resolved_property = std::string(r.str());
      rec.skipped = r.u64();
      rec.indexed_bound = r.u32();
      rec.auto_refresh_limit = r.u64();
      rec.changed = read_slot_list(r);
      rec.terms = bc::read_list<StoredTerm>(r, [](bc::Reader& in) {
        StoredTerm t;
        t.text = std::string(in.str());
        t.postings = bc::read_list<Posting>(in, [](bc::Reader& p) {
          Posting post;
          post.slot = p.u32();
          post.tf = p.u32();
          return post;
        });
        return t;
      });
      rec.empty_docs = read_slot_list(r);
      out.push_back(std::move(rec));
    }
    // A payload longer than its records is refused, not cut short.
    if (!r.at_end()) bad_text_index_section(fmt::format("{} trailing bytes", r.remaining()));
  } catch (const bc::CompactError& e) {
    bad_text_index_section(fmt::format("{}: {}", bc::kCompactCodecName, e.what()));
  }
  return out;
}

// A refused record leaves `index` unset and fills `refusal`. With a bound of 10, a changed slot 9
// passes and a changed slot 10 is refused, since a refresh reads slots from the bound up anyway.
RestoredTextIndex text_index_from_record(StoredTextIndex record) {
  RestoredTextIndex out;
  for (std::uint32_t slot : record.changed) {
    if (slot >= record.indexed_bound) {
      out.refusal = fmt::format("changed slot {} is not below the indexed bound {}", slot,
                                record.indexed_bound);
      return out;
    }
  }
  InvertedIndex index = InvertedIndex::from_stored_terms(std::move(record.terms), record.empty_docs);
  if (std::optional<std::string> broken = index.check_consistency()) {
    out.refusal = std::move(broken);
    return out;
  }
  out.index = Arc<TextIndex>::make(std::move(record.resolved_property), std::move(index),
                                   record.auto_refresh_limit, record.indexed_bound,
                                   record.skipped);
  // The constructor receives the bound but not the marks, so they are replayed here. The
  // generation is not stored and starts at 0 again.
  for (std::uint32_t slot : record.changed) out.index->delta().mark_changed(slot);
  return out;
}

}  // namespace tovlex
