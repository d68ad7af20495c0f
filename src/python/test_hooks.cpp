/*
 * Gives Python tests module functions that provoke engine and load failures, read or change the
 * selection and derived mark of a graph handle, read the match counter and build report objects
 * from dicts. Apart from the counter, each hook takes the same path: its FunctionDescription
 * drives extract_arguments, which fills an array of slots, and the hook converts the slots and
 * then returns a Python object or throws. Hooks that work on a graph handle hold a borrow on it
 * until they return, a shared one for listing the plan and an exclusive one where the handle may
 * change. add_test_hooks binds the definitions to the module and then calls three further
 * registration functions.
 */
#include "python/test_hooks.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/match_clause/match_reads.h"
#include "engine/selection/selection.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/classes.h"
#include "python/error_py.h"
#include "python/graph/pyapi/embedder_adapter.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/graph/pyapi/vault_reports.h"
#include "python/result_hooks.h"
#include "python/value_hooks.h"

namespace tovlex::py {

namespace {

// Kinds below zero stand for failures that are not engine errors.
constexpr int kRaiseInternalError = -1;   // a broken invariant (InternalError)
constexpr int kRaiseUnknown = -2;         // a C++ exception of no known type
constexpr int kRaiseArgumentError = -3;   // ArgumentError raised directly with its own text
constexpr int kRaiseCliSentinel = -4;     // _CliReportedAgentFailure without arguments

// Builds the error of one kind from generic text and number lists. The cases index `t` up to 2 and
// `n` up to 1 without checking, so the caller must pass at least three texts and two numbers;
// fields a kind does not use are ignored. The switch has no default, and a value without a case
// ends in the error after it.
EngineError make_engine_error(int kind, const std::vector<std::string>& t,
                              const std::vector<std::uint64_t>& n,
                              std::optional<std::uint32_t> line, std::optional<std::uint32_t> col) {
  switch (static_cast<ErrorKind>(kind)) {
    case ErrorKind::CypherSyntax: return EngineError::cypher_syntax(t[0], line, col);
    case ErrorKind::CypherTimeout: return EngineError::cypher_timeout(t[0], n[0], n[1]);
    case ErrorKind::CypherExecution:
      if (line.has_value() != col.has_value()) {
        throw_value_error("an execution error has both line and col, or neither");
      }
      // Testing `line` is enough to dereference both, since the check above has refused one
      // without the other.
      return line ? EngineError::cypher_execution_at(t[0], *line, *col)
                  : EngineError::cypher_execution(t[0]);
    case ErrorKind::CypherTypeMismatch: return EngineError::type_mismatch(t[0], t[1], t[2]);
    case ErrorKind::Cancelled: return EngineError::cancelled();
    case ErrorKind::Schema: return EngineError::schema(t[0]);
    case ErrorKind::Validation: return EngineError::validation(t[0]);
    case ErrorKind::ConstraintViolation: return EngineError::constraint_violation(t[0]);
    case ErrorKind::ConstraintCreationFailed: return EngineError::constraint_creation_failed(t[0]);
    case ErrorKind::TransactionConflict: return EngineError::transaction_conflict(n[0], n[1]);
    case ErrorKind::Expr: return EngineError::expr(t[0]);
    case ErrorKind::NodeNotFound: return EngineError::node_not_found(t[0], t[1]);
    case ErrorKind::ConnectionNotFound: return EngineError::connection_not_found(t[0]);
    case ErrorKind::PropertyNotFound: return EngineError::property_not_found(t[0], t[1]);
    case ErrorKind::FileNotFound: return EngineError::file_not_found(t[0]);
    case ErrorKind::FileFormat: return EngineError::file_format(t[0], t[1]);
    case ErrorKind::FileIo: return EngineError::file_io(t[0]);
    case ErrorKind::LoadMemoryLimit: return EngineError::load_memory_limit(t[0]);
    case ErrorKind::InvalidArgument: return EngineError::invalid_argument(t[0], t[1], t[2]);
    case ErrorKind::InvalidArgumentMessage: return EngineError::invalid_argument(t[0]);
    case ErrorKind::MissingArgument: return EngineError::missing_argument(t[0]);
    case ErrorKind::InternerCollision: return EngineError::interner_collision(t[0], t[1], t[2]);
    case ErrorKind::Internal: return EngineError::internal(t[0], t[1]);
  }
  throw_value_error(fmt::format("unknown error kind {}", kind));
}

// Slots are numbered in declaration order, positional names first: kind and texts are a[0] and
// a[1], then line, col, numbers and released are a[2] to a[5]. Reordering either list means
// renumbering the reads in the hook.
constexpr const char* kPositional[] = {"kind", "texts"};
constexpr KeywordOnlyParam kKeywordOnly[] = {
    {"line", false}, {"col", false}, {"numbers", false}, {"released", false}};
constexpr FunctionDescription kRaiseDesc{nullptr, "_raise_engine_error", kPositional, 1, 1,
                                         kKeywordOnly};

// Ends in an exception on every path; the PyRef return type is there for the signature that
// method_kw wraps. Negative kinds are raised directly, the others go through make_engine_error.
PyRef raise_engine_error_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[6];
  extract_arguments(kRaiseDesc, call, a);
  const std::int64_t kind = arg_i64(a[0], "kind");
  std::vector<std::string> texts = a[1] != nullptr ? arg_str_list(a[1], "texts")
                                                   : std::vector<std::string>{};
  std::optional<std::uint32_t> line = opt_u32(a[2], "line");
  std::optional<std::uint32_t> col = opt_u32(a[3], "col");
  std::vector<std::uint64_t> numbers;
  if (a[4] != nullptr) {
    // Accepts any iterable, since PySequence_Fast makes a list of what is not already a list or
    // tuple. The items read below are borrowed from `seq`, which must therefore live through the
    // loop.
    PyRef seq = checked(PySequence_Fast(a[4], "numbers must be a sequence"));
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
      numbers.push_back(arg_u64(PySequence_Fast_GET_ITEM(seq.get(), i), "numbers"));
    }
  }
  const bool released = a[5] != nullptr && arg_bool(a[5], "released");
  // Pads with empty strings and zeros up to what make_engine_error indexes: one text "a" becomes
  // "a", "", "". Taking the maximum keeps longer lists whole, and their extra entries go unread.
  texts.resize(std::max<std::size_t>(texts.size(), 3));
  numbers.resize(std::max<std::size_t>(numbers.size(), 2));

