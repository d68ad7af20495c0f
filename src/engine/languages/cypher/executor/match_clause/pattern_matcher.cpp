#include "engine/languages/cypher/executor/match_clause/pattern_matcher.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/languages/cypher/executor/match_clause/match_reads.h"
#include "engine/languages/cypher/executor/node_reads.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

namespace {

[[noreturn]] void fail(std::string message) { throw MatcherFailure{std::move(message)}; }
[[noreturn]] void fail(std::string_view message) { throw MatcherFailure{std::string(message)}; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return a * b;
}

// A node id as text: integers in decimal, floats in their shortest round-trip form, strings as
// they are, anything else by its display text.
std::string id_text(const Value& id) {
  if (id.is_unique_id()) return std::to_string(id.as_unique_id());
  if (id.is_int64()) return std::to_string(id.as_int64());
  if (id.is_float64()) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, id.as_float64());
    return std::string(buf, r.ptr);
  }
  if (id.is_string()) return std::string(id.as_str());
  return id.to_display_string();
}

bool repeated_node_variable(const std::vector<PatternElement>& elements) {
  // A set of the names seen: a pattern of thousands of hops is judged in time linear in them.
  absl::flat_hash_set<std::string_view> names;
  for (const PatternElement& e : elements) {
    const NodePattern* n = e.node();
    if (n == nullptr || !n->variable) continue;
    if (!names.insert(*n->variable).second) return true;
  }
  return false;
}

// Keeps the first match for each end node, in order.
void keep_first_per_end(std::vector<PatternMatch>& matches, std::vector<std::uint32_t>& ends) {
  absl::flat_hash_set<std::uint32_t> seen;
  std::size_t w = 0;
  for (std::size_t r = 0; r < matches.size(); ++r) {
    if (!seen.insert(ends[r]).second) continue;
    if (w != r) {
      matches[w] = std::move(matches[r]);
      ends[w] = ends[r];
    }
    ++w;
  }
  matches.resize(w);
  ends.resize(w);
}

// Marks an internal binding name; never part of valid UTF-8, so of no name a user writes.
constexpr char kInternalNameMark = '\xff';

// `stem`, the mark, and the serial number, else (without one) '@' and the place in the pattern.
std::string internal_name(std::string_view stem, std::uint64_t serial, std::size_t position) {
  std::string name(stem);
  name.push_back(kInternalNameMark);
  if (serial == 0) {
    name.push_back('@');
    name += std::to_string(position);
  } else {
    name += std::to_string(serial);
  }
  return name;
}

// ---- the flat pass ------------------------------------------------------------------------------
//
// A pattern of fixed-length hops matched without caps or deduplication keeps its partial matches
// as a tree of small entries, one level per hop (the node reached, the relationship crossed, the
// entry of the level before), instead of a PatternMatch per partial match that copies every
// binding of its prefix at every hop. The levels are filled in the order the breadth-first pass
// fills its frontiers, with the same checks at the same counts, so the matches, their order and
// every failure are those of the general pass; a PatternMatch is made only for a complete match.

bool flat_pass_applies(const PatternMatcher& m, const std::vector<PatternElement>& elements) {
  if (!m.index_only || m.max_matches || m.distinct_var || m.parallel) return false;
  const std::size_t n = elements.size();
  if (n < 3 || n % 2 == 0) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 2 == 0) {
      if (elements[i].node() == nullptr) return false;
    } else {
      const EdgePattern* edge = elements[i].edge();
      if (edge == nullptr || edge->var_length) return false;
    }
  }
  return true;
}

struct FlatEntry {
  std::size_t parent = 0;
  std::uint32_t node = 0;
  // What the hop into this entry bound for its relationship: an Edge, or (lean) only the node.
  bool lean = false;
  MatchBinding::Edge edge;
};

// What one hop of the flat pass needs, worked out once.
struct FlatHop {
  const EdgePattern* edge = nullptr;
  const NodePattern* target = nullptr;
  bool record_steps = false;
  // The relationship is kept in the match (path steps or its variable): later hops may not reuse it.
  bool recorded = false;
  // The node the outer row binds the target's variable to.
  std::optional<std::uint32_t> outer;
  // The first earlier node position of the pattern with the target's variable.
  std::optional<std::size_t> earlier;
  // Where the relationship variable and the target variable sit in the complete match.
  std::optional<std::size_t> edge_slot;
  std::optional<std::size_t> target_slot;
};

