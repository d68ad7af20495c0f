// EXPLAIN output and the operator names of clauses.
//
// EXPLAIN plans a statement (optimizer passes included) but does not run it: the plan becomes a
// table of "step", "operation", "estimated_rows" with one row per clause, extra rows for the
// closure probes and variable-length expansions inside MATCH clauses, and one row per optimizer
// pass that changed the statement. clause_operator_label is the single source of clause names:
// EXPLAIN, PROFILE rows, work-budget messages and the LOAD CSV streaming notes all show its
// text, and users and agents read those texts, so they are fixed exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/result_types.h"

namespace tovlex::cypher::executor {

// What EXPLAIN reads of a graph: node counts for estimates and the ontology's closure probe.
// The graph object implements it; tests use small fakes.
class ExplainGraphView {
 public:
  virtual ~ExplainGraphView() = default;

  // The number of nodes of the type in the node-type index; 0 for an unknown type.
  virtual std::uint64_t node_type_count(std::string_view type) const = 0;
  // All nodes of the graph.
  virtual std::uint64_t node_total() const = 0;
  // The number of node types the node-type index holds (its excluded types left out).
  virtual std::uint64_t indexed_node_type_count() const = 0;
  // When `label` is a closed managed label of the materialized ontology and every live member
  // type is indexed for `properties`, the member types, whose indexes a MATCH probes instead of
  // scanning; otherwise (no properties, no closure entry, an open label) nothing.
  virtual std::optional<std::vector<std::string>> closure_probe(
      std::string_view label, const std::vector<std::string>& properties) const = 0;
};

// The EXPLAIN table of an optimized plan: columns "step", "operation", "estimated_rows"; no
// statistics, PROFILE rows, diagnostics or warnings. Never fails.
QueryResult explain_plan_rows(const CypherQuery& plan, const ExplainGraphView& graph);

// The operator name of a clause ("Match :Person", "FusedCountAll", "CreateIndex (TEXT)", ...).
// Every clause kind has one; never fails.
std::string clause_operator_label(const Clause& clause);

// A node pattern as an Expand row shows it: "()" without a label, "(:A|B)" for alternatives,
// "(:Person:Manager)" for a label with extra labels.
std::string explain_pattern_text(const NodePattern* pattern);

}  // namespace tovlex::cypher::executor
