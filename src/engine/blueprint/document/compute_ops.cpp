/*
 * Maps compute steps to and from their "op" names, using the position in kComputeOpNames as the
 * variant index both ways.
 */
#include "engine/blueprint/document/compute_ops.h"

namespace tovlex::blueprint {

std::string_view ComputeOp::op_name() const noexcept { return kComputeOpNames[op.index()]; }

std::optional<std::size_t> ComputeOp::variant_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kComputeOpNames); ++i)
    if (kComputeOpNames[i] == name) return i;
  return std::nullopt;
}

}  // namespace tovlex::blueprint
