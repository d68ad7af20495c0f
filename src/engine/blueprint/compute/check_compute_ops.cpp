#include "engine/blueprint/compute/check_compute_ops.h"

namespace tovlex::blueprint {

// The steps' own checks (expressions, names, dates) come with the expression language; until
// then every step that reads passes.
std::optional<std::string> check_compute_ops(const Blueprint& /*bp*/) { return std::nullopt; }

}  // namespace tovlex::blueprint
