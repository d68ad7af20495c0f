// TypedColumn: one property (or the id, or the title) of every row of a node type's store.
//
// A column holds one cell per row, all of one kind, plus a null flag per row (0 = the row has a
// value, anything else = null; a null row still occupies its element, zero, so that row i is
// always element i). Fixed-width kinds keep their cells in a MmapOrVec; strings keep an offsets
// array (row count + 1 entries, starting at 0), a byte buffer and a small map of rows changed in
// place after they were appended; a column whose values do not share one kind is Mixed and holds
// whole Values. Columns start on the heap; spilling turns their arrays into mapped files without
// changing their behaviour.
//
// A column refuses a value of another kind instead of converting it (the one exception: an
// Int64 written into a Float64 column becomes the nearest double). The column store then
// promotes the column to Mixed. Columns only widen: a Mixed column never becomes typed again.
//
// Columns are shared by reference count between stores and snapshots and are never written
// while shared: writers go through make_unique_for, which copies a shared column with room for
// the coming write.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/util/arc.h"
#include "engine/util/error.h"

namespace tovlex {

// The kinds of a typed column, in declaration order.
enum class TypedColumnKind : std::uint8_t { Int64, Float64, UniqueId, Bool, Date, String, Mixed };

// "int64", "float64", "uniqueid", "bool", "date", "string", "mixed".
std::string_view typed_column_kind_name(TypedColumnKind kind) noexcept;

// The type name of the column a value would start: "uniqueid", "int64", "float64", "string",
// "bool", "date", and "mixed" for every other variant (Null included).
std::string_view column_type_name_for(const Value& v) noexcept;

// The kind name of a value as column statistics report it ("int", "float", "str", "unknown"
// for Null, ...).
std::string_view value_kind_name(ValueTag tag) noexcept;

// A fixed-width column: one element per row (zero for a null row) and one null flag per row.
template <class T>
struct FixedColumnData {
  MmapOrVec<T> data;
  MmapOrVec<std::uint8_t> nulls;
};

// A string column: row i is data[offsets[i], offsets[i+1]) unless `edits` holds the row.
struct StringColumnData {
  MmapOrVec<std::uint64_t> offsets;
  MmapOrVec<std::uint8_t> nulls;
  MmapBytes data;
  absl::flat_hash_map<std::uint32_t, std::string> edits;
};

struct MixedColumnData {
  std::vector<Value> values;
};

// The parts of one column; the alternatives follow TypedColumnKind's order (Bool keeps bytes 0/1,
// Date signed day numbers since 1970-01-01).
using ColumnData =
    std::variant<FixedColumnData<std::int64_t>, FixedColumnData<double>,
                 FixedColumnData<std::uint32_t>, FixedColumnData<std::uint8_t>,
                 FixedColumnData<std::int32_t>, StringColumnData, MixedColumnData>;

inline TypedColumnKind typed_column_kind(const ColumnData& c) noexcept {
  return static_cast<TypedColumnKind>(c.index());
}

// The result of every string read of a column, a store or a mapped store.
class StrCell {
 public:
  enum class Kind : std::uint8_t { Borrowed, Owned, NotString, Null };

  // A view of bytes held by the column (or the mapped file); valid while the holder lives and
  // is not written.
  static StrCell borrowed(std::string_view s) noexcept { return StrCell(Kind::Borrowed, s); }
  static StrCell owned(std::string s) {
    StrCell c(Kind::Owned, {});
    c.owned_ = std::move(s);
    return c;
  }
  static StrCell not_string() noexcept { return StrCell(Kind::NotString, {}); }
  static StrCell null() noexcept { return StrCell(Kind::Null, {}); }

  Kind kind() const noexcept { return kind_; }
  bool is_string() const noexcept { return kind_ == Kind::Borrowed || kind_ == Kind::Owned; }
  bool is_null() const noexcept { return kind_ == Kind::Null; }
  // The text of a Borrowed or Owned cell; empty otherwise.
  std::string_view view() const noexcept {
    return kind_ == Kind::Owned ? std::string_view(owned_) : view_;
  }

