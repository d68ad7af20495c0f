/*
 * Builds, reads and edits a table of nodes whose cells can sit in heap columns, an overflow heap
 * or a mapped part. A read tries the heap column for the key's slot and, finding no value, checks
 * the overlay for a cleared cell before it asks the older source. Appends give new keys a slot and
 * a column, then bring the columns to one length and raise row_count last, since padding relies on
 * the old count. For a single row, the id and title are pushed before the properties. A value that
 * a typed column refuses turns that column Mixed.
 */
#include "engine/graph/storage/column_store.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <tuple>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/storage/column_cell_writes.h"
#include "engine/util/parallel.h"

namespace tovlex {
namespace {

constexpr std::uint32_t kNoPair = std::numeric_limits<std::uint32_t>::max();

// Whether a Mixed column holds only nulls (a placeholder beside a mapped part's column).
bool holds_no_value(const TypedColumn& c) {
  // Mixed nulls come back as nullptr, so one non-null pointer settles the answer. The callers test
  // for the Mixed kind first, and a column without rows counts as holding nothing.
  for (std::uint32_t r = 0; r < c.len(); ++r)
    if (c.mixed_value(r) != nullptr) return false;
  return true;
}


// Runs at least this long fill their columns side by side.
constexpr std::size_t kSideBySideRows = 2048;

const Value& null_value() {
  // A function-local static is initialised once even when several threads arrive together, which
  // can happen when append_rows fills columns in parallel. Its address stays valid, so push_row
  // can bind a reference to it.
  static const Value kNull;
  return kNull;
}

[[noreturn]] void too_many_columns(std::size_t wanted) {
  throw EngineError::invalid_argument(fmt::format(
      "a node type can hold at most {} property columns; this write needs {}", kMaxColumnSlots,
      wanted));
}

}  // namespace

std::uint64_t next_store_id() noexcept {
  // Counting starts at 1, which leaves the field's default of 0 unused by the counter. Relaxed
  // order is enough because the number has to be unique and publishes no other data.
  static std::atomic<std::uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// ---- ColumnKeyMap --------------------------------------------------------------------------

namespace column_store {

// Keys are never moved or removed here, so a slot once given stays valid. keys_ and index_ must
// grow together: slot_of scans the first for small maps and asks the second for larger ones.
std::uint16_t key_slot(ColumnKeyMap& map, InternedKey key) {
  if (auto it = map.index_.find(key); it != map.index_.end()) return it->second;
  // With 65,535 keys present the next one gets slot 65,535, the largest a 16-bit slot can hold.
  // With 65,536 present, a new key would wrap round to slot 0, so it is refused before the map
  // changes.
  if (map.keys_.size() >= kMaxColumnSlots) too_many_columns(map.keys_.size() + 1);
  auto slot = static_cast<std::uint16_t>(map.keys_.size());
  map.keys_.push_back(key);
  map.index_.emplace(key, slot);
  return slot;
}

ColumnKeyMap intern_key_list(std::span<const InternedKey> keys) {
  ColumnKeyMap map;
  for (InternedKey k : keys) key_slot(map, k);
  return map;
}

}  // namespace column_store

// ---- construction --------------------------------------------------------------------------

ColumnStore::ColumnStore() : key_map(make_arc<ColumnKeyMap>()), store_id(next_store_id()) {}

// slot_scratch is left out because push_row refills it on each call. The columns are shared
// through their Arcs, so a writer has to go through make_mut, make_unique_for or a replacement
// Arc, or its change would show in the other store.
ColumnStore::ColumnStore(const ColumnStore& o)
    : columns(o.columns),
      tombstones(o.tombstones),
      key_map(o.key_map),
      overlay(o.overlay),
      id_column(o.id_column),
      title_column(o.title_column),
      overflow_offsets(o.overflow_offsets),
      overflow_data(o.overflow_data),
      mapped(o.mapped),
      store_id(next_store_id()),
      row_count(o.row_count),
      dirty(true) {}

ColumnStore& ColumnStore::operator=(const ColumnStore& o) {
  // The copy is finished before this store is touched, so a failed allocation leaves the old
  // content in place. The move then hands over the temporary's new store id, and the target's
  // former id is gone.
  if (this != &o) *this = ColumnStore(o);
  return *this;
}

ColumnStore ColumnStore::register_columns(Arc<ColumnKeyMap> layout, const ColumnKindMap& kinds,
                                          const StringInterner& interner) {
  TOVLEX_CHECK(layout, "register_columns needs a key layout");
  ColumnStore store;
  store.columns.reserve(layout->size());
  // Columns are made in key order because a column's index has to equal its key's slot.
  for (InternedKey key : layout->keys()) {
    const std::string& name = interner.resolve(key);
    auto it = kinds.find(name);
    std::string_view kind = it == kinds.end() ? std::string_view("mixed") : it->second;
    store.columns.push_back(make_arc<TypedColumn>(TypedColumn::new_for_type_name(kind)));
  }
  store.key_map = std::move(layout);
  return store;
}

ColumnStore ColumnStore::new_shared_store(Arc<ColumnKeyMap> layout,
                                          Arc<MappedColumnStore> mapped_part) {
  TOVLEX_CHECK(layout && mapped_part, "a shared store needs a layout and a mapped part");
  ColumnStore store;
  // No heap columns are made, so the layout's slots lie past the end of columns and reads fall
  // through to the mapped part. The first write to a key creates its column.
  store.key_map = std::move(layout);
  store.row_count = mapped_part->row_count();
  store.tombstones.assign(store.row_count, 0);
  store.mapped = std::move(mapped_part);
  return store;
}

// ---- reads ---------------------------------------------------------------------------------

ValueRef ColumnStore::get(std::uint32_t row, InternedKey key) const {
  if (row >= row_count || is_tombstoned(row)) return ValueRef::absent();
  return get_in_slot(row, key_map->slot_of(key), key);
}

ValueRef ColumnStore::get_in_slot(std::uint32_t row, std::optional<std::uint16_t> slot,
                                  InternedKey key) const {
  return read_cell(row, slot, std::nullopt, key);
}

ValueRef ColumnStore::get_in_slot(std::uint32_t row, std::optional<std::uint16_t> slot,
                                  const ColRef* mapped_ref, InternedKey key) const {
  return read_cell(row, slot, mapped_ref, key);
}

// mapped_ref has three states: none means the key is still to be looked up in the mapped part, a
// null pointer means the caller looked and found no column, and any other pointer names the
// column.
ValueRef ColumnStore::read_cell(std::uint32_t row, std::optional<std::uint16_t> slot,
                                std::optional<const ColRef*> mapped_ref, InternedKey key) const {
  if (row >= row_count || is_tombstoned(row)) return ValueRef::absent();
  if (slot && *slot < columns.size()) {
    const TypedColumn& c = *columns[*slot];
    // The borrowed value lives inside the column, so it must not be used after that column is
    // changed or released. A null in a Mixed column yields no pointer and the read goes on to the
    // older sources.
    if (const Value* v = c.mixed_value(row)) return ValueRef::borrowed(*v);
    if (c.kind() != TypedColumnKind::Mixed)
      if (auto v = c.get(row)) return ValueRef::owned(std::move(*v));
  }
  // This test has to come after the heap column and before the older sources. Without it, a cell
  // cleared by a Null write would show its old mapped or overflow value again.
  if (overlay_has_cell(*key_map, overlay, row, key)) return ValueRef::absent();
  std::optional<Value> v =
      !mapped      ? OverflowStore::get(*this, row, key)
      : mapped_ref ? mapped->get_at(row, *mapped_ref, key)
                   : mapped->get(row, key);
  return v ? ValueRef::owned(std::move(*v)) : ValueRef::absent();
}

// Follows the same order of sources as read_cell, but moves on only when a cell is null. The
// overflow string is copied because the decoded value is local to this call.
StrCell ColumnStore::get_str(std::uint32_t row, InternedKey key) const {
  if (row >= row_count || is_tombstoned(row)) return StrCell::null();
  auto slot = key_map->slot_of(key);
  if (slot && *slot < columns.size()) {
    StrCell c = columns[*slot]->get_str(row);
    if (!c.is_null()) return c;
  }
  if (overlay_has_cell(*key_map, overlay, row, key)) return StrCell::null();
  if (mapped) return mapped->get_str(row, key);
  auto v = OverflowStore::get(*this, row, key);
  if (!v) return StrCell::null();
  if (v->is_string()) return StrCell::owned(std::string(v->as_str()));
  return StrCell::not_string();
}

// ---- appends -------------------------------------------------------------------------------

TypedColumn& ColumnStore::writable_padded(Arc<TypedColumn>& column, const Value& v,
                                          std::uint64_t rows) {
  TypedColumn& c = TypedColumn::make_unique_for(column, v);
  // A column shorter than the store (a layout column a section did not contain) must be padded
  // first, or the new cell would land on an older row.
  while (c.len() < rows) c.push_null();
  return c;
}

// The cell lands on row row_count, the row that the next push_row will complete. Called after
// push_row instead, it would give the value to the following row.
void ColumnStore::push_meta(Arc<TypedColumn>& column, const Value& v, bool title) {
  dirty = true;
  // Seeding must precede the creation of an empty column: once a heap title column exists,
  // title_at no longer asks the mapped part, and the older titles would read as missing.
  if (!column && title && mapped) seed_title_column();
  if (!column) {
    column = make_arc<TypedColumn>(
        TypedColumn::new_for_type_name(title ? "string" : column_type_name_for(v)));
  }
  TypedColumn& c = writable_padded(column, v, row_count);
  if (c.push(v).stored()) return;
  // The values are copied out before c is overwritten, as they come from the column being
  // replaced. The refused value is added last, so it takes the row it was meant for.
  std::vector<Value> values = c.to_values();
  values.push_back(v);
  c = TypedColumn::mixed(std::move(values));
}

void ColumnStore::append_meta_run(Arc<TypedColumn>& column, const CellRun& run,
                                  std::size_t count, bool title) {
  const std::uint32_t base = row_count;
  // Needs a run of at least one cell, which append_rows ensures by returning early for a count of
  // 0.
  const Value first = run.cell(0).value_or(Value::null());
  if (!column && title && mapped) seed_title_column();
  if (!column) {
    column = make_arc<TypedColumn>(
        TypedColumn::new_for_type_name(title ? "string" : column_type_name_for(first)));
  }
  // A refused run leaves the column unchanged, so the loop below can start again at cell 0 without
  // doubling cells.
  if (run.append_to(writable_padded(column, first, base))) return;
  // Cell by cell, exactly as push_meta would take them.
  for (std::size_t k = 0; k < count; ++k) {
    const Value v = run.cell(k).value_or(Value::null());
    TypedColumn& c = writable_padded(column, v, base + k);
    if (c.push(v).stored()) continue;
    std::vector<Value> values = c.to_values();
    values.push_back(v);
    c = TypedColumn::mixed(std::move(values));
  }
}

void ColumnStore::append_rows(std::size_t count, const CellRun& ids, const CellRun& titles,
                              std::span<const CellRunColumn> properties) {
  if (count == 0) return;
  // The sum is taken in 64 bits because it could wrap in 32. With 4,294,967,290 rows, a run of 5
  // just fits and a run of 6 is refused.
  if (std::uint64_t{row_count} + count > std::numeric_limits<std::uint32_t>::max())
    throw EngineError::invalid_argument(fmt::format("a node type can hold at most {} rows",
                                                    std::numeric_limits<std::uint32_t>::max()));
  // Keys without a column get one in the order a row-by-row push would meet them: by the row of
  // their first present cell, then by their position in the row.
  std::vector<std::tuple<std::size_t, std::size_t, Value>> fresh;
  std::size_t unmapped = 0;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    const std::optional<std::size_t> first = properties[i].cells->first_present();
    // A property with no present cell gets neither a slot nor a column, just as a row-by-row push
    // would never have seen its key.
    if (!first) continue;
    auto slot = key_map->slot_of(properties[i].key);
    if (!key_map->contains(properties[i].key)) ++unmapped;
    // A key can have a slot but no column, as in a store over a mapped part. It needs a column but
    // no new slot, so it is not counted in unmapped.
    if (!slot || *slot >= columns.size())
      fresh.emplace_back(*first, i, *properties[i].cells->cell(*first));
  }
  if (key_map->size() + unmapped > kMaxColumnSlots) too_many_columns(key_map->size() + unmapped);
  // If property 0 first appears in row 3 and property 1 in row 0, property 1 sorts first and gets
  // the lower slot. Two that first appear in the same row keep their order in properties.
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) {
    return std::get<0>(a) != std::get<0>(b) ? std::get<0>(a) < std::get<0>(b)
                                            : std::get<1>(a) < std::get<1>(b);
  });

  dirty = true;
  const std::uint32_t base = row_count;
  for (const auto& [row, i, v] : fresh) add_column(properties[i].key, column_type_name_for(v));

  // Built after the new columns exist, since both the slots and the number of columns may have
  // changed above. A slot left null has no cells in this run and is filled with nulls.
  std::vector<const CellRun*> by_slot(columns.size(), nullptr);
  for (const CellRunColumn& p : properties) {
    auto slot = key_map->slot_of(p.key);
    if (slot && *slot < columns.size()) by_slot[*slot] = p.cells;
  }
  // The id column, the title column and every property column are objects of their own, each
  // taking its cells in row order: a long run fills them side by side. A column whose cells need
  // a change of kind is done afterwards, cell by cell.
  const std::size_t slots = columns.size();
  // One byte per slot rather than vector<bool>, whose packed bits would let tasks for neighbouring
  // slots write the same byte at once.
  std::vector<std::uint8_t> appended(slots, 0);
  // With 3 property columns, t runs from 0 to 4: 0 to 2 are the properties, 3 the ids and 4 the
  // titles. Each t writes its own column and at most its own byte of appended. The key map and
  // row_count must stay unchanged while the tasks run.
  const auto append_one = [&](std::size_t t) {
    if (t == slots) {
      append_meta_run(id_column, ids, count, false);
      return;
    }
    if (t == slots + 1) {
      append_meta_run(title_column, titles, count, true);
      return;
    }
    const CellRun* run = by_slot[t];
    if (run == nullptr) {
      TypedColumn& c = writable_padded(columns[t], null_value(), base);
      for (std::size_t k = 0; k < count; ++k) c.push_null();
      appended[t] = 1;
      return;
    }
    const std::optional<std::size_t> first = run->first_present();
    const Value first_value = first ? *run->cell(*first) : Value::null();
    appended[t] = run->append_to(writable_padded(columns[t], first_value, base)) ? 1 : 0;
  };
  if (count >= kSideBySideRows && parallel::pool_size() > 1) {
    parallel::for_each_chunk(slots + 2, 1, [&](const parallel::Chunk& chunk) {
      for (std::size_t t = chunk.begin; t < chunk.end; ++t) append_one(t);
    });
  } else {
    for (std::size_t t = 0; t < slots + 2; ++t) append_one(t);
  }
  // Runs after the parallel part, on the calling thread. A refused run left its column unchanged
  // apart from padding up to base, so cell k belongs at row base + k.
  for (std::size_t s = 0; s < slots; ++s) {
    if (appended[s] != 0) continue;
    const CellRun* run = by_slot[s];
    for (std::size_t k = 0; k < count; ++k) {
      const std::optional<Value> v = run->cell(k);
      TypedColumn& c = writable_padded(columns[s], v ? *v : null_value(), base + k);
      if (!v) {
        c.push_null();
      } else if (!c.push(*v).stored()) {
        promote_column(static_cast<std::uint16_t>(s));
        // The column is fetched again because promote_column put a new one into the slot, and c
        // refers to the one it replaced.
        columns[s].make_mut().push(*v);
      }
    }
  }
  row_count = static_cast<std::uint32_t>(base + count);
  // The first resize sets the length to exactly base, adding zeros or dropping surplus flags, so
  // that the second gives each new row a fresh zero.
  tombstones.resize(base, 0);
  tombstones.resize(row_count, 0);
}

