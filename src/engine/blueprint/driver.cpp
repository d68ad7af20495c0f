#include "engine/blueprint/driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "engine/blueprint/build/edges.h"
#include "engine/blueprint/build/spec_entry.h"
#include "engine/blueprint/build/stages.h"
#include "engine/blueprint/compute/check_compute_ops.h"
#include "engine/blueprint/input/csv_source.h"
#include "engine/blueprint/input/frame_source.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/file/portable/portable_format.h"
#include "engine/mutation/bulk/repeated_pairs.h"
#include "engine/util/durable_file.h"
#include "engine/util/env.h"
#include "engine/util/parallel.h"

namespace tovlex::blueprint {

namespace {

// The message that ends a build, carried to build()'s one exit.
struct BuildStop {
  std::string message;
};

void stop_on(std::optional<std::string> failure) {
  if (failure) throw BuildStop{std::move(*failure)};
}

using BuildClock = std::chrono::steady_clock;

std::uint64_t ms_since(BuildClock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(BuildClock::now() - start).count());
}

void profile_line(bool on, const std::string& line) {
  if (!on) return;
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
}

SpecEntry make_entry(const std::string& type_name, const NodeSpec& spec,
                     std::optional<std::string> parent, bool top_level) {
  SpecEntry e;
  e.type_name = type_name;
  e.spec = spec;
  // A sub-node that names the column of its parent's id but not the parent links to the type
  // it nests under: the nesting names the parent.
  if (!top_level && e.spec.parent_fk && !e.spec.parent && parent) e.spec.parent = parent;
  e.parent_type = std::move(parent);
  e.input = spec.input_key();
  e.manual = top_level && !spec.file && !spec.csv;
  return e;
}

// Sub-node specifications at every depth, each under its direct parent, depth first in
// document order. (A nested sub-node is read and checked like the first level, so it is built
// like it too rather than dropped without a word.) A sub-node named as the entry it is in adds
// rows to that entry's type: its type is not its own parent, it keeps the entry's parent (at the
// top, the one the entry names).
void collect_sub_entries(const std::string& parent, const std::optional<std::string>& grandparent,
                         const NodeSpec& spec, SpecList& out) {
  for (const auto& [name, sub] : spec.sub_nodes) {
    const bool same_type = name == parent;
    out.push_back(make_entry(name, sub, same_type ? grandparent : parent, false));
    collect_sub_entries(name, same_type ? grandparent : std::optional<std::string>(parent), sub,
                        out);
  }
}

void claim_frame(const Blueprint& bp, const std::string& name, Frames& frames,
                 InputsMap& inputs, std::vector<std::string>& frame_warnings) {
  auto it = frames.find(name);
  if (it == frames.end())
    throw BuildStop{
        fmt::format("frame '{}' is declared in `files` but was not passed in `frames=`", name)};
  std::set<std::string, std::less<>> declared_datetime;
  auto declared = spec_types(bp, name);
  if (const auto* kinds = std::get_if<OrderedMap<ColumnKind>>(&declared))
    for (const auto& [column, kind] : *kinds)
      if (kind == ColumnKind::Timestamp) declared_datetime.insert(column);
  std::unique_ptr<FrameSource> source =
      frame_to_source(name, it->second, frame_warnings, declared_datetime);
  frames.erase(it);
  if (!inputs.contains(name)) inputs.insert_or_assign(name, std::move(source));
}

void check_leftover_frames(const Frames& frames) {
  if (frames.empty()) return;
  std::string names;
  for (const auto& [name, _] : frames) {
    if (!names.empty()) names += ", ";
    names += fmt::format("'{}'", name);
  }
  throw BuildStop{fmt::format("frames= contains {}, which {} not declared in `files`", names,
                              frames.size() == 1 ? "is" : "are")};
}

// The paths of the inputs the document names (files, node and junction csv), as resolved.
std::vector<std::pair<std::string, std::string>> declared_input_paths(const Blueprint& bp,
                                                                      const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, file] : bp.files)
    if (file.path) out.emplace_back(name, join_path(root, *file.path));
  auto add_spec = [&](const auto& self, const NodeSpec& spec) -> void {
    if (spec.csv && !spec.file) out.emplace_back(*spec.csv, join_path(root, *spec.csv));
    for (const auto& [_, edge] : spec.connections.junction_edges)
      if (edge.csv && !edge.file) out.emplace_back(*edge.csv, join_path(root, *edge.csv));
    for (const auto& [_, sub] : spec.sub_nodes) self(self, sub);
  };
  for (const auto& [_, spec] : bp.nodes) add_spec(add_spec, spec);
  return out;
}

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// The output file is checked before anything is read or built: its folder must exist, and it
// must not name one of the build's inputs or an existing file that is not a graph, which the
// save would overwrite, nor a folder, where the save of a graph file cannot go (a disk graph is
// saved as a folder).
std::optional<std::string> check_output_file(const Blueprint& bp, const std::string& out,
                                             const std::string& base_dir, bool saves_folder) {
  if (out.find('\0') != std::string::npos)
    return fmt::format("blueprint output file '{}': file name contained an unexpected NUL byte",
                       out);
  const std::size_t slash = out.find_last_of('/');
  std::string folder = ".";
  if (slash == 0) folder = "/";
  else if (slash != std::string::npos) folder = out.substr(0, slash);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    const int err = errno;
    return fmt::format(
        "blueprint output file '{}': folder '{}': {}; create the folder or change "
        "settings.output_path before building",
        out, folder, std::strerror(err));
  }
  if (!S_ISDIR(st.st_mode))
    return fmt::format("blueprint output file '{}': '{}' is not a folder; change "
                       "settings.output_path",
                       out, folder);
  const std::string root = input_root(bp, base_dir);
  for (const auto& [name, path] : declared_input_paths(bp, root)) {
    if (same_file(out, path))
      return fmt::format("blueprint output file '{}' is the build's input '{}'; the save would "
                         "overwrite it. Choose another settings.output_file",
                         out, name);
  }
  if (::stat(out.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    if (saves_folder) return std::nullopt;
    return fmt::format("blueprint output file '{}' is a folder; the graph is saved as one file. "
                       "Name a file in settings.output_file (for example '{}.tvx')",
                       out, out);
  }
  if (!S_ISREG(st.st_mode))
    return fmt::format("blueprint output file '{}': not a regular file", out);
  if (graph_file::holds_other_data(out))
    return fmt::format("blueprint output file '{}' exists and is not a saved graph; the save "
                       "would overwrite it. Remove it or choose another settings.output_file",
                       out);
  return std::nullopt;
}

