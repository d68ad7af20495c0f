// The rows of one relationship load that join a pair of nodes an earlier row of the load joined.
//
// A relationship type joins two nodes once: such a row makes no relationship of its own, it is
// merged into the one the pair's first row made (under the load's conflict handling). The load
// finds these rows so that it can name them instead of counting them as plain updates.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/mutation/endpoint_resolution.h"

namespace tovlex {

class DirGraph;

namespace bulk {

struct RepeatedPairs {
  // Pairs of nodes that more than one row joins.
  std::uint64_t pairs = 0;
  // Rows merged into an earlier row's relationship (each repeated pair's rows but its first).
  std::uint64_t rows = 0;
  // The first repeated pairs, as (source node, target node), in the order of the rows that
  // repeated them.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> named;

  static constexpr std::size_t kNamed = 10;
};

// The repeated pairs of `rows`, which hold one entry per (row, pair) and are ordered by source
// node, then by row.
RepeatedPairs find_repeated_pairs(std::span<const ResolvedEndpoints> rows);

// The warning that names them for `label` ("add_relationships('KNOWS')"): the rows merged, the
// first pairs by their endpoint ids (`named`, (source id, target id)), and what to do to keep
// them apart. `pairs` counts the repeated pairs of which `named` are the first; 0 when they were
// not counted (a full list of kNamed pairs then ends in "and more"). `skipped`: the load's
// 'skip' left the earlier row's relationship as it was, and the rows were skipped.
std::string repeated_pairs_warning(std::string_view label, std::uint64_t rows,
                                   std::uint64_t pairs,
                                   std::span<const std::pair<Value, Value>> named,
                                   bool skipped = false);

// The same for node rows: `rows` rows gave an id an earlier row of the load gave (`ids` distinct
// ids, of which `named` are the first) and were merged into that row's node.
std::string repeated_ids_warning(std::string_view label, std::uint64_t rows, std::uint64_t ids,
                                 std::span<const Value> named);

// The endpoint ids of pairs of nodes (source, target), read from the graph.
std::vector<std::pair<Value, Value>> pair_ids(
    const DirGraph& graph, std::span<const std::pair<std::uint32_t, std::uint32_t>> pairs);

}  // namespace bulk
}  // namespace tovlex