void ColumnStore::push_id(const Value& v) { push_meta(id_column, v, false); }

void ColumnStore::push_title(const Value& v) { push_meta(title_column, v, true); }

std::uint32_t ColumnStore::push_row(std::span<const KeyValue> pairs) {
  if (row_count == std::numeric_limits<std::uint32_t>::max())
    throw EngineError::invalid_argument(
        fmt::format("a node type can hold at most {} rows", row_count));
  // Refuse a row that needs more columns than a store can address before anything changes.
  {
    std::size_t fresh = 0;
    // A new key that occurs twice in pairs needs one column, so it must be counted once, or a row
    // that fits could be refused.
    absl::flat_hash_set<InternedKey, InternedKeyHash> seen;
    for (const auto& [key, value] : pairs)
      if (!key_map->contains(key) && seen.insert(key).second) ++fresh;
    if (key_map->size() + fresh > kMaxColumnSlots) too_many_columns(key_map->size() + fresh);
  }
  dirty = true;
  const std::uint32_t row = row_count;
  for (const auto& [key, value] : pairs) {
    auto slot = key_map->slot_of(key);
    // Rows appended beside a mapped part meet the rules of the column the part holds.
    if (!slot || *slot >= columns.size())
      add_column(key, column_store::mapped_column_kind(*this, key).value_or(column_type_name_for(value)));
  }
  slot_scratch.assign(columns.size(), kNoPair);
  // A later pair overwrites an earlier one with the same key. With a in slot 0 and b in slot 1,
  // the pairs a=1, b=2, a=3 leave 2 and 1 in the scratch, and the row gets a=3 and b=2.
  for (std::size_t i = 0; i < pairs.size(); ++i)
    slot_scratch[*key_map->slot_of(pairs[i].first)] = static_cast<std::uint32_t>(i);
  for (std::size_t s = 0; s < columns.size(); ++s) {
    const std::uint32_t at = slot_scratch[s];
    const Value& v = at == kNoPair ? null_value() : pairs[at].second;
    TypedColumn& c = writable_padded(columns[s], v, row);
    if (at == kNoPair) {
      c.push_null();
    } else if (!c.push(v).stored()) {
      promote_column(static_cast<std::uint16_t>(s));
      // Must go through columns[s], as c no longer refers to the column in the slot after the
      // promotion.
      columns[s].make_mut().push(v);
    }
  }
  // A length above row means push_id has already supplied this row's id, so no null is added. The
  // title column is treated alike.
  if (id_column && id_column->len() <= row)
    writable_padded(id_column, null_value(), row).push_null();
  if (title_column && title_column->len() <= row)
    writable_padded(title_column, null_value(), row).push_null();
  row_count = row + 1;
  tombstones.resize(row, 0);
  tombstones.push_back(0);
  return row;
}

