// Debug text of the statement tree.
//
// Every record renders as its kind name followed by its fields in declaration order, named by
// their field names (Kind { field: value, ... }); a kind with one unnamed payload renders as
// Kind(payload) and a kind without payload as its bare name. The text covers every field, so two
// trees print alike exactly when they are equal: the optimizer compares the text of a clause list
// before and after a pass to tell whether the pass changed it.
#pragma once

#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

std::string debug_text(const CypherQuery& q);
std::string debug_text(const Clause& c);
std::string debug_text(const std::vector<Clause>& clauses);
std::string debug_text(const Expression& e);
std::string debug_text(const Predicate& p);
std::string debug_text(const Pattern& p);
std::string debug_text(const PropertyMatcher& m);
std::string debug_text(const EdgeFilterPredicate& p);
std::string debug_text(const SchemaCommand& s);
std::string debug_text(const Value& v);

}  // namespace tovlex::cypher
