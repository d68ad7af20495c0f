// The relationship type of every adjacency entry of a disk graph's built sections, as one byte
// beside each entry.
//
// The sections name a relationship's type only in its endpoint record, so without this a walk
// reads one record at a scattered place for every entry it meets, whether or not the entry is of
// the type it wants. The bytes are made once per sections, by one pass over the endpoint records
// in order and one over each adjacency array, and kept with the sections (which never change:
// relationships written or removed since live in the graph's overlays, which the walks read as
// before). A walk then tests an entry's byte and reads a record only for what it takes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/util/fork_safety.h"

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

  std::optional<std::uint8_t> code_of(InternedKey type) const noexcept {
    for (std::size_t c = 0; c < types.size(); ++c)
      if (types[c] == type) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
};

// The bytes of one sections object, made on the first ask and kept; shared by every copy of the
// graph that maps the same sections.
class DiskEntryTypesSlot {
 public:
  // The kept bytes, made now when none are kept; null when the graph's types do not fit in a
  // byte. `node_bound` and `edge_bound` are the node slots and records the sections hold.
  const DiskEntryTypes* get(const DiskSections& s, std::uint64_t node_bound,
                            std::uint64_t edge_bound) const;
  // The kept bytes, or null; never makes them.
  const DiskEntryTypes* kept() const noexcept { return made_.load(std::memory_order_acquire); }

 private:
  mutable ForkSafeMutex<fork_safety::Rank::GraphCaches> mu_;
  mutable std::unique_ptr<const DiskEntryTypes> bytes_;
  mutable std::atomic<const DiskEntryTypes*> made_{nullptr};
  mutable bool tried_ = false;
};

}  // namespace tovlex