// The promotion has to happen before push_row, because a float column could accept the integer and
// lose its kind: 3 would come back as 3.0. Floats already in the column keep their values.
std::uint32_t ColumnStore::push_carried_row(std::span<const KeyValue> pairs) {
  for (const auto& [key, value] : pairs) {
    if (!value.is_int64()) continue;
    const std::optional<std::uint16_t> slot = key_map->slot_of(key);
    if (slot && *slot < columns.size() && columns[*slot]->kind() == TypedColumnKind::Float64)
      promote_column(*slot);
  }
  return push_row(pairs);
}

ColumnStore ColumnStore::empty_like() const {
  ColumnStore store;
  // Every key whose column kind is known (a heap column, or a typed column of the mapped part),
  // in slot order; keys only overflow cells hold get their columns when a row brings them, as
  // in a store started empty.
  std::vector<InternedKey> keys;
  std::vector<std::string_view> kinds;
  const std::vector<InternedKey>& all = key_map->keys();
  for (std::size_t s = 0; s < all.size(); ++s) {
    const TypedColumn* heap = s < columns.size() && columns[s] ? columns[s].get() : nullptr;
    // A Mixed heap column with no value is a placeholder beside the mapped part's column.
    const bool placeholder =
        heap != nullptr && heap->kind() == TypedColumnKind::Mixed && holds_no_value(*heap);
    std::optional<std::string_view> kind;
    if (heap != nullptr && !placeholder) kind = typed_column_kind_name(heap->kind());
    if (!kind) kind = column_store::mapped_column_kind(*this, all[s]);
    // Leaving a key out moves later keys down. If the second of three keys has no known kind, the
    // third gets slot 1 in the new store, so slots of this store must not be used there.
    if (!kind) continue;
    keys.push_back(all[s]);
    kinds.push_back(*kind);
  }
  store.key_map = make_arc<ColumnKeyMap>(column_store::intern_key_list(keys));
  store.columns.reserve(keys.size());
  for (std::string_view kind : kinds)
    store.columns.push_back(make_arc<TypedColumn>(TypedColumn::new_for_type_name(kind)));
  return store;
}

