/*
 * Tells whether part of an expression may be remembered per node, in three steps that share no
 * state. Two mutually recursive walks look for calls that rule remembering out, part_names lists
 * the names the part mentions, and sole_node_of holds one row against that list. The list has to
 * stay unchanged between the last two steps, since a position in it is part of the result.
 */
#include "engine/languages/cypher/executor/expression/steady_parts.h"

#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/planner_names.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"

namespace tovlex::cypher {

bool predicate_differs_between_calls(const Predicate& p) {
  bool found = false;
  // Once found is set, the remaining children are still visited, but the short circuit keeps the
  // walk from descending into them.
  for_each_predicate_child(
      p, [&](const Expression& x) { found = found || differs_between_calls(x); },
      [&](const Predicate& x) { found = found || predicate_differs_between_calls(x); },
      [&](const std::vector<Pattern>& x) {
        found = found || any_pattern_property_expression(
                             x, [](const Expression& v) { return differs_between_calls(v); });
      });
  return found;
}

bool differs_between_calls(const Expression& e) {
  if (const auto* f = e.as<Expression::FunctionCall>();
      f != nullptr && (is_volatile_call(*f) || normalised_function_name(f->name) == "range")) {
    return true;
  }
  bool found = false;
  for_each_expression_child(
      e, [&](const Expression& x) { found = found || differs_between_calls(x); },
      [&](const Predicate& x) { found = found || predicate_differs_between_calls(x); },
      [&](const std::vector<Pattern>& x) {
        // Patterns carry expressions only in their property maps, so `{k: range(1, 3)}` inside a
        // subquery is caught here.
        found = found || any_pattern_property_expression(
                             x, [](const Expression& v) { return differs_between_calls(v); });
      });
  return found;
}

std::vector<std::string> part_names(const Expression& e) {
  NameSet names;
  collect_expression_variables(e, names);
  return {names.begin(), names.end()};
}

std::vector<std::string> part_names(const Predicate& p) {
  NameSet names;
  collect_predicate_variables(p, names);
  return {names.begin(), names.end()};
}

// With names {"m", "n"}, a row binding only node n = 7 gives which = 1 and node = 7. Both outputs
// are written before the later checks, so they mean something only when the result is true.
bool sole_node_of(const ResultRow& row, const std::vector<std::string>& names, std::size_t& which,
                  std::uint32_t& node) noexcept {
  // Names are a few bytes: compared by a byte loop, not a memcmp call.
  auto find = [&](const std::string& bound) -> std::size_t {
    const std::size_t n = bound.size();
    const char* y = bound.data();
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (names[k].size() != n) continue;
      const char* x = names[k].data();
      std::size_t i = 0;
      while (i < n && x[i] == y[i]) ++i;
      if (i == n) return k;
    }
    return std::string::npos;
  };
  bool found = false;
  for (const auto& entry : row.nodes) {
    const std::size_t k = find(entry.name);
    if (k == std::string::npos) continue;
    if (found) return false;
    found = true;
    which = k;
    node = entry.value;
  }
  if (!found) return false;
  // A name also bound as an edge, path or projected value would let the answer depend on more than
  // the node.
  for (const auto& entry : row.edges) {
    if (find(entry.name) != std::string::npos) return false;
  }
  for (const auto& entry : row.paths) {
    if (find(entry.name) != std::string::npos) return false;
  }
  for (const auto& entry : row.projected) {
    if (find(entry.name) != std::string::npos) return false;
  }
  return true;
}

}  // namespace tovlex::cypher
