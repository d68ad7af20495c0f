#include "engine/languages/cypher/executor/match_clause/first_match_per_key.h"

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
          std::uint64_t& steps)
      : m_(m), ctx_(matcher_scan_context(m)), elements_(elements), accept_(accept), steps_(steps) {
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
      walk(m_.make_initial_match(*first, start), start, 0);
    }
  }

 private:
  void tick() {
    if (++steps_ % kExpansionCheckInterval == 0) {
      if (auto failure = m_.limit_failure()) stop_walk(std::move(*failure));
    }
  }

  std::vector<std::uint32_t> key_of(const PatternMatch& match) const {
    std::vector<std::uint32_t> key;
    key.reserve(key_nodes_.size());
    for (const NodePattern* n : key_nodes_) {
      const std::optional<std::uint32_t> node = m_.bound_node_of(*n, match);
      TOVLEX_CHECK(node.has_value(), "a key of the walk is bound where the walk looks at it");
      key.push_back(*node);
    }
    return key;
  }

  // Walks on from `match`, whose last node (at element `i`) is `end`; true once a match below
  // was kept.
  bool walk(const PatternMatch& match, std::uint32_t end, std::size_t i) {
    if (i == key_depth_ && seen_.contains(key_of(match))) return false;
    if (i + 1 >= elements_.size()) {
      if (!accept_(match)) return false;
      seen_.insert(key_of(match));
      return true;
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
    const std::vector<ExpansionResult> results =
        expand_from(m_, ctx_, end, *edge, *target, std::nullopt, bound, scratch_);
    for (const auto& [t, b] : results) {
      if (relationship_reused(match, b)) continue;
      tick();
      if (!target_agrees(m_, match, *target, t)) continue;
      const bool kept = walk(m_.extend_match(match, *edge, *target, anon_path, record_steps, b, t), t, i + 2);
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
  std::vector<const NodePattern*> key_nodes_;
  std::size_t key_depth_ = 0;
  absl::flat_hash_set<std::vector<std::uint32_t>> seen_;
  VisitedScratch scratch_;
};

}  // namespace

std::optional<std::string> walk_first_match_per_key(const PatternMatcher& m,
                                                    const std::vector<PatternElement>& elements,
                                                    const std::vector<std::string>& keys,
                                                    FunctionRef<bool(const PatternMatch&)> accept,
                                                    std::uint64_t& steps) {
  if (elements.empty()) return std::nullopt;
  try {
    PinGuard pin = m.graph->backend.pin_reads();
    KeyWalk walk(m, elements, keys, accept, steps);
    walk.run();
  } catch (MatcherFailure& f) {
    return std::move(f.message);
  }
  return std::nullopt;
}

}  // namespace tovlex::cypher
