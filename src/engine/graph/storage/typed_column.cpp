/*
 * Holds one property column in a layout suited to its values and converts cells to and from Value.
 * Fixed kinds keep an element array in step with null flags, strings keep offsets, bytes, flags
 * and a map of edited rows, and the mixed layout keeps plain Values. The methods mostly visit the
 * active layout. A value of the wrong kind is refused rather than converted, which leaves it to
 * the caller to change the layout. Appends remember the array lengths and cut back to them when
 * growth raises an EngineError, so the arrays stay aligned row by row.
 */
#include "engine/graph/storage/typed_column.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace tovlex {
namespace {

template <class T>
inline constexpr bool kIsFixed = !std::is_same_v<T, StringColumnData> &&
                                 !std::is_same_v<T, MixedColumnData>;

// The element a fixed column of element type T stores for `v`: nothing when the column does not
// take the variant. Null is handled by the callers (it stores zero and sets the null flag).
template <class T>
std::optional<T> to_element(const Value& v) noexcept {
  // Each branch tests for one exact kind, so an Int64 column refuses a unique id and a UniqueId
  // column refuses an integer, even when the numbers would fit.
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (v.is_int64()) return v.as_int64();
  } else if constexpr (std::is_same_v<T, double>) {
    // An integer is refused like every other kind, so the column turns Mixed and the integer
    // reads back as the integer it was, not as the float it equals.
    if (v.is_float64()) return v.as_float64();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    if (v.is_unique_id()) return v.as_unique_id();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    if (v.is_boolean()) return static_cast<std::uint8_t>(v.as_bool() ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    if (v.is_date_time()) return v.as_date().days;
  }
  return std::nullopt;
}

// The Value of a stored element. A day number outside the calendar range of dates can only come
// from a damaged file; it reads as no value rather than stopping the process.
template <class T>
std::optional<Value> from_element(T e) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    return Value::int64(e);
  } else if constexpr (std::is_same_v<T, double>) {
    return Value::float64(e);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Value::unique_id(e);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    // Any non-zero byte reads as true, though writes through this code store 0 or 1.
    return Value::boolean(e != 0);
  } else {
    auto d = Date::from_days(e);
    if (!d) return std::nullopt;
    return Value::date_time(*d);
  }
}

// The kind name (value_kind_name) of the values of a fixed column.
template <class T>
constexpr ValueTag fixed_tag() noexcept {
  // Has to agree with from_element: accumulate_stats reports this tag for cells that it counts
  // without building a Value.
  if constexpr (std::is_same_v<T, std::int64_t>) return ValueTag::Int64;
  else if constexpr (std::is_same_v<T, double>) return ValueTag::Float64;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return ValueTag::UniqueId;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return ValueTag::Boolean;
  else return ValueTag::DateTime;
}

// Recovers the element type from a fixed layout. The general template has no body, so using it on
// the string or mixed layout does not compile.
template <class T>
struct FixedOf;
template <class T>
struct FixedOf<FixedColumnData<T>> {
  using type = T;
};

// Borrows the bytes without copying, so the view is good only as long as they stay in place.
std::string_view bytes_view(std::span<const std::uint8_t> s) noexcept {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

std::span<const std::uint8_t> span_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The stored bytes of a string row, edits first; nothing for a null row or an unreadable range.
std::optional<std::string_view> string_row(const StringColumnData& c, std::uint32_t row) {
  // The flag is asked before edits and offsets, because a row set to null keeps its old bytes in
  // data.
  if (row >= c.nulls.len() || c.nulls.get(row) != 0) return std::nullopt;
  if (auto it = c.edits.find(row); it != c.edits.end()) return std::string_view(it->second);
  if (std::uint64_t{row} + 1 >= c.offsets.len()) return std::nullopt;
  std::uint64_t s = c.offsets.get(row);
  std::uint64_t e = c.offsets.get(std::uint64_t{row} + 1);
  // With offsets 0, 3, 3, 7, row 0 is bytes 0 to 3, row 1 is an empty text and row 2 is bytes 3 to
  // 7. A range that runs backwards or past the data is treated as no value.
  if (e < s || e > c.data.len()) return std::nullopt;
  return bytes_view(c.data.range(s, e));
}

template <class T>
MmapOrVec<T> heap_copy_with_room(const MmapOrVec<T>& src, std::uint64_t capacity) {
  // The capacity is never below the source length, so the copying pushes fit in the room asked
  // for.
  MmapOrVec<T> out = MmapOrVec<T>::with_capacity(std::max(capacity, src.len()));
  for (const T& e : src.as_slice()) out.push(e);
  return out;
}

}  // namespace

