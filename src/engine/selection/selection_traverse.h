// Traversal of a selection: from the nodes of one level, follow the relationships of one type and
// store the nodes at the other end, grouped under the node they were reached from.
//
// The result normally becomes a new level at the end of the stack; with new_level false it
// replaces the groups of the source level instead (each parent's group then holds what its former
// children reach). Relationships can be narrowed by their own properties, by a validity window
// and by the type of the far node; the nodes found for each source can then be filtered, sorted
// and cut. A far node is listed once per source, whatever the number of relationships, their
// directions or self-loops that lead to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/selection/selection.h"
#include "engine/selection/selection_ops.h"
#include "engine/datatypes/filter_condition.h"
#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/node_record.h"
#include "engine/languages/cypher/executor/scalar_functions/validity.h"

namespace tovlex {

class DirGraph;

// The validity test of a relationship: valid on one date (At), or at some time in a range
// (During), under the validity property pairs declared for the relationship's type.
class TemporalFilter {
 public:
  static TemporalFilter at(Date date, std::vector<cypher::TemporalConfig> configs);
  static TemporalFilter during(Date start, Date end, std::vector<cypher::TemporalConfig> configs);

  // The first declared pair of which the relationship carries either property decides; a
  // relationship with none of them passes. With the deciding pair, a start that is a date after
  // the reference end fails, and otherwise an end that is a date before the reference start
  // fails. Values that are not dates restrict nothing; both bounds are inclusive.
  bool accepts_edge(const EdgeProperties& properties) const;

  Date start() const noexcept { return start_; }
  Date end() const noexcept { return end_; }

 private:
  struct KeyedConfig {
    InternedKey valid_from;
    InternedKey valid_to;
  };
  TemporalFilter(Date start, Date end, std::vector<cypher::TemporalConfig> configs);

  Date start_;
  Date end_;
  std::vector<KeyedConfig> configs_;
};

struct TraverseRequest {
  std::string connection_type;
  std::optional<std::uint64_t> level_index;
  // "outgoing", "incoming", or none for both.
  std::optional<std::string> direction;
  std::optional<ConditionMap> target_conditions;
  std::optional<ConditionMap> connection_conditions;
  std::optional<SortSpec> sort;
  std::optional<std::uint64_t> limit;
  std::optional<bool> new_level;
  std::optional<TemporalFilter> temporal;
  std::optional<std::vector<std::string>> target_types;
};

// Follows the request from its source level. Refusals (invalid-argument EngineErrors, nothing
// changed): "Connection type '{}' does not exist in graph", "No valid source level found for
// traversal", "No source nodes available for traversal", "Invalid direction: {}. Must be
// 'incoming' or 'outgoing'".
void traverse_selection(const DirGraph& graph, CurrentSelection& selection,
                        const TraverseRequest& request);

// "Connection type '{}' does not exist in graph", with the "Did you mean" of the closest type
// the graph holds.
std::string unknown_connection_type_message(const DirGraph& graph, std::string_view name);

}  // namespace tovlex
