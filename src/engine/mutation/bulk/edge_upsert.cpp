#include "engine/mutation/bulk/edge_upsert.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "engine/graph/dir_graph/disk_persistence.h"
#include "engine/graph/dir_graph/index_builders.h"
#include "engine/graph/schema/internal_nodes.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"
#include "engine/languages/cypher/executor/write/index_maintenance.h"
#include "engine/mutation/bulk/fresh_edges.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/bulk/node_upsert.h"
#include "engine/mutation/bulk/rel_constraint_gate.h"
#include "engine/mutation/bulk/repeated_pairs.h"
#include "engine/mutation/connection_batch.h"
#include "engine/mutation/endpoint_resolution.h"
#include "engine/util/huge_pages.h"

namespace tovlex::bulk {

namespace {

// The title a row gives one side: none when that side has no title column or the cell is empty.
std::optional<Value> side_title(const DataFrame& frame, std::optional<std::size_t> column,
                                const std::optional<std::vector<Value>>& values, std::size_t row) {
  std::optional<Value> v;
  if (values && row < values->size()) {
    v = (*values)[row];
  } else if (column) {
    v = DataFrame::value_at(frame.columns()[*column], row);
  }
  if (!v || v->is_null()) return std::nullopt;
  return v;
}

// Sizes a scratch array that is filled at once: its pages are prepared before the first touch.
template <class V>
void size_for_fill(V& v, std::size_t n, const typename V::value_type& fill = {}) {
  v.reserve(n);
  prepare_growth_for_fill(v);
  v.resize(n, fill);
}

// Orders resolved rows by source node, then by row. The list arrives in row order, so a stable
// counting pass over the source nodes gives that order in linear time; a list whose sources
// span far more slots than it has rows takes stable counting passes over 11-bit digits of the
// source instead, as many as the largest source needs (a short such list, or one out of row
// order, is sorted). Digits of 11 bits keep each pass's counters and its 2,048 write streams in
// the nearer caches, where 16-bit digits scattered every row to a line of its own.
void order_by_source(std::vector<ResolvedEndpoints>& ready) {
  const bool in_row_order =
      std::is_sorted(ready.begin(), ready.end(), [](const auto& a, const auto& b) {
        return a.row < b.row;
      });
  std::uint32_t largest = 0;
  for (const ResolvedEndpoints& r : ready) largest = std::max(largest, r.source);
  // The digit passes clear and scan a table of counters each; a list far shorter than that is
  // sorted directly (a build that loads thousands of small groups pays the tables for every
  // group otherwise).
  constexpr std::size_t kRadixMinRows = 8192;
  if (!in_row_order ||
      (largest > 4 * ready.size() + 1024 && ready.size() < kRadixMinRows)) {
    std::sort(ready.begin(), ready.end(), [](const ResolvedEndpoints& a, const ResolvedEndpoints& b) {
      return a.source != b.source ? a.source < b.source : a.row < b.row;
    });
    return;
  }
  if (largest > 4 * ready.size() + 1024) {
    constexpr int kDigitBits = 11;
    constexpr std::uint32_t kDigitMask = (1u << kDigitBits) - 1;
    std::vector<ResolvedEndpoints> other;
    size_for_fill(other, ready.size());
    std::vector<std::uint64_t> starts(std::size_t{1} << kDigitBits);
    for (int shift = 0; shift < 32 && (largest >> shift) != 0; shift += kDigitBits) {
      std::fill(starts.begin(), starts.end(), 0);
      for (const ResolvedEndpoints& r : ready) ++starts[(r.source >> shift) & kDigitMask];
      std::uint64_t at = 0;
      for (std::uint64_t& s : starts) at += std::exchange(s, at);
      for (const ResolvedEndpoints& r : ready)
        other[starts[(r.source >> shift) & kDigitMask]++] = r;
      ready.swap(other);
    }
    return;
  }
  std::vector<std::uint64_t> starts(std::size_t{largest} + 2, 0);
  for (const ResolvedEndpoints& r : ready) ++starts[std::size_t{r.source} + 1];
  for (std::size_t i = 1; i < starts.size(); ++i) starts[i] += starts[i - 1];
  std::vector<ResolvedEndpoints> ordered;
  size_for_fill(ordered, ready.size());
  for (const ResolvedEndpoints& r : ready) ordered[starts[r.source]++] = r;
  ready.swap(ordered);
}

// The property cells of the resolved rows in the order the rows are written: cell i of each
// returned column belongs to ready[i]. The frame is read in row order and each cell written to
// its place; those scattered writes overlap far better than the scattered reads that fetching
// each written row's cells from the frame would need.
std::vector<FrameColumn> cells_in_write_order(const DataFrame& data,
                                              std::span<const PropertyColumn> columns,
                                              std::span<const ResolvedEndpoints> ready) {
  if (columns.empty()) return {};
  constexpr std::uint32_t kNotWritten = std::numeric_limits<std::uint32_t>::max();
  // The frame's row count is not asked for: the id columns may have given up their cells.
  std::size_t rows = 0;
  for (const ResolvedEndpoints& r : ready) rows = std::max<std::size_t>(rows, r.row + 1);
  std::vector<std::uint32_t> position;
  size_for_fill(position, rows, kNotWritten);
  // A row whose id several nodes hold is written once per node: its cells are then fetched for
  // each written row instead.
  bool repeated = false;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    std::uint32_t& p = position[ready[i].row];
    repeated = repeated || p != kNotWritten;
    p = static_cast<std::uint32_t>(i);
  }
  std::vector<FrameColumn> out;
  out.reserve(columns.size());
  for (const PropertyColumn& c : columns) {
    const FrameColumn& column = data.columns()[c.column];
    std::visit(
        [&](const auto& cells) {
          std::decay_t<decltype(cells)> placed;
          size_for_fill(placed, ready.size());
          if (repeated) {
            for (std::size_t i = 0; i < ready.size(); ++i) {
              const std::size_t r = ready[i].row;
              if (r < cells.size() && cells[r]) placed[i] = cells[r];
            }
          } else {
            const std::size_t n = std::min(cells.size(), position.size());
            for (std::size_t r = 0; r < n; ++r) {
              const std::uint32_t p = position[r];
              if (p != kNotWritten && cells[r]) placed[p] = cells[r];
            }
          }
          out.push_back(FrameColumn{FrameCells(std::move(placed)), column.name, column.kind});
        },
        column.cells);
  }
  return out;
}

// Writes one row's endpoint titles; returns whether any title was written.
bool apply_row_titles(DirGraph& g, const TitlePlan& plan, const DataFrame& frame,
                      std::size_t row, std::uint32_t source, std::uint32_t target) {
  bool wrote = false;
  if (plan.source_title_column) {
    if (std::optional<Value> t =
            side_title(frame, plan.source_title_column, plan.source_title_values, row)) {
      g.backend.set_node_title(source, std::move(*t));
      wrote = true;
    }
  }
  if (plan.target_title_column) {
    if (std::optional<Value> t =
            side_title(frame, plan.target_title_column, plan.target_title_values, row)) {
      g.backend.set_node_title(target, std::move(*t));
      wrote = true;
    }
  }
  return wrote;
}

// Indexes that cover a node's title follow the titles the load wrote.
void refresh_title_types(DirGraph& g, const TitlePlan& plan, std::string_view source_type,
                         std::string_view target_type) {
  auto refresh = [&](std::string_view type) {
    if (cypher::type_has_indexes(g, type)) rebuild_type_indexes(g, type, nullptr);
    const cypher::ConstraintStores& stores = g.constraint_stores();
    const bool unique = std::any_of(stores.unique_indexes.begin(), stores.unique_indexes.end(),
                                    [&](const auto& e) { return e.first.first == type; });
    if (unique) rebuild_unique_indexes(g, {std::string(type)}, g.constraints_mut().unique_indexes);
  };
  if (plan.source_title_column) refresh(source_type);
  if (plan.target_title_column && target_type != source_type) refresh(target_type);
}

}  // namespace

