// Reading node vectors back by node id, and the messages that explain a store that isn't there.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/datatypes/value.h"
#include "engine/graph/schema/embedding_registry.h"

namespace tovlex {

class DirGraph;

// Who asked: the advice of a message names Cypher procedures or Python methods and keywords.
enum class LookupContext : std::uint8_t { Procedure, Python };

// "No {kind} embedding store '{type}.{text column}'." followed by the hint below.
std::string missing_embedding_store_error(const DirGraph& g, EmbeddingKind kind,
                                          std::string_view type, std::string_view text_column,
                                          LookupContext context);
// The hint alone (possibly empty): the store's own name given for a text column, the other
// entity kind, the closest text column or type, or the stores that exist.
std::string missing_store_hint(const DirGraph& g, EmbeddingKind kind, std::string_view type,
                               std::string_view text_column, LookupContext context);

// The hint for a relationship store looked up by text column alone (possibly empty): the store's
// own name given for a text column, node stores of that column, the closest relationship text
// column, or the relationship text columns that exist.
std::string relationship_column_hint(const DirGraph& g, std::string_view text_column,
                                     LookupContext context);

// The hint for a store an index build or a search could not find, over the node types asked
// about (possibly empty): the store's own name given for a text column (`entry` names the call
// that takes the text column), else the closest embedded text column of those types, else the
// list of their embedded text columns.
std::string build_index_store_hint(const DirGraph& g, const std::vector<std::string>& types,
                                   std::string_view text_column, std::string_view entry);
// "No embedding store '{type}.{store name}' to index.{hint} Write one first with {advice}."
std::string missing_store_for_build_index(const DirGraph& g, std::string_view type,
                                          std::string_view text_column, LookupContext context);

// The vector of the node of `node_type` whose id is `id`: none when no such node exists or it
// has no vector; the missing-store message (node kind, Python advice) when there is no store.
using NodeVectorLookup = std::variant<std::optional<std::vector<float>>, std::string>;
NodeVectorLookup node_embedding_by_id(const DirGraph& g, std::string_view node_type,
                                      std::string_view text_column, const Value& id);

// Every vector of the store as (node id, vector), in slot order, skipping entries
// whose node no longer exists; or the missing-store message.
using NodeVectorsLookup = std::variant<std::vector<std::pair<Value, std::vector<float>>>, std::string>;
NodeVectorsLookup node_embeddings_by_id(const DirGraph& g, std::string_view node_type,
                                        std::string_view text_column);

}  // namespace tovlex