  friend bool operator==(const StrCell& a, const StrCell& b) noexcept {
    return a.kind_ == b.kind_ && a.view() == b.view();
  }

 private:
  StrCell(Kind kind, std::string_view v) noexcept : kind_(kind), view_(v) {}

  Kind kind_;
  std::string_view view_;
  std::string owned_;
};

// What a sample of a column looks like: how many values, a few distinct ones, and whether they
// share one kind.
class ColumnStats {
 public:
  explicit ColumnStats(std::size_t sample_limit) : sample_limit_(sample_limit) {}

  std::uint64_t non_null() const noexcept { return non_null_; }
  // Distinct values in the order first seen, at most the limit.
  const std::vector<Value>& sample() const noexcept { return sample_; }
  std::size_t sample_limit() const noexcept { return sample_limit_; }
  bool sample_full() const noexcept { return sample_.size() >= sample_limit_; }
  // The kind name of the first value seen (value_kind_name), if any.
  std::optional<std::string_view> kind() const noexcept { return kind_; }
  // Set when a later value's kind name differed from the first.
  bool mixed() const noexcept { return mixed_; }

  // Feeds one value: Null and NaN are skipped; returns whether it was counted.
  bool add(const Value& v);
  // Counts a present cell without reading its value (the sample is full and the kind known).
  void count_present() noexcept { ++non_null_; }
  // Compares a kind name with the first one seen (recording it when none was).
  void note_kind(std::string_view name);

 private:
  std::uint64_t non_null_ = 0;
  std::size_t sample_limit_;
  std::vector<Value> sample_;
  absl::flat_hash_set<Value, ValueHashFx> seen_;
  std::optional<std::string_view> kind_;
  bool mixed_ = false;
};

// The three outcomes of appending a value.
struct PushResult {
  enum class Outcome : std::uint8_t { Stored, Refused, Failed };

  Outcome outcome = Outcome::Stored;
  // Failed: the I/O error of a mapped array's growth.
  std::optional<EngineError> error;

  bool stored() const noexcept { return outcome == Outcome::Stored; }
  static PushResult ok() { return {}; }
  static PushResult refused() { return {Outcome::Refused, std::nullopt}; }
  static PushResult failed(EngineError e) { return {Outcome::Failed, std::move(e)}; }
};

enum class SetResult : std::uint8_t { Stored, Refused };

class TypedColumn {
 public:
  // An empty Mixed column.
  TypedColumn() : data_(MixedColumnData{}) {}
  explicit TypedColumn(ColumnData data) : data_(std::move(data)) {}
  // Copies hold every part on the heap and clone the string edits.
  TypedColumn(const TypedColumn&) = default;
  TypedColumn(TypedColumn&&) noexcept = default;
  TypedColumn& operator=(const TypedColumn&) = default;
  TypedColumn& operator=(TypedColumn&&) noexcept = default;

  // An empty column of the named kind; the name's ASCII letters are lower-cased first.
  // "int64", "float64", "uniqueid", "bool"/"boolean", "date"/"datetime", "string"; every other
  // name, the empty one included, gives Mixed.
  static TypedColumn new_for_type_name(std::string_view type_name);
  static TypedColumn mixed(std::vector<Value> values) {
    return TypedColumn(MixedColumnData{std::move(values)});
  }

  TypedColumnKind kind() const noexcept { return typed_column_kind(data_); }
  const ColumnData& data() const& noexcept { return data_; }
  ColumnData& data() & noexcept { return data_; }
  ColumnData&& data() && noexcept { return std::move(data_); }

  // Row count: the null-flag count (fixed kinds and String) or the value count (Mixed).
  std::uint64_t len() const noexcept;