std::vector<PropertyColumn> edge_property_columns(const DataFrame& frame,
                                                  std::string_view source_id_field,
                                                  std::string_view target_id_field,
                                                  std::optional<std::string_view> source_title,
                                                  std::optional<std::string_view> target_title) {
  std::vector<PropertyColumn> out;
  const auto& columns = frame.columns();
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const std::string& name = columns[i].name;
    if (name == source_id_field || name == target_id_field) continue;
    if ((source_title && name == *source_title) || (target_title && name == *target_title))
      continue;
    if (frame.column_position(name) != i) continue;
    out.push_back(PropertyColumn{name, InternedKey::from_name(name), i});
  }
  return out;
}

EdgeProperties edge_row_properties(const DataFrame& frame, std::span<const PropertyColumn> columns,
                           std::size_t row) {
  EdgeProperties props;
  props.reserve(columns.size());
  for (const PropertyColumn& c : columns) {
    std::optional<Value> v = DataFrame::value_at(frame.columns()[c.column], row);
    if (v && !v->is_null()) props.emplace_back(c.key, std::move(*v));
  }
  return props;
}

void null_id_messages(std::vector<std::string>& errors, std::uint64_t null_sources,
                      std::string_view source_id_field, std::uint64_t null_targets,
                      std::string_view target_id_field) {
  if (null_sources != 0)
    errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", null_sources,
                                 "source", source_id_field));
  if (null_targets != 0)
    errors.push_back(fmt::format("Skipped {} rows: null values in {} ID field '{}'", null_targets,
                                 "target", target_id_field));
}

