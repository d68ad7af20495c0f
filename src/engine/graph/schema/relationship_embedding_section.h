// Relationship embedding stores read back from a saved graph.
//
// The saved form of a relationship store has no relationship -> slot map, and the relationships
// it names come from the same file; before any store is installed, every record is checked
// against itself and against the loaded graph, and its map and norms are rebuilt. The first
// problem refuses the whole section.
#pragma once

#include <string>
#include <variant>

#include "engine/graph/schema/embedding_store.h"
#include "engine/formats/sections/section_codecs.h"

namespace tovlex {

class DirGraph;

// The rebuilt stores, or the message of the first problem.
std::variant<EmbeddingStoreMap, std::string> decode_relationship_embedding_section(
    const DirGraph& g, binary_codec::EdgeEmbeddingStores records);

// The saved forms of a graph's stores, in key order.
binary_codec::NodeEmbeddingStores node_store_records(const EmbeddingStoreMap& stores);
binary_codec::EdgeEmbeddingStores relationship_store_records(const EmbeddingStoreMap& stores);

}  // namespace tovlex
