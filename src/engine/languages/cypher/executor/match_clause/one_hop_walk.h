// A one-hop pattern from a node the row binds to one it does not, answered by walking the bound
// node's relationships instead of running the pattern matcher: EXISTS { } stops at the first
// match, COUNT { } counts them. The walk meets each match once, as the matcher does (a self loop
// of an undirected pattern included), and reads no more than the matcher would.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/graph/storage/edge_iter.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

class CypherExecutor;
struct NodeSlotSet;

// Whether the walk takes `elements` for `row`: one hop between a node the row binds and one it
// does not, with no condition on the relationship itself. Besides the shapes the match's own
// single-hop walk takes, the bound node may carry labels and literal properties (tested on it
// once) and the relationship may be named for a WHERE to read.
bool one_hop_walk_applies(const std::vector<PatternElement>& elements, const ResultRow& row);

// One match of the walk: the relationship and the node at its far end.
struct OneHopMatch {
  EdgeRef edge;
  std::uint32_t far = 0;
  const NodePattern* far_pattern = nullptr;
};

enum class OneHopWalk {
  Done,     // every match was visited
  Stopped,  // the visitor asked to stop
  GaveUp,   // a condition of a kind the walk does not judge: match the pattern instead
};

// Visits the matches of `elements` from `row` in turn while `visit` returns true. None when the
// walk does not apply. With `far_nodes` (the nodes the far end's pattern matches, see
// far_end_set.h) a reached node is tested by its slot in the set alone; `reached`, when given,
// grows by the number of nodes the walk tested.
std::optional<OneHopWalk> walk_one_hop(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                                       const ResultRow& row, FunctionRef<bool(const OneHopMatch&)> visit,
                                       const NodeSlotSet* far_nodes = nullptr, std::uint64_t* reached = nullptr);

// The far end of the walk of `elements` from `row`: the pattern of the node the row does not
// bind; null where the walk does not apply or the far end's conditions read the row.
const NodePattern* one_hop_far_end(const std::vector<PatternElement>& elements, const ResultRow& row);

// Binds the far node and the relationship of `m` in `row` under the pattern's names.
void bind_one_hop_match(const CypherExecutor& exec, const std::vector<PatternElement>& elements,
                        const OneHopMatch& m, ResultRow& row);

}  // namespace tovlex::cypher