std::optional<std::string> register_connection_type(
    DirGraph& graph, std::string_view connection_type, std::string_view source_type,
    std::string_view target_type, const std::map<std::string, std::string>& property_types) {
  if (!node_type_known(graph, source_type))
    return fmt::format("Source type '{}' does not exist in graph", source_type);
  if (!node_type_known(graph, target_type))
    return fmt::format("Target type '{}' does not exist in graph", target_type);
  graph.note_connection_type(connection_type, source_type, target_type,
                             {property_types.begin(), property_types.end()});
  return std::nullopt;
}

std::variant<std::uint64_t, std::string> create_provisional_endpoints(DirGraph& graph,
                                                                      std::string_view node_type,
                                                                      std::span<const Value> ids) {
  std::vector<std::vector<Value>> rows;
  rows.reserve(ids.size());
  for (const Value& id : ids) {
    // A node that exists by now is not turned into a stub.
    if (graph.lookup_by_id(node_type, id)) continue;
    rows.push_back({id, Value::boolean(true)});
  }
  if (rows.empty()) return std::uint64_t{0};
  DataFrameResult built = DataFrame::from_rows({"id", "_provisional"}, std::move(rows));
  if (auto* message = std::get_if<std::string>(&built)) return std::move(*message);
  DataFrame& frame = std::get<DataFrame>(built);
  NodeUpsertResult loaded =
      upsert_node_rows(graph, frame, node_type, "id", std::nullopt, "preserve");
  if (auto* message = std::get_if<std::string>(&loaded)) return std::move(*message);
  return std::get<NodeOperationReport>(loaded).nodes_created;
}

std::string missing_column(std::string_view side, std::string_view field, const DataFrame& frame) {
  return fmt::format("{} ID column '{}' not found in DataFrame. Available columns: [{}]", side,
                     field, fmt::join(frame.column_names(), ", "));
}

void intern_edge_load_names(DirGraph& graph, const DataFrame& data,
                            std::string_view connection_type, std::string_view source_type,
                            std::string_view target_type) {
  std::vector<std::string> names{std::string(connection_type), std::string(source_type),
                                 std::string(target_type),     "_provisional",
                                 "updated_at",                 "git_sha",
                                 "modified_by"};
  for (const FrameColumn& c : data.columns()) names.push_back(c.name);
  auto checked = graph.interner.keys_for_names(std::span<const std::string>(names));
  if (const auto* collision = std::get_if<InternerCollision>(&checked))
    throw collision->to_error();
  for (const std::string& name : names) graph.interner.intern(name);
}

