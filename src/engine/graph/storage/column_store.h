// ColumnStore: the properties, ids and titles of all nodes of one node type, in columns.
//
// Row r is one node. Each property key of the type has one TypedColumn in a slot of the store
// (the slot is the key's position in the shared ColumnKeyMap); the id and the title have a
// column each. Properties without a column live in the overflow byte heap. A store loaded from a
// disk graph keeps a read-only MappedColumnStore as its mapped part and records later Null
// writes in a write overlay; a spilled store keeps its own columns, whose arrays then live in
// mapped files.
//
// Reads try the cheapest source first: the heap column, then the overlay test, then the mapped
// part or the overflow store. Writers own the store exclusively (their owners copy it first);
// a column or the key map still shared with another store is copied before it changes. Copying
// a store shares every column and costs one reference count per column plus the tombstones.
//
// A value a typed column refuses, and an I/O error while a mapped column grows, both end in a
// Mixed column that holds the value: no write here reports an error, except a row that would
// need more property columns than a store can address (65,536), which is refused before anything
// changes.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/column_overlay.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/graph/storage/overflow_store.h"
#include "engine/graph/storage/packed_codec.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/util/arc.h"

namespace tovlex {

// Slots are 16-bit: a store holds at most this many property columns.
inline constexpr std::size_t kMaxColumnSlots = 65536;

class ColumnKeyMap;

namespace column_store {
// The key's slot, appending the key when the map lacks it. A map that already holds 65,536 keys
// refuses a new one with an invalid-argument error.
std::uint16_t key_slot(ColumnKeyMap& map, InternedKey key);
// A key map of the keys in order; later duplicates are dropped.
ColumnKeyMap intern_key_list(std::span<const InternedKey> keys);
}  // namespace column_store

// The property keys of a store in slot order, with an index from key to slot. Shared between
// copies of a store and copied before a change; a key keeps its slot for the store's life.
class ColumnKeyMap {
 public:
  std::optional<std::uint16_t> slot_of(InternedKey key) const {
    // A type has a handful of properties, and a read per row asks for one of them: a scan of
    // the keys beats hashing into the index until there are many.
    if (keys_.size() <= kScannedKeys) {
      for (std::size_t i = 0; i < keys_.size(); ++i) {
        if (keys_[i] == key) return static_cast<std::uint16_t>(i);
      }
      return std::nullopt;
    }
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  bool contains(InternedKey key) const { return index_.contains(key); }
  std::size_t size() const noexcept { return keys_.size(); }
  bool empty() const noexcept { return keys_.empty(); }
  // The keys in slot order.
  const std::vector<InternedKey>& keys() const noexcept { return keys_; }

  friend bool operator==(const ColumnKeyMap& a, const ColumnKeyMap& b) {
    return a.keys_ == b.keys_;
  }

 private:
  friend std::uint16_t column_store::key_slot(ColumnKeyMap& map, InternedKey key);
  static constexpr std::size_t kScannedKeys = 16;
  std::vector<InternedKey> keys_;
  absl::flat_hash_map<InternedKey, std::uint16_t, InternedKeyHash> index_;
};

// The result of a by-key read: a value lent by a Mixed column, one produced from a typed cell,
// or nothing.
class ValueRef {
 public:
  enum class Kind : std::uint8_t { Absent, Borrowed, Owned };

  static ValueRef absent() noexcept { return ValueRef(); }
  static ValueRef borrowed(const Value& v) noexcept {
    ValueRef r;
    r.kind_ = Kind::Borrowed;
    r.borrowed_ = &v;
    return r;
  }
  static ValueRef owned(Value v) noexcept {
    ValueRef r;
    r.kind_ = Kind::Owned;
    r.owned_ = std::move(v);
    return r;
  }

