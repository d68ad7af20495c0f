#include "engine/languages/cypher/planner/count_only_parts.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/languages/cypher/ast/aggregate_names.h"
#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/counted_apart.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/match_name_counts.h"
#include "engine/languages/cypher/planner/pass_functions.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/weighed_projection.h"
#include "engine/languages/cypher/planner/with_row_weights.h"
#include "engine/util/error.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {
namespace {

using E = Expression;
using P = Predicate;

// The relationships per node, of the hop a part walks, from which a subquery for each node costs
// less than walking them as rows of the match.
constexpr double kManyMatchesPerNode = 8.0;

// The rows per node where a counted part meets the rest from which a count for each node, of a
// walk the rows would otherwise take, spares more than it costs.
constexpr double kRepeatsThatPay = 2.0;

// ---- pattern parts -------------------------------------------------------------------------------

// A part taken out of a match: counted, or tested for a match, per row.
struct Part {
  std::vector<Pattern> patterns;
  std::optional<Predicate> where;
  // Relationships of the part that a match may not share with the row's.
  std::vector<ToldApart> apart;
  bool optional = false;
  // What the part binds of its own, where known (a whole clause): see split_row_side.
  NameSet own;
};

void reverse_part_pattern(Pattern& p) {
  std::reverse(p.elements.begin(), p.elements.end());
  for (PatternElement& e : p.elements) {
    EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    if (r->direction == Direction::Outgoing) {
      r->direction = Direction::Incoming;
    } else if (r->direction == Direction::Incoming) {
      r->direction = Direction::Outgoing;
    }
  }
}

bool has_edge_filter(const Pattern& p) {
  return std::any_of(p.elements.begin(), p.elements.end(), [](const PatternElement& e) {
    return e.edge() != nullptr && e.edge()->edge_filter.has_value();
  });
}

bool node_is_bound(const PatternElement& e, const NameSet& bound) {
  const NodePattern* n = e.node();
  return n != nullptr && n->variable && bound.contains(*n->variable);
}

// Makes each pattern of the part start at a node the row binds: a subquery walks a pattern from
// its first node, and one that starts elsewhere scans every candidate for each row. False for a
// part that cannot be walked so, and for one that binds no node of its own (a test of what the
// row holds, which the match already answers best).
bool orient_part(Part& part, const NameSet& bound, bool reads_row) {
  bool own_node = false;
  for (Pattern& p : part.patterns) {
    const auto& els = p.elements;
    for (std::size_t i = 0; i < els.size(); i += 2) own_node = own_node || !node_is_bound(els[i], bound);
    if (node_is_bound(els.front(), bound)) continue;
    if (node_is_bound(els.back(), bound)) {
      if (has_edge_filter(p)) return false;
      reverse_part_pattern(p);
      continue;
    }
    // Each pattern of a subquery is matched from the row alone: only a lone pattern that reads
    // nothing of it may start anywhere (it is counted once).
    if (part.patterns.size() > 1 || reads_row) return false;
    for (std::size_t i = 0; i < els.size(); i += 2) {
      if (node_is_bound(els[i], bound)) return false;
    }
  }
  return own_node;
}

void conjuncts_of(const Predicate& p, std::vector<Predicate>& out) {
  if (const auto* a = p.as<P::And>()) {
    conjuncts_of(*a->left, out);
    conjuncts_of(*a->right, out);
    return;
  }
  out.push_back(p);
}

std::optional<Predicate> conjoin(std::vector<Predicate> items) {
  if (items.empty()) return std::nullopt;
  Predicate out = std::move(items.front());
  for (std::size_t i = 1; i < items.size(); ++i) {
    out = P(P::And{std::move(out), std::move(items[i])});
  }
  return out;
}

void add_edge_types(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to,
                    std::vector<std::optional<std::set<std::string>>>& out) {
  for (std::size_t i = from; i < to && i < elements.size(); ++i) {
    if (const EdgePattern* e = elements[i].edge()) out.push_back(edge_types(*e));
  }
}

bool types_may_meet(const std::vector<std::optional<std::set<std::string>>>& a,
                    const std::vector<std::optional<std::set<std::string>>>& b) {
  for (const auto& x : a) {
    for (const auto& y : b) {
      if (!x || !y) return true;
      for (const std::string& t : *x) {
        if (y->contains(t)) return true;
      }
    }
  }
  return false;
}

// What the elements [from, to) of a pattern name: their variables and the ones their property
// filters read.
void element_names(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to,
                   NameSet& out) {
  for (std::size_t i = from; i < to && i < elements.size(); ++i) collect_pattern_element_variables(elements[i], out);
}

const std::optional<std::string>& element_variable(const PatternElement& e) {
  if (const NodePattern* n = e.node()) return n->variable;
  return e.edge()->variable;
}

// Whether a pattern's map reads a name another pattern of the clause binds: its matches then
// depend on that pattern's row, so the two are never counted apart.
bool maps_read_another_pattern(const MatchClause& m) {
  for (std::size_t i = 0; i < m.patterns.size(); ++i) {
    NameSet reads;
    collect_pattern_map_reads(m.patterns[i].elements, reads);
    if (reads.empty()) continue;
    for (std::size_t j = 0; j < m.patterns.size(); ++j) {
      if (j == i) continue;
      NameSet bound;
      for (const PatternElement& e : m.patterns[j].elements) {
        if (const std::optional<std::string>& name = element_variable(e)) bound.insert(*name);
      }
      if (std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return bound.contains(n); })) {
        return true;
      }
    }
  }
  return false;
}

bool clause_takes_parts(const MatchClause& m) {
  return m.path_assignments.empty() && !m.limit_hint && !m.distinct_node_hint &&
         !m.distinct_limit_hint && m.node_anchors.empty() && !m.patterns.empty() &&
         !maps_read_another_pattern(m);
}

// A variable-length relationship of more than two hops: at the end of a match over rows that
// seldom repeat the node it starts from, counting its walks per binding costs about what
// enumerating them there does, and spares nothing after them.
bool long_walk(const PatternElement& e) {
  const EdgePattern* r = e.edge();
  return r != nullptr && r->var_length && r->var_length->max > 2;
}

// How the matches of the parts taken from one clause are read: counted, or only tested for one.
// A count of a long walk pays where the rows repeat the node it is walked from (`hops_before`
// the clause, with those of the clause the part leaves, come to two or more: a count answers
// once per node), or where more matching follows before the projection, which would be walked
// again for each walk; and for a head, whose rest would be.
// Rows returned one by one and sorted take only parts of several matches per row (`heavy_only`):
// a sort that keeps a few rows drops the others as they come, about as cheaply as a count of one
// hop's matches for each could.
struct Counting {
  bool counted = false;
  std::size_t hops_before = 0;
  bool matching_follows = false;
  bool heavy_only = false;

  bool long_walk_pays(std::size_t rest_hops) const {
    return !counted || matching_follows || hops_before + rest_hops >= 2;
  }
};

std::size_t hops_of(const std::vector<Pattern>& patterns) {
  std::size_t out = 0;
  for (const Pattern& p : patterns) out += p.elements.size() / 2;
  return out;
}

// Whether the elements [from, to) hold a variable-length relationship that may take several
// hops: its walks are many for one binding of its ends, as a chain of two hops or more.
bool has_walk_of_hops(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < elements.size(); ++i) {
    const EdgePattern* r = elements[i].edge();
    if (r != nullptr && r->var_length && r->var_length->max >= 2) return true;
  }
  return false;
}

// Whether the elements [from, to) have several matches for a binding of where they meet the rest:
// two hops or more, or a walk of several.
bool heavy_piece(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to) {
  return to - from >= 5 || has_walk_of_hops(elements, from, to);
}

bool has_long_walk(const std::vector<Pattern>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [](const Pattern& p) {
    return std::any_of(p.elements.begin(), p.elements.end(), long_walk);
  });
}

// Whether the pattern is walked against the way it was written: its relationships, numbered as
// written, come in falling order (the start chosen at its other end).
bool walked_against_writing(const Pattern& p) {
  std::uint64_t last = 0;
  std::size_t edges = 0;
  for (const PatternElement& e : p.elements) {
    const EdgePattern* r = e.edge();
    if (r == nullptr) continue;
    if (r->serial.value == 0 || (edges > 0 && r->serial.value >= last)) return false;
    last = r->serial.value;
    ++edges;
  }
  return edges >= 2;
}