std::string_view typed_column_kind_name(TypedColumnKind kind) noexcept {
  switch (kind) {
    case TypedColumnKind::Int64: return "int64";
    case TypedColumnKind::Float64: return "float64";
    case TypedColumnKind::UniqueId: return "uniqueid";
    case TypedColumnKind::Bool: return "bool";
    case TypedColumnKind::Date: return "date";
    case TypedColumnKind::String: return "string";
    case TypedColumnKind::Mixed: return "mixed";
  }
  return "mixed";
}

// These names can be passed to new_for_type_name to get a column that takes the value. Null has no
// typed layout of its own and maps to mixed.
std::string_view column_type_name_for(const Value& v) noexcept {
  switch (v.tag()) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int64";
    case ValueTag::Float64: return "float64";
    case ValueTag::String: return "string";
    case ValueTag::Boolean: return "bool";
    case ValueTag::DateTime: return "date";
    default: return "mixed";
  }
}

// A different vocabulary from the column type names: an integer is "int" here but "int64" there.
// Passing "int", "float" or "str" to new_for_type_name would give a mixed column.
std::string_view value_kind_name(ValueTag tag) noexcept {
  switch (tag) {
    case ValueTag::UniqueId: return "uniqueid";
    case ValueTag::Int64: return "int";
    case ValueTag::Float64: return "float";
    case ValueTag::String: return "str";
    case ValueTag::Boolean: return "bool";
    case ValueTag::DateTime: return "datetime";
    case ValueTag::Point: return "point";
    case ValueTag::Null: return "unknown";
    case ValueTag::NodeRef: return "noderef";
    case ValueTag::Duration: return "duration";
    case ValueTag::Node: return "node";
    case ValueTag::Relationship: return "relationship";
    case ValueTag::Path: return "path";
    case ValueTag::List: return "list";
    case ValueTag::Map: return "map";
    case ValueTag::Timestamp: return "timestamp";
  }
  return "unknown";
}

// ---- ColumnStats ---------------------------------------------------------------------------

void ColumnStats::note_kind(std::string_view name) {
  // The first kind stays recorded; a later different one only sets the mixed mark.
  if (!kind_) {
    kind_ = name;
  } else if (*kind_ != name) {
    mixed_ = true;
  }
}

bool ColumnStats::add(const Value& v) {
  if (v.is_null()) return false;
  // NaN is left out like null: it is neither counted nor sampled, and it does not settle the kind.
  if (v.is_float64() && std::isnan(v.as_float64())) return false;
  ++non_null_;
  // The size test comes first, so seen_ stops growing once the sample is full. With a limit of 2,
  // the values 5, 5, 7, 9 count as four but leave the sample 5, 7.
  if (sample_.size() < sample_limit_ && seen_.insert(v).second) sample_.push_back(v);
  note_kind(value_kind_name(v.tag()));
  return true;
}

// ---- TypedColumn ---------------------------------------------------------------------------

