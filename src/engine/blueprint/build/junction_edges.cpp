// Junction edges: a separate table, one relationship per row, read in chunks, to one target type
// fixed by the declaration, named per row by a type column, or found by looking the id up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/blueprint/build/edge_chunks.h"
#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/nodes.h"
#include "engine/blueprint/build/read_ahead.h"
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/build/table_ops.h"
#include "engine/blueprint/build/typed_columns.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::blueprint::junction {

// Where an edge's target type comes from. Not file-local, as `Opened` below holds one.
enum class TargetMode { Fixed, ByColumn, ByLookup };

namespace {

constexpr std::uint64_t kDefaultChunkSize = 100000;

}  // namespace

std::uint64_t chunk_size() {
  const std::uint64_t n =
      nodes::count_setting("TOVLEX_BLUEPRINT_JUNCTION_CHUNK_SIZE").value_or(kDefaultChunkSize);
  // A chunk of no rows would read nothing and report nothing for the whole table.
  return n == 0 ? 1 : n;
}

// A junction edge set made ready to read: its columns, types and target mode checked and its
// input opened with the column types settled. Needs no graph, so it may be made while the
// phases before the junction phase run. Not file-local: the open-ahead state below holds one.
struct Opened {
  // The message that refuses the edge set; nothing else is set then.
  std::optional<std::string> refusal;
  // The refusal is a junction table that is there but cannot be read: it stops the build.
  bool unreadable = false;
  std::vector<std::string> needed;
  TextOrderedMap declared;
  TextOrderedMap renames;
  std::vector<std::string> wide_columns;  // typed text for their integers past 64 bits
  std::vector<std::string> voted;         // the needed columns no declaration types
  fk::DeclaredKeys declared_keys;         // the key columns the blueprint declares a type of
  TargetMode mode = TargetMode::Fixed;
  const InputSource* source = nullptr;
  std::optional<edge_chunks::SettledChunks> chunks;
  std::optional<std::string> two_pass_warning;
};

