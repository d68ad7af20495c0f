/*
 * Maps an entity type and a text column to the embedding store that serves them, with separate
 * maps for nodes and relationships. Lookups build the key from the type and the suffixed column
 * name; the const forms only read, while the mutable ones unshare the store first. Installing a
 * store goes through one routine that journals the previous store, swaps in the new one, bumps the
 * change counter and logs a lost vector index.
 */
#include "engine/graph/schema/embedding_registry.h"

#include <algorithm>
#include <any>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/schema/embedding_journal.h"

namespace tovlex {

// Adds the suffix without checking for one, so it expects a text column: 'title' becomes
// 'title_emb'.
std::string embedding_store_name(std::string_view text_column) {
  std::string name(text_column);
  name += kEmbeddingStoreSuffix;
  return name;
}

// Returns a view into the argument, so the caller has to keep the underlying string alive.
// 'title_emb' gives 'title', and a name without the suffix comes back whole.
std::string_view embedding_text_column(std::string_view store_name) {
  if (store_name.ends_with(kEmbeddingStoreSuffix))
    store_name.remove_suffix(kEmbeddingStoreSuffix.size());
  return store_name;
}

EmbeddingStoreMap& embedding_registry(DirGraph& g, EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? g.node_embeddings : g.edge_embeddings;
}

const EmbeddingStoreMap& embedding_registry(const DirGraph& g, EmbeddingKind kind) {
  return kind == EmbeddingKind::Node ? g.node_embeddings : g.edge_embeddings;
}

namespace {

const EmbeddingStore* find_store(const EmbeddingStoreMap& map, std::string_view type,
                                 std::string_view text_column) {
  auto it = map.find(EmbeddingRegistryKey{std::string(type), embedding_store_name(text_column)});
  return it == map.end() ? nullptr : it->second.get();
}

EmbeddingStore* find_store_mut(EmbeddingStoreMap& map, std::string_view type,
                               std::string_view text_column) {
  auto it = map.find(EmbeddingRegistryKey{std::string(type), embedding_store_name(text_column)});
  // make_mut may copy a store that a snapshot shares, so callers that only read should use the
  // const lookup.
  return it == map.end() ? nullptr : &it->second.make_mut();
}

void install(DirGraph& g, EmbeddingKind kind, std::string_view type, std::string_view store_name,
             Arc<EmbeddingStore> store) {
  // An empty handle must not enter the map, because lookups and listings dereference its entries.
  // In the journal a null store means that there was none before.
  TOVLEX_CHECK(static_cast<bool>(store), "installing an empty embedding store");
  EmbeddingStoreMap& map = embedding_registry(g, kind);
  EmbeddingRegistryKey key{std::string(type), std::string(store_name)};
  auto it = map.find(key);
  if (RollbackJournal* j = statement_journal_mut(g.backend)) {
    // Sharing the old store in the journal keeps it alive after the swap below, and it must be
    // taken before the map changes. A null handle makes undo erase the key.
    PriorEmbeddingStore prior{it == map.end() ? Arc<EmbeddingStore>() : it->second};
    if (kind == EmbeddingKind::Node) {
      j->entries.emplace_back(journal::NodeStoreReplaced{std::any(std::move(prior)), key});
    } else {
      j->entries.emplace_back(journal::EdgeStoreReplaced{std::any(std::move(prior)), key});
    }
  }
  // A store put in place of one that had a vector index leaves that index behind: the log
  // says so, or a replay would build the old index again over the new store.
  const bool index_dropped = it != map.end() && it->second->has_index() && !store->has_index();
  if (it == map.end()) {
    map.emplace(std::move(key), std::move(store));
  } else {
    it->second = std::move(store);
  }
  ++g.change_counter;
  // The log call takes the text column, so only a store name with the suffix can be recorded this
  // way; the `false` marks the index as absent.
  if (index_dropped && store_name.ends_with(kEmbeddingStoreSuffix)) {
    const std::string_view column =
        store_name.substr(0, store_name.size() - kEmbeddingStoreSuffix.size());
    if (kind == EmbeddingKind::Node) {
      record_node_vector_index(g, type, column, false, {}, {}, {}, {}, {});
    } else {
      record_relationship_vector_index(g, type, column, false, {}, {}, {}, {}, {});
    }
  }
}

}  // namespace

const EmbeddingStore* node_store(const DirGraph& g, std::string_view type,
                                 std::string_view text_column) {
  return find_store(g.node_embeddings, type, text_column);
}

const EmbeddingStore* relationship_store(const DirGraph& g, std::string_view type,
                                         std::string_view text_column) {
  return find_store(g.edge_embeddings, type, text_column);
}

EmbeddingStore* node_store_mut(DirGraph& g, std::string_view type, std::string_view text_column) {
  return find_store_mut(g.node_embeddings, type, text_column);
}

EmbeddingStore* relationship_store_mut(DirGraph& g, std::string_view type,
                                       std::string_view text_column) {
  return find_store_mut(g.edge_embeddings, type, text_column);
}

std::vector<std::pair<std::string, std::string>> embedding_store_keys(const DirGraph& g,
                                                                      EmbeddingKind kind) {
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& [key, store] : embedding_registry(g, kind))
    keys.emplace_back(key.first, std::string(embedding_text_column(key.second)));
  // Stripping the suffix can change the order: 'a_b' sorts before 'a_emb' but after 'a'. It can
  // also make two keys equal, as 'title' and 'title_emb' both become 'title', so the list is
  // sorted and then reduced to distinct pairs.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// Covers node stores only, one row per store, so two stores that share a text column both appear
// and differ in their store name.
std::vector<EmbeddingStoreListing> list_embedding_stores(const DirGraph& g) {
  std::vector<EmbeddingStoreListing> rows;
  rows.reserve(g.node_embeddings.size());
  for (const auto& [key, store] : g.node_embeddings) {
    // A store without a declared metric is listed as "cosine"; the store itself is not changed.
    rows.push_back(EmbeddingStoreListing{key.first, std::string(embedding_text_column(key.second)),
                                         key.second, store->metric().value_or("cosine"),
                                         store->dimension(), store->slot_count()});
  }
  return rows;
}

void install_node_store(DirGraph& g, std::string_view type, std::string_view store_name,
                        Arc<EmbeddingStore> store) {
  install(g, EmbeddingKind::Node, type, store_name, std::move(store));
}

void install_relationship_store(DirGraph& g, std::string_view type, std::string_view store_name,
                                Arc<EmbeddingStore> store) {
  install(g, EmbeddingKind::Relationship, type, store_name, std::move(store));
}

}  // namespace tovlex
