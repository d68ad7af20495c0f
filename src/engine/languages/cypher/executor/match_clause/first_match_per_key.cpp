#include "engine/languages/cypher/executor/match_clause/first_match_per_key.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/container/node_hash_map.h>
#include <absl/hash/hash.h>

#include <algorithm>
#include <utility>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/ast/conjuncts.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/match_binding.h"
#include "engine/languages/cypher/executor/match_clause/match_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"
#include "engine/languages/cypher/planner/fallibility.h"
#include "engine/languages/cypher/planner/parameter_binding.h"
#include "engine/languages/cypher/planner/tree_walk.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Whether two relationship patterns may bind the same relationship: their types meet, or one
// of them does not name its types.
bool may_share_relationships(const EdgePattern& a, const EdgePattern& b) {
  auto types = [](const EdgePattern& r) -> std::optional<std::vector<std::string>> {
    if (!r.type_params.empty()) return std::nullopt;
    if (r.connection_types) return *r.connection_types;
    if (r.connection_type) return std::vector<std::string>{*r.connection_type};
    return std::nullopt;
  };
  const auto ta = types(a);
  const auto tb = types(b);
  if (!ta || !tb) return true;
  return std::any_of(ta->begin(), ta->end(),
                     [&](const std::string& t) { return std::find(tb->begin(), tb->end(), t) != tb->end(); });
}

// The last element of the pattern that binds a variable `where` reads (a relationship counts
// at the node after it); the pattern's end when it reads anything else.
std::size_t last_place_read(const std::vector<PatternElement>& elements, const NameSet& read) {
  std::size_t last = 0;
  for (const std::string& name : read) {
    std::size_t at = elements.size();
    for (std::size_t i = 0; i < elements.size() && at == elements.size(); ++i) {
      const NodePattern* n = elements[i].node();
      const EdgePattern* r = elements[i].edge();
      if (n != nullptr && n->variable && *n->variable == name) at = i;
      if (r != nullptr && r->variable && *r->variable == name && !r->var_length) at = i + 1;
    }
    if (at >= elements.size()) return elements.size() - 1;
    last = std::max(last, at);
  }
  return last;
}

void collect_subquery_names(const Predicate& p, NameSet& out);

void collect_subquery_names(const Expression& e, NameSet& out) {
  for_each_expression_child(
      e, [&](const Expression& x) { collect_subquery_names(x, out); },
      [&](const Predicate& x) { collect_subquery_names(x, out); },
      [&](const std::vector<Pattern>& x) { collect_pattern_variables(x, out); });
}

// The variables the patterns of the subqueries inside `p` name.
void collect_subquery_names(const Predicate& p, NameSet& out) {
  for_each_predicate_child(
      p, [&](const Expression& x) { collect_subquery_names(x, out); },
      [&](const Predicate& x) { collect_subquery_names(x, out); },
      [&](const std::vector<Pattern>& x) { collect_pattern_variables(x, out); });
}

// What a conjunct reads of the walk: its variables less those a subquery of it binds itself
// (the walk runs on no earlier rows, so a subquery's name the pattern does not bind is its own).
// An EXISTS of a node of the walk is then judged where that node is bound.
NameSet walk_reads(const Predicate& c, const std::vector<PatternElement>& elements) {
  NameSet reads;
  collect_predicate_variables(c, reads);
  NameSet inner;
  collect_subquery_names(c, inner);
  for (const std::string& name : inner) {
    const bool walk_binds = std::any_of(elements.begin(), elements.end(), [&](const PatternElement& e) {
      const NodePattern* n = e.node();
      const EdgePattern* r = e.edge();
      return (n != nullptr && n->variable == name) || (r != nullptr && r->variable == name);
    });
    if (!walk_binds) reads.erase(name);
  }
  return reads;
}

// The element of the node variable `name`; the pattern's size when no node binds it.
std::size_t node_place_of(const std::vector<PatternElement>& elements, const std::string& name) {
  for (std::size_t i = 0; i < elements.size(); i += 2) {
    const NodePattern* n = elements[i].node();
    if (n != nullptr && n->variable && *n->variable == name) return i;
  }
  return elements.size();
}