// The expansions of one hop from each node, kept for the pass: a frontier after the first hop
// reaches many nodes several times (the friends of friends of a person), and a fixed-length
// hop's expansion depends on its source alone, so each node's adjacency is walked once instead
// of once per partial match ending there. Hops whose relationship and target tests are alike
// (every hop of `(a:P)-[:R]->(b:P)-[:R]->(c:P)`) share one memo. An entry keeps what the hop
// binds: the relationship crossed, or (lean) only the node reached.
class HopMemo {
 public:
  struct Entry {
    std::uint32_t reached = 0;
    std::uint32_t edge = 0;
    InternedKey type;
    bool lean = false;
  };
  // Where nodes number at most `dense_up_to`, their lists are found through a slot array (4
  // bytes a node) once enough are kept to pay for it; till then, and otherwise, through a map.
  // A pass from a few start nodes (one per call of a count) keeps few lists and never fills
  // a slot per node of the graph.
  HopMemo(std::uint64_t node_bound, std::uint64_t dense_up_to)
      : dense_bound_(node_bound <= dense_up_to ? node_bound : 0) {}
  bool on() const noexcept { return on_; }
  // The kept list of `node`, or null. `counted`: the look-up tells whether nodes come back (a
  // first hop's sources never do).
  const std::pair<std::uint32_t, std::uint32_t>* find(std::uint32_t node, bool counted) {
    lookups_ += counted ? 1 : 0;
    std::uint32_t slot = 0;
    if (node < slots_.size()) {
      slot = slots_[node];
    } else if (auto it = extra_.find(node); it != extra_.end()) {
      slot = it->second;
    }
    if (slot == 0) return nullptr;
    hits_ += counted ? 1 : 0;
    return &spans_[slot - 1];
  }
  // Keeps `results` as the list of `node`; false (and the memo off) past a cap on what is kept
  // or once nodes hardly ever come back.
  bool keep(std::uint32_t node, const std::vector<ExpansionResult>& results) {
    constexpr std::size_t kMaxKept = std::size_t{1} << 20;
    constexpr std::uint64_t kProbe = 8192;
    if (pool_.size() + results.size() > kMaxKept || (lookups_ >= kProbe && hits_ * 8 < lookups_)) {
      on_ = false;
      slots_ = {};
      extra_.clear();
      spans_ = {};
      pool_ = {};
      return false;
    }
    const auto begin = static_cast<std::uint32_t>(pool_.size());
    for (const auto& [t, b] : results) {
      const MatchBinding::Edge* e = b.edge();
      pool_.push_back(e != nullptr ? Entry{t, e->edge, e->connection_type, false} : Entry{t, 0, {}, true});
    }
    spans_.emplace_back(begin, static_cast<std::uint32_t>(results.size()));
    const auto slot = static_cast<std::uint32_t>(spans_.size());
    if (node < slots_.size()) {
      slots_[node] = slot;
    } else {
      extra_.emplace(node, slot);
      if (slots_.empty() && extra_.size() * 32 > dense_bound_ && dense_bound_ > 0) {
        slots_.assign(static_cast<std::size_t>(dense_bound_), 0);
        absl::erase_if(extra_, [&](const auto& entry) {
          if (entry.first >= slots_.size()) return false;
          slots_[entry.first] = entry.second;
          return true;
        });
      }
    }
    return true;
  }
  const Entry* entries() const noexcept { return pool_.data(); }

 private:
  bool on_ = true;
  std::uint64_t dense_bound_ = 0;
  std::vector<std::uint32_t> slots_;
  absl::flat_hash_map<std::uint32_t, std::uint32_t> extra_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> spans_;
  std::vector<Entry> pool_;
  std::uint64_t lookups_ = 0;
  std::uint64_t hits_ = 0;
};

// Whether two fixed-length hops expand every node alike: the same relationship pattern but for
// its variable's name (not its presence: a lean hop binds no relationship), into the same
// target pattern but for its variable.
bool hops_expand_alike(const EdgePattern& a, const NodePattern& at, const EdgePattern& b,
                       const NodePattern& bt) {
  if (a.variable.has_value() != b.variable.has_value()) return false;
  EdgePattern ea = a;
  ea.variable = b.variable;
  if (!(ea == b)) return false;
  NodePattern na = at;
  na.variable = bt.variable;
  return na == bt;
}

