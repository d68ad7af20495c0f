// The VaultReport and ExportReport classes of the vault submodule: read-only Python faces of
// the report records a vault build, check or export produces.
#pragma once

#include "okf/build/report.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// A new frozen report object owning `report`.
PyRef make_vault_report(okf::VaultReport report);
PyRef make_export_report(okf::ExportReport report);

}  // namespace tovlex::py