[[noreturn]] void stop_walk(std::string message) { throw MatcherFailure{std::move(message)}; }

// The walk's state. find_matches extends its frontier hop by hop, each match by its expansion
// results in production order, so its answer is ordered as a depth-first walk taking the start
// candidates and each hop's results in that same order would meet the matches.
class KeyWalk {
 public:
  KeyWalk(const PatternMatcher& m, const std::vector<PatternElement>& elements,
          const std::vector<std::string>& keys, FunctionRef<bool(const PatternMatch&, const std::vector<std::uint32_t>&)> accept,
          std::uint64_t& steps, const std::vector<WalkCheck>& checks,
          std::optional<FunctionRef<bool(const PatternMatch&, std::size_t)>> check,
          const std::vector<std::size_t>* sources)
      : m_(m),
        ctx_(matcher_scan_context(m)),
        elements_(elements),
        accept_(accept),
        steps_(steps),
        checks_(checks),
        check_(check),
        checks_at_(elements.size()),
        edges_(elements.size()),
        at_(elements.size()),
        levels_(elements.size()),
        results_(elements.size()),
        hop_memo_(elements.size()) {
    for (std::size_t i = 0; i < elements.size(); ++i) sources_.push_back(sources != nullptr ? (*sources)[i] : i);
    if (check_) {
      for (std::size_t k = 0; k < checks.size(); ++k) checks_at_[checks[k].at].push_back(k);
    }
    for (const std::string& key : keys) {
      std::size_t at = elements.size();
      for (std::size_t i = 0; i < elements.size(); i += 2) {
        const NodePattern* n = elements[i].node();
        if (n != nullptr && n->variable && *n->variable == key) {
          at = i;
          break;
        }
      }
      TOVLEX_CHECK(at < elements.size(), "a key of the walk is a node of its pattern");
      key_nodes_.push_back(elements[at].node());
      key_places_.push_back(at);
      key_depth_ = std::max(key_depth_, at);
    }
    // Two keys, the last two nodes the walk binds them at, one hop apart: see exhausted().
    if (key_nodes_.size() == 2 && key_depth_ >= 2 && sources_[key_depth_ - 2] == key_depth_ - 2) {
      const NodePattern* before = elements[key_depth_ - 2].node();
      for (std::size_t k = 0; k < 2; ++k) {
        if (before != nullptr && before->variable && *key_nodes_[k]->variable == *before->variable &&
            *key_nodes_[1 - k]->variable != *before->variable) {
          near_key_ = k;
        }
      }
    }
  }

