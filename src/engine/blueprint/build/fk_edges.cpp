// Foreign-key edges: prepared in parallel for inputs read whole, built chunk by chunk for the
// streamed ones, and the phase that runs both.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "engine/blueprint/build/edge_chunks.h"
#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/read_ahead.h"
#include "engine/blueprint/build/row_filter.h"
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/build/typed_columns.h"
#include "engine/blueprint/timeseries.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint::fk {

namespace {

// The label already opens with the node type, so build_fk_edges returns this text as it is;
// passing it through its `fail` would put the type in front twice.
std::string missing_fk_message(std::string_view type, std::string_view fk, std::string_view edge,
                               const RowTable& table) {
  return missing_key_column(fmt::format("[{}] fk_edge {}", type, edge), "FK column", fk,
                            table.columns);
}
std::string missing_pk_message(std::string_view type, std::string_view pk, std::string_view edge,
                               const RowTable& table) {
  return missing_key_column(fmt::format("[{}] fk_edge {}", type, edge), "pk column", pk,
                            table.columns);
}
// For a failure that costs one edge only: callers add it to the errors and go on with the next
// edge.
std::string frame_failure(std::string_view type, std::string_view edge, std::string_view e) {
  return fmt::format("[{}] failed to build edge DataFrame for {}: {}", type, edge, e);
}
std::string missing_property(std::string_view type, std::string_view edge, std::string_view p) {
  return fmt::format(
      "[{}] fk_edge {}: property column '{}' not found in the source CSV — the edge is built "
      "without it",
      type, edge, p);
}
std::string edge_label(std::string_view edge, std::string_view type) {
  return fmt::format("fk_edge '{}' (node '{}')", edge, type);
}

// `next` is taken by reference so that numbering runs on across the chunks of a streamed input: a
// first chunk of 3 rows takes 1 to 3 and the second starts at 4.
void append_auto_ids(RowTable& table, const std::string& column, std::uint64_t& next) {
  table_ops::append_row_counter(table, column, next);
}

bool is_manual(const std::vector<std::string>& manual_types, const std::string& type) {
  return std::find(manual_types.begin(), manual_types.end(), type) != manual_types.end();
}

// Runs as one task of a parallel batch, so it touches neither the graph nor the report: errors,
// warnings and frames are gathered in the result, and load_fk_edges passes them on in list order.
// Gives nothing when the entry has no input, no edges or an input that fails to load.
std::optional<FkSpecResult> prepare_spec(const SpecEntry& entry, const InputsMap& inputs,
                                         BuildCache& cache,
                                         const std::vector<std::string>& manual_types) {
  if (!entry.input) return std::nullopt;
  const OrderedMap<FkEdge> edges = edge_list(entry);
  if (edges.empty()) return std::nullopt;
  DeclaredTypes source_types;
  auto found = lookup_named_spec(inputs, *entry.input);
  // A failed lookup is passed over here and leaves `source_types` empty; the load below decides
  // whether the specification goes on.
  if (auto* source = std::get_if<const InputSource*>(&found))
    source_types = (*source)->declared_types();
  SharedTableResult loaded = cache.get_or_load(inputs, *entry.input);
  // The node phase reads the same input through the same cache and reports a failed load.
  if (std::holds_alternative<std::string>(loaded)) return std::nullopt;

  const NodeSpec& spec = entry.spec;
  SharedTable shared = std::get<SharedTable>(loaded);
  // A private copy made at the first change. The loaded table is shared through the cache, so
  // filtering or numbering it in place would change it for its other readers; a specification that
  // changes nothing reads the shared table without a copy.
  std::optional<RowTable> own;
  auto writable = [&]() -> RowTable& {
    if (!own) own = *shared;
    return *own;
  };
  // Rows are dropped before the ids are numbered, so "auto" counts only the rows that are left: of
  // three rows with the second filtered out, the others get 1 and 2.
  if (!spec.filter.empty()) filter::row_mask(writable(), spec.filter);
  if (spec.timeseries) timeseries::drop_zero_part_rows(writable(), *spec.timeseries);
  FkSpecResult out;
  out.node_type = entry.type_name;
  out.pk_column = pk_column(entry);
  if (spec.pk && *spec.pk == "auto") {
    std::uint64_t next = 1;
    append_auto_ids(writable(), out.pk_column, next);
  }
  // Bound only after the last call of `writable`, since a copy made later would leave this
  // reference on the unchanged shared table.
  const RowTable& table = own ? *own : *shared;

  for (const auto& [name, edge] : edges) {
    const std::optional<std::size_t> fk_index = table.column_index(edge.fk);
    if (!fk_index) {
      // A missing key column ends the whole specification, while a bad property setting or an
      // unbuildable frame below costs only its own edge.
      out.stop = missing_fk_message(entry.type_name, edge.fk, name, table);
      return out;
    }
    const std::optional<std::size_t> pk_index = table.column_index(out.pk_column);
    if (!pk_index) {
      out.stop = missing_pk_message(entry.type_name, out.pk_column, name, table);
      return out;
    }
    auto prepared = prepare_edge_properties(name, entry.type_name, edge, out.pk_column);
    if (auto* message = std::get_if<std::string>(&prepared)) {
      out.errors.push_back(std::move(*message));
      continue;
    }
    EdgePropertySpec& props = std::get<EdgePropertySpec>(prepared);
    nodes::fill_inferred_types(props.property_types, source_types);
    props.trim_target_ids = is_manual(manual_types, edge.target);
    props.key_types = declared_key_types(entry, edge, out.pk_column);
    std::vector<typing::ListCellWarning> notes;
    // No id kinds are passed: the whole table is at hand, so an undeclared key column gets its
    // kind from all its values. Cells "1", "2" and "x" make it String.
    EdgeFrameResult built = build_edge_frame(table, out.pk_column, *pk_index, edge.fk, *fk_index,
                                             props, nullptr, notes);
    // Without a single fk value there is no frame, and the edge leaves no warnings either.
    if (std::holds_alternative<std::monostate>(built)) continue;
    if (auto* message = std::get_if<std::string>(&built)) {
      out.errors.push_back(frame_failure(entry.type_name, name, *message));
      continue;
    }
    EdgeFrame& frame = std::get<EdgeFrame>(built);
    for (std::string& w : typing::list_column_warnings(edge_label(name, entry.type_name), notes))
      out.warnings.push_back(std::move(w));
    for (const std::string& p : frame.missing_properties)
      out.warnings.push_back(missing_property(entry.type_name, name, p));
    // `declared` is not complete yet: whether the target's ids are declared text depends on the
    // full job list, which load_fk_edges has and this function does not.
    out.groups.push_back(EdgeGroup{name, edge.target, std::move(frame.target_column),
                                   std::move(frame.frame), frame.declared});
  }
  return out;
}

}  // namespace

