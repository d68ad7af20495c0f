// Rows of one MATCH kept by their values alone.
//
// The rows of a fixed pattern all bind the same names in the same places, so a list of them
// keeps the names once (a layout row) and, per row, only the node indices and relationship
// bindings. A row that binds anything else, or other names, turns the list into full rows (in
// order), so any rows may be added.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/alloc.h"

namespace tovlex::cypher {

class CompactRows {
 public:
  // Appends a copy of `row`.
  void add(const ResultRow& row);
  // add() of a row that binds the same names in the same places as the row added last (only
  // its values differ), without comparing the names again.
  void add_alike(const ResultRow& row);
  std::size_t size() const noexcept { return count_; }
  // Row `k` written into `row`. `row` must come from prepare() (or hold row k-1 written so);
  // only the values change from row to row, never the names.
  void load(std::size_t k, ResultRow& row) const;
  // A row to load() into.
  ResultRow prepare() const;
  // Every row as a ResultRow, in order; the list is left empty.
  std::vector<ResultRow> release();

 private:
  bool fits(const ResultRow& row) const;
  void spill();

  ResultRow layout_;
  bool has_layout_ = false;
  bool spilled_ = false;
  std::size_t count_ = 0;
  // The values of every row, from mimalloc as the engine's other large buffers are: a list of
  // many rows grows through blocks the C runtime would map afresh (and fault in) each time.
  MiVector<std::uint32_t> nodes_;
  MiVector<EdgeBinding> edges_;
  std::vector<ResultRow> full_;
};

}  // namespace tovlex::cypher