  // Where a later pattern begins at element `junction_`, the walk below it (the rest) depends
  // on the prefix only through the nodes it starts from, the relationships it may not repeat,
  // and what the WHERE reads. Once the rest was walked from one binding of those nodes and of
  // the prefix's keys, every binding of the keys it can give was met: a later prefix binding
  // them alike gives none that is new, unless the relationship of the prefix that the rest may
  // share differs, which one more walk settles (the rest then may share one relationship only).
  // A single pattern has its rest below the place of the last key: a walk reaches it only for
  // a binding of the keys no kept match has, so a later prefix that binds the memo's nodes alike
  // finds no match there either (the first walk kept none).
  void plan_memo(const NameSet* late_reads) {
    std::size_t junction = elements_.size();
    for (std::size_t i = 0; i + 1 < elements_.size(); i += 2) {
      if (sources_[i] != i) {
        junction = i;
        break;
      }
    }
    if (junction >= elements_.size()) {
      if (key_depth_ == 0 || key_depth_ + 1 >= elements_.size()) return;
      junction = key_depth_;
    }
    std::vector<std::size_t> places;
    auto add_place = [&](std::size_t at) {
      if (std::find(places.begin(), places.end(), at) == places.end()) places.push_back(at);
    };
    // A node of the rest named as one of the prefix is bound by it; a relationship so named
    // ties the rest to the prefix's relationship.
    for (std::size_t k = junction + 1; k < elements_.size(); ++k) {
      const NodePattern* n = elements_[k].node();
      const EdgePattern* r = elements_[k].edge();
      const std::optional<std::string>& name = n != nullptr ? n->variable : r->variable;
      if (!name) continue;
      for (std::size_t i = 0; i <= junction; ++i) {
        const NodePattern* pn = elements_[i].node();
        const EdgePattern* pr = elements_[i].edge();
        if (pr != nullptr && pr->variable == name) return;
        if (pn != nullptr && pn->variable == name) {
          if (r != nullptr) return;
          add_place(i);
          break;
        }
      }
    }
    for (std::size_t i = 0; i <= junction; i += 2) {
      const NodePattern* n = elements_[i].node();
      if (n == nullptr || !n->variable) continue;
      const bool key = std::any_of(key_nodes_.begin(), key_nodes_.end(),
                                   [&](const NodePattern* k) { return *k->variable == *n->variable; });
      if (key) add_place(i);
    }
    for (std::size_t i = junction; i + 1 < elements_.size(); i += 2) {
      if (sources_[i] <= junction) add_place(sources_[i]);
    }
    // What the WHERE judges below the junction reads of the prefix is part of the binding
    // remembered: nodes only.
    NameSet where_reads;
    if (late_reads != nullptr) where_reads = *late_reads;
    for (const WalkCheck& c : checks_) {
      if (check_ && c.at > junction) where_reads.insert(c.reads.begin(), c.reads.end());
    }
    for (const std::string& name : where_reads) {
      for (std::size_t i = 0; i <= junction; ++i) {
        const NodePattern* n = elements_[i].node();
        const EdgePattern* r = elements_[i].edge();
        if (r != nullptr && r->variable == name) return;
        if (n != nullptr && n->variable == name) {
          add_place(i);
          break;
        }
      }
    }
    std::optional<std::size_t> shared;
    for (std::size_t i = 1; i < junction; i += 2) {
      const EdgePattern* r = elements_[i].edge();
      for (std::size_t k = junction + 1; k < elements_.size(); k += 2) {
        const EdgePattern* s = elements_[k].edge();
        if (r == nullptr || s == nullptr || !may_share_relationships(*r, *s)) continue;
        // One relationship of each side at most, neither a walk of several hops.
        if (r->var_length || s->var_length || (shared && *shared != i) || (shared_rest_ && *shared_rest_ != k)) return;
        shared = i;
        shared_rest_ = k;
      }
    }
    std::sort(places.begin(), places.end());
    for (std::size_t at : places) memo_nodes_.push_back(elements_[at].node());
    junction_ = junction;
    shared_ = shared;
  }

  void run() {
    const NodePattern* first = elements_[0].node();
    if (first == nullptr) stop_walk(std::string(kPatternStartText));
    std::optional<std::vector<std::uint32_t>> sources;
    if (elements_.size() >= 2) sources = m_.type_source_candidates(*first, elements_[1].edge(), std::nullopt);
    NodeScanResult scanned;
    if (!sources) {
      scanned = m_.graph->scan_nodes_indexed(ctx_, *first);
      if (!scanned.ok()) stop_walk(std::move(*scanned.failure));
    }
    const std::vector<std::uint32_t>& candidates = sources ? *sources : scanned.nodes;
    match_reads::add(candidates.size());
    for (const std::uint32_t start : candidates) {
      tick();
      levels_[0] = m_.make_initial_match(*first, start);
      walk(levels_[0], start, 0);
    }
  }

 private:
  void tick() {
    if (++steps_ % kExpansionCheckInterval == 0) {
      if (auto failure = m_.limit_failure()) stop_walk(std::move(*failure));
    }
  }

  // The keys' nodes into key_, read from the places the walk stands on and, for the variable
  // of `target`, from `t`.
  void key_of(const NodePattern* target, std::uint32_t t) {
    key_.clear();
    for (std::size_t k = 0; k < key_nodes_.size(); ++k) {
      const NodePattern* n = key_nodes_[k];
      if (target != nullptr && target->variable && *n->variable == *target->variable) {
        key_.push_back(t);
        continue;
      }
      key_.push_back(at_[key_places_[k]]);
    }
  }

