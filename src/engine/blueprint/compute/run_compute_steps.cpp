// Running the compute steps. The steps and their output files come with their own unit; until
// then the list is taken out of the blueprint unrun (the checks have already passed it).
#include "engine/blueprint/build/stages.h"

namespace tovlex::blueprint {

std::optional<std::string> run_compute_steps(Blueprint& bp, const std::string& /*input_root*/) {
  bp.compute.clear();
  return std::nullopt;
}

}  // namespace tovlex::blueprint
