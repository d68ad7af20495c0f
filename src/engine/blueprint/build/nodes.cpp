/*
 * Turns the rows of one specification's input into typed columns for nodes, along two paths that
 * share roles_of, declared_types_of and property_columns, so both agree on ids, titles and
 * properties. The in-memory path takes a table from the cache, copies it on the first change, then
 * filters, numbers, adds shapes, splits off series and types everything in one go. The streamed
 * path first settles column kinds over as much of the input as it needs, then types and upserts
 * chunk by chunk while the next chunk is read ahead. Both filter before they number, so automatic
 * ids count only kept rows. Filling columns from "_geometry" and planning series happen only in
 * the in-memory path.
 */
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/key_repeats.h"
#include "engine/datatypes/name_suggestion.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/prepass.h"
#include "engine/blueprint/build/read_ahead.h"
#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/build/typed_columns.h"
#include "engine/blueprint/geometry.h"
#include "engine/blueprint/timeseries.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/datatypes/format.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/util/env.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::nodes {

namespace {

// Also the fallback when the environment setting is present but does not parse as a count, so a
// malformed value goes unnoticed instead of stopping the build.
constexpr std::uint64_t kDefaultChunkSize = 250000;

using NameSet = std::set<std::string, std::less<>>;

// The roles the columns of one specification play.
struct Roles {
  std::string id_column;
  std::optional<std::string> title_column;  // none when it is the id column
  bool auto_id = false;
  std::optional<std::string> lat_column;
  std::optional<std::string> lon_column;
  std::optional<std::string> geometry_column;
  // Both sets keep a column from becoming a property, and the id and title columns survive both.
  // This one holds what the specification asks to skip; `excluded` holds what the build consumes
  // itself: an undeclared parent key, "_geometry" and the series columns.
  NameSet skipped;
  NameSet excluded;
};

// One of the three is enough. A latitude without a longitude still counts as spatial, although
// prepare_node_rows then sets no location pair.
bool has_spatial(const Roles& r) { return r.lat_column || r.lon_column || r.geometry_column; }

// The time-key columns, the columns renamed to a channel, then the channel names.
std::vector<std::string> series_columns(const TimeseriesSpec& ts) {
  std::vector<std::string> out;
  // The linear search keeps first-met order and drops repeats, so a column that is both a time
  // part and a channel source is listed once.
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  if (const auto* column = std::get_if<std::string>(&ts.time_key.form)) {
    add(*column);
  } else {
    for (const auto& [_, column] : std::get<TextOrderedMap>(ts.time_key.form)) add(column);
  }
  // With time key "date" and channels temp from t_raw and hum from hum, the result is date, t_raw,
  // temp, hum: hum has no rename, so it arrives only through the second loop. Channel names are
  // listed as well as their source columns, so a table column that already bears a channel's name
  // is excluded too.
  for (const auto& [channel, column] : ts.channels)
    if (column != channel) add(column);
  for (const auto& [channel, _] : ts.channels) add(channel);
  return out;
}

// Works from the specification alone, without looking at the table, so any column named here may
// be absent from it. Type "Well" with the key "auto" gets the id column "_Well_id"; with no key at
// all the id column is "id".
Roles roles_of(const SpecEntry& entry) {
  const NodeSpec& spec = entry.spec;
  Roles r;
  if (!spec.pk) {
    r.id_column = "id";
  } else if (*spec.pk == "auto") {
    r.id_column = fmt::format("_{}_id", entry.type_name);
    r.auto_id = true;
  } else {
    r.id_column = *spec.pk;
  }
  // A title equal to the id column is left unset, so title_column, when present, always names a
  // second column.
  if (spec.title && *spec.title != r.id_column) r.title_column = *spec.title;
  for (const auto& [column, type] : spec.properties) {
    // When two properties declare the same spatial type, the later one in the map's order replaces
    // the earlier.
    if (type == "location.lat") r.lat_column = column;
    else if (type == "location.lon") r.lon_column = column;
    else if (type == "geometry") r.geometry_column = column;
  }
  r.skipped.insert(spec.skipped.begin(), spec.skipped.end());
  // Listing the parent key under 'properties' is what keeps it as a property; otherwise it serves
  // only as a key and is excluded.
  if (spec.parent_fk && !spec.properties.contains(*spec.parent_fk)) r.excluded.insert(*spec.parent_fk);
  r.excluded.insert("_geometry");
  if (spec.timeseries)
    for (std::string& c : series_columns(*spec.timeseries)) r.excluded.insert(std::move(c));
  return r;
}

// The properties' known type names, then the kinds the source knows for the other columns.
TextOrderedMap declared_types_of(const NodeSpec& spec, const InputSource& source) {
  TextOrderedMap declared;
  for (const auto& [column, type] : spec.properties)
    if (typing::parse_type_name(type)) declared.insert_or_assign(column, type);
  // Must follow the loop above: fill_inferred_types leaves names that are already present alone,
  // which is how the specification's types win over the kinds the source reports.
  fill_inferred_types(declared, source.declared_types());
  return declared;
}

// A warning for each column that 'properties' declares and the table lacks: its type reaches
// nothing, and the table's own columns load as they are. Most often a typo.
void absent_property_warnings(const NodeSpec& spec, const std::vector<std::string>& columns,
                              const std::string& label, std::vector<std::string>& out) {
  for (const auto& [column, type] : spec.properties) {
    if (std::find(columns.begin(), columns.end(), column) != columns.end()) continue;
    out.push_back(fmt::format(
        "{}: 'properties' declares column '{}' ({}), which is not a column of its table; no "
        "property takes that type.{}",
        label, column, type, cypher::suggest_closest_name(column, columns, false)));
  }
}

// The counter is taken by reference so that a streamed build can carry it from chunk to chunk
// rather than restart the ids.
void append_auto_ids(RowTable& table, const std::string& column, std::uint64_t& counter) {
  table_ops::append_row_counter(table, column, counter);
}

// Adds one chunk's unreadable cells to the counts of the chunks before it: one record per
// column, keeping the first cell met.
void merge_untyped(std::vector<coltype::UntypedCells>& into,
                   std::vector<coltype::UntypedCells> chunk) {
  // Three unreadable cells in one chunk and two in a later one give a single record with count 5
  // that still describes the cell from the earlier chunk.
  for (coltype::UntypedCells& c : chunk) {
    auto it = std::find_if(into.begin(), into.end(),
                           [&](const coltype::UntypedCells& u) { return u.column == c.column; });
    if (it == into.end()) into.push_back(std::move(c));
    else it->count += c.count;
  }
}

std::string label_of(const SpecEntry& entry) { return fmt::format("node '{}'", entry.type_name); }

std::vector<std::string> list_warnings(const std::vector<coltype::ListCellWarning>& records,
                                       const std::string& label) {
  return typing::list_column_warnings(label, records);
}

// The position of a column, appending it (every cell missing) when the table lacks it.
std::size_t ensure_column(RowTable& table, const std::string& name) {
  if (std::optional<std::size_t> c = table.column_index(name)) return *c;
  return table.add_column(name);
}

void set_cell(RowTable& table, std::size_t row, std::size_t col, const std::string& text) {
  table.set_cell(row, col, text);
}

// One warning for the cells with `problem`: how many, the first one's row, and `what` they
// do ("{}" takes the verb's "s" for a single cell).
void geometry_warning(const std::vector<geometry::RowGeometry>& shapes, const RowTable& table,
                      geometry::CellProblem problem, const std::string& label,
                      const std::string& what, std::vector<std::string>& warnings) {
  std::size_t count = 0;
  std::size_t first = 0;
  // Walks backwards so that `first` ends on the lowest matching index: with problems at 2 and 5 it
  // is set to 5, then to 2, and the count is 2. The warning prints the table's own row number for
  // that index, since filtering can make the two differ.
  for (std::size_t r = shapes.size(); r-- > 0;) {
    if (shapes[r].problem != problem) continue;
    ++count;
    first = r;
  }
  if (count == 0) return;
  const bool one = count == 1;
  warnings.push_back(fmt::format("{}: {} '_geometry' cell{} (the first in row {}) {}; {} shape{} "
                                 "left empty",
                                 label, count, one ? "" : "s", table.row_numbers[first],
                                 fmt::format(fmt::runtime(what), one ? "s" : ""),
                                 one ? "its" : "their", one ? " is" : "s are"));
}

// Writes each row's shape into the declared geometry, latitude and longitude columns. A row
// whose "_geometry" gives no value keeps what its own cell holds: coordinates written in the
// input are not erased because a shape is absent. The cells that give no shape for a problem
// of their own are counted in one warning per problem.
void fill_geometry(RowTable& table, std::size_t source_column, const Roles& roles,
                   const std::string& label, std::vector<std::string>& warnings) {
  const bool want_wkt = roles.geometry_column.has_value();
  const bool want_centroid = roles.lat_column || roles.lon_column;
  // All shapes are computed before any cell is written. The parallel readers therefore see a table
  // that does not change, and appending or overwriting columns below cannot affect what is read
  // from the source column.
  std::vector<geometry::RowGeometry> shapes =
      parallel::collect(table.row_count(), [&](std::size_t row) {
        return geometry::row_geometry(table, source_column, row, want_wkt, want_centroid);
      });
  // The doubled braces come out of this format call as "{}", which geometry_warning then fills
  // with the verb's "s" or with nothing.
  geometry_warning(shapes, table, geometry::CellProblem::TooDeep, label,
                   fmt::format("nest{{}} arrays and objects deeper than {} levels",
                               geometry::kMaxGeometryNesting),
                   warnings);
  geometry_warning(shapes, table, geometry::CellProblem::Unreadable, label,
                   "hold{} no GeoJSON geometry or feature this build can read", warnings);
  if (roles.geometry_column) {
    const std::size_t col = ensure_column(table, *roles.geometry_column);
    for (std::size_t r = 0; r < shapes.size(); ++r)
      if (shapes[r].wkt) set_cell(table, r, col, std::move(*shapes[r].wkt));
  }
  // Loops over the addresses of the two role fields, so comparing pointers tells which coordinate
  // is being written. The centroid pair holds latitude first, longitude second.
  for (const auto* column : {&roles.lat_column, &roles.lon_column}) {
    if (!*column) continue;
    const bool lat = column == &roles.lat_column;
    const std::size_t col = ensure_column(table, **column);
    for (std::size_t r = 0; r < shapes.size(); ++r)
      if (shapes[r].centroid)
        set_cell(table, r, col,
                 format_float_shortest(lat ? shapes[r].centroid->first : shapes[r].centroid->second));
  }
}

SeriesPlan series_plan(const TimeseriesSpec& ts, timeseries::TimeKeyPlan key) {
  SeriesPlan plan;
  plan.parts = key.parts;
  plan.time_columns = std::move(key.time_columns);
  plan.resolution = std::move(key.resolution);
  for (const auto& [channel, column] : ts.channels) {
    plan.channels.push_back(channel);
    // Only channels whose source column has another name need a rename: temp from t_raw adds the
    // pair (t_raw, temp), hum from hum adds none.
    if (column != channel) plan.renames.emplace_back(column, channel);
  }
  plan.units = ts.units;
  return plan;
}

// A shared table that is copied the first time a step changes it.
class TableCopy {
 public:
  explicit TableCopy(SharedTable shared) : shared_(std::move(shared)) {}
  const RowTable& read() const { return owned_ ? *owned_ : *shared_; }
  // The first call copies the whole table, so callers test whether a step has work to do before
  // calling it. A reference obtained earlier from read() still points at the shared table, which
  // stays alive in `shared_` but does not show the changes.
  RowTable& write() {
    if (!owned_) owned_ = std::make_shared<RowTable>(*shared_);
    return *owned_;
  }
  // Call this after the last write(). Once a copy exists, the returned pointer refers to that same
  // copy, so a later write() would change rows that a holder believes are fixed.
  SharedTable share() const { return owned_ ? SharedTable(owned_) : shared_; }