TypedColumn TypedColumn::new_for_type_name(std::string_view type_name) {
  // Only ASCII letters are folded, independent of the locale. A name that matches nothing below
  // gives a mixed column.
  std::string name(type_name);
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  if (name == "int64") return TypedColumn(FixedColumnData<std::int64_t>{});
  if (name == "float64") return TypedColumn(FixedColumnData<double>{});
  if (name == "uniqueid") return TypedColumn(FixedColumnData<std::uint32_t>{});
  if (name == "bool" || name == "boolean") return TypedColumn(FixedColumnData<std::uint8_t>{});
  if (name == "date" || name == "datetime") return TypedColumn(FixedColumnData<std::int32_t>{});
  if (name == "string") {
    StringColumnData s;
    // Row r spans offsets r to r + 1, so there is one more offset than rows, starting from this 0.
    s.offsets.push(0);
    return TypedColumn(std::move(s));
  }
  return TypedColumn(MixedColumnData{});
}

std::uint64_t TypedColumn::len() const noexcept {
  return std::visit(
      [](const auto& c) -> std::uint64_t {
        using C = std::decay_t<decltype(c)>;
        // For typed layouts the null flags define the number of rows, since strings have no
        // per-row element array.
        if constexpr (std::is_same_v<C, MixedColumnData>) return c.values.size();
        else return c.nulls.len();
      },
      data_);
}

// A null cell, a row past the end and an unreadable cell all come back as nullopt; compare the row
// with len() to tell a missing row from a null one.
std::optional<Value> TypedColumn::get(std::uint32_t row) const {
  return std::visit(
      [&](const auto& c) -> std::optional<Value> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          if (row >= c.values.size() || c.values[row].is_null()) return std::nullopt;
          return c.values[row];
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          auto s = string_row(c, row);
          if (!s) return std::nullopt;
          return Value::string(*s);
        } else {
          if (row >= c.nulls.len() || c.nulls.get(row) != 0 || row >= c.data.len())
            return std::nullopt;
          return from_element(c.data.get(row));
        }
      },
      data_);
}

// Gives text without copying it, and tells an absent value from one of another kind. The borrowed
// text points into the column, so it must be used before the column is written again.
StrCell TypedColumn::get_str(std::uint32_t row) const {
  return std::visit(
      [&](const auto& c) -> StrCell {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          if (row >= c.values.size() || c.values[row].is_null()) return StrCell::null();
          if (c.values[row].is_string()) return StrCell::borrowed(c.values[row].as_str());
          return StrCell::not_string();
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          auto s = string_row(c, row);
          return s ? StrCell::borrowed(*s) : StrCell::null();
        } else {
          // Goes through get so that a stored day number that makes no date counts as null here
          // too.
          return get(row) ? StrCell::not_string() : StrCell::null();
        }
      },
      data_);
}

// A null pointer also comes back for the typed layouts, so it does not prove that the cell is
// empty. The pointer refers into the vector, and a later push may move the values.
const Value* TypedColumn::mixed_value(std::uint32_t row) const noexcept {
  const auto* m = std::get_if<MixedColumnData>(&data_);
  if (m == nullptr || row >= m->values.size() || m->values[row].is_null()) return nullptr;
  return &m->values[row];
}

bool TypedColumn::has_value_at(std::uint64_t row) const noexcept {
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          return row < c.values.size() && !c.values[row].is_null();
        } else {
          // Looks at the flag alone and decodes nothing, which keeps it cheap for scans.
          return row < c.nulls.len() && c.nulls.get(row) == 0;
        }
      },
      data_);
}

bool TypedColumn::accepts(const Value& v) const noexcept {
  // Null fits every layout, because it is stored as a flag or as a null Value.
  if (v.is_null()) return true;
  return std::visit(
      [&](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          return true;
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          return v.is_string();
        } else {
          // Uses the same conversion as set and push, so the three agree on which values a fixed
          // column takes.
          return to_element<typename FixedOf<C>::type>(v).has_value();
        }
      },
      data_);
}

