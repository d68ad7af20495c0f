// The column build of an N-Triples load into a mapped graph (phase 1b).
//
// Phase 1 does not keep the properties of its entities in memory: it writes each finished entity
// to the property log and counts, per node type, its rows and, per property, how many values it
// saw, what kind they are and how many string bytes they need. From those statistics phase 1b
// plans one file, columns.bin, with a fixed place for every region of every type's columns
// (dense columns for properties on at least 5% of a type's rows, a per-row overflow bag for the
// rest), marks every cell null, replays the log into it in bounded memory, repairs the string
// offsets of rows without a value, appends the overflow bags and installs one mapped column
// store per type over the finished file. columns_meta.json and columns_meta.bin.zst beside it
// describe every region.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/disk/disk_meta_records.h"
#include "engine/io/file/property_log_reader.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::ntriples::column_builder {

using property_log::PropertyLogEntry;

// Column kinds; the numbers are the codes of the metadata file.
enum class ColumnKind : std::uint8_t { Int64 = 0, Float64 = 1, UniqueId = 2, Bool = 3, Date = 4, String = 5 };

std::string_view kind_name(ColumnKind kind) noexcept;
// The kind of column a value can live in; none for values that only an overflow bag holds.
std::optional<ColumnKind> kind_of(const Value& v) noexcept;

// The decimal text of a UniqueId id, as a type whose ids are strings holds it.
std::string unique_id_text(std::uint32_t n);

struct PropertyStats {
  std::uint32_t count = 0;      // non-null values
  std::uint64_t str_bytes = 0;  // bytes of the string values
  ColumnKind kind = ColumnKind::Int64;
  // The values share no column kind (a string after a number, a point, ...): the property goes
  // to the overflow bag, which keeps each value with its own type. Int64 and Float64 widen the
  // kind to Float64 instead, unless one of the integers is one a double cannot hold exactly.
  bool mixed = false;
  // An Int64 value that a double would round was seen.
  bool inexact_int = false;

  void note(const Value& v);
  void merge(const PropertyStats& other);
};

struct TypeStats {
  std::uint32_t rows = 0;
  bool id_is_string = false;
  std::uint64_t id_bytes = 0;
  // Total byte length of the decimal numbers of UniqueId ids (which a type whose ids are
  // strings keeps as their text).
  std::uint64_t unique_id_bytes = 0;
  std::uint64_t title_bytes = 0;
  absl::flat_hash_map<std::uint64_t, PropertyStats> props;

  void note(const Value& id, const Value& title,
            std::span<const std::pair<InternedKey, Value>> properties);
  void merge(const TypeStats& other);
};

using StatsMap = std::map<std::string, TypeStats>;

struct FixedColumnLayout {
  ColumnKind kind = ColumnKind::Int64;
  RegionMeta data, nulls;
};

struct StringColumnLayout {
  RegionMeta data, offsets, nulls;
  std::uint64_t cursor = 0;
};

struct ColumnSlot {
  ColumnKind kind = ColumnKind::Int64;
  std::uint32_t index = 0;  // into the fixed or (kind String) the string columns
};

struct TypeColumnLayout {
  std::uint32_t rows = 0;
  bool id_is_string = false;
  RegionMeta id_data, id_nulls, id_str_data, id_str_offsets;
  RegionMeta title_data, title_offsets, title_nulls;
  std::vector<FixedColumnLayout> fixed;
  std::vector<StringColumnLayout> strings;
  // Dense columns in layout order, and the same by key.
  std::vector<std::pair<std::uint64_t, ColumnSlot>> columns;
  absl::flat_hash_map<std::uint64_t, ColumnSlot> column_map;
  absl::flat_hash_set<std::uint64_t> sparse;
  std::vector<std::uint8_t> overflow_data;
  std::vector<std::uint64_t> overflow_offsets;
  RegionMeta overflow_offsets_region, overflow_data_region;
  std::uint64_t title_cursor = 0;
  std::uint64_t id_cursor = 0;
  std::uint32_t next_row = 0;
  bool nulls_set = false;  // by a replay that marks the cells null itself
};

using LayoutMap = std::map<std::string, TypeColumnLayout>;

struct Layout {
  LayoutMap types;
  std::uint64_t file_len = 8;
  std::vector<RegionMeta> nulls;
  std::uint64_t dense = 0, sparse = 0, types_with_sparse = 0;
};

// Places every region of every type (in the map's order), each at a multiple of 8.
Layout plan_layout(const StatsMap& stats);

// A writable view of the column file.
struct FileBytes {
  std::uint8_t* data = nullptr;
  std::uint64_t len = 0;
  // A shared mapping of the file, whose written pages the replay hands back to the page cache
  // from time to time (they stay in the file) so that they do not pile up in the process.
  bool mapped = false;
};

using RowPairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // (node, row)

// Gives each entity the next row of its type and writes it into the type's regions (values that
// do not fit their column's kind leave the cell null); sparse properties go to the row's overflow
// bag. Returns the batch's estimate; 0 when the type has no layout or the batch is empty.
std::uint64_t write_type_batch(const std::string& type, std::vector<PropertyLogEntry>& batch,
                               LayoutMap& layouts, FileBytes file, RowPairs& pairs);

// The bytes the replay charges for an entity held in a buffer.
std::uint64_t entry_estimate(const PropertyLogEntry& e) noexcept;

// The replay's flush threshold from the value of TOVLEX_FLUSH_MB (none when unset): that many
// MiB for an unsigned decimal number (a leading "+" allowed), else 2 GiB.
std::uint64_t flush_threshold(const char* env) noexcept;

// Every empty string-offset entry after the first takes its predecessor's value.
void repair_offsets(const LayoutMap& layouts, FileBytes file);

struct ReplayContext {
  std::string log_path;
  const StatsMap* stats = nullptr;
  // Old type name -> new type name.
  const std::vector<std::pair<std::string, std::string>>* renames = nullptr;
  const DirGraph* graph = nullptr;  // for its interner
  bool debug = false;
  // Called every 250,000 entities with the count read; true cancels.
  std::function<bool(std::uint64_t)> on_update;
  // The file's null bytes are not set yet: each type's are set to 0xFF just before its first
  // rows are written (beside the reading of the log), and those of types without an entry at
  // the end.
  bool fill_nulls = false;
};

// Replays the log into the file; none when cancelled. Errors are thrown.
std::optional<RowPairs> replay_property_log(const ReplayContext& ctx, LayoutMap& layouts,
                                            FileBytes file);

// Writes columns_meta.json (compact) and columns_meta.bin.zst (the framed compact binary form,
// zstd level 3) into `dir`. An empty list writes nothing.
void write_columns_meta(const std::string& dir, const std::vector<ColumnTypeMeta>& records,
                        bool debug);

// The metadata record of one finished type layout.
ColumnTypeMeta column_meta_of(const std::string& type, const TypeColumnLayout& layout);

enum class BuildOutcome : std::uint8_t { Done, Cancelled };

// Phase 1b: lays out "{column_dir}/columns.bin", fills it from the log and installs the stores,
// pointing the graph's nodes at their rows. Errors are thrown; nothing is installed when the
// replay fails or is cancelled.
BuildOutcome build_columns(DirGraph& g, const std::string& log_path, const std::string& column_dir,
                           const StatsMap& stats,
                           const std::vector<std::pair<std::string, std::string>>& renames,
                           bool debug, const std::function<bool(std::uint64_t)>& on_update);

}  // namespace tovlex::ntriples::column_builder