  // Comes before the range check, which would refuse these negative numbers. The cases have no
  // break because each of them leaves by throwing; -5 matches none and falls to that check.
  switch (kind) {
    case kRaiseInternalError: throw_internal(__FILE__, __LINE__, texts[0]);
    // An int is not derived from std::exception, so only a catch-all handler, or one for int, can
    // receive it.
    case kRaiseUnknown: throw 42;
    case kRaiseArgumentError: throw_argument_error(texts[0].c_str());
    case kRaiseCliSentinel:
      // Sets the bare class with no value. The Python error has to be pending before
      // PyErrAlreadySet is thrown, as that exception carries no error of its own.
      PyErr_SetNone(exception_type(ExcClass::CliReportedAgentFailure));
      throw PyErrAlreadySet{};
    default: break;
  }
  // Checked on the 64-bit value, before the cast to int below. Otherwise 4294967296 would be
  // narrowed to 0 and pass for a valid kind.
  if (kind < 0 || kind >= kErrorKindCount) {
    throw_value_error(fmt::format("unknown error kind {}", kind));
  }
  EngineError error = make_engine_error(static_cast<int>(kind), texts, numbers, line, col);
  // Thrown as a C++ exception, so the conversion to a Python one is left to the code that catches
  // it. The path below makes that conversion here instead.
  if (!released) throw error;
  // Convert on a thread state that has released the interpreter lock, as engine code does.
  PyRef exc;
  {
    // Lives for this block only: its end takes the lock back, which restore_exception needs. `exc`
    // is declared outside so that it outlasts the block, and it is empty until assigned, so the
    // assignment drops no Python reference while the lock is released.
    AllowThreads unlocked;
    exc = engine_error_to_pyerr(error);
  }
  restore_exception(std::move(exc));
  throw PyErrAlreadySet{};
}

// PyCMethod_New keeps a pointer to the definition instead of copying it, so this and the other
// definitions must have static storage.
PyMethodDef raise_engine_error_def = method_kw<&raise_engine_error_hook>(
    "_raise_engine_error",
    "_raise_engine_error(kind, /, texts=(), *, line=None, col=None, numbers=(), released=False)\n"
    "--\n\n"
    "Test aid: raise the Python form of an engine error.\n\n"
    "`kind` is the error's index in the engine's error kinds (0 to 22); `texts` and `numbers`\n"
    "fill its fields in order, `line` and `col` its source position. With `released` the error\n"
    "is converted while the interpreter lock is released. Negative kinds raise other failures:\n"
    "-1 a broken invariant, -2 a native failure without a message, -3 ArgumentError with\n"
    "texts[0], -4 _CliReportedAgentFailure.");