// Changes existing rows only; a row past the end is refused, and new rows come from push. Refused
// also means that the kind does not fit, and in both cases the cell is as it was.
SetResult TypedColumn::set(std::uint32_t row, const Value& v) {
  return std::visit(
      [&](auto& c) -> SetResult {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          if (row >= c.values.size()) return SetResult::Refused;
          c.values[row] = v;
          return SetResult::Stored;
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          if (row >= c.nulls.len()) return SetResult::Refused;
          if (v.is_null()) {
            // The old bytes stay in data; only the flag and any edit change.
            c.edits.erase(row);
            c.nulls.set(row, 1);
            return SetResult::Stored;
          }
          if (!v.is_string()) return SetResult::Refused;
          std::string_view s = v.as_str();
          // Reads prefer an edit to the data bytes, so a row that has one must be changed there,
          // or the new text would stay hidden.
          if (auto it = c.edits.find(row); it != c.edits.end()) {
            it->second.assign(s);
          } else {
            bool in_place = false;
            if (c.nulls.get(row) == 0 && std::uint64_t{row} + 1 < c.offsets.len()) {
              std::uint64_t start = c.offsets.get(row);
              std::uint64_t end = c.offsets.get(std::uint64_t{row} + 1);
              // Only a text of the same byte length can go in place, since any other would shift
              // the offsets of the later rows. "abc" to "xyz" is overwritten, while "abc" to
              // "abcd" becomes an edit, as does a write that overwrite_at turns down.
              in_place = end >= start && end - start == s.size() &&
                         c.data.overwrite_at(start, span_of(s));
            }
            if (!in_place) c.edits.emplace(row, std::string(s));
          }
          // Needed when the row was null before: its new text would otherwise remain unreadable.
          c.nulls.set(row, 0);
          return SetResult::Stored;
        } else {
          using T = typename FixedOf<C>::type;
          if (row >= c.data.len()) return SetResult::Refused;
          // A null cell still writes a zero element, so no old value is left behind the flag.
          T element{};
          std::uint8_t flag = 1;
          if (!v.is_null()) {
            auto e = to_element<T>(v);
            if (!e) return SetResult::Refused;
            element = *e;
            flag = 0;
          }
          TOVLEX_CHECK(row < c.nulls.len(), "null flags shorter than the data of a fixed column");
          c.data.set(row, element);
          c.nulls.set(row, flag);
          return SetResult::Stored;
        }
      },
      data_);
}

// Tells apart a value of the wrong kind (refused, nothing touched) and an array that could not
// grow (failed, arrays cut back to their old lengths).
PushResult TypedColumn::push(const Value& v) {
  return std::visit(
      [&](auto& c) -> PushResult {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          c.values.push_back(v);
          return PushResult::ok();
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          if (!v.is_null() && !v.is_string()) return PushResult::refused();
          // The three arrays grow one after another, so a failure in the middle would leave them
          // with different row counts.
          const std::uint64_t old_offsets = c.offsets.len();
          const std::uint64_t old_data = c.data.len();
          const std::uint64_t old_nulls = c.nulls.len();
          try {
            // A column always starts its offsets with 0; restore that if it is missing.
            if (c.offsets.empty()) c.offsets.push(0);
            if (v.is_null()) {
              // A null row repeats the last offset. From offsets 0, 3 a null and then "hi" give 0,
              // 3, 3, 5.
              c.offsets.push(c.offsets.get(c.offsets.len() - 1));
              c.nulls.push(1);
            } else {
              // The bytes go in first because the new offset is the data length after them.
              c.data.append(v.as_str());
              c.offsets.push(c.data.len());
              c.nulls.push(0);
            }
          } catch (const EngineError& e) {
            c.offsets.truncate(old_offsets);
            c.data.truncate(old_data);
            c.nulls.truncate(old_nulls);
            return PushResult::failed(e);
          }
          return PushResult::ok();
        } else {
          using T = typename FixedOf<C>::type;
          T element{};
          std::uint8_t flag = 1;
          if (!v.is_null()) {
            auto e = to_element<T>(v);
            if (!e) return PushResult::refused();
            element = *e;
            flag = 0;
          }
          const std::uint64_t old_data = c.data.len();
          const std::uint64_t old_nulls = c.nulls.len();
          try {
            // Element and flag are pushed for null cells as well, which keeps index r valid in
            // both arrays.
            c.data.push(element);
            c.nulls.push(flag);
          } catch (const EngineError& e) {
            c.data.truncate(old_data);
            c.nulls.truncate(old_nulls);
            return PushResult::failed(e);
          }
          return PushResult::ok();
        }
      },
      data_);
}

