// The vault submodule's functions: build, validate, source and export (open, fingerprint and
// rebuild_if_changed are in vault_open_functions.cpp).
//
// Each converts its arguments, releases the interpreter lock while the vault engine reads the
// directory (all but `source`, which reads one file), and turns the engine's answer into a
// KnowledgeGraph, a VaultReport or a str. An engine failure is a RuntimeError carrying the
// engine's message unchanged.
#include "python/graph/pyapi/vault_functions.h"

#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/build.h"
#include "okf/config.h"
#include "okf/export.h"
#include "okf/frontmatter.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vault_reports.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

// Turns Python arguments into plain C++ values, runs one vault engine call and converts its
// outcome back. Options for build and validate pass through two steps: vault_options_from_py keeps
// a flag left open as an empty optional, and vault_options_to_config then settles the dialect and
// has VaultConfig::effective produce the final options. The engine answers with a variant of
// result or Failure, and the failure is tested before the result is taken out. Python objects are
// handled only while the interpreter lock is held, so argument conversion comes before the
// unlocked scope and raising or wrapping comes after it.
std::optional<bool> opt_bool(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  return arg_bool(obj, param);
}

}  // namespace

// Leaves `dialect` unset when none is named, so the caller can tell "not given" from a choice. The
// dialect's type is checked first but its spelling last: a call with a misspelt dialect and a bad
// skip_dirs raises the skip_dirs error.
okf::VaultOptions vault_options_from_py(PyObject* dialect, PyObject* require_frontmatter,
                                        PyObject* respect_skip, PyObject* skip_dirs,
                                        PyObject* with_body) {
  okf::VaultOptions options;
  std::optional<std::string> name = opt_str(dialect, "dialect");
  options.require_frontmatter = opt_bool(require_frontmatter, "require_frontmatter");
  // Unlike its neighbours this flag has a fixed default instead of one that depends on the
  // dialect. Only a null pointer selects it; an explicit None is handed to arg_bool.
  options.respect_skip = respect_skip == nullptr ? true : arg_bool(respect_skip, "respect_skip");
  if (!is_absent(skip_dirs)) options.skip_dirs = arg_path_list(skip_dirs, "skip_dirs");
  options.with_body = opt_bool(with_body, "with_body");
  if (name) {
    // A misspelt dialect would build the directory under other conventions without a word.
    const std::optional<okf::VaultDialect> dialect = vault::parse_dialect(*name);
    // An unknown name is a ValueError, raised before any directory is read, which sets it apart
    // from the RuntimeError used for engine failures.
    if (!dialect) {
      throw_error(PyExc_ValueError,
                  fmt::format("dialect '{}' is not a vault dialect; use 'okf', 'loose' or "
                              "'obsidian'",
                              *name));
    }
    // `dialect` is the parsed value from the inner scope here; it hides the PyObject* parameter of
    // the same name.
    options.dialect = *dialect;
  }
  return options;
}

// `fallback` is the dialect used when the caller names none. With no dialect argument build ends
// up with Okf and validate with Obsidian, while an explicit name wins in both, so the same
// directory can be read under different conventions by the two calls.
okf::BuildOptions vault_options_to_config(PyObject* dialect, PyObject* require_frontmatter,
                                          PyObject* respect_skip, PyObject* skip_dirs,
                                          PyObject* with_body, okf::VaultDialect fallback) {
  okf::VaultOptions options =
      vault_options_from_py(dialect, require_frontmatter, respect_skip, skip_dirs, with_body);
  const okf::VaultDialect chosen = options.dialect.value_or(fallback);
  // Written back so that the options and the separate dialect argument passed to effective()
  // agree.
  options.dialect = chosen;
  return okf::VaultConfig::effective(options, chosen);
}