  // The row's value; nothing for a null row or past the end.
  std::optional<Value> get(std::uint32_t row) const;
  // The row's text without copying it (see StrCell).
  StrCell get_str(std::uint32_t row) const;
  // The stored value of a Mixed column when it is not Null; nullptr otherwise (any other kind,
  // past the end, or Null).
  const Value* mixed_value(std::uint32_t row) const noexcept;
  // Whether the row holds a value: a zero null flag, or a non-Null Mixed value.
  bool has_value_at(std::uint64_t row) const noexcept;

  // Whether `set` and `push` take a value of this variant (Null always).
  bool accepts(const Value& v) const noexcept;

  // Overwrites one row in place; refused for another kind or a row past the end.
  SetResult set(std::uint32_t row, const Value& v);
  // Appends one row. Nothing changes when the value is refused or a mapped array fails to grow.
  PushResult push(const Value& v);
  // Appends a null row; when a mapped array fails to grow, the column turns into a Mixed column
  // holding every existing row and the new Null instead.
  void push_null();
  // Cuts the column to `rows` rows; nothing when it has no more than that.
  void truncate(std::uint64_t rows);

  // ---- bulk appends ----
  // Appends cells[rows[0]], cells[rows[1]], ... in one pass, a missing cell as a null row, when
  // the column is of the cells' own kind (Int64, Float64, Bool, Date, String, UniqueId). Returns
  // false and leaves the column as it was for any other kind, or when a mapped array cannot
  // grow; the caller then pushes the cells one by one, which decides about promotion.
  bool append_cells(std::span<const std::optional<std::int64_t>> cells,
                    std::span<const std::uint32_t> rows);
  bool append_cells(std::span<const std::optional<double>> cells,
                    std::span<const std::uint32_t> rows);
  bool append_cells(std::span<const std::optional<bool>> cells,
                    std::span<const std::uint32_t> rows);
  bool append_cells(std::span<const std::optional<Date>> cells,
                    std::span<const std::uint32_t> rows);
  bool append_cells(std::span<const std::optional<std::string>> cells,
                    std::span<const std::uint32_t> rows);
  bool append_cells(std::span<const std::optional<std::uint32_t>> cells,
                    std::span<const std::uint32_t> rows);

  // Whether the data array (fixed kinds) or the data bytes (String) are in mapped form.
  bool is_mapped() const noexcept;

  // ---- memory accounting and spilling (defined in column_spill.cpp) ----
  // Heap bytes of the column's parts (a mapped part counts 0): fixed kinds count their values
  // and null flags, String its offsets, data bytes, null flags and edited strings, Mixed 32
  // bytes per value.
  std::uint64_t heap_bytes() const noexcept;
  // The heap bytes that spill_to_dir would move to files: as heap_bytes, without a String
  // column's edits; 0 for Mixed.
  std::uint64_t spillable_bytes() const noexcept;
  // Whether a typed column still has a part on the heap (Mixed columns never do).
  bool has_heap_parts() const noexcept;
  // Moves every heap part into its own mapped file "{dir}/{stem}.{ext}" (value part first,
  // then a String column's offsets and bytes, then the null flags). A part already mapped and
  // a Mixed column are left alone. The first failure is thrown; parts moved before it stay
  // mapped. The stem must be a plain file name (no '/', NUL, "." or "..").
  void spill_to_dir(std::string_view dir, std::string_view stem);

  // Every row as a Value (Null for null rows): the content of the Mixed column this one would
  // be promoted to.
  std::vector<Value> to_values() const;
  // A copy with every part on the heap.
  TypedColumn to_heap() const { return *this; }

  // Makes `column` exclusively owned before a write of `v`. A shared column that accepts `v` is
  // copied into a new heap column sized so that the write does not grow it again; otherwise the
  // ordinary copy on write applies.
  static TypedColumn& make_unique_for(Arc<TypedColumn>& column, const Value& v);

  // Feeds the cells of `rows` into `stats`; returns whether any value was counted.
  bool accumulate_stats(ColumnStats& stats, std::span<const std::uint32_t> rows) const;

 private:
  ColumnData data_;
};

}  // namespace tovlex
