/*
 * Finds the rows of a load that join two nodes an earlier row already joins, and words the
 * warnings about them. find_repeated_pairs works on node numbers and names a limited number of
 * pairs; pair_ids turns such pairs into the ids users know, and repeated_pairs_warning takes pairs
 * of ids in that form. repeated_ids_warning builds the matching text for node rows that share an
 * id.
 */
#include "engine/mutation/bulk/repeated_pairs.h"

#include <algorithm>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::bulk {

namespace {

// One repeated pair; `second_row` is the first row that repeats it, by which the pairs to be named
// are chosen.
struct RepeatedPairSeen {
  std::uint64_t second_row;
  std::uint32_t source;
  std::uint32_t target;
};

std::string pair_end_text(const Value& v) {
  // Quotes keep the string '5' apart from the number 5 in the message.
  if (v.is_string()) return fmt::format("'{}'", v.as_str());
  return v.to_display_string();
}

}  // namespace

// Only adjacent rows with the same source are compared, so the rows must be grouped by source for
// repeats to be counted in full. Within a group the targets may come in any order.
RepeatedPairs find_repeated_pairs(std::span<const ResolvedEndpoints> rows) {
  RepeatedPairs out;
  std::vector<RepeatedPairSeen> repeats;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> run;  // (target, row) of one source
  std::size_t i = 0;
  while (i < rows.size()) {
    std::size_t end = i + 1;
    while (end < rows.size() && rows[end].source == rows[i].source) ++end;
    if (end - i >= 2) {
      run.clear();
      for (std::size_t k = i; k < end; ++k) run.emplace_back(rows[k].target, rows[k].row);
      // Orders by target, then by row, so equal targets become neighbours and the earliest row of
      // each comes first.
      std::sort(run.begin(), run.end());
      for (std::size_t a = 0; a < run.size();) {
        std::size_t b = a + 1;
        while (b < run.size() && run[b].first == run[a].first) ++b;
        if (b - a >= 2) {
          ++out.pairs;
          // The first row of a pair is not a repeat. Targets (7, row 0), (7, row 3), (7, row 5),
          // (8, row 1) add one pair and two rows, with 3 as the second row.
          out.rows += b - a - 1;
          repeats.push_back(RepeatedPairSeen{run[a + 1].second, rows[i].source, run[a].first});
        }
        a = b;
      }
    }
    i = end;
  }
  const std::size_t keep = std::min(repeats.size(), RepeatedPairs::kNamed);
  // Names the pairs whose first repeat comes earliest in the load; the rest need no ordering,
  // since they are only counted.
  std::partial_sort(repeats.begin(), repeats.begin() + static_cast<std::ptrdiff_t>(keep),
                    repeats.end(),
                    [](const RepeatedPairSeen& a, const RepeatedPairSeen& b) { return a.second_row < b.second_row; });
  for (std::size_t k = 0; k < keep; ++k) out.named.emplace_back(repeats[k].source, repeats[k].target);
  return out;
}

// The result lines up with `pairs`, one entry each. A node without a view gives a Null id, so no
// entry is dropped.
std::vector<std::pair<Value, Value>> pair_ids(
    const DirGraph& graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<std::pair<Value, Value>> out;
  PinGuard pin = graph.backend.pin_reads();
  auto id_of = [&](std::uint32_t node) {
    std::optional<NodeView> view = graph.backend.node_view(node);
    return view ? view->id() : Value::null();
  };
  for (const auto& [source, target] : pairs) out.emplace_back(id_of(source), id_of(target));
  return out;
}

std::string repeated_pairs_warning(std::string_view label, std::uint64_t rows,
                                   std::uint64_t pairs,
                                   std::span<const std::pair<Value, Value>> named, bool skipped) {
  std::string where;
  if (!named.empty()) {
    where = named.size() > 1 ? " (pairs " : " (pair ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) where += ", ";
      where += fmt::format("{} -> {}", pair_end_text(named[i].first), pair_end_text(named[i].second));
    }
    // The comparison also keeps the unsigned subtraction from wrapping. Five pairs with three
    // named give "and 2 more".
    if (pairs > named.size()) where += fmt::format(" and {} more", pairs - named.size());
    // A count of 0 beside a full list of names gives no number to state, so the text says only
    // "and more".
    if (pairs == 0 && named.size() >= RepeatedPairs::kNamed) where += " and more";
    where += ")";
  }
  if (skipped)
    return fmt::format(
        "{}: {} row(s) join two nodes that an earlier row joins with the same relationship "
        "type, so they were skipped under conflict_handling 'skip', leaving that row's "
        "relationship as it was{}; give such rows another relationship type, or aggregate them "
        "first, to keep them.",
        label, rows, where);
  return fmt::format(
      "{}: {} row(s) join two nodes that an earlier row joins with the same relationship type, "
      "so they were merged into that row's relationship under the conflict handling{}; give "
      "such rows another relationship type, or aggregate them first, to keep them apart.",
      label, rows, where);
}

// `rows` counts the repeating rows and `ids` the distinct ids they repeat. Without names the
// bracketed part is left out.
std::string repeated_ids_warning(std::string_view label, std::uint64_t rows, std::uint64_t ids,
                                 std::span<const Value> named) {
  std::string where;
  if (!named.empty()) {
    where = named.size() > 1 ? " (ids " : " (id ";
    for (std::size_t i = 0; i < named.size(); ++i) {
      if (i > 0) where += ", ";
      where += pair_end_text(named[i]);
    }
    if (ids > named.size()) where += fmt::format(" and {} more", ids - named.size());
    where += ")";
  }
  return fmt::format(
      "{}: {} row(s) give an id that an earlier row gives, so they were merged into that row's "
      "node under the conflict handling{}; give each row its own id, or aggregate them first, "
      "to keep them apart.",
      label, rows, where);
}

}  // namespace tovlex::bulk
