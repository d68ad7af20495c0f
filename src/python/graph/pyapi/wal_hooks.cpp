// The test hooks of the module over one graph handle: the next write-ahead-log sequence number
// of a durable handle, a switch that makes its appends fail without writing anything, and
// whether its storage is a copy-on-write overlay.
#include <string>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "python/binding/args.h"
#include "python/binding/class_def.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/classes.h"
#include "python/graph/pyapi/knowledge_graph.h"
#include "python/module_functions.h"

namespace tovlex::py {

namespace {

PyObject* hooked_graph(PyObject* obj) {
  if (!PyObject_TypeCheck(obj, knowledge_graph_class.type_object()))
    throw_wrong_type(obj, "KnowledgeGraph", "graph");
  return obj;
}

// The handle's log; a handle without one is refused with the hook's name.
session::HandleWal& hooked_log(const KnowledgeGraphHandle& handle, const char* hook) {
  if (!handle.wal) {
    throw_value_error(fmt::format(
        "{} needs a graph opened with a write-ahead log (tovlex.open(path, "
        "durable='full'/'normal')); this one has none.",
        hook));
  }
  return *handle.wal;
}

constexpr const char* kNextLsnParams[] = {"graph"};
constexpr FunctionDescription kNextLsnDesc{nullptr, "_wal_next_lsn", kNextLsnParams, 1, 1};

PyRef wal_next_lsn(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kNextLsnDesc, call, argv);
  PyObject* graph = hooked_graph(argv[0]);
  SharedBorrow borrow(graph);
  return checked(
      PyLong_FromUnsignedLongLong(hooked_log(handle_of(graph), "_wal_next_lsn").next_lsn));
}

constexpr const char* kFailParams[] = {"graph", "fail"};
constexpr FunctionDescription kFailDesc{nullptr, "_fail_wal_append", kFailParams, 2, 2};

PyRef fail_wal_append(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[2] = {};
  extract_arguments(kFailDesc, call, argv);
  PyObject* graph = hooked_graph(argv[0]);
  ExclusiveBorrow borrow(graph);
  const bool fail = arg_bool(argv[1], "fail");
  hooked_log(handle_of(graph), "_fail_wal_append").fail_appends = fail;
  return PyRef::borrow(Py_None);
}

PyMethodDef wal_next_lsn_def = method_kw<&wal_next_lsn>(
    "_wal_next_lsn",
    "_wal_next_lsn(graph)\n--\n\n"
    "Test hook: the log sequence number the next committed write of a durable graph carries.");
PyMethodDef fail_wal_append_def = method_kw<&fail_wal_append>(
    "_fail_wal_append",
    "_fail_wal_append(graph, fail)\n--\n\n"
    "Test hook: while set, every logged write of a durable graph fails without writing a frame.");

constexpr const char* kForkedParams[] = {"graph"};
constexpr FunctionDescription kForkedDesc{nullptr, "_backend_is_forked", kForkedParams, 1, 1};

// Follows recording wrappers down to the storage they wrap.
PyRef backend_is_forked(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kForkedDesc, call, argv);
  PyObject* graph = hooked_graph(argv[0]);
  SharedBorrow borrow(graph);
  return PyRef::borrow(handle_of(graph).graph->backend.is_forked() ? Py_True : Py_False);
}

PyMethodDef backend_is_forked_def = method_kw<&backend_is_forked>(
    "_backend_is_forked",
    "_backend_is_forked(graph)\n--\n\n"
    "Test hook: whether the graph's storage is a copy-on-write overlay over a shared graph.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::BackendIsForked, backend_is_forked_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::WalNextLsn, wal_next_lsn_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::FailWalAppend, fail_wal_append_def)

}  // namespace tovlex::py
