// MappedColumnStore: zero-copy reads of one node type's columns in a disk graph's column file.
//
// The store never copies the file: every read goes to byte regions of one shared, read-only
// mapping. A region is a (byte offset, byte length) pair inside the file; offsets inside a
// region are relative to its start and all numbers are little-endian.
//
//   nulls            one byte per row, 0 = present; an empty nulls region means no values
//   fixed data       row r at byte r * width; type codes 0 int64 (8), 1 float64 (8),
//                    2 uniqueid (4), 3 bool (1, nonzero = true), 4 date (4, signed days since
//                    1970-01-01); code 5 (string) never names a fixed column
//   string offsets   row_count END offsets (8 bytes): row r is data [offsets[r-1], offsets[r]),
//                    row 0 starting at 0
//   overflow offsets row_count + 1 offsets; row r's overflow cells are overflow data
//                    [offsets[r], offsets[r+1])
//
// Opening checks that every region lies inside the file and is large enough for the row count,
// so that no read can touch memory outside the mapping. The string offsets themselves are
// validated by the column-file loader before a store is built; a read that still meets a range
// outside its data region stops with an internal error instead of reading past it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/typed_column.h"
#include "engine/formats/codec/compact.h"
#include "engine/util/arc.h"

namespace tovlex {

// The bytes of a column file, shared read-only by every store built over it.
class ColumnFile {
 public:
  // Maps the whole file read-only. Failures are I/O errors naming the path.
  static Arc<ColumnFile> open(const std::string& path);
  // A file image held in memory (tests, and files read without mapping).
  static Arc<ColumnFile> from_bytes(std::vector<std::uint8_t> bytes);

  ColumnFile() = default;
  ColumnFile(const ColumnFile&) = delete;
  ColumnFile& operator=(const ColumnFile&) = delete;
  ~ColumnFile();

  binary_codec::ByteView bytes() const noexcept { return {data_, size_}; }
  std::uint64_t size() const noexcept { return size_; }
  // Whether the bytes are a mapping of the file (not an image in memory): their pages can be
  // handed back to the page cache without losing a byte.
  bool mapped() const noexcept { return map_ != nullptr; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;  // the mapping, when mapped
  std::vector<std::uint8_t> owned_;
};

struct RegionMeta {
  std::uint64_t offset = 0;
  std::uint64_t len = 0;
};

struct MappedFixedColumn {
  RegionMeta data;
  RegionMeta nulls;
  std::optional<std::uint8_t> type_code;  // 0..4; absent only for an id column without ids
};

struct MappedStrColumn {
  RegionMeta data;
  RegionMeta offsets;
  RegionMeta nulls;
};

struct ColRef {
  enum class Kind : std::uint8_t { Fixed, Str };
  Kind kind = Kind::Fixed;
  std::uint32_t index = 0;  // into fixed_cols or str_cols
};

// Where one node type's columns lie in the file, as the column-file metadata records it.
struct MappedColumnLayout {
  std::uint32_t row_count = 0;
  // Property columns in the metadata's order; reads that list columns follow it.
  std::vector<std::pair<InternedKey, ColRef>> col_map;
  std::vector<MappedFixedColumn> fixed_cols;
  std::vector<MappedStrColumn> str_cols;
  bool id_is_string = false;
  MappedFixedColumn id_fixed;
  MappedStrColumn id_str;
  // The title is a string column, or with title_is_fixed a fixed column of integers (titles that
  // default to an integer id; its regions may be the id column's own).
  MappedStrColumn title;
  bool title_is_fixed = false;
  MappedFixedColumn title_fixed;
  bool has_overflow = false;
  RegionMeta overflow_offsets;
  RegionMeta overflow_data;
};

class MappedColumnStore {
 public:
  // Checks the layout against the file: every region inside it, every non-empty nulls region
  // and its data or offsets large enough for the row count, column references in range and
  // fixed type codes known. A failure is an invalid-data error.
  MappedColumnStore(Arc<ColumnFile> file, MappedColumnLayout layout);

  std::uint32_t row_count() const noexcept { return layout_.row_count; }

  std::optional<Value> get(std::uint32_t row, InternedKey key) const;
  // The column of `key` (null when it has none), for readers that read one key of many rows.
  const ColRef* column_ref(InternedKey key) const { return find(key); }
  // get() with the key's column found beforehand (column_ref(key)).
  std::optional<Value> get_at(std::uint32_t row, const ColRef* ref, InternedKey key) const;
  StrCell get_str(std::uint32_t row, InternedKey key) const;
  std::optional<Value> get_id(std::uint32_t row) const;
  StrCell get_id_str(std::uint32_t row) const;
  std::optional<Value> get_title(std::uint32_t row) const;
  StrCell get_title_str(std::uint32_t row) const;
  // Present column cells in column order, then the row's overflow cells in stored order; a key
  // may appear twice.
  std::vector<std::pair<InternedKey, Value>> row_properties(std::uint32_t row) const;
  // The row's overflow entry bytes, if it has a non-empty one.
  std::optional<binary_codec::ByteView> overflow_cells(std::uint32_t row) const;
  // Keys with a present column cell at the row, then the keys of its overflow cells.
  std::vector<InternedKey> row_keys(std::uint32_t row) const;

  // The property column keys in column order.
  std::vector<InternedKey> column_keys() const;
  // The overflow offsets and data regions, when the store has overflow and the offsets region
  // is not empty.
  std::optional<std::pair<binary_codec::ByteView, binary_codec::ByteView>> overflow_regions()
      const;

  const MappedColumnLayout& layout() const noexcept { return layout_; }
  // The bytes of one region of this store's own layout (checked against the file on opening).
  binary_codec::ByteView layout_region(const RegionMeta& r) const noexcept { return region(r); }
  // Whether those bytes are a read-only mapping of the column file.
  bool file_mapped() const noexcept { return file_->mapped(); }

 private:
  binary_codec::ByteView region(const RegionMeta& r) const noexcept;
  bool present(const RegionMeta& nulls, std::uint32_t row) const noexcept;
  std::optional<Value> read_fixed(const MappedFixedColumn& c, std::uint32_t row) const;
  std::string_view read_str(const MappedStrColumn& c, std::uint32_t row) const;
  const ColRef* find(InternedKey key) const;

  Arc<ColumnFile> file_;
  MappedColumnLayout layout_;
  static constexpr std::size_t kScannedKeys = 16;
  absl::flat_hash_map<InternedKey, std::uint32_t, InternedKeyHash> index_;  // into col_map
};

}  // namespace tovlex
