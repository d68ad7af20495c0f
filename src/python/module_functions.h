// The module functions, each in its fixed place of the module's start-up order.
//
// A file that implements a module function registers its definition at load time:
//   TOVLEX_MODULE_FUNCTION(ModuleFunction::Load, kLoadDef)
// and the start-up step adds every registered function in enum order, so a new function lands
// in its place in the module and in `__all__` without touching the start-up code.
#pragma once

#include <Python.h>

namespace tovlex::py {

enum class ModuleFunction : int {
  // Added together, in this order, right after __version__.
  Load,
  EstimateLoadMemory,
  LoadRdf,
  OpenSession,
  FromBytes,
  Open,
  FromBlueprintNative,
  FromRecordsNative,
  CypherPassNames,
  SetQueryWarningPolicy,
  GetQueryWarningPolicy,
  TrimMemory,
  BackendIsForked,
  FailWalAppend,
  WalNextLsn,
  // The front-end entries, added after _CliReportedAgentFailure.
  RunCli,
  RunMcpServer,
  // Added after the exceptions.
  GraphgenToDir,
  Count,
};

// The functions of the vault submodule `_tovlex_okf`, in the order they are added.
enum class VaultFunction : int {
  Build,
  Open,
  Validate,
  Source,
  Fingerprint,
  RebuildIfChanged,
  Export,
  Count,
};

void register_module_function(ModuleFunction slot, PyMethodDef* def) noexcept;
void register_vault_function(VaultFunction slot, PyMethodDef* def) noexcept;
// The registered definition, or null when the function is not part of this build.
PyMethodDef* module_function(ModuleFunction slot) noexcept;
PyMethodDef* vault_function(VaultFunction slot) noexcept;

struct ModuleFunctionRegistrar {
  ModuleFunctionRegistrar(ModuleFunction slot, PyMethodDef& def) noexcept {
    register_module_function(slot, &def);
  }
  ModuleFunctionRegistrar(VaultFunction slot, PyMethodDef& def) noexcept {
    register_vault_function(slot, &def);
  }
};

}  // namespace tovlex::py

// Registers `def` (a PyMethodDef with static storage) in `slot` (a ModuleFunction or a
// VaultFunction). The registrar is named by a counter, not the line: a unity build compiles
// several sources in one unit, where two registrations may stand on the same line number.
#define TOVLEX_MODULE_FUNCTION(slot, def)                                                    \
  namespace {                                                                                \
  ::tovlex::py::ModuleFunctionRegistrar TOVLEX_MODULE_FUNCTION_NAME(__COUNTER__)((slot), (def)); \
  }
#define TOVLEX_MODULE_FUNCTION_NAME_INNER(line) tovlex_module_function_##line
#define TOVLEX_MODULE_FUNCTION_NAME(line) TOVLEX_MODULE_FUNCTION_NAME_INNER(line)
