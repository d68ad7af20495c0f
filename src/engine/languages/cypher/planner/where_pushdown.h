// Moving WHERE conditions into the node patterns of the MATCH they follow.
//
// A condition such as n.age > 30 or n.name = $who can be checked by the pattern matcher while it
// picks candidate nodes, where equalities, IN lists and ranges are answered from indexes and
// column filters, instead of after every row has been built. The classifier below decides which
// conjuncts of a WHERE a pattern can enforce on its own and leaves every other conjunct in a
// residual; the writer turns the chosen conditions into PropertyMatcher entries.
//
// A (node variable, property) pair takes at most one equality-like condition, or at most one
// lower and one upper bound, and never one for a property the pattern already constrains: a
// property map holds one matcher per key, and two conditions on one key would otherwise
// overwrite each other.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/param/json_params.h"

namespace tovlex::cypher {

struct PushedEquality {
  std::string variable;
  std::string property;
  Value value;
};

struct PushedInList {
  std::string variable;
  std::string property;
  std::vector<Value> values;
};

// Reads: property, op, value. op is one of LessThan, LessThanEq, GreaterThan, GreaterThanEq.
struct PushedRange {
  std::string variable;
  std::string property;
  ComparisonOp op = ComparisonOp::GreaterThan;
  Value value;
};

// variable.property = other_variable, a scalar bound by an earlier clause.
struct PushedVariableJoin {
  std::string variable;
  std::string property;
  std::string other_variable;
};

// variable.property = other_variable.other_property, a node of an earlier MATCH.
struct PushedPropertyJoin {
  std::string variable;
  std::string property;
  std::string other_variable;
  std::string other_property;
};

enum class PushedStringKind : std::uint8_t { StartsWith, Contains, EndsWith };

struct PushedStringMatch {
  std::string variable;
  std::string property;
  PushedStringKind kind = PushedStringKind::StartsWith;
  std::string text;
};

struct PushdownExtraction {
  std::vector<PushedEquality> equalities;
  std::vector<PushedInList> in_lists;
  std::vector<PushedRange> ranges;
  std::vector<PushedVariableJoin> variable_joins;
  std::vector<PushedPropertyJoin> property_joins;
  std::vector<PushedStringMatch> string_matches;
  // What stays in the WHERE; absent when every conjunct was pushed.
  std::optional<Predicate> residual;

  bool nothing_pushed() const noexcept {
    return equalities.empty() && in_lists.empty() && ranges.empty() && variable_joins.empty() &&
           property_joins.empty() && string_matches.empty();
  }
};

// (node variable, property) pairs.
using InlinePropertyKeys = std::set<std::pair<std::string, std::string>>;

// The node variables of the patterns, in order of appearance, repeats kept.
std::vector<std::string> pattern_node_variables(const std::vector<Pattern>& patterns);

// The (variable, property) pairs the property maps of named node elements already constrain.
InlinePropertyKeys pattern_inline_property_keys(const std::vector<Pattern>& patterns);

// The node variables of the MATCH and OPTIONAL MATCH clauses before position i, minus `current`.
NameSet earlier_match_node_variables(const std::vector<Clause>& clauses, std::size_t i,
                                     const std::vector<std::string>& current);

// The names bound before position i by WITH items (alias, or a bare variable's name), UNWIND
// aliases and LOAD CSV row variables.
NameSet earlier_scalar_variables(const std::vector<Clause>& clauses, std::size_t i);

// Sorts the conjuncts of `predicate` into pushed conditions and a residual. Only reads the
// predicate; an unbound parameter is no constant, so its condition stays.
PushdownExtraction extract_pushable_conditions(const Predicate& predicate,
                                               const std::vector<std::string>& current,
                                               const NameSet& earlier_nodes,
                                               const NameSet& earlier_scalars,
                                               const ParamMap& params,
                                               const InlinePropertyKeys& inline_keys);

// Writes the pushed conditions into the property maps of the first node element of each
// condition's variable. A condition whose key already holds a matcher it cannot join is not
// written; the result is true when every condition was.
bool attach_pushed_conditions(std::vector<Pattern>& patterns, const PushdownExtraction& pushed);

// Whether every condition `predicate` would push already stands in the patterns as an equal
// matcher, so that the WHERE adds nothing to them. Changes nothing.
bool where_covered_by_pattern(const Predicate& predicate, const std::vector<Pattern>& patterns,
                              const ParamMap& params);

}  // namespace tovlex::cypher
