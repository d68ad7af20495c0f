// The count of a pattern's matches that share no relationship with the row they are counted for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

// A one-hop relationship of a counted pattern (`own`) and one the row binds (`row`, never null)
// that one match of the two may not share.
struct ToldApart {
  std::string own;
  std::string row;
  // Whether `row` is on every row one match of the pattern, whose only relationship is `own`.
  bool always_matches = false;
};

// own <> row for each pair, then `where` (the tests first).
std::optional<Predicate> with_told_apart(std::optional<Predicate> where, const std::vector<ToldApart>& apart);

// COUNT { patterns WHERE where AND own <> row ... }. Told apart by a condition, every match is
// made a row to test it, and the count is answered once per row relationship instead of once
// per node. Counted instead as the matches of the pattern alone less those that do share: by
// inclusion and exclusion over the pairs, each pair that holds being the pattern with `own`
// written as `row`, which walks the row's relationship alone. Two pairs of one relationship
// cannot both hold in a match (a match's relationships differ, and so do the row's). Where the
// condition reads an own relationship, or the pairs are many, the count keeps the plain form.
// Told apart from one relationship that is always a match, it is the pattern's count less one.
Expression count_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                            const std::vector<ToldApart>& apart);

// Whether some match of `patterns` (with `where`) shares no relationship with the row, where
// that is told by counts alone: a pattern whose only relationship is told apart from one that is
// always a match has another match where it has more than one. Nothing otherwise.
std::optional<Predicate> exists_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                                           const std::vector<ToldApart>& apart);

}  // namespace tovlex::cypher
