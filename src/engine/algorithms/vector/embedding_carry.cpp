/*
 * Rebuilds the node embedding stores of one graph inside another, following each vector through
 * the identity of its node instead of its index. Both public operations walk the source's slots,
 * turn a slot's node into its id, look that id up in the target and put the vector with its text
 * hash into a fresh store, which is then installed and recorded as a change. carry_node_embeddings
 * adds a second pass that pairs leftover nodes by carry-key text, and installs store by store.
 * copy_node_embeddings_by_id stops at ids.
 */
#include "engine/algorithms/vector/embedding_carry.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// A missing property, a value of another type and an empty text all yield none, so such nodes
// enter no index and cannot be paired with each other.
std::optional<std::string> carry_chunk_hash_of(const DirGraph& g, std::uint32_t node) {
  static const InternedKey key = InternedKey::from_name(embedding::kCarryKeyProperty);
  std::optional<Value> v = g.backend.node_property(node, key);
  if (!v || !v->is_string() || v->as_str().empty()) return std::nullopt;
  return std::string(v->as_str());
}

// The node a carry-key text names without doubt in `index`, or none.
std::optional<std::uint32_t> carry_key_node(const embedding::CarryKeyIndex& index,
                                            const std::string& text) {
  // An ambiguous hit counts as no hit: with one text on nodes 4 and 9, picking either could give
  // the vector to the wrong node.
  auto it = index.find(text);
  if (it == index.end() || it->second.ambiguous) return std::nullopt;
  return it->second.node;
}

// The stored vector of `slot` and its recorded text hash.
std::span<const float> carry_slot_vector(const EmbeddingStore& store, std::uint64_t slot) {
  // The result is a view into the store's own data, not a copy. With dimension 3, slot 2 needs (2
  // + 1) * 3 = 9 floats to be present and yields those at positions 6 to 8.
  const std::uint64_t d = store.dimension();
  TOVLEX_CHECK((slot + 1) * d <= store.data().size(), "embedding slot lies outside its data");
  return store.data().subspan(slot * d, d);
}

// `source_node` finds the hash in `from`, while `target_node` keys both writes to `fresh`; the two
// graphs number their nodes independently, so the two must not be swapped. A vector without a
// recorded hash is carried without one.
void carry_put(EmbeddingStore& fresh, const EmbeddingStore& from, std::uint64_t source_node,
               std::uint64_t slot, std::uint32_t target_node) {
  fresh.upsert(target_node, carry_slot_vector(from, slot));
  if (auto h = from.text_hashes().find(source_node); h != from.text_hashes().end())
    fresh.set_text_hash(target_node, h->second);
}

// Node `node` of `source` and its id, or none when it no longer exists.
std::optional<Value> carry_source_id(const DirGraph& source, std::uint64_t node) {
  // Stores keep 64-bit node numbers but the graph takes 32-bit ones; without this test the cast
  // would turn 2^32 + 5 into node 5.
  if (node > UINT32_MAX) return std::nullopt;
  auto identity = node_type_name_and_id(source, static_cast<std::uint32_t>(node));
  if (!identity) return std::nullopt;
  return std::move(identity->second);
}

EmbeddingStore carry_new_store(const EmbeddingStore& from) {
  EmbeddingStore fresh(from.dimension(), from.metric());
  fresh.set_model(from.model());
  fresh.delta().set_auto_refresh_limit(kDefaultAutoRefreshLimit);
  return fresh;
}

void carry_install(DirGraph& target, const std::string& type, const std::string& store_name,
                   EmbeddingStore fresh) {
  // The node list is taken before `fresh` is moved away below. Its numbers came in as 32-bit
  // target nodes through carry_put, so the narrowing loses nothing.
  std::vector<std::uint32_t> nodes;
  nodes.reserve(fresh.slot_count());
  for (std::uint64_t n : fresh.slot_to_node()) nodes.push_back(static_cast<std::uint32_t>(n));
  install_node_store(target, type, store_name, make_arc<EmbeddingStore>(std::move(fresh)));
  record_node_embedding_change(target, type, embedding_text_column(store_name), 0, nodes);
}

}  // namespace

namespace embedding {

CarryKeyIndex carry_key_index(const DirGraph& graph, std::string_view type) {
  CarryKeyIndex out;
  // Disk records stay alive for the whole walk.
  const PinGuard pin = graph.backend.pin_reads();
  std::optional<NodeList> nodes = graph.nodes_of_type(type);
  if (!nodes) return out;
  nodes->for_each([&](std::uint32_t n) {
    std::optional<std::string> text = carry_chunk_hash_of(graph, n);
    if (!text) return;
    // A repeated text keeps the first node and only raises the flag, so a third or later node
    // changes nothing more.
    auto [it, inserted] = out.try_emplace(std::move(*text), CarryKeyHit{n, false});
    if (!inserted) it->second.ambiguous = true;
  });
  return out;
}

}  // namespace embedding

