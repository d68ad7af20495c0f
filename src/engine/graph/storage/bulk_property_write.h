// Writing a batch of computed properties into a graph object.
//
// The chained add_properties operation computes, for many nodes at once, named properties to
// add. write_bulk interns the names, writes every value through the backend's property write,
// marks the nodes' text indexes stale, runs the per-type index upkeep once per touched type and
// counts what it wrote. Values that refer to graph elements are first rebound to the graph being
// written.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/string_interner.h"
#include "engine/datatypes/value.h"
#include "engine/graph/storage/graph_backend.h"

namespace tovlex {

using NamedProps = absl::flat_hash_map<std::string, Value>;

// A value rewritten to denote the same elements in the target graph, or none when it needs no
// rewrite.
using RebindValueFn = std::function<std::optional<Value>(const GraphBackend&, const Value&)>;

namespace noderefs {
// Rebinds every value of `props` in place, holding the backend's pin guard meanwhile.
void rebind_property_map(const GraphBackend& backend, NamedProps& props,
                         const RebindValueFn& rebind);
}  // namespace noderefs

namespace add_properties {

struct BulkUpdate {
  std::uint32_t node = 0;
  NamedProps properties;
};

// The parts of the graph object a bulk write reaches; the callbacks may be empty.
struct BulkWriteTarget {
  GraphBackend* backend = nullptr;
  StringInterner* interner = nullptr;
  std::uint64_t* write_version = nullptr;
  RebindValueFn rebind_value;
  // (node, type name): the node type's text indexes are stale from that node onward.
  std::function<void(std::uint32_t, std::string_view)> invalidate_text_index;
  // (type name): index entries and column upkeep of the type after the batch.
  std::function<void(std::string_view)> apply_batch_edges;
};

// (nodes updated, properties written). Updates for missing nodes are skipped and not counted;
// their names are still interned. The names were checked against the interner beforehand, so a
// collision here is a broken invariant.
std::pair<std::uint64_t, std::uint64_t> write_bulk(BulkWriteTarget& target,
                                                   std::vector<BulkUpdate> batch);

}  // namespace add_properties
}  // namespace tovlex