// A declared input whose file does not exist stops the build, before anything is read, with the
// message of the first specification (or junction table) that reads it: building on without its
// table would hand back a graph that silently lacks it.
std::optional<std::string> missing_input(const SpecList& core, const SpecList& sub,
                                         const InputsMap& inputs, BuildCache& cache) {
  auto open_failure = [&](const std::string& key) -> std::optional<std::string> {
    const auto* source = inputs.find(key);
    if (source == nullptr || !(*source)->file_missing()) return std::nullopt;
    SharedTableResult loaded = cache.get_or_load(inputs, key);
    if (const auto* message = std::get_if<std::string>(&loaded)) return *message;
    return std::nullopt;
  };
  for (const SpecList* list : {&core, &sub}) {
    for (const SpecEntry& e : *list) {
      if (e.input && !e.manual)
        if (std::optional<std::string> message = open_failure(*e.input))
          return fmt::format("[{}] {}", e.type_name, *message);
      for (const auto& [name, edge] : e.spec.connections.junction_edges) {
        const std::optional<std::string>& key = edge.file ? edge.file : edge.csv;
        if (!key) continue;
        if (std::optional<std::string> message = open_failure(*key))
          return fmt::format("junction {}: {}", name, *message);
      }
    }
  }
  return std::nullopt;
}

