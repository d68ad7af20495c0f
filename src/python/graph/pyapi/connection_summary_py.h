// The Python form of connection-type summaries, shared by the methods that list relationship
// types with their counts and endpoint types.
#pragma once

#include <Python.h>

#include <vector>

#include "engine/graph/schema/schema_overview.h"
#include "python/binding/py_ref.h"

namespace tovlex::py {

// A list with one dict per summary, in the given order: "type", "count", "source_types" and
// "target_types" (each sorted by bytes), inserted in that order.
PyRef connection_summary_to_py(const std::vector<ConnectionTypeOverview>& summaries);

}  // namespace tovlex::py