// ---- load failures ----

constexpr KeywordOnlyParam kLoadFailureKeywords[] = {
    {"errno", false}, {"io_kind", false}, {"path", false}};
// Takes keywords only, and the slots follow their order: errno is a[0], io_kind a[1] and path
// a[2].
constexpr FunctionDescription kLoadFailureDesc{nullptr, "_raise_load_failure", {}, 0, 0,
                                               kLoadFailureKeywords};

// Finds the kind by comparing with the names io_kind_name gives, so there is no second table of
// names to keep in step. A kind missing from this list is refused as unknown even if the engine
// has it.
IoKind io_kind_named(std::string_view name) {
  for (IoKind kind : {IoKind::NotFound, IoKind::WouldBlock, IoKind::InvalidInput,
                      IoKind::InvalidData, IoKind::OutOfMemory, IoKind::UnexpectedEof,
                      IoKind::PermissionDenied, IoKind::Other}) {
    if (io_kind_name(kind) == name) return kind;
  }
  throw_value_error(fmt::format("unknown I/O kind '{}'", name));
}

// Builds the failure from either an errno value or a kind name and throws its converted form.
// `path` is optional and is the empty string when not given.
PyRef raise_load_failure_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[3];
  extract_arguments(kLoadFailureDesc, call, a);
  const std::string path = a[2] != nullptr ? arg_str(a[2], "path") : std::string();
  // The two flags are equal both when neither argument is given and when both are, so one
  // comparison refuses either case. After it, testing a[0] alone tells which one to use.
  if (is_absent(a[0]) == is_absent(a[1])) throw_value_error("give exactly one of errno, io_kind");
  // An operating-system failure is reported the way the loaders report one: the action, the
  // path and the system's text, with the kind the errno value maps to.
  const EngineError failure =
      !is_absent(a[0])
          ? EngineError::io("reading", path, static_cast<int>(arg_i64(a[0], "errno")))
          : EngineError::file_io("the load failed", io_kind_named(arg_str(a[1], "io_kind")));
  // The path is handed over separately because an error made from `io_kind` has only a fixed text
  // and its kind, without the path.
  throw io_error_to_pyerr(failure, path);
}

PyMethodDef raise_load_failure_def = method_kw<&raise_load_failure_hook>(
    "_raise_load_failure",
    "_raise_load_failure(*, errno=None, io_kind=None, path='')\n"
    "--\n\n"
    "Test aid: raise what a load raises for a failure of the given I/O kind.\n\n"
    "With `errno` the failure is an operating-system error reading `path`; with `io_kind` (a kind\n"
    "name such as 'invalid data' or 'other error') an I/O error of that kind.");

// ---- the fluent selection of a handle ----------------------------------------------------------

constexpr const char* kSelectionParams[] = {"graph", "select"};
constexpr FunctionDescription kSelectionDesc{nullptr, "_selection_state", kSelectionParams, 0, 1};