// ---- changes -------------------------------------------------------------------------------

std::optional<Value> ColumnStore::title_at(std::uint32_t row) const {
  if (title_column) return title_column->get(row);
  if (mapped) return mapped->get_title(row);
  return std::nullopt;
}

void ColumnStore::seed_title_column() {
  std::vector<Value> titles;
  titles.reserve(mapped->row_count());
  for (std::uint32_t r = 0; r < mapped->row_count(); ++r) {
    auto t = mapped->get_title(r);
    titles.push_back(t ? std::move(*t) : Value::null());
  }
  title_column = make_arc<TypedColumn>(TypedColumn::mixed(std::move(titles)));
}

// A store with neither a heap title column nor a mapped part has nothing to set and returns false.
// With a mapped part, the first change copies all its titles to the heap.
bool ColumnStore::set_title(std::uint32_t row, const Value& v) {
  if (row >= row_count) return false;
  if (!title_column) {
    if (!mapped) return false;
    seed_title_column();
  }
  dirty = true;
  TypedColumn& c = TypedColumn::make_unique_for(title_column, v);
  if (row >= c.len()) return false;
  if (c.set(row, v) == SetResult::Refused) {
    std::vector<Value> values = c.to_values();
    values[row] = v;
    c = TypedColumn::mixed(std::move(values));
  }
  return true;
}

