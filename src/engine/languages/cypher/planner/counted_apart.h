// The count of a pattern's matches that share no relationship with the row they are counted for.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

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
// Where the patterns' own part of the condition is told apart from the rest (own_part_test), a
// row where it has no match counts none without counting.
Expression count_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                            const std::vector<ToldApart>& apart);

// Whether some match of `patterns` (with `where`) shares no relationship with the row, where
// that is told by counts alone: a pattern whose only relationship is told apart from one that is
// always a match has another match where it has more than one; or where the patterns' own part
// of the condition is told apart from the rest (own_part_test), that test first, then the whole.
// Nothing otherwise.
std::optional<Predicate> exists_told_apart(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where,
                                           const std::vector<ToldApart>& apart);

// A counted pattern's condition `rest AND (row OR own)`, where `row` is the disjuncts of one OR
// that read none of the pattern's own variables: on a row where `row` holds every match of `rest`
// passes, so the pattern is counted there without judging each match.
struct RowSideSplit {
  Predicate row;
  std::optional<Predicate> rest;           // the condition on a row where `row` holds
  std::optional<Predicate> rest_with_own;  // elsewhere
};

// The split of `where` (the first such OR of its conjuncts), where no condition of it may fail
// or calls a function whose result changes from call to call: judged once per row instead of
// once per match, `row` then gives what it gave on every match. Nothing otherwise.
std::optional<RowSideSplit> split_row_side(const std::optional<Predicate>& where, const NameSet& own);

// The count of `patterns` under `where` is none on a row where no match meets the conjuncts of
// `where` that read only the patterns' own names (and the patterns' own property maps): that
// test names nothing else of the row, so it is answered once per binding of the patterns' names
// and remembered, where the count itself, reading more of the row, is made again for each row.
// The test that comes first, EXISTS { patterns WHERE narrow }, where `where` reads something else
// of the row, something narrows the patterns, and nothing in `where` or the patterns' maps may
// fail or changes from call to call. Nothing otherwise.
std::optional<Predicate> own_part_test(const std::vector<Pattern>& patterns, const std::optional<Predicate>& where);

// CASE WHEN test THEN count ELSE 0 END, or `count` where there is no test.
Expression guarded_count(Expression count, std::optional<Predicate> test);

}  // namespace tovlex::cypher