void TypedColumn::push_null() {
  // Null is never refused, so a push that is not stored here can only have failed to grow.
  PushResult r = push(Value::null());
  if (r.stored()) return;
  // Only a mapped array that cannot grow gets here. The row must still be added, so the column
  // gives up its typed form and keeps every row as a Value.
  std::vector<Value> values = to_values();
  values.emplace_back();
  // Replaced only after to_values has read the rows out of the old layout.
  data_ = MixedColumnData{std::move(values)};
}

namespace {

// Grows a heap array geometrically ahead of a run of pushes, so a run of n cells costs at most
// one reallocation instead of one per doubling inside the loop. Mapped arrays grow by themselves.
template <class T>
void room_for(MmapOrVec<T>& a, std::uint64_t more) {
  // With 10 elements, capacity 12 and 5 more to come, 15 are needed and 24 reserved. Doubling
  // keeps many short runs from reallocating each time.
  const std::uint64_t need = a.len() + more;
  if (need > a.capacity()) a.reserve(std::max(need, a.capacity() * 2));
}

template <class T, class Cell, class Convert>
bool append_fixed_cells(ColumnData& data, std::span<const std::optional<Cell>> cells,
                        std::span<const std::uint32_t> rows, Convert convert) {
  // False means either another layout or a failed growth, and the column keeps its old rows in
  // both cases. The rows pick cells by index: cells 4, none, 9 with rows 2, 1 append 9 and then a
  // null. The indexes are not checked, so each must be below the number of cells.
  auto* c = std::get_if<FixedColumnData<T>>(&data);
  if (c == nullptr) return false;
  const std::uint64_t old_data = c->data.len();
  const std::uint64_t old_nulls = c->nulls.len();
  try {
    room_for(c->data, rows.size());
    room_for(c->nulls, rows.size());
    for (std::uint32_t r : rows) {
      const std::optional<Cell>& cell = cells[r];
      c->data.push(cell ? convert(*cell) : T{});
      c->nulls.push(cell ? 0 : 1);
    }
  } catch (const EngineError&) {
    c->data.truncate(old_data);
    c->nulls.truncate(old_nulls);
    return false;
  }
  return true;
}

}  // namespace

bool TypedColumn::append_cells(std::span<const std::optional<std::int64_t>> cells,
                               std::span<const std::uint32_t> rows) {
  // The cell type of the overload fixes the layout it can fill, so integers offered to a Float64
  // column return false and are not converted.
  return append_fixed_cells<std::int64_t>(data_, cells, rows, [](std::int64_t v) { return v; });
}

bool TypedColumn::append_cells(std::span<const std::optional<double>> cells,
                               std::span<const std::uint32_t> rows) {
  return append_fixed_cells<double>(data_, cells, rows, [](double v) { return v; });
}

bool TypedColumn::append_cells(std::span<const std::optional<bool>> cells,
                               std::span<const std::uint32_t> rows) {
  return append_fixed_cells<std::uint8_t>(data_, cells, rows,
                                          [](bool v) { return static_cast<std::uint8_t>(v ? 1 : 0); });
}

bool TypedColumn::append_cells(std::span<const std::optional<Date>> cells,
                               std::span<const std::uint32_t> rows) {
  // Dates are kept as their day number, the form that from_element turns back into a Date.
  return append_fixed_cells<std::int32_t>(data_, cells, rows, [](Date d) { return d.days; });
}

bool TypedColumn::append_cells(std::span<const std::optional<std::uint32_t>> cells,
                               std::span<const std::uint32_t> rows) {
  // Plain 32-bit cells are meant for UniqueId columns; integer columns take the 64-bit overload.
  return append_fixed_cells<std::uint32_t>(data_, cells, rows,
                                           [](std::uint32_t v) { return v; });
}