  Kind kind() const noexcept { return kind_; }
  bool has_value() const noexcept { return kind_ != Kind::Absent; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value, or nullptr when absent.
  const Value* get() const noexcept {
    switch (kind_) {
      case Kind::Borrowed: return borrowed_;
      case Kind::Owned: return &owned_;
      default: return nullptr;
    }
  }
  const Value& operator*() const noexcept { return *get(); }
  const Value* operator->() const noexcept { return get(); }
  // A copy of the value, Null when absent.
  Value to_value() const { return has_value() ? *get() : Value::null(); }

 private:
  ValueRef() noexcept = default;
  Kind kind_ = Kind::Absent;
  const Value* borrowed_ = nullptr;
  Value owned_;
};

// Property name -> declared column kind name ("int64", "string", ...).
using ColumnKindMap = std::map<std::string, std::string, std::less<>>;

// One column's cells for a run of rows that ColumnStore::append_rows adds.
class CellRun {
 public:
  virtual ~CellRun() = default;
  // Appends every cell of the run to `column` in one pass when the column stores them as they
  // are; false, with the column unchanged, otherwise.
  virtual bool append_to(TypedColumn& column) const = 0;
  // Cell k of the run; nothing for a missing cell.
  virtual std::optional<Value> cell(std::size_t k) const = 0;
  // The position of the run's first present cell; nothing when every cell is missing.
  virtual std::optional<std::size_t> first_present() const = 0;
};

// A property column of a run: its key and its cells.
struct CellRunColumn {
  InternedKey key;
  const CellRun* cells = nullptr;
};

class ColumnStore {
 public:
  // An empty store with an empty key map.
  ColumnStore();
  // A copy sharing every column, the key map, overlay, id and title columns, overflow and mapped
  // part; the tombstones are copied; a fresh store id; dirty.
  ColumnStore(const ColumnStore& o);
  ColumnStore(ColumnStore&&) noexcept = default;
  ColumnStore& operator=(const ColumnStore& o);
  ColumnStore& operator=(ColumnStore&&) noexcept = default;

  // An empty store with one empty column per layout key, of the kind `kinds` declares for the
  // key's name ("mixed" when none). A key the interner cannot resolve is a broken invariant.
  static ColumnStore register_columns(Arc<ColumnKeyMap> layout, const ColumnKindMap& kinds,
                                      const StringInterner& interner);
  // A store over a disk graph's mapped columns: as many rows as the mapped part, no heap columns
  // (the layout's keys all sit at or past the number of columns).
  static ColumnStore new_shared_store(Arc<ColumnKeyMap> layout, Arc<MappedColumnStore> mapped);
  // An empty store with this store's key layout and, for every heap column, an empty column of
  // the same kind: a rebuild filled from it keeps the column kinds the live store had (a Mixed
  // column stays Mixed, so later writes meet the same rules as before the rebuild).
  ColumnStore empty_like() const;

  // ---- reads ----
  ValueRef get(std::uint32_t row, InternedKey key) const;
  // get() with the key's slot looked up beforehand (key_map->slot_of(key)), for readers that
  // read one key of many rows.
  ValueRef get_in_slot(std::uint32_t row, std::optional<std::uint16_t> slot, InternedKey key) const;
  // get_in_slot() with the key's column of the mapped part found beforehand as well
  // (mapped->column_ref(key); null without a mapped part or a column there).
  ValueRef get_in_slot(std::uint32_t row, std::optional<std::uint16_t> slot, const ColRef* mapped_ref,
                       InternedKey key) const;
  StrCell get_str(std::uint32_t row, InternedKey key) const;
  bool is_tombstoned(std::uint32_t row) const noexcept {
    return row < tombstones.size() && tombstones[row] != 0;
  }
  // Whether (row, key) is a cell cleared by a Null write over an older mapped or overflow cell.
  static bool overlay_has_cell(const ColumnKeyMap& key_map, const Arc<WriteOverlay>& overlay,
                               std::uint32_t row, InternedKey key);