// Optionally pushes a level, then reports on the selection as it stands, so a call with `select`
// returns the counts that include its own level.
PyRef selection_state_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[2] = {};
  extract_arguments(kSelectionDesc, call, a);
  PyObject* graph = extract_knowledge_graph(a[0], "graph");
  // Exclusive even when nothing is pushed, because one borrow covers both the write and the read.
  // It must outlive `handle`, which refers into the graph object.
  ExclusiveBorrow borrow(graph);
  KnowledgeGraphHandle& handle = handle_of(graph);
  if (!is_absent(a[1])) {
    // Converts one sequence of node indices. Order and duplicates are passed on as given, and
    // whether an index exists in the graph is not checked here.
    auto node_list = [](PyObject* obj) {
      std::vector<std::uint32_t> nodes;
      PyRef seq = checked(PySequence_Fast(obj, "select must hold sequences of node indices"));
      for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
        nodes.push_back(arg_u32(PySequence_Fast_GET_ITEM(seq.get(), i), "select"));
      }
      return nodes;
    };
    // Changes go through the reference from make_mut(). The report below dereferences
    // handle.selection again, so it sees the level pushed here.
    CurrentSelection& selection = handle.selection.make_mut();
    SelectionLevel& level = selection.levels.emplace_back();
    // {None: [1, 2], 5: [3]} pushes one level with two groups: nodes 1 and 2 under the root and
    // node 3 under parent 5.
    if (PyDict_Check(a[1])) {
      PyObject* parent = nullptr;
      PyObject* nodes = nullptr;
      Py_ssize_t pos = 0;
      // PyDict_Next hands out borrowed references and keeps its place in `pos`, so the dict must
      // not change size during the loop.
      while (PyDict_Next(a[1], &pos, &parent, &nodes)) {
        std::optional<std::uint32_t> key;
        // A None key leaves `key` empty, which is the same root group that the plain sequence form
        // fills.
        if (parent != Py_None) key = arg_u32(parent, "select");
        level.set_group(key, node_list(nodes));
      }
      // Set explicitly because an empty dict makes no set_group call; its level is marked as
      // written all the same.
      level.written = true;
    } else {
      // An empty sequence still makes this call, giving a root group without nodes.
      level.set_group(std::nullopt, node_list(a[1]));
    }
    // One step per push, however many groups the level has, so levels and plan steps grow
    // together.
    selection.execution_plan.push_back(PlanStep{std::nullopt, "SELECT", std::nullopt, 0});
  }
  const CurrentSelection& selection = *handle.selection;
  // May be null, in which case the node count is reported as 0.
  const SelectionLevel* level = selection.current_level();
  PyRef out = checked(PyDict_New());
  // The dict takes its own reference to each number, so `number` can release its own at the end of
  // the call.
  auto set = [&](const char* key, std::uint64_t value) {
    PyRef number = checked(PyLong_FromUnsignedLongLong(value));
    if (PyDict_SetItemString(out.get(), key, number.get()) < 0) throw_pending();
  };
  set("levels", selection.levels.size());
  set("nodes", level != nullptr ? level->node_count() : 0);
  set("plan_steps", selection.execution_plan.size());
  return out;
}

PyMethodDef selection_state_def = method_kw<&selection_state_hook>(
    "_selection_state",
    "_selection_state(graph, select=None)\n--\n\n"
    "Test aid: {'levels', 'nodes', 'plan_steps'} of a KnowledgeGraph's fluent selection (nodes:\n"
    "those of the current level). With `select`, a sequence of node indices, a level holding\n"
    "them is pushed first, as a chained selection method would; a dict of parent node index\n"
    "(None for the root group) to such a sequence pushes a level of those groups, as a\n"
    "traversal would.");

// ---- plan steps and the durable-derived mark ---------------------------------------------------

constexpr const char* kHookGraphParam[] = {"graph"};
constexpr FunctionDescription kPlanStepsDesc{nullptr, "_plan_steps", kHookGraphParam, 0, 1};
constexpr FunctionDescription kMarkDerivedDesc{nullptr, "_mark_durable_derived", kHookGraphParam,
                                               0, 1};

// Lists the plan in stored order without changing the selection. The shared borrow is held through
// the loop, which iterates over the handle's own plan, not a copy.
PyRef plan_steps_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1] = {};
  extract_arguments(kPlanStepsDesc, call, a);
  PyObject* graph = extract_knowledge_graph(a[0], "graph");
  SharedBorrow borrow(graph);
  PyRef out = checked(PyList_New(0));
  for (const PlanStep& step : handle_of(graph).selection->execution_plan) {
    // A step without a count gives None, which tests can tell apart from a count of 0.
    PyRef count = step.result_count ? checked(PyLong_FromUnsignedLongLong(*step.result_count))
                                    : PyRef::borrow(Py_None);
    PyRef name = make_str(step.operation);
    // PyTuple_Pack and PyList_Append both add references of their own, so the PyRefs here still
    // release theirs on each pass.
    PyRef item = checked(PyTuple_Pack(2, name.get(), count.get()));
    if (PyList_Append(out.get(), item.get()) < 0) throw_pending();
  }
  return out;
}

// Sets the flag on this handle only and leaves its graph data alone. A second call changes
// nothing, and no hook here clears the flag again.
PyRef mark_durable_derived_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1] = {};
  extract_arguments(kMarkDerivedDesc, call, a);
  PyObject* graph = extract_knowledge_graph(a[0], "graph");
  ExclusiveBorrow borrow(graph);
  handle_of(graph).derived.derived_from_durable = true;
  return PyRef::borrow(Py_None);
}

PyMethodDef plan_steps_def = method_kw<&plan_steps_hook>(
    "_plan_steps",
    "_plan_steps(graph)\n--\n\n"
    "Test aid: the execution plan of a KnowledgeGraph's selection as (operation, result count)\n"
    "pairs, oldest first.");