void flat_pass(const PatternMatcher& m, const NodeScanContext& ctx,
               const std::vector<PatternElement>& elements,
               const std::vector<std::uint32_t>& candidates, std::size_t count,
               const std::function<void(const PatternMatch&)>* sink, MatchResult& result) {
  const NodePattern& first = *elements[0].node();
  const std::size_t hops = elements.size() / 2;

  // The complete match's layout: the bindings in the order the hops make them.
  PatternMatch complete;
  std::optional<std::size_t> first_slot;
  if (first.variable) {
    first_slot = complete.bindings.size();
    complete.bindings.emplace_back(*first.variable, MatchBinding{MatchBinding::NodeRef{}});
  }
  std::vector<FlatHop> plan(hops);
  std::size_t recorded_steps = 0;
  std::optional<std::size_t> first_step_hop;
  for (std::size_t h = 0; h < hops; ++h) {
    FlatHop& hop = plan[h];
    hop.edge = elements[2 * h + 1].edge();
    hop.target = elements[2 * h + 2].node();
    hop.record_steps = hop.edge->needs_path_info;
    hop.recorded = hop.record_steps || hop.edge->variable.has_value();
    if (hop.record_steps) {
      if (!first_step_hop) first_step_hop = h;
      ++recorded_steps;
    }
    if (hop.target->variable) {
      const std::string& name = *hop.target->variable;
      for (const auto& [n, idx] : *m.outer_nodes) {
        if (n == name) {
          hop.outer = idx;
          break;
        }
      }
      for (std::size_t j = 0; j <= h && !hop.earlier; ++j) {
        const NodePattern* node = elements[2 * j].node();
        if (node->variable && *node->variable == name) hop.earlier = j;
      }
    }
    if (hop.edge->variable) {
      hop.edge_slot = complete.bindings.size();
      complete.bindings.emplace_back(*hop.edge->variable, MatchBinding{MatchBinding::NodeRef{}});
    }
    if (hop.target->variable) {
      hop.target_slot = complete.bindings.size();
      complete.bindings.emplace_back(*hop.target->variable, MatchBinding{MatchBinding::NodeRef{}});
    }
  }
  if (recorded_steps > 0) complete.path_steps = FixedPathSteps{0, std::vector<PathStep>(recorded_steps)};

  // levels[h] holds the partial matches after h hops (levels[0] the start nodes).
  std::vector<std::vector<FlatEntry>> levels(hops);
  levels[0].reserve(count);
  for (std::size_t k = 0; k < count; ++k) levels[0].push_back(FlatEntry{0, candidates[k], false, {}});

  // The entries of one partial match, from its start to its level.
  std::vector<const FlatEntry*> chain(hops + 1);
  auto load_chain = [&](std::size_t level, std::size_t index) {
    const FlatEntry* e = &levels[level][index];
    for (std::size_t l = level + 1; l-- > 0;) {
      chain[l] = e;
      if (l > 0) e = &levels[l - 1][e->parent];
    }
  };

  // Memos for the hops after the first (whose frontier may reach a node twice), each shared
  // with every earlier hop that expands alike; memo_of[h] is the memo hop h reads and keeps.
  std::vector<std::size_t> group(hops, hops);
  std::size_t groups = 0;
  for (std::size_t h = 1; h < hops; ++h) {
    for (std::size_t j = 0; j < h && group[h] == hops; ++j) {
      if (hops_expand_alike(*plan[j].edge, *plan[j].target, *plan[h].edge, *plan[h].target)) {
        if (group[j] == hops) group[j] = groups++;
        group[h] = group[j];
      }
    }
    if (group[h] == hops) group[h] = groups++;
  }
  std::vector<std::unique_ptr<HopMemo>> memos(groups);
  const std::uint64_t node_bound = groups > 0 ? node_slot_bound(*m.graph) : 0;
  const std::uint64_t dense_up_to = std::max<std::uint64_t>(std::uint64_t{1} << 16, std::uint64_t{16} * count);
  for (auto& memo : memos) memo = std::make_unique<HopMemo>(node_bound, dense_up_to);
  std::vector<HopMemo*> memo_of(hops, nullptr);
  for (std::size_t h = 0; h < hops; ++h) {
    if (group[h] < groups) memo_of[h] = memos[group[h]].get();
  }

  VisitedScratch scratch;
  std::vector<ExpansionResult> results;
  std::vector<ExpansionResult> from_memo;
  for (std::size_t h = 0; h < hops; ++h) {
    if (auto failure = m.limit_failure()) fail(std::move(*failure));
    const FlatHop& hop = plan[h];
    const bool last = h + 1 == hops;
    const std::vector<FlatEntry>& frontier = levels[h];
    std::vector<FlatEntry>* next = last ? nullptr : &levels[h + 1];
    std::uint64_t produced = 0;
    std::uint64_t counted = 0;
    HopMemo* memo = memo_of[h];
    for (std::size_t k = 0; k < frontier.size(); ++k) {
      load_chain(h, k);
      std::optional<std::uint32_t> bound = hop.outer;
      if (!bound && hop.earlier) bound = chain[*hop.earlier]->node;
      const std::uint32_t end = frontier[k].node;
      // One result of the hop: `t` reached across `crossed` (null for a lean hop).
      auto take = [&](std::uint32_t t, const MatchBinding::Edge* crossed) {
        if (crossed != nullptr) {
          bool reused = false;
          for (std::size_t l = 1; l <= h && !reused; ++l) {
            reused = plan[l - 1].recorded && !chain[l]->lean && chain[l]->edge.edge == crossed->edge;
          }
          if (reused) return;
        }
        if (++counted % kExpansionCheckInterval == 0) {
          if (auto failure = m.limit_failure()) fail(std::move(*failure));
          if (m.ceiling && produced > m.ceiling->second) fail(m.ceiling_message(produced));
        }
        if (hop.outer && *hop.outer != t) return;
        if (hop.earlier && chain[*hop.earlier]->node != t) return;
        ++produced;
        if (!last) {
          FlatEntry entry{k, t, crossed == nullptr, {}};
          if (crossed != nullptr) entry.edge = *crossed;
          next->push_back(entry);
          return;
        }
        // A complete match: its bindings written over the layout's.
        if (first_slot) complete.bindings[*first_slot].second.kind = MatchBinding::NodeRef{chain[0]->node};
        std::size_t step = 0;
        for (std::size_t l = 1; l <= hops; ++l) {
          const FlatHop& at = plan[l - 1];
          const bool here = l == hops;
          const std::uint32_t node = here ? t : chain[l]->node;
          const bool lean = here ? crossed == nullptr : chain[l]->lean;
          const MatchBinding::Edge& edge = here ? (crossed != nullptr ? *crossed : MatchBinding::Edge{})
                                                : chain[l]->edge;
          if (at.record_steps && !lean) {
            if (first_step_hop && *first_step_hop == l - 1) complete.path_steps->start = edge.source;
            complete.path_steps->steps[step++] = PathStep{edge.connection_type, node, edge.edge};
          }
          if (at.edge_slot) {
            MatchBinding& slot = complete.bindings[*at.edge_slot].second;
            if (lean) {
              slot.kind = MatchBinding::NodeRef{node};
            } else {
              slot.kind = edge;
            }
          }
          if (at.target_slot) complete.bindings[*at.target_slot].second.kind = MatchBinding::NodeRef{node};
        }
        if (sink != nullptr) {
          (*sink)(complete);
        } else {
          result.matches.push_back(complete);
        }
      };
      if (memo != nullptr && memo->on()) {
        // The node's whole expansion, narrowed to the bound node as the scan narrows it (the
        // scan drops other nodes before its node test, so the order is the same).
        const std::pair<std::uint32_t, std::uint32_t>* span = memo->find(end, h > 0);
        if (span == nullptr) {
          expand_from_into(m, ctx, end, *hop.edge, *hop.target, std::nullopt, std::nullopt, scratch,
                           results);
          if (memo->keep(end, results)) {
            span = memo->find(end, false);
          } else if (bound) {
            expand_from_into(m, ctx, end, *hop.edge, *hop.target, std::nullopt, bound, scratch, results);
          }
        }
        if (span != nullptr) {
          const HopMemo::Entry* entries = memo->entries() + span->first;
          for (std::uint32_t i = 0; i < span->second; ++i) {
            const HopMemo::Entry& x = entries[i];
            if (bound && *bound != x.reached) continue;
            const MatchBinding::Edge crossed{x.type, end, x.reached, x.edge};
            take(x.reached, x.lean ? nullptr : &crossed);
          }
          continue;
        }
      } else {
        expand_from_into(m, ctx, end, *hop.edge, *hop.target, std::nullopt, bound, scratch, results);
      }
      for (const auto& [t, b] : results) take(t, b.edge());
    }
    if (m.ceiling && produced > m.ceiling->second) fail(m.ceiling_message(produced));
    if (auto failure = m.limit_failure()) fail(std::move(*failure));
    // The frontier is spent once the level after it is made (the chains still read it).
  }
}

}  // namespace

