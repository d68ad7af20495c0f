// The graph-check procedures of CALL: data-hygiene rules (duplicates, nulls, self-loops, parallel
// edges), relationship rules given by parameters or by the declared ontology, the ontology audit
// scorecard with its two listings of flagged nodes and edges, a breadth-first outline and a
// geodesic nearest-node search. They only read the graph.
//
// Every refusal is a plain text beginning "CALL " and the procedure name, thrown as a Cypher
// execution error before any scan starts. Long scans look at the deadline and the cancel flag
// every 4096 items, so a timeout or a cancel stops them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/formats/records/ontology_records.h"
#include "engine/languages/cypher/ast/ast.h"
#include "engine/languages/cypher/executor/procedures/call_clause.h"
#include "engine/languages/cypher/executor/result_types.h"
#include "engine/util/deadline.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::cypher {

// The limits a long scan checks; either may be absent.
struct RuleLimits {
  const Deadline* deadline = nullptr;
  const CancelFlag* cancel = nullptr;
};

// The nineteen procedure names this family serves (lower case).
bool is_rule_procedure(std::string_view lowered);

// Runs one of the nineteen procedures. Node-valued columns are node bindings of the rows, every
// other column a projected value; a column is produced only when `yield_items` name it.
std::vector<ResultRow> rule_procedures(const DirGraph& graph, std::string_view name,
                                       const ProcedureParams& params,
                                       const std::vector<YieldItem>& yield_items,
                                       RuleLimits limits = {});

// The checks a relationship declaration can carry, in the order they run and are reported.
enum class RuleCheckKind : std::uint8_t {
  Domain,
  Range,
  Required,
  RequiredProperties,
  PropertyTypes,
  Cardinality,
  Inverse,
  Symmetric,
  Transitive,
};
// "domain", "range", "required", "required_properties", "property_types", "cardinality",
// "inverse", "symmetric", "transitive".
std::string_view rule_check_name(RuleCheckKind kind) noexcept;
// The checks `decl` carries, in the order above.
std::vector<RuleCheckKind> declared_checks(const RelationshipDecl& decl);

// How the audit splits a check's findings: not at all, by the domain-side node's type, or by
// declared property (property checks only).
enum class AuditAxis : std::uint8_t { None = 0, DomainClass = 1, Property = 2 };

// One row of the audit.
struct ScorecardRow {
  std::string rule;
  std::optional<std::string> domain_class;
  std::optional<std::string> property;
  std::string_view entity_kind;  // "edge" or "node"
  std::uint64_t violations = 0;
  std::uint64_t exempted = 0;
  std::uint64_t total = 0;
  double pct = 0.0;
  EnforcementLevel severity = EnforcementLevel::Advisory;

  bool operator==(const ScorecardRow&) const = default;
};

// The share of violations in total, in percent with one decimal (halves away from zero); 0.0
// for an empty total.
double audit_pct(std::uint64_t violations, std::uint64_t total) noexcept;

// The scorecard of the declared ontology: relationship checks first (declarations in name
// order, checks in RuleCheckKind order), then class checks. Throws "ontology_audit: no ontology
// declared — ..." when nothing is declared, and any error of the rules it runs.
std::vector<ScorecardRow> ontology_audit(const DirGraph& graph, AuditAxis axis,
                                         RuleLimits limits = {});

}  // namespace tovlex::cypher
