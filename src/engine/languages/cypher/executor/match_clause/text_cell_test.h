// A text condition on a string column's cells, decided on the stored bytes: text equality (the
// one-element list form included), STARTS WITH, CONTAINS, ENDS WITH and order comparisons with
// text bounds. The answer is the one the condition gives for the cell's value, without making a
// value or a string per cell. The cells are those of a heap string column or of a disk graph's
// mapped string column, where that column is the property's whole answer for the rows it covers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex {
class ColumnStore;
class TypedColumn;
}  // namespace tovlex

namespace tovlex::cypher {

struct TextCellTest {
  enum class Outcome : std::uint8_t {
    Pass,
    Fail,
    // The row holds no value here.
    Absent,
    // The row lies past the cells the test reads: only the general read can tell.
    Uncovered,
  };
  enum class Op : std::uint8_t { Equals, StartsWith, Contains, EndsWith, Order };

  // Row r's bytes are data[start(r), end(r)): a heap column keeps rows + 1 start offsets, a
  // mapped column `rows` end offsets (row 0 starting at 0). Offsets are read from any address.
  const std::uint8_t* offsets = nullptr;
  bool end_offsets = false;
  const char* data = nullptr;
  std::uint64_t data_len = 0;
  const std::uint8_t* nulls = nullptr;
  std::uint32_t rows = 0;
  // A heap column's rows changed in place; null when there are none.
  const absl::flat_hash_map<std::uint32_t, std::string>* edits = nullptr;

  Op op = Op::Equals;
  std::string text;
  // Order bounds (Op::Order).
  std::optional<std::string> low;
  bool low_inclusive = true;
  std::optional<std::string> high;
  bool high_inclusive = true;

  Outcome test(std::uint32_t row) const noexcept;

 private:
  bool holds(std::string_view cell) const noexcept;
};

// The test of `condition` on the key's cells in `store`, when the condition is a text condition
// with text bounds and the store's cells of the key are a string column that answers alone (a
// heap column of a store without overflow cells or a mapped part; or the mapped part's string
// column of a store with no heap column of the key, no write overlay and no overflow cells).
std::optional<TextCellTest> text_cell_test(const ColumnStore& store, InternedKey key,
                                           const PropertyMatcher& condition);

}  // namespace tovlex::cypher
