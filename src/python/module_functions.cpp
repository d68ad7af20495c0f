/*
 * Exposes the engine's process-wide query warning policy and its optimizer pass names to Python,
 * and holds the two tables through which module functions are found by slot. Static registrar
 * objects fill the tables while the library loads, each storing the address of a PyMethodDef at
 * its enum position. The lookup functions then hand those pointers to the start-up step. The enum
 * value alone picks the place, so the order in which registrars run does not matter.
 */
#include "python/module_functions.h"

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "engine/languages/cypher/planner/optimizer_passes.h"
#include "engine/languages/cypher/planner/warning_policy.h"
#include "engine/util/error.h"
#include "python/binding/args.h"
#include "python/binding/entry.h"
#include "python/binding/errors.h"
#include "python/error_py.h"

namespace tovlex::py {

namespace {

// Written only by load-time constructors, before the module can be imported; constant-initialised
// so registrations from any file find them ready.
constinit std::array<PyMethodDef*, static_cast<int>(ModuleFunction::Count)> g_module_functions{};
// A separate table, because both enums count from 0: ModuleFunction::Open is 5 and
// VaultFunction::Open is 1, so in a shared table the two sets would overwrite each other.
constinit std::array<PyMethodDef*, static_cast<int>(VaultFunction::Count)> g_vault_functions{};

// ---- query warning policy -----------------------------------------------------------------------

constexpr const char* kPolicyParams[] = {"policy"};
constexpr FunctionDescription kSetPolicyDesc{nullptr, "set_query_warning_policy", kPolicyParams,
                                             0, 1};

PyRef set_query_warning_policy(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSetPolicyDesc, call, argv);
  const std::string policy = arg_str(argv[0], "policy");
  // Only the engine's refusal becomes an argument error here. Reading the string stays outside the
  // try, so a wrong argument type keeps the report arg_str gives it.
  try {
    cypher::set_query_warning_policy(policy);
  } catch (const EngineError& e) {
    // The refusal explains the three choices itself; no generic prefix in front of it.
    throw_argument_error(e.message().c_str());
  }
  return PyRef::borrow(Py_None);
}

PyRef get_query_warning_policy(PyObject* /*module*/) {
  return make_str(cypher::query_warning_policy_name());
}

PyMethodDef set_query_warning_policy_def = method_kw<&set_query_warning_policy>(
    "set_query_warning_policy",
    "set_query_warning_policy(policy)\n--\n\n"
    "Choose how query warnings are shown, for the whole process: 'stderr' (the default) prints "
    "`warning: ...` on standard error, 'silent' prints nothing, 'pywarn' raises each warning as a "
    "UserWarning. ResultView.warnings carries the warnings under every policy.");

PyMethodDef get_query_warning_policy_def = method_noargs<&get_query_warning_policy>(
    "get_query_warning_policy",
    "get_query_warning_policy()\n--\n\n"
    "The query warning policy in force: 'stderr', 'silent' or 'pywarn'.");

// ---- optimizer pass names --------------------------------------------------------------------

// The planner's own table, so the names listed here are exactly the ones `disabled_passes`
// accepts and the unknown-pass refusal sends users to.
PyRef cypher_pass_names(PyObject* /*module*/) {
  const std::vector<std::string> names = cypher::cypher_pass_names();
  // PyList_New leaves the slots null and PyList_SET_ITEM takes over the reference it is given,
  // hence release(). If make_str throws halfway, dropping the list frees the filled slots and
  // skips the null ones.
  PyRef list = checked(PyList_New(static_cast<Py_ssize_t>(names.size())));
  for (std::size_t i = 0; i < names.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), make_str(names[i]).release());
  }
  return list;
}

PyMethodDef cypher_pass_names_def = method_noargs<&cypher_pass_names>(
    "cypher_pass_names",
    "cypher_pass_names()\n--\n\n"
    "Names of every Cypher optimizer pass, in execution order. Useful for\n"
    "the `disabled_passes=` kwarg of `KnowledgeGraph.cypher()` and for\n"
    "bisection scripts. The list is the source of truth — names that\n"
    "aren't here will be rejected by `cypher(..., disabled_passes=[...])`.");

}  // namespace

// Only the address of each definition is stored, so the definitions must live as long as the
// module; cypher_pass_names_def lands at index 8.
TOVLEX_MODULE_FUNCTION(ModuleFunction::CypherPassNames, cypher_pass_names_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::SetQueryWarningPolicy, set_query_warning_policy_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::GetQueryWarningPolicy, get_query_warning_policy_def)

void register_module_function(ModuleFunction slot, PyMethodDef* def) noexcept {
  // A second registration for the same slot replaces the first. Count is the array length and must
  // not be passed as a slot.
  g_module_functions[static_cast<std::size_t>(slot)] = def;
}

void register_vault_function(VaultFunction slot, PyMethodDef* def) noexcept {
  g_vault_functions[static_cast<std::size_t>(slot)] = def;
}

PyMethodDef* module_function(ModuleFunction slot) noexcept {
  return g_module_functions[static_cast<std::size_t>(slot)];
}

PyMethodDef* vault_function(VaultFunction slot) noexcept {
  return g_vault_functions[static_cast<std::size_t>(slot)];
}

}  // namespace tovlex::py
