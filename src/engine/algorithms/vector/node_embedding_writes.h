// Writing vectors into a node embedding store: the checks every writer makes (the type exists,
// the text column is one the nodes carry, every coordinate is finite, one dimension throughout)
// and the upsert itself, recorded for the change log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tovlex {

class DirGraph;

// Whether `column` names a text column of `type` (its id or title field, a property some node of
// the type carries, or one of the built-in names); the refusal otherwise.
std::optional<std::string> check_text_column(const DirGraph& g, std::string_view type,
                                             std::string_view column);

// "Unknown distance metric '{}'. Use cosine, dot_product, euclidean, or poincare." for a name
// that is not one of the four metrics; nothing otherwise.
std::optional<std::string> check_metric_name(std::string_view metric);

struct NodeEmbeddingUpsert {
  std::uint64_t count = 0;  // vectors in the store afterwards
  std::uint64_t dimension = 0;
  bool created = false;
  bool operator==(const NodeEmbeddingUpsert&) const = default;
};

// Adds or replaces the vectors of `entries` (node, vector) in the store (type, column), creating
// it (with `metric` declared, when given) when missing. Everything is checked before the store
// changes; an empty list changes nothing and answers (0, 0, false). A replaced vector no longer
// stems from the node's text, and a store written by hand no longer names a model.
std::variant<NodeEmbeddingUpsert, std::string> upsert_node_embeddings(
    DirGraph& g, const std::string& type, const std::string& column,
    const std::optional<std::string>& metric,
    const std::vector<std::pair<std::uint32_t, std::vector<float>>>& entries);

}  // namespace tovlex
