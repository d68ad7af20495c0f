/*
 * Keeps a column's cells in one of three vectors, chosen by its kind: integers, unique ids and the
 * bits of doubles share numbers_, Booleans use bools_, and mixed or other cells use values_. The
 * first cell pushed, or the first non-empty part appended, fixes the kind. A cell or part that
 * does not fit goes through to_values, after which the column stays Values whatever is pushed.
 * size() and at() pick the vector by kind_, so it must always match where the cells are.
 */
#include "engine/languages/cypher/executor/result_column.h"

#include <algorithm>
#include <bit>
#include <utility>

namespace tovlex::cypher {

std::size_t ResultColumn::size() const noexcept {
  switch (kind_) {
    case Kind::Empty: return 0;
    case Kind::Int64:
    case Kind::UniqueId:
    case Kind::Float64: return numbers_.size();
    case Kind::Bool: return bools_.size();
    case Kind::Values: break;
  }
  return values_.size();
}

void ResultColumn::reserve(std::size_t n) {
  // The kind is not known yet: room is made once the first cell tells it.
  reserved_ = n;
}

void ResultColumn::push_float64(double x) {
  if (kind_ == Kind::Float64) {
    // The bits are stored unchanged, so -0.0 and NaN come back from at() as they were pushed.
    numbers_.push_back(std::bit_cast<std::int64_t>(x));
  } else {
    push(Value::float64(x));
  }
}

void ResultColumn::push(Value v) {
  if (kind_ == Kind::Empty) {
    if (v.is_int64()) {
      kind_ = Kind::Int64;
    } else if (v.is_unique_id()) {
      kind_ = Kind::UniqueId;
    } else if (v.is_float64()) {
      kind_ = Kind::Float64;
    } else if (v.is_boolean()) {
      kind_ = Kind::Bool;
    } else {
      kind_ = Kind::Values;
    }
    if (kind_ == Kind::Bool) {
      bools_.reserve(reserved_);
    } else if (kind_ == Kind::Values) {
      values_.reserve(reserved_);
    } else {
      numbers_.reserve(reserved_);
    }
  }
  // A cell that fits returns from inside the switch; a break leads on to values_. Pushing Null
  // onto Int64 cells 1 and 2 converts those two first and then adds the Null as the third.
  switch (kind_) {
    case Kind::Int64:
      if (v.is_int64()) return numbers_.push_back(v.as_int64());
      break;
    case Kind::UniqueId:
      if (v.is_unique_id()) return numbers_.push_back(v.as_unique_id());
      break;
    case Kind::Float64:
      if (v.is_float64()) return numbers_.push_back(std::bit_cast<std::int64_t>(v.as_float64()));
      break;
    case Kind::Bool:
      if (v.is_boolean()) return bools_.push_back(v.as_bool() ? 1 : 0);
      break;
    case Kind::Empty:
    case Kind::Values: break;
  }
  if (kind_ != Kind::Values) to_values();
  values_.push_back(std::move(v));
}

void ResultColumn::append(ResultColumn&& other) {
  if (other.kind_ == Kind::Empty) return;
  if (kind_ == Kind::Empty) {
    // Worked out before the move, which overwrites reserved_ and takes the cells out of `other`.
    // With 100 asked for and a first part of 40 cells, the room is 100.
    const std::size_t room = std::max(reserved_, other.size());
    *this = std::move(other);
    reserved_ = room;
    // The first part's cells came with the room of that part alone: the room asked for the
    // whole column is made now, so the later parts do not grow it step by step.
    switch (kind_) {
      case Kind::Int64:
      case Kind::UniqueId:
      case Kind::Float64: numbers_.reserve(room); break;
      case Kind::Bool: bools_.reserve(room); break;
      case Kind::Values: values_.reserve(room); break;
      case Kind::Empty: break;
    }
    return;
  }
  if (kind_ == other.kind_) {
    switch (kind_) {
      case Kind::Int64:
      case Kind::UniqueId:
      case Kind::Float64:
        numbers_.insert(numbers_.end(), other.numbers_.begin(), other.numbers_.end());
        return;
      case Kind::Bool: bools_.insert(bools_.end(), other.bools_.begin(), other.bools_.end()); return;
      case Kind::Values:
        values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                       std::make_move_iterator(other.values_.end()));
        return;
      case Kind::Empty: return;
    }
  }
  // Two kinds: every cell becomes a value, as the first cell of another kind makes it.
  if (kind_ != Kind::Values) {
    // Lets to_values allocate once for both parts: 10 cells joined by 5 ask for 15.
    reserved_ = std::max(reserved_, size() + other.size());
    to_values();
  }
  if (other.kind_ == Kind::Values) {
    values_.insert(values_.end(), std::make_move_iterator(other.values_.begin()),
                   std::make_move_iterator(other.values_.end()));
    return;
  }
  // `other` is typed here, so at() rebuilds each of its cells as a Value.
  for (std::size_t r = 0; r < other.size(); ++r) values_.push_back(other.at(r));
}

Value ResultColumn::at(std::size_t r) const {
  switch (kind_) {
    case Kind::Int64: return Value::int64(numbers_[r]);
    // Unique ids were widened from 32 bits when stored, so narrowing them back loses nothing.
    case Kind::UniqueId: return Value::unique_id(static_cast<std::uint32_t>(numbers_[r]));
    case Kind::Float64: return Value::float64(std::bit_cast<double>(numbers_[r]));
    case Kind::Bool: return Value::boolean(bools_[r] != 0);
    case Kind::Empty:
    case Kind::Values: break;
  }
  return values_[r];
}

void ResultColumn::to_values() {
  std::vector<Value> values;
  // The extra one is for the cell that push() adds right after converting.
  values.reserve(std::max(reserved_, size() + 1));
  for (std::size_t r = 0; r < size(); ++r) values.push_back(at(r));
  numbers_ = {};
  bools_ = {};
  values_ = std::move(values);
  // Set last, because size() and at() above still read the typed cells through the old kind.
  kind_ = Kind::Values;
}

}  // namespace tovlex::cypher