namespace {

constexpr const char* kPathParams[] = {"path"};
// The order sets the argv slots behind `path`: dialect is 1 and with_body is 5. build passes them
// on by index, so reordering this table means changing that call too.
constexpr KeywordOnlyParam kBuildKeywords[] = {{"dialect", false},
                                               {"require_frontmatter", false},
                                               {"respect_skip", false},
                                               {"skip_dirs", false},
                                               {"with_body", false}};
// `strict` sits at slot 2, which moves the remaining flags one place further than in the build
// table: require_frontmatter is 3 here but 2 there.
constexpr KeywordOnlyParam kValidateKeywords[] = {{"dialect", false},
                                                  {"strict", false},
                                                  {"require_frontmatter", false},
                                                  {"respect_skip", false},
                                                  {"skip_dirs", false},
                                                  {"with_body", false}};
constexpr FunctionDescription kBuildDesc{nullptr, "build", kPathParams, 0, 1, kBuildKeywords};
constexpr FunctionDescription kValidateDesc{nullptr, "validate", kPathParams, 0, 1,
                                            kValidateKeywords};
constexpr FunctionDescription kSourceDesc{nullptr, "source", kPathParams, 0, 1};
constexpr const char* kExportParams[] = {"graph", "path"};
constexpr KeywordOnlyParam kExportKeywords[] = {
    {"force", false}, {"source_root", false}, {"edge_tables", false}};
constexpr FunctionDescription kExportDesc{nullptr, "export", kExportParams, 0, 2, kExportKeywords};

PyRef build(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kBuildDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const okf::BuildOptions options =
      vault_options_to_config(argv[1], argv[2], argv[3], argv[4], argv[5], okf::VaultDialect::Okf);
  // Declared outside the unlocked scope so the outcome outlives it. Until the assignment it holds
  // a default-constructed BuildResult, the variant's first alternative.
  std::variant<okf::BuildResult, okf::Failure> outcome;
  {
    // Lets other Python threads run during the directory read. Inside this scope only `path`,
    // `options` and `outcome` are used, which are C++ values; nothing here may touch a Python
    // object.
    AllowThreads nogil;
    outcome = okf::build(path, options);
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  okf::BuildResult& built = std::get<okf::BuildResult>(outcome);
  // Reads the report while `built` is still whole, and comes before the graph is moved into its
  // handle. If it throws, no KnowledgeGraph is created.
  warn_values_not_kept(built.report, "okf.build");
  return knowledge_graph_into_py(KnowledgeGraphHandle::from_graph(std::move(built.graph)));
}

// Uses the same conversion and locking pattern as build but hands back the report alone. `strict`
// is taken out of the option list and never reaches the engine.
PyRef validate(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kValidateDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const bool strict = argv[2] == nullptr ? false : arg_bool(argv[2], "strict");
  const okf::BuildOptions options = vault_options_to_config(
      argv[1], argv[3], argv[4], argv[5], argv[6], okf::VaultDialect::Obsidian);
  std::variant<okf::VaultReport, okf::Failure> outcome;
  {
    AllowThreads nogil;
    outcome = okf::validate(path, options);
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  okf::VaultReport report = std::move(std::get<okf::VaultReport>(outcome));
  // Set once the engine has finished, so the findings are the same with or without it; it affects
  // only how the report judges them.
  report.strict = strict;
  return make_vault_report(std::move(report));
}

// Keeps the interpreter lock for the whole call, so other Python threads wait while the one file
// is read.
PyRef source(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSourceDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  auto outcome = okf::source(path);
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  return make_str(std::get<std::string>(outcome));
}

// `export` is a reserved word in C++, so the function has another name here; Python sees `export`
// through the description and the method definition.
PyRef export_vault(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[5] = {};
  extract_arguments(kExportDesc, call, argv);
  PyObject* self = argv[0];
  // Must precede the borrow and handle_of below, which treat the object as a KnowledgeGraph.
  // Instances of subclasses pass as well.
  if (!PyObject_TypeCheck(self, knowledge_graph_class.type_object())) {
    throw_wrong_type(self, "KnowledgeGraph", "graph");
  }
  const std::string path = arg_path(argv[1], "path");
  okf::ExportOptions options;
  options.force = argv[2] == nullptr ? false : arg_bool(argv[2], "force");
  // When source_root or edge_tables is left out, the member keeps the default that ExportOptions
  // gives it.
  if (!is_absent(argv[3])) options.source_root = arg_path(argv[3], "source_root");
  if (!is_absent(argv[4])) options.edge_tables = arg_str_map(argv[4], "edge_tables");
  // The whole graph is exported, whatever a selection on the handle holds.
  SharedBorrow borrow(self);
  // Copying the Arc takes a share in the graph, so it stays alive while the lock is released even
  // if the handle is pointed at another graph. The borrow above also lasts until the function
  // returns, covering the unlocked scope.
  const Arc<DirGraph> graph = handle_of(self).graph;
  std::variant<okf::ExportReport, okf::Failure> outcome;
  {
    AllowThreads nogil;
    outcome = okf::export_vault(*graph, path, options);
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  // The report is moved out of the variant, which is not used again after this.
  return make_export_report(std::move(std::get<okf::ExportReport>(outcome)));
}

// These definitions are namespace-level objects because CPython keeps a pointer to a PyMethodDef
// for as long as the function object exists. The signature text repeats the names and defaults in
// the descriptions above and has to be updated along with them.
PyMethodDef build_def = method_kw<&build>(
    "build",
    "build(path, *, dialect=None, require_frontmatter=None, respect_skip=True, skip_dirs=None, "
    "with_body=None)\n--\n\n"
    "Build a KnowledgeGraph from an OKF bundle directory.\n\n"
    "`dialect` is 'okf' (the default here; okf.validate and `tovlex okf build` default to "
    "'obsidian'), 'loose' or 'obsidian' (any other name raises ValueError). The "
    "flags left as None take the dialect's defaults; `skip_dirs` names more folders to leave "
    "out. Problems inside the notes never fail the build (okf.validate reports them); a missing "
    "directory raises RuntimeError. The README's Markdown vaults entry has more.");
PyMethodDef validate_def = method_kw<&validate>(
    "validate",
    "validate(path, *, dialect=None, strict=False, require_frontmatter=None, respect_skip=True, "
    "skip_dirs=None, with_body=None)\n--\n\n"
    "Check a vault and return the build report without keeping the graph.\n\n"
    "The dialect defaults to 'obsidian'. `strict` makes warnings fail the report's `ok` as "
    "errors do; it never changes what is found. A build that fails comes back as a report with "
    "that one error; only a missing directory raises RuntimeError. The README's Markdown vaults "
    "entry has more.");
PyMethodDef source_def = method_kw<&source>(
    "source",
    "source(path)\n--\n\n"
    "Read a concept's markdown body on demand (frontmatter stripped).");

PyMethodDef export_def = method_kw<&export_vault>(
    "export",
    "export(graph, path, *, force=False, source_root=None, edge_tables=None)\n--\n\n"
    "Write a graph out as an Obsidian vault.\n\n"
    "One note per node, in its type's folder (back to its own file when the target is the\n"
    "vault the graph was built from), skills and recipes under .tovlex/, and the export\n"
    "manifest .tovlex/export-manifest.json. Only files a previous export wrote are replaced\n"
    "or removed; anything else in the directory is refused and reported unless `force` is\n"
    "set. Returns an ExportReport; the README's Markdown vaults entry has more.");

}  // namespace

// Each line ties one VaultFunction value to its definition. A function defined above is not
// offered to the module until it has such a line.
TOVLEX_MODULE_FUNCTION(VaultFunction::Export, export_def)
TOVLEX_MODULE_FUNCTION(VaultFunction::Build, build_def)
TOVLEX_MODULE_FUNCTION(VaultFunction::Validate, validate_def)
TOVLEX_MODULE_FUNCTION(VaultFunction::Source, source_def)

}  // namespace tovlex::py
