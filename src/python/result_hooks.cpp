/*
 * Adds underscore-named helper functions to a module so that Python tests can drive table
 * rendering, parameter conversion and the interrupt guard directly. Each hook unpacks its
 * arguments through a constant description, calls the engine or binding code under test and turns
 * the outcome back into Python objects; failures leave as C++ exceptions. The interrupt hooks work
 * on shared guard state: signals are armed first, a guarded call then meets them, and the state
 * hook shows what is left afterwards.
 */
#include "python/result_hooks.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/datatypes/prop_map.h"
#include "engine/util/deadline.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/datatypes/py_in.h"
#include "python/datatypes/py_out.h"
#include "python/interrupt_guard.h"
#include "python/query_params.h"
#include "python/results/result_view.h"
#include "python/results/table_text.h"

namespace tovlex::py {

namespace {

// ---- result table text --------------------------------------------------------------------

constexpr const char* kTablePositional[] = {"columns", "rows"};
constexpr FunctionDescription kTableDesc{nullptr, "_render_result_table", kTablePositional, 0,
                                         2};

// Converts each cell to an engine value before rendering, so the text comes from the same value
// types a query result holds. Row lengths are not compared with the number of columns here; uneven
// rows reach render_result_table as they are.
PyRef render_table_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[2];
  extract_arguments(kTableDesc, call, a);
  const std::vector<std::string> columns = arg_str_list(a[0], "columns");
  // PySequence_Fast returns a list or tuple itself and copies any other iterable into a new list,
  // so generators work too. The message is the TypeError text for something that cannot be
  // iterated.
  PyRef seq = checked(PySequence_Fast(a[1], "rows must be a sequence of sequences"));
  std::vector<ValueList> rows;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(seq.get()); ++i) {
    PyRef row = checked(PySequence_Fast(PySequence_Fast_GET_ITEM(seq.get(), i),
                                        "rows must be a sequence of sequences"));
    ValueList values;
    for (Py_ssize_t j = 0; j < PySequence_Fast_GET_SIZE(row.get()); ++j) {
      values.push_back(py_to_value(PySequence_Fast_GET_ITEM(row.get(), j)));
    }
    rows.push_back(std::move(values));
  }
  return make_str(render_result_table(columns, rows));
}

// ---- query parameters ---------------------------------------------------------------------

constexpr const char* kParamsPositional[] = {"params"};
constexpr FunctionDescription kParamsDesc{nullptr, "_query_params", kParamsPositional, 0, 0};

// The variant names of a value, shaped like it: "Int64", [..] for a List, {..} for a Map.
PyRef variant_names(const Value& v) {
  // Recurses through containers and names only the leaves: [1, {"x": 2}] gives ["Int64", {"x":
  // "Int64"}], and an empty list gives []. PyList_Append and PyDict_SetItem take references of
  // their own, so the temporaries may be dropped right after the call.
  if (v.is_list()) {
    PyRef out = checked(PyList_New(0));
    for (const Value& item : v.as_list()) {
      if (PyList_Append(out.get(), variant_names(item).get()) < 0) throw_pending();
    }
    return out;
  }
  if (v.is_map()) {
    PyRef out = checked(PyDict_New());
    for (const PropEntry& e : *v.as_map()) {
      if (PyDict_SetItem(out.get(), make_str(e.name).get(), variant_names(e.value).get()) < 0) {
        throw_pending();
      }
    }
    return out;
  }
  return make_str(v.type_name());
}

// Returns the variant names beside the converted value because the Python value alone hides the
// engine type: a tuple, for example, is stored as a list. An omitted or None `params` gives an
// empty dict.
PyRef query_params_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[1];
  extract_arguments(kParamsDesc, call, a);
  ParamMap params = query_params_from_arg(a[0]);
  PyRef out = checked(PyDict_New());
  for (const auto& [name, value] : params) {
    // PyTuple_SET_ITEM takes over the reference, so both items are released into it. If the second
    // conversion throws, the tuple is freed with its last slot still null, which CPython allows.
    PyRef entry = checked(PyTuple_New(2));
    PyTuple_SET_ITEM(entry.get(), 0, variant_names(value).release());
    PyTuple_SET_ITEM(entry.get(), 1, value_to_py(value).release());
    if (PyDict_SetItem(out.get(), make_str(name).get(), entry.get()) < 0) throw_pending();
  }
  return out;
}

