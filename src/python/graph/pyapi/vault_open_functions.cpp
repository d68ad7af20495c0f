// The vault submodule's functions that reuse what an earlier build left: open (through the graph
// cache), fingerprint and rebuild_if_changed.
//
// Arguments are converted and a given embedder is wrapped before any engine work; the engine
// then runs with the interpreter lock released (the embedder adapter takes it back for each of
// its calls). Cache problems never fail an open; engine failures are RuntimeErrors with the
// engine's message.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/graph/dir_graph/dir_graph.h"
#include "okf/config.h"
#include "okf/fingerprint.h"
#include "okf/graph_cache.h"
#include "okf/rebuild.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vault_functions.h"
#include "python/graph/pyapi/vault_reports.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

// `cache`: absent, None or True is the vault's own cache, False none, anything else a path. A
// value that is no path raises the path conversion's own TypeError.
okf::CacheLocation vault_cache_location(PyObject* cache) {
  // These are identity tests against the singletons, so only the objects True and False act as
  // switches. The integers 0 and 1 fall through to PyOS_FSPath, which raises TypeError for them.
  if (cache == nullptr || cache == Py_None || cache == Py_True)
    return okf::CacheLocation::default_location();
  if (cache == Py_False) return okf::CacheLocation::none();
  // PyOS_FSPath yields either str or bytes, also for objects with __fspath__, so once the str case
  // is encoded below, what remains is bytes and the PyBytes macros may be used unchecked.
  PyRef fs = PyRef::steal(PyOS_FSPath(cache));
  if (!fs) throw_pending();
  if (PyUnicode_Check(fs.get())) fs = PyRef::steal(PyUnicode_EncodeFSDefault(fs.get()));
  if (!fs) throw_pending();
  // The size is passed explicitly so that a null byte inside the path reaches the check below.
  // Built from the bare pointer, "a\0b" would be cut to "a" and name another file.
  std::string path(PyBytes_AS_STRING(fs.get()),
                   static_cast<std::size_t>(PyBytes_GET_SIZE(fs.get())));
  if (path.find('\0') != std::string::npos) throw_value_error("embedded null byte");
  return okf::CacheLocation::at(std::move(path));
}

// A given model wrapped by the embedding adapter (its dimension and name read now); none for
// None or an absent argument.
std::shared_ptr<EmbeddingModel> wrap_embedder(PyObject* model) {
  if (is_absent(model)) return nullptr;
  EmbedderInfo info = embedder_info(model);
  // The adapter gets its own reference to the model, because the returned graph can outlive the
  // call's arguments. The model's details were read just above, while the interpreter lock is
  // still held.
  return std::make_shared<PyEmbedderAdapter>(std::move(info), PyRef::borrow(model));
}

// The last step of both open and rebuild_if_changed. The handle is made from the graph alone and
// the embedder set afterwards; a null embedder leaves the new graph without one.
PyRef graph_with_embedder(Arc<DirGraph> graph, std::shared_ptr<EmbeddingModel> embedder) {
  KnowledgeGraphHandle handle = KnowledgeGraphHandle::from_graph(std::move(graph));
  handle.embedder = std::move(embedder);
  return knowledge_graph_into_py(std::move(handle));
}

// The tables fix the argv layout: the positional parameter takes slot 0 and the keywords follow in
// table order. For open, cache is slot 1, dialect 2, embedder 3 and with_body 7. Adding or
// reordering a keyword means changing the argv size and the indexes in the matching function too.
constexpr const char* kVaultOpenPathParams[] = {"path"};
constexpr const char* kVaultRebuildGraphParams[] = {"graph"};
constexpr KeywordOnlyParam kVaultOpenKeywords[] = {{"cache", false},
                                              {"dialect", false},
                                              {"embedder", false},
                                              {"require_frontmatter", false},
                                              {"respect_skip", false},
                                              {"skip_dirs", false},
                                              {"with_body", false}};
constexpr KeywordOnlyParam kVaultFingerprintKeywords[] = {{"dialect", false},
                                                     {"require_frontmatter", false},
                                                     {"respect_skip", false},
                                                     {"skip_dirs", false},
                                                     {"with_body", false}};
