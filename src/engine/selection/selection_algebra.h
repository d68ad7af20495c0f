// Set algebra of two selections: union, intersection, difference and symmetric difference of
// the nodes of their current levels.
//
// The target's current level is rewritten to one root group (no parent) holding the result,
// each node once, even when the result is empty; its lower levels, its operations and the plan
// stay as they were. The source is only read. Parents and grouping are ignored: a level is the
// set of the nodes in all of its groups. Node indices are compared as numbers; that both
// selections belong to one graph is the caller's to check.
//
// The result lists the nodes in a fixed order: first those taken from the target, in the
// target's level order, then those taken from the source, in the source's.
#pragma once

#include <optional>
#include <string>

#include "engine/selection/selection.h"

namespace tovlex {

inline constexpr const char* kNoTargetSelectionLevel = "No valid target selection level";
inline constexpr const char* kNoSourceSelectionLevel = "No valid source selection level";

// Each gives nothing on success, else the message of why nothing changed.
std::optional<std::string> selection_union(CurrentSelection& target,
                                           const CurrentSelection& source);
std::optional<std::string> selection_intersection(CurrentSelection& target,
                                                  const CurrentSelection& source);
std::optional<std::string> selection_difference(CurrentSelection& target,
                                                const CurrentSelection& source);
std::optional<std::string> selection_symmetric_difference(CurrentSelection& target,
                                                          const CurrentSelection& source);

}  // namespace tovlex