  // Keys of one or two nodes are kept as one number, of three or four as two.
  bool seen(const std::vector<std::uint32_t>& key) const {
    if (key.size() <= 2) return seen_small_.contains(packed(key));
    if (key.size() <= 4) return seen_four_.contains(packed_four(key));
    return seen_.contains(key);
  }
  void remember(const std::vector<std::uint32_t>& key) {
    if (near_key_) ++kept_from_[key[*near_key_]];
    if (key.size() <= 2) {
      seen_small_.insert(packed(key));
    } else if (key.size() <= 4) {
      seen_four_.insert(packed_four(key));
    } else {
      seen_.insert(key);
    }
  }
  static std::uint64_t packed(const std::vector<std::uint32_t>& key) {
    return key.size() == 1 ? key[0] : (std::uint64_t{key[0]} << 32) | key[1];
  }
  static std::pair<std::uint64_t, std::uint64_t> packed_four(const std::vector<std::uint32_t>& key) {
    const std::uint64_t last = key.size() == 4 ? key[3] : 0;
    return {(std::uint64_t{key[0]} << 32) | key[1], (std::uint64_t{key[2]} << 32) | last};
  }

  // Where the keys are the node `end` the walk stands on and the next one it reaches, the
  // nodes that hop can reach bound how many bindings of the keys there are from `end`: once that
  // many are kept, a walk from `end` finds none that is new.
  bool exhausted(std::uint32_t end) const {
    const auto reach = reach_.find(end);
    if (reach == reach_.end()) return false;
    const auto kept = kept_from_.find(end);
    return kept != kept_from_.end() && kept->second >= reach->second;
  }
  void note_reach(std::uint32_t end, const std::vector<ExpansionResult>& results) {
    if (reach_.contains(end)) return;
    absl::flat_hash_set<std::uint32_t> nodes;
    for (const auto& result : results) nodes.insert(result.first);
    reach_.emplace(end, nodes.size());
  }

  // Whether the rest below the junction was walked for the prefix `match` binds as it does
  // (see plan_memo); else remembers that it is walked now.
  bool remembered_rest(const PatternMatch& match) {
    memo_key_.clear();
    for (const NodePattern* n : memo_nodes_) {
      const std::optional<std::uint32_t> node = m_.bound_node_of(*n, match);
      TOVLEX_CHECK(node.has_value(), "the prefix of the walk binds the nodes it is remembered by");
      memo_key_.push_back(*node);
    }
    const std::uint32_t shared = shared_ ? edges_[*shared_] : 0;
    auto [entry, fresh] = memo_.try_emplace(memo_key_, RestWalks{shared, false});
    if (fresh) return false;
    if (!shared_ || entry->second.twice || entry->second.first_shared == shared) return true;
    entry->second.twice = true;
    return false;
  }

  // The results of the hop after element `i` from `end`. Each place has its own room for them,
  // reused; past the start, a fixed hop to a target no match binds gives the same results from
  // the same node every time (the persons of a city the walk reaches again and again), so they
  // are kept per node while the kept results stay few enough.
  const std::vector<ExpansionResult>& hop_results(std::size_t i, std::uint32_t end,
                                                  const EdgePattern& edge, const NodePattern& target,
                                                  std::optional<std::uint32_t> bound) {
    std::vector<ExpansionResult>& room = results_[i];
    const bool keep = i > 0 && !edge.var_length && !bound && kept_results_ < kKeptHopResultsMax;
    if (keep) {
      if (const auto it = hop_memo_[i].find(end); it != hop_memo_[i].end()) return it->second;
    }
    expand_from_into(m_, ctx_, end, edge, target, std::nullopt, bound, scratch_, room);
    if (!keep) return room;
    kept_results_ += room.size() + 1;
    return hop_memo_[i].emplace(end, room).first->second;
  }

