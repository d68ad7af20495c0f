// One column of a deferred result read at once.
//
// A column whose cells are all Int64 (or all UniqueId, Float64 or Boolean) values keeps them as
// plain numbers, eight bytes a cell (one for a Boolean), which a data frame takes as they lie;
// the first cell of another kind (a Null included) turns the column into one Value per cell,
// the cells before it kept as the values they were. at() gives back the very value pushed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/datatypes/value.h"

namespace tovlex::cypher {

class ResultColumn {
 public:
  enum class Kind : std::uint8_t { Empty, Int64, UniqueId, Float64, Bool, Values };

  ResultColumn() = default;

  Kind kind() const noexcept { return kind_; }
  std::size_t size() const noexcept;
  void reserve(std::size_t n);

  void push(Value v);
  void push_int64(std::int64_t x) {
    if (kind_ == Kind::Int64) {
      numbers_.push_back(x);
    } else {
      push(Value::int64(x));
    }
  }
  void push_unique_id(std::uint32_t x) {
    if (kind_ == Kind::UniqueId) {
      numbers_.push_back(x);
    } else {
      push(Value::unique_id(x));
    }
  }
  void push_float64(double x);
  void push_bool(bool b) {
    if (kind_ == Kind::Bool) {
      bools_.push_back(b ? 1 : 0);
    } else {
      push(Value::boolean(b));
    }
  }

  // Appends the cells of `other` after this column's: the column is then what pushing this
  // column's cells and then `other`'s, one by one, would have made (a column read in chunks
  // joins them in order this way).
  void append(ResultColumn&& other);

  // The value of row `r` (below size()).
  Value at(std::size_t r) const;

  // The cells of an Int64 or UniqueId column as integers, of a Float64 column as the bits of
  // its doubles; empty for other kinds.
  const std::vector<std::int64_t>& numbers() const noexcept { return numbers_; }
  // The cells of a Bool column, 0 or 1.
  const std::vector<std::uint8_t>& bools() const noexcept { return bools_; }
  // The cells of a Values column.
  const std::vector<Value>& values() const noexcept { return values_; }

 private:
  // Turns the typed cells into values: the column is Values from then on.
  void to_values();

  Kind kind_ = Kind::Empty;
  std::vector<std::int64_t> numbers_;
  std::vector<std::uint8_t> bools_;
  std::vector<Value> values_;
  std::size_t reserved_ = 0;  // the room asked for before the kind was known
};

}  // namespace tovlex::cypher
