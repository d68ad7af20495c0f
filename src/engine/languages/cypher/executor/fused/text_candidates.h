// Whether the candidates an earlier MATCH produced can be scored straight from a text index.
//
// They can when every candidate is a live node of the index's node type that the index holds,
// and the candidates come in strictly ascending node order; then the caller may rank index hits
// against them by position. Any candidate that breaks a rule makes the answer "no" (never an
// error), and the caller takes its general path. Large candidate sets are long loops, so the
// check stops for the query's deadline and cancel flag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex {
class InvertedIndex;
}

namespace tovlex::cypher {

class CypherExecutor;

// The forms a candidate set takes: a node list, node indices packed 4 bytes each in native byte
// order (a trailing remainder is ignored), a list of chunks read one after another, binding rows
// (each row's node bound to the variable), or any other form, which is never restricted.
struct PackedNodeIndices {
  std::span<const std::byte> bytes;
};
struct ChunkedNodeIndices {
  std::span<const std::vector<std::uint32_t>> chunks;
};
struct BindingRowCandidates {
  std::span<const ResultRow> rows;
};
struct UnrestrictedCandidates {};
using TextCandidateSet = std::variant<std::span<const std::uint32_t>, PackedNodeIndices,
                                      ChunkedNodeIndices, BindingRowCandidates,
                                      UnrestrictedCandidates>;

struct CandidateRestriction {
  enum class Kind : std::uint8_t {
    None,  // the candidates cannot be used as they are
    All,   // every candidate of a node list passed: use the set itself
    List,  // binding rows passed: `nodes` holds each row's node, in row order
  };
  Kind kind = Kind::None;
  std::vector<std::uint32_t> nodes;
};

// `index` is the text index's inverted index, read under the caller's lock. Throws the query's
// timeout or "Query cancelled" error (the deadline is looked at first) before the first
// candidate and then every 4096 accepted ones.
CandidateRestriction text_retrieval_candidates(const CypherExecutor& exec, std::string_view variable,
                                               std::string_view node_type,
                                               const TextCandidateSet& candidates,
                                               const InvertedIndex& index);

}  // namespace tovlex::cypher
