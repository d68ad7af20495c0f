#include "engine/algorithms/vector/embedding_carry.h"

#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/embedding_capture.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/util/error.h"

namespace tovlex {

namespace {

// chunk_hash text -> node, with the texts met more than once marked ambiguous.
struct ChunkHashIndex {
  absl::flat_hash_map<std::string, std::uint32_t> nodes;
  absl::flat_hash_map<std::string, bool> ambiguous;
  bool usable(const std::string& text) const {
    auto a = ambiguous.find(text);
    return a == ambiguous.end() || !a->second;
  }
};

std::optional<std::string> carry_chunk_hash_of(const DirGraph& g, std::uint32_t node) {
  static const InternedKey key = InternedKey::from_name("chunk_hash");
  std::optional<Value> v = g.backend.node_property(node, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->as_str());
}

ChunkHashIndex carry_chunk_hash_index(const DirGraph& g, const std::string& type) {
  ChunkHashIndex out;
  std::optional<NodeList> nodes = g.nodes_of_type(type);
  if (!nodes) return out;
  nodes->for_each([&](std::uint32_t n) {
    std::optional<std::string> text = carry_chunk_hash_of(g, n);
    if (!text || text->empty()) return;
    auto [it, inserted] = out.nodes.try_emplace(*text, n);
    out.ambiguous[*text] = !inserted;
    if (!inserted) out.ambiguous[*text] = true;
  });
  return out;
}

// The stored vector of `slot` and its recorded text hash.
std::span<const float> carry_slot_vector(const EmbeddingStore& store, std::uint64_t slot) {
  const std::uint64_t d = store.dimension();
  TOVLEX_CHECK((slot + 1) * d <= store.data().size(), "embedding slot lies outside its data");
  return store.data().subspan(slot * d, d);
}

void carry_put(EmbeddingStore& fresh, const EmbeddingStore& from, std::uint64_t source_node,
               std::uint64_t slot, std::uint32_t target_node) {
  fresh.upsert(target_node, carry_slot_vector(from, slot));
  if (auto h = from.text_hashes().find(source_node); h != from.text_hashes().end())
    fresh.set_text_hash(target_node, h->second);
}

// Node `node` of `source` and its id, or none when it no longer exists.
std::optional<Value> carry_source_id(const DirGraph& source, std::uint64_t node) {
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
  std::vector<std::uint32_t> nodes;
  nodes.reserve(fresh.slot_count());
  for (std::uint64_t n : fresh.slot_to_node()) nodes.push_back(static_cast<std::uint32_t>(n));
  install_node_store(target, type, store_name, make_arc<EmbeddingStore>(std::move(fresh)));
  record_node_embedding_change(target, type, embedding_text_column(store_name), 0, nodes);
}

}  // namespace

CarryCounts carry_node_embeddings(DirGraph& target, const DirGraph& source) {
  CarryCounts counts;
  const std::uint64_t counter_before = target.change_counter;
  for (const auto& [key, store_arc] : source.node_embeddings) {
    const std::string& type = key.first;
    const EmbeddingStore& from = *store_arc;
    EmbeddingStore fresh = carry_new_store(from);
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
      ChunkHashIndex in_target = carry_chunk_hash_index(target, type);
      if (in_target.nodes.empty()) {
        counts.not_carried += remembered.size();
      } else {
        ChunkHashIndex in_source = carry_chunk_hash_index(source, type);
        for (const auto& [node, slot] : remembered) {
          std::optional<std::string> text =
              carry_chunk_hash_of(source, static_cast<std::uint32_t>(node));
          auto t = text ? in_target.nodes.find(*text) : in_target.nodes.end();
          if (!text || !in_source.usable(*text) || !in_source.nodes.contains(*text) ||
              t == in_target.nodes.end() || !in_target.usable(*text) ||
              fresh.slot_of(t->second)) {
            ++counts.not_carried;
            continue;
          }
          carry_put(fresh, from, node, slot, t->second);
          ++counts.carried;
        }
      }
    }
    carry_install(target, type, key.second, std::move(fresh));
    ++counts.stores;
  }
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
    for (std::uint64_t slot = 0; slot < from.slot_count(); ++slot) {
      const std::uint64_t node = from.slot_to_node()[slot];
      std::optional<Value> id = carry_source_id(source, node);
      std::optional<std::uint32_t> hit = id ? target.lookup_by_id(key.first, *id) : std::nullopt;
      if (!hit) {
        ++counts.not_carried;
        continue;
      }
      carry_put(fresh, from, node, slot, *hit);
      ++counts.carried;
    }
    if (fresh.slot_count() > 0) built.emplace_back(key, std::move(fresh));
  }
  for (auto& [key, fresh] : built) {
    carry_install(target, key.first, key.second, std::move(fresh));
    ++counts.stores;
  }
  return counts;
}

}  // namespace tovlex
