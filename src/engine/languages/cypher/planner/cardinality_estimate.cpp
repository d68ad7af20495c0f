/*
 * Estimates row counts for the planner from the graph's counts, indexes and samples, without
 * keeping state of its own. Node estimates build on one another: the base estimate covers a
 * pattern's labels and property map, a start cost replaces it by 1 for a bound variable, a further
 * step discounts WHERE conditions, and the comparison of two starts rests on that result. The
 * MATCH clause estimate is a separate path that adds up relationship counts and uses node patterns
 * only for their id anchors and types.
 */
#include "engine/languages/cypher/planner/cardinality_estimate.h"

#include <algorithm>
#include <set>
#include <vector>

#include "engine/languages/cypher/ast/conjuncts.h"

namespace tovlex::cypher {
namespace {

using M = PropertyMatcher;

// Without statistics an equality is taken to keep one row in this many.
constexpr std::uint64_t kDefaultEqualityDistinct = 100;
// A range or string filter, and an IN list over a property without statistics, keep a tenth.
constexpr std::uint64_t kFilterDivisor = 10;

// Covers equalities whose value the plan may not know, such as a parameter. They can be estimated
// from distinct counts, but only M::Equals holds a value that an index can be asked for.
bool is_equality_matcher(const PropertyMatcher& m) {
  return m.as<M::Equals>() != nullptr || m.as<M::EqualsParam>() != nullptr ||
         m.as<M::EqualsVar>() != nullptr || m.as<M::EqualsNodeProp>() != nullptr ||
         m.as<M::EqualsExpr>() != nullptr;
}

// Rounds up without forming a + b - 1, which could wrap near kUnknownRows. 101 rows over 10 give
// 11, and 0 gives 0; b must not be 0.
std::uint64_t ceil_div_rows(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

using IdBound = PlanningGraphView::IdBound;

std::optional<IdBound> number_bound(const Value& v, bool inclusive) {
  if (v.is_int64()) return IdBound{static_cast<double>(v.as_int64()), inclusive};
  if (v.is_float64()) return IdBound{v.as_float64(), inclusive};
  return std::nullopt;
}

// The nodes of the type whose id a range matcher keeps, as the id index tells; none for any
// other matcher, a bound that is no number, or a graph that does not tell.
std::optional<std::uint64_t> ids_in_range(const PropertyMatcher& m, const std::string& type,
                                          const PlanningGraphView& graph) {
  // A one-sided matcher leaves the other bound empty, which stands for an open side.
  std::optional<IdBound> lower;
  std::optional<IdBound> upper;
  if (const auto* r = m.as<M::GreaterThan>()) {
    lower = number_bound(r->value, false);
    // A failed conversion must leave here: passed on as an empty bound, a text limit would read as
    // no limit at all.
    if (!lower) return std::nullopt;
  } else if (const auto* r = m.as<M::GreaterOrEqual>()) {
    lower = number_bound(r->value, true);
    if (!lower) return std::nullopt;
  } else if (const auto* r = m.as<M::LessThan>()) {
    upper = number_bound(r->value, false);
    if (!upper) return std::nullopt;
  } else if (const auto* r = m.as<M::LessOrEqual>()) {
    upper = number_bound(r->value, true);
    if (!upper) return std::nullopt;
  } else if (const auto* r = m.as<M::Range>()) {
    lower = number_bound(r->lower, r->lower_inclusive);
    upper = number_bound(r->upper, r->upper_inclusive);
    if (!lower || !upper) return std::nullopt;
  } else {
    return std::nullopt;
  }
  if (graph.type_has_subtypes(type)) return std::nullopt;
  return graph.nodes_with_id_between(type, lower, upper);
}

// The values of an IN list, each once (NaN counts once too: Value equality holds it equal).
std::vector<const Value*> distinct_list_values(const MembershipSet& values) {
  // The pointers refer into the matcher's own list and live no longer than it does. Each value is
  // compared with those already kept, so the time grows with the square of the list; [1, 1, 2]
  // gives two entries.
  std::vector<const Value*> out;
  for (const Value& v : values.values()) {
    const bool seen =
        std::any_of(out.begin(), out.end(), [&](const Value* o) { return *o == v; });
    if (!seen) out.push_back(&v);
  }
  return out;
}

bool in_list_is_empty(const PropertyMatcher& m) {
  const auto* in = m.as<M::In>();
  return in != nullptr && in->values.values().empty();
}

// The nodes of the node's primary type that a range, an IN list or a prefix test keeps, as a
// sample of them tells; none for the id (its index answers ranges) and where the graph does not
// tell.
std::optional<std::uint64_t> sampled_share(const NodePattern& node, const std::string& key,
                                           const PropertyMatcher& m, const PlanningGraphView& graph) {
  if (!node.node_type || key == "id" || graph.type_has_subtypes(*node.node_type)) return std::nullopt;
  return graph.nodes_kept_by(*node.node_type, key, m);
}

}  // namespace

// Tries the most exact source first: the id, then a property index, and only then fractions of the
// label's node count multiplied together. A result of 0 comes only from IN lists, when the list is
// empty or a lookup finds no node; the other paths give at least 1.
std::uint64_t estimate_node_cardinality(const NodePattern& node, const PlanningGraphView& graph) {
  // The property map plays no part for alternative labels: 30 and 12 nodes give 42 whatever the
  // conditions are.
  if (node.alt_labels) {
    std::uint64_t sum = 0;
    for (const std::string& label : *node.alt_labels) {
      sum = saturating_add_rows(sum, graph.nodes_in_type(label));
    }
    return std::max<std::uint64_t>(sum, 1);
  }
  std::uint64_t base = 0;
  // Nodes that carry the label as a secondary one. The lookups by type are not taken to cover
  // them, so they are added to every index answer below; an untyped node leaves this at 0.
  std::uint64_t surplus = 0;
  if (!node.node_type) {
    base = graph.total_node_count();
  } else {
    surplus = graph.nodes_with_secondary_label(*node.node_type);
    base = saturating_add_rows(graph.nodes_in_type(*node.node_type), surplus);
  }
  if (!node.properties || node.properties->empty()) {
    // With neither a type nor a condition the node count is set aside for "no bound known", so
    // such a node never looks cheaper than another start.
    return node.node_type ? std::max<std::uint64_t>(base, 1) : kUnknownRows;
  }
  const PropertyMatcherMap& props = *node.properties;

  // An id pins the node: the id index answers exactly.
  if (auto it = props.find("id"); it != props.end()) {
    const PropertyMatcher& m = it->second;
    if (is_equality_matcher(m)) return saturating_add_rows(surplus, 1);
    if (const auto* in = m.as<M::In>()) {
      if (in->values.values().empty()) return 0;
      const std::vector<const Value*> ids = distinct_list_values(in->values);
      // The id lookup needs a type, so without one each distinct listed id is taken to match one
      // node.
      if (!node.node_type) return ids.size();
      // Collecting node numbers in a set counts a node once even when several listed values reach
      // it.
      std::set<std::uint32_t> found;
      for (const Value* id : ids) {
        for (std::uint32_t n : graph.nodes_with_id(*node.node_type, *id)) found.insert(n);
      }
      return saturating_add_rows(surplus, found.size());
    }
  }

  if (node.node_type) {
    const std::string& type = *node.node_type;
    // The first property in map order that an index answers settles the estimate, and conditions
    // on other properties do not narrow it further.
    for (const auto& [key, m] : props) {
      if (const auto* eq = m.as<M::Equals>()) {
        if (auto nodes = graph.indexed_lookup(type, key, eq->value)) {
          return std::max<std::uint64_t>(saturating_add_rows(surplus, nodes->size()), 1);
        }
      } else if (const auto* in = m.as<M::In>()) {
        if (in->values.values().empty()) return 0;
        if (!graph.indexed_property(type, key)) continue;
        std::set<std::uint32_t> found;
        bool answered = true;
        for (const Value& v : in->values.values()) {
          auto nodes = graph.indexed_lookup(type, key, v);
          if (!nodes) {
            // One value the index cannot answer would leave the set too small, so the partial
            // result is dropped and the general estimate below takes over.
            answered = false;
            break;
          }
          found.insert(nodes->begin(), nodes->end());
        }
        if (answered) return saturating_add_rows(surplus, found.size());
      }
    }
  }

  std::uint64_t estimate = base;
  // The least an IN list without a sample may leave, measured on all nodes of the label: 25 for a
  // base of 250.
  const std::uint64_t in_floor = ceil_div_rows(base, kFilterDivisor);
  for (const auto& [key, m] : props) {
    if (in_list_is_empty(m)) return 0;
    // The nodes of the type a condition keeps, where the graph can tell: a sample of them for
    // ranges, IN lists and prefixes on any property, the id index for a range on the id.
    std::optional<std::uint64_t> kept = sampled_share(node, key, m, graph);
    if (!kept && key == "id" && node.node_type && !is_equality_matcher(m) && m.as<M::In>() == nullptr)
      kept = ids_in_range(m, *node.node_type, graph);
    if (kept) {
      // The nodes of other types that carry the label as a secondary one keep a tenth.
      const std::uint64_t with_label =
          saturating_add_rows(*kept, ceil_div_rows(surplus, kFilterDivisor));
      const std::uint64_t product = saturating_mul_rows(estimate, with_label);
      // Treats the conditions as independent by scaling with with_label / base. With 900 nodes of
      // the type and 100 secondary ones, a sample keeping 90 gives 90 + 10 = 100 of 1000; a second
      // condition keeping 500 of 1000 then leaves 50. Where the product saturates or base is 0 no
      // ratio can be formed, and the smaller count is taken.
      estimate = product == kUnknownRows || base == 0 ? std::min(estimate, with_label)
                                                      : ceil_div_rows(product, base);
    } else if (is_equality_matcher(m)) {
      std::uint64_t divisor = kDefaultEqualityDistinct;
      if (node.node_type) {
        if (auto distinct = graph.distinct_values(*node.node_type, key)) {
          // A distinct count of 0 is raised to 1 so that the division stays defined.
          divisor = std::max<std::uint64_t>(*distinct, 1);
        }
      }
      // 1000 rows over 40 distinct values leave 25, or 10 with the default divisor. This rounds
      // down and may reach 0 until the final floor.
      estimate /= divisor;
    } else if (const auto* in = m.as<M::In>()) {
      const std::uint64_t listed = distinct_list_values(in->values).size();
      std::optional<std::uint64_t> distinct;
      if (node.node_type) distinct = graph.distinct_values(*node.node_type, key);
      if (!distinct) {
        estimate /= kFilterDivisor;
      } else {
        // A list cannot match more values than the property has. Three listed of 12 distinct keep
        // 1000 * 3 / 12 = 250 rows, while 20 listed of 12 keep them all.
        const std::uint64_t kept = std::min(*distinct, listed);
        const std::uint64_t d = std::max<std::uint64_t>(*distinct, 1);
        const std::uint64_t product = saturating_mul_rows(estimate, kept);
        estimate = product == kUnknownRows ? kUnknownRows : ceil_div_rows(product, d);
      }
      estimate = std::max({estimate, in_floor, std::uint64_t{1}});
    } else {
      estimate /= kFilterDivisor;
    }
  }
  return std::max<std::uint64_t>(estimate, 1);
}

std::uint64_t estimate_start_cost(const NodePattern& node, const PlanningGraphView& graph,
                                  const NameSet& bound) {
  // Each incoming row already holds the node, so starting there scans nothing.
  if (node.variable && !bound.empty() && bound.contains(*node.variable)) return 1;
  return estimate_node_cardinality(node, graph);
}

// Splits `where` at its ANDs and discounts once per fitting conjunct: 5000 rows under two such
// conditions become 50.
std::uint64_t estimate_start_cost_under(const NodePattern& node, const PlanningGraphView& graph,
                                        const NameSet& bound, const Predicate* where) {
  std::uint64_t rows = estimate_start_cost(node, graph, bound);
  if (where == nullptr || !node.variable || bound.contains(*node.variable)) return rows;
  std::vector<const Predicate*> conjuncts;
  append_conjuncts(*where, conjuncts);
  for (const Predicate* c : conjuncts) {
    NameSet reads;
    collect_predicate_variables(*c, reads);
    // A condition that also reads another variable cannot narrow this start by itself. Unknown
    // rows stay unknown, since a tenth of the maximum would pass for a real count.
    if (reads.size() == 1 && reads.contains(*node.variable) && rows != kUnknownRows) {
      rows = std::max<std::uint64_t>(rows / kFilterDivisor, 1);
    }
  }
  return rows;
}

bool start_no_dearer(const NodePattern& to, const NodePattern& from, const PlanningGraphView& graph,
                     const NameSet& bound, const Predicate* where) {
  // Ties pass, including two unknown estimates, so a caller may turn a walk round between equally
  // wide starts.
  return estimate_start_cost_under(to, graph, bound, where) <= estimate_start_cost_under(from, graph, bound, where);
}

bool node_pattern_is_index_anchored(const NodePattern& node, const PlanningGraphView& graph,
                                    const NameSet& bound) {
  if (node.variable && bound.contains(*node.variable)) return true;
  if (!node.properties) return false;
  for (const auto& [key, m] : *node.properties) {
    // IN lists and ranges do not anchor a node, even on an indexed property.
    if (!is_equality_matcher(m)) continue;
    if (key == "id") return true;
    if (node.node_type && graph.indexed_property(*node.node_type, key)) return true;
  }
  return false;
}

bool node_has_id_anchor(const NodePattern& node) {
  if (!node.properties) return false;
  auto it = node.properties->find("id");
  // Narrower than is_equality_matcher: an id compared with a variable, another node's property or
  // an expression does not count, as its value depends on more than the statement's literals and
  // parameters.
  return it != node.properties->end() &&
         (it->second.as<M::Equals>() != nullptr || it->second.as<M::EqualsParam>() != nullptr);
}

bool pattern_is_id_anchored(const Pattern& pattern) {
  if (pattern.elements.empty()) return false;
  const NodePattern* first = pattern.elements.front().node();
  const NodePattern* last = pattern.elements.back().node();
  return (first != nullptr && node_has_id_anchor(*first)) ||
         (last != nullptr && node_has_id_anchor(*last));
}

// Adds the counts of all hops instead of multiplying them: hops over types with 300 and 50
// relationships give 350. One pattern or type that cannot be estimated gives up the whole clause,
// so a partial sum is never returned.
std::optional<std::uint64_t> estimate_match_clause_rows(const MatchClause& match,
                                                        const RelationshipCounts& counts,
                                                        const ConnectivityCounts* connectivity) {
  std::uint64_t total = 0;
  for (const Pattern& pattern : match.patterns) {
    if (pattern.elements.size() < 3 || !pattern_is_id_anchored(pattern)) return std::nullopt;
    const auto& elements = pattern.elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const EdgePattern* edge = elements[i].edge();
      if (edge == nullptr) continue;
      std::vector<std::string> types;
      if (edge->connection_types && !edge->connection_types->empty()) {
        for (const std::string& t : *edge->connection_types) {
          // A type named twice in one relationship is counted once.
          if (std::find(types.begin(), types.end(), t) == types.end()) types.push_back(t);
        }
      } else if (edge->connection_types) {
        continue;  // an empty list names nothing to count
      } else if (edge->connection_type) {
        types.push_back(*edge->connection_type);
      } else {
        return std::nullopt;
      }
      const NodePattern* before = i > 0 ? elements[i - 1].node() : nullptr;
      const NodePattern* after = i + 1 < elements.size() ? elements[i + 1].node() : nullptr;
      const bool typed_ends = before != nullptr && after != nullptr && before->node_type &&
                              after->node_type;
      for (const std::string& t : types) {
        std::uint64_t rows = 0;
        if (connectivity != nullptr && !connectivity->empty() && typed_ends) {
          auto count_of = [&](const std::string& s, const std::string& e) -> std::uint64_t {
            auto it = connectivity->find({s, t, e});
            return it == connectivity->end() ? 0 : it->second;
          };
          // Both orders of the end types are added because the edge's direction is not consulted:
          // 40 one way and 5 the other give 45.
          rows = saturating_add_rows(count_of(*before->node_type, *after->node_type),
                                     count_of(*after->node_type, *before->node_type));
        }
        // Zero means that connectivity was not given, an end has no type, or the pair is not
        // recorded. The type's total count then stands in, and a type without a count ends the
        // estimate.
        if (rows == 0) {
          auto it = counts.find(t);
          if (it == counts.end()) return std::nullopt;
          rows = it->second;
        }
        total = saturating_add_rows(total, rows);
      }
    }
  }
  return total;
}

}  // namespace tovlex::cypher