void ColumnStore::ensure_column(std::uint16_t slot, std::string_view type_name) {
  // With 2 columns and slot 4 wanted, slots 2 and 3 become Mixed columns of nulls and slot 4 takes
  // type_name. Each gets row_count nulls, so that the next push lands on the right row.
  while (columns.size() <= slot) {
    // Slots between belong to keys of the mapped part: an all-null column lets their reads fall
    // through to it.
    TypedColumn c =
        TypedColumn::new_for_type_name(columns.size() == slot ? type_name : "mixed");
    for (std::uint32_t r = 0; r < row_count; ++r) c.push_null();
    columns.push_back(make_arc<TypedColumn>(std::move(c)));
  }
}

std::uint16_t ColumnStore::add_column(InternedKey key, std::string_view type_name) {
  dirty = true;
  // make_mut copies a key map that other stores share before the key is added, so their layouts do
  // not change. A key already in the map keeps its slot and gains just the column.
  std::uint16_t slot = column_store::key_slot(key_map.make_mut(), key);
  TOVLEX_CHECK(slot >= columns.size(), "add_column for a key that already has a column");
  ensure_column(slot, type_name);
  return slot;
}

void ColumnStore::promote_column(std::uint16_t slot) {
  dirty = true;
  TOVLEX_CHECK(slot < columns.size(), "promote_column slot is past the store's columns");
  // A new column replaces the old one in this slot alone. Stores sharing the old column keep it,
  // while references taken from this store before the call must be fetched again.
  columns[slot] = make_arc<TypedColumn>(TypedColumn::mixed(columns[slot]->to_values()));
}

