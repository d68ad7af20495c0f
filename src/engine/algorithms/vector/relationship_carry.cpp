/*
 * Carries relationship vectors from one graph to another in three steps. Exporting replaces each
 * edge number by the types and ids of its end nodes; resolving looks those up in the receiving
 * graph without changing it; installing builds the stores and counts the outcome. Parallel
 * relationships share type and ends, so a key property has to tell them apart, and the first two
 * steps return a message when it cannot. Matches and skips refer to entries by position, so a
 * store's entry list must keep its order between resolving and installing.
 */
#include "engine/algorithms/vector/relationship_carry.h"
#include "engine/datatypes/format.h"

#include "engine/algorithms/vector/relationship_groups.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_payloads.h"
#include "engine/graph/schema/embedding_registry.h"
#include "engine/graph/schema/embedding_store.h"
#include "engine/graph/storage/recording_graph.h"

namespace tovlex {

namespace {

std::string rcarry_message(const std::string& label, const std::string& group,
                           const std::string& reason, const std::string& type) {
  // The doubled braces print as single ones: for type KNOWS the hint ends with
  // relationship_keys={'KNOWS': '<property>'}.
  return fmt::format(
      "Relationship embedding store '{}' cannot be carried: {}, and {}. A parallel group is "
      "carried only under a key property whose value is unique within the group: pass "
      "relationship_keys={{'{}': '<property>'}}.",
      label, group, reason, type);
}

// Accepts the same four spellings as metric_kind_from_name; a metric added there must be added
// here too, or its stores could not be carried.
bool rcarry_metric_known(const std::string& metric) {
  return metric == "cosine" || metric == "dot_product" || metric == "euclidean" ||
         metric == "poincare";
}

}  // namespace

std::variant<std::vector<PortableRelationshipStore>, std::string> portable_relationship_stores(
    const DirGraph& g, const RelationshipKeys& keys) {
  std::vector<PortableRelationshipStore> out;
  for (const auto& [key, store_arc] : g.edge_embeddings) {
    const EmbeddingStore& store = *store_arc;
    const std::string& type = key.first;
    PortableRelationshipStore p;
    p.relationship_type = type;
    p.text_column = std::string(embedding_text_column(key.second));
    p.dimension = store.dimension();
    p.metric = store.metric();
    p.model = store.model();
    if (auto k = keys.find(type); k != keys.end()) p.key_property = k->second;
    const std::string label = fmt::format("{}.{}", type, p.text_column);
    const InternedKey type_key = InternedKey::from_name(type);
    // Node pairs whose group was already checked, so a group with many stored vectors is checked
    // once. The pairs are ordered: (1, 2) and (2, 1) are different groups.
    std::set<std::pair<std::uint32_t, std::uint32_t>> checked;
    for (std::uint64_t slot = 0; slot < store.slot_count(); ++slot) {
      const std::uint64_t edge64 = store.slot_to_node()[slot];
      // Slots hold 64-bit numbers while edges have 32; the cast below would turn a larger number
      // into that of some other edge.
      if (edge64 > UINT32_MAX) continue;
      const auto edge = static_cast<std::uint32_t>(edge64);
      // Vectors of relationships that no longer exist are left out without a message.
      if (g.backend.edge_record(edge) == nullptr) continue;
      auto ends = g.backend.edge_endpoints(edge);
      if (!ends) continue;
      const auto [source, target] = *ends;
      std::vector<std::uint32_t> group = parallel_group_members(g, source, target, type_key);
      // The group is counted in the graph, not in the store: one stored vector is refused for lack
      // of a key even when its parallel relationships have none. The size test comes first, so
      // lone relationships are never entered in the set.
      if (group.size() > 1 && checked.insert({source, target}).second) {
        std::optional<std::string> reason =
            p.key_property ? check_group_keys(g, group, *p.key_property)
                           : std::optional<std::string>(
                                 fmt::format("relationship_keys names no key for '{}'", type));
        if (reason)
          return rcarry_message(label,
                                describe_parallel_group(g, type, source, target, group.size()),
                                *reason, type);
      }
      auto s = node_type_name_and_id(g, source);
      auto t = node_type_name_and_id(g, target);
      std::optional<std::span<const float>> v = store.get(edge);
      if (!s || !t || !v) continue;
      PortableRelationshipEntry entry;
      entry.source_type = std::move(s->first);
      entry.source_id = std::move(s->second);
      entry.target_type = std::move(t->first);
      entry.target_id = std::move(t->second);
      // Recorded for lone relationships as well, because the receiving graph may have several
      // between the same two nodes and need the value to choose.
      if (p.key_property) entry.key_value = relationship_key_value(g, edge, *p.key_property);
      entry.vector.assign(v->begin(), v->end());
      if (auto h = store.text_hashes().find(edge); h != store.text_hashes().end())
        entry.text_hash = h->second;
      p.entries.push_back(std::move(entry));
    }
    // A store left without entries is still passed on, with its dimension, metric and model.
    out.push_back(std::move(p));
  }
  return out;
}

std::variant<std::vector<ResolvedRelationshipStore>, std::string>
resolve_portable_relationship_stores(const DirGraph& g,
                                     std::vector<PortableRelationshipStore> stores,
                                     const RelationshipKeys& keys) {
  // Every store is validated before the first one is resolved, so bad data in the last store is
  // reported before any lookup is made.
  for (const PortableRelationshipStore& p : stores) {
    const std::string label = fmt::format("{}.{}", p.relationship_type, p.text_column);
    if (p.dimension == 0) return fmt::format("Relationship embedding store '{}' has dimension 0", label);
    if (p.metric && !rcarry_metric_known(*p.metric))
      return fmt::format(
          "Relationship embedding store '{}': Unknown distance metric '{}'. Use cosine, "
          "dot_product, euclidean, or poincare.",
          label, *p.metric);
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      const std::vector<float>& v = p.entries[i].vector;
      if (v.size() != p.dimension)
        return fmt::format(
            "Invalid embedding in relationship store '{}' at entry {}: expected width {}, got {}",
            label, i, p.dimension, v.size());
      for (std::size_t c = 0; c < v.size(); ++c)
        if (!std::isfinite(v[c]))
          return fmt::format(
              "Invalid embedding in relationship store '{}' at entry {}: vector coordinate {} "
              "must be finite (got {})",
              label, i, c, format_float32_shortest(v[c]));
    }
  }
  std::vector<ResolvedRelationshipStore> out;
  for (PortableRelationshipStore& p : stores) {
    const std::string label = fmt::format("{}.{}", p.relationship_type, p.text_column);
    std::optional<std::string> key_property = p.key_property;
    // A key named by the caller for this graph takes precedence over the one that came with the
    // store.
    if (auto k = keys.find(p.relationship_type); k != keys.end()) key_property = k->second;
    const InternedKey type_key = InternedKey::from_name(p.relationship_type);
    ResolvedRelationshipStore r;
    absl::flat_hash_set<std::uint32_t> taken;
    std::set<std::pair<std::uint32_t, std::uint32_t>> checked;
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      const PortableRelationshipEntry& e = p.entries[i];
      std::optional<std::uint32_t> source = g.lookup_by_id(e.source_type, e.source_id);
      std::optional<std::uint32_t> target = g.lookup_by_id(e.target_type, e.target_id);
      if (!source || !target) {
        // A missing end node costs only this entry, not the whole carry.
        r.skip(i);
        continue;
      }
      std::vector<std::uint32_t> group = parallel_group_members(g, *source, *target, type_key);
      std::optional<std::uint32_t> match;
      if (group.empty()) {
        r.skip(i);
        continue;
      }
      if (group.size() == 1) {
        if (key_property && e.key_value) {
          std::optional<Value> mine = relationship_key_value(g, group[0], *key_property);
          // A lone relationship is rejected only when both key values are known and differ. A
          // carried 2020 against 2021 here is skipped, but against a relationship without a value
          // it is matched.
          if (mine && !(*mine == *e.key_value)) {
            r.skip(i);
            continue;
          }
        }
        match = group[0];
      } else {
        const std::string described =
            describe_parallel_group(g, p.relationship_type, *source, *target, group.size());
        // Unlike a missing node this refuses the whole carry, since picking any member could
        // attach the vector to the wrong relationship.
        if (!key_property || !e.key_value)
          return rcarry_message(label, described,
                                "the carried vector names no key value to choose a member by",
                                p.relationship_type);
        if (checked.insert({*source, *target}).second) {
          if (auto reason = check_group_keys(g, group, *key_property))
            return rcarry_message(label, described, *reason, p.relationship_type);
        }
        // The group has passed the key check by now, so the first equal value settles the choice
        // and the search can stop.
        for (std::uint32_t member : group) {
          std::optional<Value> mine = relationship_key_value(g, member, *key_property);
          if (mine && *mine == *e.key_value) {
            match = member;
            break;
          }
        }
        if (!match) {
          r.skip(i);
          continue;
        }
      }
      // Two entries can meet on one relationship when parallel ones were exported but only one
      // exists here. With carried keys 1 and 2 and no key value on that relationship, both match
      // it, and the second is refused instead of overwriting the first.
      if (!taken.insert(*match).second)
        return fmt::format(
            "Relationship embedding store '{}' cannot be carried: two carried vectors resolve to "
            "the same relationship of this graph.",
            label);
      r.matches.emplace_back(*match, i);
    }
    // Moved only after the loop, which still reads the entries through references. The positions
    // in matches remain right because a move keeps the order.
    r.store = std::move(p);
    out.push_back(std::move(r));
  }
  return out;
}