ConnectionUpsertResult add_connections(DirGraph& graph, DataFrame data,
                                       std::string_view connection_type,
                                       std::string_view source_type,
                                       std::string_view source_id_field,
                                       std::string_view target_type,
                                       std::string_view target_id_field,
                                       std::optional<std::string_view> source_title_field,
                                       std::optional<std::string_view> target_title_field,
                                       std::optional<std::string_view> conflict_handling,
                                       std::optional<bool> assume_new_edges) {
  const DiskOperationScope operation(graph);
  if (std::optional<std::string> refused = internal_endpoint_refusal(source_type, target_type))
    return std::move(*refused);
  intern_edge_load_names(graph, data, connection_type, source_type, target_type);
  auto parsed = parse_conflict_handling(conflict_handling);
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  const ConflictHandling policy = std::get<ConflictHandling>(parsed);

  if (!data.column_position(source_id_field))
    return missing_column("Source", source_id_field, data);
  if (!data.column_position(target_id_field))
    return missing_column("Target", target_id_field, data);

  EdgeEndpointSpec spec{std::string(source_type),
                        std::string(source_id_field),
                        std::string(target_type),
                        std::string(target_id_field),
                        source_title_field ? std::optional<std::string>(*source_title_field)
                                           : std::nullopt,
                        target_title_field ? std::optional<std::string>(*target_title_field)
                                           : std::nullopt};
  graph.pending_constraint_violation.reset();
  EndpointResult resolved =
      resolve_edge_endpoints(graph, data, spec, graph.constraint_stores());
  if (auto* message = std::get_if<std::string>(&resolved)) return std::move(*message);
  auto& [resolution, plan] = std::get<std::pair<EndpointResolution, TitlePlan>>(resolved);

  const std::size_t rows = data.row_count();
  // Past resolution the id columns are read again only when they also give titles; their cells
  // go now, which lowers the peak of a large load.
  for (const std::optional<std::size_t> id_column :
       {data.column_position(source_id_field), data.column_position(target_id_field)}) {
    if (id_column && id_column != plan.source_title_column &&
        id_column != plan.target_title_column)
      data.release_cells(*id_column);
  }
  ConnectionWriteBatch batch(rows);
  batch.conflict_mode = policy;
  const auto& known_types = *graph.connection_type_metadata;
  batch.skip_existing_check = assume_new_edges.value_or(
      known_types.empty() || !known_types.contains(std::string(connection_type)));

  const std::vector<PropertyColumn> columns = edge_property_columns(
      data, source_id_field, target_id_field, source_title_field, target_title_field);
  // Each relationship is judged on the values the conflict policy leaves after every row of
  // its pair merged in; a batch that looks up no stored relationship merges the rows of the
  // batch alone.
  GateMode gate_mode = GateMode::WithStored;
  if (batch.skip_existing_check)
    gate_mode = policy == ConflictHandling::Sum ? GateMode::PendingOnly : GateMode::RowsAlone;
  const GateRequest gate{connection_type,     columns, resolution.resolved,
                         resolution.unresolved, data,    policy,
                         gate_mode};
  if (auto refused = rel_constraint_gate::check_rows(graph, gate)) return std::move(*refused);

  // Stub endpoints are made before any relationship is written, so a refused stub ends the call
  // with nothing but endpoint titles changed.
  std::uint64_t stubs = 0;
  for (const auto& [type, missing] :
       {std::pair<std::string_view, const std::vector<Value>*>{source_type,
                                                               &resolution.missing_source_ids},
        std::pair<std::string_view, const std::vector<Value>*>{target_type,
                                                               &resolution.missing_target_ids}}) {
    if (missing->empty()) continue;
    auto made = create_provisional_endpoints(graph, type, *missing);
    if (auto* message = std::get_if<std::string>(&made)) return std::move(*message);
    stubs += std::get<std::uint64_t>(made);
  }
  if (!node_type_known(graph, source_type))
    return fmt::format("Source type '{}' does not exist in graph", source_type);
  if (!node_type_known(graph, target_type))
    return fmt::format("Target type '{}' does not exist in graph", target_type);

  std::vector<std::string> errors;
  std::uint64_t skipped = resolution.skipped_source_null + resolution.skipped_target_null;
  std::uint64_t staged = 0;
  bool titles_written = false;
  auto stage_fields = [&](EdgeProperties fields, std::uint32_t source,
                          std::uint32_t target) {
    try {
      batch.stage(source, target, std::move(fields), graph, connection_type);
      ++staged;
    } catch (const EngineError& failure) {
      errors.push_back(fmt::format("Failed to add connection: {}", failure.message()));
      ++skipped;
    }
  };
  auto stage = [&](std::size_t row, std::uint32_t source, std::uint32_t target) {
    stage_fields(edge_row_properties(data, columns, row), source, target);
  };

  // Titles in input order (the last row naming a node wins), then the writes grouped by source.
  std::vector<ResolvedEndpoints>& ready = resolution.resolved;
  if (plan.source_title_column || plan.target_title_column) {
    for (const ResolvedEndpoints& r : ready)
      titles_written |= apply_row_titles(graph, plan, data, r.row, r.source, r.target);
  }
  if (ready.size() >= 2) order_by_source(ready);
  // Rows that join a pair an earlier row joins merge into its relationship: found now, while
  // the rows are in hand, to be named in the report. (With rows left for the second
  // resolution, once their pairs are known too.)
  RepeatedPairs repeated;
  if (resolution.unresolved.empty()) repeated = find_repeated_pairs(ready);
  std::vector<ResolvedEndpoints> late_pairs;
  {
    std::vector<FrameColumn> placed = cells_in_write_order(data, columns, ready);
    // Rows left for the second resolution read their cells from the frame; without them the
    // frame's property cells are no longer needed.
    if (resolution.unresolved.empty())
      for (const PropertyColumn& c : columns) data.release_cells(c.column);
    // With no row left for the second resolution the rows can be written in one pass.
    const bool written = resolution.unresolved.empty() &&
                         write_fresh_edges(graph, batch, connection_type, ready, placed, columns);
    if (written) staged += ready.size();
    for (std::size_t i = 0; !written && i < ready.size(); ++i) {
      EdgeProperties fields;
      fields.reserve(columns.size());
      for (std::size_t c = 0; c < columns.size(); ++c) {
        std::optional<Value> v = DataFrame::value_at(placed[c], i);
        if (v && !v->is_null()) fields.emplace_back(columns[c].key, std::move(*v));
      }
      stage_fields(std::move(fields), ready[i].source, ready[i].target);
    }
  }

  for (const UnresolvedEndpoints& u : resolution.unresolved) {
    const std::vector<std::uint32_t> sources = graph.lookup_all_by_id(source_type, u.source_id);
    const std::vector<std::uint32_t> targets = graph.lookup_all_by_id(target_type, u.target_id);
    if (sources.empty() || targets.empty()) {
      ++skipped;
      continue;
    }
    for (std::uint32_t source : sources) {
      for (std::uint32_t target : targets) {
        titles_written |= apply_row_titles(graph, plan, data, u.row, source, target);
        stage(u.row, source, target);
        late_pairs.push_back(ResolvedEndpoints{u.row, source, target});
      }
    }
  }
  if (!resolution.unresolved.empty()) {
    late_pairs.insert(late_pairs.end(), ready.begin(), ready.end());
    std::sort(late_pairs.begin(), late_pairs.end(),
              [](const ResolvedEndpoints& a, const ResolvedEndpoints& b) {
                return a.source != b.source ? a.source < b.source : a.row < b.row;
              });
    repeated = find_repeated_pairs(late_pairs);
  }
  if (titles_written) refresh_title_types(graph, plan, source_type, target_type);

  null_id_messages(errors, resolution.skipped_source_null, source_id_field,
                   resolution.skipped_target_null, target_id_field);
  if (auto refused = register_connection_type(graph, connection_type, source_type, target_type,
                                              batch.property_types(graph)))
    return std::move(*refused);

  ConnectionBatchTotals totals = std::move(batch).finish(graph, connection_type);
  if (totals.created > 0) graph.invalidate_edge_type_caches();
  ConnectionOperationReport report = ConnectionOperationReport::create(
      "add_connections", totals, skipped, totals.flush_seconds);
  report.stubs_vivified = stubs;
  if (policy == ConflictHandling::Skip) {
    // 'skip' leaves a relationship that is there as it was: a row that finds one (stored, or
    // made by an earlier row) writes nothing and is counted as skipped, not as an update.
    const std::uint64_t left = staged > totals.created ? staged - totals.created : 0;
    report.connections_skipped += left;
    report.connections_updated = 0;
    report.repeats_skipped = true;
  }
  report.rows_merged_into_earlier = repeated.rows;
  report.repeated_pairs = repeated.pairs;
  if (repeated.rows > 0) report.repeated_pairs_named = pair_ids(graph, repeated.named);
  if (!totals.merged_pairs.empty()) report.merged_pairs_named = pair_ids(graph, totals.merged_pairs);
  report = std::move(report).with_errors(std::move(errors));
  // The version step is the write prologue's (prepare_graph_for_write): one load, one step.
  return report;
}

}  // namespace tovlex::bulk