// A declared input that is there but cannot be read (not a workbook, a damaged or oversized
// archive, text that is not UTF-8, a quote left open) stops the build with the message of the
// first specification that reads it, for the same reason.
std::optional<std::string> unreadable_input(const SpecList& core, const SpecList& sub,
                                            const InputsMap& inputs, BuildCache& cache) {
  for (const SpecList* list : {&core, &sub}) {
    for (const SpecEntry& e : *list) {
      if (!e.input || e.manual || nodes::should_stream(e, inputs)) continue;
      const auto* source = inputs.find(*e.input);
      if (source == nullptr) continue;
      SharedTableResult loaded = cache.get_or_load(inputs, *e.input);
      if (const auto* message = std::get_if<std::string>(&loaded))
        return fmt::format("[{}] {}", e.type_name, *message);
    }
  }
  return std::nullopt;
}

}  // namespace

void register_csv_input(const std::string& input_root, const std::string& key, InputsMap& inputs) {
  if (inputs.contains(key)) return;
  inputs.insert_or_assign(key, std::make_unique<CsvSource>(key, join_path(input_root, key)));
}

std::variant<BuildReport, std::string> build(DirGraph& graph, Blueprint bp,
                                             const std::string& base_dir, Frames& frames) {
  try {
    // Checks of the whole document, before anything is written.
    stop_on(check_compute_ops(bp));
    stop_on(check_files(bp));
    for (const auto& [type_name, spec] : bp.nodes) stop_on(resolve_spec_inputs(bp, type_name, spec));
    std::vector<std::string> warnings;
    warn_unknown_document_keys(bp, warnings);

    const std::string root = input_root(bp, base_dir);
    if (!bp.compute.empty()) stop_on(run_compute_steps(bp, root));

    BuildReport report;
    report.warnings = std::move(warnings);
    warn_declared_type_names(bp, report.warnings);

    const bool profile = profile_switch();
    const BuildClock::time_point total_start = BuildClock::now();

    SpecList core;
    SpecList sub;
    for (const auto& [type_name, spec] : bp.nodes) {
      // A top-level entry may name its parent type (as an exported child type does): the
      // graph keeps that link as it keeps a sub-node's.
      core.push_back(make_entry(type_name, spec, spec.parent, true));
      collect_sub_entries(type_name, spec.parent, spec, sub);
    }
    for (const SpecList* list : {&core, &sub}) {
      for (const SpecEntry& e : *list) {
        // The parent_fk column is no property of the node; without a parent type it would be
        // no link either.
        if (e.spec.parent_fk && !e.spec.parent)
          throw BuildStop{fmt::format(
              "node '{}': 'parent_fk' is '{}' but no 'parent' names the type its ids point at — "
              "add \"parent\": \"<type>\" (or declare '{}' under that type's 'sub_nodes'), or "
              "drop 'parent_fk' to load '{}' as a property",
              e.type_name, *e.spec.parent_fk, e.type_name, *e.spec.parent_fk)};
        if (e.spec.properties.contains("_provisional"))
          throw BuildStop{fmt::format(
              "node type '{}': property '{}' is reserved (auto-vivification marker)",
              e.type_name, "_provisional")};
      }
    }
    profile_line(profile, fmt::format("  collect_specs: {} ms ({} core + {} sub)",
                                      ms_since(total_start), core.size(), sub.size()));

    // The input registry: `files` in document order, then the `csv` paths of the specs.
    InputsMap inputs;
    std::vector<std::string> frame_warnings;
    for (const auto& [name, file] : bp.files) {
      if (file.format == "frame") {
        claim_frame(bp, name, frames, inputs, frame_warnings);
        continue;
      }
      if (!file.path) continue;
      auto made = make_file_source(name, file, *file.path, join_path(root, *file.path));
      if (auto* message = std::get_if<std::string>(&made)) throw BuildStop{std::move(*message)};
      if (!inputs.contains(name))
        inputs.insert_or_assign(name, std::move(std::get<std::unique_ptr<InputSource>>(made)));
    }
    check_leftover_frames(frames);
    for (const SpecList* list : {&core, &sub}) {
      for (const SpecEntry& e : *list) {
        if (e.spec.csv && !e.spec.file) register_csv_input(root, *e.spec.csv, inputs);
        for (const auto& [_, edge] : e.spec.connections.junction_edges)
          if (edge.csv && !edge.file) register_csv_input(root, *edge.csv, inputs);
      }
    }

    BuildCache cache;
    stop_on(missing_input(core, sub, inputs, cache));

    // Every distinct input the node phase reads whole is parsed once, in parallel.
    std::vector<std::string> keys;
    for (const SpecList* list : {&core, &sub})
      for (const SpecEntry& e : *list)
        if (e.input && !nodes::should_stream(e, inputs)) keys.push_back(*e.input);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    const BuildClock::time_point parse_start = BuildClock::now();
    parallel::for_each_chunk(keys.size(), 1, [&](const parallel::Chunk& chunk) {
      for (std::size_t i = chunk.begin; i < chunk.end; ++i) cache.get_or_load(inputs, keys[i]);
    });
    profile_line(profile,
                 fmt::format("  parse_in_parallel: {} ms ({} distinct files, streamed specs excluded)",
                             ms_since(parse_start), keys.size()));
    stop_on(unreadable_input(core, sub, inputs, cache));
    for (std::string& w : frame_warnings) report.warnings.push_back(std::move(w));

    JobList jobs;
    for (const SpecList* list : {&core, &sub})
      for (const SpecEntry& e : *list) jobs.push_back(&e);
    // The junction tables are opened (their types settled) while the nodes and foreign keys load.
    junction::OpenAhead junctions_ahead(jobs, inputs, junction::chunk_size());

    BuildClock::time_point t = BuildClock::now();
    stop_on(manual::load_manual_nodes(graph, core, sub, inputs, cache, report));
    profile_line(profile, fmt::format("  load_manual_nodes: {} ms", ms_since(t)));
    t = BuildClock::now();
    stop_on(nodes::build_all(graph, core, inputs, cache, report));
    profile_line(profile, fmt::format("  load_core_nodes: {} ms", ms_since(t)));
    t = BuildClock::now();
    stop_on(nodes::build_all(graph, sub, inputs, cache, report));
    profile_line(profile, fmt::format("  load_sub_nodes: {} ms", ms_since(t)));

    for (const SpecList* list : {&core, &sub})
      for (const SpecEntry& e : *list)
        if (e.parent_type && graph.nodes_of_type(e.type_name) &&
            graph.nodes_of_type(*e.parent_type))
          graph.set_parent_type(e.type_name, *e.parent_type);

    t = BuildClock::now();
    stop_on(fk::load_fk_edges(graph, jobs, inputs, cache, report));
    profile_line(profile, fmt::format("  load_fk_edges: {} ms", ms_since(t)));
    t = BuildClock::now();
    stop_on(junction::load_junction_edges(graph, jobs, inputs, cache, report, &junctions_ahead));
    profile_line(profile, fmt::format("  load_junction_edges: {} ms", ms_since(t)));
    for (const auto& [label, merged] : report.repeated_edge_rows)
      report.warnings.push_back(
          bulk::repeated_pairs_warning(label, merged.rows, 0, merged.named));

    for (const auto& [_, source] : inputs)
      for (std::string& w : source->warnings()) report.warnings.push_back(std::move(w));

    stop_on(post_build(graph, bp, base_dir, jobs, report, profile));
    profile_line(profile, fmt::format("  TOTAL build: {} ms", ms_since(total_start)));
    return report;
  } catch (BuildStop& stop) {
    return std::move(stop.message);
  }
}

std::variant<RunResult, std::string> run(DirGraph& graph, Blueprint bp, Frames frames,
                                         const std::string& base_dir) {
  std::optional<std::string> out = output_path(bp, base_dir);
  if (out)
    if (std::optional<std::string> refused = check_output_file(
            bp, *out, base_dir, graph.backend.storage_mode() == StorageMode::Disk))
      return std::move(*refused);
  auto built = build(graph, std::move(bp), base_dir, frames);
  if (auto* message = std::get_if<std::string>(&built)) return std::move(*message);
  return RunResult{std::move(std::get<BuildReport>(built)), std::move(out)};
}

}  // namespace tovlex::blueprint