std::vector<FkSpecResult> build_fk_edges_parallel(const JobList& jobs, const InputsMap& inputs,
                                                  BuildCache& cache,
                                                  const std::vector<std::string>& manual_types) {
  // Each job fills a slot of its own, possibly an empty one, so dropping the empty slots
  // afterwards keeps the results in list order.
  std::vector<std::optional<FkSpecResult>> prepared = parallel::collect(
      jobs.size(),
      [&](std::size_t i) { return prepare_spec(*jobs[i], inputs, cache, manual_types); });
  std::vector<FkSpecResult> out;
  for (auto& p : prepared)
    if (p) out.push_back(std::move(*p));
  return out;
}

// Settles every column kind first, then builds and writes all edges of a chunk before going to the
// next. Relationships written before a message is returned stay in the graph; nothing here takes
// them back.
std::optional<std::string> build_fk_edges(DirGraph& graph, const SpecEntry& entry,
                                          const InputsMap& inputs,
                                          const TypedColumnCache& typed_columns,
                                          const std::vector<std::string>& manual_types,
                                          const JobList& jobs, BuildReport& report) {
  if (!entry.input) return std::nullopt;
  const OrderedMap<FkEdge> edges = edge_list(entry);
  if (edges.empty()) return std::nullopt;
  const std::string& type = entry.type_name;
  const NodeSpec& spec = entry.spec;
  auto fail = [&](const std::string& message) {
    return std::optional<std::string>(fmt::format("[{}] {}", type, message));
  };
  auto found = lookup_named_spec(inputs, *entry.input);
  if (auto* message = std::get_if<std::string>(&found)) return fail(*message);
  const InputSource& source = *std::get<const InputSource*>(found);
  const std::string pk = pk_column(entry);
  const bool auto_id = spec.pk && *spec.pk == "auto";

  // What one edge carries from chunk to chunk. It is filled by position below, so the order of the
  // fields matters.
  struct Kept {
    // This and `edge` point into the local `edges` map, which therefore has to outlive `kept` and
    // stay unchanged.
    const std::string* name;
    const FkEdge* edge;
    EdgePropertySpec props;
    std::vector<typing::ListCellWarning> notes;
    // Property columns already reported as missing, so that a column absent from every chunk gives
    // one warning instead of one per chunk.
    std::set<std::string> reported_missing;
    // Whether the relationship type was new to the graph before the first chunk.
    bool fresh_type = false;
    // Handed to the chunk writer only when `fresh_type` is set.
    edge_chunks::WrittenPairs pairs;
    bool target_text_ids = false;
  };
  std::vector<Kept> kept;
  const DeclaredTypes source_types = source.declared_types();
  for (const auto& [name, edge] : edges) {
    auto prepared = prepare_edge_properties(name, type, edge, pk);
    if (auto* message = std::get_if<std::string>(&prepared)) {
      report.errors.push_back(std::move(*message));
      continue;
    }
    // The graph is asked about the type here, ahead of any write, because after the first written
    // chunk the answer would no longer tell whether the type was new.
    Kept k{&name, &edge, std::move(std::get<EdgePropertySpec>(prepared)), {}, {},
           !graph.has_connection_type(name), {}, ids_declared_text(jobs, edge.target)};
    // Has to come before the vote list is made: a property that has a type by then is not voted
    // on.
    nodes::fill_inferred_types(k.props.property_types, source_types);
    k.props.trim_target_ids = is_manual(manual_types, edge.target);
    k.props.key_types = declared_key_types(entry, edge, pk);
    kept.push_back(std::move(k));
  }

  // Column kinds, settled before any chunk: the key columns from what the streamed node build
  // recorded for this input when it has all of them, the undeclared properties by votes.
  const std::vector<std::string> keys = nodes::key_columns(entry, pk);
  OrderedMap<ColumnKind> id_types;
  std::vector<std::string> to_scan;
  {
    // The recorded kinds are used all or none: with "id" recorded but the fk column not, both are
    // scanned again.
    std::optional<OrderedMap<ColumnKind>> cached = typed_columns.find(*entry.input);
    bool all = cached.has_value();
    for (const std::string& k : keys) {
      if (auto_id && k == pk) continue;  // numbered by the build itself
      if (!cached || !cached->contains(k)) all = false;
    }
    if (all) {
      for (const std::string& k : keys)
        if (const ColumnKind* kind = cached->find(k)) id_types.insert_or_assign(k, *kind);
    } else {
      for (const std::string& k : keys)
        if (!(auto_id && k == pk)) to_scan.push_back(k);
    }
    // The "auto" column is not in the input, so it is neither looked up nor scanned; its kind is
    // known from the counter.
    if (auto_id) id_types.insert_or_assign(pk, ColumnKind::Int64);
  }
  // A column that several edges carry as a property is voted on once, and its result then serves
  // each of them.
  std::vector<std::string> to_vote;
  for (const Kept& k : kept)
    for (const std::string& p : k.props.properties)
      if (!k.props.property_types.contains(p) &&
          std::find(to_vote.begin(), to_vote.end(), p) == to_vote.end())
        to_vote.push_back(p);

  auto settled = edge_chunks::SettledChunks::open(source, nodes::chunk_size(), spec.filter, to_vote,
                                                  to_scan);
  if (auto* message = std::get_if<std::string>(&settled)) return fail(*message);
  edge_chunks::SettledChunks& chunks = std::get<edge_chunks::SettledChunks>(settled);
  const TextOrderedMap inferred = chunk_types::type_names_from_votes(chunks.votes);
  const std::vector<std::string> wide_columns = typing::wide_integer_columns(chunks.votes);
  // Votes only fill gaps: a type that was declared or came from the source stays.
  for (Kept& k : kept)
    for (const std::string& p : k.props.properties)
      if (const std::string* t = inferred.find(p); t && !k.props.property_types.contains(p))
        k.props.property_types.insert_or_assign(p, *t);
  for (auto& [column, kind] : chunk_types::id_kinds_from_flags(chunks.flags))
    id_types.insert_or_assign(column, kind);
  if (auto w = chunk_types::two_pass_warning(fmt::format("fk_edge properties (node '{}')", type),
                                             inferred, chunks.full_pass))
    report.warnings.push_back(std::move(*w));

  // Lives outside the loop, since starting again at 1 would give rows of different chunks the same
  // id.
  std::uint64_t next_id = 1;
  // Room for the relationships of the chunks after the first, one per row and edge, made once
  // the first is written when it was full and no filter thins the rows.
  bool first_chunk = spec.filter.empty();
  // The next chunk is read while this one is typed and written.
  ReadAhead<std::optional<RowTableResult>> ahead([&] { return chunks.next(); });
  for (;;) {
    // The first chunk is read right here, as nothing has been started yet; later rounds take the
    // one begun during the round before.
    std::optional<RowTableResult> item = ahead.running() ? ahead.take() : chunks.next();
    if (!item) break;
    if (auto* message = std::get_if<std::string>(&*item)) return fail(*message);
    // Started only once the current item is known to be a table, so no read begins after the end
    // or after a failed one. From here on `chunks` belongs to that read, and the loop works on
    // `item` alone.
    ahead.start();
    RowTable& chunk = std::get<RowTable>(*item);
    if (auto_id) append_auto_ids(chunk, pk, next_id);
    const std::optional<std::size_t> pk_index = chunk.column_index(pk);
    // The pk column serves all edges, so the message simply names the first of them.
    if (!pk_index) return missing_pk_message(type, pk, edges.begin()->first, chunk);
    for (Kept& k : kept) {
      const std::optional<std::size_t> fk_index = chunk.column_index(k.edge->fk);
      if (!fk_index) return missing_fk_message(type, k.edge->fk, *k.name, chunk);
      // The kinds in `id_types` hold for all chunks. Judged chunk by chunk, an fk column with "1"
      // and "2" in the first and "x" in the second would be Int64 and then String; settled
      // beforehand, it is String in both.
      EdgeFrameResult built = build_edge_frame(chunk, pk, *pk_index, k.edge->fk, *fk_index,
                                               k.props, &id_types, k.notes, &wide_columns);
      if (std::holds_alternative<std::monostate>(built)) continue;
      if (auto* message = std::get_if<std::string>(&built)) {
        report.errors.push_back(frame_failure(type, *k.name, *message));
        continue;
      }
      EdgeFrame& frame = std::get<EdgeFrame>(built);
      // Set again for each chunk because build_edge_frame returns a new `declared` every time.
      frame.declared.target_text_ids = k.target_text_ids;
      for (const std::string& p : frame.missing_properties)
        if (k.reported_missing.insert(p).second)
          report.warnings.push_back(missing_property(type, *k.name, p));
      const std::uint64_t written = edge_chunks::write_chunk_frame(
          graph, k.fresh_type ? &k.pairs : nullptr, 0, std::move(frame.frame), *k.name, type, pk,
          k.edge->target, frame.target_column, report, frame.declared);
      report.edge_input_rows[*k.name] += written;
    }
    // The estimated rows are multiplied by the edges kept: 10000 rows still expected and 3 edges
    // make room for 30000 relationships.
    if (first_chunk)
      graph.backend.reserve(0, static_cast<std::size_t>(table_ops::estimated_rows_after(
                                   chunk, nodes::chunk_size(), source) * kept.size()));
    first_chunk = false;
  }
  // The notes of all chunks are summed up here, once per edge, instead of warning again for each
  // chunk.
  for (Kept& k : kept)
    for (std::string& w : typing::list_column_warnings(edge_label(*k.name, type), k.notes))
      report.warnings.push_back(std::move(w));
  return std::nullopt;
}