 private:
  SharedTable shared_;
  std::shared_ptr<RowTable> owned_;
};

// Accepts "250000" and "+250000"; refuses "-5", "++5" and "" at the digit test, "12k" because
// parsing stops before the end, and 18446744073709551616 because it exceeds 64 bits. `out` may
// already have been written when the result is false, as with "12k", so use it only on true.
bool strict_count(std::string_view t, std::uint64_t& out) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] < '0' || t[0] > '9') return false;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

void add_count(BuildReport& report, const std::string& type, std::uint64_t n) {
  report.nodes_by_type[type] += n;
}

}  // namespace

std::optional<std::uint64_t> count_setting(const char* name) {
  std::optional<std::string> text = env_string(name);
  if (!text || !trim_unicode_space(*text)) return std::nullopt;
  std::uint64_t v = 0;
  if (!strict_count(*text, v)) return std::nullopt;
  return v;
}

std::uint64_t chunk_size() {
  return count_setting("TOVLEX_BLUEPRINT_NODE_CHUNK_SIZE").value_or(kDefaultChunkSize);
}

// Foreign keys that share a column collapse into one entry: id "id" with two edges on "owner" and
// one on "site" gives id, owner, site. The parent key counts only when a parent is set as well.
// build_nodes scans these columns for their id kinds before it loads anything.
std::vector<std::string> key_columns(const SpecEntry& entry, const std::string& id_column) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  add(id_column);
  for (const auto& [_, edge] : entry.spec.connections.fk_edges) add(edge.fk);
  if (entry.spec.parent && entry.spec.parent_fk) add(*entry.spec.parent_fk);
  return out;
}

