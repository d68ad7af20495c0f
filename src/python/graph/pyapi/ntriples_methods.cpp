// KnowledgeGraph.load_ntriples: an N-Triples dump loaded into the handle's graph.
//
// The load runs with the interpreter lock released, on a writable copy of the handle's graph;
// the handle takes the copy only when the load succeeded, so a failed or cancelled load (which
// may have written part of the dump) leaves the handle's graph exactly as it was. The optional
// progress callable receives one dict per event of the loader. It cannot stop the load by what
// it returns or raises; Ctrl-C stops it at the next event, or while it waits for input.
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/io/ntriples/loader.h"
#include "engine/mutation/write_prologue.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/write_guard.h"
#include "python/interrupt_guard.h"

namespace tovlex::py {

namespace {

constexpr const char* kParams[] = {"path"};
constexpr KeywordOnlyParam kKeywords[] = {
    {"predicates", false},   {"languages", false},    {"node_types", false},
    {"predicate_labels", false}, {"max_entities", false}, {"max_triples", false},
    {"verbose", false},      {"progress", false},
};
constexpr FunctionDescription kDesc{"KnowledgeGraph", "load_ntriples", kParams, 0, 1, kKeywords};

// The load writes outside the write-ahead log; on a durable graph a crash before the next save
// would lose it while the log claims to be complete, so such a graph is refused.
constexpr const char* kDurableRefusal =
    "load_ntriples is not recorded in the write-ahead log, so it cannot run on a graph opened "
    "with a log: load into a graph without one, save() it, and reopen that file durably";

// None, a sequence of str (a bare str refused) or a set of str, as a set.
std::optional<std::set<std::string, std::less<>>> opt_name_set(PyObject* obj, const char* param) {
  if (is_absent(obj)) return std::nullopt;
  std::set<std::string, std::less<>> out;
  if (PyAnySet_Check(obj)) {
    PyRef it = PyRef::steal(PyObject_GetIter(obj));
    if (!it) throw_for_param(param);
    while (PyObject* raw = PyIter_Next(it.get())) {
      PyRef item = PyRef::steal(raw);
      out.insert(arg_str(item.get(), param));
    }
    if (PyErr_Occurred()) throw_for_param(param);
    return out;
  }
  for (std::string& s : arg_str_list(obj, param)) out.insert(std::move(s));
  return out;
}

// None or a dict; entries whose key or value is not a str are skipped.
std::map<std::string, std::string, std::less<>> opt_text_map(PyObject* obj, const char* param) {
  std::map<std::string, std::string, std::less<>> out;
  if (is_absent(obj)) return out;
  PyObject* dict = arg_dict(obj, param);
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key) || !PyUnicode_Check(value)) continue;
    out.insert_or_assign(arg_str(key, param), arg_str(value, param));
  }
  return out;
}