namespace {
constexpr std::string_view kAnonymousPathStem = "__anon_vlpath";
}  // namespace

std::string anonymous_path_name(const EdgePattern& edge, std::size_t node_position) {
  return internal_name(kAnonymousPathStem, edge.serial.value, node_position);
}

bool is_anonymous_path_name(std::string_view name) noexcept {
  return name.size() > kAnonymousPathStem.size() && name[kAnonymousPathStem.size()] == kInternalNameMark &&
         name.starts_with(kAnonymousPathStem);
}

std::string fixed_path_name(const std::vector<PatternElement>& elements) {
  for (std::size_t i = 0; i < elements.size(); ++i) {
    if (const EdgePattern* edge = elements[i].edge()) {
      return internal_name("__fixed_path", edge->serial.value, i + 1);
    }
  }
  return internal_name("__fixed_path", 0, 0);
}

bool EdgeTypeKeys::admits(InternedKey type) const noexcept {
  switch (kind) {
    case Kind::Any: return true;
    case Kind::One: return keys[0] == type;
    case Kind::Many: return std::find(keys.begin(), keys.end(), type) != keys.end();
  }
  return false;
}

EdgeTypeKeys edge_type_keys(const EdgePattern& edge) {
  EdgeTypeKeys out;
  if (edge.connection_types) {
    for (const std::string& name : *edge.connection_types) {
      const InternedKey key = InternedKey::from_name(name);
      if (std::find(out.keys.begin(), out.keys.end(), key) == out.keys.end()) out.keys.push_back(key);
    }
    // An empty written list names no type, so nothing can match it; One with no key would read
    // past the end, hence Many.
    out.kind = out.keys.size() == 1 ? EdgeTypeKeys::Kind::One : EdgeTypeKeys::Kind::Many;
    return out;
  }
  if (edge.connection_type) {
    out.kind = EdgeTypeKeys::Kind::One;
    out.keys.push_back(InternedKey::from_name(*edge.connection_type));
  }
  return out;
}

