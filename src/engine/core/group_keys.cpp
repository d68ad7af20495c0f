/*
 * Makes repeated labels distinct in two passes: the first collects every taken name and returns
 * early if nothing clashes, the second hands out keys in sorted order but stores each at its
 * label's input position.
 */
#include "engine/core/group_keys.h"

#include <algorithm>
#include <numeric>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace tovlex {

std::vector<std::string> unique_group_keys(std::span<const std::string> labels,
                                           std::span<const std::string> reserved,
                                           FunctionRef<bool(std::size_t, std::size_t)> tie_less) {
  absl::flat_hash_set<std::string> seen(reserved.begin(), reserved.end());
  bool repeated = false;
  // The insert stands left of `||` so that it runs for every label even after a repeat is found;
  // the candidate check below needs the complete set. A label equal to a reserved key counts as
  // repeated too.
  for (const std::string& l : labels) repeated = !seen.insert(l).second || repeated;
  if (!repeated) return {labels.begin(), labels.end()};

  // `seen` now holds every label and every reserved key: no generated key may be one of them.
  absl::flat_hash_set<std::string> used(reserved.begin(), reserved.end());
  absl::flat_hash_map<std::string, int> counters;
  std::vector<std::size_t> order(labels.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (labels[a] != labels[b]) return labels[a] < labels[b];
    return tie_less(a, b);
  });
  std::vector<std::string> out(labels.size());
  for (std::size_t i : order) {
    const std::string& label = labels[i];
    // Since `used` starts with the reserved keys, even the first entry of a reserved label gets a
    // suffix.
    if (used.insert(label).second) {
      out[i] = label;
      continue;
    }
    // Labels "A", "A", "A_2" give "A", "A_3", "A_2": the second "A" skips "A_2" because `seen`
    // holds it.
    int& n = counters.try_emplace(label, 2).first->second;
    for (;;) {
      std::string candidate = fmt::format("{}_{}", label, n++);
      if (seen.contains(candidate) || used.contains(candidate)) continue;
      used.insert(candidate);
      out[i] = std::move(candidate);
      break;
    }
  }
  return out;
}

}  // namespace tovlex
