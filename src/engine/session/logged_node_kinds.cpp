/*
 * Compares the graph's current node type metadata with the map the log last described and turns
 * each difference into a record that carries the type's full property kinds, or marks the type as
 * absent.
 */
#include "engine/session/logged_node_kinds.h"

namespace tovlex::session {

namespace {

wal::NodeTypeKinds kinds_record(const std::string& type, const TextMap* kinds) {
  wal::NodeTypeKinds out;
  out.node_type = type;
  out.present = kinds != nullptr;
  if (kinds == nullptr) return out;
  out.properties.reserve(kinds->size());
  out.kinds.reserve(kinds->size());
  for (const auto& [property, kind] : *kinds) {
    out.properties.push_back(property);
    out.kinds.push_back(kind);
  }
  return out;
}

}  // namespace

void append_node_type_kinds(DirGraph& g, std::vector<WalRecord>& frame) {
  const Arc<NodeTypeMetadata>& now = g.node_type_metadata;
  const Arc<NodeTypeMetadata>& logged = g.logged_node_type_metadata;
  // The assignment at the end makes both handles share one map, so a later change is noticed only
  // if it installs a new map rather than editing this one in place.
  if (now.get() == logged.get()) return;
  static const NodeTypeMetadata kNone;
  const NodeTypeMetadata& before = logged ? *logged : kNone;
  const NodeTypeMetadata& after = now ? *now : kNone;
  // Both maps are ordered by type name: one merge pass, records in name order.
  auto b = before.begin();
  auto a = after.begin();
  while (b != before.end() || a != after.end()) {
    // With types A, B before and B, C after, A is recorded as absent, B only if its kinds differ,
    // and C in full.
    if (a == after.end() || (b != before.end() && b->first < a->first)) {
      frame.emplace_back(kinds_record(b->first, nullptr));
      ++b;
    } else if (b == before.end() || a->first < b->first) {
      frame.emplace_back(kinds_record(a->first, &a->second));
      ++a;
    } else {
      if (a->second != b->second) frame.emplace_back(kinds_record(a->first, &a->second));
      ++a;
      ++b;
    }
  }
  g.logged_node_type_metadata = now;
}

}  // namespace tovlex::session