// Whether the node is found from a value rather than walked to: an equality on one of its
// properties, which makes it the best start whatever else the match holds.
bool looked_up(const NodePattern& n, const PlanningGraphView& graph, const NameSet& bound) {
  if (node_pattern_is_index_anchored(n, graph, bound)) return true;
  if (!n.properties) return false;
  return std::any_of(n.properties->begin(), n.properties->end(), [](const auto& entry) {
    const auto& kind = entry.second.kind;
    return !std::holds_alternative<PropertyMatcher::StartsWith>(kind) &&
           !std::holds_alternative<PropertyMatcher::Contains>(kind) &&
           !std::holds_alternative<PropertyMatcher::EndsWith>(kind) &&
           !std::holds_alternative<PropertyMatcher::GreaterThan>(kind) &&
           !std::holds_alternative<PropertyMatcher::GreaterOrEqual>(kind) &&
           !std::holds_alternative<PropertyMatcher::LessThan>(kind) &&
           !std::holds_alternative<PropertyMatcher::LessOrEqual>(kind) &&
           !std::holds_alternative<PropertyMatcher::Range>(kind);
  });
}

// Whether an edge of the patterns is bound before the clause: the part would then read a
// relationship rather than match one, which the count does not model.
bool reuses_bound_edge(const std::vector<Pattern>& patterns, const NameSet& scope) {
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) {
      if (const EdgePattern* r = e.edge(); r != nullptr && r->variable && scope.contains(*r->variable)) {
        return true;
      }
    }
  }
  return false;
}

// Whether a condition that reads one of `own` may raise an error. Taken with a part, it would
// be evaluated on other rows than in the match: not where a condition kept after it is false,
// nor on the matches after the first where only some match is looked for.
bool own_condition_may_fail(const std::vector<Predicate>& conditions, const NameSet& own) {
  return std::any_of(conditions.begin(), conditions.end(), [&](const Predicate& c) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); }) &&
           predicate_may_fail(c);
  });
}

// Whether a condition reads one of `own`.
bool reads_any(const std::vector<Predicate>& conditions, const NameSet& own) {
  return std::any_of(conditions.begin(), conditions.end(), [&](const Predicate& c) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
  });
}

bool any_may_fail(const std::vector<Predicate>& conditions) {
  return std::any_of(conditions.begin(), conditions.end(), [](const Predicate& c) { return predicate_may_fail(c); });
}

// Whether the conditions would be split between a part that reads `own` and the rest while one
// of them may fail: the AND then decides on other rows than in the match (a condition of the
// rest evaluated only where the part's hold, or the other way round).
bool split_may_fail(const std::vector<Predicate>& conditions, const NameSet& own) {
  bool part = false;
  bool rest = false;
  for (const Predicate& c : conditions) (reads_any({c}, own) ? part : rest) = true;
  return part && rest && any_may_fail(conditions);
}

// Moves the conditions that read one of `own` out of `conditions`.
std::optional<Predicate> take_conditions(std::vector<Predicate>& conditions, const NameSet& own) {
  std::vector<Predicate> kept;
  std::vector<Predicate> moved;
  for (Predicate& c : conditions) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    const bool mine =
        std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
    (mine ? moved : kept).push_back(std::move(c));
  }
  conditions = std::move(kept);
  return conjoin(std::move(moved));
}

// The clause as a whole, when nothing after it reads what it binds. An OPTIONAL MATCH takes its
// own WHERE along; a MATCH the `conditions` after it that read what it binds.
std::optional<Part> whole_clause_part(const MatchClause& m, bool optional,
                                      std::vector<Predicate>& conditions, const NameSet& scope,
                                      const NameSet& needed, const Counting& counting) {
  if (!clause_takes_parts(m) || reuses_bound_edge(m.patterns, scope) ||
      (has_long_walk(m.patterns) && !counting.long_walk_pays(0))) {
    return std::nullopt;
  }
  if (counting.heavy_only && std::none_of(m.patterns.begin(), m.patterns.end(), [](const Pattern& p) {
        return heavy_piece(p.elements, 0, p.elements.size());
      })) {
    return std::nullopt;
  }
  NameSet own;
  for (const Pattern& p : m.patterns) {
    for (const PatternElement& e : p.elements) {
      if (const auto& v = element_variable(e); v && !scope.contains(*v)) own.insert(*v);
    }
  }
  for (const std::string& name : own) {
    if (needed.contains(name)) return std::nullopt;
  }
  Part part;
  part.patterns = m.patterns;
  part.optional = optional;
  part.own = own;
  // What the part would read of the row: through its property filters or its conditions.
  NameSet reads;
  collect_pattern_variables(part.patterns, reads);
  if (optional && m.where_clause) collect_predicate_variables(m.where_clause->predicate, reads);
  for (const Predicate& c : conditions) {
    NameSet r;
    collect_predicate_variables(c, r);
    if (std::any_of(r.begin(), r.end(), [&](const std::string& n) { return own.contains(n); })) {
      reads.merge(r);
    }
  }
  const bool reads_row =
      std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return scope.contains(n); });
  if (!orient_part(part, scope, reads_row)) return std::nullopt;
  if (optional) {
    if (m.where_clause) part.where = m.where_clause->predicate;
  } else {
    if (split_may_fail(conditions, own)) return std::nullopt;
    part.where = take_conditions(conditions, own);
  }
  return part;
}

// One piece of a MATCH that can be taken out: elements [from, to) of pattern `index`, a tail
// to its end or a head from its start. The node where the piece meets the rest of the pattern
// (`shared_from` for a tail, `shared_to` for a head) stays on both sides and joins them by its
// variable.
struct Cut {
  std::size_t index = 0;
  std::size_t from = 0;
  std::size_t to = 0;
  bool shared_from = false;
  bool shared_to = false;
  // A tail of the pattern walked back the way it was written: a head of the match as planned,
  // whose start moves back with it.
  bool written_way = false;
};

// Whether the elements [from, to) filter what they match: by properties, or by a condition of
// the WHERE that reads what they bind.
bool piece_filters(const std::vector<PatternElement>& elements, std::size_t from, std::size_t to,
                   const std::vector<Predicate>& conditions, const NameSet& own) {
  for (std::size_t i = from; i < to; ++i) {
    const NodePattern* n = elements[i].node();
    const EdgePattern* r = elements[i].edge();
    if (n != nullptr && (n->properties || !n->label_params.empty())) return true;
    if (r != nullptr && (r->properties || r->edge_filter)) return true;
  }
  return std::any_of(conditions.begin(), conditions.end(), [&](const Predicate& c) {
    NameSet reads;
    collect_predicate_variables(c, reads);
    return std::any_of(reads.begin(), reads.end(), [&](const std::string& n) { return own.contains(n); });
  });
}

// ---- where the rows' order cannot show --------------------------------------------------------

bool exact_value(const Expression& e, const NameSet& entities);

// An expression of aggregates whose every aggregate gives an exact value (count, or min and
// max of exact values) or one that is the same in any order (an exact sum or mean), combined by
// arithmetic.
bool aggregates_exact(const Expression& e, const NameSet& entities) {
  if (const auto* f = e.as<E::FunctionCall>(); f != nullptr && is_aggregate_function_name(f->name)) {
    return exact_value(e, entities) || is_copyable_sum(*f) || is_sum_of_copies(*f);
  }
  if (e.is<E::Literal>()) return true;
  if (const auto* a = e.as<E::Add>()) return aggregates_exact(*a->left, entities) && aggregates_exact(*a->right, entities);
  if (const auto* b = e.as<E::Subtract>()) return aggregates_exact(*b->left, entities) && aggregates_exact(*b->right, entities);
  if (const auto* m = e.as<E::Multiply>()) return aggregates_exact(*m->left, entities) && aggregates_exact(*m->right, entities);
  return false;
}

// Whether the value cannot be a number that equals another one it is told apart from (0.0 and
// -0.0, 1 and 1.0): a node, a relationship, a truth value, a text or a count. Of such values a
// DISTINCT or a grouping keeps the same form whichever row comes first.
bool exact_value(const Expression& e, const NameSet& entities) {
  if (const auto* v = e.as<E::Variable>()) return entities.contains(v->name);
  if (e.is<E::Literal>()) return true;  // the same in every row
  if (e.is<E::PredicateExpr>() || e.is<E::IsNull>() || e.is<E::IsNotNull>() || e.is<E::CountSubquery>()) return true;
  if (const auto* f = e.as<E::FunctionCall>()) {
    std::string name = ascii_lower(f->name);
    for (const char* text : {"id", "elementid", "type", "labels", "tostring", "tolower", "toupper", "trim",
                             "size", "length", "count"}) {
      if (name == text) return true;
    }
    if (name == "coalesce") {
      return std::all_of(f->args.begin(), f->args.end(), [&](const Expression& a) { return exact_value(a, entities); });
    }
    if (name == "min" || name == "max") return f->args.size() == 1 && exact_value(f->args.front(), entities);
    return sums_row_weights(*f);
  }
  return false;
}

