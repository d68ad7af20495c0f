// tovlex.from_blueprint_native: a new graph built from a blueprint file and optional frames.
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine/blueprint/driver.h"
#include "engine/blueprint/typing/declared_types.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/disk/disk_generation.h"
#include "engine/graph/storage/graph_backend.h"
#include "engine/io/export/export_set.h"
#include "engine/io/file/disk/disk_save.h"
#include "engine/io/file/open_graph.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_frame.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/loading_frames.h"
#include "python/module_functions.h"

namespace tovlex::py {
namespace {

constexpr const char* kBlueprintParams[] = {"blueprint_path"};
constexpr KeywordOnlyParam kBlueprintKeywords[] = {
    {"verbose", false}, {"storage", false}, {"path", false}, {"frames", false}};
constexpr FunctionDescription kBlueprintDesc{nullptr, "from_blueprint_native", kBlueprintParams,
                                             0, 1, kBlueprintKeywords};

// The directory a blueprint's relative paths resolve against: the path without its last
// component ("" for a bare file name, so the working directory applies).
std::string blueprint_directory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return path.empty() ? "." : "";
  if (slash == 0) return path.size() == 1 ? "." : "/";
  return path.substr(0, slash);
}

// The frame's column labels, all text, or the refusal naming its key.
std::vector<std::string> frame_labels(PyObject* frame, const std::string& key) {
  auto labels = frame_labels_if_frame(frame);
  if (auto* found = std::get_if<std::vector<std::string>>(&labels)) return std::move(*found);
  throw_type_error(fmt::format(
      "frames['{}'] is not a DataFrame with string column names \u2014 pass a pandas DataFrame "
      "(or anything with .to_pandas()) whose columns are strings",
      key));
}

// The declared types of one input as the frame conversion takes them.
PyRef declared_types_dict(const blueprint::OrderedMap<ColumnKind>& kinds) {
  PyRef dict = checked(PyDict_New());
  for (const auto& [column, kind] : kinds) {
    // A declared datetime column is converted with its time of day.
    std::string_view name =
        kind == ColumnKind::Timestamp ? "timestamp" : typing::declared_kind_name(kind);
    if (name == "?") continue;
    PyRef value = make_str(name);
    PyRef k = make_str(column);
    if (PyDict_SetItem(dict.get(), k.get(), value.get()) < 0) throw_pending();
  }
  return dict;
}

blueprint::Frames convert_frames(PyObject* frames, const blueprint::Blueprint& bp) {
  blueprint::Frames out;
  if (frames == nullptr) return out;
  // The conversion runs Python code that could change the dict under the walk: walk a
  // snapshot of its items and refuse to go on once the dict no longer matches it.
  const Py_ssize_t size = PyDict_Size(frames);
  PyRef items = checked(PyDict_Items(frames));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    if (PyDict_Size(frames) != size) {
      set_panic("dictionary changed size during iteration");
      throw PyErrAlreadySet();
    }
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    PyObject* value = PyTuple_GET_ITEM(item, 1);
    const int present = PyDict_Contains(frames, key);
    if (present < 0) throw_pending();
    if (present == 0) {
      set_panic("dictionary keys changed during iteration");
      throw PyErrAlreadySet();
    }
    if (!PyUnicode_Check(key)) throw_type_error("frames= keys must be strings naming a 'files' entry");
    Py_ssize_t n = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &n);
    if (!text) throw_pending();
    std::string name(text, static_cast<std::size_t>(n));
    std::vector<std::string> labels = frame_labels(value, name);
    auto declared = blueprint::spec_types(bp, name);
    if (auto* message = std::get_if<std::string>(&declared)) throw_value_error(*message);
    PyRef types = declared_types_dict(std::get<blueprint::OrderedMap<ColumnKind>>(declared));
    DataFrame frame = dataframe_to_records(value, {}, labels, types.get(), false,
                                           MessageMode::Raise, true);
    out.insert_or_assign(std::move(name), std::move(frame));
  }
  if (PyDict_Size(frames) != size) {
    set_panic("dictionary changed size during iteration");
    throw PyErrAlreadySet();
  }
  return out;
}

// A disk build goes into a new graph: a directory that already holds a saved graph is refused
// rather than opened, whose nodes the build would otherwise mix its own into.
void refuse_a_held_graph(const std::optional<std::string>& storage,
                         const std::optional<std::string>& path) {
  if (!storage || !path || storage_mode_from_text(*storage) != StorageMode::Disk) return;
  struct stat st {};
  for (const char* name : {kDiskCurrentFile, kDiskGraphMetaFile}) {
    if (::stat((*path + "/" + name).c_str(), &st) != 0) continue;
    throw_value_error(fmt::format(
        "from_blueprint: '{0}' already holds a saved graph; a build makes a new graph and would "
        "mix its nodes into that one. Name a new or empty directory for path=, or open that "
        "graph with tovlex.open('{0}', storage='disk') and add to it there.",
        *path));
  }
}

