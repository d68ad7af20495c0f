// The compiled module `tovlex`: multi-phase initialisation with a single exec slot that fills
// the module in a fixed order, so `__all__` always lists the names in that order.
#include <Python.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

#include "engine/util/alloc.h"
#include "python/binding/call_guard.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/binding/module_add.h"
#include "python/classes.h"
#include "python/error_py.h"
#include "python/interrupt_guard.h"
#include "python/module_functions.h"
#include "python/test_hooks.h"

namespace tovlex::py {

namespace {

// ---- trim_memory ---------------------------------------------------------------------------

PyRef trim_memory(PyObject* /*module*/) {
  {
    // The inner scope takes the lock back before the return, which adds a reference to None and so
    // needs it.
    AllowThreads unlocked;
    // The qualification matters: plain trim_memory would name the wrapper being defined here.
    tovlex::trim_memory();
  }
  return PyRef::borrow(Py_None);
}

PyMethodDef trim_memory_def = method_noargs<&trim_memory>(
    "trim_memory",
    "trim_memory()\n--\n\n"
    "Return memory that the allocator keeps for reuse to the operating system.");

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::TrimMemory, trim_memory_def)

namespace {

// ---- start-up ------------------------------------------------------------------------------

// The classes and exception types are process-wide and shared by every module object. Objects
// of one interpreter must not be used from another, so the module belongs to the first
// interpreter that imports it; importing it again there (a fresh module object) is fine.
std::atomic<std::int64_t> g_owner_interpreter{-1};

void claim_interpreter() {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) throw_pending();
  std::int64_t owner = -1;
  // A failed exchange writes the current owner into owner. With interpreter 0 first, -1 becomes 0;
  // a second import there fails the exchange but finds 0 == 0 and passes; interpreter 1 finds 0 !=
  // 1 and is refused. The claim is never given back.
  if (!g_owner_interpreter.compare_exchange_strong(owner, id) && owner != id) {
    throw_error(PyExc_ImportError,
                "tovlex cannot be loaded into a second interpreter of one process: its classes "
                "are shared by the whole process and belong to the interpreter that loaded it "
                "first");
  }
}

// Both ends are included and functions are added in enumerator order, so reordering ModuleFunction
// reorders the module's names. An enumerator without a definition is skipped.
void add_functions(PyObject* module, ModuleFunction first, ModuleFunction last) {
  for (int i = static_cast<int>(first); i <= static_cast<int>(last); ++i) {
    if (PyMethodDef* def = module_function(static_cast<ModuleFunction>(i))) {
      add_function(module, def);
    }
  }
}

void add_vault_submodule(PyObject* parent) {
  PyRef sub = checked(PyModule_New("_tovlex_okf"));
  for (int i = 0; i < static_cast<int>(VaultFunction::Count); ++i) {
    if (PyMethodDef* def = vault_function(static_cast<VaultFunction>(i))) {
      add_function(sub.get(), def);
    }
  }
  add_class(sub.get(), vault_report_class);
  add_class(sub.get(), export_report_class);

  PyRef full_name = checked(PyModule_GetNameObject(sub.get()));
  // Takes the part after the last dot: "a.b" would give "b", while "_tovlex_okf" has no dot and
  // comes back whole. The list item is borrowed, so parts must outlive short_name.
  PyRef parts = checked(PyUnicode_RSplit(full_name.get(), make_str(".").get(), 1));
  PyObject* short_name = PyList_GET_ITEM(parts.get(), PyList_GET_SIZE(parts.get()) - 1);
  PyRef attr_name = checked(PyUnicode_AsUTF8String(short_name));
  module_add(parent, PyBytes_AS_STRING(attr_name.get()), sub.get());

  PyRef sys = checked(PyImport_ImportModule("sys"));
  PyRef modules = checked(PyObject_GetAttrString(sys.get(), "modules"));
  // No file backs the submodule, so an import by its dotted name succeeds by finding this entry in
  // sys.modules.
  if (PyMapping_SetItemString(modules.get(), "tovlex._tovlex_okf", sub.get()) < 0) {
    throw_pending();
  }
}

int module_exec(PyObject* module) {
  // An exec slot reports failure as -1 with a Python exception set, so the C++ exceptions thrown
  // by the steps below must not leave this function.
  return guard_value(-1, [module] {
    if (!PyModule_Check(module)) {
      throw_type_error(fmt::format("'{}' object is not an instance of 'module'",
                                   type_name_of(module)));
    }
    // Comes before the first addition, so a second interpreter is refused before it receives any
    // of the shared classes.
    claim_interpreter();
    prepare_interrupt_guard();
    module_add(module, "__version__", make_str(TOVLEX_VERSION).get());
    add_functions(module, ModuleFunction::Load, ModuleFunction::WalNextLsn);
    module_add(module, "_CliReportedAgentFailure",
               exception_type(ExcClass::CliReportedAgentFailure));
    add_functions(module, ModuleFunction::RunCli, ModuleFunction::RunMcpServer);
    for (ClassDef* cls : {&knowledge_graph_class, &frozen_graph_class, &session_class,
                          &transaction_class, &result_view_class, &result_iter_class}) {
      add_class(module, *cls);
    }
    add_exceptions(module);
    add_functions(module, ModuleFunction::GraphgenToDir, ModuleFunction::GraphgenToDir);
    add_vault_submodule(module);
    add_test_hooks(module);
    return 0;
  });
}

PyModuleDef_Slot tovlex_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// The size of 0 declares no per-module state, as that lives in process-wide statics; a negative
// size is not allowed with multi-phase initialisation. The method table is null because
// module_exec adds the functions.
PyModuleDef tovlex_module_def = {
    PyModuleDef_HEAD_INIT,
    "tovlex",
    "",
    0,
    nullptr,
    tovlex_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace tovlex::py

// Python finds this symbol by name, PyInit_ plus the module's name, so it needs C linkage and
// default visibility. It returns the definition rather than a module; the import system then
// creates the module object and runs module_exec on it.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tovlex() {
  return PyModuleDef_Init(&tovlex::py::tovlex_module_def);
}
