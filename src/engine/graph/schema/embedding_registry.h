// The graph object's registries of embedding stores: how stores are named and keyed, found,
// listed and installed.
//
// A store is keyed by (entity type name, store name); the store name of text column `c` is
// `c` followed by "_emb", and listings show the text column again (the store name less a
// trailing "_emb").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/graph/schema/embedding_store.h"
#include "engine/util/arc.h"

namespace tovlex {

class DirGraph;

enum class EmbeddingKind : std::uint8_t { Node, Relationship };

inline constexpr std::string_view kEmbeddingStoreSuffix = "_emb";

// "summary" -> "summary_emb".
std::string embedding_store_name(std::string_view text_column);
// The store name less a trailing "_emb", else the whole name.
std::string_view embedding_text_column(std::string_view store_name);

EmbeddingStoreMap& embedding_registry(DirGraph& g, EmbeddingKind kind);
const EmbeddingStoreMap& embedding_registry(const DirGraph& g, EmbeddingKind kind);

// The store of (type, text column), or null.
const EmbeddingStore* node_store(const DirGraph& g, std::string_view type,
                                 std::string_view text_column);
const EmbeddingStore* relationship_store(const DirGraph& g, std::string_view type,
                                         std::string_view text_column);
// The same store for writing, made this graph's own first when a snapshot shares it; null when
// there is none (nothing is created).
EmbeddingStore* node_store_mut(DirGraph& g, std::string_view type, std::string_view text_column);
EmbeddingStore* relationship_store_mut(DirGraph& g, std::string_view type,
                                       std::string_view text_column);

// (type, text column) of every store of one kind, sorted, without repeats.
std::vector<std::pair<std::string, std::string>> embedding_store_keys(const DirGraph& g,
                                                                      EmbeddingKind kind);

struct EmbeddingStoreListing {
  std::string node_type;
  std::string text_column;
  std::string store_name;
  std::string metric;  // "cosine" when the store declares none
  std::uint64_t dimension = 0;
  std::uint64_t count = 0;
  bool operator==(const EmbeddingStoreListing&) const = default;
};
// One row per node store, in registry order.
std::vector<EmbeddingStoreListing> list_embedding_stores(const DirGraph& g);

// Puts `store` under (type, store name), replacing any store there, and moves the change
// counter. While a write statement runs, the previous store (or its absence) is journaled so a
// failed statement puts it back.
void install_node_store(DirGraph& g, std::string_view type, std::string_view store_name,
                        Arc<EmbeddingStore> store);
void install_relationship_store(DirGraph& g, std::string_view type, std::string_view store_name,
                                Arc<EmbeddingStore> store);

}  // namespace tovlex