// Whether the projections after clauses[k] that fold rows together (DISTINCT ones, groupings)
// keep the same values whichever of the rows they fold comes first: their keys, and what their
// min and max read, are exact values.
bool folds_exact_values(const std::vector<Clause>& clauses, std::size_t k) {
  NameSet entities;
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    const std::vector<ReturnItem>* items = nullptr;
    bool distinct = false;
    if (const auto* r = clauses[i].as<Clause::Return>()) {
      items = &r->clause.items;
      distinct = r->clause.distinct;
    } else if (const auto* w = clauses[i].as<Clause::With>()) {
      items = &w->clause.items;
      distinct = w->clause.distinct;
    }
    if (items != nullptr && i > k) {
      const bool aggregating = std::any_of(items->begin(), items->end(), [](const ReturnItem& item) {
        return expression_calls_aggregate(item.expression);
      });
      if (distinct || aggregating) {
        for (const ReturnItem& item : *items) {
          if (!exact_value(item.expression, entities)) {
            // An aggregate of aggregates (count(*) + 3) folds nothing by its own value.
            if (!expression_calls_aggregate(item.expression) || !aggregates_exact(item.expression, entities)) {
              return false;
            }
          }
        }
      }
    }
    follow_entity_names(clauses[i], entities);
  }
  return true;
}

// Whether the rows the RETURN at clauses[j] gives are exact values: rows its sort ties then
// show the same values whichever comes first (not 0.0 before -0.0, or 1 before 1.0).
bool returns_exact_values(const std::vector<Clause>& clauses, std::size_t j) {
  NameSet entities;
  for (std::size_t i = 0; i < j; ++i) follow_entity_names(clauses[i], entities);
  const auto* r = clauses[j].as<Clause::Return>();
  return r != nullptr && std::all_of(r->clause.items.begin(), r->clause.items.end(), [&](const ReturnItem& item) {
           return exact_value(item.expression, entities);
         });
}

// A relationship of a cut (elements[own] of its pattern) and one of the rest of the match that
// may be the same one.
struct Exclusion {
  std::size_t own = 0;
  std::size_t rest_pattern = 0;
  std::size_t rest = 0;
  // Taken only as the relationship sits where the part meets the rest.
  bool beside_only = false;
  // The rest's relationship is always one match of the part (see always_a_match).
  bool always = false;
};

// The direction of the relationship at elements[e] as seen from the node at elements[node].
Direction seen_from(const std::vector<PatternElement>& elements, std::size_t e, std::size_t node) {
  const Direction d = elements[e].edge()->direction;
  if (d == Direction::Both || node < e) return d;
  return d == Direction::Outgoing ? Direction::Incoming : Direction::Outgoing;
}

// Whether every node the pattern `y` matches also matches `x`, which filters by labels alone.
bool labels_imply(const NodePattern& y, const NodePattern& x) {
  if (x.properties || !x.label_params.empty() || x.alt_labels) return false;
  if (y.alt_labels || !y.label_params.empty()) return false;
  if (x.node_type && y.node_type != x.node_type) return false;
  for (const std::string& l : x.extra_labels) {
    if (y.node_type != l && std::find(y.extra_labels.begin(), y.extra_labels.end(), l) == y.extra_labels.end()) {
      return false;
    }
  }
  return true;
}

// Whether a part of one hop from the node `meets` (the hop at part[e], its far node at part[far])
// matches the rest's relationship rest[r] (whose far node is rest[r_far]) on every row: of one
// of the part's types, the way the part walks it from the node, its far end a node the part
// takes. The part's matches told apart from it are then its matches less one.
bool always_a_match(const std::vector<PatternElement>& part, std::size_t e, std::size_t meets, std::size_t far,
                    const std::vector<PatternElement>& rest, std::size_t r, std::size_t r_meets, std::size_t r_far) {
  const EdgePattern& mine = *part[e].edge();
  const EdgePattern& theirs = *rest[r].edge();
  if (mine.var_length || theirs.var_length || mine.properties || mine.edge_filter || !mine.type_params.empty() ||
      !theirs.type_params.empty()) {
    return false;
  }
  const std::optional<std::set<std::string>> types = edge_types(mine);
  if (types) {
    const std::optional<std::set<std::string>> of_theirs = edge_types(theirs);
    if (!of_theirs) return false;
    for (const std::string& t : *of_theirs) {
      if (!types->contains(t)) return false;
    }
  }
  const Direction walked = seen_from(part, e, meets);
  if (walked != Direction::Both && walked != seen_from(rest, r, r_meets)) return false;
  return labels_imply(*rest[r_far].node(), *part[far].node());
}

