#include "engine/languages/cypher/planner/part_splitter.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "engine/languages/cypher/planner/cardinality_estimate.h"
#include "engine/languages/cypher/planner/counted_apart.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/join_order.h"
#include "engine/languages/cypher/planner/match_name_counts.h"
#include "engine/languages/cypher/planner/variable_collectors.h"
#include "engine/languages/cypher/planner/walk_estimate.h"

namespace tovlex::cypher::count_only {
namespace {

// The relationships per node, of the hop a part walks, from which a subquery for each node costs
// less than walking them as rows of the match.
constexpr double kManyMatchesPerNode = 8.0;

// The rows per node where a counted part meets the rest from which a count for each node, of a
// walk the rows would otherwise take, spares more than it costs.
constexpr double kRepeatsThatPay = 2.0;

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
      index_pattern(i);
    }
    live_.assign(m_.patterns.size(), 1);
    live_count_ = m_.patterns.size();
  }

  // Takes parts out of the clause one at a time while one can be taken.
  std::vector<Part> run() {
    if (!clause_takes_parts(m_) || reuses_bound_edge(m_.patterns, scope_)) return {};
    while (take_one()) {
    }
    if (live_count_ < m_.patterns.size()) {
      std::vector<Pattern> kept;
      kept.reserve(live_count_);
      for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
        if (live_[i]) kept.push_back(std::move(m_.patterns[i]));
      }
      m_.patterns = std::move(kept);
    }
    return std::move(parts_);
  }

  // Whether a part was taken that a count of the walk back the way it was written or a count
  // told apart beside the rest made takeable: the rows it spares multiply whatever follows.
  bool spares_what_follows() const { return spares_what_follows_; }

  // No tail of the first pattern from its first node is a candidate.
  bool from_the_middle = false;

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
    const auto labelled = labelled_.find(*n->variable);
    if (labelled == labelled_.end()) return std::nullopt;
    for (const std::size_t i : labelled->second) {
      if (!live_[i]) continue;
      for (const PatternElement& e : m_.patterns[i].elements) {
        const NodePattern* other = e.node();
        if (other != nullptr && other->variable == n->variable && other->node_type) return other->node_type;
      }
    }
    return std::nullopt;
  }

  // About how many nodes the node at elements[i] stands for: those of its label (node_label), or,
  // for one of no label, those of the types recorded at its ends of the relationships beside it
  // (the fewer of the two sides), as a walk reaches no other node. Nothing when unknown.
  std::optional<double> node_count(const std::vector<PatternElement>& elements, std::size_t i,
                                   bool through_clause) const {
    if (elements[i].node() == nullptr) return std::nullopt;
    if (const std::optional<std::string> label = node_label(elements, i, through_clause)) {
      const std::uint64_t nodes = graph_.nodes_in_type(*label);
      if (nodes == 0) return std::nullopt;
      return static_cast<double>(nodes);
    }
    if (elements[i].node()->node_type || !elements[i].node()->extra_labels.empty() || elements[i].node()->alt_labels) {
      return std::nullopt;
    }
    std::optional<double> fewest;
    for (const std::size_t e : {i - 1, i + 1}) {
      if (e >= elements.size() || elements[e].edge() == nullptr) continue;
      const std::optional<double> ends = nodes_at_end(elements, e, i);
      if (ends && (!fewest || *ends < *fewest)) fewest = ends;
    }
    return fewest;
  }

  // The nodes of the types recorded at the end, elements[node], of the relationship elements[e]:
  // its sources where it leaves the node, its targets where it arrives, both where either.
  std::optional<double> nodes_at_end(const std::vector<PatternElement>& elements, std::size_t e,
                                     std::size_t node) const {
    const EdgePattern& r = *elements[e].edge();
    if (!r.connection_type || r.connection_types || !r.type_params.empty()) return std::nullopt;
    const std::optional<ConnectionEndpointTypes> ends = graph_.connection_endpoint_types(*r.connection_type);
    if (!ends) return std::nullopt;
    const Direction d = seen_from(elements, e, node);
    std::set<std::string> types;
    if (d != Direction::Incoming) types.insert(ends->source_types.begin(), ends->source_types.end());
    if (d != Direction::Outgoing) types.insert(ends->target_types.begin(), ends->target_types.end());
    double nodes = 0;
    for (const std::string& t : types) {
      if (graph_.type_has_subtypes(t)) return std::nullopt;
      nodes += static_cast<double>(graph_.nodes_in_type(t));
    }
    if (types.empty() || nodes == 0) return std::nullopt;
    return nodes;
  }

  // The graph's sampled relationships per node, asked once per splitting for each question (the
  // cuts of a clause ask the same ones again and again).
  std::optional<double> degree_of(const std::string& type, const std::string& connection_type, Direction d,
                                  std::optional<std::string_view> far_type) const {
    const std::tuple<std::string, std::string, Direction, std::string> key{type, connection_type, d,
                                                                           std::string(far_type.value_or(""))};
    const auto known = degrees_.find(key);
    if (known != degrees_.end()) return known->second;
    const std::optional<double> out = graph_.relationships_per_node(type, connection_type, d, far_type);
    degrees_.emplace(key, out);
    return out;
  }

  // About how many relationships of the hop elements[e] a node at elements[near] has, the way
  // the walk from it takes them, towards nodes of the far end's label where it has one, as a
  // sample of the graph tells (hop_degree). Nothing where the graph does not tell.
  std::optional<double> sampled_hop_degree(const std::vector<PatternElement>& elements, std::size_t e,
                                           std::size_t near, std::size_t far, bool through_clause) const {
    const NodePattern& n = *elements[near].node();
    const std::optional<std::string> label = node_label(elements, near, through_clause);
    if (!label && (n.node_type || !n.extra_labels.empty() || n.alt_labels)) return std::nullopt;
    return hop_degree(graph_, label, *elements[e].edge(), seen_from(elements, e, near), node_label(elements, far, true),
                      [&](std::string_view type, std::string_view connection, Direction d,
                          std::optional<std::string_view> far_type) {
                        return degree_of(std::string(type), std::string(connection), d, far_type);
                      });
  }

  // About how many matches the cut has from the node where it meets the rest: the average
  // degree of each hop from the nodes of its near end's label (for a near end of no label, from
  // the nodes a walk reaches it at: node_count), with `sampled` as a sample of those nodes tells
  // (sampled_hop_degree), else from the relationships counted per type; nothing when unknown (a
  // hop of no one type or of several lengths, a near end of no known nodes, the relationships
  // not counted). With `by_nodes`, an end's
  // label may come from another pattern of the clause, and a hop of uncounted relationships
  // between labelled nodes is taken to reach as many far nodes per near node as there are of
  // the far label per one of the near (at least one): what it reaches where each far node has
  // one such relationship.
  std::optional<double> estimated_matches(const std::vector<PatternElement>& elements, const Cut& cut,
                                          bool by_nodes, bool sampled = false) const {
    const std::optional<std::map<std::string, std::uint64_t, std::less<>>> counts =
        graph_.cached_relationship_counts();
    double out = 1.0;
    for (std::size_t e = cut.from + 1; e < cut.to; e += 2) {
      const EdgePattern& r = *elements[e].edge();
      // Walked from the shared end: a head from its last node back.
      const std::size_t near_at = cut.shared_to ? e + 1 : e - 1;
      const std::size_t far_at = cut.shared_to ? e - 1 : e + 1;
      if (!r.connection_type || r.var_length) return std::nullopt;
      if (sampled) {
        if (const std::optional<double> degree = sampled_hop_degree(elements, e, near_at, far_at, by_nodes)) {
          out *= *degree;
          continue;
        }
      }
      if (!counts && !by_nodes) return std::nullopt;
      const std::optional<double> nodes = node_count(elements, near_at, by_nodes);
      if (!nodes) return std::nullopt;
      if (counts) {
        const auto it = counts->find(*r.connection_type);
        if (it == counts->end()) return std::nullopt;
        out *= static_cast<double>(it->second) / *nodes;
        continue;
      }
      const std::optional<double> far = node_count(elements, far_at, true);
      if (!far) return std::nullopt;
      out *= std::max(1.0, *far / *nodes);
    }
    return out;
  }

  // The same from counted relationships alone, a large number when unknown.
  double few_matches(const std::vector<PatternElement>& elements, const Cut& cut) const {
    return estimated_matches(elements, cut, false).value_or(1e9);
  }

  // About how many rows the rest of a lone pattern, matched from a scan of its first node, gives
  // for each node where a tail from elements[cut.from] meets it: the rows the hops before it
  // reach (estimated_matches by nodes, `sampled` or not) over the nodes it stands for
  // (node_count). Nothing when unknown.
  std::optional<double> rows_per_meeting_node(const std::vector<PatternElement>& elements, const Cut& cut,
                                              bool sampled = false) const {
    const std::optional<double> start = node_count(elements, 0, true);
    const std::optional<double> meets = node_count(elements, cut.from, true);
    if (!start || !meets) return std::nullopt;
    double rows = *start;
    if (cut.from > 0) {
      const std::optional<double> per_start =
          estimated_matches(elements, Cut{cut.index, 0, cut.from + 1, true, false}, true, sampled);
      if (!per_start) return std::nullopt;
      rows *= *per_start;
    }
    return rows / *meets;
  }

  // Whether the match keeps a relationship once the cut is taken.
  bool hop_outside(const Cut& cut) const {
    const std::size_t n = m_.patterns[cut.index].elements.size();
    if (patterns_with_hops_ > (n > 1 ? 1 : 0)) return true;
    return (cut.shared_from && cut.from > 0) || (cut.shared_to && cut.to < n);
  }

  // The patterns, in order, holding a relationship whose type may be one of the cut's: the only
  // ones a relationship of the cut may be the same as. (They may name patterns taken since, or
  // no longer holding such a relationship: the caller skips the first and compares the types.)
  struct Meeting {
    const std::vector<std::size_t>* one = nullptr;
    std::vector<std::size_t> merged;
    const std::vector<std::size_t>& patterns() const { return one != nullptr ? *one : merged; }
  };

  Meeting patterns_meeting(const Cut& cut) const {
    Meeting out;
    const auto& elements = m_.patterns[cut.index].elements;
    std::vector<const std::vector<std::size_t>*> lists;
    if (!untyped_.ids.empty()) lists.push_back(&untyped_.ids);
    for (std::size_t e = cut.from + 1; e < cut.to; e += 2) {
      const std::optional<std::set<std::string>> types = edge_types(*elements[e].edge());
      if (!types) {
        out.one = &with_hops_.ids;
        return out;
      }
      for (const std::string& t : *types) {
        const auto it = typed_.find(t);
        if (it != typed_.end() && std::find(lists.begin(), lists.end(), &it->second.ids) == lists.end()) {
          lists.push_back(&it->second.ids);
        }
      }
    }
    if (lists.size() == 1) {
      out.one = lists.front();
      return out;
    }
    for (const std::vector<std::size_t>* list : lists) out.merged.insert(out.merged.end(), list->begin(), list->end());
    std::sort(out.merged.begin(), out.merged.end());
    out.merged.erase(std::unique(out.merged.begin(), out.merged.end()), out.merged.end());
    return out;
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
    return any_rest_pair(cut, [&](std::size_t i, std::size_t r, std::size_t e,
                                  const std::optional<std::set<std::string>>& theirs) {
      const auto& els = m_.patterns[i].elements;
      if (!elements[e].edge()->var_length && !els[r].edge()->var_length) return false;
      return types_may_meet({edge_types(*elements[e].edge())}, {theirs});
    });
  }

  // Calls visit(i, r, e, types of r) for each relationship r of a live pattern i of the rest that
  // the cut meets (outside the cut where i is the cut's own pattern) and each relationship e of
  // the cut, until visit answers true; whether it did.
  template <class Visit>
  bool any_rest_pair(const Cut& cut, Visit&& visit) const {
    const Meeting meeting = patterns_meeting(cut);
    for (const std::size_t i : meeting.patterns()) {
      if (!live_[i]) continue;
      const auto& els = m_.patterns[i].elements;
      for (std::size_t r = 1; r < els.size(); r += 2) {
        const bool in_rest = i != cut.index || (cut.shared_from && r < cut.from) || (cut.shared_to && r >= cut.to);
        if (!in_rest) continue;
        const std::optional<std::set<std::string>> theirs = edge_types(*els[r].edge());
        for (std::size_t e = cut.from + 1; e < cut.to; e += 2)
          if (visit(i, r, e, theirs)) return true;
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
        if (long_walk(elements[i]) && !counting_.long_walk_pays(hops_ - (cut.to - cut.from) / 2)) {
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
    if (counting_.heavy_only && scope_.empty() && live_count_ == 1 && cut.shared_from && cut.from == 0 &&
        piece_filters(elements, cut.from + 1, cut.to, conditions_, own)) {
      return std::nullopt;
    }
    // A tail of one hop of a first match's lone pattern, with no matching after it, from a node
    // the rest's rows come to about once (its start, or one each of them reaches by a walk of
    // its own): a count or a test for each walks the node's relationships as the match does and
    // pays a subquery per row on top, which only nodes of many such relationships repay.
    if (scope_.empty() && live_count_ == 1 && cut.shared_from && cut.to - cut.from == 3 &&
        !counting_.matching_follows && !has_walk_of_hops(elements, cut.from, cut.to) &&
        (cut.from == 0 ? few_matches(elements, cut)
                       : estimated_matches(elements, cut, false, true).value_or(1e9)) < kManyMatchesPerNode &&
        (cut.from == 0 || rows_per_meeting_node(elements, cut, true).value_or(kRepeatsThatPay) < kRepeatsThatPay)) {
      return std::nullopt;
    }
    // A tail of several fixed hops of that pattern, with no matching after it, whose matches
    // are counted, is counted once per node where it meets the rest: that spares work only where the rest's rows come to
    // each such node several times. Where they come about once (always so at the start), each
    // count walks and builds what the match would, and the matcher counts the last hop of its
    // chain without building its rows anyway.
    if (counting_.counted && scope_.empty() && live_count_ == 1 && cut.shared_from && cut.to - cut.from >= 5 &&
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
    // True from the visit: the cut is not free.
    const bool refused = any_rest_pair(cut, [&](std::size_t i, std::size_t r, std::size_t e,
                                                const std::optional<std::set<std::string>>& theirs) {
          const auto& els = m_.patterns[i].elements;
          if (!types_may_meet({edge_types(*elements[e].edge())}, {theirs})) return false;
          if (elements[e].edge()->var_length || els[r].edge()->var_length) return true;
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
          if (!always && !beside && (!rows_order_free_ || !spares_rows)) return true;
          // Another pattern walked from the node where they meet starts with a relationship of
          // the part's type there: a count for each such relationship walks the part again for
          // every one, where the join finds the part's matches from the node once and reuses
          // them. That costs more than it spares where the node has many such relationships.
          if (!always && !beside && i != cut.index && r == 1 && meets && element_variable(els.front()) == meets) {
            const std::optional<std::set<std::string>> ours = edge_types(*elements[e].edge());
            if (ours && ours == theirs &&
                estimated_matches(els, Cut{i, 0, 3, true, false}, true).value_or(0.0) >= kManyMatchesPerNode) {
              return true;
            }
          }
          if (!always && beside && !spares_rows && may_fail) return true;
          if (!beside && rest_may_fail) return true;
          out.push_back(Exclusion{e, i, r, !(rows_order_free_ && spares_rows), always});
          return false;
        });
    if (refused) return std::nullopt;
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
    if (live_count_ > 1) out.push_back(Cut{index, 0, n, false, false});
    // Tails from node t on; node t stays in the match.
    for (std::size_t t = from_the_middle && index == 0 ? 2 : 0; t + 2 < n; t += 2) {
      out.push_back(Cut{index, t, n, true, false});
    }
    // Heads up to node t; the pattern then starts at node t.
    if (order_free_[index]) {
      for (std::size_t t = n - 1; t >= 2 && t < n; t -= 2) out.push_back(Cut{index, 0, t + 1, false, true});
    }
    return out;
  }

  // Takes the first free cut in the patterns' order. The patterns before `next_` were all found
  // to have none and keep none while nothing they depend on changes: only those a take may have
  // changed (`rejudge_`) are judged again before the scan goes on from `next_`.
  bool take_one() {
    while (!rejudge_.empty()) {
      const std::size_t i = *rejudge_.begin();
      rejudge_.erase(rejudge_.begin());
      if (live_[i] && take_from(i)) return true;
    }
    for (; next_ < m_.patterns.size(); ++next_) {
      if (live_[next_] && take_from(next_)) return true;
    }
    // A head that may not be taken where the pattern starts, of a pattern that may be walked
    // the way it was written: the tails of that walk.
    for (std::size_t i = 0; i < m_.patterns.size(); ++i) {
      if (!live_[i] || !written_back_[i] || order_free_[i]) continue;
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

  bool take_from(std::size_t i) {
    for (const Cut& cut : cuts_of(i)) {
      limits_.check_at(++cuts_judged_);
      std::optional<std::vector<Exclusion>> exclusions = cut_is_free(cut);
      if (!exclusions) continue;
      take(cut, *exclusions);
      return true;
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
      mentioned_[*r.variable].push_back(index);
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
    const std::size_t conditions_before = conditions_.size();
    part.where = take_conditions(conditions_, own);
    part.apart = std::move(apart);
    const std::size_t first = cut.from + (cut.shared_from ? 1 : 0);
    const std::size_t last = cut.to - (cut.shared_to ? 1 : 0);
    NameSet dropped;
    for (std::size_t i = first; i < last; ++i) {
      names_in_match_.remove(elements[i]);
      collect_pattern_element_variables(elements[i], dropped);
    }
    collect_pattern_variables(part.patterns, parts_names_);
    if (const std::optional<Predicate> w = with_told_apart(part.where, part.apart)) {
      collect_predicate_variables(*w, parts_names_);
    }
    for (const Pattern& pattern : part.patterns) parts_types_.add(pattern.elements);
    const bool first_part = parts_.empty();
    const bool had_hops = elements.size() > 1;
    hops_ -= (cut.to - cut.from) / 2;
    if (cut.shared_from) {
      elements.erase(elements.begin() + static_cast<std::ptrdiff_t>(cut.from + 1), elements.end());
    } else if (cut.shared_to) {
      elements.erase(elements.begin(), elements.begin() + static_cast<std::ptrdiff_t>(cut.to - 1));
    } else {
      live_[cut.index] = 0;
      --live_count_;
      unfile(cut.index);
    }
    if (had_hops && (!live_[cut.index] || elements.size() <= 1)) --patterns_with_hops_;
    parts_.push_back(std::move(part));
    // What a judgement reads that the take changed. The first part, or a clause left with one
    // pattern, or conditions taken along change what every cut may do; otherwise only the cuts
    // of the patterns that name what the part took may change: the rest stay as they were
    // judged (a relationship taken now blocks, as one of a part, whatever it blocked as one of
    // the match).
    if (first_part || live_count_ == 1 || conditions_.size() != conditions_before) {
      rejudge_.clear();
      next_ = 0;
      return;
    }
    if (live_[cut.index]) rejudge(cut.index);
    for (const std::string& name : dropped) {
      const auto it = mentioned_.find(name);
      if (it == mentioned_.end()) continue;
      for (const std::size_t i : it->second) {
        if (live_[i]) rejudge(i);
      }
    }
  }

  // A pattern taken whole: the lists it is filed in drop it once half of theirs are gone.
  void unfile(std::size_t i) {
    const auto drop = [this](Filed& list) {
      if (++list.taken * 2 <= list.ids.size()) return;
      std::erase_if(list.ids, [this](std::size_t k) { return !live_[k]; });
      list.taken = 0;
    };
    bool any = false;
    NameSet types;
    for (const PatternElement& e : m_.patterns[i].elements) {
      const EdgePattern* r = e.edge();
      if (r == nullptr) continue;
      if (const std::optional<std::set<std::string>> of = edge_types(*r)) {
        types.insert(of->begin(), of->end());
      } else {
        any = true;
      }
    }
    for (const std::string& t : types) drop(typed_[t]);
    if (any) drop(untyped_);
    if (m_.patterns[i].elements.size() > 1) drop(with_hops_);
  }

  void rejudge(std::size_t i) {
    if (i < next_) rejudge_.insert(i);
  }

  // Files pattern `i` under the names it mentions, those of its labelled nodes and the types of
  // its relationships (each list in the patterns' order).
  void index_pattern(std::size_t i) {
    const auto add = [i](std::vector<std::size_t>& list) {
      if (list.empty() || list.back() != i) list.push_back(i);
    };
    const auto file = [i](Filed& list) {
      if (list.ids.empty() || list.ids.back() != i) list.ids.push_back(i);
    };
    const auto& elements = m_.patterns[i].elements;
    if (elements.size() > 1) {
      ++patterns_with_hops_;
      file(with_hops_);
    }
    hops_ += elements.size() / 2;
    for (const PatternElement& e : elements) {
      NameSet names;
      collect_pattern_element_variables(e, names);
      for (const std::string& name : names) add(mentioned_[name]);
      if (const NodePattern* n = e.node(); n != nullptr && n->variable && n->node_type) add(labelled_[*n->variable]);
      if (const EdgePattern* r = e.edge()) {
        if (const std::optional<std::set<std::string>> types = edge_types(*r)) {
          for (const std::string& t : *types) file(typed_[t]);
        } else {
          file(untyped_);
        }
      }
    }
  }

  MatchClause& m_;
  std::vector<Predicate>& conditions_;
  const NameSet& scope_;
  const NameSet& needed_;
  // A flag per pattern, as the clause held them when the splitting began.
  std::vector<char> order_free_;
  std::vector<char> written_back_;
  bool rows_order_free_ = false;
  bool spares_what_follows_ = false;
  // Whether the match held a relationship of variable length when the splitting began.
  bool has_walks_ = false;
  std::size_t& names_;
  Counting counting_;
  mutable std::map<std::tuple<std::string, std::string, Direction, std::string>, std::optional<double>> degrees_;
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
  // Patterns taken whole are marked, not erased: the clause is packed once at the end.
  std::vector<char> live_;
  std::size_t live_count_ = 0;
  // Of the live patterns: those of a relationship or more, and their relationships.
  std::size_t patterns_with_hops_ = 0;
  std::size_t hops_ = 0;
  // The patterns by the names they mention, by the variables of their labelled nodes, by the
  // types of their relationships; those of a relationship of any type, and of any relationship.
  // Filed when the splitting begins (a pattern cut short may stay filed under what it lost).
  std::unordered_map<std::string, std::vector<std::size_t>> mentioned_;
  std::unordered_map<std::string, std::vector<std::size_t>> labelled_;
  struct Filed {
    std::vector<size_t> ids;
    // Of those, the patterns taken whole since the list last dropped them.
    std::size_t taken = 0;
  };
  std::unordered_map<std::string, Filed> typed_;
  Filed untyped_;
  Filed with_hops_;
  // Where the scan for a free cut goes on, and the patterns before it to judge again first.
  std::size_t next_ = 0;
  std::set<std::size_t> rejudge_;
};

}  // namespace

SplitParts split_match(MatchClause& m, std::vector<Predicate>& conditions, const NameSet& scope,
                       const NameSet& needed, std::vector<bool> order_free, std::vector<bool> reversible,
                       std::size_t& names, const Counting& counting, const PlanningGraphView& graph,
                       const PlanningLimits& limits, bool from_the_middle) {
  MatchSplitter splitter(m, conditions, scope, needed, std::move(order_free), std::move(reversible), names, counting,
                         graph, limits);
  splitter.from_the_middle = from_the_middle;
  SplitParts out;
  out.parts = splitter.run();
  out.spares_what_follows = splitter.spares_what_follows();
  return out;
}

}  // namespace tovlex::cypher::count_only
