// KnowledgeGraph.export / export_string / to_text: the graph, or the nodes of the current
// selection, written out as GraphML, GEXF or D3 JSON, and the canonical text of the whole graph.
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/export/csv_directory.h"
#include "engine/io/export/export_failure.h"
#include "engine/io/export/graph_exports.h"
#include "engine/io/export/table_exports.h"
#include "engine/io/file/guarded_write.h"
#include "engine/selection/selection.h"
#include "engine/util/durable_file.h"
#include "engine/util/error.h"
#include "engine/util/stop_scope.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/datatypes/py_out.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

namespace {

constexpr const char* kGraphExportParams[] = {"path", "format", "selection_only"};
constexpr FunctionDescription kGraphExportDesc{"KnowledgeGraph", "export", kGraphExportParams, 0, 1};
constexpr const char* kExportCsvParams[] = {"path", "selection_only", "verbose"};
constexpr FunctionDescription kExportCsvDesc{"KnowledgeGraph", "export_csv", kExportCsvParams, 0,
                                             1};
constexpr const char* kExportStringParams[] = {"format", "selection_only"};
constexpr FunctionDescription kExportStringDesc{"KnowledgeGraph", "export_string",
                                                kExportStringParams, 0, 0};

enum class ExportFormat { Graphml, Gexf, D3, Csv, Sqlite };

std::optional<ExportFormat> export_format_named(std::string_view name) {
  if (name == "graphml") return ExportFormat::Graphml;
  if (name == "gexf") return ExportFormat::Gexf;
  if (name == "d3" || name == "json") return ExportFormat::D3;
  if (name == "csv") return ExportFormat::Csv;
  if (name == "sqlite") return ExportFormat::Sqlite;
  return std::nullopt;
}

// The format a path's exact (case-sensitive) ending stands for; GraphML for any other.
ExportFormat export_format_of_path(std::string_view path) {
  if (path.ends_with(".graphml")) return ExportFormat::Graphml;
  if (path.ends_with(".gexf")) return ExportFormat::Gexf;
  if (path.ends_with(".json")) return ExportFormat::D3;
  if (path.ends_with(".csv")) return ExportFormat::Csv;
  if (path.ends_with(".sql")) return ExportFormat::Sqlite;
  return ExportFormat::Graphml;
}

// The nodes an export covers: the current level's nodes when `selection_only` is True, or when
// it is not given and the level holds at least one node; otherwise none (the whole graph). A
// level nothing was applied to stands for the whole graph, as everywhere else.
std::optional<std::vector<std::uint32_t>> export_selection(const KnowledgeGraphHandle& handle,
                                                           std::optional<bool> selection_only) {
  if (selection_only == false) return std::nullopt;
  const SelectionLevel* level = handle.selection->current_level();
  if (level == nullptr || !level->applied()) return std::nullopt;
  if (!selection_only && level->node_count() == 0) return std::nullopt;
  return level->all_nodes();
}

std::optional<bool> export_opt_bool(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_bool(obj, param);
}

// Gives each of the writer's warnings to Python's warnings machinery as a UserWarning.
void issue_warnings(const std::vector<std::string>& warnings) {
  for (const std::string& warning : warnings)
    if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) < 0) throw_pending();
}

// A writer's refusal of the graph (the message of a ValueError), thrown where the interpreter
// lock is released and raised once it is taken back.
struct WriterRefusal {
  std::string text;
};

// Runs `fn` with the interpreter lock released and Ctrl-C (the terminal's, or a SIGINT another
// thread sends) raising the query interrupt flag, which the writers' loops read: a stop there
// ends the call in KeyboardInterrupt saying what it left (`left`), and nothing more. `late`, given
// the result, runs next with the lock held and the interrupt still routed to the flag, so that
// its look at the flag (say_a_late_interrupt, stop_at_a_late_interrupt) answers a Ctrl-C that
// came after the writer's last one, which the guard would otherwise send on after the call.
template <class Fn, class Late>
auto interruptible_export(const std::string& left, Fn&& fn, Late&& late) -> decltype(fn()) {
  InterruptGuard interruptible;
  std::optional<decltype(fn())> result;
  try {
    AllowThreads nogil;
    StopScope scope(query_interrupt_flag());
    result.emplace(fn());
  } catch (const EngineError& e) {
    if (e.kind() != ErrorKind::Cancelled) throw;
    throw_error(PyExc_KeyboardInterrupt, fmt::format("export interrupted: {}", left));
  } catch (const WriterRefusal& refusal) {
    throw_value_error(refusal.text);
  }
  late(*result);
  return std::move(*result);
}