// Asking for row_count rows or more changes nothing, not even dirty. Columns already short enough
// are left alone, which avoids copying a shared one, and later writes pad them.
void ColumnStore::truncate(std::uint32_t rows) {
  if (rows >= row_count) return;
  dirty = true;
  auto cut = [&](Arc<TypedColumn>& c) {
    if (c && c->len() > rows) c.make_mut().truncate(rows);
  };
  for (auto& c : columns) cut(c);
  cut(id_column);
  cut(title_column);
  if (tombstones.size() > rows) tombstones.resize(rows);
  if (overlay) overlay.make_mut().truncate_rows(rows);
  row_count = rows;
}

void ColumnStore::materialize_from_mapped(const ColumnKindMap& kinds,
                                          const StringInterner& interner) {
  if (!mapped) return;
  // The columns keep the kinds the store holds now over the recorded ones (a later write may
  // have recorded another): a heap column's that holds values, else the mapped part's. Later
  // writes then meet the same rules as before.
  ColumnKindMap held = kinds;
  const std::vector<InternedKey>& keys = key_map->keys();
  for (std::size_t s = 0; s < keys.size(); ++s) {
    const std::string* name = interner.find(keys[s]);
    if (name == nullptr) continue;
    const TypedColumn* heap = s < columns.size() && columns[s] ? columns[s].get() : nullptr;
    if (heap != nullptr && !(heap->kind() == TypedColumnKind::Mixed && holds_no_value(*heap)))
      held.insert_or_assign(*name, std::string(typed_column_kind_name(heap->kind())));
    else if (std::optional<std::string_view> kind = column_store::mapped_column_kind(*this, keys[s]))
      held.insert_or_assign(*name, std::string(*kind));
  }
  // Sharing the key map keeps the slots as they were. The old store stays intact and readable
  // until the final move, which replaces its columns, overlay, overflow data and mapped part
  // together and brings a new store id.
  ColumnStore fresh = register_columns(key_map, held, interner);
  std::vector<KeyValue> props;
  // Removed rows are pushed too, so row numbers do not shift. The id and title go in before
  // push_carried_row, which would otherwise pad an existing id or title column with a null for
  // that row.
  for (std::uint32_t r = 0; r < row_count; ++r) {
    // Ids: the mapped part first, then the heap id column (rows appended after loading have
    // theirs only there). Titles: the heap title column when there is one (it holds every row),
    // else the mapped part.
    std::optional<Value> id = mapped->get_id(r);
    if (!id && id_column) id = id_column->get(r);
    fresh.push_id(id ? *id : Value::null());
    std::optional<Value> title = title_at(r);
    fresh.push_title(title ? *title : Value::null());
    read_row(r, props);
    std::uint32_t at = fresh.push_carried_row(props);
    if (r < tombstones.size() && tombstones[r] == 1) fresh.tombstones[at] = 1;
  }
  *this = std::move(fresh);
}

}  // namespace tovlex
