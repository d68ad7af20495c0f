// ORDER BY, SKIP, LIMIT and UNWIND over a row set.
//
// Each takes the incoming rows over and hands back a new row set with the incoming column names
// (UNWIND drops a deferred projection: the rows it makes carry a new variable the deferred items
// were not planned against).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher {
class CypherExecutor;
}

namespace tovlex::cypher::pipeline {

// Sorts the rows stably by the clause's keys. A key that fails to evaluate ends the step with
// its error, as the same expression in RETURN does. With
// `keep`, only the first `keep` rows of that order are handed back (for a SKIP and LIMIT after
// it, which read no further).
RowSet execute_order_by(CypherExecutor& exec, const OrderByClause& clause, RowSet rows,
                        std::optional<std::uint64_t> keep = std::nullopt);

// How many rows of an ORDER BY at `clauses[i]` the clauses after it read: SKIP s LIMIT n or
// LIMIT n with literal counts right after it give s + n; anything else, nothing (all of them).
std::optional<std::uint64_t> rows_read_after_order_by(std::span<const Clause> clauses, std::size_t i);
// Drops the first n rows / keeps the first n rows; n is a row-independent non-negative integer.
// The count of the SKIP at `clauses[i + 1]` when there is one and its count is a literal
// non-negative integer.
std::optional<std::uint64_t> literal_skip_after(std::span<const Clause> clauses, std::size_t i);

RowSet execute_skip(CypherExecutor& exec, const SkipClause& clause, RowSet rows);
RowSet execute_limit(CypherExecutor& exec, const LimitClause& clause, RowSet rows);
// One row per element of the unwound value, the alias bound to the element.
RowSet execute_unwind(CypherExecutor& exec, const UnwindClause& clause, RowSet rows);

// A string UNWIND reads as a list literal ("[1, 'a,b', [2, 3], null]"): it begins with '[' and
// ends with ']'. Its pieces are split at commas outside quotes and nested brackets or braces
// (none for a non-bracketed text); each piece reads as an integer, null, a boolean, a float, a
// quoted string or else its own trimmed text.
bool looks_like_list_text(std::string_view text) noexcept;
std::vector<std::string_view> split_list_text(std::string_view text);
Value list_text_element(std::string_view piece);

}  // namespace tovlex::cypher::pipeline
