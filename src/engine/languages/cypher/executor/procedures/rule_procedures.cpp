// The entry of the graph-check procedures: which implementation serves a call, the refusals of
// the parameterless procedures, the ontology-wide forms of six rules, the rule column and the
// projection of the audit's scorecard.
#include "engine/languages/cypher/executor/procedures/rule_procedures.h"

#include <array>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/procedures/rule_support.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

using rules::RulePoll;
using rules::RuleRows;

using RuleFunction = RuleRows (*)(const DirGraph&, const ProcedureParams&,
                                  const std::vector<YieldItem>&, RulePoll&);

// A route with a null function must be answered by a branch of rule_procedures that returns before
// the general call. A non-empty list of kinds is what allows a call without parameters to run over
// the whole ontology.
struct RuleRoute {
  std::string_view name;
  RuleFunction run;  // null: handled by the dispatcher itself
  // The checks of the ontology-wide form, when the rule has one.
  std::vector<RuleCheckKind> ontology_kinds;
  // Whether the rows get the optional rule column.
  bool stamps_rule = false;
};

// This table also decides which names is_rule_procedure accepts, so adding an entry makes the name
// callable at once. The six entries with ontology kinds are the same six that stamp the rule
// column.
const std::vector<RuleRoute>& rule_routes() {
  static const std::vector<RuleRoute> kRoutes = {
      {"outline", &rules::rule_outline, {}, false},
      {"kg_knn", &rules::rule_kg_knn, {}, false},
      {"self_loop", &rules::rule_self_loop, {}, false},
      {"duplicate_title", &rules::rule_duplicate_title, {}, false},
      {"duplicate_id", &rules::rule_duplicate_id, {}, false},
      {"null_property", &rules::rule_null_property, {}, false},
      {"parallel_edges", &rules::rule_parallel_edges, {}, false},
      {"cycle_2step", &rules::rule_cycle_2step, {}, false},
      {"orphan_node", &rules::rule_orphan_node, {}, false},
      {"missing_inbound_edge", &rules::rule_missing_inbound_edge, {}, false},
      {"inverse_violation",
       &rules::rule_inverse_violation,
       {RuleCheckKind::Inverse, RuleCheckKind::Symmetric},
       true},
      {"transitivity_violation",
       &rules::rule_transitivity_violation,
       {RuleCheckKind::Transitive},
       true},
      {"cardinality_violation",
       &rules::rule_cardinality_violation,
       {RuleCheckKind::Cardinality},
       true},
      {"missing_required_edge",
       &rules::rule_missing_required_edge,
       {RuleCheckKind::Required},
       true},
      {"type_domain_violation", &rules::rule_type_domain_violation, {RuleCheckKind::Domain}, true},
      {"type_range_violation", &rules::rule_type_range_violation, {RuleCheckKind::Range}, true},
      {"ontology_audit", nullptr, {}, false},
      {"node_property_violation", nullptr, {}, false},
      {"edge_property_violation", nullptr, {}, false},
  };
  return kRoutes;
}

