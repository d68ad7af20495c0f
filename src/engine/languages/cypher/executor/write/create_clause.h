// CREATE: new nodes and relationships, row by row.
//
// For every input row the clause walks its patterns: each node pattern whose variable is not
// already bound to a node creates a node (identity, title, declared checks, write, index upkeep),
// then each relationship pattern creates a relationship between the nodes beside it. New
// elements are bound to their variables in the row, so later patterns of the clause see them.
// The first failure throws; what was written before it stays (the session decides what
// survives a failed statement).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The property names a node type uses as its id field and as its title field, when declared.
struct TypeFieldAliases {
  std::optional<std::string> id_alias;
  std::optional<std::string> title_alias;
  // The property the type takes its titles from when that is neither "title" nor the id field,
  // or null: a write of "title" on such a type would write over that property. (A title taken
  // from the id is a value of its own once written, for the id never changes.)
  const std::string* title_field() const {
    if (!title_alias || *title_alias == "title" || *title_alias == id_alias.value_or("id"))
      return nullptr;
    return &*title_alias;
  }
};
TypeFieldAliases type_field_aliases(const DirGraph& graph, std::string_view type);

// Throws unless `node` is a live node (and, with `expected_type`, still of that stored type):
// "Node value '{}' no longer exists in this graph", "Node value '{}' no longer occupies the
// storage slot it names (expected :{}, found :{})".
void validate_node_value(const DirGraph& graph, std::string_view variable, std::uint32_t node,
                         std::optional<std::string_view> expected_type);

// The node a projected value of `name` names (a NodeRef or Node value, validated); none when
// the row projects no such name or a value of another kind. A Relationship value throws
// "Variable '{}' holds a relationship, not a node".
std::optional<std::uint32_t> resolve_projected_node(const DirGraph& graph, const ResultRow& row,
                                                    std::string_view name);

// Refuses a node pattern of `clause` ("CREATE", "MERGE") whose variable the row holds as
// `value`, a value that names no node: "{clause} cannot use null for node '{}' (keep only the
// rows where it is bound: WHERE {} IS NOT NULL)" for null, else "Variable '{}' holds a value of
// type {}, not a node" with the value's type.
[[noreturn]] void refuse_non_node_value(std::string_view clause, std::string_view variable,
                                        const Value& value);

// The node beside a relationship pattern at `position` of `path`, from the path's resolution
// table; throws "CREATE edge endpoints must be node patterns", "Unresolved anonymous node in
// CREATE edge" or "Unbound variable '{}' in CREATE edge".
std::uint32_t resolve_create_endpoint(const CreatePattern& path,
                                      const std::vector<std::optional<std::uint32_t>>& table,
                                      std::int64_t position);

// Throws when the ontology declares `type` an abstract class.
void check_abstract_ontology_class(const DirGraph& graph, std::string_view type);

// Runs one CREATE clause over `rows`; returns one output row per input row, in order.
RowSet execute_create(DirGraph& graph, const CreateClause& clause, RowSet rows, WriteContext& ctx,
                      MutationStats& stats);

// `UNWIND $list AS r CREATE (:Label {key: r.key, ...})` as a whole statement, when the list is
// a parameter holding maps only and the pattern is one node whose values are literals or reads
// of `r`: the nodes are made straight from the list's maps, without a row per element, and
// leave the graph, the counters and the budget checks as the two clauses run one after the
// other would. False, with nothing done, for any other shape; the caller then runs the clauses.
bool execute_unwind_create(DirGraph& graph, const UnwindClause& unwind, const CreateClause& create,
                           WriteContext& ctx, MutationStats& stats);

}  // namespace tovlex::cypher
