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

// Calls `visit` with every stored value of the property on the holder's side, in storage order,
// until it answers false; false when the scan stops there or is past the size it is allowed.
template <class Visit>
bool each_stored_value(const DirGraph& g, PropertyHolder holder, InternedKey key, Visit visit) {
  RollingPin pin(g.backend);
  if (holder == PropertyHolder::Node) {
    if (g.node_total() > kNumberRangeScanLimit) return false;
    NodeIndexIter nodes = g.backend.node_indices();
    while (const std::optional<std::uint32_t> n = nodes.next()) {
      pin.step();
      const std::optional<NodeView> view = g.backend.node_view(*n);
      if (!view) continue;
      const ValueRef v = view->property_ref(key);
      if (v && !visit(*v)) return false;
    }
    return true;
  }
  if (g.backend.edge_index_bound() > kNumberRangeScanLimit) return false;
  EdgeIndexIter edges = g.backend.edge_indices();
  while (const std::optional<std::uint32_t> e = edges.next()) {
    pin.step();
    const EdgeData* record = g.backend.edge_record(*e);
    if (record == nullptr) continue;
    if (const Value* v = record->property(key); v != nullptr && !visit(*v)) return false;
  }
  return true;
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
  // A scan past its allowed size answers as if it had found one.
  return !each_stored_value(g, holder, key, [](const Value& v) { return !holds_float(v); });
}

std::optional<NumberRange> scan_property_number_range(const DirGraph& g, PropertyHolder holder,
                                                      InternedKey key) {
  NumberRange out;
  if (!each_stored_value(g, holder, key, [&](const Value& v) { return out.add(v); }))
    return std::nullopt;
  return out;
}

}  // namespace tovlex
