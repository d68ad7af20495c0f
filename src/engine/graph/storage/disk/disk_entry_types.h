// The relationship type of every adjacency entry of a disk graph's built sections, as one byte
// beside each entry.
//
// The sections name a relationship's type only in its endpoint record, so without this a walk
// reads one record at a scattered place for every entry it meets, whether or not the entry is of
// the type it wants. The bytes are made once per sections, by one pass over the endpoint records
// in order and one over each adjacency array, once the walks have met enough entries (a few
// point lookups never pay for a pass over the whole graph), and kept with the sections (which
// never change: relationships written or removed since live in the graph's overlays, which the
// walks read as before). A walk then tests an entry's byte and reads a record only for what it takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/datatypes/interned_key.h"

namespace tovlex {

struct DiskSections;

struct DiskEntryTypes {
  // An entry that is vacant or whose record is vacant: never a relationship.
  static constexpr std::uint8_t kVacant = 0xFF;
  // An entry or record that points outside the sections: read the general way, which refuses it.
  static constexpr std::uint8_t kCheck = 0xFE;
  // At most this many distinct types get a byte; a graph with more keeps no bytes.
  static constexpr std::size_t kMaxTypes = 0xFE;

  std::vector<InternedKey> types;  // byte -> type
  std::vector<std::uint8_t> out;   // one per entry of the out adjacency
  std::vector<std::uint8_t> in;    // one per entry of the in adjacency

  // The byte of `type`, or none when the sections hold no relationship of it.
  std::optional<std::uint8_t> code_of(InternedKey type) const noexcept {
    for (std::size_t c = 0; c < types.size(); ++c)
      if (types[c] == type) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
};

// The bytes of one sections object, made once the walks that read records have met enough
// entries, and kept; shared by every copy of the graph that maps the same sections.
//
// One walk makes them, without a lock, and publishes them when done; a walk meanwhile reads the
// records, as every walk did before they were made and as every walk does when they cannot be
// made. So a walk never waits for the pass, which runs on the pool while the walk that started it
// may itself be a chunk of a region there.
class DiskEntryTypesSlot {
 public:
  DiskEntryTypesSlot() = default;
  DiskEntryTypesSlot(const DiskEntryTypesSlot&) = delete;
  DiskEntryTypesSlot& operator=(const DiskEntryTypesSlot&) = delete;
  ~DiskEntryTypesSlot() { delete made_.load(std::memory_order_acquire); }

  // The kept bytes; else null, after counting the `walked` entries a walk is about to read the
  // records of, and making the bytes now when the entries so counted pass an eighth of the
  // sections' entries and no other walk is making them. Null too when the graph's types do not
  // fit in a byte. `node_bound` and `edge_bound` are the node slots and records the sections
  // hold.
  const DiskEntryTypes* get(const DiskSections& s, std::uint64_t node_bound,
                            std::uint64_t edge_bound, std::uint64_t walked) const;
  // The kept bytes, or null; never makes them.
  const DiskEntryTypes* kept() const noexcept { return made_.load(std::memory_order_acquire); }

  // The share of the sections' entries the record-reading walks meet before the bytes are made.
  static constexpr std::uint64_t kWalkedShare = 8;

 private:
  enum State : std::uint8_t { kNone, kBuilding, kDone };
  mutable std::atomic<const DiskEntryTypes*> made_{nullptr};
  mutable std::atomic<std::uint8_t> state_{kNone};
  mutable std::atomic<std::uint64_t> walked_{0};
};

}  // namespace tovlex
