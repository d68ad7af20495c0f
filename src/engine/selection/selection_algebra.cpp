/*
 * Combines the current levels of two selections as sets of nodes and stores the result in the
 * target's current level as a single root group. The public functions differ only in the operation
 * they pass to sel_algebra_apply, which returns an error text, or nothing on success. The source
 * is only read, and the grouping by parent is lost.
 */
#include "engine/selection/selection_algebra.h"

#include <cstdint>
#include <vector>

#include <absl/container/flat_hash_set.h>

namespace tovlex {

namespace {

enum class SelAlgebraOp { Union, Intersection, Difference, SymmetricDifference };

// The distinct nodes of a level, in level order, with their set.
struct SelAlgebraSide {
  // Both members hold the same nodes: `order` gives the result a repeatable sequence, `set`
  // answers membership.
  std::vector<std::uint32_t> order;
  absl::flat_hash_set<std::uint32_t> set;

  // A node reached from several parents keeps only its first place, since insert reports true just
  // once.
  explicit SelAlgebraSide(const SelectionLevel& level) {
    for (std::uint32_t n : level.all_nodes())
      if (set.insert(n).second) order.push_back(n);
  }
};

std::optional<std::string> sel_algebra_apply(CurrentSelection& target,
                                             const CurrentSelection& source, SelAlgebraOp op) {
  // Both levels are checked before anything is written, so a failed call leaves the target as it
  // was.
  SelectionLevel* level = target.current_level();
  if (level == nullptr) return std::string(kNoTargetSelectionLevel);
  const SelectionLevel* other = source.current_level();
  if (other == nullptr) return std::string(kNoSourceSelectionLevel);

  // These copies are complete before the target's groups are cleared, so a selection can also be
  // combined with itself.
  const SelAlgebraSide t(*level);
  const SelAlgebraSide s(*other);
  std::vector<std::uint32_t> result;
  // With target 3, 1, 2 and source 2, 5, union gives 3, 1, 2, 5, intersection 2, difference 3, 1
  // and symmetric difference 3, 1, 5.
  switch (op) {
    case SelAlgebraOp::Union:
      result = t.order;
      for (std::uint32_t n : s.order)
        if (!t.set.contains(n)) result.push_back(n);
      break;
    case SelAlgebraOp::Intersection:
      for (std::uint32_t n : t.order)
        if (s.set.contains(n)) result.push_back(n);
      break;
    case SelAlgebraOp::Difference:
      for (std::uint32_t n : t.order)
        if (!s.set.contains(n)) result.push_back(n);
      break;
    case SelAlgebraOp::SymmetricDifference:
      for (std::uint32_t n : t.order)
        if (!s.set.contains(n)) result.push_back(n);
      for (std::uint32_t n : s.order)
        if (!t.set.contains(n)) result.push_back(n);
      break;
  }
  // set_group replaces only the root group, so groups under other parents would survive without
  // this clear.
  level->groups.clear();
  level->set_group(std::nullopt, std::move(result));
  // An empty result is an empty selection, not a level that stands for the whole graph.
  level->written = true;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> selection_union(CurrentSelection& target,
                                           const CurrentSelection& source) {
  return sel_algebra_apply(target, source, SelAlgebraOp::Union);
}

std::optional<std::string> selection_intersection(CurrentSelection& target,
                                                  const CurrentSelection& source) {
  return sel_algebra_apply(target, source, SelAlgebraOp::Intersection);
}

// The order of the arguments matters here: nodes found only in the source are never added.
std::optional<std::string> selection_difference(CurrentSelection& target,
                                                const CurrentSelection& source) {
  return sel_algebra_apply(target, source, SelAlgebraOp::Difference);
}

// Swapping the arguments selects the same nodes but changes their order, as the target's own come
// first.
std::optional<std::string> selection_symmetric_difference(CurrentSelection& target,
                                                          const CurrentSelection& source) {
  return sel_algebra_apply(target, source, SelAlgebraOp::SymmetricDifference);
}

}  // namespace tovlex