namespace {

Opened open_edges(const SpecEntry& owner, const std::string& rel, const JunctionEdge& edge,
                  const InputsMap& inputs, std::uint64_t chunk_rows) {
  Opened out;
  auto refuse = [&](std::string message) {
    Opened refused;
    refused.refusal = std::move(message);
    return refused;
  };
  auto failure = [&](const std::string& message) {
    return fmt::format("junction {}: {}", rel, message);
  };

  // Preparation: the columns it needs, the declared types, the renames, the target mode.
  std::vector<std::string>& needed = out.needed;
  needed.push_back(edge.source_fk);
  auto add_needed = [&](const std::string& c) {
    if (std::find(needed.begin(), needed.end(), c) == needed.end()) needed.push_back(c);
  };
  add_needed(edge.target_fk);
  for (const std::string& p : edge.properties) add_needed(p);
  TextOrderedMap& declared = out.declared;
  for (const auto& [column, type] : edge.property_types)
    if (typing::parse_type_name(type)) declared.insert_or_assign(column, type);
  out.declared_keys = fk::DeclaredKeys{declared.contains(edge.source_fk),
                                       declared.contains(edge.target_fk)};
  std::vector<std::string> new_names;
  for (const auto& [key, to] : edge.rename) {
    if (key == edge.source_fk || key == edge.target_fk)
      return refuse(fmt::format(
          "junction {}: rename of fk column '{}' is not supported — source_fk/target_fk name the "
          "CSV columns",
          rel, key));
    if (std::find(edge.properties.begin(), edge.properties.end(), key) == edge.properties.end())
      return refuse(fmt::format("junction {}: rename key '{}' is not in 'properties'", rel, key));
    const bool collides =
        (to != key && std::find(needed.begin(), needed.end(), to) != needed.end()) ||
        std::find(new_names.begin(), new_names.end(), to) != new_names.end();
    if (collides)
      return refuse(
          fmt::format("junction {}: rename target '{}' collides with another column", rel, to));
    new_names.push_back(to);
    out.renames.insert_or_assign(key, to);
  }
  if (edge.target.empty())
    return refuse(fmt::format("junction {}: 'target' names no node type", rel));
  if (edge.target_type_column &&
      (*edge.target_type_column == edge.source_fk || *edge.target_type_column == edge.target_fk))
    return refuse(fmt::format(
        "junction {}: target_type_column '{}' is an fk column — it names the column holding each "
        "row's target *type*, not its id",
        rel, *edge.target_type_column));
  out.mode = edge.target_type_column ? TargetMode::ByColumn
             : edge.target.size() == 1 ? TargetMode::Fixed
                                       : TargetMode::ByLookup;
  const std::optional<std::string>& input = edge.file ? edge.file : edge.csv;
  if (!input)
    return refuse(fmt::format("junction {}: neither 'csv' nor 'file' names an input", rel));
  auto found = lookup_named_spec(inputs, *input);
  if (auto* message = std::get_if<std::string>(&found)) return refuse(failure(*message));
  out.source = std::get<const InputSource*>(found);
  nodes::fill_inferred_types(declared, out.source->declared_types());

  // Types of the needed columns without a declared type, settled before the first chunk. With
  // several target types named per row, each target type's ids keep their own kind (integers
  // for one, texts for another): the target id column is typed over each chunk's rows of one
  // target type, not over the whole table, where the mix would turn every id into text.
  const bool ids_per_target = out.mode == TargetMode::ByColumn && edge.target.size() > 1;
  std::vector<std::string> to_vote;
  for (const std::string& c : needed) {
    if (declared.contains(c)) continue;
    out.voted.push_back(c);
    if (!(ids_per_target && c == edge.target_fk)) to_vote.push_back(c);
  }
  static const OrderedMap<GenericValue> no_filter;
  auto settled =
      edge_chunks::SettledChunks::open(*out.source, chunk_rows, no_filter, to_vote, {});
  if (auto* message = std::get_if<std::string>(&settled)) {
    Opened refused = refuse(failure(*message));
    refused.unreadable = !out.source->file_missing();
    return refused;
  }
  out.chunks.emplace(std::move(std::get<edge_chunks::SettledChunks>(settled)));
  const TextOrderedMap inferred = chunk_types::type_names_from_votes(out.chunks->votes);
  for (const auto& [column, type] : inferred) declared.insert_or_assign(column, type);
  out.wide_columns = typing::wide_integer_columns(out.chunks->votes);
  const std::string label = fmt::format("junction '{}' (node '{}')", rel, owner.type_name);
  out.two_pass_warning = chunk_types::two_pass_warning(label, inferred, out.chunks->full_pass);
  return out;
}

// Writes the relationships of an opened edge set; the message of a junction table that cannot
// be read, which stops the build.
// `jobs`: the specifications whose declared id kinds the keys of the edge set are read in.
std::optional<std::string> write_edges(DirGraph& graph, const SpecEntry& owner,
                                       const std::string& relationship_type,
                                       const JunctionEdge& edge, Opened opened,
                                       std::uint64_t chunk_rows, const JobList& jobs,
                                       BuildReport& report) {
  const std::string& rel = relationship_type;
  const std::string& node_type = owner.type_name;
  if (opened.refusal) {
    if (opened.unreadable) return std::move(*opened.refusal);
    report.errors.push_back(std::move(*opened.refusal));
    return std::nullopt;
  }
  auto failure = [&](const std::string& message) {
    return fmt::format("junction {}: {}", rel, message);
  };
  const std::vector<std::string>& needed = opened.needed;
  const TextOrderedMap& declared = opened.declared;
  const TextOrderedMap& renames = opened.renames;
  const TargetMode mode = opened.mode;
  const InputSource& source = *opened.source;
  edge_chunks::SettledChunks& chunks = *opened.chunks;
  const std::string label = fmt::format("junction '{}' (node '{}')", rel, node_type);
  auto is_voted = [&](const std::string& column) {
    return std::find(opened.voted.begin(), opened.voted.end(), column) != opened.voted.end();
  };
  if (opened.two_pass_warning) report.warnings.push_back(std::move(*opened.two_pass_warning));

  // Whether the relationship type is new to the graph, fixed before the first chunk writes it.
  const bool fresh_type = !graph.has_connection_type(rel);
  edge_chunks::WrittenPairs written_pairs;
  std::vector<typing::ListCellWarning> notes;
  std::map<std::string, std::uint64_t> unknown_types;
  // Declared property columns the table lacks: named once, the relationships built without them.
  std::set<std::string> absent_properties;
  // Room for the relationships of the chunks after the first, made once the first is written
  // (its write settles which graph takes them) when it was full: most rows of a junction table
  // make a relationship.
  bool first_chunk = true;

  // A chunk made ready to write: what it reports and writes, in the order of a one-by-one build.
  struct Write {
    std::size_t target = 0;
    std::vector<std::pair<DataFrame, fk::FreshTypeHint>> parts;
  };
  // A read of the table that failed: it ends the build.
  struct Unreadable {
    std::string message;
  };
  struct ReadyChunk {
    std::vector<std::variant<std::string, Write, Unreadable>> steps;  // an error line, or a write
    std::optional<std::uint64_t> room;  // set on the first chunk that reaches its writes
  };
  // Splits a chunk's rows by target type (in the order of `target`), types each group and takes
  // its written pairs. Only the looked-up targets read the graph.
  auto make_ready = [&](std::optional<RowTableResult> item) -> std::optional<ReadyChunk> {
    if (!item) return std::nullopt;
    ReadyChunk out;
    if (auto* message = std::get_if<std::string>(&*item)) {
      out.steps.emplace_back(Unreadable{failure(*message)});
      return out;
    }
    const RowTable& chunk = std::get<RowTable>(*item);
    const std::string edge_label = fmt::format("[{}] junction {}", node_type, rel);
    for (const auto& [role, key] : {std::pair<std::string_view, const std::string*>{
                                        "source_fk column", &edge.source_fk},
                                    {"target_fk column", &edge.target_fk}}) {
      if (!chunk.column_index(*key)) {
        out.steps.emplace_back(
            Unreadable{fk::missing_key_column(edge_label, role, *key, chunk.columns)});
        return out;
      }
    }
    std::vector<std::string> present;
    for (const std::string& c : needed) {
      if (chunk.column_index(c)) present.push_back(c);
      else absent_properties.insert(c);
    }
    const std::size_t n = chunk.row_count();
    if (n == 0) return out;

    std::vector<std::vector<std::size_t>> groups(edge.target.size());
    if (mode == TargetMode::Fixed) {
      groups[0].resize(n);
      for (std::size_t r = 0; r < n; ++r) groups[0][r] = r;
    } else if (mode == TargetMode::ByColumn) {
      const std::optional<std::size_t> col = chunk.column_index(*edge.target_type_column);
      if (!col) {
        out.steps.emplace_back(Unreadable{fk::missing_key_column(
            edge_label, "target_type_column", *edge.target_type_column, chunk.columns)});
        return out;
      }
      for (std::size_t r = 0; r < n; ++r) {
        const std::string_view name = chunk.cell(r, *col);
        auto it = std::find(edge.target.begin(), edge.target.end(), name);
        if (it == edge.target.end()) ++unknown_types[std::string(name)];
        else groups[static_cast<std::size_t>(it - edge.target.begin())].push_back(r);
      }
    } else {
      std::optional<std::size_t> id_col = chunk.column_index(edge.target_fk);
      if (!id_col) {
        groups[0].resize(n);
        for (std::size_t r = 0; r < n; ++r) groups[0][r] = r;
      } else {
        DataFrame ids;
        std::vector<typing::ListCellWarning> dropped;
        if (auto failed =
                coltype::infer_columns(ids, chunk, {edge.target_fk}, declared, {}, dropped)) {
          // Sending every row to the first target would link ids of the other types to stubs of
          // the first: the chunk builds nothing instead and says why.
          out.steps.emplace_back(failure(*failed));
          return out;
        }
        // The first type that holds the id as it stands, else the first that holds it in its
        // other reading (the way the writer then looks it up), else the first type.
        const FrameColumn& column = ids.columns()[0];
        for (std::size_t r = 0; r < n; ++r) {
          std::size_t group = 0;
          std::optional<Value> v = DataFrame::value_at(column, r);
          // A number or truth value of a voted column is looked up as written, as the writer
          // will.
          if (v && is_voted(edge.target_fk) &&
              (v->tag() == ValueTag::Float64 || v->tag() == ValueTag::Boolean))
            v = Value::string(std::string(typing::trim_cell(chunk.cell(r, *id_col))));
          if (v && !v->is_null()) {
            std::optional<std::size_t> as_it_stands;
            std::optional<std::size_t> by_reading;
            for (std::size_t t = 0; t < edge.target.size() && !as_it_stands; ++t) {
              const fk::Naming naming =
                  fk::naming_of(graph, edge.target[t], *v, opened.declared_keys.target);
              if (naming == fk::Naming::AsItStands) as_it_stands = t;
              else if (naming == fk::Naming::OtherReading && !by_reading) by_reading = t;
            }
            group = as_it_stands.value_or(by_reading.value_or(0));
          }
          groups[group].push_back(r);
        }
      }
    }

    for (std::size_t t = 0; t < groups.size(); ++t) {
      const std::vector<std::size_t>& rows = groups[t];
      if (rows.empty()) continue;
      std::optional<RowTable> cut;
      if (rows.size() < n) cut = table_ops::take_rows(chunk, rows);
      DataFrame frame;
      if (auto failed = coltype::infer_columns(frame, cut ? *cut : chunk, present, declared,
                                               renames, notes, nullptr, &opened.wide_columns)) {
        out.steps.emplace_back(failure(*failed));
        continue;
      }
      // An undeclared key column keeps the texts its cells were written in, to be looked up
      // as written first; a declared one is read in its kind alone.
      const RowTable& typed = cut ? *cut : chunk;
      for (const auto& [key, declared_key] :
           {std::pair{&edge.source_fk, opened.declared_keys.source},
            std::pair{&edge.target_fk, opened.declared_keys.target}})
        if (const std::optional<std::size_t> c = typed.column_index(*key); c && !declared_key)
          frame = fk::keep_written_keys(std::move(frame), *key, typed, *c, is_voted(*key));
      out.steps.emplace_back(Write{t, edge_chunks::chunk_frame_parts(
                                          fresh_type ? &written_pairs : nullptr, t,
                                          std::move(frame), edge.source_fk, edge.target_fk)});
    }
    if (first_chunk)
      out.room = table_ops::estimated_rows_after(chunk, chunk_rows, source);
    first_chunk = false;
    return out;
  };

  // The next chunk is read and made ready on a thread of its own while this one is written, so
  // that typing and writing overlap; when the targets are looked up in the graph (which the
  // chunk before may have just given stub nodes), it is only read there and made ready in turn.
  const bool ready_ahead = mode != TargetMode::ByLookup;
  ReadAhead<std::optional<RowTableResult>> read_ahead([&] { return chunks.next(); });
  ReadAhead<std::optional<ReadyChunk>> ready_next([&] { return make_ready(chunks.next()); });
  for (;;) {
    std::optional<ReadyChunk> ready;
    if (ready_ahead) {
      ready = ready_next.running() ? ready_next.take() : make_ready(chunks.next());
      if (ready) ready_next.start();
    } else {
      std::optional<RowTableResult> item =
          read_ahead.running() ? read_ahead.take() : chunks.next();
      if (item) read_ahead.start();
      ready = make_ready(std::move(item));
    }
    if (!ready) break;
    for (auto& step : ready->steps) {
      if (auto* message = std::get_if<std::string>(&step)) {
        report.errors.push_back(std::move(*message));
        continue;
      }
      if (auto* stop = std::get_if<Unreadable>(&step)) return std::move(stop->message);
      Write& w = std::get<Write>(step);
      fk::DeclaredKeys declared = opened.declared_keys;
      declared.source_text_ids = fk::ids_declared_text(jobs, node_type);
      declared.target_text_ids = fk::ids_declared_text(jobs, edge.target[w.target]);
      const std::uint64_t written = fk::write_edge_frame_parts(
          graph, std::move(w.parts), rel, node_type, edge.source_fk, edge.target[w.target],
          edge.target_fk, report, declared);
      report.edge_input_rows[rel] += written;
    }
    if (ready->room) graph.backend.reserve(0, static_cast<std::size_t>(*ready->room));
  }
  for (std::string& w : typing::list_column_warnings(label, notes))
    report.warnings.push_back(std::move(w));
  for (const std::string& p : absent_properties)
    report.warnings.push_back(fmt::format(
        "{}: property column '{}' is not a column of its table — the relationships are built "
        "without it",
        label, p));
  for (const auto& [name, count] : unknown_types)
    report.warnings.push_back(fmt::format(
        "junction '{}' (node '{}'): {} row(s) name target type '{}', which is not in this edge's "
        "'target' list ({}); they built no edge",
        rel, node_type, count, name, fmt::join(edge.target, ", ")));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> build_junction_edges(DirGraph& graph, const SpecEntry& owner,
                                                const std::string& relationship_type,
                                                const JunctionEdge& edge, const InputsMap& inputs,
                                                std::uint64_t chunk_rows, BuildReport& report) {
  return write_edges(graph, owner, relationship_type, edge,
                     open_edges(owner, relationship_type, edge, inputs, chunk_rows), chunk_rows,
                     JobList{&owner}, report);
}

}  // namespace tovlex::blueprint::junction

namespace tovlex::blueprint::junction {

struct OpenAhead::Impl {
  struct Wanted {
    const SpecEntry* owner = nullptr;
    const std::string* relationship_type = nullptr;
    const JunctionEdge* edge = nullptr;
    std::optional<Opened> opened;
  };
  std::vector<Wanted> wanted;
  ReadAhead<bool> worker;
  bool joined = false;

