// Endpoint resolution of the relationship loader, and the admission of endpoint titles.
//
// Before a relationship load writes anything, every row's source and target id is resolved to a
// node through the per-type id indexes. When the load also carries title columns, the title each
// endpoint node will receive is collected (one admission per endpoint node, or per missing
// endpoint that will become a provisional stub) and the whole set is checked against the graph's
// constraints at once: a load that would break one is refused before its first write.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "engine/datatypes/data_frame.h"
#include "engine/datatypes/value.h"
#include "engine/graph/dir_graph/index_layer.h"
#include "engine/languages/cypher/executor/write/constraint_checks.h"

namespace tovlex {

class DirGraph;

struct EdgeEndpointSpec {
  std::string source_type;
  std::string source_id_field;
  std::string target_type;
  std::string target_id_field;
  std::optional<std::string> source_title_field;
  std::optional<std::string> target_title_field;
};

struct ResolvedEndpoints {
  std::uint64_t row = 0;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  bool operator==(const ResolvedEndpoints&) const = default;
};

struct UnresolvedEndpoints {
  Value source_id;
  std::uint64_t row = 0;
  Value target_id;
  bool operator==(const UnresolvedEndpoints&) const = default;
};

struct EndpointResolution {
  // Rows whose two ids both resolved, in row order: one entry per (source, target) pair of
  // nodes the row names, so a row whose id several nodes of its type hold gives one per node.
  std::vector<ResolvedEndpoints> resolved;
  // Rows with at least one id that did not resolve; both ids are kept.
  std::vector<UnresolvedEndpoints> unresolved;
  // Rows skipped because their source (target) id cell is missing or Null.
  std::uint64_t skipped_source_null = 0;
  std::uint64_t skipped_target_null = 0;
  // The distinct ids that did not resolve, per side, in first-seen order.
  std::vector<Value> missing_source_ids;
  std::vector<Value> missing_target_ids;
};

struct TitlePlan {
  std::optional<std::size_t> source_title_column;
  std::optional<std::size_t> target_title_column;
  // Present only when a title column is also one of the id columns: its values rebound, one per
  // row, while the id lookup saw the raw ones.
  std::optional<std::vector<Value>> source_title_values;
  std::optional<std::vector<Value>> target_title_values;
};

// An endpoint node that resolved, or one the loader will create as a stub.
struct TitleAdmissionKey {
  struct Existing {
    std::uint32_t node;
    bool operator==(const Existing&) const = default;
  };
  struct Missing {
    std::string node_type;
    Value id;
    bool operator==(const Missing&) const = default;
  };
  std::variant<Existing, Missing> key;
  bool operator==(const TitleAdmissionKey&) const = default;
};

struct TitleAdmission {
  std::string node_type;
  TitleAdmissionKey key;
  std::optional<std::uint32_t> existing_node;
  Value id;
  Value title;
};

struct TitleAdmissionBatch {
  // In first-admission order.
  std::vector<TitleAdmission> admissions;
  absl::flat_hash_map<std::uint32_t, std::size_t> existing_positions;
  // Missing endpoints by type, then by id.
  absl::flat_hash_map<std::string, absl::flat_hash_map<Value, std::size_t, IndexKeyHash>>
      missing_positions;
};

namespace title_admission {

// Enters one admission. An endpoint already admitted keeps its first position and takes the new
// row's id; it takes the new title only when the row has a title cell, so the admitted title is
// the one the loader will store (the last one given).
void admit(TitleAdmissionBatch& batch, TitleAdmission admission, bool title_given = true);

// A property of a not-yet-created endpoint node as the constraint checks see it: "_provisional"
// is true, "title" is the title unless Null, "id" is the id, anything else is absent. The name
// passes the type's id and title aliases first.
std::optional<Value> pending_node_property(const DirGraph& g, const TitleAdmission& admission,
                                           std::string_view property);

}  // namespace title_admission

namespace bulk {

// One value per row of the frame's column (Null for a missing cell or an unknown column), with
// node references rebound to this graph.
std::vector<Value> read_title_column(const DirGraph& g, const DataFrame& frame,
                                     std::size_t column);

// Resolves the rows' ids through the per-type id indexes.
EndpointResolution resolve_ids(const DirGraph& g, const DataFrame& frame,
                               std::string_view source_type, std::string_view target_type,
                               std::size_t source_column, std::size_t target_column);

using EndpointResult = std::variant<std::pair<EndpointResolution, TitlePlan>, std::string>;

// Locates the id and title columns, resolves every row's endpoints and, when a title column is in
// use, admits the titles and checks them against the constraints. Fails with a message, having
// written nothing, on a missing id column or a constraint the titles would break.
EndpointResult resolve_edge_endpoints(DirGraph& g, const DataFrame& frame,
                                      const EdgeEndpointSpec& spec,
                                      const cypher::ConstraintStores& constraints);

}  // namespace bulk

}  // namespace tovlex
