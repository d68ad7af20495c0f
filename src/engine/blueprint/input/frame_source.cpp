/*
 * Presents an in-memory data frame as a blueprint input by rendering its values as text cells
 * once, up front. frame_to_source picks a declared type for each column, collects warnings for
 * types that must become strings and fills a RowTable. The resulting source then serves loads,
 * chunks and cell visits from that one immutable table, without going back to the frame.
 */
#include "engine/blueprint/input/frame_source.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/datatypes/value_json.h"
#include "engine/formats/json/json_sink.h"

namespace tovlex::blueprint {

// The table is frozen behind a shared pointer to const, so chunk readers can share it with this
// source.
FrameSource::FrameSource(std::string name, RowTable table, DeclaredTypes types)
    : name_(std::move(name)),
      table_(std::make_shared<const RowTable>(std::move(table))),
      types_(std::move(types)) {}

// Slices the full range, so the caller gets a table of its own and the shared one stays as it is.
RowTableResult FrameSource::load() const { return table_->slice(0, table_->row_count()); }

RowChunksResult FrameSource::chunks(std::uint64_t chunk_size) const {
  return table_chunks(table_, chunk_size);
}

std::optional<std::string> FrameSource::for_each_cell(
    const std::vector<std::string>& names,
    FunctionRef<bool(std::size_t, std::string_view)> visit) const {
  visit_table_cells(*table_, names, visit);
  return std::nullopt;
}

// The text follows the value's own tag, not the column's declared kind, so a timestamp column
// stored as string still gets date-and-time text. Kinds without a case of their own become compact
// JSON.
std::string frame_cell_text(const Value& v) {
  switch (v.tag()) {
    case ValueTag::UniqueId: return std::to_string(v.as_unique_id());
    case ValueTag::Int64: return std::to_string(v.as_int64());
    case ValueTag::Float64: return format_float_debug(v.as_float64());
    case ValueTag::Boolean: return v.as_bool() ? "true" : "false";
    case ValueTag::DateTime: return format_date(v.as_date().days);
    case ValueTag::Timestamp: {
      const Timestamp& t = v.as_timestamp();
      return format_date_time_pattern("%Y-%m-%dT%H:%M:%S%.f", t.date.days, t.seconds, t.nanos);
    }
    case ValueTag::String: return std::string(v.as_str());
    default: return write_json_value_compact(value_to_json(v));
  }
}

std::unique_ptr<FrameSource> frame_to_source(const std::string& name, const DataFrame& frame,
                                             std::vector<std::string>& warnings,
                                             const std::set<std::string, std::less<>>&
                                                 declared_datetime) {
  RowTable table;
  DeclaredTypes types;
  const auto& columns = frame.columns();
  for (const FrameColumn& col : columns) {
    table.columns.push_back(col.name);
    ColumnKind kind = col.kind;
    switch (kind) {
      case ColumnKind::UniqueId:
      // Unique ids are written as plain decimal numbers, so both kinds are declared as Int64.
      case ColumnKind::Int64: kind = ColumnKind::Int64; break;
      case ColumnKind::Timestamp:
        // A declared datetime reads the written date and time back.
        if (declared_datetime.contains(col.name)) break;
        [[fallthrough]];
      case ColumnKind::Map:
        // Reached once for each affected column, before any row is read, so an empty frame warns
        // too. A timestamp column named in declared_datetime leaves the switch earlier, keeping
        // its kind and causing no warning.
        warnings.push_back(fmt::format(
            "frame '{}' column '{}' has type {}, which the blueprint vocabulary cannot hold; "
            "stored as string",
            name, col.name, col.kind == ColumnKind::Timestamp ? "timestamp" : "map"));
        kind = ColumnKind::String;
        break;
      default: break;
    }
    // The first of repeated names decides, as every lookup by name takes the first column.
    types.emplace(col.name, kind);
  }
  const std::size_t n_rows = frame.row_count();
  table.reserve_rows(n_rows);
  for (std::size_t r = 0; r < n_rows; ++r) {
    std::vector<std::string> cells;
    cells.reserve(columns.size());
    for (const FrameColumn& col : columns) {
      std::optional<Value> v = DataFrame::value_at(col, r);
      // A missing value becomes an empty cell, the same text as an empty string gives.
      cells.push_back(v ? frame_cell_text(*v) : std::string());
    }
    // Rows are numbered from 1, so frame row 0 is recorded as 1.
    table.push_text_row(cells, r + 1);
  }
  return std::make_unique<FrameSource>(name, std::move(table), std::move(types));
}

}  // namespace tovlex::blueprint