// ---- interrupt guard ----------------------------------------------------------------------

constexpr const char* kWaitPositional[] = {"timeout_ms"};
// Keyword-only values follow the positional ones in the output array: here a[1] is `fail` and a[2]
// is `carry_on`. Reordering these entries means changing the indexes in the hook.
constexpr KeywordOnlyParam kWaitKeywordOnly[] = {{"fail", false}, {"carry_on", false}};
constexpr FunctionDescription kWaitDesc{nullptr, "_interruptible_wait", kWaitPositional, 0, 1,
                                        kWaitKeywordOnly};

// A guarded statement that does nothing but poll its cancel flag until its time is up. With
// `carry_on` it is a step that finds the flag raised and finishes all the same, as a step past
// the point of no return does.
PyRef interruptible_wait_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[3];
  extract_arguments(kWaitDesc, call, a);
  const std::uint64_t timeout_ms = arg_u64(a[0], "timeout_ms");
  const bool fail = !is_absent(a[1]) && arg_bool(a[1], "fail");
  const bool carry_on = !is_absent(a[2]) && arg_bool(a[2], "carry_on");
  // The guard is entered before the lock is released and, being declared outside the inner block,
  // is left only after the lock is held again, also when an exception is thrown.
  InterruptGuard interruptible;
  const CancelFlag cancel = query_interrupt_flag();
  {
    // No Python API may be used until this block ends. An EngineError thrown inside takes the lock
    // back during unwinding, before it can be turned into a Python exception.
    AllowThreads unlocked;
    // Comes before the first look at the flag, so `fail` wins over both a raised flag and
    // `carry_on`, whatever the timeout.
    if (fail) throw EngineError::cypher_execution("statement failed while guarded");
    const Deadline deadline = Deadline::after_ms(timeout_ms);
    // Time is checked before the flag: a flag raised during the last sleep goes unnoticed here
    // once the deadline has passed, and the call returns None.
    while (!deadline.expired()) {
      if (cancel.is_cancelled()) {
        if (carry_on) break;
        throw EngineError::cancelled();
      }
      // The short sleep keeps the loop from spinning and sets how soon a raised flag is seen,
      // roughly one millisecond plus scheduling delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return PyRef::borrow(Py_None);
}

constexpr const char* kGuardedCallPositional[] = {"fn"};
constexpr KeywordOnlyParam kGuardedCallKeywordOnly[] = {{"observe", false}};
// The two numbers match the signature `fn, /`: one positional-only parameter, one required. The
// descriptions that start with 0 also accept their positional parameters by name.
constexpr FunctionDescription kGuardedCallDesc{nullptr, "_guarded_call", kGuardedCallPositional,
                                               1, 1, kGuardedCallKeywordOnly};

// Calls `fn` inside the guard with the interpreter lock held (as a model's code runs during an
// embedding pass); with `observe` it then looks at the flag once and stops on it.
PyRef guarded_call_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[2];
  extract_arguments(kGuardedCallDesc, call, a);
  const bool observe = !is_absent(a[1]) && arg_bool(a[1], "observe");
  InterruptGuard interruptible;
  // An exception raised by `fn` leaves from here, so the flag is not looked at in that case.
  // Without `observe`, a flag raised during the call is ignored by this hook and the result is
  // still returned.
  PyRef result = checked(PyObject_CallNoArgs(a[0]));
  if (observe && query_interrupt_flag().is_cancelled()) throw EngineError::cancelled();
  return result;
}

constexpr const char* kArmPositional[] = {"at_enter", "at_leave"};
constexpr FunctionDescription kArmDesc{nullptr, "_sigint_in_guard", kArmPositional, 0, 2};

PyRef sigint_in_guard_hook(PyObject* /*module*/, const FastArgs& call) {
  PyObject* a[2];
  extract_arguments(kArmDesc, call, a);
  // An omitted or None count means 0, so either side can be armed alone.
  const auto count = [&](PyObject* value, const char* name) {
    return is_absent(value) ? 0 : static_cast<int>(arg_u64(value, name));
  };
  // Only sets the counters and opens no guard itself; the signals arrive in later guarded
  // statements. With at_enter=2, the next two are hit on entry.
  arm_sigint_in_guard(count(a[0], "at_enter"), count(a[1], "at_leave"));
  return PyRef::borrow(Py_None);
}

