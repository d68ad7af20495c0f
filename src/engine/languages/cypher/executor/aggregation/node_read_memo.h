// Aggregate arguments and grouping values read with each node's properties looked up once.
//
// Within one aggregation the graph does not change, so `v.p` over a row binding v to a node reads
// the same value on every row that binds v to that node. An expression made only of such reads,
// literals, parameters already folded to literals, arithmetic and negation is evaluated here with
// every read answered from a per-read memo keyed by the node index: the rows a join produces
// repeat the same nodes many times over, and a property read through the node's view costs far
// more than a hash probe. The arithmetic is the evaluator's own (the same value operations, both
// operands evaluated left first), so the values and the failures are those of the evaluator.
// A read of a relationship variable's property is remembered by the relationship alike. A read
// whose variable is bound as neither, and any expression of another shape, goes to the
// context's evaluator unchanged.
//
// Any other part of such an expression that reads names (a function call, a COUNT { } or EXISTS
// subquery, a CASE) and whose value cannot differ between two evaluations over the same bindings
// is a function of the one node a row binds among the names it reads: on a row that binds exactly
// one of those names, and binds it as a node only, the part is evaluated once per node and
// remembered like a property read (`size(n.name)`, `COUNT { (n)-->(m) }`). A row that binds
// another of its names, or none, or under a work budget (each evaluation counts there), evaluates
// it. A failure is not remembered: the row that meets it first fails as it did.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/aggregation/aggregation_context.h"
#include "engine/languages/cypher/executor/expression/steady_parts.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// One memo stops growing at this many nodes; reads beyond go to the node again.
inline constexpr std::size_t kNodeReadMemoMax = std::size_t{1} << 20;

// The values of the memos compiled with it, shared: reads and parts equal as written (two
// aggregates weighed by one COUNT { }) are remembered once, whichever memo meets them. It and its
// memos serve one thread; the expressions they were compiled from outlive it.
class NodeReadShared {
 public:
  NodeReadShared();
  ~NodeReadShared();
  NodeReadShared(const NodeReadShared&) = delete;
  NodeReadShared& operator=(const NodeReadShared&) = delete;

 private:
  friend class NodeReadMemo;
  struct Entries;
  std::unique_ptr<Entries> entries_;
};

class NodeReadMemo {
 public:
  // Nothing when `expr` holds no property read or a part of another shape. `expr` must outlive
  // the memo; so must `shared` where given (its tables are shared with the memos compiled with it).
  static std::optional<NodeReadMemo> compile(const Expression& expr, NodeReadShared* shared = nullptr);

  NodeReadMemo(NodeReadMemo&&) noexcept;
  NodeReadMemo& operator=(NodeReadMemo&&) noexcept;
  ~NodeReadMemo();

  // The value `ctx.evaluate(expr, row)` gives.
  Value evaluate(AggregationContext& ctx, const ResultRow& row);

 private:
  struct Plan;
  NodeReadMemo();
  std::unique_ptr<Plan> plan_;
};

}  // namespace tovlex::cypher