// The match is exact, including case. The returned pointer refers to the static table and stays
// valid.
const RuleRoute* route_of(std::string_view name) {
  for (const RuleRoute& r : rule_routes()) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// An ontology object that declares nothing counts as no ontology.
bool ontology_declared(const DirGraph& g) { return g.ontology && g.ontology->declares_anything(); }

// Writes the same text into all the given rows, so it has to run on the rows of one check at a
// time. When the rule column is not yielded, the rows stay untouched.
void stamp_rule_column(RuleRows& rows, const std::vector<YieldItem>& items,
                       std::string_view text) {
  std::optional<std::string> name = rules::yield_alias(items, "rule");
  if (!name) return;
  for (ResultRow& row : rows) row.bind_value(*name, Value::string(text));
}

// The text of the rule column after a parameterised rule: the first String among the
// parameters edge, rel, rel_a and type.
std::string parameter_rule_text(const ProcedureParams& params) {
  // The order sets the priority. A cardinality_violation call with both type and edge is labelled
  // with the edge, and inverse_violation with rel_a and rel_b is labelled with rel_a. Values that
  // are not strings are skipped, and the next key is tried.
  for (std::string_view key : {"edge", "rel", "rel_a", "type"}) {
    auto it = params.find(std::string(key));
    if (it != params.end() && it->second.is_string()) return std::string(it->second.as_str());
  }
  return {};
}

// Runs the route's checks over the declared relationships and joins their rows, grouped by
// declaration and then by the route's order of kinds. The caller must have confirmed that an
// ontology exists, since it is dereferenced without a test.
RuleRows ontology_wide_rule(const DirGraph& g, const RuleRoute& route,
                            const std::vector<YieldItem>& items, RulePoll& poll) {
  RuleRows out;
  for (const auto& [name, decl] : g.ontology->relationships) {
    const std::vector<RuleCheckKind> carried = declared_checks(decl);
    for (RuleCheckKind kind : route.ontology_kinds) {
      // A declaration is checked only for what it carries. One that carries both Inverse and
      // Symmetric contributes two groups of rows to inverse_violation.
      if (std::find(carried.begin(), carried.end(), kind) == carried.end()) continue;
      rules::CheckFindings findings = rules::run_declared_check(g, name, decl, kind, items, poll);
      // Stamping comes before the merge because the label differs per declaration and kind. A
      // relationship OWNS checked for Inverse gives "OWNS.inverse".
      stamp_rule_column(findings.rows, items, fmt::format("{}.{}", name, rule_check_name(kind)));
      std::move(findings.rows.begin(), findings.rows.end(), std::back_inserter(out));
    }
  }
  return out;
}

// An empty map gives no split. The accepted values are matched by exact spelling, and a null or a
// number under "by" is refused like an unknown word.
AuditAxis audit_axis_of(const ProcedureParams& params) {
  AuditAxis axis = AuditAxis::None;
  for (const auto& [key, value] : params) {
    if (key != "by") {
      rules::rule_fail(fmt::format(
          "CALL ontology_audit(): unknown parameter '{}'. The only accepted parameter is {{by: "
          "'domain_class' | 'property'}}.",
          key));
    }
    if (value.is_string() && value.as_str() == "domain_class") {
      axis = AuditAxis::DomainClass;
    } else if (value.is_string() && value.as_str() == "property") {
      axis = AuditAxis::Property;
    } else {
      // Strings are shown without conversion; other values need their display text to appear in
      // the message.
      const std::string shown =
          value.is_string() ? std::string(value.as_str()) : value.to_display_string();
      rules::rule_fail(fmt::format(
          "CALL ontology_audit(): invalid 'by' value '{}'. Valid values: domain_class, property.",
          shown));
    }
  }
  return axis;
}

// Turns each scorecard row into one result row, keeping the scorecard's order. The aliases are
// resolved once up front, as they are the same for all rows; an empty one means that column is
// never bound.
RuleRows audit_rows(const std::vector<ScorecardRow>& scorecard,
                    const std::vector<YieldItem>& items) {
  const std::optional<std::string> entity_kind = rules::yield_alias(items, "entity_kind");
  const std::optional<std::string> rule = rules::yield_alias(items, "rule");
  const std::optional<std::string> severity = rules::yield_alias(items, "severity");
  const std::optional<std::string> violations = rules::yield_alias(items, "violations");
  const std::optional<std::string> exempted = rules::yield_alias(items, "exempted");
  const std::optional<std::string> total = rules::yield_alias(items, "total");
  const std::optional<std::string> pct = rules::yield_alias(items, "pct");
  const std::optional<std::string> domain_class = rules::yield_alias(items, "domain_class");
  const std::optional<std::string> property = rules::yield_alias(items, "property");
  // The scorecard counts are unsigned, while result values hold signed 64-bit integers.
  auto as_i64 = [](std::uint64_t v) { return Value::int64(static_cast<std::int64_t>(v)); };
  // A missing domain class or property becomes an explicit null, so a yielded column is bound in
  // all rows.
  auto text_or_null = [](const std::optional<std::string>& s) {
    return s ? Value::string(*s) : Value::null();
  };
  RuleRows out;
  out.reserve(scorecard.size());
  for (const ScorecardRow& s : scorecard) {
    ResultRow row;
    if (entity_kind) row.bind_value(*entity_kind, Value::string(s.entity_kind));
    if (rule) row.bind_value(*rule, Value::string(s.rule));
    if (severity) row.bind_value(*severity, Value::string(enforcement_level_name(s.severity)));
    if (violations) row.bind_value(*violations, as_i64(s.violations));
    if (exempted) row.bind_value(*exempted, as_i64(s.exempted));
    if (total) row.bind_value(*total, as_i64(s.total));
    if (pct) row.bind_value(*pct, Value::float64(s.pct));
    if (domain_class) row.bind_value(*domain_class, text_or_null(s.domain_class));
    if (property) row.bind_value(*property, text_or_null(s.property));
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

bool is_rule_procedure(std::string_view lowered) { return route_of(lowered) != nullptr; }

// Special cases come first: the three routes without a function, then the ontology-wide form, and
// last the parameterised rule. The name must already be in lower case. A name without a route is
// reported as an internal error, not a query error, because callers are expected to ask
// is_rule_procedure first.
std::vector<ResultRow> rule_procedures(const DirGraph& graph, std::string_view name,
                                       const ProcedureParams& params,
                                       const std::vector<YieldItem>& yield_items,
                                       RuleLimits limits) {
  const RuleRoute* route = route_of(name);
  if (route == nullptr) {
    throw InternalError("rule_procedures",
                        fmt::format("internal error: entered unreachable code: non-rule procedure "
                                    "routed to rule dispatcher: {}",
                                    name));
  }
  RulePoll poll(limits);
  // The guard is a local that lives until the function returns, so it spans whichever branch does
  // the reading.
  const PinGuard pin = graph.backend.pin_reads();

  // Both listings take everything from the declarations, so parameters are refused before the
  // ontology is even looked at.
  if (name == "node_property_violation" || name == "edge_property_violation") {
    if (!params.empty()) {
      rules::rule_fail(
          name == "node_property_violation"
              ? "CALL node_property_violation takes no parameters \u2014 it reads class "
                "declarations."
              : "CALL edge_property_violation takes no parameters \u2014 it lists the flagged "
                "edges of every declaration carrying required_properties or property_types.");
    }
    if (!ontology_declared(graph)) {
      rules::rule_fail(fmt::format(
          "{}: no ontology declared \u2014 define one with define_ontology()", name));
    }
    return name == "node_property_violation"
               ? rules::node_property_violation_rows(graph, yield_items, poll)
               : rules::edge_property_violation_rows(graph, yield_items, poll);
  }
  if (name == "ontology_audit") {
    // The axis is parsed before the audit runs, so a bad parameter costs no scan.
    const AuditAxis axis = audit_axis_of(params);
    return audit_rows(rules::run_ontology_audit(graph, axis, poll), yield_items);
  }
  // All three conditions are needed. With any parameter present, or with nothing declared, the
  // call goes on to the parameterised rule; a rule such as self_loop has no kinds and always goes
  // that way.
  if (params.empty() && !route->ontology_kinds.empty() && ontology_declared(graph)) {
    return ontology_wide_rule(graph, *route, yield_items, poll);
  }
  // Keys the procedure does not know are refused: a misspelt optional bound would otherwise
  // be read as "not given" and the check would report a clean graph.
  rules::refuse_unknown_parameters(params, name);
  // The function pointer is non-null here, because the three routes that have none returned above.
  RuleRows rows = route->run(graph, params, yield_items, poll);
  // The parameterised form uses the relationship or type text alone, such as "OWNS", without the
  // check suffix of the ontology-wide form.
  if (route->stamps_rule) stamp_rule_column(rows, yield_items, parameter_rule_text(params));
  return rows;
}

}  // namespace tovlex::cypher
