#include "engine/languages/cypher/planner/match_name_counts.h"

#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {
namespace {

const std::optional<std::string>& variable_of(const PatternElement& e) {
  if (const NodePattern* n = e.node()) return n->variable;
  return e.edge()->variable;
}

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

}  // namespace tovlex::cypher