std::vector<std::string> property_columns(const std::vector<std::string>& columns,
                                          const std::string& id_column,
                                          const std::optional<std::string>& title_column,
                                          const NameSet& skipped, const NameSet& excluded) {
  std::vector<std::string> out;
  NameSet seen;
  for (const std::string& c : columns) {
    // Tested before both sets, so a title column that is also skipped still reaches the frame. For
    // columns id, name, a, a, _geometry with title "name" and "name" skipped, the result is id,
    // name, a.
    const bool keep = c == id_column || (title_column && c == *title_column);
    if (!keep && (skipped.contains(c) || excluded.contains(c))) continue;
    if (seen.insert(c).second) out.push_back(c);
  }
  return out;
}

void fill_inferred_types(TextOrderedMap& declared, const DeclaredTypes& kinds) {
  for (const auto& [column, kind] : kinds) {
    if (declared.contains(column)) continue;
    switch (kind) {
      case ColumnKind::Int64:
      case ColumnKind::Float64:
      case ColumnKind::String:
      case ColumnKind::Boolean:
      case ColumnKind::Date:
      case ColumnKind::Timestamp:
      case ColumnKind::List:
        declared.insert_or_assign(column, std::string(typing::declared_kind_name(kind)));
        break;
      // Other kinds get no entry, which leaves the column without a declared type for the typing
      // step.
      default: break;
    }
  }
}

