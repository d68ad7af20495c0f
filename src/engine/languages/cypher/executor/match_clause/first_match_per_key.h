// The first match of a pattern for each distinct binding of some of its node variables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/util/function_ref.h"

namespace tovlex::cypher {

// A part of the WHERE judged on the walk's partial matches that reach element `at` (it reads
// nothing bound after it), and what it reads.
struct WalkCheck {
  std::size_t at = 0;
  NameSet reads;
};

// Walks the linear pattern `elements` (or a chain, each hop from its place in `sources`) depth first, meeting its matches in the order
// PatternMatcher::find_matches gives them, but only those whose bindings of the node variables
// `keys` differ from the bindings of every match `accept` kept before: once a match is kept,
// the rest of the walk below the place that binds the last of the keys is skipped. `accept`
// answers whether it keeps the match, given with its keys' nodes (in the order of `keys`; a
// WHERE may turn it down, and the walk then goes on). The
// kept matches are thus the first match of each distinct binding of the keys, in the order of
// their first matches in the whole answer. `check(match, k)` judges the partial matches that
// reach `checks[k].at`: the walk goes on only below those it keeps. `late_reads` names what a
// WHERE judged by `accept` on the whole matches reads.
// `steps` counts the hops the walk took. Returns the message that
// stopped the walk (deadline, cancel, a node-scan failure), or none.
std::optional<std::string> walk_first_match_per_key(
    const PatternMatcher& m, const std::vector<PatternElement>& elements,
    const std::vector<std::string>& keys,
    FunctionRef<bool(const PatternMatch&, const std::vector<std::uint32_t>&)> accept,
    std::uint64_t& steps, const std::vector<WalkCheck>& checks = {},
    std::optional<FunctionRef<bool(const PatternMatch&, std::size_t)>> check = std::nullopt,
    const std::vector<std::size_t>* sources = nullptr, const NameSet* late_reads = nullptr);

class CypherExecutor;

// Whether the match may keep only the first match per binding of its first-match keys: every
// match becomes a row unless a WHERE that cannot fail turns it down, so the rows left out are
// only the repeats that the projection after it drops. Under a work budget the count of
// matches would change, and limits have roads of their own.
bool first_match_walk_applies(const CypherExecutor& exec, const MatchClause& clause,
                              std::optional<std::uint64_t> limit,
                              std::optional<std::uint64_t> limit_hint, const Predicate* where,
                              bool paths_bound);

// The rows of the first match per binding of `keys` of `elements` (the clause's one pattern,
// or its patterns as one chain, `chain` giving where each hop leaves from) that pass `where`;
// without `with_fixed_path` a row carries none of the match's hidden paths (bind_match_into_row).
std::vector<ResultRow> first_match_rows(CypherExecutor& exec, const PatternMatcher& m,
                                        const std::vector<PatternElement>& elements,
                                        const std::vector<std::string>& keys, const Predicate* where,
                                        bool with_fixed_path, const std::vector<std::size_t>* chain);

}  // namespace tovlex::cypher
