// Edge frames of foreign-key edges and the one writer every relationship builder goes through.
#include <algorithm>
#include <atomic>
#include <cmath>

#include <fmt/format.h>

#include "engine/blueprint/build/column_typing.h"
#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/typing/cell_parse.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/datatypes/text_numbers.h"
#include "engine/datatypes/unicode_case.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/id_forms_lookup.h"
#include "engine/mutation/bulk/edge_upsert.h"
#include "engine/util/error.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::fk {

namespace {

std::optional<bool> writer_hint(FreshTypeHint hint) {
  switch (hint) {
    case FreshTypeHint::Off: return false;
    case FreshTypeHint::On: return true;
    case FreshTypeHint::Automatic: break;
  }
  return std::nullopt;
}

// A whole-number id: a plain integer, else a finite float without fraction (saturated into the
// 64-bit range); nothing for anything else.
std::optional<std::int64_t> whole_id(std::string_view cell) {
  const std::string_view t = typing::trim_cell(cell);
  if (t.empty()) return std::nullopt;
  if (std::optional<std::int64_t> v = coltype::plain_integer(t)) return v;
  const std::optional<double> d = parse_float_text(t);
  if (!d || !std::isfinite(*d) || *d != std::trunc(*d) || std::fabs(*d) > 9223372036854775808.0)
    return std::nullopt;
  if (*d >= 9223372036854775807.0) return INT64_MAX;
  if (*d <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(*d);
}

// Rows from which the id columns of an edge frame are made side by side; below it, one pass.
constexpr std::size_t kSideBySideFrom = std::size_t{1} << 14;

ColumnKind kind_of_cells(const std::vector<std::optional<std::string_view>>& cells) {
  // Whether any cell is fractional: the same answer from parts looked at side by side.
  std::atomic<bool> fractional{false};
  auto look = [&](std::size_t begin, std::size_t end) {
    std::uint8_t flag = 0;
    for (std::size_t i = begin; i < end && !flag; ++i) {
      if (cells[i]) coltype::note_fractional_cell(flag, *cells[i]);
      if ((i & 1023) == 0 && fractional.load(std::memory_order_relaxed)) return;
    }
    if (flag) fractional.store(true, std::memory_order_relaxed);
  };
  if (cells.size() < kSideBySideFrom)
    look(0, cells.size());
  else
    parallel::for_each_chunk(cells.size(), 0,
                             [&](const parallel::Chunk& c) { look(c.begin, c.end); });
  return fractional.load() ? ColumnKind::String : ColumnKind::Int64;
}

// Runs fn(i) for every i below n, side by side when n is large.
template <class F>
void for_each_index(std::size_t n, F&& fn) {
  if (n < kSideBySideFrom) {
    for (std::size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  parallel::for_each_chunk(n, 0, [&](const parallel::Chunk& c) {
    for (std::size_t i = c.begin; i < c.end; ++i) fn(i);
  });
}

// The reading a key cell of an edge frame is looked up in, when not as it stands: a text, an
// integer, a fraction, a truth value, a date or a date-time.
enum class Reading : std::uint8_t { AsIs = 0, Text, Whole, Fraction, Truth, Day, Instant };
constexpr std::size_t kReadings = 7;

// A key's text in `reading`, by the cell readers the node build types key columns with; nothing
// when the text does not read so.
std::optional<Value> read_key(std::string_view text, Reading reading) {
  const std::string_view t = typing::trim_cell(text);
  switch (reading) {
    case Reading::AsIs:
    case Reading::Text: return Value::string(std::string(text));
    case Reading::Whole:
      if (const std::optional<std::int64_t> v = whole_id(t)) return Value::int64(*v);
      return std::nullopt;
    case Reading::Fraction:
      if (const std::optional<double> v = parse_float_text(t); v && !std::isnan(*v))
        return Value::float64(*v);
      return std::nullopt;
    case Reading::Truth:
      if (const std::optional<bool> v = typing::parse_bool_cell(t)) return Value::boolean(*v);
      return std::nullopt;
    case Reading::Day:
      if (const std::optional<Date> v = typing::parse_datetime_cell(t)) return Value::date_time(*v);
      return std::nullopt;
    case Reading::Instant:
      if (const std::optional<Timestamp> v = typing::parse_timestamp_cell(t))
        return Value::timestamp(*v);
      return std::nullopt;
  }
  return std::nullopt;
}

// The reading a text key takes on its own, the way a key column of such cells is typed on load
// when nothing declares its kind: true or false in any case a truth value, an integer an
// integer, any other finite number (also "7.0", which finds the node 7 all the same) a fraction;
// AsIs for a text (an integer past 64 bits included).
Reading own_reading(std::string_view text) {
  const std::string_view t = typing::trim_cell(text);
  if (t.empty() || typing::is_wide_integer(t)) return Reading::AsIs;
  if (typing::is_bool_word(t)) return Reading::Truth;
  if (coltype::plain_integer(t)) return Reading::Whole;
  if (const std::optional<double> d = parse_float_text(t); d && std::isfinite(*d))
    return Reading::Fraction;
  return Reading::AsIs;
}

// The readings a key column declared of another kind gives its cells ("1" and "yes" truth
// values, dates, date-times), tried for a key that names no node otherwise; date-times first, so
// that a date-time finds its instant before its day.
constexpr Reading kDeclaredReadings[] = {Reading::Truth, Reading::Instant, Reading::Day};

// The reading in which a key that names no node of the type as it stands is looked up, by
// `finds` (whether a value names a node): for a text cell (`text_cell`) its own reading, which a
// fraction or a truth value takes whether or not it finds a node (so that its stub is keyed by
// the value it reads as, whichever chunk or column it is met in: "TRUE" and "true" make one
// stub) and an integer or an infinity ("inf", "-inf", as a key column of floats reads them)
// only when it finds one and no other form of the text does; for an integer its digits as a
// text when they find a node; else the first declared reading that finds one; else AsIs.
template <class Finds>
Reading reading_for(std::string_view text, bool text_cell, const Finds& finds) {
  if (text_cell) {
    const Reading own = own_reading(text);
    if (own == Reading::Fraction || own == Reading::Truth) return own;
    if (own == Reading::Whole) {
      if (finds(Value::string(std::string(text)))) return Reading::AsIs;
      if (finds(*read_key(text, Reading::Whole))) return Reading::Whole;
    }
    if (own == Reading::AsIs) {
      const std::optional<Value> infinity = read_key(text, Reading::Fraction);
      if (infinity && std::isinf(infinity->as_float64()) &&
          !finds(Value::string(std::string(text))) && finds(*infinity))
        return Reading::Fraction;
    }
  } else if (finds(Value::string(std::string(text)))) {
    return Reading::Text;
  }
  for (Reading declared : kDeclaredReadings)
    if (const std::optional<Value> v = read_key(text, declared); v && finds(*v)) return declared;
  return Reading::AsIs;
}

// An id column holds one kind for all its cells, chosen over every cell: one text among numbers
// makes the column text, a fraction or a truth value makes it text too (its cells keep the
// spelling they were written in), and one text among a type's keys makes its ids texts while the
// keys pointing at them stay numbers. So each cell is looked up in the kind the node keyed by it
// was stored in: as it stands when that names a node, else in the reading reading_for gives it.
// Per row: the reading of the cell of `column`, Reading::AsIs for as it stands.
std::vector<Reading> other_readings(const DirGraph& graph, std::string_view type,
                                    const FrameColumn& column, std::size_t& count) {
  std::vector<Reading> readings;
  count = 0;
  const Arc<IdIndexSet::IdMap> map = graph.id_map_of(type);
  const bool has_ids = map && !map->empty();
  auto finds = [&](const Value& id) { return has_ids && !find_all_id_forms(*map, id).empty(); };
  auto note = [&](std::size_t r, Reading reading) {
    if (reading == Reading::AsIs) return;
    readings[r] = reading;
    ++count;
  };
  if (const auto* texts = std::get_if<CellsOf<ColumnKind::String>>(&column.cells)) {
    readings.assign(texts->size(), Reading::AsIs);
    for (std::size_t r = 0; r < texts->size(); ++r) {
      const std::optional<std::string>& cell = (*texts)[r];
      // The text's own key first: one probe, the common case.
      if (!cell || (has_ids && map->find(Value::string(*cell)))) continue;
      note(r, reading_for(*cell, true, finds));
    }
  } else if (const auto* ints = std::get_if<CellsOf<ColumnKind::Int64>>(&column.cells)) {
    // Keys other than integers live in the general part only.
    if (!has_ids || map->general_size() == 0) return readings;
    readings.assign(ints->size(), Reading::AsIs);
    for (std::size_t r = 0; r < ints->size(); ++r) {
      const std::optional<std::int64_t>& cell = (*ints)[r];
      if (!cell || finds(Value::int64(*cell))) continue;
      note(r, reading_for(std::to_string(*cell), false, finds));
    }
  }
  return readings;
}

// The cells of a declared key column that name no node of `type` as they stand but would name
// one in another reading of their text (a declared text "7" and the node 7): how many, and the
// first, for a warning that the column and the type's ids are declared of different kinds.
struct Misread {
  std::uint64_t count = 0;
  std::string first;
  ColumnKind kind = ColumnKind::String;
};
void note_misread(const DirGraph& graph, std::string_view type, const FrameColumn& column,
                  Misread& into) {
  std::size_t count = 0;
  const std::vector<Reading> readings = other_readings(graph, type, column, count);
  if (count == 0) return;
  const Arc<IdIndexSet::IdMap> map = graph.id_map_of(type);
  const auto* texts = std::get_if<CellsOf<ColumnKind::String>>(&column.cells);
  const auto* ints = std::get_if<CellsOf<ColumnKind::Int64>>(&column.cells);
  for (std::size_t r = 0; r < readings.size(); ++r) {
    if (readings[r] == Reading::AsIs) continue;
    const std::string text = texts ? *(*texts)[r] : std::to_string(*(*ints)[r]);
    const std::optional<Value> read = read_key(text, readings[r]);
    if (!read || find_all_id_forms(*map, *read).empty()) continue;
    if (into.count++ == 0) {
      into.first = text;
      into.kind = column.kind;
    }
  }
}

template <ColumnKind K, class Get>
FrameColumn typed_column(std::string name, const std::vector<std::optional<Value>>& values,
                         Get&& get) {
  CellsOf<K> cells;
  cells.reserve(values.size());
  for (const std::optional<Value>& v : values)
    cells.push_back(v ? std::optional(get(*v)) : std::nullopt);
  return FrameColumn{std::move(cells), std::move(name), K};
}

// The cells of the rows `rows` of a column, in `reading` (AsIs keeps them as they are; an
// integer column is read through its digits).
FrameColumn column_rows(const FrameColumn& column, const std::vector<std::size_t>& rows,
                        Reading reading) {
  const auto* texts = std::get_if<CellsOf<ColumnKind::String>>(&column.cells);
  const auto* ints = std::get_if<CellsOf<ColumnKind::Int64>>(&column.cells);
  if (reading != Reading::AsIs && (texts || ints)) {
    std::vector<std::optional<Value>> values;
    values.reserve(rows.size());
    for (std::size_t r : rows) {
      if (texts) values.push_back((*texts)[r] ? read_key(*(*texts)[r], reading) : std::nullopt);
      else values.push_back((*ints)[r] ? read_key(std::to_string(*(*ints)[r]), reading)
                                       : std::nullopt);
    }
    switch (reading) {
      case Reading::Whole:
        return typed_column<ColumnKind::Int64>(column.name, values,
                                               [](const Value& v) { return v.as_int64(); });
      case Reading::Fraction:
        return typed_column<ColumnKind::Float64>(column.name, values,
                                                 [](const Value& v) { return v.as_float64(); });
      case Reading::Truth:
        return typed_column<ColumnKind::Boolean>(column.name, values,
                                                 [](const Value& v) { return v.as_bool(); });
      case Reading::Day:
        return typed_column<ColumnKind::Date>(column.name, values,
                                              [](const Value& v) { return v.as_date(); });
      case Reading::Instant:
        return typed_column<ColumnKind::Timestamp>(
            column.name, values, [](const Value& v) { return v.as_timestamp(); });
      default:
        return typed_column<ColumnKind::String>(
            column.name, values, [](const Value& v) { return std::string(v.as_str()); });
    }
  }
  FrameColumn out{empty_cells(column.kind), column.name, column.kind};
  std::visit(
      [&](const auto& cells) {
        auto& into = std::get<std::decay_t<decltype(cells)>>(out.cells);
        into.reserve(rows.size());
        for (std::size_t r : rows) into.push_back(cells[r]);
      },
      column.cells);
  return out;
}

// The frame as parts whose id columns each hold the reading their cells find nodes in: the frame
// itself when every cell finds its node (or none) as it stands, else one part per combination of
// readings of the two sides, in the order of their first rows. The parts keep the frame's hint:
// their rows name pairs of nodes no other part names.
// A side whose key column is of a declared kind keeps its cells as they stand; an undeclared
// side pointing at a type of declared text ids reads its cells as texts.
void split_by_reading(const DirGraph& graph, DataFrame frame, FreshTypeHint hint,
                      std::string_view source_type, std::string_view source_column,
                      std::string_view target_type, std::string_view target_column,
                      DeclaredKeys declared,
                      std::vector<std::pair<DataFrame, FreshTypeHint>>& out) {
  const std::optional<std::size_t> s = frame.column_position(source_column);
  const std::optional<std::size_t> t = frame.column_position(target_column);
  std::size_t from_source = 0;
  std::size_t from_target = 0;
  std::vector<Reading> source_readings;
  std::vector<Reading> target_readings;
  auto readings_of = [&](const FrameColumn& column, std::string_view type, bool declared_kind,
                         bool text_ids, std::size_t& count) {
    count = 0;
    if (declared_kind) return std::vector<Reading>{};
    if (!text_ids) return other_readings(graph, type, column, count);
    // Texts stay as they are; integers are read through their digits.
    if (!std::holds_alternative<CellsOf<ColumnKind::Int64>>(column.cells))
      return std::vector<Reading>{};
    count = frame.row_count();
    return std::vector<Reading>(count, Reading::Text);
  };
  if (s)
    source_readings = readings_of(frame.columns()[*s], source_type, declared.source,
                                  declared.source_text_ids, from_source);
  if (t)
    target_readings = readings_of(frame.columns()[*t], target_type, declared.target,
                                  declared.target_text_ids, from_target);
  if (from_source == 0 && from_target == 0) {
    out.emplace_back(std::move(frame), hint);
    return;
  }
  const std::size_t n = frame.row_count();
  std::vector<std::size_t> groups[kReadings * kReadings];
  std::vector<std::size_t> order;
  for (std::size_t r = 0; r < n; ++r) {
    const auto side = [&](const std::vector<Reading>& readings, std::size_t count) {
      return count ? static_cast<std::size_t>(readings[r]) : 0;
    };
    const std::size_t g =
        side(source_readings, from_source) * kReadings + side(target_readings, from_target);
    if (groups[g].empty()) order.push_back(g);
    groups[g].push_back(r);
  }
  for (std::size_t g : order) {
    std::vector<FrameColumn> columns;
    for (std::size_t c = 0; c < frame.column_count(); ++c) {
      Reading reading = Reading::AsIs;
      if (s && c == *s) reading = static_cast<Reading>(g / kReadings);
      else if (t && c == *t) reading = static_cast<Reading>(g % kReadings);
      columns.push_back(column_rows(frame.columns()[c], groups[g], reading));
    }
    out.emplace_back(DataFrame::from_columns(std::move(columns)), hint);
  }
}

}  // namespace

Naming naming_of(const DirGraph& graph, std::string_view type, const Value& id, bool declared) {
  auto finds = [&](const Value& v) { return graph.lookup_by_id(type, v).has_value(); };
  if (finds(id)) return Naming::AsItStands;
  if (declared) return Naming::None;
  std::optional<std::string> text;
  if (id.tag() == ValueTag::String) text.emplace(id.as_str());
  else if (id.tag() == ValueTag::Int64) text = std::to_string(id.as_int64());
  if (!text) return Naming::None;
  const Reading reading = reading_for(*text, id.tag() == ValueTag::String, finds);
  if (reading == Reading::AsIs) return Naming::None;
  const std::optional<Value> read = read_key(*text, reading);
  return read && finds(*read) ? Naming::OtherReading : Naming::None;
}

std::uint64_t write_edge_frame_parts(DirGraph& graph,
                                     std::vector<std::pair<DataFrame, FreshTypeHint>> parts,
                                     std::string_view relationship_type,
                                     std::string_view source_type,
                                     std::string_view source_id_column,
                                     std::string_view target_type,
                                     std::string_view target_id_column, BuildReport& report,
                                     DeclaredKeys declared) {
  std::uint64_t written = 0;
  std::uint64_t skipped = 0;
  std::uint64_t stubs = 0;
  std::string joined;
  std::vector<std::pair<DataFrame, FreshTypeHint>> read;
  Misread misread[2];
  for (auto& [frame, hint] : parts) {
    for (const auto& [on, type, column, into] :
         {std::tuple{declared.source, source_type, source_id_column, &misread[0]},
          std::tuple{declared.target, target_type, target_id_column, &misread[1]}})
      if (const std::optional<std::size_t> c = frame.column_position(column); on && c)
        note_misread(graph, type, frame.columns()[*c], *into);
    split_by_reading(graph, std::move(frame), hint, source_type, source_id_column, target_type,
                     target_id_column, declared, read);
  }
  for (const auto& [type, column, from] :
       {std::tuple{source_type, source_id_column, &misread[0]},
        std::tuple{target_type, target_id_column, &misread[1]}})
    if (from->count > 0)
      report.warnings.push_back(fmt::format(
          "[{}] -[{}]-> {}: {} key(s) in '{}' name no {} node as written, though read as "
          "another kind they would (first: '{}'); '{}' is declared {}, so each made a stub "
          "keyed as written. Declare '{}' and the ids of {} of one kind.",
          source_type, relationship_type, target_type, from->count, column, type, from->first,
          column, typing::declared_kind_name(from->kind), column, type));
  for (auto& [frame, hint] : read) {
    ConnectionUpsertResult result;
    try {
      result = bulk::add_connections(graph, std::move(frame), relationship_type, source_type,
                                     source_id_column, target_type, target_id_column, std::nullopt,
                                     std::nullopt, std::nullopt, writer_hint(hint));
    } catch (const EngineError& failure) {
      // A name the graph cannot intern refuses the frame like any other refusal.
      result = failure.message();
    }
    if (auto* message = std::get_if<std::string>(&result)) {
      report.errors.push_back(
          fmt::format("[{}] edge {}: {}", source_type, relationship_type, *message));
      continue;
    }
    const auto& r = std::get<ConnectionOperationReport>(result);
    if (r.connections_skipped > 0) {
      skipped += r.connections_skipped;
      for (const std::string& e : r.errors) {
        if (!joined.empty()) joined += "; ";
        joined += e;
      }
    }
    stubs += r.stubs_vivified;
    written += r.connections_created + r.connections_updated;
    // Every relationship of a build is made by the build, so a row merged into any of them
    // joined a pair an earlier row of the build joined (of this frame or of an earlier chunk).
    if (r.connections_updated > 0 || r.rows_merged_into_earlier > 0) {
      RepeatedEdgeRows& merged = report.repeated_edge_rows[fmt::format(
          "[{}] -[{}]-> {}", source_type, relationship_type, target_type)];
      merged.rows += std::max(r.connections_updated, r.rows_merged_into_earlier);
      // The pairs of rows merged into a relationship an earlier frame or chunk made are not
      // counted, so the pairs are named without a count.
      for (const auto* list : {&r.repeated_pairs_named, &r.merged_pairs_named})
        for (const auto& pair : *list)
          if (merged.named.size() < kNamedRepeatedPairs &&
              std::find(merged.named.begin(), merged.named.end(), pair) == merged.named.end())
            merged.named.push_back(pair);
    }
  }
  if (skipped > 0)
    report.warnings.push_back(fmt::format("[{}] -[{}]-> {}: {} skipped ({})", source_type,
                                          relationship_type, target_type, skipped, joined));
  if (stubs > 0)
    report.warnings.push_back(
        fmt::format("[{}] -[{}]-> {}: {} stub node(s) vivified for missing endpoints",
                    source_type, relationship_type, target_type, stubs));
  return written;
}

std::uint64_t write_edge_frame(DirGraph& graph, DataFrame frame, std::string_view relationship_type,
                               std::string_view source_type, std::string_view source_id_column,
                               std::string_view target_type, std::string_view target_id_column,
                               BuildReport& report, FreshTypeHint hint, DeclaredKeys declared) {
  std::vector<std::pair<DataFrame, FreshTypeHint>> parts;
  parts.emplace_back(std::move(frame), hint);
  return write_edge_frame_parts(graph, std::move(parts), relationship_type, source_type,
                                source_id_column, target_type, target_id_column, report,
                                declared);
}

OrderedMap<FkEdge> edge_list(const SpecEntry& entry) {
  OrderedMap<FkEdge> out = entry.spec.connections.fk_edges;
  const NodeSpec& spec = entry.spec;
  if (spec.parent && spec.parent_fk) {
    std::string name = "OF_" + to_upper_full(*spec.parent);
    if (!out.contains(name)) {
      FkEdge link;
      link.target = *spec.parent;
      link.fk = *spec.parent_fk;
      out.insert_or_assign(std::move(name), std::move(link));
    }
  }
  return out;
}

std::string pk_column(const SpecEntry& entry) {
  if (!entry.spec.pk) return "id";
  if (*entry.spec.pk == "auto") return fmt::format("_{}_id", entry.type_name);
  return *entry.spec.pk;
}

bool ids_declared_text(const JobList& jobs, std::string_view type) {
  for (const SpecEntry* e : jobs) {
    if (e->type_name != type) continue;
    // A manual type without a pk keys its nodes by "name".
    const std::string id_column = e->manual && !e->spec.pk ? "name" : pk_column(*e);
    const std::string* t = e->spec.properties.find(id_column);
    return t && typing::parse_type_name(*t) == ColumnKind::String;
  }
  return false;
}

TextOrderedMap declared_key_types(const SpecEntry& entry, const FkEdge& edge,
                                  std::string_view pk_column) {
  TextOrderedMap out;
  auto known = [](const std::string* type) { return type && typing::parse_type_name(*type); };
  const NodeSpec& spec = entry.spec;
  const bool auto_id = spec.pk && *spec.pk == "auto";
  if (const std::string* t = spec.properties.find(pk_column); !auto_id && known(t))
    out.insert_or_assign(std::string(pk_column), *t);
  const std::string* fk_type = edge.property_types.find(edge.fk);
  if (!known(fk_type)) fk_type = spec.properties.find(edge.fk);
  if (known(fk_type)) out.insert_or_assign(edge.fk, *fk_type);
  return out;
}

std::string target_column_name(const FkEdge& edge, std::string_view pk_column) {
  return edge.fk == pk_column ? fmt::format("_target_{}", edge.fk) : edge.fk;
}

std::variant<EdgePropertySpec, std::string> prepare_edge_properties(std::string_view edge_name,
                                                                    std::string_view node_type,
                                                                    const FkEdge& edge,
                                                                    std::string_view pk_column) {
  const std::string target = target_column_name(edge, pk_column);
  EdgePropertySpec out;
  auto kept = [&](std::string_view name) {
    return std::find(out.properties.begin(), out.properties.end(), name) != out.properties.end();
  };
  for (const std::string& p : edge.properties) {
    if (p == pk_column || p == edge.fk)
      return fmt::format(
          "[{}] fk_edge {}: property '{}' is an id column (pk '{}', fk '{}'); the edge already "
          "carries it",
          node_type, edge_name, p, pk_column, edge.fk);
    if (!kept(p)) out.properties.push_back(p);
  }
  std::vector<std::string> targets;
  for (const auto& [from, to] : edge.rename) {
    if (from == pk_column || from == edge.fk)
      return fmt::format(
          "[{}] fk_edge {}: rename of fk column '{}' is not supported — 'fk' and 'pk' name the "
          "CSV columns",
          node_type, edge_name, from);
    if (!kept(from))
      return fmt::format("[{}] fk_edge {}: rename key '{}' is not in 'properties'", node_type,
                         edge_name, from);
    const bool taken = to == pk_column || to == target || (to != from && kept(to)) ||
                       std::find(targets.begin(), targets.end(), to) != targets.end();
    if (taken)
      return fmt::format("[{}] fk_edge {}: rename target '{}' collides with another column",
                         node_type, edge_name, to);
    targets.push_back(to);
    out.rename.insert_or_assign(from, to);
  }
  for (const auto& [column, type] : edge.property_types)
    if (typing::parse_type_name(type)) out.property_types.insert_or_assign(column, type);
  return out;
}

std::optional<std::string> add_id_column(DataFrame& frame, std::string name,
                                         const std::vector<std::optional<std::string_view>>& cells,
                                         ColumnKind kind) {
  if (kind == ColumnKind::Int64) {
    CellsOf<ColumnKind::Int64> ints(cells.size());
    for_each_index(cells.size(), [&](std::size_t i) {
      if (cells[i]) ints[i] = whole_id(*cells[i]);
    });
    return frame.add_column(std::move(name), kind, std::move(ints));
  }
  CellsOf<ColumnKind::String> texts(cells.size());
  for_each_index(cells.size(), [&](std::size_t i) {
    if (cells[i] && !cells[i]->empty()) texts[i].emplace(*cells[i]);
  });
  return frame.add_column(std::move(name), kind, std::move(texts));
}

std::string missing_key_column(std::string_view label, std::string_view role,
                               std::string_view column, const std::vector<std::string>& columns) {
  std::string listed;
  for (const std::string& c : columns) {
    if (!listed.empty()) listed += ", ";
    listed += c;
  }
  return fmt::format(
      "{}: {} '{}' is not a column of its table (columns: {}); the build stops rather than "
      "leave the relationship out. Name one of the table's columns.",
      label, role, column, listed.empty() ? std::string("none") : listed);
}

bool written_otherwise(std::string_view cell) {
  const std::string_view t = typing::trim_cell(cell);
  if (t.empty()) return false;
  const std::optional<std::int64_t> v = coltype::plain_integer(t);
  return v && t != std::to_string(*v);
}

std::optional<std::string> add_reference_column(
    DataFrame& frame, std::string name, const std::vector<std::optional<std::string_view>>& cells,
    ColumnKind kind) {
  if (kind == ColumnKind::Int64 &&
      std::any_of(cells.begin(), cells.end(), [](const std::optional<std::string_view>& c) {
        return c && written_otherwise(*c);
      }))
    kind = ColumnKind::String;
  return add_id_column(frame, std::move(name), cells, kind);
}

DataFrame keep_written_keys(DataFrame frame, std::string_view name, const RowTable& table,
                            std::size_t column, bool voted) {
  const std::optional<std::size_t> at = frame.column_position(name);
  if (!at) return frame;
  const ColumnKind kind = frame.columns()[*at].kind;
  const bool read_as_value =
      voted && (kind == ColumnKind::Float64 || kind == ColumnKind::Boolean);
  if (kind != ColumnKind::Int64 && !read_as_value) return frame;
  const std::size_t n = table.row_count();
  if (frame.row_count() != n) return frame;
  if (kind == ColumnKind::Int64) {
    bool otherwise = false;
    for (std::size_t r = 0; r < n && !otherwise; ++r)
      otherwise = !table.is_missing(r, column) && written_otherwise(table.cell(r, column));
    if (!otherwise) return frame;
  }
  CellsOf<ColumnKind::String> texts(n);
  std::visit(
      [&](const auto& cells) {
        for (std::size_t r = 0; r < n; ++r)
          if (cells[r]) texts[r].emplace(typing::trim_cell(table.cell(r, column)));
      },
      frame.columns()[*at].cells);
  std::vector<FrameColumn> columns = frame.columns();
  columns[*at] = FrameColumn{std::move(texts), columns[*at].name, ColumnKind::String};
  return DataFrame::from_columns(std::move(columns));
}

EdgeFrameResult build_edge_frame(const RowTable& table, const std::string& pk_column,
                                 std::size_t pk_index, const std::string& fk_column,
                                 std::size_t fk_index, const EdgePropertySpec& spec,
                                 const OrderedMap<ColumnKind>* id_types,
                                 std::vector<typing::ListCellWarning>& notes,
                                 const std::vector<std::string>* wide_by_vote) {
  const std::string target = fk_column == pk_column ? fmt::format("_target_{}", fk_column)
                                                    : fk_column;
  // A self-referencing edge needs the one cell on both sides; otherwise the fk cell decides.
  const std::size_t decides = fk_column == pk_column ? pk_index : fk_index;
  const std::size_t n = table.row_count();
  std::vector<std::size_t> selected;
  if (n < kSideBySideFrom) {
    for (std::size_t r = 0; r < n; ++r)
      if (!table.is_missing(r, decides)) selected.push_back(r);
  } else {
    std::vector<std::vector<std::size_t>> parts =
        parallel::run_region(n, [&](const parallel::Chunk& c) {
          std::vector<std::size_t> rows;
          for (std::size_t r = c.begin; r < c.end; ++r)
            if (!table.is_missing(r, decides)) rows.push_back(r);
          return rows;
        });
    std::size_t kept = 0;
    for (const auto& p : parts) kept += p.size();
    selected.reserve(kept);
    for (const auto& p : parts) selected.insert(selected.end(), p.begin(), p.end());
  }
  if (selected.empty()) return std::monostate{};
  std::vector<std::optional<std::string_view>> sources(selected.size());
  std::vector<std::optional<std::string_view>> targets(selected.size());
  for_each_index(selected.size(), [&](std::size_t i) {
    const std::size_t r = selected[i];
    if (!table.is_missing(r, pk_index)) sources[i] = table.cell(r, pk_index);
    std::string_view target_cell = table.cell(r, decides);
    if (spec.trim_target_ids) target_cell = typing::trim_cell(target_cell);
    targets[i] = target_cell;
  });

  auto kind_for = [&](const std::string& name,
                      const std::vector<std::optional<std::string_view>>& cells) {
    if (id_types)
      if (const ColumnKind* k = id_types->find(name)) return *k;
    return kind_of_cells(cells);
  };
  EdgeFrame out;
  out.target_column = target;
  std::optional<RowTable> cut;
  auto rows = [&]() -> const RowTable& {
    if (!cut && selected.size() < n) cut = table_ops::take_rows(table, selected);
    return cut ? *cut : table;
  };
  // A key column of a declared kind is typed as the node build types the ids it names; a text
  // one takes its cells as gathered (trimmed when they point at a manual type).
  auto add_declared = [&](const std::string& column, const std::string& type,
                          const std::string& name,
                          const std::vector<std::optional<std::string_view>>& cells) {
    if (typing::parse_type_name(type) == ColumnKind::String)
      return add_id_column(out.frame, name, cells, ColumnKind::String);
    TextOrderedMap types;
    types.insert_or_assign(column, type);
    TextOrderedMap renames;
    if (name != column) renames.insert_or_assign(column, name);
    return coltype::infer_columns(out.frame, rows(), {column}, types, renames, notes);
  };
  const std::string* pk_type = spec.key_types.find(pk_column);
  const std::string* fk_type = spec.key_types.find(fk_column);
  out.declared = DeclaredKeys{pk_type != nullptr, fk_type != nullptr};
  if (auto failed = pk_type ? add_declared(pk_column, *pk_type, pk_column, sources)
                            : add_id_column(out.frame, pk_column, sources,
                                            kind_for(pk_column, sources)))
    return std::move(*failed);
  if (auto failed = fk_type ? add_declared(fk_column, *fk_type, target, targets)
                            : add_reference_column(out.frame, target, targets,
                                                   kind_for(fk_column, targets)))
    return std::move(*failed);
  sources.clear();
  targets.clear();

  std::vector<std::string> present;
  for (const std::string& p : spec.properties) {
    if (table.column_index(p)) present.push_back(p);
    else out.missing_properties.push_back(p);
  }
  if (!present.empty()) {
    if (auto failed = coltype::infer_columns(out.frame, rows(), present,
                                             spec.property_types, spec.rename, notes, nullptr,
                                             wide_by_vote))
      return std::move(*failed);
  }
  return out;
}

}  // namespace tovlex::blueprint::fk
