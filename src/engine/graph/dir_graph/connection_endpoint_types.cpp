/*
 * Scans the live relationships once, keeps those of the requested type and collects the type names
 * of their end nodes into ordered sets. A single default is then set for each side whose set holds
 * exactly one name.
 */
#include "engine/graph/dir_graph/connection_endpoint_types.h"

#include <absl/container/flat_hash_map.h>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

ConnectionEndpointTypes connection_endpoint_types(const DirGraph& g, std::string_view connection_type) {
  ConnectionEndpointTypes out;
  const InternedKey key = InternedKey::from_name(connection_type);
  // Node-type names looked up once per key.
  absl::flat_hash_map<InternedKey, const std::string*, InternedKeyHash> names;
  const auto type_name = [&](std::uint32_t node) -> const std::string* {
    const std::optional<InternedKey> type = g.backend.node_type_of(node);
    if (!type) return nullptr;
    // The null placeholder is replaced on first sight of a key, so the interner is asked once per
    // distinct type.
    auto [it, inserted] = names.try_emplace(*type, nullptr);
    if (inserted) it->second = &g.interner.resolve(*type);
    return it->second;
  };
  PinGuard pin = g.backend.pin_reads();
  EdgeIndexIter live = g.backend.edge_indices();
  while (std::optional<std::uint32_t> e = live.next()) {
    const EdgeData* edge = g.backend.edge_record(*e);
    if (edge == nullptr || edge->connection_type != key) continue;
    const std::optional<std::pair<std::uint32_t, std::uint32_t>> ends = g.backend.edge_endpoints(*e);
    if (!ends) continue;
    // Each end is judged alone: one without a node type adds nothing, yet the other still counts.
    if (const std::string* s = type_name(ends->first)) out.source_types.insert(*s);
    if (const std::string* t = type_name(ends->second)) out.target_types.insert(*t);
  }
  // Sources {A, B} with targets {C} leave the source default unset and give C as target.
  if (out.source_types.size() == 1) out.single_source_type = *out.source_types.begin();
  if (out.target_types.size() == 1) out.single_target_type = *out.target_types.begin();
  return out;
}

}  // namespace tovlex
