#include "engine/mutation/wal_replay/replay_plan.h"

namespace tovlex::wal_replay {

ReplayKeyHash::ReplayKeyHash() noexcept : key_(SipKey::random()) {}

std::size_t ReplayKeyHash::operator()(const NodeKey& k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.node_type);
  k.id.hash_sip(h);
  return static_cast<std::size_t>(h.finish());
}

std::size_t ReplayKeyHash::operator()(const EdgeKey& k) const noexcept {
  SipHasher13 h(key_);
  h.write_str(k.connection_type);
  h.write_str(k.source_type);
  k.source_id.hash_sip(h);
  h.write_str(k.target_type);
  k.target_id.hash_sip(h);
  return static_cast<std::size_t>(h.finish());
}

NodeEntry& ReplayPlan::node_entry(const NodeKey& key) {
  auto [it, inserted] = node_index_.try_emplace(key, nodes.size());
  if (inserted) nodes.push_back(NodeEntry{key, std::nullopt, std::nullopt, 0, false, false});
  return nodes[it->second];
}

std::uint64_t ReplayPlan::node_generation(const NodeKey& key) const {
  auto it = node_index_.find(key);
  return it == node_index_.end() ? 0 : nodes[it->second].generation;
}

bool ReplayPlan::node_deleted(const NodeKey& key) const {
  auto it = node_index_.find(key);
  return it != node_index_.end() && nodes[it->second].deleted;
}

bool ReplayPlan::edge_endpoints_current(const EdgeEntry& edge, std::uint64_t source_generation,
                                        std::uint64_t target_generation) const {
  const NodeKey source{edge.key.source_type, edge.key.source_id};
  const NodeKey target{edge.key.target_type, edge.key.target_id};
  return !node_deleted(source) && !node_deleted(target) &&
         node_generation(source) == source_generation &&
         node_generation(target) == target_generation;
}

void ReplayPlan::upsert_edge(const EdgeKey& key, std::optional<WalPropertyList> properties) {
  auto it = edge_index_.find(key);
  const bool removal_seen =
      !properties.has_value() || (it != edge_index_.end() && edges[it->second].removal_seen);
  // Generations are read now: a later deletion of an endpoint must not revive this edge.
  const std::uint64_t sg = node_generation(NodeKey{key.source_type, key.source_id});
  const std::uint64_t tg = node_generation(NodeKey{key.target_type, key.target_id});
  if (it != edge_index_.end()) {
    EdgeEntry& e = edges[it->second];
    e.properties = std::move(properties);
    e.parallel_edges.reset();
    e.source_generation = sg;
    e.target_generation = tg;
    e.removal_seen = removal_seen;
    return;
  }
  edge_index_.emplace(key, edges.size());
  edges.push_back(EdgeEntry{key, std::move(properties), std::nullopt, sg, tg, removal_seen});
}

void ReplayPlan::observe(const WalRecord& record) {
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, wal::NodeUpsert>) {
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          e.image = NodeImage{r.title, r.properties};
          e.deleted = false;
        } else if constexpr (std::is_same_v<T, wal::NodeDelete>) {
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          e.image.reset();
          e.deleted = true;
          e.replaced = true;
          e.generation += 1;
          e.labels.reset();
        } else if constexpr (std::is_same_v<T, wal::NodeLabels>) {
          node_entry(NodeKey{r.node_type, r.id}).labels = r.labels;
        } else if constexpr (std::is_same_v<T, wal::NodeState>) {
          NodeEntry& e = node_entry(NodeKey{r.node_type, r.id});
          if (r.created) {
            e.replaced = true;
            e.generation += 1;
          }
          e.image = NodeImage{r.title, r.properties};
          e.deleted = false;
          e.labels = r.labels;
        } else if constexpr (std::is_same_v<T, wal::EdgeUpsert>) {
          upsert_edge(EdgeKey::of(r.rel), r.properties);
        } else if constexpr (std::is_same_v<T, wal::EdgeDelete>) {
          upsert_edge(EdgeKey::of(r.rel), std::nullopt);
        } else if constexpr (std::is_same_v<T, wal::EdgeGroup>) {
          const EdgeKey key = EdgeKey::of(r.rel);
          upsert_edge(key, std::nullopt);
          edges[edge_index_.at(key)].parallel_edges = r.members;
        }
      },
      record.v);
}

}  // namespace tovlex::wal_replay