// Text written straight to a descriptor of the process, after Python's own buffered stream of
// it has been flushed, so the two never interleave out of order.
void write_to_descriptor(const char* python_stream, int fd, std::string_view text) {
  if (text.empty()) return;
  if (PyObject* stream = PySys_GetObject(python_stream)) {
    PyRef flushed = PyRef::steal(PyObject_CallMethod(stream, "flush", nullptr));
    if (!flushed) PyErr_Clear();
  }
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

PyRef from_blueprint_native(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kBlueprintDesc, call, argv);
  const std::string bp_path = arg_path(argv[0], "blueprint_path");
  const bool verbose = is_absent(argv[1]) ? false : arg_bool(argv[1], "verbose");
  const std::optional<std::string> storage = opt_str(argv[2], "storage");
  const std::optional<std::string> path = opt_path(argv[3], "path");
  PyObject* frames = is_absent(argv[4]) ? nullptr : arg_dict(argv[4], "frames");

  refuse_a_held_graph(storage, path);
  struct stat st {};
  if (bp_path.find('\0') != std::string::npos || ::stat(bp_path.c_str(), &st) != 0)
    throw_error(PyExc_FileNotFoundError, fmt::format("Blueprint file not found: {}", bp_path));
  // The blueprint's folder is held while its files are read: an export committing there is
  // waited for, and a folder an export left with parts of two sets is refused.
  std::optional<ExportSetReader> export_set;
  try {
    export_set.emplace(blueprint_directory(bp_path));
  } catch (const EngineError& e) {
    throw_value_error(e.message());
  }
  std::optional<blueprint::Blueprint> bp;
  try {
    bp = blueprint::Blueprint::read_file(bp_path);
  } catch (const EngineError& e) {
    throw_value_error(e.message());
  }
  blueprint::Frames converted = convert_frames(frames, *bp);
  const std::string base_dir = blueprint_directory(bp_path);

  std::optional<std::string> failure;
  std::optional<blueprint::RunResult> result;
  Arc<DirGraph> graph;
  {
    AllowThreads nogil;
    try {
      // A disk build publishes nothing until the graph is saved, so a failed one leaves no
      // graph in the directory and the retry is not refused for it.
      if (storage && path && storage_mode_from_text(*storage) == StorageMode::Disk)
        graph = create_disk_graph(*path, /*publish_seed=*/false);
      else
        graph = create_graph_for_storage(storage, path);
      auto run = blueprint::run(*graph, std::move(*bp), std::move(converted), base_dir);
      if (auto* message = std::get_if<std::string>(&run)) failure = std::move(*message);
      else result = std::move(std::get<blueprint::RunResult>(run));
    } catch (const EngineError& e) {
      failure = e.message();
    }
  }
  if (failure) throw_value_error(*failure);

  const blueprint::BuildReport& report = result->report;
  write_to_descriptor("stdout", STDOUT_FILENO, blueprint::progress_report(report, verbose));
  for (const std::string& warning : report.warnings) {
    // A text with a NUL cannot cross as a C string; it is raised empty rather than cut short.
    const char* text = warning.find('\0') == std::string::npos ? warning.c_str() : "";
    // Level 2: the line that called tovlex.from_blueprint, above the wrapper that calls this.
    if (PyErr_WarnEx(PyExc_UserWarning, text, 2) < 0) throw_pending();
  }
  std::string errors;
  for (const std::string& error : report.errors) errors += fmt::format("error: {}\n", error);
  write_to_descriptor("stderr", STDERR_FILENO, errors);

  PyRef handle = knowledge_graph_into_py(KnowledgeGraphHandle::from_graph(std::move(graph)));
  PyRef out_path = result->output_path ? make_str(*result->output_path) : PyRef::borrow(Py_None);
  return checked(PyTuple_Pack(2, handle.get(), out_path.get()));
}

PyMethodDef from_blueprint_def = method_kw<&from_blueprint_native>(
    "from_blueprint_native",
    "from_blueprint_native(blueprint_path, *, verbose=False, storage=None, path=None, "
    "frames=None)\n"
    "--\n\n"
    "Parse a JSON blueprint and build a KnowledgeGraph from its inputs; returns (graph, "
    "output_path_or_none). The Python wrapper tovlex.from_blueprint saves the graph to the "
    "output path and applies lock_schema on top; this function carries a name of its own so "
    "that it does not collide with that user-facing wrapper. frames maps the names of 'frame' "
    "inputs of the blueprint's files to pandas DataFrames.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::FromBlueprintNative, from_blueprint_def)

}  // namespace tovlex::py
