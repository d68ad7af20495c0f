#include "python/module_functions.h"

#include <array>
#include <cstddef>
#include <string>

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
constinit std::array<PyMethodDef*, static_cast<int>(VaultFunction::Count)> g_vault_functions{};

// ---- query warning policy -----------------------------------------------------------------------

constexpr const char* kPolicyParams[] = {"policy"};
constexpr FunctionDescription kSetPolicyDesc{nullptr, "set_query_warning_policy", kPolicyParams,
                                             0, 1};

PyRef set_query_warning_policy(PyObject* /*module*/, const FastArgs& call) {
  PyObject* argv[1] = {};
  extract_arguments(kSetPolicyDesc, call, argv);
  const std::string policy = arg_str(argv[0], "policy");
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

}  // namespace

TOVLEX_MODULE_FUNCTION(ModuleFunction::SetQueryWarningPolicy, set_query_warning_policy_def)
TOVLEX_MODULE_FUNCTION(ModuleFunction::GetQueryWarningPolicy, get_query_warning_policy_def)

void register_module_function(ModuleFunction slot, PyMethodDef* def) noexcept {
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
