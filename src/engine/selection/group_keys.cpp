/*
 * Builds one label per entry plus a tie-break over entry positions and hands both to
 * unique_group_keys, which does the numbering for the whole file. Labels and entries must stay
 * parallel: the tie-break gets positions in the label list and uses them to index the entries
 * themselves. The returned keys are in input order, whatever order the ranking visited them in.
 * The comparison helpers in the unnamed namespace supply three-way results for ties that rest on
 * rows or properties.
 */
#include "engine/selection/group_keys.h"

#include <algorithm>
#include <compare>
#include <map>
#include <numeric>
#include <string_view>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

namespace tovlex {

std::vector<std::string> unique_group_keys(std::span<const std::string> labels,
                                           std::span<const std::string> reserved,
                                           FunctionRef<bool(std::size_t, std::size_t)> tie_less) {
  // Seeding with the reserved keys makes a label that equals one count as repeated, even if it
  // occurs once among the labels.
  absl::flat_hash_set<std::string> seen(reserved.begin(), reserved.end());
  bool repeated = false;
  // The insert stands left of || so that it runs for every label. With the operands swapped,
  // insertion would stop at the first repeat, and a later label could be missing when candidates
  // are checked against `seen`.
  for (const std::string& l : labels) repeated = !seen.insert(l).second || repeated;
  if (!repeated) return {labels.begin(), labels.end()};

  // `seen` now holds every label and every reserved key: no generated key may be one of them.
  absl::flat_hash_set<std::string> used(reserved.begin(), reserved.end());
  // The next number to try for each label, kept across its entries so that the search does not
  // restart at 2.
  absl::flat_hash_map<std::string, int> counters;
  std::vector<std::size_t> order(labels.size());
  std::iota(order.begin(), order.end(), 0);
  // Sorting by label first means tie_less is asked only about entries with equal labels. The
  // stable sort is what keeps input order where tie_less prefers neither.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (labels[a] != labels[b]) return labels[a] < labels[b];
    return tie_less(a, b);
  });
  std::vector<std::string> out(labels.size());
  for (std::size_t i : order) {
    const std::string& label = labels[i];
    // A reserved label is in `used` from the start, so even its first entry is numbered. Labels A,
    // A, A_2 with nothing reserved give A, A_3, A_2: the second A skips A_2 because `seen` holds
    // it as a real label.
    if (used.insert(label).second) {
      out[i] = label;
      continue;
    }
    // try_emplace leaves an existing counter alone, and the reference lets n++ advance it past
    // rejected candidates too.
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

namespace tovlex {

namespace {

// Lists of values, element by element in storage order; a prefix first.
std::strong_ordering compare_value_lists(std::span<const Value> a, std::span<const Value> b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (std::strong_ordering c = a[i].cmp(b[i]); c != 0) return c;
  }
  return a.size() <=> b.size();
}

using Pairs = std::vector<std::pair<std::string, Value>>;

// Sorts pointers rather than copies, so the result is valid only while `pairs` lives unchanged.
std::vector<const std::pair<std::string, Value>*> sorted_pairs(const Pairs& pairs) {
  std::vector<const std::pair<std::string, Value>*> out;
  out.reserve(pairs.size());
  for (const auto& p : pairs) out.push_back(&p);
  std::sort(out.begin(), out.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  return out;
}

// Compares in name order, so {a:1, b:2} and {b:2, a:1} are equal. At each place the name decides
// before the value, and a list that is a prefix of the other ranks first.
std::strong_ordering compare_pairs(const Pairs& a, const Pairs& b) {
  auto x = sorted_pairs(a);
  auto y = sorted_pairs(b);
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (std::strong_ordering c = x[i]->first <=> y[i]->first; c != 0) return c;
    if (std::strong_ordering c = x[i]->second.cmp(y[i]->second); c != 0) return c;
  }
  return x.size() <=> y.size();
}

std::strong_ordering compare_optional_pairs(const std::optional<Pairs>& a, const std::optional<Pairs>& b) {
  if (a.has_value() != b.has_value()) return a.has_value() ? std::strong_ordering::greater
                                                           : std::strong_ordering::less;
  // Past the check above, both are present or both absent, so testing `a` covers the dereference
  // of `b`.
  return a ? compare_pairs(*a, *b) : std::strong_ordering::equal;
}

}  // namespace

std::vector<std::string> parent_group_keys(std::span<const std::string> labels,
                                           std::span<const std::optional<std::uint32_t>> parents) {
  // An empty optional compares below any value, which puts the group without a parent first.
  // `parents` needs an entry for each label.
  return unique_group_keys(labels, {},
                           [&](std::size_t a, std::size_t b) { return parents[a] < parents[b]; });
}

std::vector<std::string> row_group_keys(const std::vector<GroupedRows>& groups) {
  std::vector<std::string> labels;
  labels.reserve(groups.size());
  for (const GroupedRows& g : groups) labels.push_back(g.title);
  return unique_group_keys(labels, {}, [&](std::size_t a, std::size_t b) {
    const auto& x = groups[a].rows;
    const auto& y = groups[b].rows;
    // The first differing row decides; if one group's rows begin the other's, the shorter group
    // ranks first.
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
      if (std::strong_ordering c = compare_value_lists(x[i], y[i]); c != 0) return c < 0;
    }
    return x.size() < y.size();
  });
}