class MatchSplitter {
 public:
  // `conditions` are the conjuncts of the WHERE that filters the clause's rows: those that read
  // a part's own variables go with it.
  // What the matcher reaches last is taken: the rest then starts where it did and gives its
  // rows in the order it gave them before (each once instead of once per match of the part).
  // Taking the head of a chain changes where the pattern starts, and with it that order (a
  // DISTINCT projection keeps the first of equal values such as 0.0 and -0.0) and maybe the
  // selective start the join order chose: a head is taken only from a pattern whose order
  // cannot show in the result (`order_free`, one flag per pattern and one for the whole
  // clause), and only when it filters nothing but by labels.
  // `names` numbers the relationships the splitting names so that a part can tell them apart;
  // `counting` tells whether the parts' matches are counted or only tested, and where a count of a
  // long walk pays.
  // `reversible` tells, per pattern, whether it may be walked from its other end as far as
  // the order of the rows goes: one walked against the way it was written may be walked back
  // that way (its rows then come as written), a head of it becoming a tail.
  MatchSplitter(MatchClause& m, std::vector<Predicate>& conditions, const NameSet& scope,
                const NameSet& needed, std::vector<bool> order_free, std::vector<bool> reversible,
                std::size_t& names, const Counting& counting, const PlanningGraphView& graph,
                const PlanningLimits& limits)
      : m_(m),
        conditions_(conditions),
        scope_(scope),
        needed_(needed),
        order_free_(order_free.begin(), order_free.end()),
        written_back_(reversible.begin(), reversible.end()),
        names_(names),
        counting_(counting),
        graph_(graph),
        limits_(limits) {
    // The last flag is the clause's own: whether the order of its rows may change at all.
    rows_order_free_ = order_free_.size() > m_.patterns.size() && order_free_.back();
    order_free_.resize(m_.patterns.size(), false);
    written_back_.resize(m_.patterns.size(), false);
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      written_back_[i] = written_back_[i] && walked_against_writing(m_.patterns[i]);
      for (const PatternElement& e : m_.patterns[i].elements) {
        has_walks_ = has_walks_ || (e.edge() != nullptr && e.edge()->var_length);
      }
    }
  }

  // Takes parts out of the clause one at a time while one can be taken.
  std::vector<Part> run() {
    if (!clause_takes_parts(m_) || reuses_bound_edge(m_.patterns, scope_)) return {};
    while (take_one()) {
    }
    return std::move(parts_);
  }

  // Whether a part was taken that a count of the walk back the way it was written or a count
  // told apart beside the rest made takeable: the rows it spares multiply whatever follows.
  bool spares_what_follows() const { return spares_what_follows_; }

 private:
  // Whether one of `own` (the variables the cut alone binds) is read outside the cut: after
  // the clause, before it, by another element of the match, or by a part taken out. (A condition
  // that reads none of `own` cannot read one.) Its elements are counted against the whole
  // match's, so the answer takes time in the cut, not in the match.
  bool own_read_outside(const Cut& cut, const NameSet& own) const {
    if (own.empty()) return false;
    for (const std::string& name : own) {
      if (needed_.contains(name) || scope_.contains(name) || parts_names_.contains(name)) return true;
    }
    std::map<std::string, std::size_t, std::less<>> inside;
    const auto& elements = m_.patterns[cut.index].elements;
    const std::size_t first = cut.from + (cut.shared_from ? 1 : 0);
    const std::size_t last = cut.to - (cut.shared_to ? 1 : 0);
    for (std::size_t i = first; i < last; ++i) {
      NameSet names;
      collect_pattern_element_variables(elements[i], names);
      for (const std::string& name : names) {
        if (own.contains(name)) ++inside[name];
      }
    }
    for (const std::string& name : own) {
      if (names_in_match_.mentions(name) > inside[name]) return true;
    }
    return false;
  }

  // The variables the elements strictly inside the cut bind.
  NameSet own_names(const Cut& cut) const {
    NameSet own;
    const auto& elements = m_.patterns[cut.index].elements;
    for (std::size_t i = cut.from; i < cut.to; ++i) {
      if (i == cut.from && cut.shared_from) continue;
      if (i + 1 == cut.to && cut.shared_to) continue;
      if (const auto& v = element_variable(elements[i])) own.insert(*v);
    }
    return own;
  }

  // Whether the part is checked about once per row of the rest: a check is answered once per
  // binding of what the part reads of the row (the node where it meets the rest, and what its
  // filters and the conditions it takes read beyond its own variables; not what a subquery of
  // those binds). Of two variables or more (a node its conditions read besides the node where
  // it meets the rest, say), nearly every row of the rest is a binding of its own.
  bool checked_per_row(const Cut& cut, const NameSet& own) const {
    NameSet reads;
    element_names(m_.patterns[cut.index].elements, cut.from, cut.to, reads);
    for (const Predicate& c : conditions_) {
      if (reads_any({c}, own)) collect_predicate_variables(c, reads);
    }
    std::size_t of_row = 0;
    for (const std::string& name : reads) {
      if (own.contains(name)) continue;
      if (scope_.contains(name) || names_in_match_.binds(name)) ++of_row;
    }
    return of_row >= 2;
  }

  // The label of the node at elements[i]: its own, or with `through_clause` the one another
  // pattern of the clause gives its variable.
  std::optional<std::string> node_label(const std::vector<PatternElement>& elements, std::size_t i,
                                        bool through_clause) const {
    const NodePattern* n = elements[i].node();
    if (n == nullptr) return std::nullopt;
    if (n->node_type || !through_clause || !n->variable) return n->node_type;
    for (const Pattern& p : m_.patterns) {
      for (const PatternElement& e : p.elements) {
        const NodePattern* other = e.node();
        if (other != nullptr && other->variable == n->variable && other->node_type) return other->node_type;
      }
    }
    return std::nullopt;
  }

  // About how many matches the cut has from the node where it meets the rest: the average
  // degree of each hop from the nodes of its near end's label; nothing when unknown (a hop of
  // no one type or of several lengths, a near end of no label, the relationships not yet
  // counted). With `by_nodes`, an end's label may come from another pattern of the clause, and
  // a hop of uncounted relationships between labelled nodes is taken to reach as many far nodes
  // per near node as there are of the far label per one of the near (at least one): what it
  // reaches where each far node has one such relationship.
  std::optional<double> estimated_matches(const std::vector<PatternElement>& elements, const Cut& cut,
                                          bool by_nodes) const {
    const std::optional<std::map<std::string, std::uint64_t, std::less<>>> counts =
        graph_.cached_relationship_counts();
    if (!counts && !by_nodes) return std::nullopt;
    double out = 1.0;
    for (std::size_t e = cut.from + 1; e < cut.to; e += 2) {
      const EdgePattern& r = *elements[e].edge();
      // Walked from the shared end: a head from its last node back.
      const std::optional<std::string> near = node_label(elements, cut.shared_to ? e + 1 : e - 1, by_nodes);
      if (!r.connection_type || r.var_length || !near) return std::nullopt;
      const std::uint64_t nodes = graph_.nodes_in_type(*near);
      if (nodes == 0) return std::nullopt;
      if (counts) {
        const auto it = counts->find(*r.connection_type);
        if (it == counts->end()) return std::nullopt;
        out *= static_cast<double>(it->second) / static_cast<double>(nodes);
        continue;
      }
      const std::optional<std::string> far = node_label(elements, cut.shared_to ? e - 1 : e + 1, true);
      if (!far) return std::nullopt;
      out *= std::max(1.0, static_cast<double>(graph_.nodes_in_type(*far)) / static_cast<double>(nodes));
    }
    return out;
  }

  // The same from counted relationships alone, a large number when unknown.
  double few_matches(const std::vector<PatternElement>& elements, const Cut& cut) const {
    return estimated_matches(elements, cut, false).value_or(1e9);
  }

  // About how many rows the rest of a lone pattern, matched from a scan of its first node, gives
  // for each node where a tail from elements[cut.from] meets it: the rows the hops before it
  // reach (estimated_matches by nodes) over the nodes of its label. Nothing when unknown.
  std::optional<double> rows_per_meeting_node(const std::vector<PatternElement>& elements, const Cut& cut) const {
    const std::optional<std::string> start = node_label(elements, 0, true);
    const std::optional<std::string> meets = node_label(elements, cut.from, true);
    if (!start || !meets || graph_.nodes_in_type(*meets) == 0) return std::nullopt;
    double rows = static_cast<double>(graph_.nodes_in_type(*start));
    if (cut.from > 0) {
      const std::optional<double> per_start = estimated_matches(elements, Cut{cut.index, 0, cut.from + 1, true, false}, true);
      if (!per_start) return std::nullopt;
      rows *= *per_start;
    }
    return rows / static_cast<double>(graph_.nodes_in_type(*meets));
  }

  // Whether the match keeps a relationship once the cut is taken.
  bool hop_outside(const Cut& cut) const {
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      const std::size_t n = m_.patterns[i].elements.size();
      if (i != cut.index ? n > 1 : (cut.shared_from && cut.from > 0) || (cut.shared_to && cut.to < n)) return true;
    }
    return false;
  }

  // Nothing when the cut cannot be taken; else the pairs of one of its relationships and one
  // of the rest of the match that may be the same, which the part then tells apart.
  // Whether a relationship of the cut and one of the rest of the match may be the same while
  // either is of variable length: such a pair is never told apart (see the end of cut_is_free).
  // Asked first, as it is cheap where it holds: among the cuts of one long pattern of such
  // hops it holds for nearly all, and the rest of the judgement takes time in the cut.
  bool meets_rest_by_walk(const Cut& cut) const {
    if (!has_walks_) return false;
    const auto& elements = m_.patterns[cut.index].elements;
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      const auto& els = m_.patterns[i].elements;
      for (std::size_t r = 1; r < els.size(); r += 2) {
        const bool in_rest = i != cut.index || (cut.shared_from && r < cut.from) || (cut.shared_to && r >= cut.to);
        if (!in_rest) continue;
        const std::optional<std::set<std::string>> theirs = edge_types(*els[r].edge());
        for (std::size_t e = cut.from + 1; e < cut.to; e += 2) {
          if (!elements[e].edge()->var_length && !els[r].edge()->var_length) continue;
          if (types_may_meet({edge_types(*elements[e].edge())}, {theirs})) return true;
        }
      }
    }
    return false;
  }

  std::optional<std::vector<Exclusion>> cut_is_free(const Cut& cut) const {
    const auto& elements = m_.patterns[cut.index].elements;
    if (meets_rest_by_walk(cut)) return std::nullopt;
    if (cut.written_way) {
      // It was the head of the match as planned, walked from a start of its own: a start found
      // from a value stays, and the piece must spare what moving the start back costs.
      if (looked_up(*elements.back().node(), graph_, scope_) || !heavy_piece(elements, cut.from, cut.to) ||
          cut.from == 0) {
        return std::nullopt;
      }
    } else if (!cut.shared_to) {
      for (std::size_t i = cut.from; i < cut.to; ++i) {
        if (long_walk(elements[i]) && !counting_.long_walk_pays(hops_of(m_.patterns) - (cut.to - cut.from) / 2)) {
          return std::nullopt;
        }
      }
    }
    // The node where the cut meets the rest joins both sides by its variable.
    if (cut.shared_from && !element_variable(elements[cut.from])) return std::nullopt;
    if (cut.shared_to && !element_variable(elements[cut.to - 1])) return std::nullopt;
    const NameSet own = own_names(cut);
    if (own_read_outside(cut, own)) return std::nullopt;
    // A cut that moves the match's start back, or one told apart from the row's relationship
    // by a count for each, takes no condition that may fail.
    const bool may_fail = own_condition_may_fail(conditions_, own);
    if (cut.written_way && may_fail) return std::nullopt;
    // Where a condition the rest keeps may fail, the rest tests the part first, so that the
    // condition is evaluated on the rows the match gave, in their order: a part from where the
    // matcher reaches last (a tail; a head or a whole pattern moves where the match starts),
    // which leaves the rest no condition of its own where one of the part's may fail.
    std::vector<Predicate> kept;
    for (const Predicate& c : conditions_) {
      if (!reads_any({c}, own)) kept.push_back(c);
    }
    const bool rest_may_fail = any_may_fail(kept);
    if (rest_may_fail && (!cut.shared_from || cut.written_way)) return std::nullopt;
    if (split_may_fail(conditions_, own)) return std::nullopt;
    if (cut.shared_to && piece_filters(elements, cut.from, cut.to - 1, conditions_, own)) return std::nullopt;
    // A head whose rest is a lone node, with nothing else taken, spares no row: the node's
    // scan and a count for each would only stand in for the match. A head of one hop spares
    // too few to pay for moving the match's start; a walk of several hops spares as many as
    // a chain of them.
    if (cut.shared_to && parts_.empty() && !hop_outside(cut)) return std::nullopt;
    // (A head of one hop told apart from a relationship of the rest that is always one of its
    // matches is taken where its nodes have several: see below.)
    const bool light = (cut.shared_to || counting_.heavy_only) && !heavy_piece(elements, cut.from, cut.to);
    if (light && (counting_.heavy_only || cut.to - cut.from != 3)) return std::nullopt;
    // Rows returned one by one are kept a few at a time as they come. A tail that filters,
    // walked from the start of a first match's lone pattern, meets each of its start nodes
    // once: a count for each would walk what the match walks, and pay a subquery per node.
    if (counting_.heavy_only && scope_.empty() && m_.patterns.size() == 1 && cut.shared_from && cut.from == 0 &&
        piece_filters(elements, cut.from + 1, cut.to, conditions_, own)) {
      return std::nullopt;
    }
    // A tail of one hop from the start of a first match's lone pattern, with no matching after
    // it, meets each start node once: a count or a test for each walks the node's relationships
    // as the match does and pays a subquery per node on top, which only nodes of many such
    // relationships repay.
    if (scope_.empty() && m_.patterns.size() == 1 && cut.shared_from && cut.from == 0 && cut.to - cut.from == 3 &&
        !counting_.matching_follows && !has_walk_of_hops(elements, cut.from, cut.to) &&
        few_matches(elements, cut) < kManyMatchesPerNode) {
      return std::nullopt;
    }
    // A tail of several fixed hops of that pattern, with no matching after it, whose matches
    // are counted, is counted once per node where it meets the rest: that spares work only where the rest's rows come to
    // each such node several times. Where they come about once (always so at the start), each
    // count walks and builds what the match would, and the matcher counts the last hop of its
    // chain without building its rows anyway.
    if (counting_.counted && scope_.empty() && m_.patterns.size() == 1 && cut.shared_from && cut.to - cut.from >= 5 &&
        !counting_.matching_follows && !has_walk_of_hops(elements, cut.from, cut.to) &&
        rows_per_meeting_node(elements, cut).value_or(kRepeatsThatPay) < kRepeatsThatPay) {
      return std::nullopt;
    }
    // No relationship of the part may be one another part binds: the counts of two parts
    // multiply only when they cannot share one.
    std::vector<std::optional<std::set<std::string>>> mine;
    add_edge_types(elements, cut.from, cut.to, mine);
    if (parts_types_.may_meet(mine)) return std::nullopt;
    // One the rest of the match binds may be the same relationship when their types meet: the
    // part then counts the matches that differ from it in each such pair (both of one hop).
    // Answered for each row then, the part must spare several rows of each: a walk of more
    // matches per row than a few (and of two hops or more where it is counted).
    const double matches = few_matches(elements, cut);
    // A part checked about once per row of the rest, each check a subquery of its own, pays
    // only where it spares about as many rows as a subquery costs: its matches estimated (from
    // the labels' nodes where the relationships are not counted), or a walk of several hops.
    if (checked_per_row(cut, own) && !has_walk_of_hops(elements, cut.from, cut.to) &&
        estimated_matches(elements, cut, true).value_or(1e9) < kManyMatchesPerNode) {
      return std::nullopt;
    }
    const bool spares_rows = matches >= 3.0 && (!counting_.counted || cut.to - cut.from >= 5);
    // A part of one hop told apart only from relationships at the node where it meets the rest,
    // walked before it, is answered once per such relationship: where more matching follows,
    // each of its matches would have been walked again for every one.
    const std::optional<std::string>& meets =
        cut.shared_from ? element_variable(elements[cut.from])
                        : (cut.shared_to ? element_variable(elements[cut.to - 1]) : std::nullopt);
    const bool counted_beside = matches >= 3.0 && counting_.counted && counting_.matching_follows &&
                                cut.to - cut.from == 3 && meets.has_value();
    std::vector<Exclusion> out;
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      const auto& els = m_.patterns[i].elements;
      for (std::size_t r = 1; r < els.size(); r += 2) {
        const bool in_rest = i != cut.index || (cut.shared_from && r < cut.from) || (cut.shared_to && r >= cut.to);
        if (!in_rest) continue;
        const std::optional<std::set<std::string>> theirs = edge_types(*els[r].edge());
        for (std::size_t e = cut.from + 1; e < cut.to; e += 2) {
          if (!types_may_meet({edge_types(*elements[e].edge())}, {theirs})) continue;
          if (elements[e].edge()->var_length || els[r].edge()->var_length) return std::nullopt;
          // A row of the rest then comes where its first match with a part that differs from
          // it came. Where the relationship is walked before the part, that is where the row
          // came before; where after, a place of its own, seen only where the order of the
          // rows cannot show.
          const bool walked_before = i < cut.index || (i == cut.index && cut.shared_from && r < cut.from);
          const bool beside = walked_before && counted_beside &&
                              (element_variable(els[r - 1]) == meets || element_variable(els[r + 1]) == meets);
          // The rest reaching the node where they meet through a relationship that is always
          // one of the part's matches, its rows come to each node as often as it has such
          // relationships: a count for each node (less that one) spares the most where the rows
          // are most. Answered once per node, it pays where nodes have a few.
          const std::size_t r_meets = element_variable(els[r - 1]) == meets ? r - 1 : r + 1;
          const std::size_t far = cut.shared_from ? e + 1 : e - 1;
          const std::size_t meets_at = cut.shared_from ? cut.from : cut.to - 1;
          const bool always = meets.has_value() && cut.to - cut.from == 3 &&
                              (cut.shared_to || walked_before || rows_order_free_) &&
                              !reads_any(conditions_, own) && matches >= 2.0 &&
                              (element_variable(els[r - 1]) == meets || element_variable(els[r + 1]) == meets) &&
                              always_a_match(elements, e, meets_at, far, els, r, r_meets, r_meets == r - 1 ? r + 1 : r - 1);
          if (!always && !beside && (!rows_order_free_ || !spares_rows)) return std::nullopt;
          // Another pattern walked from the node where they meet starts with a relationship of
          // the part's type there: a count for each such relationship walks the part again for
          // every one, where the join finds the part's matches from the node once and reuses
          // them. That costs more than it spares where the node has many such relationships.
          if (!always && !beside && i != cut.index && r == 1 && meets && element_variable(els.front()) == meets) {
            const std::optional<std::set<std::string>> ours = edge_types(*elements[e].edge());
            if (ours && ours == theirs &&
                estimated_matches(els, Cut{i, 0, 3, true, false}, true).value_or(0.0) >= kManyMatchesPerNode) {
              return std::nullopt;
            }
          }
          if (!always && beside && !spares_rows && may_fail) return std::nullopt;
          if (!beside && rest_may_fail) return std::nullopt;
          out.push_back(Exclusion{e, i, r, !(rows_order_free_ && spares_rows), always});
        }
      }
    }
    // A light head: only one told apart from a relationship of the rest that is always one of
    // its matches.
    if (light && (out.size() != 1 || !out.front().always)) return std::nullopt;
    return out;
  }

  // The candidate cuts of pattern `index`, largest first: the whole pattern (when the clause
  // keeps another one), then each tail beyond a node, then each head before one.
  std::vector<Cut> cuts_of(std::size_t index) const {
    const auto& elements = m_.patterns[index].elements;
    std::vector<Cut> out;
    const std::size_t n = elements.size();
    if (m_.patterns.size() > 1) out.push_back(Cut{index, 0, n, false, false});
    // Tails from node t on; node t stays in the match.
    for (std::size_t t = 0; t + 2 < n; t += 2) out.push_back(Cut{index, t, n, true, false});
    // Heads up to node t; the pattern then starts at node t.
    if (order_free_[index]) {
      for (std::size_t t = n - 1; t >= 2 && t < n; t -= 2) out.push_back(Cut{index, 0, t + 1, false, true});
    }
    return out;
  }

  bool take_one() {
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      for (const Cut& cut : cuts_of(i)) {
        limits_.check_at(++cuts_judged_);
        std::optional<std::vector<Exclusion>> exclusions = cut_is_free(cut);
        if (!exclusions) continue;
        take(cut, *exclusions);
        return true;
      }
    }
    // A head that may not be taken where the pattern starts, of a pattern that may be walked
    // the way it was written: the tails of that walk.
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      if (!written_back_[i] || order_free_[i]) continue;
      Pattern& pattern = m_.patterns[i];
      reverse_pattern_walk(pattern);
      const std::size_t n = pattern.elements.size();
      for (std::size_t t = 2; t + 2 < n; t += 2) {
        const Cut cut{i, t, n, true, false, true};
        limits_.check_at(++cuts_judged_);
        std::optional<std::vector<Exclusion>> exclusions = cut_is_free(cut);
        if (!exclusions) continue;
        written_back_[i] = false;
        take(cut, *exclusions);
        return true;
      }
      reverse_pattern_walk(pattern);
    }
    return false;
  }

  // The variable of the relationship at elements[at] of pattern `index`, named now if it had
  // none.
  std::string edge_name(std::size_t index, std::size_t at) {
    EdgePattern& r = *m_.patterns[index].elements[at].edge();
    if (!r.variable) {
      r.variable = "__counted_rel_" + std::to_string(names_++);
      names_in_match_.add_variable(*r.variable);
    }
    return *r.variable;
  }

  void take(const Cut& cut, const std::vector<Exclusion>& exclusions) {
    spares_what_follows_ = spares_what_follows_ || cut.written_way ||
                           std::any_of(exclusions.begin(), exclusions.end(),
                                       [](const Exclusion& x) { return x.beside_only; });
    std::vector<ToldApart> apart;
    for (const Exclusion& x : exclusions) {
      apart.push_back(ToldApart{edge_name(cut.index, x.own), edge_name(x.rest_pattern, x.rest), x.always});
    }
    std::vector<PatternElement>& elements = m_.patterns[cut.index].elements;
    const NameSet own = own_names(cut);
    Part part;
    Pattern piece;
    piece.elements.assign(elements.begin() + static_cast<std::ptrdiff_t>(cut.from),
                          elements.begin() + static_cast<std::ptrdiff_t>(cut.to));
    // A head is walked from the node where it meets the rest, as the row binds that one.
    if (cut.shared_to) reverse_pattern_walk(piece);
    part.patterns.push_back(std::move(piece));
    part.where = take_conditions(conditions_, own);
    part.apart = std::move(apart);
    const std::size_t first = cut.from + (cut.shared_from ? 1 : 0);
    const std::size_t last = cut.to - (cut.shared_to ? 1 : 0);
    for (std::size_t i = first; i < last; ++i) names_in_match_.remove(elements[i]);
    collect_pattern_variables(part.patterns, parts_names_);
    if (const std::optional<Predicate> w = with_told_apart(part.where, part.apart)) {
      collect_predicate_variables(*w, parts_names_);
    }
    for (const Pattern& pattern : part.patterns) parts_types_.add(pattern.elements);
    if (cut.shared_from) {
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(cut.from + 1), elements.end());
    } else if (cut.shared_to) {
      elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(cut.to - 1));
    } else {
      m_.patterns.erase(m_.patterns.begin() + static_cast<std::ptrdiff_t>(cut.index));
      order_free_.erase(order_free_.begin() + static_cast<std::ptrdiff_t>(cut.index));
      written_back_.erase(written_back_.begin() + static_cast<std::ptrdiff_t>(cut.index));
    }
    parts_.push_back(std::move(part));
  }

  MatchClause& m_;
  std::vector<Predicate>& conditions_;
  const NameSet& scope_;
  const NameSet& needed_;
  // A flag per pattern, erased with the pattern it stands for: bytes, not bits, so that taking a
  // pattern out of a clause of thousands moves them in one copy instead of bit by bit.
  std::vector<char> order_free_;
  std::vector<char> written_back_;
  bool rows_order_free_ = false;
  bool spares_what_follows_ = false;
  // Whether the match held a relationship of variable length when the splitting began.
  bool has_walks_ = false;
  std::size_t& names_;
  Counting counting_;
  const PlanningGraphView& graph_;
  // Judging every cut of a pattern of many hops is long: the deadline and the cancel flag are
  // read between the cuts.
  const PlanningLimits& limits_;
  std::uint64_t cuts_judged_ = 0;
  std::vector<Part> parts_;
  // What the match's elements name, what the parts taken name, and their relationships' types.
  MatchNameCounts names_in_match_{m_.patterns};
  NameSet parts_names_;
  TypesTaken parts_types_;
};

