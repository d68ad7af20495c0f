// Reading the rows of a deferred RETURN from Python.
//
// A read whose RETURN only projects properties keeps its final binding rows and the RETURN items
// (LazyResultTable) and computes output values only when Python touches a row. Each read first
// checks that it goes through the very graph object the rows were computed on, unchanged since
// (same instance, same version), so a graph changed in place never yields rows mixing old bindings
// with new data. Then the row's values are derived from its bindings, node references are turned
// into node values, and relationship identity stamps are removed.
//
// A cell whose node, relationship, binding or property is gone reads as Null; the row still
// succeeds.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_column.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// InvalidArgument "graph" when `graph` is another object than the table's, or the same object
// after its version moved on.
void check_result_graph_identity(const LazyResultTable& table, const DirGraph& graph);

// The output values of row `index` (one per item). InvalidArgument "graph" or "index" when the
// read is refused; nothing is read then.
std::vector<Value> result_row_values(const LazyResultTable& table, const DirGraph& graph,
                                     std::uint64_t index);

// The rows start..end (end excluded). InvalidArgument "graph" or "range" when refused.
std::vector<std::vector<Value>> result_rows_slice(const LazyResultTable& table,
                                                  const DirGraph& graph, std::uint64_t start,
                                                  std::uint64_t end);

// The same rows column by column: columns[k].at(i - start) is the value result_rows_slice gives
// for item k of row i. InvalidArgument "graph" or "range" when refused.
std::vector<ResultColumn> result_columns_slice(const LazyResultTable& table,
                                               const DirGraph& graph, std::uint64_t start,
                                               std::uint64_t end);

// Computes deferred rows in place (nothing when the result holds computed rows), each value
// finished as a result value: for front ends that hand every row on at once, before the graph
// can move on.
void compute_deferred_rows(QueryResult& result, const DirGraph& graph);

// The raw output values of one binding row, item by item, with node references resolved. Only
// property access and bare variables produce values; any other item reads as Null. The caller
// holds the backend's read pin.
std::vector<Value> lazy_row_values(const ResultRow& row, std::span<const ReturnItem> items,
                                   const DirGraph& graph);

// Property `name` of the relationship bound as `binding`: Null when its slot no longer holds a
// relationship; else the stored value when it is not Null, else the built-in field. A type key
// missing from the interner is a broken invariant (InternalError).
Value relationship_property_value(const DirGraph& graph, const EdgeBinding& binding,
                                  std::string_view name);

// Resolves the node references inside `value` in place, under the backend's read pin.
void fetch_node_value(const DirGraph& graph, Value& value);

}  // namespace tovlex::cypher