std::vector<std::string> node_connection_keys(const std::vector<NodeConnections>& nodes,
                                              std::span<const std::string> reserved) {
  std::vector<std::string> labels;
  labels.reserve(nodes.size());
  for (const NodeConnections& n : nodes) labels.push_back(n.title);
  return unique_group_keys(labels, reserved, [&](std::size_t a, std::size_t b) {
    if (nodes[a].node_type != nodes[b].node_type) return nodes[a].node_type < nodes[b].node_type;
    return nodes[a].id.cmp(nodes[b].id) < 0;
  });
}

std::vector<std::pair<std::string, std::vector<KeyedConnection>>> connections_by_type(
    const std::vector<ConnectionInfo>& entries) {
  // The ordered map gives the byte order of types. It holds pointers into `entries`, which end up
  // in the result, so the caller's vector must outlive the result and not reallocate.
  std::map<std::string, std::vector<const ConnectionInfo*>> by_type;
  for (const ConnectionInfo& e : entries) by_type[e.connection_type].push_back(&e);
  std::vector<std::pair<std::string, std::vector<KeyedConnection>>> out;
  for (auto& [type, list] : by_type) {
    std::vector<std::string> labels;
    labels.reserve(list.size());
    for (const ConnectionInfo* e : list)
      labels.push_back(e->other_title.is_string() ? std::string(e->other_title.as_str()) : "Unknown");
    // Keys are made separately for each type, so a title found under two types can stay unnumbered
    // in both.
    std::vector<std::string> keys = unique_group_keys(labels, {}, [&](std::size_t a, std::size_t b) {
      const ConnectionInfo& x = *list[a];
      const ConnectionInfo& y = *list[b];
      if (std::strong_ordering c = x.other_id.cmp(y.other_id); c != 0) return c < 0;
      if (std::strong_ordering c = compare_pairs(x.properties, y.properties); c != 0) return c < 0;
      return compare_optional_pairs(x.other_properties, y.other_properties) < 0;
    });
    std::vector<KeyedConnection> keyed;
    keyed.reserve(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keyed.push_back({std::move(keys[i]), list[i]});
    out.emplace_back(type, std::move(keyed));
  }
  return out;
}

std::vector<std::string> computed_value_keys(const std::vector<ComputedValue>& results) {
  std::vector<std::string> labels;
  labels.reserve(results.size());
  // Two untitled results with parent 7 both get the label node_7, and the later one in tie order
  // becomes node_7_2.
  for (std::size_t i = 0; i < results.size(); ++i) {
    const ComputedValue& r = results[i];
    if (r.title) {
      labels.push_back(*r.title);
    } else if (r.parent_index) {
      labels.push_back(fmt::format("node_{}", *r.parent_index));
    } else {
      labels.push_back(fmt::format("result_{}", i));
    }
  }
  return unique_group_keys(labels, {}, [&](std::size_t a, std::size_t b) {
    const ComputedValue& x = results[a];
    const ComputedValue& y = results[b];
    // Here too a missing index ranks before a present one; the value is compared only when both
    // indices agree.
    if (x.parent_index != y.parent_index) return x.parent_index < y.parent_index;
    if (x.node_index != y.node_index) return x.node_index < y.node_index;
    return x.value.cmp(y.value) < 0;
  });
}

}  // namespace tovlex