std::string row_ceiling_message(std::uint64_t produced, std::string_view label,
                                std::uint64_t ceiling) {
  return fmt::format(kQueryMaterializedText, produced, kUnitRows, label, ceiling, kUnitRows);
}

std::string PatternMatcher::ceiling_message(std::uint64_t produced) const {
  return row_ceiling_message(produced, ceiling ? ceiling->first : std::string(),
                             ceiling ? ceiling->second : 0);
}

std::optional<std::string> PatternMatcher::limit_failure() const {
  if (deadline.expired()) return std::string(kQueryTimedOutText);
  if (cancel != nullptr && cancel->is_cancelled()) return std::string(kQueryCancelledText);
  return std::nullopt;
}

bool relationship_reused(const PatternMatch& match, const MatchBinding& binding) {
  auto recorded = [&](std::uint32_t edge) {
    if (match.path_steps) {
      for (const PathStep& s : match.path_steps->steps) {
        if (s.edge == edge) return true;
      }
    }
    for (const auto& [name, b] : match.bindings) {
      if (const auto* e = b.edge()) {
        if (e->edge == edge) return true;
      } else if (const auto* p = b.path()) {
        for (const PathStep& s : p->steps) {
          if (s.edge == edge) return true;
        }
      }
    }
    return false;
  };
  if (const auto* e = binding.edge()) return recorded(e->edge);
  if (const auto* p = binding.path()) {
    return std::any_of(p->steps.begin(), p->steps.end(),
                       [&](const PathStep& s) { return recorded(s.edge); });
  }
  return false;
}

MatchBinding PatternMatcher::node_binding(std::uint32_t index) const {
  if (index_only) return MatchBinding{MatchBinding::NodeRef{index}};
  auto details = std::make_shared<MatchBinding::NodeDetails>();
  MatchBinding::Node n;
  n.node = index;
  const GraphBackend& b = graph->backend;
  std::optional<InternedKey> type = b.node_type_of(index);
  if (!type) {
    details->type_name = "Unknown";
    details->id_text = "Unknown";
    details->properties = make_arc<PropMap>();
    n.details = std::move(details);
    return MatchBinding{std::move(n)};
  }
  const std::string* type_name = graph->interner.find(*type);
  TOVLEX_CHECK(type_name != nullptr, "a node's type key is known to the interner");
  details->type_name = *type_name;
  details->id_text = id_text(node_id_value(b, index));
  std::optional<NodeView> view = b.node_view(index);
  details->title = view ? node_builtin_property(*view, "title", InternedKey::from_name("title"), *graph)
                        : Value::null();
  std::optional<NodeValue> value = node_value_for_index(*graph, index);
  details->properties = value ? value->properties : make_arc<PropMap>();
  n.details = std::move(details);
  return MatchBinding{std::move(n)};
}

