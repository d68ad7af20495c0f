// The number range of one stored property over a whole graph: every value the property holds on
// the graph's live nodes, or separately on its live relationships (see NumberRange). Nodes and
// relationships without the property do not count. The values are read through the same node
// views and relationship records a query reads them from, so the answer is the same on every
// storage backend.
//
// GraphCaches keeps the answers for the graph's present state (its lineage id and change
// counter). A scan reads one value per node (relationship), some 40 ns each, and a statement
// planned after a write scans again: a graph past kNumberRangeScanLimit nodes (relationships) is
// not scanned and has no answer.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/datatypes/interned_key.h"
#include "engine/datatypes/number_range.h"

namespace tovlex {

class DirGraph;

enum class PropertyHolder : std::uint8_t { Node, Relationship };

inline constexpr std::uint64_t kNumberRangeScanLimit = 1'000'000;

// The range of the stored property `key` over the graph's live nodes or relationships; nothing
// when one value is no number and not Null, or when the graph has more nodes (relationships)
// than the scan limit.
std::optional<NumberRange> scan_property_number_range(const DirGraph& g, PropertyHolder holder,
                                                      InternedKey key);

// Whether some live node (relationship) holds a float under `key`, alone or inside a list or a
// map: values that may equal one of another form (0.0 and -0.0, 1 and 1.0). True as well when
// the graph is past the scan limit.
bool scan_property_holds_floats(const DirGraph& g, PropertyHolder holder, InternedKey key);

}  // namespace tovlex