namespace {

using Clock = std::chrono::steady_clock;
// Times in reverse order give 0, as a negative count would wrap to a huge unsigned number. Parts
// of a millisecond are cut off: 1999 microseconds count as 1.
std::uint64_t ms_between(Clock::time_point a, Clock::time_point b) {
  return b < a ? 0
               : static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(b - a).count());
}

}  // namespace

// Frames of inputs read whole are prepared in parallel, but written one after another in list
// order, so the graph has a single writer. The streamed specifications follow, each reading and
// writing in turn.
std::optional<std::string> load_fk_edges(DirGraph& graph, const JobList& jobs,
                                         const InputsMap& inputs, BuildCache& cache,
                                         BuildReport& report) {
  const bool profile = profile_switch();
  JobList streamed;
  JobList prepared;
  std::vector<std::string> manual_types;
  // The manual types must be complete before any frame is prepared, because an edge may point at a
  // manual type that stands later in the list.
  for (const SpecEntry* e : jobs) {
    if (e->manual) manual_types.push_back(e->type_name);
    (nodes::should_stream(*e, inputs) ? streamed : prepared).push_back(e);
  }

  const Clock::time_point prep_start = Clock::now();
  std::vector<FkSpecResult> results =
      build_fk_edges_parallel(prepared, inputs, cache, manual_types);
  const Clock::time_point serial_start = Clock::now();
  std::uint64_t connect_ms = 0;
  // All results are checked before the first write, so a key column missing from the last prepared
  // specification stops the build before any relationship of this phase is written.
  for (FkSpecResult& r : results)
    if (r.stop) return std::move(*r.stop);
  for (FkSpecResult& r : results) {
    for (std::string& e : r.errors) report.errors.push_back(std::move(e));
    for (std::string& w : r.warnings) report.warnings.push_back(std::move(w));
    for (EdgeGroup& g : r.groups) {
      const Clock::time_point t = Clock::now();
      g.declared.target_text_ids = ids_declared_text(jobs, g.target_type);
      // The writer decides about freshness at each call, since an earlier group may already have
      // written the same relationship type from another specification.
      const std::uint64_t written =
          write_edge_frame(graph, std::move(g.frame), g.relationship_type, r.node_type,
                           r.pk_column, g.target_type, g.target_column, report,
                           FreshTypeHint::Automatic, g.declared);
      report.edge_input_rows[g.relationship_type] += written;
      connect_ms += ms_between(t, Clock::now());
    }
  }
  const Clock::time_point stream_start = Clock::now();
  // The first streamed specification that fails ends the phase, and those after it are not read.
  for (const SpecEntry* e : streamed)
    if (auto failed =
            build_fk_edges(graph, *e, inputs, cache.typed_columns(), manual_types, jobs, report))
      return failed;
  const Clock::time_point end = Clock::now();
  // The serial total starts after the parallel preparation and includes the streaming time, so the
  // figures printed overlap and do not add up.
  if (profile)
    std::fputs(fmt::format("    fk parallel prep: {} ms | serial connect: {} ms | streaming ({} "
                           "specs): {} ms | serial total: {} ms\n",
                           ms_between(prep_start, serial_start), connect_ms, streamed.size(),
                           ms_between(stream_start, end), ms_between(serial_start, end))
                   .c_str(),
               stderr);
  return std::nullopt;
}

}  // namespace tovlex::blueprint::fk
