#include "python/module_functions.h"

#include <array>
#include <cstddef>


namespace tovlex::py {

namespace {

// Written only by load-time constructors, before the module can be imported; constant-initialised
// so registrations from any file find them ready.
constinit std::array<PyMethodDef*, static_cast<int>(ModuleFunction::Count)> g_module_functions{};
constinit std::array<PyMethodDef*, static_cast<int>(VaultFunction::Count)> g_vault_functions{};

}  // namespace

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
