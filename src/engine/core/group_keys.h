// Distinct dictionary keys for grouped results whose labels (mostly titles) repeat.
//
// Labels that are all distinct come back unchanged. Otherwise the entries are ranked by (label,
// tie-break) and, for each label, the first keeps it while the later ones get "{label}_{n}",
// n counting from 2 and skipping every candidate that is some entry's label, a reserved key or
// already handed out. The numbering therefore follows the entries' content, never the order a
// hash table or a traversal produced them in.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "engine/util/function_ref.h"

namespace tovlex {

// One key per label, at the label's position. `tie_less(i, j)` orders two entries with the same
// label; entries it leaves equal keep their input order.
std::vector<std::string> unique_group_keys(std::span<const std::string> labels,
                                           std::span<const std::string> reserved,
                                           FunctionRef<bool(std::size_t, std::size_t)> tie_less);

}  // namespace tovlex