PatternMatch PatternMatcher::make_initial_match(const NodePattern& node, std::uint32_t index) const {
  PatternMatch m;
  if (node.variable) m.bindings.emplace_back(*node.variable, node_binding(index));
  return m;
}

PatternMatch PatternMatcher::extend_match(const PatternMatch& match, const EdgePattern& edge,
                                          const NodePattern& target,
                                          const std::optional<std::string>& anon_path,
                                          bool record_steps, const MatchBinding& binding,
                                          std::uint32_t target_index) const {
  PatternMatch out;
  out.bindings.reserve(match.bindings.size() + 2);
  extend_match_into(out, match, edge, target, anon_path, record_steps, binding, target_index);
  return out;
}

void PatternMatcher::extend_match_into(PatternMatch& out, const PatternMatch& match,
                                       const EdgePattern& edge, const NodePattern& target,
                                       const std::optional<std::string>& anon_path,
                                       bool record_steps, const MatchBinding& binding,
                                       std::uint32_t target_index) const {
  out.bindings = match.bindings;
  out.path_steps = match.path_steps;
  if (record_steps) {
    if (const auto* e = binding.edge()) {
      if (!out.path_steps) out.path_steps = FixedPathSteps{e->source, {}};
      out.path_steps->steps.push_back(PathStep{e->connection_type, target_index, e->edge});
    }
  }
  if (edge.variable) {
    out.bindings.emplace_back(*edge.variable, binding);
  } else if (anon_path) {
    out.bindings.emplace_back(*anon_path, binding);
  }
  if (target.variable) out.bindings.emplace_back(*target.variable, node_binding(target_index));
}

