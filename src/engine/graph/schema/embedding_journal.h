// Embedding stores inside a write statement: taking an entity's vectors out when the entity is
// deleted, and undoing that (and store installs) when the statement fails.
//
// With a statement journal running, a store that loses a vector first has its index and delta
// saved (NodeStoreIndexReplaced / EdgeStoreIndexReplaced), then the removed entry is recorded
// (NodeStoreVectorsReplaced / EdgeVectorChanged carrying a RemovedVectorEntry). Undo runs newest
// first, so every vector returns to the slot it had before the index state is put back over an
// identical slot layout.
#pragma once

#include <cstdint>

#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/statement_rollback.h"

namespace tovlex {

// Journal payload of a vector taken out of a store.
struct RemovedVectorEntry {
  std::uint64_t entity = 0;
  EmbeddingStore::CapturedEntry captured;  // captured.slot is the slot it held
};

// Journal payload of an installed or replaced store: the previous store, null when none.
struct PriorEmbeddingStore {
  Arc<EmbeddingStore> store;
};

// Removes the entity's vector from every store of its kind. Stores without one are not touched
// (and not copied when a snapshot shares them). Returns how many stores held a vector.
std::uint64_t remove_entity_vectors(DirGraph& g, EmbeddingKind kind, std::uint64_t entity);

// Undoes one journal entry of the embedding kinds (tags 9 to 16); false for any other entry.
bool undo_embedding_entry(DirGraph& g, JournalEntry& entry, const RollbackContext& ctx);

}  // namespace tovlex
