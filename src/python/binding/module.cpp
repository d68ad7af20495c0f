// The compiled module `tovlex`: multi-phase initialisation with one exec slot.
#include <Python.h>

namespace {

// Returning -1 with the Python error left set makes the import fail with that error.
int tovlex_exec(PyObject* module) {
  if (PyModule_AddStringConstant(module, "__version__", TOVLEX_VERSION) < 0) return -1;
  return 0;
}

PyModuleDef_Slot tovlex_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(tovlex_exec)},
    {0, nullptr},
};

PyModuleDef tovlex_module_def = {
    PyModuleDef_HEAD_INIT,
    "tovlex",
    "Embedded knowledge-graph database engine.",
    0,
    nullptr,
    tovlex_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Returns the definition, not a finished module: the interpreter creates the module from it and
// then runs the exec slot, so the definition needs static storage.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tovlex() {
  return PyModuleDef_Init(&tovlex_module_def);
}