  // ---- appends ----
  void push_id(const Value& v);
  void push_title(const Value& v);
  // Appends a row with the given properties and returns its number. Every column, the id and
  // title columns included, that got no cell for the row is padded with a null.
  std::uint32_t push_row(std::span<const KeyValue> pairs);
  // push_row for a row carried over from another store (a rebuild, a repack, a save): every
  // value is kept in the kind it was held in. An integer bound for a float column would become
  // the nearest float there, so such a column turns Mixed first.
  std::uint32_t push_carried_row(std::span<const KeyValue> pairs);
  // Appends `count` rows column by column, typed runs in one pass each. The store ends exactly
  // as after push_id(id k), push_title(title k) and push_row(the present property cells of row
  // k, in `properties` order) for k = 0 .. count-1, a missing id or title being Null. The
  // property keys must be distinct. A run that would pass the row or column limits is refused
  // with push_row's error before anything changes.
  void append_rows(std::size_t count, const CellRun& ids, const CellRun& titles,
                   std::span<const CellRunColumn> properties);

  // ---- changes ----
  // True when stored; false when the row or the title column does not exist.
  bool set_title(std::uint32_t row, const Value& v);
  // The row's title: the heap title column when there is one, else the mapped part. A heap
  // title column over a mapped part is seeded with the mapped titles when it is made, so it
  // holds every row: a null there is a cleared title, not a reason to read the mapped part.
  std::optional<Value> title_at(std::uint32_t row) const;
  // A new column for a key that has none, filled with a null for every existing row.
  std::uint16_t add_column(InternedKey key, std::string_view type_name);
  // Turns column `slot` into a Mixed column holding the same values.
  void promote_column(std::uint16_t slot);
  void truncate(std::uint32_t rows);
  // Rebuilds a store with a mapped part as an ordinary heap store with the same content: every
  // cell reads back the same value of the same kind, whatever the declared column types.
  void materialize_from_mapped(const ColumnKindMap& kinds, const StringInterner& interner);

  // ---- cell access of the batch layer (defined with it, in engine/mutation) ----
  // The row's properties: typed cells in slot order, then the unshadowed cells of the mapped
  // part or the overflow entry. Empty for a row past the end or removed.
  void read_row(std::uint32_t row, std::vector<KeyValue>& out) const;
  // Sets one cell, creating the key's column on first use (of the declared type, else the
  // value's kind) and widening a typed column to Mixed when the value does not fit. False when
  // the row is past the store.
  bool set_by_key(std::uint32_t row, InternedKey key, const Value& v,
                  std::optional<std::string_view> declared_type);

  // ---- overflow ----
  std::optional<OverflowViews> overflow_bytes() const;
  // Whether a typed cell or an overlay record supersedes an overflow or mapped cell.
  bool cell_is_shadowed(std::uint32_t row, InternedKey key) const;
  // The keys the row holds: typed column cells first, then unshadowed mapped or overflow cells.
  std::vector<InternedKey> row_keys(std::uint32_t row) const;
  bool has_overflow() const noexcept { return overflow_offsets && overflow_data; }

  // ---- memory accounting and spilling (defined in column_spill.cpp) ----
  // Heap bytes of the columns, the id and title columns, the heap parts of the overflow store,
  // the tombstones and the write overlay's table (9 bytes per cell it has room for).
  std::uint64_t heap_bytes() const;
  // What spilling could move off the heap: TypedColumn::spillable_bytes of every column and of
  // the id and title columns.
  std::uint64_t spillable_bytes() const;
  // Moves the heap parts of every typed column, the id and title columns included, into mapped
  // files of the directory "{spill_dir}/{store_id}" (created private when missing) and clears
  // `dirty`. Files are named after the column's slot ("slot_{n}"), "__id__" or "__title__",
  // never after a property name. A column shared with another store is copied first. The first
  // failure is thrown; columns moved before it stay mapped and the store stays dirty.
  void spill_to_dir(const std::string& spill_dir);