// An interrupt that came after the writer's last stop point did not stop it; the call then ends
// in KeyboardInterrupt all the same, saying what it completed (`finished`) or, for a call that
// has not given its result yet, what it left (`left`).
void say_a_late_interrupt(const std::string& finished) {
  if (query_interrupt_flag().is_cancelled())
    throw_error(PyExc_KeyboardInterrupt,
                fmt::format("export finished before the interrupt could stop it: {}", finished));
}
void stop_at_a_late_interrupt(const std::string& left) {
  if (query_interrupt_flag().is_cancelled())
    throw_error(PyExc_KeyboardInterrupt, fmt::format("export interrupted: {}", left));
}

std::string nothing_written_to(const std::string& path) {
  return fmt::format("nothing was written to {}", path);
}

// Runs the writer for `format`; with a sink the text goes there and the result is empty. What
// the writer wrote under another name goes to `warnings`.
std::string run_writer(ExportFormat format, const DirGraph& graph,
                       const std::optional<std::vector<std::uint32_t>>& nodes,
                       std::vector<std::string>& warnings, const ExportSink* sink = nullptr) {
  ExportNodes scope;
  if (nodes) scope = std::span<const std::uint32_t>(*nodes);
  ExportDocument doc;
  switch (format) {
    case ExportFormat::Graphml: doc = export_graphml(graph, scope, sink, &warnings); break;
    case ExportFormat::Gexf: doc = export_gexf(graph, scope, sink, &warnings); break;
    case ExportFormat::D3: return export_d3_json(graph, scope, sink, &warnings);
    case ExportFormat::Sqlite: {
      std::string text = export_sql(graph, scope, TOVLEX_VERSION, &warnings);
      if (sink == nullptr) return text;
      (*sink)(text);
      return {};
    }
    case ExportFormat::Csv:
      break;  // two files: written by export_csv_pair
  }
  if (doc.error) throw WriterRefusal{*doc.error};
  return std::move(doc.text);
}

void write_whole_file(const std::string& path, std::string_view text) {
  try {
    graph_file::write_export_file(path, text);
  } catch (const EngineError& e) {
    throw_error(PyExc_OSError, write_failure_text(path, e));
  }
}

// The node list and the edge list beside each other: `{stem}_nodes.csv`, then `{stem}_edges.csv`
// in the directory of `path`; no file of the name `path` itself.
void export_csv_pair(const std::string& path, const DirGraph& graph,
                     const std::optional<std::vector<std::uint32_t>>& nodes,
                     std::vector<std::string>& warnings) {
  const std::filesystem::path target(path);
  const std::string stem = target.stem().string();
  if (stem.empty()) throw_value_error("CSV export requires a file basename");
  ExportNodes scope;
  if (nodes) scope = std::span<const std::uint32_t>(*nodes);
  const std::filesystem::path dir = target.parent_path();
  const std::string left =
      fmt::format("nothing was written to {} or {}", (dir / (stem + "_nodes.csv")).string(),
                  (dir / (stem + "_edges.csv")).string());
  auto [node_text, edge_text] = interruptible_export(
      left, [&] { return export_csv_edges(graph, scope, &warnings); },
      [&](const auto&) { stop_at_a_late_interrupt(left); });
  write_whole_file((dir / (stem + "_nodes.csv")).string(), node_text);
  write_whole_file((dir / (stem + "_edges.csv")).string(), edge_text);
}