bool TypedColumn::append_cells(std::span<const std::optional<std::string>> cells,
                               std::span<const std::uint32_t> rows) {
  auto* c = std::get_if<StringColumnData>(&data_);
  if (c == nullptr) return false;
  const std::uint64_t old_offsets = c->offsets.len();
  const std::uint64_t old_data = c->data.len();
  const std::uint64_t old_nulls = c->nulls.len();
  try {
    if (c->offsets.empty()) c->offsets.push(0);
    // Only the per-row arrays get room up front; the total text size is not known without another
    // pass over the cells, so the bytes grow as they are appended.
    room_for(c->offsets, rows.size());
    room_for(c->nulls, rows.size());
    // Carries the last offset over null cells. With 3 bytes stored, the cells "ab", none, "c" add
    // the offsets 5, 5, 6.
    std::uint64_t end = c->offsets.get(c->offsets.len() - 1);
    for (std::uint32_t r : rows) {
      const std::optional<std::string>& cell = cells[r];
      if (cell) {
        c->data.append(*cell);
        end = c->data.len();
      }
      c->offsets.push(end);
      c->nulls.push(cell ? 0 : 1);
    }
  } catch (const EngineError&) {
    c->offsets.truncate(old_offsets);
    c->data.truncate(old_data);
    c->nulls.truncate(old_nulls);
    return false;
  }
  return true;
}

void TypedColumn::truncate(std::uint64_t rows) {
  // Only shortens; a larger count leaves the column as it is.
  if (rows >= len()) return;
  std::visit(
      [&](auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          c.values.resize(static_cast<std::size_t>(rows));
        } else if constexpr (std::is_same_v<C, StringColumnData>) {
          // The data is cut while the offset of the first dropped row can still be read. With
          // offsets 0, 3, 3, 7, keeping 1 row cuts the data to 3 bytes and the offsets to 0, 3.
          if (rows < c.offsets.len()) c.data.truncate(c.offsets.get(rows));
          c.offsets.truncate(rows + 1);
          c.nulls.truncate(rows);
          // An edit left behind would resurface as the text of a row pushed later under the same
          // number.
          absl::erase_if(c.edits, [&](const auto& kv) { return kv.first >= rows; });
        } else {
          c.data.truncate(rows);
          c.nulls.truncate(rows);
        }
      },
      data_);
}

bool TypedColumn::is_mapped() const noexcept {
  return std::visit(
      [](const auto& c) -> bool {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) return false;
        else return c.data.is_mapped();
      },
      data_);
}

std::vector<Value> TypedColumn::to_values() const {
  if (const auto* m = std::get_if<MixedColumnData>(&data_)) return m->values;
  std::uint64_t n = len();
  std::vector<Value> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::uint64_t r = 0; r < n; ++r) {
    auto v = get(static_cast<std::uint32_t>(r));
    // Unreadable cells become null here, so the result has one Value per row and positions match
    // row numbers.
    out.push_back(v ? std::move(*v) : Value::null());
  }
  return out;
}