// A test that the part has a match for the row. Where its conditions or property filters may
// fail, it counts every match instead of stopping at the first: the match met each of them, and
// an error on any ends the statement as it did there.
Predicate exists_of(const Part& part) {
  // (row AND EXISTS { rest }) OR EXISTS { rest AND own }: where `row` holds, the first match ends the test.
  if (std::optional<RowSideSplit> split = split_row_side(part.where, part.own)) {
    Part plain = part;
    plain.own.clear();
    plain.where = std::move(split->rest);
    Part judged = std::move(plain);
    Predicate where_row = P(P::And{std::move(split->row), exists_of(judged)});
    judged.where = std::move(split->rest_with_own);
    return P(P::Or{std::move(where_row), exists_of(judged)});
  }
  if (std::optional<Predicate> counted = exists_told_apart(part.patterns, part.where, part.apart)) return *counted;
  P::Exists exists;
  exists.patterns = part.patterns;
  exists.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) exists.where_clause = std::move(*where);
  P test(std::move(exists));
  if (!predicate_may_fail(test)) return test;
  E::CountSubquery count;
  count.patterns = part.patterns;
  count.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) count.where_clause = std::move(*where);
  return P(P::Comparison{E(std::move(count)), ComparisonOp::GreaterThan, E(E::Literal{Value::int64(0)})});
}

