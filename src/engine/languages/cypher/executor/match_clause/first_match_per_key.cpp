#include "engine/languages/cypher/executor/match_clause/first_match_per_key.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/match_clause/expansion.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

[[noreturn]] void stop_walk(std::string message) { throw MatcherFailure{std::move(message)}; }

// The walk's state. find_matches extends its frontier hop by hop, each match by its expansion
// results in production order, so its answer is ordered as a depth-first walk taking the start
// candidates and each hop's results in that same order would meet the matches.
class KeyWalk {
 public:
  KeyWalk(const PatternMatcher& m, const std::vector<PatternElement>& elements,
          const std::vector<std::string>& keys, FunctionRef<bool(const PatternMatch&)> accept,
          std::uint64_t& steps, std::size_t check_at,
          std::optional<FunctionRef<bool(const PatternMatch&)>> check,
          const std::vector<std::size_t>* sources)
      : m_(m),
        ctx_(matcher_scan_context(m)),
        elements_(elements),
        accept_(accept),
        steps_(steps),
        check_at_(check_at),
        check_(check),
        levels_(elements.size()),
        results_(elements.size()) {
    for (std::size_t i = 0; i < elements.size(); ++i) sources_.push_back(sources != nullptr ? (*sources)[i] : i);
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

  // The keys' nodes into key_, read from `match` and, for the variable of `target`, from `t`.
  void key_of(const PatternMatch& match, const NodePattern* target, std::uint32_t t) {
    key_.clear();
    for (const NodePattern* n : key_nodes_) {
      if (target != nullptr && target->variable && *n->variable == *target->variable) {
        key_.push_back(t);
        continue;
      }
      const std::optional<std::uint32_t> node = m_.bound_node_of(*n, match);
      TOVLEX_CHECK(node.has_value(), "a key of the walk is bound where the walk looks at it");
      key_.push_back(*node);
    }
  }

  // Keys of one or two nodes are kept as one number.
  bool seen(const std::vector<std::uint32_t>& key) const {
    if (key.size() <= 2) return seen_small_.contains(packed(key));
    return seen_.contains(key);
  }
  void remember(const std::vector<std::uint32_t>& key) {
    if (near_key_) ++kept_from_[key[*near_key_]];
    if (key.size() <= 2) {
      seen_small_.insert(packed(key));
    } else {
      seen_.insert(key);
    }
  }
  static std::uint64_t packed(const std::vector<std::uint32_t>& key) {
    return key.size() == 1 ? key[0] : (std::uint64_t{key[0]} << 32) | key[1];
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

  // Walks on from `match`, whose last node (at element `i`) is `end`; true once a match below
  // was kept.
  bool walk(const PatternMatch& match, std::uint32_t end, std::size_t i) {
    if (i == key_depth_ && i == 0) {
      key_of(match, nullptr, 0);
      if (seen(key_)) return false;
    }
    if (check_ && i == check_at_ && !(*check_)(match)) return false;
    if (i + 1 >= elements_.size()) {
      if (!accept_(match)) return false;
      key_of(match, nullptr, 0);
      remember(key_);
      return true;
    }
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
    // Each place has its own room for the hop's results and the extended match, reused.
    std::vector<ExpansionResult>& results = results_[i];
    expand_from_into(m_, ctx_, end, *edge, *target, std::nullopt, bound, scratch_, results);
    if (counted) note_reach(end, results);
    for (const auto& [t, b] : results) {
      if (relationship_reused(match, b)) continue;
      tick();
      if (!target_agrees(m_, match, *target, t)) continue;
      // A binding of the keys that a kept match has is not walked again.
      if (i + 2 == key_depth_) {
        key_of(match, target, t);
        if (seen(key_)) continue;
      }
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
  FunctionRef<bool(const PatternMatch&)> accept_;
  std::uint64_t& steps_;
  std::size_t check_at_ = 0;
  std::optional<FunctionRef<bool(const PatternMatch&)>> check_;
  std::vector<std::size_t> sources_;
  std::vector<const NodePattern*> key_nodes_;
  std::size_t key_depth_ = 0;
  absl::flat_hash_set<std::vector<std::uint32_t>> seen_;
  absl::flat_hash_set<std::uint64_t> seen_small_;
  // Which key is bound at the node before the last key's, when the other is bound by the hop
  // from it; how many nodes that hop reaches from a node, and how many bindings were kept there.
  std::optional<std::size_t> near_key_;
  absl::flat_hash_map<std::uint32_t, std::size_t> reach_;
  absl::flat_hash_map<std::uint32_t, std::size_t> kept_from_;
  std::vector<std::uint32_t> key_;
  VisitedScratch scratch_;
  std::vector<PatternMatch> levels_;
  std::vector<std::vector<ExpansionResult>> results_;
};

}  // namespace

std::optional<std::string> walk_first_match_per_key(
    const PatternMatcher& m, const std::vector<PatternElement>& elements,
    const std::vector<std::string>& keys, FunctionRef<bool(const PatternMatch&)> accept,
    std::uint64_t& steps, std::size_t check_at,
    std::optional<FunctionRef<bool(const PatternMatch&)>> check,
    const std::vector<std::size_t>* sources) {
  if (elements.empty()) return std::nullopt;
  try {
    PinGuard pin = m.graph->backend.pin_reads();
    KeyWalk walk(m, elements, keys, accept, steps, check_at, check, sources);
    walk.run();
  } catch (MatcherFailure& f) {
    return std::move(f.message);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
