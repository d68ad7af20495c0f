// The indexed join of MATCH: when many rows come in and a pattern is a single labelled node
// whose one inline property must equal a value taken from the row (a variable, another node's
// property or an expression over the row), a transient hash index from
// that property's value to the label's nodes answers each row by one lookup instead of one
// matcher run over the whole label. The value filed is the one the matcher compares: for `title`
// the title, for `name` the stored name or else the title. With an index on `name` the join
// takes that index's nodes and the label's nodes without a name (NameKeyedNodes) instead.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/name_keyed_nodes.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

class CypherExecutor;

// Fewer incoming rows than this never build a join index: a few matcher runs are cheaper.
inline constexpr std::size_t kJoinIndexMinRows = 64;

// Where a row's lookup value comes from.
struct JoinKeySource {
  // {n: x}: the row's projected value named x.
  struct ProjectedVariable {
    std::string name;
  };
  // {n: m.p}: property p of the node the row binds to m.
  struct NodeProperty {
    std::string variable;
    std::string property;
  };
  // {n: <expression>}: the expression evaluated against the row, as the matcher would evaluate
  // it for that row. Points into the clause, which outlives the index.
  struct RowExpression {
    const Expression* expr;
  };
  std::variant<ProjectedVariable, NodeProperty, RowExpression> kind;
};

struct JoinIndex {
  std::string variable;
  JoinKeySource source;
  // Property value -> nodes holding it, in the label's node order. Values that the matcher's
  // equality treats alike (numbers of equal value, a text and its one-element list form) are
  // filed under one key; Null is never a key.
  absl::flat_hash_map<Value, std::vector<std::uint32_t>, ValueHashSip> map;
  // Set instead of the map for `name` on a label with an index on `name`: the label and the
  // pattern's property key, and the nodes without a name, found on the first row.
  struct ByName {
    std::string label;
    std::string property;
    NameKeyedNodes nodes;
  };
  std::shared_ptr<ByName> by_name;
};

// The key a value is filed and looked up under: values that the matcher's equality treats alike
// share one; none for a value that is never equal to anything.
std::optional<Value> join_key(const Value& v);
// Whether one key stands for every value equal to v (not for date-times, timestamps, nodes).
bool answerable_key(const Value& v);

// True when a persistent property index covers (type, property).
bool has_any_property_index(const DirGraph& graph, std::string_view type, std::string_view property);

// One entry per pattern of the clause: the index, or none when the pattern does not qualify or
// fewer than kJoinIndexMinRows rows come in.
std::vector<std::optional<JoinIndex>> build_join_indexes(const CypherExecutor& exec,
                                                         const MatchClause& clause,
                                                         std::size_t incoming_rows);

// Whether the index may answer `row`: the row binds the index's variable neither as a node nor
// as a projected value (otherwise the ordinary join must check agreement).
bool join_index_applies(const JoinIndex& index, const ResultRow& row);

// The rows produced for `row`, appended to `out`; `produced` counts the rows of the current
// pattern step for the budget and is advanced. False, with nothing produced, when the row's key
// is one the index cannot answer alike with the matcher (the caller joins that row the ordinary
// way). Budget, deadline and cancel failures are thrown.
bool join_rows_from_index(const CypherExecutor& exec, const JoinIndex& index, const ResultRow& row,
                          std::uint64_t& produced, std::vector<ResultRow>& out);

}  // namespace tovlex::cypher