CarryCounts carry_node_embeddings(DirGraph& target, const DirGraph& source) {
  CarryCounts counts;
  const std::uint64_t counter_before = target.change_counter;
  for (const auto& [key, store_arc] : source.node_embeddings) {
    const std::string& type = key.first;
    const EmbeddingStore& from = *store_arc;
    EmbeddingStore fresh = carry_new_store(from);
    // Slots without an id match wait here until the whole store has been walked, so that id
    // matches take their target nodes before any text match can.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> remembered;  // (source node, slot)
    for (std::uint64_t slot = 0; slot < from.slot_count(); ++slot) {
      const std::uint64_t node = from.slot_to_node()[slot];
      std::optional<Value> id = carry_source_id(source, node);
      if (!id) {
        ++counts.not_carried;
        continue;
      }
      if (std::optional<std::uint32_t> hit = target.lookup_by_id(type, *id)) {
        carry_put(fresh, from, node, slot, *hit);
        ++counts.carried;
      } else {
        remembered.emplace_back(node, slot);
      }
    }
    if (!remembered.empty()) {
      // The text indexes walk all nodes of the type, so they are built only when slots are left
      // over, and the source's only when the target has any text to match.
      const embedding::CarryKeyIndex in_target = embedding::carry_key_index(target, type);
      if (in_target.empty()) {
        counts.not_carried += remembered.size();
      } else {
        const embedding::CarryKeyIndex in_source = embedding::carry_key_index(source, type);
        for (const auto& [node, slot] : remembered) {
          std::optional<std::string> text =
              carry_chunk_hash_of(source, static_cast<std::uint32_t>(node));
          // The text must be unique in the source as well: if two source nodes share it, neither
          // may claim the single target node that has it.
          std::optional<std::uint32_t> to =
              text && carry_key_node(in_source, *text) ? carry_key_node(in_target, *text)
                                                       : std::nullopt;
          // A target node that already got a vector in this store keeps it; a text match does not
          // replace an id match.
          if (!to || fresh.slot_of(*to)) {
            ++counts.not_carried;
            continue;
          }
          carry_put(fresh, from, node, slot, *to);
          ++counts.carried;
        }
      }
    }
    carry_install(target, type, key.second, std::move(fresh));
    ++counts.stores;
  }
  // Overwrites whatever the installs did to the counter: starting from 10, three installed stores
  // leave it at 11.
  if (counts.stores > 0) target.change_counter = counter_before + 1;
  return counts;
}

CarryCounts copy_node_embeddings_by_id(DirGraph& target, const DirGraph& source) {
  CarryCounts counts;
  // Every store is built aside first; the installs come after, so a failure while building
  // leaves the target as it was.
  std::vector<std::pair<EmbeddingRegistryKey, EmbeddingStore>> built;
  for (const auto& [key, store_arc] : source.node_embeddings) {
    const EmbeddingStore& from = *store_arc;
    EmbeddingStore fresh = carry_new_store(from);
    SkippedKeys skipped;
    for (std::uint64_t slot = 0; slot < from.slot_count(); ++slot) {
      const std::uint64_t node = from.slot_to_node()[slot];
      std::optional<Value> id = carry_source_id(source, node);
      std::optional<std::uint32_t> hit = id ? target.lookup_by_id(key.first, *id) : std::nullopt;
      // A source node that no longer exists has no id to report, so it raises not_carried but
      // leaves no note among the skipped keys.
      if (!hit) {
        ++counts.not_carried;
        if (id) skipped.note(target, key.first, *id);
        continue;
      }
      carry_put(fresh, from, node, slot, *hit);
      ++counts.carried;
    }
    if (skipped.count != 0)
      counts.skipped_keys.push_back(StoreSkippedKeys{
          key.first, std::string(embedding_text_column(key.second)), from.slot_count(),
          std::move(skipped)});
    // A store without a match is left out here, which is what keeps an existing target store of
    // the same key from being replaced by an empty one.
    if (fresh.slot_count() > 0) built.emplace_back(key, std::move(fresh));
  }
  for (auto& [key, fresh] : built) {
    carry_install(target, key.first, key.second, std::move(fresh));
    ++counts.stores;
  }
  return counts;
}

}  // namespace tovlex