PyMethodDef mark_durable_derived_def = method_kw<&mark_durable_derived_hook>(
    "_mark_durable_derived",
    "_mark_durable_derived(graph)\n--\n\n"
    "Test aid: marks a KnowledgeGraph as derived from a durable graph, as a handle made from\n"
    "one is, so that its writes are refused.");

// A plain METH_NOARGS function that returns a raw new reference, or null with the error set if the
// int cannot be made. It is registered without the method_kw wrapper, so nothing it calls may let
// a C++ exception out.
PyObject* match_reads_hook(PyObject* /*module*/, PyObject* /*unused*/) {
  return PyLong_FromUnsignedLongLong(cypher::match_reads::read_and_keep_counting());
}

PyMethodDef match_reads_def = {
    "_match_reads", match_reads_hook, METH_NOARGS,
    "_match_reads()\n--\n\n"
    "Test aid: the rows pattern matching has read (start candidates and the results of each hop)\n"
    "since the first call, which turns the count on. The difference of two calls is what the\n"
    "statements between them read."};

// Report records for the report classes' tests, from a dict naming the fields to set (others
// keep their defaults). Counts are ints, lists lists of str, the two maps dicts of str to int,
// embed_targets a list of (str, str) pairs.
constexpr const char* kReportParams[] = {"fields"};
// Both report hooks take the same single parameter and differ in the function name given to
// extract_arguments.
constexpr FunctionDescription kVaultReportDesc{nullptr, "_vault_report", kReportParams, 0, 1};
constexpr FunctionDescription kExportReportDesc{nullptr, "_export_report", kReportParams, 0, 1};

// Walks the dict and passes each name and value to `set`. The value is borrowed from the dict, so
// the callback must convert it before returning. Names are not checked here: refusing an unknown
// one is the callback's task.
void report_fields(PyObject* fields,
                   FunctionRef<void(const std::string&, PyObject*)> set) {
  PyObject* dict = arg_dict(fields, "fields");
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) set(arg_str(key, "fields"), value);
}

// Starts from a default report and overwrites just the fields named in the dict, so an empty dict
// gives a report with the defaults.
PyRef vault_report_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1] = {};
  extract_arguments(kVaultReportDesc, call, a);
  okf::VaultReport r;
  // Each branch converts the value to its field's type. The chain ends in an error, so a misspelt
  // name fails the test instead of silently leaving a default.
  report_fields(a[0], [&](const std::string& name, PyObject* v) {
    // Reads a dict of str to int into one of the two maps. It takes `v` and `name` from the
    // enclosing callback, so a wrong type is reported under the name of the field being set.
    auto counts = [&](std::map<std::string, std::uint64_t>& out) {
      PyObject* d = arg_dict(v, name.c_str());
      PyObject* k = nullptr;
      PyObject* c = nullptr;
      Py_ssize_t pos = 0;
      while (PyDict_Next(d, &pos, &k, &c)) out[arg_str(k, name.c_str())] = arg_u64(c, name.c_str());
    };
    if (name == "files_scanned") r.files_scanned = arg_u64(v, "files_scanned");
    else if (name == "concepts") r.concepts = arg_u64(v, "concepts");
    else if (name == "nodes_by_label") counts(r.nodes_by_label);
    else if (name == "edges_by_type") counts(r.edges_by_type);
    else if (name == "dangling") r.dangling = arg_u64(v, "dangling");
    else if (name == "folder_notes") r.folder_notes = arg_u64(v, "folder_notes");
    else if (name == "missing_attachments") r.missing_attachments = arg_u64(v, "missing_attachments");
    else if (name == "ambiguous_attachments")
      r.ambiguous_attachments = arg_u64(v, "ambiguous_attachments");
    else if (name == "indexes_declared") r.indexes_declared = arg_u64(v, "indexes_declared");
    else if (name == "text_indexes_built") r.text_indexes_built = arg_u64(v, "text_indexes_built");
    else if (name == "skills_imported") r.skills_imported = arg_u64(v, "skills_imported");
    else if (name == "recipes_imported") r.recipes_imported = arg_u64(v, "recipes_imported");
    else if (name == "forced_splits") r.forced_splits = arg_u64(v, "forced_splits");
    else if (name == "embed_targets") {
      for (const std::string& pair : arg_str_list(v, "embed_targets")) {
        // Splits at the first dot only: "Person.a.b" gives "Person" and "a.b". Without a dot,
        // substr(0, npos) takes the whole string and the second part is empty.
        const std::size_t dot = pair.find('.');
        r.embed_targets.emplace_back(pair.substr(0, dot),
                                     dot == std::string::npos ? "" : pair.substr(dot + 1));
      }
    } else if (name == "errors") r.errors = arg_str_list(v, "errors");
    else if (name == "warnings") r.warnings = arg_str_list(v, "warnings");
    else if (name == "strict") r.strict = arg_bool(v, "strict");
    else throw_value_error(fmt::format("no report field {}", name));
  });
  return make_vault_report(std::move(r));
}

