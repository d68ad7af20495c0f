/*
 * Tallies variable names over pattern elements and gathers relationship types, so questions about
 * the rest of a match are answered by lookup. Adding and removing an element collect its names the
 * same way, so the tallies stay right only if an element is removed in the state in which it was
 * counted. Type sets use an empty optional for "any type", which the overlap test treats as
 * meeting everything.
 */
#include "engine/languages/cypher/planner/match_name_counts.h"

#include <algorithm>

#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

const std::optional<std::string>& variable_of(const PatternElement& e) {
  if (const NodePattern* n = e.node()) return n->variable;
  return e.edge()->variable;
}

// Erasing at zero is what lets binds() test for the key alone; a name with no count is ignored.
void take_one(std::unordered_map<std::string, std::size_t>& counts, const std::string& name) {
  const auto it = counts.find(name);
  if (it == counts.end()) return;
  if (--it->second == 0) counts.erase(it);
}

}  // namespace

MatchNameCounts::MatchNameCounts(const std::vector<Pattern>& patterns) {
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) add(e);
  }
}

void MatchNameCounts::add(const PatternElement& e) {
  // Gathered per element first, so a name adds one per element to mentions_, however often the
  // element reads it.
  NameSet names;
  collect_pattern_element_variables(e, names);
  for (const std::string& name : names) ++mentions_[name];
  if (const auto& v = variable_of(e)) ++variables_[*v];
}

void MatchNameCounts::remove(const PatternElement& e) {
  NameSet names;
  collect_pattern_element_variables(e, names);
  for (const std::string& name : names) take_one(mentions_, name);
  if (const auto& v = variable_of(e)) take_one(variables_, *v);
}

void MatchNameCounts::add_variable(const std::string& name) {
  ++mentions_[name];
  ++variables_[name];
}

std::size_t MatchNameCounts::mentions(const std::string& name) const {
  const auto it = mentions_.find(name);
  return it == mentions_.end() ? 0 : it->second;
}

bool MatchNameCounts::binds(const std::string& name) const { return variables_.contains(name); }

std::optional<std::set<std::string>> edge_types(const EdgePattern& e) {
  // Type parameters win over listed types: the edge then counts as having any type.
  if (!e.type_params.empty()) return std::nullopt;
  if (e.connection_types) return std::set<std::string>(e.connection_types->begin(), e.connection_types->end());
  if (e.connection_type) return std::set<std::string>{*e.connection_type};
  return std::nullopt;
}

void TypesTaken::add(const std::vector<PatternElement>& elements) {
  for (const PatternElement& e : elements) {
    const EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    any_ = true;
    if (std::optional<std::set<std::string>> types = edge_types(*r)) {
      types_.insert(types->begin(), types->end());
    } else {
      untyped_ = true;
    }
  }
}

bool TypesTaken::may_meet(const std::vector<std::optional<std::set<std::string>>>& types) const {
  // With no edge taken the answer is false, even for an edge of any type.
  if (!any_ || types.empty()) return false;
  if (untyped_) return true;
  return std::any_of(types.begin(), types.end(), [&](const std::optional<std::set<std::string>>& x) {
    // With A and B taken, {B, C} meets and {C} does not.
    return !x || std::any_of(x->begin(), x->end(), [&](const std::string& t) { return types_.contains(t); });
  });
}

}  // namespace tovlex::cypher
