/*
 * Writes computed properties node by node and leaves the upkeep of each type to the end. For each
 * update the values are rebound first, the names become interned keys, and only then is the node
 * looked up and written. The set of touched type names links the two phases, so a type with many
 * updated nodes gets a single upkeep call.
 */
#include "engine/graph/storage/bulk_property_write.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "engine/util/error.h"

namespace tovlex {

namespace noderefs {

void rebind_property_map(const GraphBackend& backend, NamedProps& props,
                         const RebindValueFn& rebind) {
  if (!rebind) return;
  PinGuard pin = backend.pin_reads();
  for (auto& [name, value] : props)
    if (auto fresh = rebind(backend, value)) value = std::move(*fresh);
}

}  // namespace noderefs

namespace add_properties {

std::pair<std::uint64_t, std::uint64_t> write_bulk(BulkWriteTarget& target,
                                                   std::vector<BulkUpdate> batch) {
  GraphBackend& backend = *target.backend;
  StringInterner& interner = *target.interner;
  absl::flat_hash_set<std::string> touched;
  std::uint64_t nodes = 0;
  std::uint64_t written = 0;
  for (BulkUpdate& update : batch) {
    noderefs::rebind_property_map(backend, update.properties, target.rebind_value);
    std::vector<KeyValue> list;
    list.reserve(std::max<std::size_t>(4, update.properties.size()));
    for (auto& [name, value] : update.properties) {
      const InternedKey key = InternedKey::from_name(name);
      if (auto collision = interner.try_intern(key, name))
        throw InternalError("add_properties::write_bulk", collision->message());
      // The value is moved out of the update, which is fine because the batch was taken by value
      // and is used up here.
      list.emplace_back(key, std::move(value));
    }
    const NodeData* record = backend.node_record(update.node);
    if (!record) continue;
    const std::string& type_name = interner.resolve(record->node_type);
    if (target.invalidate_text_index) target.invalidate_text_index(update.node, type_name);
    touched.insert(type_name);
    const std::uint64_t count = list.size();
    for (auto& [key, value] : list) backend.set_node_property(update.node, key, std::move(value));
    // Two live nodes with 3 and 2 properties plus one missing node return {2, 5}. An update with
    // no properties still counts its node.
    written += count;
    ++nodes;
  }
  // Index upkeep runs once per type, in name order so that repeated runs do the same work in
  // the same order.
  std::vector<std::string> types(touched.begin(), touched.end());
  std::sort(types.begin(), types.end());
  if (target.apply_batch_edges)
    for (const std::string& t : types) target.apply_batch_edges(t);
  // The version rises by one for the whole batch, and not at all when none of the nodes existed.
  if (nodes > 0 && target.write_version) ++*target.write_version;
  return {nodes, written};
}

}  // namespace add_properties
}  // namespace tovlex