std::optional<std::uint32_t> PatternMatcher::bound_node_of(const NodePattern& node,
                                                           const PatternMatch& match) const {
  if (!node.variable) return std::nullopt;
  const std::string& name = *node.variable;
  if (outer_nodes != nullptr) {
    for (const auto& [n, idx] : *outer_nodes) {
      if (n == name) return idx;
    }
  }
  for (const auto& [n, b] : match.bindings) {
    if (n != name) continue;
    if (auto idx = b.node_index()) return idx;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint32_t>> PatternMatcher::type_source_candidates(
    const NodePattern& first, const EdgePattern* edge, std::optional<std::uint64_t> cap) const {
  if (edge == nullptr || first.node_type || first.alt_labels || !first.extra_labels.empty() ||
      first.properties) {
    return std::nullopt;
  }
  if (first.variable && outer_nodes != nullptr) {
    for (const auto& [name, idx] : *outer_nodes) {
      if (name == *first.variable) return std::nullopt;
    }
  }
  if (edge->var_length || edge->direction != Direction::Outgoing) return std::nullopt;
  const EdgeTypeKeys types = edge_type_keys(*edge);
  if (types.kind == EdgeTypeKeys::Kind::Any) return std::nullopt;
  // Only the mapped backend keeps per-type source lists here; the others scan.
  const MappedGraph* mapped = graph->backend.innermost().as_mapped();
  if (mapped == nullptr) return std::nullopt;
  // The lists live in the graph's own thread-safe derived cache, which fills on first use.
  MappedGraph& lists = const_cast<MappedGraph&>(*mapped);
  std::vector<std::uint32_t> out;
  for (InternedKey key : types.keys) {
    std::optional<std::size_t> limit;
    if (cap) limit = static_cast<std::size_t>(std::min<std::uint64_t>(*cap, std::numeric_limits<std::size_t>::max()));
    std::vector<std::uint32_t> part = lists.type_sources(key, limit);
    if (cap && part.size() >= *cap) truncated.store(true);
    out.insert(out.end(), part.begin(), part.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

MatchResult PatternMatcher::run_with_retry(const std::vector<PatternElement>& elements) const {
  truncated.store(false);
  MatchResult first = find_matches(elements, false);
  if (!first.ok()) return first;
  if (max_matches && first.matches.size() < *max_matches && truncated.exchange(false)) {
    return find_matches(elements, true);
  }
  return first;
}

MatchResult PatternMatcher::find_matches(const std::vector<PatternElement>& elements,
                                         bool unbounded,
                                         const std::function<void(const PatternMatch&)>* sink) const {
  MatchResult result;
  TOVLEX_CHECK(sink == nullptr || (!max_matches && !distinct_var),
               "a match sink takes every match of an unbounded run");
  // The scratch match the sink is handed; its storage serves every match.
  PatternMatch scratch_match;
  try {
    const std::size_t n = elements.size();
    if (n == 0) return result;
    const NodePattern* first = elements[0].node();
    if (first == nullptr) fail(kPatternStartText);

    PinGuard pin = graph->backend.pin_reads();
    const NodeScanContext ctx = matcher_scan_context(*this);

    // Start cap.
    std::optional<std::uint64_t> start_cap;
    if (n == 1) {
      start_cap = max_matches;
    } else if (!unbounded && max_matches) {
      start_cap = std::max<std::uint64_t>(1000, saturating_mul(*max_matches, 100));
    }

    // Start candidates: the per-type source lists when they can stand in for a scan of every
    // node, else the node candidate scan.
    std::optional<std::vector<std::uint32_t>> sources;
    if (n >= 2) sources = type_source_candidates(*first, elements[1].edge(), start_cap);
    NodeScanResult scanned;
    bool scan_capped = false;
    if (!sources) {
      if (start_cap && *start_cap < std::numeric_limits<std::size_t>::max()) {
        // Only the first start_cap candidates are used: the scan may stop once it has them.
        NodeScanContext capped = ctx;
        capped.max_kept = static_cast<std::size_t>(*start_cap);
        scanned = graph->scan_nodes_indexed(capped, *first);
        scan_capped = true;
      } else {
        scanned = graph->scan_nodes_indexed(ctx, *first);
      }
      if (!scanned.ok()) fail(std::move(*scanned.failure));
    }
    const std::vector<std::uint32_t>& candidates = sources ? *sources : scanned.nodes;

    std::size_t count = candidates.size();
    if (start_cap && *start_cap < count) count = static_cast<std::size_t>(*start_cap);
    match_reads::add(count);
    if (n > 1 && (count < candidates.size() || (scan_capped && count >= *start_cap))) {
      truncated.store(true);
    }

    if (flat_pass_applies(*this, elements)) {
      flat_pass(*this, ctx, elements, candidates, count, sink, result);
      return result;
    }

    const bool lazy = n > 1 && max_matches.has_value();
    std::vector<PatternMatch> frontier;
    std::vector<std::uint32_t> ends;
    if (!lazy) {
      frontier.reserve(count);
      ends.reserve(count);
      for (std::size_t k = 0; k < count; ++k) {
        frontier.push_back(make_initial_match(*first, candidates[k]));
        ends.push_back(candidates[k]);
      }
    }
    absl::flat_hash_set<std::uint32_t> seen;
    if (distinct_var) seen.reserve(count);
    const bool repeated = repeated_node_variable(elements);
    if (n == 1) {
      if (sink != nullptr) {
        for (const PatternMatch& match : frontier) (*sink)(match);
        return result;
      }
      result.matches = std::move(frontier);
      return result;
    }

    VisitedScratch scratch;
    std::vector<ExpansionResult> room;
    bool recorded_any = false;
    for (std::size_t i = 1; i < n; i += 2) {
      if (auto failure = limit_failure()) fail(std::move(*failure));
      const EdgePattern* edge = elements[i].edge();
      if (edge == nullptr) fail(kEdgeExpectedText);
      if (i + 1 >= n) fail(kNodeMissingText);
      const NodePattern* target = elements[i + 1].node();
      if (target == nullptr) fail(kNodeExpectedText);

      HopPlan hop;
      hop.edge = edge;
      hop.target = target;
      if (edge->var_length && !edge->variable && edge->needs_path_info) {
        hop.anon_path = anonymous_path_name(*edge, i + 1);
      }
      const bool last = i + 2 >= n;
      std::optional<std::uint64_t> hop_cap;
      if (!last) {
        if (!unbounded && max_matches) {
          hop_cap = std::max<std::uint64_t>(1000, saturating_mul(*max_matches, 50));
        }
      } else {
        hop_cap = max_matches;
      }
      hop.record_steps = edge->needs_path_info && !edge->var_length;
      const bool target_is_distinct = target->variable && distinct_var && *target->variable == *distinct_var;
      const bool limited_expansion = edge->var_length && !recorded_any && !target_is_distinct;
      const bool records_relationship = hop.record_steps || edge->variable || hop.anon_path;
      const bool lazy_hop = lazy && i == 1;
      const std::size_t width = lazy_hop ? count : frontier.size();

      std::vector<PatternMatch> next;
      std::vector<std::uint32_t> next_ends;
      const bool sequential = lazy_hop || width < kParallelFrontierMin || max_matches || !parallel;
      // A middle hop whose matches only the first per end node survive (below): without a cap,
      // a repeat is counted as produced but never made.
      const bool collapses = !(recorded_any || records_relationship) && !repeated && !last &&
                             distinct_var && !target->variable;
      const bool collapse_as_made = collapses && sequential && !hop_cap;
      absl::flat_hash_set<std::uint32_t> made_ends;
      if (sequential) {
        std::uint64_t produced = 0;
        std::uint64_t counted = 0;
        for (std::size_t k = 0; k < width; ++k) {
          if (hop_cap && produced >= *hop_cap) break;
          PatternMatch initial;
          std::uint32_t end = 0;
          if (lazy_hop) {
            initial = make_initial_match(*first, candidates[k]);
            end = candidates[k];
          } else {
            end = ends[k];
          }
          const PatternMatch& match = lazy_hop ? initial : frontier[k];
          const std::optional<std::uint32_t> bound = bound_node_of(*target, match);
          std::optional<std::uint64_t> limit;
          // A relationship the match already holds is skipped below: after one, the expansion
          // must not stop at the cap before the ones that count.
          if (hop_cap && ((!edge->var_length && !recorded_any) || (limited_expansion && !bound))) {
            limit = *hop_cap - produced;
          }
          const std::vector<ExpansionResult>& results =
              expansions_from(*this, ctx, end, *edge, *target, limit, bound, scratch, room);
          for (const auto& [t, b] : results) {
            if (relationship_reused(match, b)) continue;
            if (++counted % kExpansionCheckInterval == 0) {
              if (auto failure = limit_failure()) fail(std::move(*failure));
              if (ceiling && produced > ceiling->second) fail(ceiling_message(produced));
            }
            if (hop_cap && produced >= *hop_cap) break;
            if (!target_agrees(*this, match, *target, t)) continue;
            if (last && target_is_distinct) {
              if (excluded_targets != nullptr && excluded_targets->contains(t)) continue;
              if (!seen.insert(t).second) continue;
            }
            if (last && sink != nullptr) {
              extend_match_into(scratch_match, match, *edge, *target, hop.anon_path,
                                hop.record_steps, b, t);
              (*sink)(scratch_match);
              ++produced;
              continue;
            }
            if (collapse_as_made && !made_ends.insert(t).second) {
              ++produced;
              continue;
            }
            next.push_back(extend_match(match, *edge, *target, hop.anon_path, hop.record_steps, b, t));
            next_ends.push_back(t);
            ++produced;
          }
        }
        if (hop_cap && !last && produced >= *hop_cap) truncated.store(true);
        if (ceiling && produced > ceiling->second) fail(ceiling_message(produced));
      } else {
        auto pairs = parallel_expand_frontier(*this, ctx, frontier, ends, hop);
        if (ceiling && pairs.size() > ceiling->second) fail(ceiling_message(pairs.size()));
        next.reserve(pairs.size());
        next_ends.reserve(pairs.size());
        for (auto& [match, t] : pairs) {
          if (last && target_is_distinct) {
            if (excluded_targets != nullptr && excluded_targets->contains(t)) continue;
            if (!seen.insert(t).second) continue;
          }
          if (last && sink != nullptr) {
            (*sink)(match);
            continue;
          }
          next.push_back(std::move(match));
          next_ends.push_back(t);
        }
      }
      if (auto failure = limit_failure()) fail(std::move(*failure));
      if (hop_cap && next.size() > *hop_cap) {
        next.resize(static_cast<std::size_t>(*hop_cap));
        next_ends.resize(static_cast<std::size_t>(*hop_cap));
        if (!last) truncated.store(true);
      }
      recorded_any = recorded_any || records_relationship;
      if (collapses && !collapse_as_made) keep_first_per_end(next, next_ends);
      frontier = std::move(next);
      ends = std::move(next_ends);
    }
    result.matches = std::move(frontier);
  } catch (MatcherFailure& f) {
    result.matches.clear();
    result.error = std::move(f.message);
  }
  return result;
}

void set_up_for_statement(PatternMatcher& m, const CypherExecutor& exec,
                          const NodeBindingList& outer) {
  m.graph = &exec.graph();
  m.deadline = exec.deadline;
  m.cancel = exec.cancel_flag();
  m.params = &exec.params();
  m.outer_nodes = &outer;
  m.index_only = true;
  m.parallel = exec.parallel;
  m.notes = &exec;
  m.budget = exec.budget.get();
}

}  // namespace tovlex::cypher
