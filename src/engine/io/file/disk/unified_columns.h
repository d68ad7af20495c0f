// The unified column file of a disk graph generation: "seg_000/columns.bin", the typed columns
// of every node type that the flat layout can express, laid back to back with no header or
// padding, described by "seg_000/columns_meta.json" (one record per type: row count and the
// (offset, length) of each region). A loader maps the file once, read-only, and every type's
// store reads its columns in place.
//
// Per type, in ascending bytewise order of the type names: the id column (data and nulls, or
// text, end offsets and nulls for string ids), the title column (text, end offsets, nulls; three
// empty regions without a title; data and nulls for integer titles of one kind, the id column's
// own regions when they hold the same bytes), each property column in slot order (data and
// nulls, or text, end offsets and nulls), then the overflow offsets and data. Every column holds
// exactly the store's row count: rows a column never reached are null. A store the layout cannot
// express (a mapped part, a cleared-cell overlay, a mixed column, an id that is not an integer or
// a string, a title that is neither a string nor integers of one kind) is left to the per-type
// column packs; a store still exactly the mapped columns it was opened over has its regions
// copied byte for byte.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/graph/storage/column_store.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/graph/storage/mapped_column_store.h"
#include "engine/util/arc.h"

namespace tovlex {

class DiskGraph;
class DirGraph;

namespace unified_columns {

inline constexpr const char* kUnifiedColumnsFile = "seg_000/columns.bin";
inline constexpr const char* kUnifiedColumnsMetaFile = "seg_000/columns_meta.json";

// Whether the store must go to a per-type column pack instead.
bool store_needs_sidecar(const ColumnStore& store);

struct WriteResult {
  std::set<std::string> written;
  std::set<std::string> skipped;
};

// Writes "{dir}/seg_000/columns.bin" and its metadata for the eligible stores. Nothing is written
// (and a stale pair is removed) when no eligible store has a byte to write. File-system failures
// are thrown as I/O errors. With `flush` off the two files are left to the caller to flush: a
// generation stage, whose publication flushes every file it holds before it becomes visible.
WriteResult write(const std::string& dir, const std::map<std::string, Arc<ColumnStore>>& stores,
                  bool flush = true);

// The string column validation of the loader: none when the column's text is valid UTF-8 and its
// end offsets ascend inside the text on code point boundaries, else the reason.
std::optional<std::string> string_column_fault(std::span<const std::uint8_t> file,
                                               const StrColMeta& column, std::uint32_t rows);

// The code of a column kind name: "int64" 0, "float64" 1, "uniqueid" 2, "bool" 3, "date" 4,
// every other name (compared exactly) 5, the string kind.
std::uint8_t column_type_code(std::string_view name) noexcept;

// The mapped layout one metadata record describes, for a store over the column file. Integer ids
// are 8 bytes wide when the id data holds 8 bytes a row, else 4-byte unique ids. The regions are
// checked against the file when the store is made, not here.
MappedColumnLayout from_column_meta(const ColumnTypeMeta& m);

// Maps the generation's unified column file (seg_000 first, then the directory itself) and
// registers a store for every type its metadata describes. Without a column file or without its
// metadata nothing is registered. Damage is refused with an invalid-data error. Returns the
// type names registered.
std::set<std::string> load(DirGraph& g, const std::string& gen);

}  // namespace unified_columns
}  // namespace tovlex