RelationshipCarryCounts install_resolved_relationship_stores(
    DirGraph& g, std::vector<ResolvedRelationshipStore> stores) {
  RelationshipCarryCounts counts;
  // Remembered so that the whole carry counts as one change, whatever the installs below do to the
  // counter. With 7 before and three stores installed it ends at 8.
  const std::uint64_t counter_before = g.change_counter;
  for (ResolvedRelationshipStore& r : stores) {
    counts.skipped += r.skipped;
    if (r.first_skipped) {
      // One skipped entry per store is reported as an example, next to the total number skipped.
      const PortableRelationshipEntry& e = r.store.entries[*r.first_skipped];
      counts.skipped_stores.push_back(StoreSkippedRelationships{
          r.store.relationship_type, r.store.text_column, r.store.entries.size(), r.skipped,
          e.source_type, e.source_id, e.target_type, e.target_id});
    }
    // Nothing is installed for a store without matches. It counts as dropped only if it had
    // entries to lose; one that arrived empty is passed over silently.
    if (r.matches.empty()) {
      if (!r.store.entries.empty()) ++counts.dropped_stores;
      continue;
    }
    // Filled completely before it is installed, so the graph never holds a half-written store.
    EmbeddingStore fresh(r.store.dimension, r.store.metric);
    fresh.set_model(r.store.model);
    for (const auto& [edge, entry] : r.matches) {
      const PortableRelationshipEntry& e = r.store.entries[entry];
      fresh.upsert(edge, e.vector);
      if (e.text_hash) fresh.set_text_hash(edge, *e.text_hash);
    }
    install_relationship_store(g, r.store.relationship_type,
                               embedding_store_name(r.store.text_column),
                               make_arc<EmbeddingStore>(std::move(fresh)));
    // A durable graph logs the store and the groups of its relationships, whose records carry
    // the vectors.
    if (RecordingGraph* w = g.backend.recording_mut(); w != nullptr && w->durable) {
      w->records.emplace_back(
          capture::EmbeddingStoreTouched{r.store.relationship_type, r.store.text_column});
      for (const auto& [edge, entry] : r.matches) w->note_edge(edge);
    }
    ++counts.stores;
    counts.imported += r.matches.size();
  }
  // Left alone when no store was installed, so a carry that matched nothing does not look like a
  // change.
  if (counts.stores > 0) g.change_counter = counter_before + 1;
  return counts;
}

}  // namespace tovlex