  // Walks on from `match`, whose last node (at element `i`) is `end`; true once a match below
  // was kept.
  bool walk(const PatternMatch& match, std::uint32_t end, std::size_t i) {
    at_[i] = end;
    if (i == key_depth_ && i == 0) {
      key_of(nullptr, 0);
      if (seen(key_)) return false;
    }
    for (const std::size_t k : checks_at_[i]) {
      if (!(*check_)(match, k)) return false;
    }
    if (i + 1 >= elements_.size()) {
      key_of(nullptr, 0);
      if (!accept_(match, key_)) return false;
      remember(key_);
      return true;
    }
    if (i == junction_ && remembered_rest(match)) return false;
    // A later pattern of the chain leaves from a node bound before.
    if (sources_[i] != i) {
      const std::optional<std::uint32_t> from = m_.bound_node_of(*elements_[sources_[i]].node(), match);
      TOVLEX_CHECK(from.has_value(), "a later pattern of the walk starts at a node bound before");
      end = *from;
    }
    const EdgePattern* edge = elements_[i + 1].edge();
    if (edge == nullptr) stop_walk(std::string(kEdgeExpectedText));
    if (i + 2 >= elements_.size()) stop_walk(std::string(kNodeMissingText));
    const NodePattern* target = elements_[i + 2].node();
    if (target == nullptr) stop_walk(std::string(kNodeExpectedText));
    std::optional<std::string> anon_path;
    if (edge->var_length && !edge->variable && edge->needs_path_info) {
      anon_path = anonymous_path_name(*edge, i + 2);
    }
    const bool record_steps = edge->needs_path_info && !edge->var_length;
    const std::optional<std::uint32_t> bound = m_.bound_node_of(*target, match);
    const bool counted = near_key_ && i + 2 == key_depth_ && !bound;
    if (counted && exhausted(end)) return false;
    const std::vector<ExpansionResult>& results = hop_results(i, end, *edge, *target, bound);
    if (counted) note_reach(end, results);
    for (const auto& [t, b] : results) {
      if (relationship_reused(match, b)) continue;
      tick();
      if (!target_agrees(m_, match, *target, t)) continue;
      // A binding of the keys that a kept match has is not walked again.
      if (i + 2 == key_depth_) {
        key_of(target, t);
        if (seen(key_)) continue;
      }
      if (const auto* e = b.edge()) edges_[i + 1] = e->edge;
      PatternMatch& next = levels_[i + 2];
      m_.extend_match_into(next, match, *edge, *target, anon_path, record_steps, b, t);
      const bool kept = walk(next, t, i + 2);
      // From the place of the last key on, every match below binds the keys as the kept one.
      if (kept && i >= key_depth_) return true;
    }
    return false;
  }

  const PatternMatcher& m_;
  const NodeScanContext ctx_;
  const std::vector<PatternElement>& elements_;
  FunctionRef<bool(const PatternMatch&, const std::vector<std::uint32_t>&)> accept_;
  std::uint64_t& steps_;
  const std::vector<WalkCheck>& checks_;
  std::optional<FunctionRef<bool(const PatternMatch&, std::size_t)>> check_;
  // The checks judged at each element.
  std::vector<std::vector<std::size_t>> checks_at_;
  std::vector<std::size_t> sources_;
  // The rest below a junction, remembered per binding of memo_nodes_ (see plan_memo).
  struct RestWalks {
    std::uint32_t first_shared = 0;
    bool twice = false;
  };
  std::size_t junction_ = static_cast<std::size_t>(-1);
  std::vector<const NodePattern*> memo_nodes_;
  std::optional<std::size_t> shared_;
  std::optional<std::size_t> shared_rest_;
  absl::flat_hash_map<std::vector<std::uint32_t>, RestWalks> memo_;
  std::vector<std::uint32_t> memo_key_;
  // The relationship the walk's match binds at each fixed hop.
  std::vector<std::uint32_t> edges_;
  std::vector<std::uint32_t> at_;
  std::vector<const NodePattern*> key_nodes_;
  // The first place of each key's node (it binds the node there), and the node the walk's
  // match binds at each node place.
  std::vector<std::size_t> key_places_;
  std::size_t key_depth_ = 0;
  absl::flat_hash_set<std::vector<std::uint32_t>> seen_;
  absl::flat_hash_set<std::uint64_t> seen_small_;
  absl::flat_hash_set<std::pair<std::uint64_t, std::uint64_t>> seen_four_;
  // Which key is bound at the node before the last key's, when the other is bound by the hop
  // from it; how many nodes that hop reaches from a node, and how many bindings were kept there.
  std::optional<std::size_t> near_key_;
  absl::flat_hash_map<std::uint32_t, std::size_t> reach_;
  absl::flat_hash_map<std::uint32_t, std::size_t> kept_from_;
  std::vector<std::uint32_t> key_;
  VisitedScratch scratch_;
  std::vector<PatternMatch> levels_;
  std::vector<std::vector<ExpansionResult>> results_;
  // The fixed hops' results kept per place and node (see hop_results), and how many in all. A
  // node-based map: the results of one place stay where they are while the walk below goes on.
  static constexpr std::size_t kKeptHopResultsMax = std::size_t{1} << 18;
  std::vector<absl::node_hash_map<std::uint32_t, std::vector<ExpansionResult>>> hop_memo_;
  std::size_t kept_results_ = 0;
};

}  // namespace