// There is no cache keyword here, so embedder sits in slot 2, one lower than in open.
constexpr KeywordOnlyParam kVaultRebuildKeywords[] = {{"dialect", false},
                                                 {"embedder", false},
                                                 {"require_frontmatter", false},
                                                 {"respect_skip", false},
                                                 {"skip_dirs", false},
                                                 {"with_body", false}};
constexpr FunctionDescription kVaultOpenDesc{nullptr, "open", kVaultOpenPathParams, 0, 1,
                                            kVaultOpenKeywords};
constexpr FunctionDescription kVaultFingerprintDesc{nullptr, "fingerprint", kVaultOpenPathParams,
                                                   0, 1, kVaultFingerprintKeywords};
constexpr FunctionDescription kVaultRebuildDesc{nullptr, "rebuild_if_changed",
                                               kVaultRebuildGraphParams, 0, 1,
                                               kVaultRebuildKeywords};

// Converts the arguments, runs the engine without the lock, then sorts the outcome: a Failure is
// raised, a Loaded graph is returned as it is, and a BuildResult first has its warnings passed on
// to Python.
PyRef vault_open(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[8] = {};
  extract_arguments(kVaultOpenDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const okf::CacheLocation location = vault_cache_location(argv[1]);
  // Slot 3 is left out because it holds the embedder, which is no vault option and is wrapped
  // separately.
  const okf::VaultOptions options =
      vault_options_from_py(argv[2], argv[4], argv[5], argv[6], argv[7]);
  std::shared_ptr<EmbeddingModel> embedder = wrap_embedder(argv[3]);
  // Declared outside the block so that the result survives it. The inner scope ends the lock
  // release, and everything after it, raising errors included, needs the lock again.
  std::variant<okf::OpenOutcome, okf::Failure> outcome;
  {
    AllowThreads nogil;
    outcome = okf::open(path, options, location, embedder, EmbedOptions{});
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  okf::OpenOutcome& opened = std::get<okf::OpenOutcome>(outcome);
  // A cache that was not written (a file there that is not a graph, a link out of the vault, a
  // holder) costs the next open a rebuild: said, not kept silent.
  if (const auto* built = std::get_if<okf::BuildResult>(&opened)) {
    for (const std::string& warning : built->report.warnings) {
      // Cache warnings are recognised by the start of their text, so this prefix must match the
      // engine's wording. Other build warnings are not raised here.
      if (!warning.starts_with("the graph cache at")) continue;
      // A negative result means the user's warning filter turned the warning into an exception. It
      // is already pending and has to be propagated, so the opened graph is dropped.
      if (PyErr_WarnEx(PyExc_UserWarning, warning.c_str(), 1) < 0) throw_pending();
    }
    warn_values_not_kept(built->report, "okf.open");
  }
  Arc<DirGraph> graph = std::holds_alternative<okf::Loaded>(opened)
                            ? std::move(std::get<okf::Loaded>(opened).graph)
                            : std::move(std::get<okf::BuildResult>(opened).graph);
  return graph_with_embedder(std::move(graph), std::move(embedder));
}

// Unlike the other two functions, this one has no stamped dialect to fall back on: a call without
// one is computed as Okf. A vault built under another dialect needs that dialect named here.
PyRef vault_fingerprint(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[6] = {};
  extract_arguments(kVaultFingerprintDesc, call, argv);
  const std::string path = arg_path(argv[0], "path");
  const okf::BuildOptions options =
      vault_options_to_config(argv[1], argv[2], argv[3], argv[4], argv[5], okf::VaultDialect::Okf);
  std::variant<std::uint64_t, okf::Failure> outcome;
  {
    AllowThreads nogil;
    outcome = okf::fingerprint(path, options);
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  // The unsigned conversion keeps the full 64-bit range: a value with the top bit set arrives in
  // Python as a large positive int, not a negative one.
  return checked(PyLong_FromUnsignedLongLong(std::get<std::uint64_t>(outcome)));
}

PyRef vault_rebuild_if_changed(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[7] = {};
  extract_arguments(kVaultRebuildDesc, call, argv);
  PyObject* self = argv[0];
  // The type check must precede handle_of and the borrow, which treat the object as a
  // KnowledgeGraph.
  if (!PyObject_TypeCheck(self, knowledge_graph_class.type_object()))
    throw_wrong_type(self, "KnowledgeGraph", "graph");
  // Held until the function returns, so it also covers the stretch below where the lock is
  // released and other Python threads can run.
  SharedBorrow borrow(self);
  const okf::VaultOptions options =
      vault_options_from_py(argv[1], argv[3], argv[4], argv[5], argv[6]);
  // An omitted embedder, or None, reuses the adapter already bound to the graph, while a given
  // model gets a new adapter. Either way the same pointer serves the engine run and the resulting
  // graph.
  std::shared_ptr<EmbeddingModel> embedder =
      is_absent(argv[2]) ? handle_of(self).embedder : wrap_embedder(argv[2]);
  // The pointer is copied while the lock is held, so the engine run does not have to read the
  // Python object's handle.
  const Arc<DirGraph> graph = handle_of(self).graph;
  std::variant<okf::RebuildOutcome, okf::Failure> outcome;
  {
    AllowThreads nogil;
    outcome = okf::rebuild_if_changed(*graph, options, embedder, EmbedOptions{});
  }
  if (auto* failure = std::get_if<okf::Failure>(&outcome)) {
    throw_error(PyExc_RuntimeError, failure->message);
  }
  okf::RebuildOutcome& rebuilt = std::get<okf::RebuildOutcome>(outcome);
  // Unchanged leaves before any warning or new handle is made, so callers can tell "nothing to do"
  // from a rebuilt graph by testing for None.
  if (std::holds_alternative<okf::Unchanged>(rebuilt)) return PyRef::borrow(Py_None);
  warn_values_not_kept(std::get<okf::BuildResult>(rebuilt).report, "okf.rebuild_if_changed");
  return graph_with_embedder(std::move(std::get<okf::BuildResult>(rebuilt).graph),
                             std::move(embedder));
}

// Python function objects keep a pointer to their PyMethodDef, so the definitions have static
// storage. CPython takes the text before "--" as the signature shown by help() and inspect; it is
// written by hand and has to follow the keyword table.
PyMethodDef vault_open_def = method_kw<&vault_open>(
    "open",
    "open(path, *, cache=None, dialect=None, embedder=None, require_frontmatter=None, "
    "respect_skip=True, skip_dirs=None, with_body=None)\n--\n\n"
    "Open a directory as a graph, through a cached `.tvx` beside it.\n\n"
    "The cache is `.tovlex/graph.tvx` in the directory (cache None or True), the file `cache` "
    "names, or nothing (cache False: every call builds). A cached graph is used when it was built "
    "from this directory by this version with the same dialect and options and the directory "
    "has not changed since; otherwise the directory is read and the cache rewritten. A cache "
    "that cannot be read or written never fails the call. `embedder` is bound to the returned "
    "graph and computes the vault's declared embedding targets. The README's Markdown vaults "
    "entry has more.");
PyMethodDef vault_fingerprint_def = method_kw<&vault_fingerprint>(
    "fingerprint",
    "fingerprint(path, *, dialect=None, require_frontmatter=None, respect_skip=True, "
    "skip_dirs=None, with_body=None)\n--\n\n"
    "A stable 64-bit summary of what a build of this directory would read.\n\n"
    "Taken from the size and modification time of every file a build reads, without reading "
    "any; it changes when a note is edited, added, removed or renamed. The README's Markdown "
    "vaults entry has more.");
PyMethodDef vault_rebuild_def = method_kw<&vault_rebuild_if_changed>(
    "rebuild_if_changed",
    "rebuild_if_changed(graph, *, dialect=None, embedder=None, require_frontmatter=None, "
    "respect_skip=True, skip_dirs=None, with_body=None)\n--\n\n"
    "Rebuild a graph from the directory it was built from, if that directory has\n"
    "changed since.\n\n"
    "Returns None when nothing changed, else a new graph (the given one is left as it was) that "
    "keeps the vectors the old graph had for the same nodes. Without `embedder` the embedder "
    "bound to `graph` is used and bound to the result. The README's Markdown vaults entry has "
    "more.");

}  // namespace

TOVLEX_MODULE_FUNCTION(VaultFunction::Open, vault_open_def)
TOVLEX_MODULE_FUNCTION(VaultFunction::Fingerprint, vault_fingerprint_def)
TOVLEX_MODULE_FUNCTION(VaultFunction::RebuildIfChanged, vault_rebuild_def)

}  // namespace tovlex::py
