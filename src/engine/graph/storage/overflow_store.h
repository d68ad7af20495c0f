// The overflow store: properties of a column store that have no typed column.
//
// Each row owns one small self-describing entry in a byte heap; the entry of row r is
// data[offsets[r], offsets[r+1]). The bytes are read in place, wherever they live (heap,
// spilled file, or a region of a disk graph's column file): a lookup scans the row's entry and
// decodes only the cell it wants.
//
// Entry (little-endian, no padding): a 16-bit cell count, then the cells back to back. Cell: the
// 64-bit InternedKey, a type code byte, the payload:
//   0 Null (none)             1 Int64 (8)              2 Float64 (8)
//   3 UniqueId (4)            4 Boolean (1, nonzero)   5 date (4, signed days since 1970-01-01)
//   6 String (u32 length n, n bytes; invalid UTF-8 is replaced by U+FFFD, never refused)
//   7 Timestamp (8, signed seconds since 1970-01-01T00:00:00, no fraction)
//   9 List and 10 Map (u32 length n, n bytes of the compact binary encoding)
//   8 and 11..255: u32 length n, n bytes, never decoded (skipped)
// So every cell can be stepped over, known or not. Cells keep no order; a key may appear more
// than once and a lookup answers from its first decodable-code cell.
//
// Every bounds problem inside an entry ends the scan quietly: no overflow read reports an error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/mmap_vec.h"
#include "engine/formats/codec/compact.h"

namespace tovlex {

class ColumnStore;

using KeyValue = std::pair<InternedKey, Value>;
// The offsets bytes and the data bytes of an overflow store.
using OverflowBytes = std::pair<binary_codec::Bytes, binary_codec::Bytes>;
using OverflowViews = std::pair<binary_codec::ByteView, binary_codec::ByteView>;

class OverflowStore {
 public:
  // Decodes the payload of a cell with `code` at `pos`, advancing `pos` past it. Nothing for a
  // code that is never decoded or a payload that does not fit or decode.
  static std::optional<Value> decode_cell(binary_codec::ByteView entry, std::size_t& pos,
                                          std::uint8_t code);
  // The value of the first cell of `key` with a decodable code.
  static std::optional<Value> find_cell(binary_codec::ByteView entry, InternedKey key);
  // Every decodable cell in entry order, up to the first one that fails to decode.
  static std::vector<KeyValue> decode_row(binary_codec::ByteView entry);
  // Whether a List or Map cell of the entry holds a node reference anywhere inside.
  static bool row_has_node_ref(binary_codec::ByteView entry);

  // The overflow cell of `key` at `row` of the store's own overflow arrays.
  static std::optional<Value> get(const ColumnStore& store, std::uint32_t row, InternedKey key);
  // The cells of one row of an overflow store; empty when it has no readable entry.
  static std::vector<KeyValue> row_cells(const MmapOrVec<std::uint64_t>* offsets,
                                         const MmapBytes* data, std::uint32_t row);

  // The store's overflow without the cells a typed column or the write overlay now supersedes.
  static std::optional<OverflowBytes> compact_for_save(const ColumnStore& store);
  // New overflow arrays without the cells `drop(row, key)` names. Rows keep their boundaries;
  // an empty or malformed entry becomes empty; a row whose cells all go keeps a zero count.
  static OverflowBytes compact(const OverflowViews& views,
                               const std::function<bool(std::uint32_t, InternedKey)>& drop);
  // Appends the "__overflow_offsets__" and "__overflow_data__" records ("raw") of a section.
  static void write_packed(binary_codec::Bytes& out, const std::optional<OverflowBytes>& overflow);

  // ---- writing entries ----
  // Appends one cell; false (nothing appended) for a value no cell code can hold exactly:
  // Point, NodeRef, Duration, Node, Relationship, Path, a Timestamp with a fraction of a
  // second, or a text or list payload over 4 GiB.
  static bool append_cell(binary_codec::Bytes& cells, InternedKey key, const Value& value);
  // A whole entry (count, then the cells). Every pair must be storable (see append_cell);
  // at most 65,535 cells.
  static binary_codec::Bytes encode_entry(std::span<const KeyValue> cells);
};

// Whether the value is a NodeRef or holds one inside a list, map, node, relationship or path.
bool value_contains_node_ref(const Value& v);

}  // namespace tovlex
