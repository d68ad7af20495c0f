// Rows an early check keeps only because the WHERE may still raise an error on them: the check
// is false or null on the row, so the WHERE never holds on any row made from it, yet a conjunct
// the WHERE evaluates on those rows may fail. Whether one does depends only on the check's value
// and on the bindings of what the later patterns and the other conjuncts read; a second row that
// binds those alike is made into rows that fail exactly where the first one's did, so once the
// first has gone on (and raised nothing, or the statement would have stopped) the second is
// dropped at once instead of being extended by every later pattern.
#include <set>

#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/early_checks.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/util/error.h"

namespace tovlex::cypher {

namespace {

// The relationship types an element may match; none where any type may be matched.
std::optional<std::vector<std::string>> doomed_edge_types(const EdgePattern& e) {
  if (!e.type_params.empty()) return std::nullopt;
  if (e.connection_types) return *e.connection_types;
  if (e.connection_type) return std::vector<std::string>{*e.connection_type};
  return std::nullopt;
}

}  // namespace

void plan_doomed_keys(const MatchClause& clause, const std::vector<std::vector<const EarlyCheck*>>& at,
                      std::vector<std::optional<std::vector<std::string>>>& out) {
  out.assign(at.size(), std::nullopt);
  if (!clause.path_assignments.empty()) return;
  for (std::size_t p = 0; p < at.size(); ++p) {
    if (at[p].size() != 1 || !at[p].front()->others_read) continue;
    // The rows of one kept row's later patterns must not depend on the relationships it uses,
    // nor on what the later patterns' own conditions read.
    std::set<std::string> before_types;
    std::set<std::string> after_types;
    std::set<std::string> names(at[p].front()->others_read->begin(), at[p].front()->others_read->end());
    bool usable = true;
    for (std::size_t q = 0; q < clause.patterns.size() && usable; ++q) {
      for (const PatternElement& e : clause.patterns[q].elements) {
        if (const EdgePattern* r = e.edge()) {
          const auto types = doomed_edge_types(*r);
          if (!types) {
            usable = false;
            break;
          }
          (q <= p ? before_types : after_types).insert(types->begin(), types->end());
          if (q > p) {
            if (r->properties || r->edge_filter) usable = false;
            if (r->variable) names.insert(*r->variable);
          }
        } else if (q > p) {
          const NodePattern* n = e.node();
          if (n->properties || !n->label_params.empty()) usable = false;
          if (n->variable) names.insert(*n->variable);
        }
      }
    }
    for (const std::string& t : after_types) usable = usable && !before_types.contains(t);
    if (usable) out[p] = std::vector<std::string>(names.begin(), names.end());
  }
}

bool EarlyCheckPlan::repeats_doomed_row(const CypherExecutor& exec, std::size_t p, const ResultRow& row) const {
  if (p >= doomed_key_names_.size() || !doomed_key_names_[p]) return false;
  std::vector<const Predicate*> pieces;
  append_conjuncts(at_[p].front()->predicate, pieces);
  // The values of the check's conjuncts up to the first false one, where AND stops.
  std::string key;
  bool holds = true;
  for (const Predicate* piece : pieces) {
    Truth truth;
    try {
      truth = exec.evaluate_predicate(*piece, row);
    } catch (const EngineError& e) {
      if (is_limit_error(e)) throw;
      return false;
    }
    if (truth == Truth(true)) {
      key.push_back('t');
      continue;
    }
    holds = false;
    key.push_back(truth.has_value() ? 'f' : 'n');
    if (truth.has_value()) break;
  }
  if (holds) return false;
  key.push_back('|');
  for (const std::string& name : *doomed_key_names_[p]) {
    if (const auto node = row.node_binding(name)) {
      key += 'n';
      key += std::to_string(*node);
    } else if (const EdgeBinding* edge = row.edge_binding(name)) {
      if (edge->stamp) return false;
      key += 'e';
      key += std::to_string(edge->edge);
      key += ',';
      key += std::to_string(edge->source);
      key += ',';
      key += std::to_string(edge->target);
    } else if (row.has_path_binding(name) || row.projected_value(name) != nullptr) {
      return false;
    } else {
      key += 'u';
    }
    key += ';';
  }
  return !doomed_seen_[p].insert(std::move(key)).second;
}

}  // namespace tovlex::cypher