  Impl(const InputsMap& inputs, std::uint64_t chunk_rows)
      : worker([this, &inputs, chunk_rows] {
          for (Wanted& w : wanted)
            w.opened.emplace(
                open_edges(*w.owner, *w.relationship_type, *w.edge, inputs, chunk_rows));
          return true;
        }) {}

  // The opening of one edge set, once; nothing when it was not opened ahead.
  std::optional<Opened> take(const SpecEntry* owner, const std::string& relationship_type) {
    if (!joined && worker.running()) {
      joined = true;
      worker.take();
    }
    for (Wanted& w : wanted) {
      if (w.owner != owner || *w.relationship_type != relationship_type || !w.opened) continue;
      std::optional<Opened> out = std::move(w.opened);
      w.opened.reset();
      return out;
    }
    return std::nullopt;
  }
};

OpenAhead::OpenAhead(const JobList& jobs, const InputsMap& inputs, std::uint64_t chunk_rows)
    : impl_(std::make_unique<Impl>(inputs, chunk_rows)) {
  std::map<std::string, std::size_t> readers;
  for (const SpecEntry* e : jobs) {
    if (e->input) ++readers[*e->input];
    for (const auto& [_, edge] : e->spec.connections.junction_edges) {
      const std::optional<std::string>& input = edge.file ? edge.file : edge.csv;
      if (input) ++readers[*input];
    }
  }
  for (const SpecEntry* e : jobs) {
    for (const auto& [name, edge] : e->spec.connections.junction_edges) {
      const std::optional<std::string>& input = edge.file ? edge.file : edge.csv;
      if (!input || readers[*input] != 1) continue;
      auto found = lookup_named_spec(inputs, *input);
      const auto* source = std::get_if<const InputSource*>(&found);
      // Files only: a frame or a sheet is read as it is.
      if (source == nullptr || !(*source)->size_bytes()) continue;
      impl_->wanted.push_back(Impl::Wanted{e, &name, &edge, std::nullopt});
    }
  }
  if (!impl_->wanted.empty()) impl_->worker.start();
}

OpenAhead::~OpenAhead() = default;

std::optional<std::string> load_junction_edges(DirGraph& graph, const JobList& jobs,
                                               const InputsMap& inputs, BuildCache& /*cache*/,
                                               BuildReport& report, OpenAhead* ahead) {
  const std::uint64_t rows = chunk_size();
  const bool on = profile_switch();
  const auto start = std::chrono::steady_clock::now();
  for (const SpecEntry* e : jobs) {
    for (const auto& [name, edge] : e->spec.connections.junction_edges) {
      std::optional<Opened> opened;
      if (ahead) opened = ahead->impl().take(e, name);
      if (!opened) opened.emplace(open_edges(*e, name, edge, inputs, rows));
      if (std::optional<std::string> stop =
              write_edges(graph, *e, name, edge, std::move(*opened), rows, jobs, report))
        return stop;
    }
  }
  if (on)
    std::fputs(fmt::format("    streaming junction edges total: {} ms (chunk_size={})\n",
                           std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - start)
                               .count(),
                           rows)
                   .c_str(),
               stderr);
  return std::nullopt;
}

}  // namespace tovlex::blueprint::junction
