/*
 * Maps scored node indices to positions in an ascending candidate list and fills a short result
 * with zero scores. scored_rows_in_set looks each document up by binary search and keeps document
 * order. pad_candidate_rows works on such rows afterwards and needs only their positions.
 */
#include "engine/graph/storage/retrieval_rows.h"

#include <algorithm>
#include <optional>
#include <span>

namespace tovlex {
namespace {

// The position of `node` among `nodes` (ascending), if present.
std::optional<std::uint64_t> position_in(std::span<const std::uint32_t> nodes, std::uint32_t node) {
  if (nodes.size() == 1) return nodes.front() == node ? std::optional<std::uint64_t>(0) : std::nullopt;
  const auto at = std::lower_bound(nodes.begin(), nodes.end(), node);
  if (at == nodes.end() || *at != node) return std::nullopt;
  return static_cast<std::uint64_t>(at - nodes.begin());
}

}  // namespace

std::vector<CandidateRow> scored_rows_in_set(const std::vector<ScoredDocument>& documents,
                                             const NodeList& candidates) {
  // Declared outside the branch because nodes may view it for the whole loop below.
  std::vector<std::uint32_t> copied;
  std::span<const std::uint32_t> nodes;
  if (candidates.shape() == NodeList::Shape::Plain) {
    nodes = candidates.plain_nodes();
  } else {
    copied = candidates.to_vec();
    nodes = copied;
  }
  std::vector<CandidateRow> out;
  for (const ScoredDocument& doc : documents) {
    if (std::optional<std::uint64_t> at = position_in(nodes, doc.node))
      out.emplace_back(*at, Value::float64(doc.score));
  }
  return out;
}

void pad_candidate_rows(std::vector<CandidateRow>& rows, std::uint64_t candidate_count,
                        std::uint64_t k) {
  if (rows.size() >= k) return;
  std::vector<std::uint64_t> present;
  present.reserve(rows.size());
  for (const CandidateRow& row : rows) present.push_back(row.first);
  // The rows come in score or any other order, so their positions are sorted for the binary
  // search. With rows at 3 and 0, candidate_count 5 and k 4, positions 1 and 2 are appended and
  // the loop stops.
  std::sort(present.begin(), present.end());
  for (std::uint64_t pos = 0; pos < candidate_count && rows.size() < k; ++pos) {
    if (std::binary_search(present.begin(), present.end(), pos)) continue;
    rows.emplace_back(pos, Value::float64(0.0));
  }
}

}  // namespace tovlex
