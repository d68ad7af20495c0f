// SET: property assignments (also into nested map and list values), label additions and
// whole-map assignments, row by row.
//
// The clause entry first turns relationships that reached the rows only as projected values
// (after WITH r) back into checked relationship bindings, then applies the items. The rows are
// never changed: SET writes to the graph only. Every property write counts one properties_set
// whether or not the value changed; a newly added label counts one too. Nodes and relationships
// of auto-timestamped types that a call wrote get their freshness stamps once, at the end of
// the call. The first failure throws; what was written before it stays.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "engine/formats/records/type_config_records.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/executor/write/create_clause.h"
#include "engine/languages/cypher/executor/write/mutation_stats.h"
#include "engine/languages/cypher/executor/write/write_context.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// What one SET call wrote of auto-timestamped types: node -> its type name, and edges.
struct FreshnessTargets {
  std::map<std::uint32_t, std::string> nodes;
  std::set<std::uint32_t> edges;
};

// Runs one SET clause over the rows (which pass on unchanged).
void execute_set(DirGraph& graph, const SetClause& clause, const std::vector<ResultRow>& rows,
                 WriteContext& ctx, MutationStats& stats);

// Applies the items to every row, then stamps what the call wrote. Also the entry of MERGE's
// ON CREATE and ON MATCH items.
void apply_set_items(DirGraph& graph, const std::vector<SetItem>& items,
                     const std::vector<ResultRow>& rows, WriteContext& ctx, MutationStats& stats);

// Rows in which relationships held only as projected values under one of `names` are bound
// again as checked relationship bindings; none when no row needs it (use the rows as they
// are). Throws the relationship-value refusals.
std::optional<std::vector<ResultRow>> collect_write_targets(const DirGraph& graph,
                                                            const std::vector<ResultRow>& rows,
                                                            const std::vector<std::string>& names,
                                                            const RelationshipIdentity* identity);

// True unless the row binds `name` as a node, relationship or path, or projects a non-null
// value under it; the four binding lists are searched in that order and the first hit decides.
bool variable_unbound_or_null(const ResultRow& row, std::string_view name);

// The label a SET or REMOVE label item names: as written, or the text of its label parameter.
// `clause` ("SET", "REMOVE") goes into the refusal of a missing or non-text parameter.
std::string label_of_item(const std::string& label, const std::optional<std::string>& label_param,
                          const ParamMap& params, std::string_view clause);

// The node a SET or REMOVE item writes: a node binding, else a projected node value; none when
// the variable is unbound or null (the item is skipped); otherwise throws "Variable '{}' not
// bound to a node in {}" with `clause_word`.
std::optional<std::uint32_t> resolve_write_node_variable(const DirGraph& graph,
                                                         const ResultRow& row,
                                                         std::string_view variable,
                                                         std::string_view clause_word);

// One evaluated step of a nested SET path: a map key or a list index.
using SetPathKey = std::variant<std::string, std::int64_t>;

// `current` with the value at `keys` replaced by `value`; `path_text` names the property for
// the messages. A Null on the way counts as an empty map; lists never grow.
Value set_nested_value(const std::string& path_text, const Value& current,
                       const std::vector<SetPathKey>& keys, std::size_t position, Value value);

// What the node property write learns of a node type, once per cache: a caller that writes many
// properties (a SET over many rows) keeps one cache for the whole call. Nothing it holds can
// change while the call runs (type names, field aliases, whether the type has indexes, whether
// its schema stamps writes).
class NodeWriteCache {
 public:
  struct TypeInfo {
    std::string name;
    TypeFieldAliases aliases;
    bool indexed = false;
    bool stamps = false;
  };
  // The entry of the node's type, built on first use; null for a node that does not exist.
  const TypeInfo* type_of(const DirGraph& graph, std::uint32_t node);

 private:
  std::unordered_map<std::uint64_t, TypeInfo> types_;
};

// Writes one property of an existing node: the id rule, "title", "name" and the type's field
// aliases, the write scope, a locked schema, a declared table shape, the declared constraints,
// the storage, index upkeep, one properties_set, and the node's freshness stamp when its type
// asks for one. A node that does not exist is left alone; a refusal writes nothing.
void write_node_property(DirGraph& graph, const WriteContext& ctx, std::uint32_t node,
                         std::string_view property, Value value, MutationStats& stats,
                         FreshnessTargets* stamps, NodeWriteCache& cache);

// Writes the freshness stamps (provenance and updated_at) of what a call wrote of
// auto-timestamped types.
void apply_freshness_stamps(DirGraph& graph, const FreshnessTargets& stamps);

// None when `value` fits the declared table shape, else the first misfit, its path starting
// with `path` ("lines[0].sku: required key is missing").
std::optional<std::string> check_table_shape(const PropertyShape& shape, const std::string& path,
                                             const Value& value);

// The connection type of the edge when a relationship NOT NULL or PROPERTY TYPE constraint
// names it; none otherwise (also for an edge that no longer exists).
std::optional<std::string> constrained_connection_type_of_edge(const DirGraph& graph,
                                                               const WriteContext& ctx,
                                                               std::uint32_t edge);

// Throws the constraint violation that setting (`value`) or removing (none) `property` of a
// relationship of `type` would cause.
void check_relationship_property_constraints(DirGraph& graph, const WriteContext& ctx,
                                             std::string_view type, std::string_view property,
                                             const std::optional<Value>& value);

// The stored connection type name of an edge; empty for a vacant slot.
std::string edge_type_name(const DirGraph& graph, std::uint32_t edge);

}  // namespace tovlex::cypher