PyRef kg_export(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kGraphExportDesc, call, argv);
  SharedBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const std::string path = arg_path(argv[0], "path");
  const std::optional<std::string> format_name = opt_str(argv[1], "format");
  const std::optional<bool> selection_only = export_opt_bool(argv[2], "selection_only");
  ExportFormat format = export_format_of_path(path);
  if (format_name) {
    std::optional<ExportFormat> named = export_format_named(*format_name);
    if (!named)
      throw_value_error(fmt::format(
          "Unknown export format: '{}'. Supported: graphml, gexf, d3, json, csv, sqlite",
          *format_name));
    format = *named;
  }
  const std::optional<std::vector<std::uint32_t>> nodes = export_selection(handle, selection_only);
  if (format == ExportFormat::Csv) {
    std::vector<std::string> warnings;
    export_csv_pair(path, *handle.graph, nodes, warnings);
    issue_warnings(warnings);
    return PyRef::borrow(Py_None);
  }
  // The document goes to a temporary sibling in pieces and replaces the target only when it is
  // whole: a refusal, a failed write or a stop leaves an earlier export as it was.
  // The gateway refuses a graph file, a file another process holds and what is not a file.
  std::optional<graph_file::GuardedWrite> write;
  std::optional<DurableFile> file;
  try {
    AllowThreads nogil;
    graph_file::WriteGuards guards;
    guards.kind = graph_file::WriteKind::ExportFile;
    write.emplace(graph_file::GuardedWrite::begin(path, std::move(guards)));
    DurableWriteOptions options;
    options.early_writeback = true;
    file.emplace(write->open_file(options));
  } catch (const EngineError& e) {
    throw_error(PyExc_OSError, write_failure_text(path, e));
  }
  std::optional<std::string> write_failure;
  auto append = [&](std::string_view piece) {
    if (write_failure) return;
    try {
      file->append(piece);
    } catch (const EngineError& e) {
      write_failure = write_failure_text(path, e);
    }
  };
  const ExportSink sink(append);
  std::vector<std::string> warnings;
  interruptible_export(nothing_written_to(path), [&] {
    run_writer(format, *handle.graph, nodes, warnings, &sink);
    if (write_failure) return 0;
    // The last moment a stop leaves the target as it was.
    stop_point();
    try {
      file->commit();
      write->finish();
    } catch (const EngineError& e) {
      write_failure = write_failure_text(path, e);
    }
    return 0;
  }, [&](int) {
    if (write_failure) throw_error(PyExc_OSError, *write_failure);
    say_a_late_interrupt(fmt::format("{} was written whole", path));
  });
  issue_warnings(warnings);
  return PyRef::borrow(Py_None);
}

PyRef kg_export_string(PyObject* self, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kExportStringDesc, call, argv);
  SharedBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const std::string format_name = opt_str(argv[0], "format").value_or("json");
  const std::optional<bool> selection_only = export_opt_bool(argv[1], "selection_only");
  const std::optional<ExportFormat> format = export_format_named(format_name);
  if (format == ExportFormat::Csv)
    throw_value_error(
        "export_string() cannot produce 'csv': the CSV export writes two files (nodes and "
        "edges), which one string cannot carry. Use export(path, format='csv') instead.");
  if (!format)
    throw_value_error(fmt::format(
        "Unknown export format: '{}'. Supported: graphml, gexf, d3, json, sqlite", format_name));
  std::vector<std::string> warnings;
  const std::optional<std::vector<std::uint32_t>> nodes = export_selection(handle, selection_only);
  const std::string made = interruptible_export(
      "no text was made", [&] { return run_writer(*format, *handle.graph, nodes, warnings); },
      [](const std::string&) { stop_at_a_late_interrupt("no text was made"); });
  PyRef text = make_str(made);
  issue_warnings(warnings);
  return text;
}

// Writes every byte to the process's standard output descriptor (not Python's sys.stdout).
void write_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

PyRef count_dict(const std::map<std::string, std::uint64_t>& counts) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [name, n] : counts)
    dict_set(dict.get(), std::string_view(name), checked(PyLong_FromUnsignedLongLong(n)));
  return dict;
}

PyRef kg_export_csv(PyObject* self, const FastArgs& call) {
  PyObject* argv[3] = {};
  extract_arguments(kExportCsvDesc, call, argv);
  SharedBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  const std::string path = arg_path(argv[0], "path");
  const std::optional<bool> selection_only = export_opt_bool(argv[1], "selection_only");
  const bool verbose = export_opt_bool(argv[2], "verbose").value_or(false);
  const std::optional<std::vector<std::uint32_t>> nodes = export_selection(handle, selection_only);
  ExportNodes scope;
  if (nodes) scope = std::span<const std::uint32_t>(*nodes);
  // The set is written beside the folder's earlier export and moved into place as a whole at
  // the end: a stop before that leaves the folder as it was.
  auto result = interruptible_export(
      fmt::format("nothing was written to {}: what it held is as it was", path),
      [&] { return export_csv(*handle.graph, path, scope); },
      [&](const auto& written) {
        if (std::holds_alternative<std::string>(written))
          throw_error(PyExc_OSError, std::get<std::string>(written));
        say_a_late_interrupt(fmt::format("the export in {} is whole", path));
      });
  const CsvExportReport& report = std::get<CsvExportReport>(result);
  if (verbose) {
    std::string text;
    for (const std::string& line : report.log) {
      text += line;
      text.push_back('\n');
    }
    PyRef flushed = PyRef::steal(PyObject_CallMethod(PySys_GetObject("stdout"), "flush", nullptr));
    if (!flushed) PyErr_Clear();
    write_stdout(text);
  }
  issue_warnings(report.warnings);
  PyRef dict = checked(PyDict_New());
  dict_set(dict.get(), "output_dir", make_str(report.output_dir));
  dict_set(dict.get(), "nodes", count_dict(report.nodes));
  dict_set(dict.get(), "connections", count_dict(report.connections));
  dict_set(dict.get(), "files_written",
           checked(PyLong_FromUnsignedLongLong(report.files_written)));
  return dict;
}