  // ---- packed section ----
  binary_codec::Bytes to_packed_section(const StringInterner& interner, bool allow_delta) const;
  static ColumnStore read_packed_section(const Arc<ColumnKeyMap>& layout,
                                         const ColumnKindMap& kinds,
                                         const StringInterner& interner,
                                         binary_codec::ByteView section, std::uint32_t rows,
                                         const packed_codec::SpillDir& spill_dir);

  // The records of a packed section decoded ahead of the store that takes them: what needs
  // neither the layout nor the interner. Faults are kept, not thrown, so that the store is
  // refused for them exactly where a read of the section would meet them.
  struct DecodedRecord {
    std::string name;
    std::optional<TypedColumn> column;                     // a typed column
    Arc<MmapOrVec<std::uint64_t>> overflow_offsets;         // "__overflow_offsets__"
    Arc<MmapBytes> overflow_data;                           // "__overflow_data__"
    std::exception_ptr fault;
  };
  struct DecodedSection {
    std::uint32_t rows = 0;
    std::vector<DecodedRecord> records;
    std::exception_ptr section_fault;  // an unreadable record count: no record was read
    std::exception_ptr header_fault;   // a damaged record header, which ended the list
  };
  // Never throws: every failure lands in the result.
  static DecodedSection decode_packed_section(binary_codec::ByteView section, std::uint32_t rows,
                                              const packed_codec::SpillDir& spill_dir) noexcept;
  // read_packed_section over records decoded beforehand: the same store, or the same error.
  static ColumnStore read_packed_section(const Arc<ColumnKeyMap>& layout,
                                         const ColumnKindMap& kinds,
                                         const StringInterner& interner, DecodedSection decoded);

  // ---- fields ----
  std::vector<Arc<TypedColumn>> columns;  // property columns by slot
  std::vector<std::uint8_t> tombstones;   // nonzero = the row was removed
  std::vector<std::uint32_t> slot_scratch;
  Arc<ColumnKeyMap> key_map;
  Arc<WriteOverlay> overlay;  // null when no cell was cleared
  Arc<TypedColumn> id_column;
  Arc<TypedColumn> title_column;
  Arc<MmapOrVec<std::uint64_t>> overflow_offsets;
  Arc<MmapBytes> overflow_data;
  Arc<MappedColumnStore> mapped;
  std::uint64_t store_id = 0;
  std::uint32_t row_count = 0;
  bool dirty = true;

 private:
  // get_in_slot's read; the mapped part's column is looked up when `mapped_ref` is none.
  ValueRef read_cell(std::uint32_t row, std::optional<std::uint16_t> slot,
                     std::optional<const ColRef*> mapped_ref, InternedKey key) const;
  // Makes the column exclusive for a write of `v` and adds nulls until it holds `rows` rows.
  static TypedColumn& writable_padded(Arc<TypedColumn>& column, const Value& v,
                                      std::uint64_t rows);
  void push_meta(Arc<TypedColumn>& column, const Value& v, bool title);
  // Makes the heap title column from the mapped part's titles.
  void seed_title_column();
  void append_meta_run(Arc<TypedColumn>& column, const CellRun& run, std::size_t count,
                       bool title);
  // Adds null-filled columns until slot `slot` has one; the last takes `type_name`.
  void ensure_column(std::uint16_t slot, std::string_view type_name);
};

namespace column_store {
// Keeps the write overlay in step with a write of `written` to (row, slot): a Null over a store
// with overflow data or a mapped part records the cell (hiding the older one), any other write
// removes the record.
void record_overlay_cell(ColumnStore& store, std::uint32_t row, std::uint16_t slot,
                         const Value& written);
}  // namespace column_store

// A process-wide store number: every created or copied store gets a new one.
std::uint64_t next_store_id() noexcept;

}  // namespace tovlex