// A test that holds for every row once the part's matches are counted: where the part's
// conditions fail for one of them, it fails as the match did.
Predicate matched_through(const Part& part) {
  E::CountSubquery count;
  count.patterns = part.patterns;
  count.pattern_groups.assign(part.patterns.size(), 0);
  if (std::optional<Predicate> where = with_told_apart(part.where, part.apart)) count.where_clause = std::move(*where);
  return P(P::Comparison{E(std::move(count)), ComparisonOp::GreaterThanEq, E(E::Literal{Value::int64(0)})});
}

// The number of the part's matches for the row: where one OR of its condition splits into
// disjuncts of the row's alone and the rest, CASE WHEN row THEN COUNT { rest } ELSE
// COUNT { rest AND own } END, so that rows where the row's side holds count without judging.
Expression count_of_part(const Part& part) {
  std::optional<RowSideSplit> split = split_row_side(part.where, part.own);
  if (!split) return count_told_apart(part.patterns, part.where, part.apart);
  E::Case pick;
  pick.when_clauses.push_back(
      CaseWhen{CaseCondition{std::move(split->row)}, count_told_apart(part.patterns, split->rest, part.apart)});
  pick.else_expr = count_told_apart(part.patterns, split->rest_with_own, part.apart);
  return E(std::move(pick));
}

// The weight a part gives each row: its number of matches, at least 1 for an OPTIONAL MATCH
// (c + 1 - sign(c)).
Expression weight_of(const Part& part) {
  Expression c = count_of_part(part);
  if (!part.optional) return c;
  Expression sign = E(E::FunctionCall{"sign", {c}, false});
  Expression plus_one = E(E::Add{std::move(c), E(E::Literal{Value::int64(1)})});
  return E(E::Subtract{std::move(plus_one), std::move(sign)});
}

void add_part_reads(const Part& part, NameSet& needed) {
  collect_pattern_variables(part.patterns, needed);
  if (const std::optional<Predicate> w = with_told_apart(part.where, part.apart)) collect_predicate_variables(*w, needed);
}

bool is_plain_distinct_with(const Clause& c) {
  const auto* w = c.as<Clause::With>();
  if (w == nullptr || !w->clause.distinct || w->clause.where_clause || w->clause.group_limit_hint) {
    return false;
  }
  return std::all_of(w->clause.items.begin(), w->clause.items.end(), [](const ReturnItem& item) {
    return item.expression.is<E::Variable>() && !item.alias;
  });
}

