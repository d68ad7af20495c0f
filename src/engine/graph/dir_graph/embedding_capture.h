// Logging the embedding changes of a durable graph.
//
// Embedding stores change outside the backend's node and relationship operations, so their
// writers hand the log what changed themselves: the store's settings with the vectors just
// written, or a vector index built or dropped. On a graph that does not capture for a log both
// do nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovlex {

class DirGraph;

// The store (type, text column) after a change: 0 written anew, 1 vectors added or replaced,
// 2 removed. `nodes` are the nodes whose vectors the change wrote (none for a removal).
void record_node_embedding_change(DirGraph& g, std::string_view type, std::string_view column,
                                  std::uint8_t change, std::span<const std::uint32_t> nodes);

// A vector index built over (or dropped from) the store (type, text column).
void record_node_vector_index(DirGraph& g, std::string_view type, std::string_view column,
                              bool built, std::optional<std::string> metric,
                              std::optional<std::uint64_t> m,
                              std::optional<std::uint64_t> ef_construction,
                              std::optional<std::uint64_t> ef_search,
                              std::optional<std::uint64_t> auto_refresh_limit);

// The same for the relationship store (relationship type, text column).
void record_relationship_vector_index(DirGraph& g, std::string_view type, std::string_view column,
                                      bool built, std::optional<std::string> metric,
                                      std::optional<std::uint64_t> m,
                                      std::optional<std::uint64_t> ef_construction,
                                      std::optional<std::uint64_t> ef_search,
                                      std::optional<std::uint64_t> auto_refresh_limit);

}  // namespace tovlex