std::optional<std::string> walk_first_match_per_key(
    const PatternMatcher& m, const std::vector<PatternElement>& elements,
    const std::vector<std::string>& keys, FunctionRef<bool(const PatternMatch&, const std::vector<std::uint32_t>&)> accept,
    std::uint64_t& steps, const std::vector<WalkCheck>& checks,
    std::optional<FunctionRef<bool(const PatternMatch&, std::size_t)>> check,
    const std::vector<std::size_t>* sources, const NameSet* late_reads) {
  if (elements.empty()) return std::nullopt;
  try {
    PinGuard pin = m.graph->backend.pin_reads();
    KeyWalk walk(m, elements, keys, accept, steps, checks, check, sources);
    walk.plan_memo(late_reads);
    walk.run();
  } catch (MatcherFailure& f) {
    return std::move(f.message);
  }
  return std::nullopt;
}

bool first_match_walk_applies(const CypherExecutor& exec, const MatchClause& clause,
                              std::optional<std::uint64_t> limit,
                              std::optional<std::uint64_t> limit_hint, const Predicate* where,
                              bool paths_bound) {
  const bool budgeted = exec.budget && exec.budget->max_work_units;
  return !clause.first_match_keys.empty() && !limit && !limit_hint && !paths_bound &&
         clause.path_assignments.empty() && !budgeted && (where == nullptr || !predicate_may_fail(*where));
}

