/*
 * Turns one chain pattern into nested EXISTS tests, one for each hop. It works on a copy of the
 * elements: it first refuses unsuitable chains, then names what later steps must refer to, records
 * the hop that binds each variable, sorts the conditions into one bucket per hop, and finally
 * builds the tests from the last hop outwards. The counter `names` may have advanced even when the
 * answer is none.
 */
#include "engine/languages/cypher/planner/exists_chain.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/conjuncts.h"

namespace tovlex::cypher {
namespace {

using E = Expression;

// The types a relationship may have; none where it may have any.
std::optional<std::set<std::string>> types_of(const EdgePattern& r) {
  // A non-empty type list takes precedence; the single type is read only without one.
  if (r.connection_types && !r.connection_types->empty()) {
    return std::set<std::string>(r.connection_types->begin(), r.connection_types->end());
  }
  if (r.connection_type) return std::set<std::string>{*r.connection_type};
  return std::nullopt;
}

bool may_share_a_type(const EdgePattern& a, const EdgePattern& b) {
  const auto x = types_of(a);
  const auto y = types_of(b);
  // An untyped relationship may match anything, so it could share a type with any other.
  // KNOWS|LIKES and LIKES overlap; KNOWS and LIKES alone do not.
  if (!x || !y) return true;
  return std::any_of(x->begin(), x->end(), [&](const std::string& t) { return y->contains(t); });
}

std::optional<Predicate> conjunction(std::vector<Predicate> parts) {
  if (parts.empty()) return std::nullopt;
  Predicate out = std::move(parts.front());
  for (std::size_t k = 1; k < parts.size(); ++k) {
    out = Predicate(Predicate::And{Box<Predicate>(std::move(out)), Box<Predicate>(std::move(parts[k]))});
  }
  return out;
}

}  // namespace

std::optional<Predicate> exists_hop_by_hop(const Pattern& chain, const Predicate& where, const NameSet& bound,
                                           std::size_t& names) {
  std::vector<PatternElement> elements = chain.elements;
  const std::size_t n = elements.size();
  // Nodes and relationships alternate, so a chain of h hops has 2h + 1 elements: always odd, and 5
  // for the smallest chain accepted.
  if (n < 5 || n % 2 == 0) return std::nullopt;
  const std::size_t hops = n / 2;
  NameSet seen_edges;
  for (std::size_t e = 1; e < n; e += 2) {
    EdgePattern* r = elements[e].edge();
    if (r == nullptr || r->var_length || (r->properties && !r->properties->empty()) || r->edge_filter ||
        !r->type_params.empty()) {
      return std::nullopt;
    }
    if (r->variable && (bound.contains(*r->variable) || !seen_edges.insert(*r->variable).second)) return std::nullopt;
  }
  for (std::size_t e = 0; e < n; e += 2) {
    const NodePattern* v = elements[e].node();
    if (v == nullptr || (v->properties && !v->properties->empty()) || !v->label_params.empty()) return std::nullopt;
  }
  // Every node where one hop hands on to the next, and every relationship, by name.
  for (std::size_t e = 1; e < n; ++e) {
    std::optional<std::string>* name = nullptr;
    // The outer end nodes may stay unnamed, since no later hop starts from them. The byte 0xFF
    // does not occur in valid UTF-8, which keeps generated names apart from names in such text.
    if (NodePattern* v = elements[e].node(); v != nullptr && e + 1 < n) name = &v->variable;
    if (EdgePattern* r = elements[e].edge()) name = &r->variable;
    if (name != nullptr && !*name) *name = fmt::format("__\xFFhop_{}", ++names);
  }
  // The hop after which each variable of the chain is bound (0 for its first node and for what
  // was bound before it).
  std::map<std::string, std::size_t, std::less<>> bound_at;
  if (const auto& first = elements[0].node()->variable) bound_at.emplace(*first, 0);
  for (std::size_t h = 0; h < hops; ++h) {
    // try_emplace keeps the earliest hop for a repeated name. In (a)-[r]-(b)-[s]-(c), a, r and b
    // get 0, s and c get 1; were c written as a, it would keep 0.
    bound_at.try_emplace(*elements[2 * h + 1].edge()->variable, h);
    if (const auto& v = elements[2 * h + 2].node()->variable) bound_at.try_emplace(*v, h);
  }
  std::vector<std::vector<Predicate>> at(hops);
  for (std::size_t h = 1; h < hops; ++h) {
    const EdgePattern& r = *elements[2 * h + 1].edge();
    for (std::size_t g = 0; g < h; ++g) {
      const EdgePattern& s = *elements[2 * g + 1].edge();
      if (!may_share_a_type(r, s)) continue;
      at[h].push_back(Predicate(Predicate::Comparison{E(E::Variable{*r.variable}), ComparisonOp::NotEquals,
                                                      E(E::Variable{*s.variable})}));
    }
  }
  std::vector<const Predicate*> parts;
  append_conjuncts(where, parts);
  for (const Predicate* part : parts) {
    NameSet reads;
    collect_predicate_variables(*part, reads);
    // Starting from 0 sends a conjunct that reads only outer variables, or none, to the first hop.
    // With the chain above, a.x < c.y waits for hop 1.
    std::size_t ready = 0;
    for (const std::string& v : reads) {
      if (auto it = bound_at.find(v); it != bound_at.end()) {
        ready = std::max(ready, it->second);
      } else if (!bound.contains(v)) {
        return std::nullopt;
      }
    }
    at[ready].push_back(*part);
  }
  std::optional<Predicate> inner;
  for (std::size_t h = hops; h-- > 0;) {
    Pattern hop;
    if (h == 0) {
      hop.elements.push_back(elements[0]);
    } else {
      // Only the name is carried over: the hop before has already tested this node's labels.
      hop.elements.push_back(PatternElement{NodePattern{elements[2 * h].node()->variable}});
    }
    hop.elements.push_back(elements[2 * h + 1]);
    hop.elements.push_back(elements[2 * h + 2]);
    std::vector<Predicate> conditions = std::move(at[h]);
    // The nested test goes last, so this hop's own conditions are judged before the search goes
    // deeper.
    if (inner) conditions.push_back(std::move(*inner));
    Predicate::Exists test;
    test.patterns.push_back(std::move(hop));
    test.pattern_groups.assign(1, 0);
    if (std::optional<Predicate> w = conjunction(std::move(conditions))) test.where_clause = std::move(*w);
    inner = Predicate(std::move(test));
  }
  return inner;
}

}  // namespace tovlex::cypher