// Works as the vault hook does, but looks its count fields up in a table of member pointers before
// it tries the two text lists.
PyRef export_report_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1] = {};
  extract_arguments(kExportReportDesc, call, a);
  okf::ExportReport r;
  report_fields(a[0], [&](const std::string& name, PyObject* v) {
    using R = okf::ExportReport;
    // A further count needs only a row here. The table is static, so it is not set up again for
    // each field.
    static const std::pair<const char*, std::uint64_t R::*> kCounts[] = {
        {"files_written", &R::files_written},
        {"files_unchanged", &R::files_unchanged},
        {"files_deleted", &R::files_deleted},
        {"files_refused", &R::files_refused},
        {"edge_properties_dropped", &R::edge_properties_dropped},
        {"attachments_copied", &R::attachments_copied},
        {"attachments_unresolved", &R::attachments_unresolved},
        {"skills_written", &R::skills_written},
        {"recipes_written", &R::recipes_written},
    };
    for (const auto& [field, member] : kCounts) {
      if (name == field) {
        // Writes through the member pointer into this call's report; `field` equals `name` here
        // and labels a conversion error.
        r.*member = arg_u64(v, field);
        // Leaves the callback for this field only. Without it a matched count would go on to the
        // chain below and be refused as unknown.
        return;
      }
    }
    if (name == "refusals") r.refusals = arg_str_list(v, "refusals");
    else if (name == "warnings") r.warnings = arg_str_list(v, "warnings");
    else throw_value_error(fmt::format("no report field {}", name));
  });
  return make_export_report(std::move(r));
}

PyMethodDef vault_report_def = method_kw<&vault_report_hook>(
    "_vault_report",
    "_vault_report(fields)\n--\n\n"
    "Test aid: a VaultReport holding the given fields (embed targets as 'Label.property').");

PyMethodDef export_report_def = method_kw<&export_report_hook>(
    "_export_report",
    "_export_report(fields)\n--\n\n"
    "Test aid: an ExportReport holding the given fields.");

}  // namespace

// Binds each definition to the module as a function object. The first failure throws, so hooks
// registered before it stay on the module and later ones are not added.
void add_test_hooks(PyObject* module) {
  // Passed to PyCMethod_New as the module name, which becomes `__module__` of each function. The
  // module itself is bound as the first argument, which the hooks here ignore.
  PyRef module_name = checked(PyModule_GetNameObject(module));
  PyRef function =
      checked(PyCMethod_New(&raise_engine_error_def, module, module_name.get(), nullptr));
  // Setting the attribute adds the module's own reference; `function` drops its reference when
  // this function ends.
  if (PyObject_SetAttrString(module, "_raise_engine_error", function.get()) < 0) throw_pending();
  PyRef load_failure =
      checked(PyCMethod_New(&raise_load_failure_def, module, module_name.get(), nullptr));
  if (PyObject_SetAttrString(module, "_raise_load_failure", load_failure.get()) < 0)
    throw_pending();

  PyRef selection_hook =
      checked(PyCMethod_New(&selection_state_def, module, module_name.get(), nullptr));
  if (PyObject_SetAttrString(module, "_selection_state", selection_hook.get()) < 0) {
    throw_pending();
  }
  // The attribute name is taken from the definition, so a hook added to this list cannot be
  // registered under a different name than its own.
  for (PyMethodDef* def :
       {&plan_steps_def, &mark_durable_derived_def, &vault_report_def, &export_report_def,
        &match_reads_def}) {
    PyRef hook = checked(PyCMethod_New(def, module, module_name.get(), nullptr));
    if (PyObject_SetAttrString(module, def->ml_name, hook.get()) < 0) throw_pending();
  }
  add_value_test_hooks(module);
  add_embedder_test_hooks(module);
  add_result_test_hooks(module);
}

}  // namespace tovlex::py
