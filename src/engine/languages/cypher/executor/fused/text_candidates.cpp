/*
 * Decides whether a candidate set can be matched against text index hits by position. Node lists,
 * packed bytes and chunks share one walker that carries the last accepted node, and they yield
 * only a yes or no. Binding rows use just the walker's node test and collect their nodes as they
 * go, since their answer includes that list. Backend reads stay pinned for the whole check.
 */
#include "engine/languages/cypher/executor/fused/text_candidates.h"

#include <cstring>
#include <optional>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/text_index/inverted_index.h"
#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/query_limits.h"

namespace tovlex::cypher {

namespace {

constexpr std::size_t kCandidateCheckEvery = 4096;

// Walks a node-list form; the first candidate that is not accepted ends the walk.
class CandidateListWalk {
 public:
  CandidateListWalk(const CypherExecutor& exec, const GraphBackend& backend, InternedKey type_key,
                    const InvertedIndex& index)
      : exec_(exec), backend_(backend), type_key_(type_key), index_(index) {}

  // Order and count carry over between calls, so ascending order also holds across chunk borders:
  // chunks {1, 4} and {4, 6} fail at the second 4. The deadline is tested while the count is still
  // 0, before the first node is looked up.
  bool accept(std::uint32_t n) {
    if (accepted_ % kCandidateCheckEvery == 0)
      check_deadline_and_cancel(exec_.deadline, exec_.cancel_flag());
    if (previous_ && n <= *previous_) return false;
    if (!holds(n)) return false;
    previous_ = n;
    ++accepted_;
    return true;
  }

  // A live node of the type that the index holds.
  bool holds(std::uint32_t n) const {
    const std::optional<InternedKey> key = backend_.node_type_of(n);
    return key && *key == type_key_ && index_.has_document(n);
  }

  std::size_t accepted() const noexcept { return accepted_; }

 private:
  const CypherExecutor& exec_;
  const GraphBackend& backend_;
  InternedKey type_key_;
  const InvertedIndex& index_;
  std::optional<std::uint32_t> previous_;
  std::size_t accepted_ = 0;
};

}  // namespace

CandidateRestriction text_retrieval_candidates(const CypherExecutor& exec, std::string_view variable,
                                               std::string_view node_type,
                                               const TextCandidateSet& candidates,
                                               const InvertedIndex& index) {
  CandidateRestriction out;
  if (std::holds_alternative<UnrestrictedCandidates>(candidates)) return out;
  const GraphBackend& backend = exec.graph().backend;
  PinGuard pin = backend.pin_reads();
  CandidateListWalk walk(exec, backend, InternedKey::from_name(node_type), index);
  const auto all_or_none = [&](bool passed) {
    out.kind = passed ? CandidateRestriction::Kind::All : CandidateRestriction::Kind::None;
    return out;
  };

  // An empty list passes as All, since no candidate fails.
  if (const auto* list = std::get_if<std::span<const std::uint32_t>>(&candidates)) {
    for (std::uint32_t n : *list)
      if (!walk.accept(n)) return all_or_none(false);
    return all_or_none(true);
  }
  if (const auto* packed = std::get_if<PackedNodeIndices>(&candidates)) {
    // The division drops a partial tail: 10 bytes hold 2 indices.
    const std::size_t count = packed->bytes.size() / sizeof(std::uint32_t);
    for (std::size_t i = 0; i < count; ++i) {
      std::uint32_t n = 0;
      // Copied out because the byte span need not be aligned for a 32-bit read.
      std::memcpy(&n, packed->bytes.data() + i * sizeof(std::uint32_t), sizeof(std::uint32_t));
      if (!walk.accept(n)) return all_or_none(false);
    }
    return all_or_none(true);
  }
  if (const auto* chunked = std::get_if<ChunkedNodeIndices>(&candidates)) {
    for (const std::vector<std::uint32_t>& chunk : chunked->chunks)
      for (std::uint32_t n : chunk)
        if (!walk.accept(n)) return all_or_none(false);
    return all_or_none(true);
  }

  const auto& rows = std::get<BindingRowCandidates>(candidates).rows;
  out.nodes.reserve(rows.size());
  for (const ResultRow& row : rows) {
    const std::optional<std::uint32_t> n = row.node_binding(variable);
    if (out.nodes.size() % kCandidateCheckEvery == 0)
      check_deadline_and_cancel(exec.deadline, exec.cancel_flag());
    // An unbound variable or a repeated node fails the whole set, not just its row; for nodes 3,
    // 5, 5 the third row ends it.
    if (!n || (!out.nodes.empty() && *n <= out.nodes.back()) || !walk.holds(*n)) {
      // Emptied so that a None answer never carries the nodes gathered before the failing row.
      out.nodes.clear();
      return out;
    }
    out.nodes.push_back(*n);
  }
  out.kind = CandidateRestriction::Kind::List;
  return out;
}

}  // namespace tovlex::cypher
