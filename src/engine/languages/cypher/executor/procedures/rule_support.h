// Shared pieces of the graph-check procedures: the parameter table and readers, YIELD column
// resolution, the scan poll, and the rules themselves as the dispatcher and the audit call them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/interned_key.h"
#include "engine/graph/storage/stable_graph.h"
#include "engine/languages/cypher/executor/procedures/rule_procedures.h"

namespace tovlex::cypher::rules {

// Throws the text as the query's error.
[[noreturn]] void rule_fail(std::string message);

// Counts scanned items and looks at the deadline and the cancel flag every 4096 of them.
class RulePoll {
 public:
  explicit RulePoll(RuleLimits limits) : limits_(limits) {}
  void tick() {
    if (++seen_ % 4096 == 0) check_now();
  }
  void check_now() const;

 private:
  RuleLimits limits_;
  std::uint64_t seen_ = 0;
};

// ---- parameters and YIELD columns ----

// Whether the procedure has a row in the parameter table.
bool has_parameter_row(std::string_view proc);
// " Accepted parameters — required: [..], optional: [..]." or empty.
std::string accepted_parameters_hint(std::string_view proc);
// Refuses a key the procedure's table row does not list.
void refuse_unknown_parameters(const ProcedureParams& params, std::string_view proc);
std::string required_string_param(const ProcedureParams& params, std::string_view key,
                                  std::string_view proc);
std::optional<std::string> optional_string_param(const ProcedureParams& params,
                                                 std::string_view key, std::string_view proc);
// Int64 as is, Float64 truncated and saturated (NaN 0), anything else the default.
std::int64_t integer_param_or(const ProcedureParams& params, std::string_view key,
                              std::int64_t fallback);
double required_number_param(const ProcedureParams& params, std::string_view key);
// The name a required column binds under, or the must-YIELD refusal.
std::string yield_column_name(const std::vector<YieldItem>& items, std::string_view column,
                              std::string_view proc);
// The name an optional column binds under; none when it is not yielded.
std::optional<std::string> yield_alias(const std::vector<YieldItem>& items,
                                       std::string_view column);

// The node list of a type, or "Type '{}' has no nodes in this graph".
std::vector<std::uint32_t> nodes_of_type_checked(const DirGraph& graph, std::string_view type);
// The node's primary type name; none when the node does not resolve.
std::optional<std::string> node_type_name_of(const DirGraph& graph, std::uint32_t node);
ResultRow rule_row_push(const std::string& name, std::uint32_t node);
ProcedureParams string_params(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

// ---- rules ----

using RuleRows = std::vector<ResultRow>;
using RuleArgs = const ProcedureParams&;
using RuleYields = const std::vector<YieldItem>&;

RuleRows rule_cycle_2step(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_orphan_node(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_inverse_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_missing_required_edge(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_missing_inbound_edge(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_cardinality_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_type_domain_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_type_range_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_transitivity_violation(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_self_loop(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_duplicate_title(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_duplicate_id(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_null_property(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_parallel_edges(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_outline(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);
RuleRows rule_kg_knn(const DirGraph& g, RuleArgs p, RuleYields y, RulePoll& poll);

enum class EndpointSide : std::uint8_t { Source, Target };

// Every live edge of `connection_type`, in edge order, whose source (or target) node resolves
// and has a primary type outside `allowed`, as (source, target).
std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_with_endpoint_type_outside(
    const DirGraph& g, std::string_view connection_type, const std::vector<std::string>& allowed,
    EndpointSide side, RulePoll& poll);

// Whether the node has an edge in that direction (of that key when one is given).
bool ontology_edge_check(const DirGraph& g, std::uint32_t node, tovlex::Direction direction,
                         std::optional<InternedKey> key);

// ---- ontology pieces ----

// The class itself, then every declared class whose is_a chain reaches it, in name order.
std::vector<std::string> ontology_class_index(const OntologyStore& store, std::string_view name);
// The names with later repeats removed.
std::vector<std::string> distinct_names(const std::vector<std::string>& names);

struct ClassFinding {
  std::string type_name;
  std::vector<std::string> failed;
  std::uint32_t node = 0;
};
struct ClassFindings {
  std::uint64_t total = 0;
  std::vector<ClassFinding> findings;
};
ClassFindings class_property_findings(const DirGraph& g, std::string_view class_name,
                                      const ClassDecl& decl, std::string_view check,
                                      const std::vector<std::string>& declared, RulePoll& poll);

struct EdgePropertyFinding {
  std::vector<std::string> failed;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  bool exempt = false;
};
std::vector<EdgePropertyFinding> rule_edge_scan(const DirGraph& g, std::string_view name,
                                                const RelationshipDecl& decl, RuleCheckKind check,
                                                RulePoll& poll);

struct CheckFindings {
  RuleRows rows;
  std::vector<bool> exempt;
  std::vector<std::vector<std::string>> failed;
};
CheckFindings run_declared_check(const DirGraph& g, std::string_view name,
                                 const RelationshipDecl& decl, RuleCheckKind kind,
                                 RuleYields yields, RulePoll& poll);

std::vector<ScorecardRow> run_ontology_audit(const DirGraph& g, AuditAxis axis, RulePoll& poll);
RuleRows node_property_violation_rows(const DirGraph& g, RuleYields y, RulePoll& poll);
RuleRows edge_property_violation_rows(const DirGraph& g, RuleYields y, RulePoll& poll);

}  // namespace tovlex::cypher::rules
