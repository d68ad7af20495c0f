// The relationship type of every adjacency entry of a disk graph's built sections, as one byte
// beside each entry.
//
// The sections name a relationship's type only in its endpoint record, so without this a walk
// reads one record at a scattered place for every entry it meets, whether or not the entry is of
// the type it wants. A save writes the bytes beside the sections it writes (entry_types.bin,
// disk_entry_types_file.h) and the open maps them. Sections without that file (a generation
// written by an older build, a damaged file, sections merged from several segments, sections
// built in this process) make the bytes in memory, by one pass over the endpoint records in order
// and one over each adjacency array, once the typed walks have passed over as many entries of
// other types as a memory graph's walks do before it builds its type table (typed_table_rule.h):
// a few point lookups never pay for a pass over the whole graph. Either way the bytes are kept
// with the sections (which never change: relationships written or removed since live in the
// graph's overlays, which the walks read as before). A walk then tests an entry's byte and reads
// a record only for what it takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/mmap_vec.h"

namespace tovlex {

struct DiskSections;

struct DiskEntryTypes {
  // An entry that is vacant or whose record is vacant: never a relationship.
  static constexpr std::uint8_t kVacant = 0xFF;
  // An entry or record that points outside the sections: read the general way, which refuses it.
  static constexpr std::uint8_t kCheck = 0xFE;
  // At most this many distinct types get a byte; a graph with more keeps no bytes.
  static constexpr std::size_t kMaxTypes = 0xFE;

  DiskEntryTypes() = default;
  // The spans may point into the vectors here: never copied or moved.
  DiskEntryTypes(const DiskEntryTypes&) = delete;
  DiskEntryTypes& operator=(const DiskEntryTypes&) = delete;

  std::vector<InternedKey> types;  // byte -> type
  std::span<const std::uint8_t> out;  // one per entry of the out adjacency
  std::span<const std::uint8_t> in;   // one per entry of the in adjacency
  // Where `out` and `in` live: bytes made in memory, or the mapped file.
  std::vector<std::uint8_t> made_out;
  std::vector<std::uint8_t> made_in;
  MmapOrVec<std::uint8_t> file;
  // Bytes read from the file wait for its digest to be checked at their first use.
  bool unchecked = false;
  std::uint64_t digest = 0;

  // The byte of `type`, or none when the sections hold no relationship of it.
  std::optional<std::uint8_t> code_of(InternedKey type) const noexcept {
    for (std::size_t c = 0; c < types.size(); ++c)
      if (types[c] == type) return static_cast<std::uint8_t>(c);
    return std::nullopt;
  }
};

// The bytes of `s`, whose node slots and endpoint records below `node_bound` and `edge_bound` are
// the graph's: null when the types do not fit in a byte; std::bad_alloc when there is no room for
// them (a save lets it escape: what it writes must not hang on the room it found).
std::unique_ptr<DiskEntryTypes> build_disk_entry_types(const DiskSections& s,
                                                       std::uint64_t node_bound,
                                                       std::uint64_t edge_bound);

// As build_disk_entry_types for the walks: null, too, when there is no room for the bytes.
std::unique_ptr<DiskEntryTypes> make_disk_entry_types(const DiskSections& s,
                                                      std::uint64_t node_bound,
                                                      std::uint64_t edge_bound);

// The bytes of one sections object: read from the saved file at open, else made once the walks
// that read records have passed over enough entries; kept, and shared by every copy of the graph
// that maps the same sections.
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
  ~DiskEntryTypesSlot() {
    delete made_.load(std::memory_order_acquire);
    delete pending_.load(std::memory_order_acquire);
  }

  // Counts the `passed` entries of other types a typed walk read the records of and passed
  // over, and makes the bytes now when the entries so counted reach typed_table_bound of the
  // sections' records and no other walk is making them. `node_bound` and `edge_bound` are the
  // node slots and records the sections hold.
  void note_passed(const DiskSections& s, std::uint64_t node_bound, std::uint64_t edge_bound,
                   std::uint64_t passed) const;
  // The kept bytes, or null; never makes them. Bytes adopted from the sections' file are kept
  // from the first call that finds them waiting, once their file gives its digest (meanwhile,
  // and when it does not, the answer is null and the walks read the records).
  const DiskEntryTypes* kept() const noexcept {
    const DiskEntryTypes* made = made_.load(std::memory_order_acquire);
    if (made != nullptr || state_.load(std::memory_order_acquire) != kWaiting) return made;
    return check_waiting();
  }
  // Keeps `bytes` (made in memory, or read from the sections' file and waiting for their check)
  // when none are kept yet.
  void adopt(std::unique_ptr<DiskEntryTypes> bytes);
  // Whether bytes read from the file wait for their check.
  bool waiting() const noexcept { return state_.load(std::memory_order_acquire) == kWaiting; }
  // The entries passed over through the records so far (they stop counting once bytes are kept).
  std::uint64_t passed() const noexcept { return passed_.load(std::memory_order_relaxed); }

 private:
  enum State : std::uint8_t { kNone, kBuilding, kDone, kWaiting };
  const DiskEntryTypes* check_waiting() const noexcept;
  mutable std::atomic<const DiskEntryTypes*> made_{nullptr};
  mutable std::atomic<DiskEntryTypes*> pending_{nullptr};
  mutable std::atomic<std::uint8_t> state_{kNone};
  mutable std::atomic<std::uint64_t> passed_{0};
};

}  // namespace tovlex
