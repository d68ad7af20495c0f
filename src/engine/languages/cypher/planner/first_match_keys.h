// A first MATCH whose rows only feed a DISTINCT projection of some of its nodes keeps one
// match per distinct binding of them.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/planner/optimizer_passes.h"

namespace tovlex::cypher {

// The patterns of one MATCH walked as one chain: the first pattern, then each later one from
// the node of the chain it starts at (its hops follow on in the chain, `sources` saying where
// each hop leaves from). A later pattern that is just a node of the chain adds nothing but its
// labels and properties, which go to that node. Taken where each later pattern starts at a
// node the chain binds, and that node's labels and properties are written on one side only
// (or alike on both), and where no later pattern's map reads a variable (the patterns before
// bind it per row). The clause's matches are then the chain's, in the same order: each match
// of the patterns before is extended in turn, and one match never repeats a relationship
// across its patterns either.
struct FirstMatchChain {
  std::vector<PatternElement> elements;
  // For the node at element i, the element of the node its next hop leaves from (i itself but
  // where a later pattern begins).
  std::vector<std::size_t> sources;
};
std::optional<FirstMatchChain> first_match_chain(const std::vector<Pattern>& patterns);

// MATCH <one pattern, or patterns making one chain> [WHERE ...] WITH DISTINCT a, b, ... where
// a, b, ... are node variables of the pattern: the WITH keeps the first row of each distinct (a, b, ...), and the rows after it
// see nothing else. The MATCH gets these variables as its first-match keys: its walk stops at
// the first match (that passes the WHERE) of each binding of them, and the rest of the walk
// below the last of them is skipped. The rows the WITH keeps, and their order, stay as they
// were; the WITH still folds what is left. A grouping WITH of such variables whose aggregates
// nothing after it reads is the same projection (one row per key, in the order of their first
// rows) and becomes it. Taken only where the walk may stop early: hops beyond the last key, or
// two keys at the last two nodes. Only under a WHERE that cannot fail.
// Likewise OPTIONAL MATCH <one pattern ending at a node v it binds> WITH DISTINCT v: a match
// reaching a node an earlier row reached makes no row, and a row gets its null row only where
// the pattern has no match at all.
void keep_first_match_per_key(CypherQuery& q, const PassContext& ctx);

}  // namespace tovlex::cypher
