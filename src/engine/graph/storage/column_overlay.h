// The write overlay of a column store: cells cleared by a Null write that must hide an older
// cell.
//
// A store can hold values in two read-only places besides its heap columns: the mapped part of a
// disk graph's column file and the overflow byte heap. A cell there cannot be erased in place,
// so clearing it records (row, slot) here instead, and every reader that would fall back to the
// mapped part or the overflow asks the overlay first: a recorded cell reads as absent. Writing a
// real value needs no record, because the heap column that receives it is read before anything
// else.
#pragma once

#include <cstddef>
#include <cstdint>

#include <absl/container/flat_hash_set.h>

namespace tovlex {

struct OverlayCell {
  std::uint32_t row = 0;
  std::uint16_t slot = 0;  // the key's slot in the store's ColumnKeyMap

  friend bool operator==(OverlayCell a, OverlayCell b) noexcept = default;
};

// Keyed per process with random keys: nothing depends on the set's order.
struct OverlayCellHash {
  std::size_t operator()(OverlayCell c) const noexcept;
};

class WriteOverlay {
 public:
  bool contains(std::uint32_t row, std::uint16_t slot) const {
    return cells_.contains(OverlayCell{row, slot});
  }
  void insert(std::uint32_t row, std::uint16_t slot) { cells_.insert(OverlayCell{row, slot}); }
  void erase(std::uint32_t row, std::uint16_t slot) { cells_.erase(OverlayCell{row, slot}); }
  // Drops every cell of a row at or past `rows`.
  void truncate_rows(std::uint32_t rows);

  std::size_t size() const noexcept { return cells_.size(); }
  bool empty() const noexcept { return cells_.empty(); }
  // Cells the table has room for (heap accounting counts 9 bytes each).
  std::size_t capacity() const noexcept { return cells_.capacity(); }

 private:
  absl::flat_hash_set<OverlayCell, OverlayCellHash> cells_;
};

}  // namespace tovlex
