// Entry points: wrap native implementations into the C signatures the interpreter calls, each
// inside the call guard. Implementations return PyRef (or a plain value for the length and truth
// slots) and report failures by throwing (see call_guard.h).
//
//   PyRef save(PyObject* self, const FastArgs& call);
//   const PyMethodDef kMethods[] = {method_kw<&save>("save", "save($self, path=None, *, fsync=True)\n--\n\n...")};
#pragma once

#include <Python.h>

#include "python/binding/args.h"
#include "python/binding/call_guard.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

using KwImpl = PyRef (*)(PyObject* self, const FastArgs& call);
using NoArgImpl = PyRef (*)(PyObject* self);
using StaticImpl = PyRef (*)();
using NewImpl = PyRef (*)(PyTypeObject* type, PyObject* args, PyObject* kwargs);
using LenImpl = Py_ssize_t (*)(PyObject* self);
using BoolImpl = bool (*)(PyObject* self);
using BinaryImpl = PyRef (*)(PyObject* self, PyObject* arg);

namespace detail {

template <KwImpl Impl>
PyObject* kw_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_object([&] { return Impl(self, FastArgs{args, PyVectorcall_NARGS(nargs), kwnames}); });
}
template <NoArgImpl Impl>
PyObject* noarg_entry(PyObject* self, PyObject* /*unused*/) {
  return guard_object([&] { return Impl(self); });
}
template <StaticImpl Impl>
PyObject* static_entry(PyObject* /*self*/, PyObject* /*unused*/) {
  return guard_object([&] { return Impl(); });
}
template <NoArgImpl Impl>
PyObject* getter_entry(PyObject* self, void* /*closure*/) {
  return guard_object([&] { return Impl(self); });
}
template <NoArgImpl Impl>
PyObject* unary_entry(PyObject* self) {
  return guard_object([&] { return Impl(self); });
}
template <NewImpl Impl>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_object([&] { return Impl(type, args, kwargs); });
}
template <LenImpl Impl>
Py_ssize_t len_entry(PyObject* self) {
  return guard_value<Py_ssize_t>(-1, [&] { return Impl(self); });
}
template <BoolImpl Impl>
int bool_entry(PyObject* self) {
  return guard_value(-1, [&] { return Impl(self) ? 1 : 0; });
}
template <BinaryImpl Impl>
PyObject* binary_entry(PyObject* self, PyObject* arg) {
  return guard_object([&] { return Impl(self, arg); });
}

// C-API tables store every function as PyCFunction or void*; the cast through a plain function
// pointer type is the sanctioned way to do it without a cast-function-type warning.
template <class F>
PyCFunction as_cfunction(F f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}
template <class F>
void* as_slot(F f) {
  return reinterpret_cast<void*>(f);
}

}  // namespace detail

// A method (or module function) taking positional and keyword arguments.
template <KwImpl Impl>
PyMethodDef method_kw(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::kw_entry<Impl>), METH_FASTCALL | METH_KEYWORDS, doc};
}
// A method (or module function) taking no arguments; `self` is the instance (or the module).
template <NoArgImpl Impl>
PyMethodDef method_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::noarg_entry<Impl>), METH_NOARGS, doc};
}
// A static method taking no arguments.
template <StaticImpl Impl>
PyMethodDef static_noargs(const char* name, const char* doc) {
  return {name, detail::as_cfunction(&detail::static_entry<Impl>), METH_NOARGS | METH_STATIC, doc};
}
// A read-only property.
template <NoArgImpl Impl>
PyGetSetDef property(const char* name, const char* doc) {
  return {name, &detail::getter_entry<Impl>, nullptr, doc, nullptr};
}

// Type slots.
template <NewImpl Impl>
PyType_Slot slot_new() {
  return {Py_tp_new, detail::as_slot(&detail::new_entry<Impl>)};
}
// Py_tp_repr, Py_tp_str, Py_tp_iter, Py_tp_iternext (an empty result ends the iteration).
template <NoArgImpl Impl>
PyType_Slot slot_unary(int slot) {
  return {slot, detail::as_slot(&detail::unary_entry<Impl>)};
}
template <LenImpl Impl>
PyType_Slot slot_len() {
  return {Py_sq_length, detail::as_slot(&detail::len_entry<Impl>)};
}
template <BoolImpl Impl>
PyType_Slot slot_bool() {
  return {Py_nb_bool, detail::as_slot(&detail::bool_entry<Impl>)};
}
template <BinaryImpl Impl>
PyType_Slot slot_getitem() {
  return {Py_mp_subscript, detail::as_slot(&detail::binary_entry<Impl>)};
}

}  // namespace tovlex::py