// Returns a column that this handle owns alone, ready for the write of v. The extra room is made
// only when the column is shared, typed and able to take v; otherwise the plain make_mut is
// enough, since a column that refuses v gains nothing from spare capacity.
TypedColumn& TypedColumn::make_unique_for(Arc<TypedColumn>& column, const Value& v) {
  TOVLEX_CHECK(column, "make_unique_for needs a column");
  if (column.is_unique() || column->kind() == TypedColumnKind::Mixed || !column->accepts(v))
    return column.make_mut();
  // A shared column about to take one more write: copy it with room to spare so that the copy
  // does not have to grow again right away.
  TypedColumn copy = std::visit(
      [&](const auto& c) -> TypedColumn {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          // Mixed columns have returned above; the branch exists because the visitor must compile
          // for every layout.
          return TypedColumn(c);
        } else {
          const std::uint64_t nl = c.nulls.len();
          // Room for at least one more row, twice the present number, and no fewer than 8: 3 rows
          // reserve 8, 100 rows reserve 200.
          const std::uint64_t null_cap = std::max({nl + 1, 2 * nl, std::uint64_t{8}});
          if constexpr (std::is_same_v<C, StringColumnData>) {
            StringColumnData s;
            const std::uint64_t ol = c.offsets.len();
            s.offsets = heap_copy_with_room(c.offsets, std::max(2 * ol, std::uint64_t{4}));
            s.nulls = heap_copy_with_room(c.nulls, null_cap);
            const std::uint64_t k = v.is_string() ? v.as_str().size() : 0;
            const std::uint64_t dl = c.data.len();
            s.data = MmapBytes::new_heap(c.data.as_slice());
            // The byte room depends on the text about to be written: 100 stored bytes and a text
            // of 150 reserve 250, while a text of 3 reserves 200. For a null or empty text no
            // extra is reserved.
            if (k > 0) s.data.reserve(std::max({dl + k, 2 * dl, std::uint64_t{8}}));
            // Edits are carried over as they are and not folded into the data, so the copied
            // offsets still match the copied bytes.
            s.edits = c.edits;
            return TypedColumn(std::move(s));
          } else {
            C f;
            const std::uint64_t dl = c.data.len();
            f.data = heap_copy_with_room(c.data, std::max(2 * dl, std::uint64_t{4}));
            f.nulls = heap_copy_with_room(c.nulls, null_cap);
            return TypedColumn(std::move(f));
          }
        }
      },
      column->data_);
  // Other holders keep the old column. The new one has a single owner, so get_mut has something to
  // return.
  column = make_arc<TypedColumn>(std::move(copy));
  return *column.get_mut();
}

// Feeds the chosen rows into stats that may already hold values from other columns, skips rows
// past the end, and returns whether a present value was added.
bool TypedColumn::accumulate_stats(ColumnStats& stats, std::span<const std::uint32_t> rows) const {
  bool added = false;
  std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, MixedColumnData>) {
          for (std::uint32_t r : rows)
            if (r < c.values.size()) added |= stats.add(c.values[r]);
        } else if constexpr (std::is_same_v<C, FixedColumnData<double>>) {
          // Every value is read so that NaN cells are left out of the count; once the sample is
          // full and the kind known, a cell is counted without becoming a Value.
          bool noted = false;
          for (std::uint32_t r : rows) {
            if (r >= c.nulls.len() || c.nulls.get(r) != 0 || r >= c.data.len()) continue;
            const double d = c.data.get(r);
            if (std::isnan(d)) continue;
            if (stats.sample_full() && stats.kind()) {
              // The quick path bypasses add, which would note the kind itself. Once per call is
              // enough, as all cells here share one kind.
              if (!noted) stats.note_kind(value_kind_name(ValueTag::Float64));
              noted = true;
              stats.count_present();
              added = true;
            } else {
              added |= stats.add(Value::float64(d));
            }
          }
        } else {
          ValueTag tag = ValueTag::String;
          if constexpr (!std::is_same_v<C, StringColumnData>)
            tag = fixed_tag<typename FixedOf<C>::type>();
          // If an earlier column already set the kind, this one must be noted as well, or a
          // mixture would go unseen on the quick path below. It is noted only when a chosen row
          // has a value, so an all-null selection does not make the stats mixed. With no kind set
          // yet, the first add does it.
          if (stats.kind()) {
            for (std::uint32_t r : rows) {
              if (has_value_at(r)) {
                stats.note_kind(value_kind_name(tag));
                break;
              }
            }
          }
          for (std::uint32_t r : rows) {
            // Once the sample is full and the kind known, a cell can only raise the count, so
            // building its Value would be wasted work.
            if (stats.sample_full() && stats.kind()) {
              if (has_value_at(r)) {
                stats.count_present();
                added = true;
              }
            } else if (auto v = get(r)) {
              added |= stats.add(*v);
            }
          }
        }
      },
      data_);
  return added;
}

}  // namespace tovlex