// One event as the dict the callback receives.
PyRef event_dict(const ntriples::ProgressEvent& e) {
  PyRef d = PyRef::steal(PyDict_New());
  if (!d) throw_pending();
  auto set = [&](const char* key, PyObject* raw) {
    PyRef v = PyRef::steal(raw);
    if (!v || PyDict_SetItemString(d.get(), key, v.get()) < 0) throw_pending();
  };
  auto set_text = [&](const char* key, const std::string& s) {
    set(key, PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
  };
  using Kind = ntriples::ProgressEvent::Kind;
  set_text("kind", e.kind == Kind::Start ? "start" : e.kind == Kind::Update ? "update" : "complete");
  set_text("phase", e.phase);
  switch (e.kind) {
    case Kind::Start:
      set_text("label", e.label);
      set_text("unit", e.unit);
      if (e.total) {
        set("total", PyLong_FromUnsignedLongLong(*e.total));
      } else {
        set("total", Py_NewRef(Py_None));
      }
      return d;
    case Kind::Update:
      set("current", PyLong_FromUnsignedLongLong(e.current));
      break;
    case Kind::Complete:
      set("elapsed_s", PyFloat_FromDouble(e.elapsed_s));
      break;
  }
  for (const auto& [name, value] : e.figures)
    set(name.c_str(), PyLong_FromUnsignedLongLong(value));
  return d;
}

PyRef kg_load_ntriples(PyObject* self, const FastArgs& call) {
  PyObject* argv[9] = {};
  extract_arguments(kDesc, call, argv);
  ExclusiveBorrow borrow(self);
  const std::string path = arg_path(argv[0], "path");
  ntriples::NTriplesLoadOptions options;
  options.predicates = opt_name_set(argv[1], "predicates");
  options.languages = opt_name_set(argv[2], "languages");
  options.node_types = opt_text_map(argv[3], "node_types");
  options.predicate_labels = opt_text_map(argv[4], "predicate_labels");
  options.max_entities = opt_u64(argv[5], "max_entities");
  options.max_triples = opt_u64(argv[6], "max_triples");
  options.verbose = is_absent(argv[7]) ? false : arg_bool(argv[7], "verbose");
  PyObject* progress = is_absent(argv[8]) ? nullptr : argv[8];
  if (progress != nullptr && !PyCallable_Check(progress))
    throw_type_error("progress must be callable");
  options.spill_labels = true;

  KnowledgeGraphHandle& handle = handle_of(self);
  guard_write(handle);
  if (handle.wal) throw_runtime_error(kDurableRefusal);
  // A build on disk is published into the handle's own directory: only while that holds what
  // the handle last read or wrote there.
  options.known = handle.known_files.get();

  // The load goes into a copy; the handle's graph stays untouched until it succeeded.
  Arc<DirGraph> before = handle.graph;
  Arc<DirGraph> work = handle.graph;
  std::optional<ntriples::NTriplesLoadStats> stats;
  std::optional<std::string> failure;
  bool out_of_memory = false;
  // Ctrl-C while the load runs raises the engine's interrupt flag, which the load looks at at
  // every event and while it waits for input, with or without a progress callable.
  options.cancel = query_interrupt_flag();
  // An interrupt that reached Python while the callable ran. It lives here, not in the
  // callable's state, which the option's std::function may hold a copy of.
  bool interrupted = false;
  {
    DirGraph& g = prepare_graph_for_write(work);
    InterruptGuard interruptible;
    AllowThreads nogil;
    if (progress != nullptr) {
      options.progress = [&nogil, &interrupted, progress](const ntriples::ProgressEvent& e) -> bool {
        AllowThreads::Reacquire gil(nogil);
        // A signal that arrived meanwhile (Ctrl-C) cancels the load; the callback is skipped.
        if (interrupted) return true;
        if (PyErr_CheckSignals() < 0) {
          PyErr_Clear();
          interrupted = true;
          return true;
        }
        try {
          PyRef d = event_dict(e);
          PyRef ignored = PyRef::steal(PyObject_CallOneArg(progress, d.get()));
        } catch (const PyErrAlreadySet&) {
        }
        // Whatever the callback raised or returned changes nothing, except an interrupt that
        // reached Python while the callback ran: it was meant for the load, which then stops at
        // its next event like one that arrived between two events.
        if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) interrupted = true;
        PyErr_Clear();
        return false;
      };
    }
    try {
      stats = ntriples::load_ntriples(g, path, options);
    } catch (const ntriples::LoadFailure& f) {
      failure = f.text;
      out_of_memory = f.out_of_memory;
    } catch (const EngineError& e) {
      failure = e.message();
    }
  }
  if (failure) {
    if (*failure == ntriples::kCancelledText) throw_error(PyExc_KeyboardInterrupt, "load_ntriples cancelled");
    if (out_of_memory) throw_error(PyExc_MemoryError, *failure);
    throw_runtime_error(*failure);
  }
  // A locked schema admits only the types, properties and relationships it already knows.
  guard_locked_catalogue(*before, *work);
  handle.graph = std::move(work);
  // An interrupt that reached Python while the callable ran, after the load's last chance to
  // stop (a disk build published meanwhile), finds the load finished: it goes on to Python's
  // handler, as one that came right after the call.
  if (interrupted) PyErr_SetInterruptEx(SIGINT);
  // A file of other subjects loads nothing; say so rather than return an empty graph in silence.
  if (stats->entities == 0 && options.max_entities.value_or(1) != 0 &&
      options.max_triples.value_or(1) != 0) {
    const std::string text = fmt::format(
        "load_ntriples kept nothing from '{}': it reads only the lines whose subject is a "
        "Wikidata item (<http://www.wikidata.org/entity/Q...>), and {} line(s) had one. To load "
        "any other N-Triples, Turtle, N-Quads or TriG file use tovlex.load_rdf(path)",
        path, stats->triples_scanned);
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw_pending();
  }

  PyRef out = PyRef::steal(PyDict_New());
  if (!out) throw_pending();
  auto put = [&](const char* key, PyObject* raw) {
    PyRef v = PyRef::steal(raw);
    if (!v || PyDict_SetItemString(out.get(), key, v.get()) < 0) throw_pending();
  };
  put("entities", PyLong_FromUnsignedLongLong(stats->entities));
  put("edges", PyLong_FromUnsignedLongLong(stats->edges));
  put("edges_skipped", PyLong_FromUnsignedLongLong(stats->edges_skipped));
  put("triples_scanned", PyLong_FromUnsignedLongLong(stats->triples_scanned));
  put("seconds", PyFloat_FromDouble(stats->seconds));
  return out;
}

const PyMethodDef kNTriplesMethods[] = {
    method_kw<&kg_load_ntriples>(
        "load_ntriples",
        "load_ntriples($self, path, *, predicates=None, languages=None, node_types=None, "
        "predicate_labels=None, max_entities=None, max_triples=None, verbose=False, "
        "progress=None)\n--\n\n"
        "Load a Wikidata N-Triples dump (supports .bz2, .gz, plain) into the graph.\n\n"
        "Made for Wikidata truthy dumps: only the lines whose subject is a Wikidata item "
        "(<http://www.wikidata.org/entity/Q...>) are read; every other line is passed over, and "
        "a file that keeps nothing warns. For any other RDF file use tovlex.load_rdf(path). "
        "Each item becomes one node, made from the run of lines of its subject: the lines of a "
        "subject must stand together (as in a dump), and a subject that comes again after other "
        "subjects, or that the graph already holds (the dump loaded a second time), fails the "
        "load, which then leaves the graph as it was. Files ending in "
        ".zst or .zstd are read as zstd. Returns a dict with entities, edges, edges_skipped, "
        "triples_scanned and seconds. progress, when given, is called with one dict per event "
        "(kind \"start\", \"update\" or \"complete\", and the phase); Ctrl-C during the load "
        "raises KeyboardInterrupt at the next event and leaves the graph as it was."),
};

const MethodBlock kNTriplesBlock{kNTriplesMethods, {}, {}};

}  // namespace

TOVLEX_SUBMIT_METHOD_BLOCK(knowledge_graph_class, kNTriplesBlock,
                           block_priority(BlockOrder::KgLoadingMutation))

}  // namespace tovlex::py
