// Pieces shared by the passes that count pattern parts apart instead of enumerating them: the
// part taken out of a match, how its matches are read, and the tests of patterns and conditions
// that decide what may be taken.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/counted_apart.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher::count_only {

// A part taken out of a match: counted, or tested for a match, per row.
struct Part {
  std::vector<Pattern> patterns;
  std::optional<Predicate> where;
  // Relationships of the part that a match may not share with the row's.
  std::vector<ToldApart> apart;
  bool optional = false;
  // What the part binds of its own, where known (a whole clause): see split_row_side.
  NameSet own;
};

std::optional<Predicate> conjoin(std::vector<Predicate> items);

const std::optional<std::string>& element_variable(const PatternElement& e);

bool clause_takes_parts(const MatchClause& m);

// A variable-length relationship of more than two hops: at the end of a match over rows that
// seldom repeat the node it starts from, counting its walks per binding costs about what
// enumerating them there does, and spares nothing after them.
bool long_walk(const PatternElement& e);

// How the matches of the parts taken from one clause are read: counted, or only tested for one.
// A count of a long walk pays where the rows repeat the node it is walked from (`hops_before`
// the clause, with those of the clause the part leaves, come to two or more: a count answers
// once per node), or where more matching follows before the projection, which would be walked
// again for each walk; and for a head, whose rest would be.
// Rows returned one by one and sorted take only parts of several matches per row (`heavy_only`):
// a sort that keeps a few rows drops the others as they come, about as cheaply as a count of one
// hop's matches for each could.
struct Counting {
  bool counted = false;
  std::size_t hops_before = 0;
  bool matching_follows = false;
  bool heavy_only = false;

  bool long_walk_pays(std::size_t rest_hops) const {
    return !counted || matching_follows || hops_before + rest_hops >= 2;
  }
};

std::size_t hops_of(const std::vector<Pattern>& patterns);

// Whether the elements [from, to) hold a variable-length relationship that may take several
// hops: its walks are many for one binding of its ends, as a chain of two hops or more.
bool has_walk_of_hops(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to);

// Whether the elements [from, to) have several matches for a binding of where they meet the rest:
// two hops or more, or a walk of several.
bool heavy_piece(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to);

// Whether an edge of the patterns is bound before the clause: the part would then read a
// relationship rather than match one, which the count does not model.
bool reuses_bound_edge(const std::vector<Pattern>& patterns, const NameSet& scope);

// Whether a condition reads one of `own`.
bool reads_any(const std::vector<Predicate>& conditions, const NameSet& own);

bool any_may_fail(const std::vector<Predicate>& conditions);

// Whether the conditions would be split between a part that reads `own` and the rest while one
// of them may fail: the AND then decides on other rows than in the match (a condition of the
// rest evaluated only where the part's hold, or the other way round).
bool split_may_fail(const std::vector<Predicate>& conditions, const NameSet& own);

// Moves the conditions that read one of `own` out of `conditions`.
std::optional<Predicate> take_conditions(std::vector<Predicate>& conditions, const NameSet& own);

}  // namespace tovlex::cypher::count_only