std::vector<ResultRow> first_match_rows(CypherExecutor& exec, const PatternMatcher& m,
                                        const std::vector<PatternElement>& elements,
                                        const std::vector<std::string>& keys, const Predicate* where,
                                        bool with_fixed_path, const std::vector<std::size_t>* chain) {
  std::vector<ResultRow> rows;
  NameSet read;
  if (where != nullptr) collect_predicate_variables(*where, read);
  // Each conjunct of the WHERE is judged at the place that binds the last of what it reads, so
  // that the walk goes on only below the partial matches that pass it (the WHERE cannot fail,
  // so the order it is judged in does not show). One that calls something volatile keeps the
  // WHERE whole. What reads a relationship of several hops, or anything the walk does not bind,
  // is judged on the whole match.
  std::vector<const Predicate*> conjuncts;
  if (where != nullptr) {
    if (predicate_calls_volatile(*where)) {
      conjuncts.push_back(where);
    } else {
      append_conjuncts(*where, conjuncts);
    }
  }
  std::vector<WalkCheck> checks;
  std::vector<std::vector<const Predicate*>> judged_at;
  std::vector<const Predicate*> late;
  NameSet late_reads;
  for (const Predicate* c : conjuncts) {
    const NameSet reads = walk_reads(*c, elements);
    const std::size_t at = last_place_read(elements, reads);
    if (at + 1 >= elements.size()) {
      late.push_back(c);
      late_reads.insert(reads.begin(), reads.end());
      continue;
    }
    std::size_t k = 0;
    while (k < checks.size() && checks[k].at != at) ++k;
    if (k == checks.size()) {
      checks.push_back(WalkCheck{at, {}});
      judged_at.emplace_back();
    }
    checks[k].reads.insert(reads.begin(), reads.end());
    judged_at[k].push_back(c);
  }
  // Judged early on nodes alone, a part of the WHERE that calls nothing volatile gives the same
  // answer for the same nodes: it is judged once per binding of them.
  struct Judged {
    std::vector<const NodePattern*> nodes;
    bool by_nodes = false;
    absl::flat_hash_map<std::vector<std::uint32_t>, bool> seen;
  };
  std::vector<Judged> judged(checks.size());
  for (std::size_t k = 0; k < checks.size(); ++k) {
    judged[k].by_nodes = !predicate_calls_volatile(*where);
    for (const std::string& name : checks[k].reads) {
      const std::size_t at = node_place_of(elements, name);
      if (at > checks[k].at) judged[k].by_nodes = false;
      if (!judged[k].by_nodes) break;
      judged[k].nodes.push_back(elements[at].node());
    }
  }
  std::vector<std::uint32_t> judged_key;
  const auto judge = [&](const PatternMatch& match, std::size_t k) {
    Judged& j = judged[k];
    if (j.by_nodes) {
      judged_key.clear();
      for (const NodePattern* n : j.nodes) {
        const std::optional<std::uint32_t> node = m.bound_node_of(*n, match);
        TOVLEX_CHECK(node.has_value(), "a node the early condition reads is bound where it is judged");
        judged_key.push_back(*node);
      }
      if (const auto it = j.seen.find(judged_key); it != j.seen.end()) return it->second;
    }
    ResultRow row;
    reserve_for_match(row, match);
    bind_match_into_row(exec, row, match, elements, false);
    const bool pass = std::all_of(judged_at[k].begin(), judged_at[k].end(), [&](const Predicate* c) {
      return exec.evaluate_predicate(*c, row) == Truth(true);
    });
    if (j.by_nodes) j.seen.emplace(judged_key, pass);
    return pass;
  };
  // Nothing after the clause reads more than the keys (the projection that folds the rows
  // reads only them), so where no WHERE is left to judge a whole match, a row binds the keys'
  // nodes alone.
  std::vector<const NodePattern*> key_nodes;
  for (const std::string& key : keys) {
    const std::size_t at = node_place_of(elements, key);
    TOVLEX_CHECK(at < elements.size(), "a key of the walk is a node of its pattern");
    key_nodes.push_back(elements[at].node());
  }
  const bool keys_only = late.empty();
  const auto keep = [&](const PatternMatch& match, const std::vector<std::uint32_t>& key) {
    ResultRow row;
    if (keys_only) {
      row.nodes.reserve(key_nodes.size());
      for (std::size_t k = 0; k < key_nodes.size(); ++k) row.bind_node(*key_nodes[k]->variable, key[k]);
      rows.push_back(std::move(row));
      return true;
    }
    reserve_for_match(row, match, with_fixed_path);
    bind_match_into_row(exec, row, match, elements, with_fixed_path, with_fixed_path);
    for (const Predicate* c : late) {
      if (exec.evaluate_predicate(*c, row) != Truth(true)) return false;
    }
    rows.push_back(std::move(row));
    return true;
  };
  std::optional<FunctionRef<bool(const PatternMatch&, std::size_t)>> check;
  if (!checks.empty()) check.emplace(judge);
  std::uint64_t steps = 0;
  std::optional<std::string> failure =
      walk_first_match_per_key(m, elements, keys, keep, steps, checks, check, chain, &late_reads);
  if (failure) throw EngineError::cypher_execution(std::move(*failure));
  static const WorkBudget kNoBudget;
  charge_row_budget(exec.budget ? *exec.budget : kNoBudget, 0, rows.size(), "MATCH");
  return rows;
}

}  // namespace tovlex::cypher
