// The relationship constraint gate: before a relationship load writes anything, the NOT NULL and
// PROPERTY TYPE constraints declared on the loaded connection type are checked on the values each
// relationship will hold after the load. The conflict policy is replayed row by row over the
// stored relationships and the rows of the batch, and each relationship is judged once, on its
// final values. The first violation refuses the whole load.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/mutation/bulk/node_type_preparation.h"
#include "engine/mutation/endpoint_resolution.h"
#include "engine/mutation/mutation_batch.h"

namespace tovlex {

class DirGraph;

namespace ordered_keys {

// The entries of an ordered (type, property) set whose type is `type`, in key order.
using TypePropertySet = std::set<std::pair<std::string, std::string>>;
std::pair<TypePropertySet::const_iterator, TypePropertySet::const_iterator> range_for_key(
    const TypePropertySet& keys, std::string_view type);
// The relationship NOT NULL entries of `type` declared on the graph.
std::pair<TypePropertySet::const_iterator, TypePropertySet::const_iterator> range_for_key(
    const DirGraph& graph, std::string_view type);

}  // namespace ordered_keys

namespace bulk {

// How the gate finds the values a row merges into.
enum class GateMode : std::uint8_t {
  PendingOnly = 0,  // earlier rows of the batch only (stored relationships are not looked at)
  WithStored = 1,   // stored relationships of the type and earlier rows of the batch
  RowsAlone = 2,    // as PendingOnly: a type new to the graph has no stored relationships
};

struct GateRequest {
  std::string_view connection_type;
  std::span<const PropertyColumn> columns;
  std::span<const ResolvedEndpoints> resolved;
  std::span<const UnresolvedEndpoints> unresolved;
  const DataFrame& frame;
  ConflictHandling policy = ConflictHandling::Update;
  GateMode mode = GateMode::WithStored;
};

// Mode 0 -> false, 1 -> true, 2 -> whether the graph does not know the connection type yet.
bool is_fresh_connection_type(std::uint8_t mode,
                              const std::map<std::string, ConnectionTypeMetadata>& known,
                              std::string_view connection_type);

// The cells of one row under the given columns; an absent or out-of-range column, a missing
// cell and a Null all give none.
std::vector<std::optional<Value>> read_row_values(const DataFrame& frame, std::size_t row,
                                                  std::span<const std::optional<std::size_t>> columns);

// The values a relationship holds after `row` is merged into one holding `current` (when
// `has_current`), under the conflict policy.
std::vector<std::optional<Value>> effective_edge_values(
    const DataFrame& frame, ConflictHandling policy, std::size_t row,
    std::span<const std::optional<std::size_t>> columns,
    std::span<const std::optional<Value>> current, bool has_current);

}  // namespace bulk

namespace rel_constraint_gate {

// None when every row passes, else the text of the first violation.
std::optional<std::string> check_rows(DirGraph& graph, const bulk::GateRequest& request);

// One relationship's values (value i belongs to property i) against the type's constraints.
std::optional<std::string> check(DirGraph& graph, std::string_view connection_type,
                                 std::span<const std::string> properties,
                                 std::span<const std::optional<Value>> values);

}  // namespace rel_constraint_gate

}  // namespace tovlex
