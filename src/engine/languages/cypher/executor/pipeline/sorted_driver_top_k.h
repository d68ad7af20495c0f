// ORDER BY ... LIMIT k over MATCH clauses whose leading sort keys read one node variable: the
// nodes that variable may bind are taken in the order of those keys, and the clauses are run for
// them in turn until no row of a later node can enter the k kept.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/pipeline/reading_chain.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// Where clauses[0, top) are MATCH clauses (with WHEREs between them) that cannot fail, the
// first a MATCH, and clauses[top] a FusedOrderByTopK of unweighted rows whose keys stand for every returned item,
// none of them able to fail, the first reading one labelled node variable alone: that variable
// (`driver`), the clause that first binds it, its node pattern there, and how many leading keys
// read it alone. Nothing otherwise.
struct SortedDriver {
  std::size_t top = 0;
  std::string driver;
  std::size_t clause = 0;
  NodePattern node;
  std::size_t leading_keys = 0;
};
std::optional<SortedDriver> sorted_driver_of(const std::vector<Clause>& clauses);

// Runs clauses[0, top] that way when sorted_driver_of takes them (done through `top`): the nodes are taken in the
// order of the leading keys (ties in the order of the plain scan), the clause that binds the
// driver first, then the others in their order, each row going into the top-k as it is made;
// the walk stops before the first node whose leading keys sort after those of the k-th row kept.
// The rows come in another order than on the plain road, which changes nothing only where rows
// that tie on every key show the same values: when the returned values could show otherwise
// (0.0 and -0.0 in one column, or numbers of two kinds) the walk gives up and hands back nothing,
// and the plain road runs. So it does where the walk would not pay: where a third of the nodes
// or more tie with the first on the leading keys, where the rows the first nodes give are too
// few to fill the top-k, or to make many rows over all the nodes, or where, the top-k full, a
// quarter of the nodes or more are still to walk. Not under a work budget.
std::optional<StreamedReads> run_sorted_driver_top_k(CypherExecutor& exec,
                                                     const std::vector<Clause>& clauses);

}  // namespace tovlex::cypher::pipeline
