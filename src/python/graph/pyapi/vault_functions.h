// Argument conversion shared by the vault submodule's functions.
#pragma once

#include <Python.h>

#include <string>

#include "okf/config.h"

namespace tovlex::py {

// The keyword options as the engine's VaultOptions: a name that is no dialect raises
// ValueError, no name leaves the dialect unchosen (open and rebuild_if_changed then take the stamped one).
okf::VaultOptions vault_options_from_py(PyObject* dialect, PyObject* require_frontmatter,
                                        PyObject* respect_skip, PyObject* skip_dirs,
                                        PyObject* with_body);

// The keyword options dialect, require_frontmatter, respect_skip, skip_dirs and with_body (each
// null when not given) as the BuildOptions of one call. A name that is no dialect raises
// ValueError; no name reads as `fallback`, the function's own default.
okf::BuildOptions vault_options_to_config(PyObject* dialect, PyObject* require_frontmatter,
                                          PyObject* respect_skip, PyObject* skip_dirs,
                                          PyObject* with_body, okf::VaultDialect fallback);

}  // namespace tovlex::py