// The names bound before each clause that the walk back from the projection at `j` may visit,
// in time and memory linear in the statement: the scope before the run of matches, filters and
// WITHs right before the projection is gathered once, each clause of the run notes what it added
// to it (a WITH, the whole scope before it), and the walk back takes them off again. The scopes
// are those of the clauses as they were when it was made.
class ScopesBefore {
 public:
  ScopesBefore(const std::vector<Clause>& clauses, std::size_t j) : at_(j) {
    std::size_t first = j;
    while (first > 0 && in_run(clauses[first - 1])) --first;
    first_ = first;
    for (std::size_t i = 0; i < first; ++i) update_scope_after_clause(scope_, clauses[i]);
    undo_.resize(j - first);
    for (std::size_t i = first; i < j; ++i) {
      Undo& u = undo_[i - first];
      if (clauses[i].is<Clause::With>()) {
        u.whole = scope_;
        update_scope_after_clause(scope_, clauses[i]);
        continue;
      }
      NameSet bound;
      update_scope_after_clause(bound, clauses[i]);
      for (const std::string& name : bound) {
        if (scope_.insert(name).second) u.added.push_back(name);
      }
    }
  }

  // The scope before clauses[k], for k in the run and no later than the last one asked for.
  const NameSet& before(std::size_t k) {
    TOVLEX_CHECK(k >= first_ && k <= at_, "scopes before a projection are asked for walking back");
    while (at_ > k) {
      Undo& u = undo_[--at_ - first_];
      if (u.whole) {
        scope_ = std::move(*u.whole);
      } else {
        for (const std::string& name : u.added) scope_.erase(name);
      }
    }
    return scope_;
  }

 private:
  static bool in_run(const Clause& c) {
    return c.is<Clause::Match>() || c.is<Clause::OptionalMatch>() || c.is<Clause::Where>() ||
           c.is<Clause::Filter>() || c.is<Clause::With>();
  }
  struct Undo {
    std::vector<std::string> added;
    std::optional<NameSet> whole;
  };
  NameSet scope_;
  std::vector<Undo> undo_;
  std::size_t first_ = 0;
  std::size_t at_ = 0;
};

// Rewrites the clauses before the consumer at `j`; true when it changed any.
// `split` tells whether a part was taken out of a match that the walk back the way it was
// written or a count told apart beside the rest made takeable.
bool weigh_before(std::vector<Clause>& clauses, std::size_t j, std::size_t& names, const PlanningGraphView& graph,
                  bool& split, const PlanningLimits& limits) {
  // A volatile call (rand(), randomUUID()) evaluated on the rows a part would fold draws a value
  // for each of them: they are not copies of one another.
  if (clauses_may_vary(clauses, 0, j + 1)) return false;
  std::optional<WeighedProjection> consumer = weighed_projection_at(clauses, j);
  // Rows returned one by one under a sort over every column: each row is returned as many
  // times as its weight (at most SKIP + LIMIT times), a row of weight 0 not at all. Only parts
  // of several matches per row are taken there (`heavy_only`): each of their counts spares the
  // match and the sort as many rows.
  std::optional<RowCopies> copies;
  if (!consumer) {
    const std::optional<WeighedProjection> rows = weighed_rows_at(clauses, j);
    if (rows) copies = rows->copies;
    if (!copies || clauses_may_vary(clauses, j + 1, clauses.size())) return false;
    consumer = WeighedProjection{true, true};
  }
  // The copies come where their row came: the order of the rows changes only where the sort
  // ties nothing that would show.
  const bool ties_hidden = !copies || returns_exact_values(clauses, j);
  ScopesBefore scope(clauses, j);
  NameSet needed;
  collect_projection_tail_read_variables(clauses, j, needed);
  for (std::size_t k = 0; k < j; ++k) {
    const MatchClause* m = nullptr;
    if (const auto* x = clauses[k].as<Clause::Match>()) m = &x->clause;
    if (const auto* x = clauses[k].as<Clause::OptionalMatch>()) m = &x->clause;
    // A match that stops after so many rows counts rows the weights no longer stand for.
    if (m != nullptr && (m->limit_hint || m->distinct_limit_hint)) return false;
  }
  std::vector<Part> weighed;
  // How far the consumer moved with the clauses taken out or put in before it.
  std::ptrdiff_t shift = 0;
  bool changed = false;
  // What the walk judges of the whole statement, judged again only after the clauses changed:
  // the order of the rows after a clause, and whether the projections after it fold only exact
  // values (the same until the walk passes a WITH).
  MatchOrderMemo order(clauses);
  std::size_t changes = 0;
  std::size_t withs_passed = 0;
  std::optional<std::pair<std::pair<std::size_t, std::size_t>, bool>> folds_known;
  const auto note_change = [&]() {
    changed = true;
    ++changes;
    order.reset();
  };
  // The hops of the run of matches and filters right before each clause (the clauses before the
  // walk's place never change), and whether a match lies between the walk's place and the
  // consumer (the walk only turns the clause it is at into a filter, or takes it out).
  std::vector<std::size_t> hops_before(j + 1, 0);
  for (std::size_t i = 0; i < j; ++i) {
    if (const auto* x = clauses[i].as<Clause::Match>()) {
      hops_before[i + 1] = hops_before[i] + hops_of(x->clause.patterns);
    } else if (const auto* y = clauses[i].as<Clause::OptionalMatch>()) {
      hops_before[i + 1] = hops_before[i] + hops_of(y->clause.patterns);
    } else if (clauses[i].is<Clause::Where>() || clauses[i].is<Clause::Filter>()) {
      hops_before[i + 1] = hops_before[i];
    }
  }
  bool matching_follows = false;
  // The tests a MATCH taken whole leaves, kept apart (last first) while the MATCH before it is
  // taken whole too, and conjoined once into the WHERE at `carried_at` when the walk moves on:
  // split and joined again at each MATCH, they took time in the square of the clauses. None of
  // them reads what the MATCH before them binds (they read only what `needed` holds, and a MATCH
  // is taken whole only where nothing it binds is needed), so that MATCH is judged as with no
  // WHERE and keeps them all after its own test, as it would have. The tests of the last MATCH
  // taken (`fresh`) are split into their conjuncts when the next one takes them, as its WHERE's
  // conjuncts would have been.
  std::vector<Predicate> carried;
  std::size_t fresh = 0;
  bool carried_may_fail = false;
  bool carrying = false;
  std::size_t carried_at = 0;
  const auto settle = [&]() {
    if (!carrying) return;
    carrying = false;
    std::reverse(carried.begin(), carried.end());
    clauses[carried_at].as<Clause::Where>()->clause.predicate = *conjoin(std::move(carried));
    carried.clear();
    fresh = 0;
    carried_may_fail = false;
  };
  for (std::size_t k = j; k-- > 0;) {
    limits.check_at(k);
    if (static_cast<std::ptrdiff_t>(k + 1) < static_cast<std::ptrdiff_t>(j) + shift &&
        (clauses[k + 1].is<Clause::Match>() || clauses[k + 1].is<Clause::OptionalMatch>())) {
      matching_follows = true;
    }
    Clause& c = clauses[k];
    const bool carried_here =
        carrying && ((carried_at == k && k > 0 && c.is<Clause::Where>() && clauses[k - 1].is<Clause::Match>()) ||
                     (carried_at == k + 1 && c.is<Clause::Match>()));
    if (!carried_here) settle();
    if (c.is<Clause::With>()) ++withs_passed;
    if (c.is<Clause::Where>() || c.is<Clause::Filter>()) {
      // The WHERE of a MATCH is read with the MATCH, whose parts may take some of it.
      if (c.is<Clause::Where>() && k > 0 && clauses[k - 1].is<Clause::Match>()) continue;
      add_clause_reads(c, needed);
      continue;
    }
    if (!consumer->weights_matter && k > 0 && is_plain_distinct_with(c)) {
      // Followed by one of fewer variables (a clause taken out stood between them), it folds
      // nothing the next one does not.
      if (k + 1 < clauses.size() && is_plain_distinct_with(clauses[k + 1])) {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
        note_change();
        continue;
      }
      needed.clear();
      add_clause_reads(c, needed);
      continue;
    }
    const bool optional = c.is<Clause::OptionalMatch>();
    if (!optional && !c.is<Clause::Match>()) break;
    MatchClause& m = optional ? c.as<Clause::OptionalMatch>()->clause : c.as<Clause::Match>()->clause;
    const bool has_where = !optional && clauses[k + 1].is<Clause::Where>();
    const bool from_carried = carrying && has_where;
    std::vector<Predicate> conditions;
    if (has_where && !from_carried) conjuncts_of(clauses[k + 1].as<Clause::Where>()->clause.predicate, conditions);
    std::vector<Predicate> tests;
    std::optional<Part> whole;
    // The hops of the matches right before the clause, and whether one still follows it.
    Counting counting{consumer->weights_matter, hops_before[k], matching_follows, copies.has_value()};
    // A condition left to the rest that may fail is evaluated on the rows where the parts taken
    // out match, as in the match: after the tests for a match, even where a row of weight 0
    // would do no harm.
    if (k > 0) whole = whole_clause_part(m, optional, conditions, scope.before(k), needed, counting);
    if (from_carried && !whole) {
      settle();
      conjuncts_of(clauses[k + 1].as<Clause::Where>()->clause.predicate, conditions);
    }
    if (whole && from_carried) {
      add_part_reads(*whole, needed);
      if (!consumer->zero_weight_harmless || carried_may_fail) tests.push_back(exists_of(*whole));
      if (consumer->weights_matter) weighed.push_back(std::move(*whole));
      // The last MATCH's tests, split into their conjuncts, in order, then this one's before them.
      std::vector<Predicate> last;
      for (std::size_t i = 0; i < fresh; ++i) {
        conjuncts_of(carried.back(), last);
        carried.pop_back();
      }
      for (std::size_t i = last.size(); i-- > 0;) carried.push_back(std::move(last[i]));
      fresh = tests.size();
      for (std::size_t i = tests.size(); i-- > 0;) {
        collect_predicate_variables(tests[i], needed);
        carried_may_fail = carried_may_fail || predicate_may_fail(tests[i]);
        carried.push_back(std::move(tests[i]));
      }
      clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
      --shift;
      if (carried.empty()) {
        carrying = false;
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
      } else {
        clauses[k] = Clause(Clause::Where{WhereClause{carried.back()}});
        carried_at = k;
      }
      note_change();
      continue;
    }
    if (whole) {
      add_part_reads(*whole, needed);
      const bool rest_may_fail = any_may_fail(conditions);
      if (!optional && (!consumer->zero_weight_harmless || rest_may_fail)) tests.push_back(exists_of(*whole));
      // An OPTIONAL MATCH whose conditions may fail is still matched where it stood, each
      // binding once: a count of its matches fails where they did.
      if (optional && whole->where && predicate_may_fail(*whole->where)) tests.push_back(matched_through(*whole));
      if (consumer->weights_matter) weighed.push_back(std::move(*whole));
      // What stays of the clause: the conditions that read what was bound before it.
      for (Predicate& rest : conditions) tests.push_back(std::move(rest));
      std::optional<Predicate> filter = conjoin(std::move(tests));
      if (has_where) {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
        --shift;
      }
      if (filter) {
        // Kept apart too, for the MATCH before it (a conjunction may fail where one of its
        // conjuncts may).
        carried_may_fail = predicate_may_fail(*filter);
        carried.assign(1, *filter);
        fresh = 1;
        carrying = true;
        carried_at = k;
        clauses[k] = Clause(Clause::Where{WhereClause{std::move(*filter)}});
        add_clause_reads(clauses[k], needed);
      } else {
        clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k));
        --shift;
      }
      note_change();
      continue;
    }
    if (!optional) {
      std::vector<bool> order_free;
      std::vector<bool> reversible;
      const std::pair<std::size_t, std::size_t> folds_key{changes, withs_passed};
      if (!folds_known || folds_known->first != folds_key) {
        folds_known.emplace(folds_key, folds_exact_values(clauses, k));
      }
      const bool exact = ties_hidden && folds_known->second;
      const bool after_free = order.free_from(k + 1);
      for (std::size_t p = 0; p < m.patterns.size(); ++p) {
        reversible.push_back(pattern_walk_may_reverse_when(after_free, clauses, k, p));
        order_free.push_back(exact && reversible.back());
      }
      order_free.push_back(exact && after_free);
      MatchSplitter splitter(m, conditions, scope.before(k), needed, std::move(order_free), std::move(reversible), names,
                             counting, graph, limits);
      std::vector<Part> parts = splitter.run();
      split = split || splitter.spares_what_follows();
      if (!parts.empty()) {
        const bool rest_may_fail = any_may_fail(conditions);
        if (!rest_may_fail) {
          for (Predicate& rest : conditions) tests.push_back(std::move(rest));
        }
        for (Part& part : parts) {
          if (!consumer->zero_weight_harmless || rest_may_fail) tests.push_back(exists_of(part));
          add_part_reads(part, needed);
          if (consumer->weights_matter) weighed.push_back(std::move(part));
        }
        if (rest_may_fail) {
          for (Predicate& rest : conditions) tests.push_back(std::move(rest));
        }
        std::optional<Predicate> filter = conjoin(std::move(tests));
        if (has_where && filter) {
          clauses[k + 1] = Clause(Clause::Where{WhereClause{std::move(*filter)}});
        } else if (has_where) {
          clauses.erase(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1);
          --shift;
        } else if (filter) {
          clauses.insert(clauses.begin() + static_cast<std::ptrdiff_t>(k) + 1,
                         Clause(Clause::Where{WhereClause{std::move(*filter)}}));
          ++shift;
        }
        note_change();
      }
      if (k + 1 < clauses.size() && clauses[k + 1].is<Clause::Where>()) add_clause_reads(clauses[k + 1], needed);
    }
    add_clause_reads(clauses[k], needed);
  }
  settle();
  if (!consumer->weights_matter || weighed.empty()) return changed;
  // The weights of the parts multiply: in the order of the clauses, the first part first.
  std::reverse(weighed.begin(), weighed.end());
  std::optional<Expression> weight;
  for (const Part& part : weighed) {
    Expression w = weight_of(part);
    weight = weight ? E(E::Multiply{std::move(*weight), std::move(w)}) : std::move(w);
  }
  const auto at = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(j) + shift);
  // Rows returned one by one get their copies again just before the RETURN (a top-k after it
  // takes each row's weight instead of its copies); a grouping counts by the weight.
  weigh_projection(clauses, at, WeighedProjection{true, true, copies}, *weight);
  return true;
}

