/*
 * Keeps a module's attributes and its `__all__` in step: functions and type objects both go
 * through one path, which finds or creates the list, appends the name and then sets the attribute.
 */
#include "python/binding/module_add.h"

#include "python/binding/errors.h"

namespace tovlex::py {

namespace {

// Only an AttributeError leads to a new list; other lookup errors propagate, and an `__all__` that
// is not a list, such as a tuple, is a Panic.
PyRef all_list(PyObject* module) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all != nullptr) {
    if (PyList_Check(all)) return PyRef::steal(all);
    Py_DECREF(all);
    throw Panic("could not append __name__ to __all__");
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_pending();
  PyErr_Clear();
  PyRef list = checked(PyList_New(0));
  if (PyObject_SetAttrString(module, "__all__", list.get()) < 0) throw_pending();
  return list;
}

}  // namespace

void module_add(PyObject* module, const char* name, PyObject* value) {
  PyRef all = all_list(module);
  PyRef key = make_str(name);
  if (PyList_Append(all.get(), key.get()) < 0) {
    PyErr_Clear();
    throw Panic("could not append __name__ to __all__");
  }
  if (PyObject_SetAttr(module, key.get(), value) < 0) throw_pending();
}

void add_function(PyObject* module, PyMethodDef* def) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  // The function object keeps the `def` pointer, so the PyMethodDef must outlive it.
  PyRef function = checked(PyCMethod_New(def, module, module_name.get(), nullptr));
  module_add(module, def->ml_name, function.get());
}

void add_class(PyObject* module, ClassDef& cls) {
  PyTypeObject* type = cls.type_object();
  module_add(module, cls.short_name(), reinterpret_cast<PyObject*>(type));
}

}  // namespace tovlex::py
