// Which variables an expression, condition, pattern or clause reads or binds.
//
// The walkers are conservative: they add every name they meet and never take away a name bound
// locally inside an expression (a list comprehension's own variable, a reduce accumulator), so a
// caller that asks whether a variable is used errs towards yes. The one exception says so in
// its name: collect_free_expression_variables leaves those local names out. None of them fails.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// Variable names as written (case-sensitive). Ordered, so that anything derived from a set
// never depends on hash order.
using NameSet = std::set<std::string, std::less<>>;

// The MATCH or OPTIONAL MATCH a clause holds; none for any other clause.
const MatchClause* match_clause_of(const Clause& c);

void collect_expression_variables(const Expression& e, NameSet& out);
// Only the names the expression reads from outside itself: the variable of a list
// comprehension or quantifier and the accumulator and variable of reduce are left out where
// they are bound (an outer variable of the same name read elsewhere still counts).
void collect_free_expression_variables(const Expression& e, NameSet& out);
void collect_predicate_variables(const Predicate& p, NameSet& out);
void collect_pattern_variables(const std::vector<Pattern>& patterns, NameSet& out);
// The same for one element of a pattern: its variable and what its property map reads.
void collect_pattern_element_variables(const PatternElement& element, NameSet& out);
// Every name a clause reads, write clauses included: the property maps and the nodes a CREATE or
// MERGE pattern joins, what SET, DELETE and REMOVE read and the variables they change.
void collect_clause_read_variables(const Clause& c, NameSet& out);
void collect_clause_bound_variables(const Clause& c, NameSet& out);

// `scope` holds the variables visible before `c`; afterwards it holds those visible after it.
void update_scope_after_clause(NameSet& scope, const Clause& c);

// What the projection at clauses[j] reads, with the ORDER BY, SKIP and LIMIT right after it.
void collect_projection_tail_read_variables(const std::vector<Clause>& clauses, std::size_t j,
                                            NameSet& out);

// The names the property maps of `elements` read (an entry compared with a variable, a
// property of one, or an expression), added to `out`.
void collect_pattern_map_reads(const std::vector<PatternElement>& elements, NameSet& out);

// A MATCH (or a UNION branch) whose pattern property filters read one of `names`.
bool match_properties_reference_any(const std::vector<std::string>& names, const Clause& c);

// The output name of a projection item: its alias, else the name of a bare variable, else
// nothing.
const std::string* projection_output_name(const ReturnItem& item);

}  // namespace tovlex::cypher
