/*
 * Works out, once per seed key, which matches of a clause's single pattern pass its WHERE, and
 * serves that list to later rows with the same key. The constructor settles whether the memo may
 * run; each call then checks the row, looks up its key and, on a miss, joins the pattern and
 * judges the matches in a scratch row. A null result leaves the row to the caller, whereas an
 * empty list is an answer: nothing passed.
 */
#include "engine/languages/cypher/executor/match_clause/passing_matches.h"

#include <algorithm>
#include <string>
#include <utility>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

bool judged_by_pattern_alone(const Predicate& where, const Pattern& pattern) {
  if (predicate_calls_volatile(where) || predicate_walks_patterns(where)) return false;
  NameSet reads;
  collect_predicate_variables(where, reads);
  NameSet own;
  collect_pattern_variables({pattern}, own);
  return std::all_of(reads.begin(), reads.end(), [&](const std::string& v) { return own.contains(v); });
}

PassingMatches::PassingMatches(const MatchClause& clause, const Predicate* where, bool on)
    : clause_(clause),
      where_(where),
      on_(on && where != nullptr && clause.patterns.size() == 1 && clause.path_assignments.empty() &&
          judged_by_pattern_alone(*where, clause.patterns[0])) {}

const std::vector<PatternMatch>* PassingMatches::of(CypherExecutor& exec, const ResultRow& incoming,
                                                    JoinMatchCache& cache, JoinStep step, bool several) {
  constexpr std::uint64_t kMaxStored = std::uint64_t{1} << 21;
  constexpr std::uint64_t kProbe = 4096;
  if (!on_) return nullptr;
  const std::vector<PatternElement>& elements = clause_.patterns[0].elements;
  if (!cache.applies(exec, clause_, elements)) {
    on_ = false;
    return nullptr;
  }
  // A pattern variable the row holds as a value other than a node (null after an earlier
  // OPTIONAL MATCH) is not in the key.
  for (const PatternElement& e : elements) {
    const NodePattern* n = e.node();
    if (n == nullptr || !n->variable || incoming.node_binding(*n->variable)) continue;
    const Value* v = incoming.projected_value(*n->variable);
    if (v != nullptr && !v->is_node() && !v->is_node_ref()) return nullptr;
  }
  // A row without a key is only passed over; the memo stays on for later rows.
  std::optional<std::vector<std::uint32_t>> key = cache.key_of(incoming, clause_, false);
  if (!key) return nullptr;
  // From look-up 4096 on, 255 hits give 255 * 16 = 4080, too few, and the memo ends; 256 would
  // keep it.
  if (++lookups_ >= kProbe && hits_ * 16 < lookups_) {
    on_ = false;
    passing_.clear();
    return nullptr;
  }
  if (auto it = passing_.find(*key); it != passing_.end()) {
    ++hits_;
    return &it->second;
  }
  std::vector<PatternMatch> kept;
  // A limit could end the join early, and the shortened list would then be served to every later
  // row with this key.
  step.limit = std::nullopt;
  step.cache = &cache;
  step.used_lists_needed = false;
  join_pattern_matches(exec, clause_, elements, incoming, {}, several, step,
                       [&](const PatternMatch& match, std::vector<std::uint32_t>,
                           const std::vector<PatternElement>& matched) {
                         reset_scratch_row(scratch_, incoming);
                         bind_match_into_row(exec, scratch_, match, matched, false);
                         if (exec.evaluate_predicate(*where_, scratch_) == Truth(true)) {
                           kept.push_back(match);
                         }
                         return true;
                       });
  // An oversized list waits in unkept_ until the next one replaces it; stored_ is unchanged, so
  // smaller lists can still be kept.
  if (stored_ + kept.size() > kMaxStored) {
    unkept_ = std::move(kept);
    return &unkept_;
  }
  stored_ += kept.size();
  // Use the pointer before the next call: a later insertion may rehash the flat map and move its
  // lists.
  return &passing_.try_emplace(std::move(*key), std::move(kept)).first->second;
}

}  // namespace tovlex::cypher
