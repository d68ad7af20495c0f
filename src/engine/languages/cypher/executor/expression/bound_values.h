// What a bound variable evaluates to, and fields read from evaluated values.
//
// A row binds a name to a projected value, a node, a relationship, a path or the relationship
// list of a variable-length pattern. Evaluating the name builds the matching Value: projected
// values win, then nodes, relationships and paths. Elements deleted since they were matched
// still evaluate: a deleted node keeps its index with no labels or properties, and a
// relationship that is no longer the one that was matched becomes a detached value (its index
// and end nodes as bound, no type, no properties), so a later read can never see a newcomer
// that took over its slot.
//
// Field access on a computed value ((x).name, list[0].name) reads maps, nodes, relationships,
// points, dates, durations and date texts; every other value gives Null, never an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {

// The value of variable `name` in `row`; Null when the row binds it nowhere.
Value variable_value(const CypherExecutor& exec, std::string_view name, const ResultRow& row);

// The Node value of a node binding; a node that no longer exists gives a Node with the index
// alone.
Value node_binding_value(const CypherExecutor& exec, std::uint32_t node);

// The Relationship value of a relationship binding: the live relationship when the binding is
// still current, else the detached value.
Value edge_binding_value(const CypherExecutor& exec, const EdgeBinding& edge);

// The relationship crossed by step `i` of `path`, whose start node is `start`; nothing past the
// last step or when the current relationship no longer exists.
std::optional<RelValue> path_step_relationship(const CypherExecutor& exec, const PathBinding& path,
                                               std::size_t i, std::uint32_t start);

// The Path value of a path binding; elements that no longer exist are left out.
Value path_value_from_binding(const CypherExecutor& exec, const PathBinding& path);

// The List of relationship values of a relationship-list binding; steps without a relationship
// are left out.
Value relationship_list_value(const CypherExecutor& exec, const PathBinding& path);

// Replaces every node and relationship inside `value` (itself, or in its lists, maps and paths)
// with what it is now: what a write statement returns after a SET or DELETE that came after the
// value was collected or projected. A node that no longer exists becomes its index alone, a
// relationship its detached form (see current_relationship_value); relationships are re-read only
// with the statement's identities set on `exec`.
void refresh_graph_values(const CypherExecutor& exec, Value& value);

// Field `name` of an evaluated value (see the header comment). Never fails. In a write statement
// a node or relationship value is read as it is now.
Value value_field(const CypherExecutor& exec, const Value& value, std::string_view name);

// The same for a value taken as it is: however the value was reached (computed, or bound by
// WITH, UNWIND or a procedure), a map gives its entry, a node or relationship value its property,
// a date, a date-time, a duration, a point or a date text their fields, and every other value
// (an integer, a list, ...) null.
Value value_field_of(const DirGraph& graph, const Value& value, std::string_view name);

// "year", "month" or "day" of a text holding a date ("2024-02-29") or a date-time
// ("2024-02-29T10:00:00"); for a text written like a map, its entry; else Null.
Value temporal_field_of_text(std::string_view text, std::string_view name);

// Seconds from 1970-01-01 to the start of `date` (negative before it).
std::int64_t date_epoch_seconds(Date date) noexcept;

}  // namespace tovlex::cypher
