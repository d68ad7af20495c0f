// Scored documents turned into the rows of a candidate set, and the padding of a short answer.
//
// A text or vector retrieval scores documents by node index; the fused step it answers for
// addresses its candidates by position in their scan order (an ascending node list). These
// helpers bring the two together.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/storage/type_index.h"

namespace tovlex {

struct ScoredDocument {
  std::uint32_t node = 0;
  double score = 0.0;
};

// A candidate's position in its set and its score (Float64).
using CandidateRow = std::pair<std::uint64_t, Value>;

// For each document in order whose node is in `candidates` (ascending node indices, in any of
// the list's shapes), its position there and its score; documents outside the set are left out.
std::vector<CandidateRow> scored_rows_in_set(const std::vector<ScoredDocument>& documents,
                                             const NodeList& candidates);

// While `rows` holds fewer than `k` rows, appends the positions below `candidate_count` that it
// does not hold yet, lowest first, each with the score 0.0.
void pad_candidate_rows(std::vector<CandidateRow>& rows, std::uint64_t candidate_count,
                        std::uint64_t k);

}  // namespace tovlex
