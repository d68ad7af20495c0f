// The node-scan top-k over number columns read as numbers.
//
// When the scanned nodes are one type's, held in one column store, and every sort key and every
// inline property condition reads a number column of that store (or the node's whole-number
// id), the candidates are tested and ranked straight from the columns' cell arrays: no node
// record is read as a view, no value is built per node, and the heap compares plain numbers.
// The answer is the one the general scan top-k gives: the same candidates in the same order,
// the same keys (nulls and NaN placed as ORDER BY places them), ties in candidate order. Where
// any of that cannot be vouched for from the columns alone (another type's node, a row the
// arrays do not cover, a condition of another kind, an index that would choose the candidates),
// nothing is answered and the general road runs.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

class CypherExecutor;

// One kept node: its id, and its sort keys as values.
struct TypedTopKRow {
  std::uint32_t node = 0;
  std::vector<Value> keys;
};

// The first `limit` nodes of `node` (a pattern of one type, the scan variable `variable`) by
// `keys`, in order, without the first `skip` of them; nothing when the columns cannot answer.
std::optional<std::vector<TypedTopKRow>> typed_scan_top_k(const CypherExecutor& exec,
                                                          const NodePattern& node,
                                                          const std::string& variable,
                                                          const std::vector<FusedSortKey>& keys,
                                                          std::uint64_t limit, std::uint64_t skip);

}  // namespace tovlex::cypher
