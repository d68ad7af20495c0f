// The checks of a blueprint's compute steps, made before any step runs or anything is written.
#pragma once

#include <optional>
#include <string>

#include "engine/blueprint/document/blueprint.h"

namespace tovlex::blueprint {

// Nothing when every step passes; else the first failing step's message, already wrapped as
// "blueprint compute[{}]: {}" (its position from 0). Changes nothing in the blueprint.
std::optional<std::string> check_compute_ops(const Blueprint& bp);

}  // namespace tovlex::blueprint
