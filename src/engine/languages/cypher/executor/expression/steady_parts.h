// Parts of an expression or condition whose value is a function of one node of the row.
//
// In a statement that only reads, a part that calls nothing whose answer may change from call
// to call answers alike on every row that binds the names it reads alike. Where a row binds one
// of those names alone, and binds it as a node, the part is a function of that node: its answer
// may be remembered per node (`size(n.name)`, `COUNT { (n)-->(m) } >= 2`). The names a part reads
// are taken conservatively (a subquery's own names among them): a row that binds none of the
// others leaves them to the part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// Whether two evaluations of `e` over the same bindings may differ, or may differ in what they
// charge: a volatile call, or range() (its items count against the statement's collection
// ceiling), anywhere inside, the property values of its patterns included.
bool differs_between_calls(const Expression& e);
bool predicate_differs_between_calls(const Predicate& p);

// Every name `e` (or `p`) reads or binds inside, in a fixed order.
std::vector<std::string> part_names(const Expression& e);
std::vector<std::string> part_names(const Predicate& p);

// The node `row` binds to the one name of `names` it binds at all, into `which` (its position in
// `names`) and `node`; false where it binds none, several, or that one otherwise than as a node
// alone.
bool sole_node_of(const ResultRow& row, const std::vector<std::string>& names, std::size_t& which,
                  std::uint32_t& node) noexcept;

}  // namespace tovlex::cypher