// Whether the walk back from the projection at `j` can reach anything it rewrites: a MATCH or
// an OPTIONAL MATCH past the filters and DISTINCT WITHs right before it, or two such WITHs in a
// row (the first of which it takes out). Elsewhere weigh_before changes nothing.
bool walk_back_may_change(const std::vector<Clause>& clauses, std::size_t j) {
  for (std::size_t k = j; k-- > 0;) {
    const Clause& c = clauses[k];
    if (c.is<Clause::Match>() || c.is<Clause::OptionalMatch>()) return true;
    if (c.is<Clause::Where>() || c.is<Clause::Filter>()) continue;
    if (!is_plain_distinct_with(c)) return false;
    if (k + 1 < clauses.size() && is_plain_distinct_with(clauses[k + 1])) return true;
  }
  return false;
}

// Whether the OPTIONAL MATCH right before the projection at `j` is counted by the fused
// aggregate of OPTIONAL MATCH counts.
bool fused_optional_counts(const std::vector<Clause>& clauses, std::size_t j, const PassContext& ctx) {
  if (j == 0 || !clauses[j - 1].is<Clause::OptionalMatch>()) return false;
  CypherQuery trial;
  trial.clauses = clauses;
  fuse_optional_match_aggregate(trial, ctx);
  // The fusion takes out the projections of the ones it fuses: find this one by its match.
  const MatchClause& optional = clauses[j - 1].as<Clause::OptionalMatch>()->clause;
  return std::any_of(trial.clauses.begin(), trial.clauses.end(), [&](const Clause& c) {
    const auto* fused = c.as<Clause::FusedOptionalMatchAggregate>();
    return fused != nullptr && fused->match_clause == optional;
  });
}

}  // namespace

void weigh_count_only_parts(CypherQuery& q, const PassContext& ctx) {
  // A subquery body's imports must stay readable where the body reads them.
  if (!ctx.outer_bound.empty() || !ctx.imported.empty()) return;
  auto& clauses = q.clauses;
  std::size_t names = 0;
  for (std::size_t j = clauses.size(); j-- > 1;) {
    ctx.limits.check_at(j);
    // A rewrite after the projection may have taken out several clauses.
    if (j >= clauses.size()) continue;
    // Only a RETURN or a WITH counts the rows before it: the statement is copied for no other.
    if (!clauses[j].is<Clause::Return>() && !clauses[j].is<Clause::With>()) continue;
    if (!walk_back_may_change(clauses, j)) continue;
    std::vector<Clause> weighed = clauses;
    bool split = false;
    if (!weigh_before(weighed, j, names, ctx.graph, split, ctx.limits)) continue;
    // Before an OPTIONAL MATCH that the fused aggregate counts for each row it meets, that
    // count costs less than weights for every row, unless a part spares rows that multiply
    // whatever follows.
    if (!split && fused_optional_counts(clauses, j, ctx)) continue;
    clauses = std::move(weighed);
  }
}

}  // namespace tovlex::cypher
