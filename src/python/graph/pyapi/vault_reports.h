// The VaultReport and ExportReport classes of the vault submodule: read-only Python faces of
// the report records a vault build, check or export produces.
#pragma once

#include "okf/build/report.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// A new frozen report object owning `report`.
PyRef make_vault_report(okf::VaultReport report);
PyRef make_export_report(okf::ExportReport report);

// For a call that builds a vault and hands back only the graph (`call` names it): one warning
// counting the values (and front matters) of the notes the build does not keep as written and
// naming the first, none when there are none.
void warn_values_not_kept(const okf::VaultReport& report, const char* call);

}  // namespace tovlex::py