PyRef interrupt_state_hook(PyObject* /*module*/, const FastArgs& call) {
  static constexpr FunctionDescription kDesc{nullptr, "_interrupt_guard_state", {}, 0, 0};
  extract_arguments(kDesc, call, nullptr);
  // The first four entries come from this one snapshot, while "flag" is loaded separately below
  // and may therefore reflect a slightly later moment.
  const InterruptGuardState state = interrupt_guard_state();
  PyRef out = checked(PyDict_New());
  // Takes ownership of a new reference: `checked` throws if creating the object failed, and the
  // dict keeps its own reference once `value` goes away.
  auto set = [&](const char* key, PyObject* raw) {
    PyRef value = checked(raw);
    if (PyDict_SetItemString(out.get(), key, value.get()) < 0) throw_pending();
  };
  set("installed", PyBool_FromLong(state.installed ? 1 : 0));
  set("nesting", PyLong_FromSize_t(state.nesting));
  set("handler_active", PyBool_FromLong(state.handler_active ? 1 : 0));
  set("process_handler", PyBool_FromLong(state.process_handler ? 1 : 0));
  set("flag", PyBool_FromLong(query_interrupt_flag().raw()->load() ? 1 : 0));
  return out;
}

// Must stay in static storage and writable: CPython function objects keep a pointer to their
// PyMethodDef, and PyCMethod_New takes it as non-const. The array needs no null terminator because
// it is walked by a range loop and not handed to the module definition.
PyMethodDef result_hooks_hook_defs[] = {
    method_kw<&render_table_hook>(
        "_render_result_table",
        "_render_result_table(columns, rows)\n--\n\n"
        "Test aid: the table text of a result with these column names and rows (each row a\n"
        "sequence of convertible Python values)."),
    method_kw<&query_params_hook>(
        "_query_params",
        "_query_params(params=None)\n--\n\n"
        "Test aid: convert a Cypher `params` dict and return {name: (variant names, value)}."),
    method_kw<&interruptible_wait_hook>(
        "_interruptible_wait",
        "_interruptible_wait(timeout_ms, *, fail=False, carry_on=False)\n--\n\n"
        "Test aid: a guarded statement that polls the query interrupt flag with the interpreter\n"
        "lock released until `timeout_ms` have passed. Ctrl-C ends it with KeyboardInterrupt;\n"
        "with `carry_on` a raised flag ends the wait and the call returns None; with `fail` it\n"
        "fails at once with an execution error."),
    method_kw<&guarded_call_hook>(
        "_guarded_call",
        "_guarded_call(fn, /, *, observe=False)\n--\n\n"
        "Test aid: call `fn` inside the query interrupt guard with the interpreter lock held;\n"
        "with `observe`, end in KeyboardInterrupt when the flag is raised after it."),
    method_kw<&sigint_in_guard_hook>(
        "_sigint_in_guard",
        "_sigint_in_guard(at_enter=0, at_leave=0)\n--\n\n"
        "Test aid: the next `at_enter` guarded statements get SIGINT right after they enter the\n"
        "guard, the next `at_leave` right before they leave it (after their last look at the\n"
        "flag)."),
    method_kw<&interrupt_state_hook>(
        "_interrupt_guard_state",
        "_interrupt_guard_state()\n--\n\n"
        "Test aid: {'installed', 'nesting', 'handler_active', 'process_handler', 'flag'} of the\n"
        "query interrupt guard."),
    result_view_test_hook_def(),
    result_view_snapshot_hook_def(),
};

}  // namespace

// Binds each function to the module as its self and gives it the module's name for `__module__`. A
// failure partway throws and leaves the functions added so far in place.
void add_result_test_hooks(PyObject* module) {
  PyRef module_name = checked(PyModule_GetNameObject(module));
  for (PyMethodDef& def : result_hooks_hook_defs) {
    PyRef function = checked(PyCMethod_New(&def, module, module_name.get(), nullptr));
    if (PyObject_SetAttrString(module, def.ml_name, function.get()) < 0) throw_pending();
  }
}

}  // namespace tovlex::py