PreparedNodes prepare_node_rows(const SpecEntry& entry, const InputsMap& inputs, BuildCache& cache) {
  if (entry.manual || !entry.input) return Skipped{};
  const NodeSpec& spec = entry.spec;
  auto found = lookup_named_spec(inputs, *entry.input);
  if (auto* message = std::get_if<std::string>(&found))
    return Failed{fmt::format("[{}] {}", entry.type_name, *message)};
  const InputSource& source = *std::get<const InputSource*>(found);
  SharedTableResult loaded = cache.get_or_load(inputs, *entry.input);
  if (auto* message = std::get_if<std::string>(&loaded))
    return Failed{fmt::format("[{}] {}", entry.type_name, *message)};

  TableCopy table(std::get<SharedTable>(loaded));
  // Taken from the shared table before any copy is made. These warnings are held back until typing
  // succeeds, so a Failed result carries its message alone.
  std::vector<std::string> filter_warnings =
      filter::condition_warnings(label_of(entry), spec.filter, table.read().columns);
  // Each step that changes the table is guarded, because even a write() that alters nothing would
  // copy it. The order matters too: rows go first, so the ids appended below run without gaps over
  // the rows that remain.
  if (!spec.filter.empty()) filter::row_mask(table.write(), spec.filter);
  if (spec.timeseries) timeseries::drop_zero_part_rows(table.write(), *spec.timeseries);
  const Roles roles = roles_of(entry);
  if (roles.auto_id) {
    std::uint64_t counter = 1;
    append_auto_ids(table.write(), roles.id_column, counter);
  }

  Prepared out;
  out.type_name = entry.type_name;
  // Filtering and the series steps both remove rows, after which a row's position in the frame no
  // longer tells its place in the input.
  out.rows_numbered = spec.filter.empty() && !spec.timeseries;
  out.id_column = roles.id_column;
  out.title_column = roles.title_column;
  std::vector<std::string> geometry_warnings;
  if (has_spatial(roles)) {
    SpatialConfig config;
    // A location needs both coordinates; with one alone only the geometry part of the
    // configuration can be filled.
    if (roles.lat_column && roles.lon_column)
      config.location = TypePropertyKey{*roles.lat_column, *roles.lon_column};
    config.geometry = roles.geometry_column;
    out.spatial = std::move(config);
    if (std::optional<std::size_t> g = table.read().column_index("_geometry"))
      fill_geometry(table.write(), *g, roles, label_of(entry), geometry_warnings);
  }

  SharedTable node_rows;
  if (spec.timeseries) {
    auto key = timeseries::check_time_key(*spec.timeseries);
    if (auto* message = std::get_if<std::string>(&key)) return Failed{std::move(*message)};
    out.series = series_plan(*spec.timeseries, std::move(std::get<timeseries::TimeKeyPlan>(key)));
    // The table is shared only here, after filtering, numbering and geometry are complete. The
    // series keeps every remaining row, while the nodes need one row per id: three dates for one
    // id are three series rows and one node row.
    out.series_table = table.share();
    node_rows = std::make_shared<const RowTable>(
        table_ops::dedup_by_key(*out.series_table, roles.id_column));
    out.node_rows = node_rows;
  } else {
    // `out.node_rows` and `out.series_table` stay null on this branch, so a reader must check for
    // a series before using them.
    node_rows = table.share();
  }

  const TextOrderedMap declared = declared_types_of(spec, source);
  // Computed from the table as it now stands, so an appended id column and appended geometry
  // columns are included.
  const std::vector<std::string> properties = property_columns(
      node_rows->columns, roles.id_column, roles.title_column, roles.skipped, roles.excluded);
  std::vector<coltype::ListCellWarning> list_records;
  std::vector<coltype::UntypedCells> untyped;
  if (auto failed = coltype::infer_columns(out.frame, *node_rows, properties, declared, {},
                                           list_records, &untyped))
    return Failed{std::move(*failed)};
  out.warnings = std::move(filter_warnings);
  for (std::string& w : geometry_warnings) out.warnings.push_back(std::move(w));
  // Runs after fill_geometry on purpose: a geometry or coordinate column which that step appended
  // is a real column by now and draws no warning.
  absent_property_warnings(spec, node_rows->columns, label_of(entry), out.warnings);
  for (std::string& w : list_warnings(list_records, label_of(entry)))
    out.warnings.push_back(std::move(w));
  for (std::string& w : typing::untyped_cell_warnings(label_of(entry), untyped))
    out.warnings.push_back(std::move(w));
  return out;
}