PyRef kg_to_text(PyObject* self) {
  SharedBorrow borrow(self, kSingleOwnerMessage);
  KnowledgeGraphHandle& handle = handle_of(self);
  // Made with the interpreter lock released, stopping at Ctrl-C as the other exports do.
  const std::string made = interruptible_export(
      "no text was made", [&] { return graph_to_text(*handle.graph); },
      [](const std::string&) { stop_at_a_late_interrupt("no text was made"); });
  return make_str(made);
}

const PyMethodDef kExportMethods[] = {
    method_kw<&kg_export>(
        "export",
        "export($self, path, format=None, selection_only=None)\n--\n\n"
        "Export the graph or current selection to files in the specified format.\n\n"
        "A warning names, with its count, each thing a format cannot hold as the graph holds "
        "it: time series and vector stores (none of these files hold them), values written in "
        "another kind (GraphML: ids of mixed kinds and dates as text, lists as tagged JSON; D3 "
        "JSON: dates as text, lists as tagged JSON, whole floats without a fraction; the SQL "
        "script: Booleans as 1 and 0, dates and lists as text) and, for GEXF, the ids and "
        "properties it does not carry. GraphML declares its id key long, double or boolean "
        "when every id is of that kind, so a GraphML reader gets such ids back as they are."),
    method_kw<&kg_export_csv>(
        "export_csv",
        "export_csv($self, path, selection_only=None, verbose=False)\n--\n\n"
        "Export the graph or current selection as a directory of CSV files: one file per node "
        "type under nodes/, one per connection type under connections/, and blueprint.json to "
        "rebuild the graph from them. A type whose ids are of several kinds (integers, floats, "
        "Booleans, dates, date-times, texts) gets one file per kind of id (and its relationship "
        "tables one per pair of endpoint id kinds), so the reload brings every id back with its "
        "value and kind; ids of other kinds (lists, maps, points) come back as their text, with "
        "a warning. Titles come back alike: a file declares its titles' kind where the reload "
        "would read their texts as another ('7' stays a text), and a type whose titles are of "
        "several kinds gets one file per kind of title. The id and title columns keep the "
        "names the type knows them by (pk 'sku', title 'label'), and a relationship property "
        "named like a column of its file (source_type) is written under a free name "
        "(source_type_2) that the blueprint renames back. A warning names what will not come "
        "back: nodes of one type sharing an id (the reload keeps one node per id), empty text "
        "titles (read back as null), a relationship property named source_id or target_id "
        "(back under its column's name).\n\n"
        "Returns {\"output_dir\", \"nodes\", \"connections\", \"files_written\"}; "
        "verbose=True prints the progress lines. Raises OSError when a directory or file cannot "
        "be written (no blueprint.json is written then)."),
    method_noargs<&kg_to_text>(
        "to_text",
        "to_text($self)\n--\n\n"
        "Deterministic, human-readable text projection of the whole graph: nodes grouped by "
        "type and sorted by id, then edges sorted by endpoints.\n\n"
        "The form is stable across save and load, backs the graph file's text-diff filter and "
        "the command line's export-text, and omits the reserved provenance keys "
        "\"updated_at\" and \"git_sha\"."),
    method_kw<&kg_export_string>(
        "export_string",
        "export_string($self, format=None, selection_only=None)\n--\n\n"
        "Export to a string instead of a file.\n\n"
        "format defaults to \"json\" (D3 JSON): a returned string has no path to infer a format "
        "from. \"csv\" is file-only (it writes two files); use export(). selection_only=True "
        "exports the current selection, False the whole graph; when not given, the current "
        "selection is exported if it holds at least one node, else the whole graph."),
};

const MethodBlock kExportBlock{kExportMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kExportBlock,
                           block_priority(BlockOrder::KgExport))

}  // namespace tovlex::py
