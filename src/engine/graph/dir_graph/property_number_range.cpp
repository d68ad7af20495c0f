#include "engine/graph/dir_graph/property_number_range.h"

#include "engine/datatypes/prop_map.h"
#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

namespace {

// On a disk graph every view and record read is a copy kept until the pin it was read under is
// dropped: the scan takes a new pin every so many reads, so it never holds the whole graph.
constexpr std::uint32_t kReadsPerPin = 4096;

class RollingPin {
 public:
  explicit RollingPin(const GraphBackend& backend) : backend_(backend), pin_(backend.pin_reads()) {}
  void step() {
    if (++reads_ % kReadsPerPin != 0) return;
    pin_ = PinGuard();
    pin_ = backend_.pin_reads();
  }

 private:
  const GraphBackend& backend_;
  PinGuard pin_;
  std::uint32_t reads_ = 0;
};

std::optional<NumberRange> node_range(const DirGraph& g, InternedKey key) {
  if (g.node_total() > kNumberRangeScanLimit) return std::nullopt;
  NumberRange out;
  RollingPin pin(g.backend);
  NodeIndexIter nodes = g.backend.node_indices();
  while (const std::optional<std::uint32_t> n = nodes.next()) {
    pin.step();
    const std::optional<NodeView> view = g.backend.node_view(*n);
    if (!view) continue;
    const ValueRef v = view->property_ref(key);
    if (v && !out.add(*v)) return std::nullopt;
  }
  return out;
}

std::optional<NumberRange> relationship_range(const DirGraph& g, InternedKey key) {
  if (g.backend.edge_index_bound() > kNumberRangeScanLimit) return std::nullopt;
  NumberRange out;
  RollingPin pin(g.backend);
  EdgeIndexIter edges = g.backend.edge_indices();
  while (const std::optional<std::uint32_t> e = edges.next()) {
    pin.step();
    const EdgeData* record = g.backend.edge_record(*e);
    if (record == nullptr) continue;
    if (const Value* v = record->property(key); v != nullptr && !out.add(*v)) return std::nullopt;
  }
  return out;
}

bool holds_float(const Value& v) {
  if (v.is_float64()) return true;
  if (v.is_list()) {
    for (const Value& item : v.as_list()) {
      if (holds_float(item)) return true;
    }
  }
  if (v.is_map()) {
    for (const PropEntry& entry : *v.as_map()) {
      if (holds_float(entry.value)) return true;
    }
  }
  return false;
}

}  // namespace

bool scan_property_holds_floats(const DirGraph& g, PropertyHolder holder, InternedKey key) {
  RollingPin pin(g.backend);
  if (holder == PropertyHolder::Node) {
    if (g.node_total() > kNumberRangeScanLimit) return true;
    NodeIndexIter nodes = g.backend.node_indices();
    while (const std::optional<std::uint32_t> n = nodes.next()) {
      pin.step();
      const std::optional<NodeView> view = g.backend.node_view(*n);
      if (!view) continue;
      const ValueRef v = view->property_ref(key);
      if (v && holds_float(*v)) return true;
    }
    return false;
  }
  if (g.backend.edge_index_bound() > kNumberRangeScanLimit) return true;
  EdgeIndexIter edges = g.backend.edge_indices();
  while (const std::optional<std::uint32_t> e = edges.next()) {
    pin.step();
    const EdgeData* record = g.backend.edge_record(*e);
    if (record == nullptr) continue;
    if (const Value* v = record->property(key); v != nullptr && holds_float(*v)) return true;
  }
  return false;
}

std::optional<NumberRange> scan_property_number_range(const DirGraph& g, PropertyHolder holder,
                                                      InternedKey key) {
  return holder == PropertyHolder::Node ? node_range(g, key) : relationship_range(g, key);
}

}  // namespace tovlex