std::optional<StreamFailure> build_nodes(DirGraph& graph, const SpecEntry& entry,
                                         const InputsMap& inputs, TypedColumnCache& typed_columns,
                                         BuildReport& report) {
  if (!entry.input) return std::nullopt;
  const std::uint64_t n = chunk_size();
  const NodeSpec& spec = entry.spec;
  // Two kinds of failure differ only in the flag: `fail` is for a specification or data problem,
  // `unreadable` for opening or reading the input. Choosing the wrong one changes whether the rest
  // of the build goes on.
  auto fail = [&](const std::string& message) {
    return std::optional<StreamFailure>(
        StreamFailure{fmt::format("[{}] {}", entry.type_name, message), false});
  };
  auto unreadable = [&](const std::string& message) {
    return std::optional<StreamFailure>(
        StreamFailure{fmt::format("[{}] {}", entry.type_name, message), true});
  };
  auto found = lookup_named_spec(inputs, *entry.input);
  if (auto* message = std::get_if<std::string>(&found)) return fail(*message);
  const InputSource& source = *std::get<const InputSource*>(found);

  const Roles roles = roles_of(entry);
  TextOrderedMap declared = declared_types_of(spec, source);
  // The automatic id column does not exist yet when the first chunk is voted on, as it is appended
  // only while loading, so its type has to be given here instead of being inferred. A type that is
  // already declared for it is kept.
  if (roles.auto_id && !declared.contains(roles.id_column))
    declared.insert_or_assign(roles.id_column, "int");
  const std::vector<std::string> keys = key_columns(entry, roles.id_column);
  const std::string label = label_of(entry);
  auto columns_of = [&](const RowTable& chunk) {
    return property_columns(chunk.columns, roles.id_column, roles.title_column, roles.skipped,
                            roles.excluded);
  };

  RowChunksResult opened = source.chunks(n);
  if (auto* message = std::get_if<std::string>(&opened)) return unreadable(*message);
  std::unique_ptr<RowChunks> chunks = std::move(std::get<std::unique_ptr<RowChunks>>(opened));

  // Reads the next chunk: nothing at the end, or the read's failure.
  std::optional<std::string> read_error;
  auto next_chunk = [&](RowChunks& from) -> std::optional<RowTable> {
    std::optional<RowTableResult> next = from.next();
    if (!next) return std::nullopt;
    if (auto* message = std::get_if<std::string>(&*next)) {
      // An error and the end of the input both return nothing, so callers must look at
      // `read_error` before they take an empty result as the end.
      read_error = std::move(*message);
      return std::nullopt;
    }
    return std::move(std::get<RowTable>(*next));
  };

  std::optional<RowTable> first = next_chunk(*chunks);
  if (read_error) return unreadable(*read_error);
  // An input without any chunk is a success that adds no nodes and no warnings.
  if (!first) return std::nullopt;

  absent_property_warnings(spec, first->columns, label, report.warnings);
  for (std::string& w : filter::condition_warnings(label, spec.filter, first->columns))
    report.warnings.push_back(std::move(w));
  // Settle every column's kind before the first chunk is typed.
  if (!spec.filter.empty()) filter::row_mask(*first, spec.filter);
  // Votes collect evidence on column types and flags on key kinds. One chunk is not enough to
  // decide: a column may hold 7 in the first chunk and "n/a" in the second, and every chunk has to
  // be typed the same way.
  VoteMap votes;
  FlagMap flags;
  chunk_types::vote_chunk_columns(votes, *first, columns_of(*first), declared);
  prepass::scan(flags, *first, keys);
  std::optional<RowTable> pending;  // a chunk read while settling, loaded after the first
  bool full_pass = false;
  // Empty votes and flags leave nothing to settle, so the second chunk is not read early. If a
  // second chunk does not exist, the first has already shown every row and no further pass is
  // needed.
  if (!votes.empty() || !flags.empty()) {
    pending = next_chunk(*chunks);
    if (read_error) return unreadable(*read_error);
    if (pending) {
      full_pass = true;
      if (!spec.filter.empty()) {
        // Lets the filtered pass stop before the end of the input, once every voted column has
        // seen text and every key flag is set. An empty map counts as decided.
        auto decided = [&] {
          for (const auto& [_, v] : votes)
            if (!v.saw_text) return false;
          for (const auto& [_, f] : flags)
            if (!f) return false;
          return true;
        };
        std::optional<RowTable> chunk = std::move(pending);
        while (chunk && !decided()) {
          // Each chunk is filtered before it votes, so a value in a row that will be dropped
          // cannot influence a column's type.
          filter::row_mask(*chunk, spec.filter);
          chunk_types::vote_chunk_columns(votes, *chunk, columns_of(*chunk), declared);
          prepass::scan(flags, *chunk, keys);
          chunk = next_chunk(*chunks);
          if (read_error) return unreadable(*read_error);
        }
        pending.reset();
        // The settling pass has consumed the chunk reader, so the source is opened again and
        // loading starts from the first row. The filtered first chunk must be dropped with it, or
        // its rows would load twice.
        first.reset();
        opened = source.chunks(n);
        if (auto* message = std::get_if<std::string>(&opened)) return unreadable(*message);
        chunks = std::move(std::get<std::unique_ptr<RowChunks>>(opened));
      } else if (auto failed = chunk_types::vote_full_pass(source, votes, flags)) {
        return unreadable(*failed);
      }
      // Without a filter the pass over every row reads the input on its own: the two chunks
      // read so far load first and the chunks go on from the third.
    }
  }
  // From here on `declared` stays fixed and every chunk is typed with it, along with the wide
  // integer columns found by the votes.
  const TextOrderedMap inferred = chunk_types::type_names_from_votes(votes);
  for (const auto& [column, type] : inferred) declared.insert_or_assign(column, type);
  const std::vector<std::string> wide_columns = typing::wide_integer_columns(votes);
  if (auto warning = chunk_types::two_pass_warning(label, inferred, full_pass))
    report.warnings.push_back(std::move(*warning));
  OrderedMap<ColumnKind> id_kinds = chunk_types::id_kinds_from_flags(flags);
  // Stored under the input's name rather than the node type, before any chunk is loaded.
  if (!id_kinds.empty()) typed_columns.store(*entry.input, std::move(id_kinds));

  // Room for the rest of the input's nodes, made once the first chunk is in (its write settles
  // which graph takes the nodes), when that chunk was full (more follow) and every row makes a
  // node; a filter may keep few of them.
  std::uint64_t room =
      first && spec.filter.empty() ? table_ops::estimated_rows_after(*first, n, source) : 0;

  std::vector<coltype::ListCellWarning> list_records;
  std::vector<coltype::UntypedCells> untyped;
  KeyRepeats repeats;
  const bool numbered = spec.filter.empty();
  // Marks where this table's nodes begin, so it must be read before the first upsert. Together
  // with `chunk_start` it separates nodes that were in the graph beforehand from those made by
  // earlier chunks.
  const std::uint32_t table_start = graph.node_bound();
  std::uint64_t counter = 1;
  // The first chunk was filtered while settling kinds and must not be filtered again. When the
  // source was reopened `first` is empty, this is false, and the newly read first chunk gets its
  // filter in the loop.
  bool first_filtered = first.has_value();
  // The chunk after the one loading is read while it is written. Its read failure is reported
  // once the chunk before it has loaded, as when the chunks are read one after the other.
  ReadAhead<std::optional<RowTable>> ahead([&] { return next_chunk(*chunks); });
  for (;;) {
    std::optional<RowTable> chunk;
    if (first) {
      chunk = std::move(first);
      first.reset();
    } else if (pending) {
      chunk = std::move(pending);
      pending.reset();
      first_filtered = false;
    } else {
      // Nothing is running when the previous chunk was emptied by the filter, because the loop
      // moved on before load() could start a read; the chunk is then read directly. While a read
      // is running it owns `chunks` and `read_error`, so neither may be touched until take()
      // returns.
      chunk = ahead.running() ? ahead.take() : next_chunk(*chunks);
      if (read_error) return unreadable(*read_error);
      if (!chunk) break;
      first_filtered = false;
    }
    if (!spec.filter.empty() && !first_filtered) filter::row_mask(*chunk, spec.filter);
    first_filtered = false;
    if (chunk->row_count() == 0) continue;
    if (roles.auto_id) append_auto_ids(*chunk, roles.id_column, counter);
    // Types one chunk, releases its text, then upserts the frame. The steps after the reset must
    // use `frame` only, since `chunk` is empty by then.
    auto load = [&]() -> std::optional<StreamFailure> {
      DataFrame frame;
      std::vector<coltype::UntypedCells> chunk_untyped;
      if (auto failed = coltype::infer_columns(frame, *chunk, columns_of(*chunk), declared, {},
                                               list_records, &chunk_untyped, &wide_columns))
        return fail(*failed);
      merge_untyped(untyped, std::move(chunk_untyped));
      chunk.reset();
      // The next chunk is read once this one's text is given back, so that at most one chunk
      // of text and one typed frame are held at a time.
      if (!pending) ahead.start();
      // Checked before the upsert, so a chunk that fails here adds no nodes. Nodes from earlier
      // chunks remain in the graph, as this function does not undo them.
      if (std::optional<std::string> hidden = bulk::hidden_id_column(frame, roles.id_column))
        return StreamFailure{fmt::format("add_nodes '{}': {}", entry.type_name, *hidden), false};
      // Has to be read before the upsert; afterwards it would include this chunk's own nodes.
      const std::uint32_t chunk_start = graph.node_bound();
      NodeUpsertResult upserted = bulk::upsert_node_rows(
          graph, frame, entry.type_name, roles.id_column,
          roles.title_column ? std::optional<std::string_view>(*roles.title_column)
                             : std::nullopt,
          std::nullopt);
      if (auto* message = std::get_if<std::string>(&upserted))
        return StreamFailure{fmt::format("add_nodes '{}': {}", entry.type_name, *message), false};
      const auto& counts = std::get<NodeOperationReport>(upserted);
      // Only newly created nodes are counted; a row that updates or skips an existing node adds
      // nothing to the type's total.
      add_count(report, entry.type_name, counts.nodes_created);
      if (counts.nodes_updated > 0 || counts.nodes_skipped > 0) {
        // A key first met here whose node an earlier chunk of this table made repeats a key of
        // that chunk (nodes are numbered in the order they are made).
        repeats.note(frame, roles.id_column, numbered, [&](const Value& key) {
          const std::optional<std::uint32_t> node = graph.lookup_by_id(entry.type_name, key);
          // With table_start 100 and chunk_start 350, node 40 was there before this table and node
          // 360 comes from this chunk, so neither counts; node 120 was made by an earlier chunk,
          // so its key is a repeat. The graph is asked because chunks without repeats are passed
          // over below without noting their keys.
          return node && *node >= table_start && *node < chunk_start;
        });
      } else {
        // Every row made a new node, so no key can repeat here; only the row count is passed on,
        // to keep later row positions right.
        repeats.skip_rows(frame.row_count());
      }
      return std::nullopt;
    };
    if (std::optional<StreamFailure> failed = load()) return failed;
    if (room != 0) graph.backend.reserve(static_cast<std::size_t>(room), 0);
    // Cleared after the first loaded chunk so that the reservation is made at most once.
    room = 0;
  }
  // These records were gathered over all chunks and are reported once at the end, so a column with
  // trouble in many chunks does not warn once per chunk. A failure returned earlier leaves them
  // out.
  for (std::string& w : list_warnings(list_records, label)) report.warnings.push_back(std::move(w));
  for (std::string& w : typing::untyped_cell_warnings(label, untyped))
    report.warnings.push_back(std::move(w));
  for (std::string& w : repeats.warnings(label, roles.id_column))
    report.warnings.push_back(std::move(w));
  return std::nullopt;
}

}  // namespace tovlex::blueprint::nodes
