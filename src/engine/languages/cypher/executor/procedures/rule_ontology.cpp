// The ontology side of the graph checks: class families, the class and edge property scans, the
// per-check run of a relationship declaration, the audit scorecard and the two listings.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/languages/cypher/executor/procedures/rule_support.h"
#include "engine/util/error.h"

namespace tovlex::cypher::rules {
namespace {

// The two names must match the text rule_check_name returns for the same kinds:
// declared_property_list compares against them, and severity_of uses them as keys into the
// override map.
constexpr std::string_view kRequiredPropertiesCheck = "required_properties";
constexpr std::string_view kPropertyTypesCheck = "property_types";

// For states that a caller or declared_checks has already ruled out, so reaching it points to an
// engine bug rather than to bad user data.
[[noreturn]] void audit_invariant(std::string message) {
  throw InternalError("rule_ontology", std::move(message));
}

// Counts by walking the edges of every type and comparing keys, so a full count costs one pass
// over the whole graph. With stop_at_first the result is just 0 or 1.
std::uint64_t live_edges_of_type(const DirGraph& g, InternedKey key, RulePoll& poll,
                                 bool stop_at_first) {
  std::uint64_t n = 0;
  AllEdgesIter it = g.backend.all_edges();
  while (auto e = it.next()) {
    // Ticks before the type filter, so a long stretch of edges of other types still reaches the
    // poll.
    poll.tick();
    if (std::get<2>(*e) != key) continue;
    ++n;
    if (stop_at_first) break;
  }
  return n;
}

// Cheap when a matching edge turns up early, but a type without edges costs a complete edge walk.
// Callers in a loop should keep the answer, as the cardinality check does.
bool connection_type_has_edges(const DirGraph& g, std::string_view name, RulePoll& poll) {
  return live_edges_of_type(g, InternedKey::from_name(name), poll, true) > 0;
}

RuleRows rows_from_pairs(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& pairs,
                         const std::string& first, const std::string& second) {
  RuleRows out;
  out.reserve(pairs.size());
  for (const auto& [a, b] : pairs) {
    ResultRow row;
    row.bind_node(first, a);
    row.bind_node(second, b);
    out.push_back(std::move(row));
  }
  return out;
}

// The declared property list a property check walks.
std::vector<std::string> declared_property_list(const std::vector<std::string>& required,
                                                const TextMap& types, std::string_view check) {
  // The required list keeps its declared order with repeats dropped, so {a, b, a} gives {a, b}.
  // Any other check name falls through to the keys of the type map, in the map's own order.
  if (check == kRequiredPropertiesCheck) return distinct_names(required);
  std::vector<std::string> out;
  out.reserve(types.size());
  for (const auto& [name, type] : types) out.push_back(name);
  return out;
}

// Must name the same first column that check_columns lists for the kind, because
// audit_relationship uses it to find the node whose class a violation is charged to. The default
// covers the inverse, symmetric and transitive kinds.
std::string_view first_column_of(RuleCheckKind kind) {
  switch (kind) {
    case RuleCheckKind::Domain:
    case RuleCheckKind::Range:
    case RuleCheckKind::RequiredProperties:
    case RuleCheckKind::PropertyTypes:
      return "source";
    case RuleCheckKind::Required:
    case RuleCheckKind::Cardinality:
      return "node";
    default:
      return "a";
  }
}

// Stands in for a YIELD clause when the audit runs a check itself: it lists the standard column
// names, with the second field of each item left empty.
std::vector<YieldItem> check_columns(RuleCheckKind kind) {
  std::vector<std::string_view> names;
  switch (kind) {
    case RuleCheckKind::Domain:
    case RuleCheckKind::Range:
    case RuleCheckKind::RequiredProperties:
    case RuleCheckKind::PropertyTypes:
      names = {"source", "target"};
      break;
    case RuleCheckKind::Required:
      names = {"node"};
      break;
    case RuleCheckKind::Cardinality:
      names = {"node", "count"};
      break;
    case RuleCheckKind::Inverse:
    case RuleCheckKind::Symmetric:
      names = {"a", "b"};
      break;
    case RuleCheckKind::Transitive:
      names = {"a", "b", "c"};
      break;
  }
  std::vector<YieldItem> items;
  for (std::string_view n : names) items.push_back(YieldItem{std::string(n), {}});
  return items;
}

// An entry for this check wins over the declaration's general level. The lookup is by exact check
// name, so an override under any other spelling has no effect.
EnforcementLevel severity_of(const EnforcementOverrides& overrides, EnforcementLevel fallback,
                             std::string_view check) {
  auto it = overrides.find(std::string(check));
  return it == overrides.end() ? fallback : it->second;
}

// The rule label joins owner and check, so owner "Person" with check "required_properties" reads
// "Person.required_properties". The percentage is worked out from violations alone; exempted
// findings are shown but do not raise it.
ScorecardRow scorecard_row(std::string_view owner, std::string_view check,
                           std::string_view entity_kind, EnforcementLevel severity,
                           std::uint64_t violations, std::uint64_t exempted, std::uint64_t total,
                           std::optional<std::string> domain_class,
                           std::optional<std::string> property) {
  ScorecardRow row;
  row.rule = fmt::format("{}.{}", owner, check);
  row.domain_class = std::move(domain_class);
  row.property = std::move(property);
  row.entity_kind = entity_kind;
  row.violations = violations;
  row.exempted = exempted;
  row.total = total;
  row.pct = audit_pct(violations, total);
  row.severity = severity;
  return row;
}

// The row of one relationship check: severity from the declaration, exempted from the
// findings' flags whatever the violation count.
ScorecardRow ontology_audit_edge_rows(RuleCheckKind kind, std::string_view name,
                                      const RelationshipDecl& decl, const CheckFindings& findings,
                                      std::uint64_t total, std::optional<std::string> domain_class,
                                      std::optional<std::string> property,
                                      std::uint64_t violations) {
  const std::string_view check = rule_check_name(kind);
  // Counted over the entire check, not over one class or property. When an axis splits a check
  // into several rows, each carries this same number, so adding it up across them would count
  // exemptions repeatedly.
  const auto exempted =
      static_cast<std::uint64_t>(std::count(findings.exempt.begin(), findings.exempt.end(), true));
  return scorecard_row(name, check, "edge",
                       severity_of(decl.enforcement_overrides, decl.enforcement, check), violations,
                       exempted, total, std::move(domain_class), std::move(property));
}

// The row of one class check; class checks have no exemptions.
ScorecardRow ontology_audit_node_rows(std::string_view class_name, std::string_view check,
                                      const ClassDecl& decl, std::uint64_t total,
                                      std::optional<std::string> domain_class,
                                      std::optional<std::string> property,
                                      std::uint64_t violations) {
  return scorecard_row(class_name, check, "node",
                       severity_of(decl.enforcement_overrides, decl.enforcement, check), violations,
                       0, total, std::move(domain_class), std::move(property));
}

// The denominator for checks that report nodes: the node counts of the domain class and its
// descendants added together. Without a domain it is 0, which audit_pct turns into 0.0 percent.
std::uint64_t family_node_total(const DirGraph& g, const OntologyStore& store,
                                const std::optional<std::string>& domain) {
  if (!domain) return 0;
  std::uint64_t total = 0;
  for (const std::string& name : ontology_class_index(store, *domain)) {
    total += g.type_node_count(name);
  }
  return total;
}

// Runs each declared check once and appends its scorecard rows. The axis only decides how the
// findings are grouped; the check itself and its total stay the same.
void audit_relationship(const DirGraph& g, const OntologyStore& store, const std::string& name,
                        const RelationshipDecl& decl, AuditAxis axis, RulePoll& poll,
                        std::vector<ScorecardRow>& out) {
  for (RuleCheckKind kind : declared_checks(decl)) {
    const std::string_view check = rule_check_name(kind);
    const std::vector<YieldItem> columns = check_columns(kind);
    CheckFindings findings = run_declared_check(g, name, decl, kind, columns, poll);
    // Required and cardinality findings are about nodes, so they are measured against the nodes of
    // the domain family. The other kinds are measured against the number of edges of this type.
    const std::uint64_t total =
        (kind == RuleCheckKind::Required || kind == RuleCheckKind::Cardinality)
            ? family_node_total(g, store, decl.domain)
            : live_edges_of_type(g, InternedKey::from_name(name), poll, false);
    const auto exempted =
        static_cast<std::uint64_t>(std::count(findings.exempt.begin(), findings.exempt.end(), true));
    // Cannot wrap below zero, because run_declared_check returns exactly one exempt flag per row.
    // With 10 rows of which 3 are flagged, 7 are left as violations.
    const std::uint64_t plain_violations = findings.rows.size() - exempted;
    auto push = [&](std::uint64_t violations, std::optional<std::string> domain_class,
                    std::optional<std::string> property) {
      out.push_back(ontology_audit_edge_rows(kind, name, decl, findings, total,
                                             std::move(domain_class), std::move(property),
                                             violations));
    };

    const bool property_check =
        kind == RuleCheckKind::RequiredProperties || kind == RuleCheckKind::PropertyTypes;
    // With no unexempted violation there is nothing to group, so control falls to the last branch
    // and the check still gets one row with 0 and no class.
    if (axis == AuditAxis::DomainClass && plain_violations > 0) {
      // No class (a row without the binding, or a node that is gone) sorts first.
      std::map<std::optional<std::string>, std::uint64_t> per_class;
      const std::string_view first = first_column_of(kind);
      for (std::size_t i = 0; i < findings.rows.size(); ++i) {
        if (findings.exempt[i]) continue;
        std::optional<std::uint32_t> node = findings.rows[i].node_binding(first);
        std::optional<std::string> cls;
        // The view is tested first so that the type name is only asked of a node that still
        // exists; otherwise the finding is counted under the empty class.
        if (node && g.backend.node_view(*node)) cls = node_type_name_of(g, *node);
        ++per_class[cls];
      }
      for (auto& [cls, count] : per_class) push(count, cls, std::nullopt);
    } else if (axis == AuditAxis::Property && property_check) {
      // One row per declared property, including those with 0 failures, in declared order. An edge
      // that fails two properties adds one to both, so these rows can sum to more than the check's
      // violation count.
      const std::vector<std::string> declared =
          declared_property_list(decl.required_properties, decl.property_types, check);
      std::vector<std::uint64_t> counts(declared.size(), 0);
      for (std::size_t i = 0; i < findings.rows.size(); ++i) {
        if (findings.exempt[i]) continue;
        for (const std::string& failed : findings.failed[i]) {
          // rule_edge_scan builds its probes from the same declaration, so the names it reports
          // are found here.
          auto it = std::find(declared.begin(), declared.end(), failed);
          if (it != declared.end()) ++counts[static_cast<std::size_t>(it - declared.begin())];
        }
      }
      for (std::size_t i = 0; i < declared.size(); ++i) push(counts[i], std::nullopt, declared[i]);
    } else {
      // Also reached on the property axis by checks that have no properties, such as domain or
      // cardinality; they give a single undivided row.
      push(plain_violations, std::nullopt, std::nullopt);
    }
  }
}

// The class counterpart of audit_relationship. Its total comes from the scan itself, which counts
// the live nodes it visits in the class family.
void audit_class(const DirGraph& g, const std::string& name, const ClassDecl& decl,
                 AuditAxis axis, RulePoll& poll, std::vector<ScorecardRow>& out) {
  for (std::string_view check : {kRequiredPropertiesCheck, kPropertyTypesCheck}) {
    const std::vector<std::string> declared =
        declared_property_list(decl.required_properties, decl.property_types, check);
    // A check with nothing declared gives no row at all, in contrast to a declared check that
    // passes, which gives a row with 0 violations.
    if (declared.empty()) continue;
    const ClassFindings found = class_property_findings(g, name, decl, check, declared, poll);
    auto push = [&](std::uint64_t violations, std::optional<std::string> domain_class,
                    std::optional<std::string> property) {
      out.push_back(ontology_audit_node_rows(name, check, decl, found.total,
                                             std::move(domain_class), std::move(property),
                                             violations));
    };
    // Groups by the type of the failing node, which may be a descendant of the class that declares
    // the property. The rule label still names the declaring class.
    if (axis == AuditAxis::DomainClass && !found.findings.empty()) {
      std::map<std::string, std::uint64_t> per_type;
      for (const ClassFinding& f : found.findings) ++per_type[f.type_name];
      for (const auto& [type, count] : per_type) push(count, type, std::nullopt);
    } else if (axis == AuditAxis::Property) {
      // Seeding with 0 keeps properties without failures on the scorecard. The map also sorts rows
      // by property name, whereas the edge side follows the declared list.
      std::map<std::string, std::uint64_t> per_property;
      for (const std::string& p : declared) per_property[p] = 0;
      for (const ClassFinding& f : found.findings) {
        for (const std::string& failed : f.failed) {
          auto it = per_property.find(failed);
          // class_property_findings copies failed names out of the same declared list, so a miss
          // would mean the two have drifted apart.
          if (it == per_property.end()) audit_invariant("a finding names a declared property");
          ++it->second;
        }
      }
      for (const auto& [property, count] : per_property) push(count, std::nullopt, property);
    } else {
      // Counts findings, which means nodes: a node that fails three properties of this check adds
      // 1 here, but 1 to each of three rows on the property axis.
      push(found.findings.size(), std::nullopt, std::nullopt);
    }
  }
}

// An ontology that exists but declares nothing is treated like no ontology. The pointer is
// borrowed from the graph and must not outlive its ontology.
const OntologyStore* declared_store(const DirGraph& g) {
  if (!g.ontology || !g.ontology->declares_anything()) return nullptr;
  return &*g.ontology;
}

}  // namespace

// Returns the class itself first, even if the store does not declare it, followed by each declared
// class whose ancestor chain contains it. If Employee has Person in its chain, asking for Person
// gives Person, then Employee. The chain is rebuilt for every class, so avoid calling this per
// node or edge.
std::vector<std::string> ontology_class_index(const OntologyStore& store, std::string_view name) {
  std::vector<std::string> out = {std::string(name)};
  for (const auto& [cls, decl] : store.classes) {
    // Already placed at the front; without the skip, a chain that led back to its own class would
    // list it twice and its nodes would be scanned twice.
    if (cls == name) continue;
    const std::vector<std::string> chain = ontology_ancestors(store, cls);
    if (std::find(chain.begin(), chain.end(), name) != chain.end()) out.push_back(cls);
  }
  return out;
}

std::vector<std::string> distinct_names(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The views point into the input strings, which stay put for the whole call. Pointing them into
  // out would leave them dangling once that vector reallocates.
  std::set<std::string_view> seen;
  for (const std::string& n : names) {
    if (seen.insert(n).second) out.push_back(n);
  }
  return out;
}

// Checks each live node of the class and its descendants, giving at most one finding per node with
// all its failed properties in declared order. The graph must have an ontology, since it is
// dereferenced unchecked. For the type check, declared must hold keys of decl.property_types.
ClassFindings class_property_findings(const DirGraph& g, std::string_view class_name,
                                      const ClassDecl& decl, std::string_view check,
                                      const std::vector<std::string>& declared, RulePoll& poll) {
  ClassFindings result;
  const bool required_check = check == kRequiredPropertiesCheck;
  for (const std::string& type : ontology_class_index(*g.ontology, class_name)) {
    std::optional<NodeList> list = g.nodes_of_type(type);
    if (!list) continue;
    // Resolve each declared name once per type.
    struct Probe {
      // Points into the caller's declared list, so findings can report the name as declared even
      // when the value is read through an alias.
      const std::string* declared;
      std::string resolved;
      InternedKey key;
      const DeclaredTypeRow* type_row = nullptr;
    };
    std::vector<Probe> probes;
    probes.reserve(declared.size());
    for (const std::string& p : declared) {
      // The alias lookup takes the node type, so one declared name may resolve to different stored
      // names across the family. The key has to be built from the resolved name, not the declared
      // one.
      Probe probe{&p, std::string(g.resolve_property_alias(type, p)), {}, nullptr};
      probe.key = InternedKey::from_name(probe.resolved);
      if (!required_check) {
        auto it = decl.property_types.find(p);
        // Guards the precondition on declared: a name with no entry in the type map has no type to
        // test against.
        if (it == decl.property_types.end()) audit_invariant("no entry found for key");
        probe.type_row = declared_type_row(it->second);
      }
      probes.push_back(std::move(probe));
    }
    list->for_each([&](std::uint32_t n) {
      poll.tick();
      std::optional<NodeView> v = g.backend.node_view(n);
      // An id in the type's list may no longer have a node behind it. Such ids are left out before
      // the total is raised, so they do not dilute the percentage.
      if (!v) return;
      ++result.total;
      std::vector<std::string> failed;
      for (const Probe& probe : probes) {
        ValueRef value = v->get_field(type, probe.resolved, probe.key);
        // A stored null counts as missing. It therefore fails the required check but passes the
        // type check, which judges only values that are present.
        const bool absent = !value || value->is_null();
        const bool fails = required_check ? absent
                                          : !absent && !declared_row_accepts(probe.type_row,
                                                                             value->tag());
        if (fails) failed.push_back(*probe.declared);
      }
      if (!failed.empty()) result.findings.push_back(ClassFinding{type, std::move(failed), n});
    });
  }
  return result;
}

// The edge version of class_property_findings: one finding per edge that fails at least one
// property. Property names are used as declared, without alias resolution. Exempt edges are kept
// and flagged, leaving each caller to decide whether they count.
std::vector<EdgePropertyFinding> rule_edge_scan(const DirGraph& g, std::string_view name,
                                                const RelationshipDecl& decl, RuleCheckKind check,
                                                RulePoll& poll) {
  const bool required_check = check == RuleCheckKind::RequiredProperties;
  const std::string_view check_name = rule_check_name(check);
  struct EdgeProbe {
    std::string name;
    InternedKey key;
    const DeclaredTypeRow* type_row = nullptr;
  };
  std::vector<EdgeProbe> probes;
  if (required_check) {
    for (std::string& p : distinct_names(decl.required_properties)) {
      // Taken before p is moved into the probe on the next line; afterwards the string could no
      // longer be relied on for the key.
      const InternedKey key = InternedKey::from_name(p);
      probes.push_back(EdgeProbe{std::move(p), key, nullptr});
    }
  } else {
    for (const auto& [p, type] : decl.property_types) {
      probes.push_back(EdgeProbe{p, InternedKey::from_name(p), declared_type_row(type)});
    }
  }
  // The source types an exemption of this check covers: each listed class and its family.
  absl::flat_hash_set<InternedKey, InternedKeyHash> exempt_types;
  // Exemptions are stored per check name, so exempting a class from required_properties leaves its
  // edges subject to property_types. Without an ontology the families cannot be expanded and
  // nothing is exempt.
  if (auto it = decl.exempt.find(std::string(check_name)); it != decl.exempt.end() && g.ontology) {
    for (const std::string& cls : it->second) {
      for (const std::string& member : ontology_class_index(*g.ontology, cls)) {
        exempt_types.insert(InternedKey::from_name(member));
      }
    }
  }

  const InternedKey key = InternedKey::from_name(name);
  std::vector<EdgePropertyFinding> out;
  EdgeIndexIter edges = g.backend.edge_indices();
  while (std::optional<std::uint32_t> e = edges.next()) {
    poll.tick();
    const EdgeData* data = g.backend.edge_record(*e);
    // Filters on type before the endpoints and properties are read, since the walk covers edges of
    // every type in the graph.
    if (data == nullptr || data->connection_type != key) continue;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> ends = g.backend.edge_endpoints(*e);
    if (!ends) continue;
    std::vector<std::string> failed;
    for (const EdgeProbe& probe : probes) {
      const Value* value = data->property(probe.key);
      const bool absent = value == nullptr || value->is_null();
      const bool fails =
          required_check ? absent : !absent && !declared_row_accepts(probe.type_row, value->tag());
      if (fails) failed.push_back(probe.name);
    }
    if (failed.empty()) continue;
    bool exempt = false;
    // Only the source node decides the exemption; the target's class plays no part. The node must
    // exist before its type is asked for, and an edge whose source is gone counts as not exempt.
    if (!exempt_types.empty() && g.backend.node_view(ends->first)) {
      std::optional<InternedKey> type = g.backend.node_type_of(ends->first);
      exempt = type && exempt_types.contains(*type);
    }
    out.push_back(EdgePropertyFinding{std::move(failed), ends->first, ends->second, exempt});
  }
  return out;
}

// Runs one check and returns rows, exempt and failed as parallel lists that callers index
// together. The graph must have an ontology, and kind should come from declared_checks for the
// same declaration, because several cases throw if their part of it is absent.
CheckFindings run_declared_check(const DirGraph& g, std::string_view name,
                                 const RelationshipDecl& decl, RuleCheckKind kind,
                                 RuleYields yields, RulePoll& poll) {
  const OntologyStore& store = *g.ontology;
  CheckFindings out;
  const std::string name_text(name);
  switch (kind) {
    case RuleCheckKind::Domain:
    case RuleCheckKind::Range: {
      const bool domain = kind == RuleCheckKind::Domain;
      const std::string_view proc = domain ? "type_domain_violation" : "type_range_violation";
      const std::string source_col = yield_column_name(yields, "source", proc);
      const std::string target_col = yield_column_name(yields, "target", proc);
      const std::optional<std::string>& cls = domain ? decl.domain : decl.range;
      if (!cls) audit_invariant("declared_checks gated on presence");
      // The allowed set includes descendants, so with domain Person an edge that starts at an
      // Employee below it is not a violation.
      const std::vector<std::string> allowed = ontology_class_index(store, *cls);
      out.rows = rows_from_pairs(
          edges_with_endpoint_type_outside(
              g, name, allowed, domain ? EndpointSide::Source : EndpointSide::Target, poll),
          source_col, target_col);
      break;
    }
    case RuleCheckKind::Required: {
      // declared_checks lists this kind whenever required is set, even with no domain. There are
      // then no nodes to check, so the result is empty rather than an error.
      if (!decl.domain) break;
      for (const std::string& cls : ontology_class_index(store, *decl.domain)) {
        if (!g.nodes_of_type(cls)) continue;
        // The rule takes one node type at a time, so it is run for each class of the family that
        // has nodes and the rows are joined together.
        RuleRows rows = rule_missing_required_edge(
            g, string_params({{"type", cls}, {"edge", name}}), yields, poll);
        std::move(rows.begin(), rows.end(), std::back_inserter(out.rows));
      }
      break;
    }
    case RuleCheckKind::RequiredProperties:
    case RuleCheckKind::PropertyTypes: {
      const std::string source_col = yield_column_name(yields, "source", "ontology_audit");
      const std::string target_col = yield_column_name(yields, "target", "ontology_audit");
      for (EdgePropertyFinding& f : rule_edge_scan(g, name, decl, kind, poll)) {
        ResultRow row;
        row.bind_node(source_col, f.source);
        row.bind_node(target_col, f.target);
        out.rows.push_back(std::move(row));
        out.exempt.push_back(f.exempt);
        out.failed.push_back(std::move(f.failed));
      }
      // Returns here because the shared ending below would overwrite the exempt flags and failed
      // names just collected.
      return out;
    }
    case RuleCheckKind::Cardinality: {
      if (!decl.cardinality) audit_invariant("declared_checks gated on presence");
      if (!decl.domain) break;
      // The edge probe may walk the whole graph, so it runs at most once per check, and only when
      // some class of the family has nodes.
      bool has_edges_known = false;
      bool has_edges = false;
      for (const std::string& cls : ontology_class_index(store, *decl.domain)) {
        if (!g.nodes_of_type(cls)) continue;
        if (!has_edges_known) {
          has_edges = connection_type_has_edges(g, name, poll);
          has_edges_known = true;
        }
        // With no edge of this type in the graph the check reports nothing, even when a minimum is
        // declared. The required check above has no such gate.
        if (!has_edges) break;
        ProcedureParams params = string_params({{"type", cls}, {"edge", name}});
        // Limits are unsigned while query integers are signed. A limit above 9223372036854775807
        // is clamped to that value; a plain cast would turn the largest unsigned value into -1.
        auto as_i64 = [](std::uint64_t v) {
          return Value::int64(v > 9223372036854775807ULL ? 9223372036854775807LL
                                                         : static_cast<std::int64_t>(v));
        };
        // A bound that is not declared is left out of the parameters instead of being sent as 0 or
        // a huge number.
        if (decl.cardinality->min) params["min"] = as_i64(*decl.cardinality->min);
        if (decl.cardinality->max) params["max"] = as_i64(*decl.cardinality->max);
        RuleRows rows = rule_cardinality_violation(g, params, yields, poll);
        std::move(rows.begin(), rows.end(), std::back_inserter(out.rows));
      }
      break;
    }
    case RuleCheckKind::Inverse:
      if (!decl.inverse_name) audit_invariant("declared_checks gated on presence");
      // Only edges of this type open the gate. If just the inverse type has edges, no rows come
      // from this declaration.
      if (connection_type_has_edges(g, name, poll)) {
        out.rows = rule_inverse_violation(
            g, string_params({{"rel_a", name}, {"rel_b", *decl.inverse_name}}), yields, poll);
      }
      break;
    case RuleCheckKind::Symmetric:
      if (connection_type_has_edges(g, name, poll)) {
        // Symmetry is checked as a relationship that is its own inverse, so both parameters carry
        // the same name.
        out.rows = rule_inverse_violation(g, string_params({{"rel_a", name}, {"rel_b", name}}),
                                          yields, poll);
      }
      break;
    case RuleCheckKind::Transitive:
      if (connection_type_has_edges(g, name, poll)) {
        out.rows = rule_transitivity_violation(g, string_params({{"rel", name}}), yields, poll);
      }
      break;
  }
  // Kinds that reach this point have no exemptions or property names, but audit_relationship reads
  // exempt by row index, so the lists must be filled to the same length as rows.
  out.exempt.assign(out.rows.size(), false);
  out.failed.assign(out.rows.size(), {});
  return out;
}

// Relationship rows come first, then class rows, each in the store's iteration order. An ontology
// that declares classes without property rules can still give an empty scorecard.
std::vector<ScorecardRow> run_ontology_audit(const DirGraph& g, AuditAxis axis, RulePoll& poll) {
  const OntologyStore* store = declared_store(g);
  if (store == nullptr) {
    rule_fail("ontology_audit: no ontology declared \u2014 define one with define_ontology()");
  }
  std::vector<ScorecardRow> out;
  for (const auto& [name, decl] : store->relationships) {
    audit_relationship(g, *store, name, decl, axis, poll, out);
  }
  for (const auto& [name, decl] : store->classes) audit_class(g, name, decl, axis, poll, out);
  return out;
}

// One row per failing node, class and check. A node can appear more than once: under both checks,
// and under its own class as well as an ancestor that also declares properties. The caller must
// make sure that the graph has an ontology.
RuleRows node_property_violation_rows(const DirGraph& g, RuleYields y, RulePoll& poll) {
  const std::optional<std::string> node_col = yield_alias(y, "node");
  const std::optional<std::string> class_col = yield_alias(y, "class");
  const std::optional<std::string> check_col = yield_alias(y, "check");
  const std::optional<std::string> property_col = yield_alias(y, "property");
  const std::optional<std::string> properties_col = yield_alias(y, "properties");
  RuleRows out;
  for (const auto& [name, decl] : g.ontology->classes) {
    for (std::string_view check : {kRequiredPropertiesCheck, kPropertyTypesCheck}) {
      const std::vector<std::string> declared =
          declared_property_list(decl.required_properties, decl.property_types, check);
      if (declared.empty()) continue;
      // The loop binds to a member of the temporary result, which keeps the whole result alive
      // until the loop ends. Fetching findings through a function that returns a reference would
      // lose that.
      for (const ClassFinding& f :
           class_property_findings(g, name, decl, check, declared, poll).findings) {
        ResultRow row;
        // Only columns the query yields have a name here, so the others are never put into the
        // row.
        if (node_col) row.bind_node(*node_col, f.node);
        if (class_col) row.bind_value(*class_col, Value::string(name));
        if (check_col) row.bind_value(*check_col, Value::string(check));
        // Safe to read without a test, because a finding is recorded only when its failed list is
        // not empty. This is the first failure in declared order; the properties column carries
        // them all.
        if (property_col) row.bind_value(*property_col, Value::string(f.failed.front()));
        if (properties_col) {
          std::vector<Value> names;
          for (const std::string& p : f.failed) names.push_back(Value::string(p));
          row.bind_value(*properties_col, Value::list(std::move(names)));
        }
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

// Lists exempt edges too, with the flag in its own column, so the row count can exceed the
// violations on the scorecard. Like the node listing, it needs a graph with an ontology.
RuleRows edge_property_violation_rows(const DirGraph& g, RuleYields y, RulePoll& poll) {
  const std::optional<std::string> source_col = yield_alias(y, "source");
  const std::optional<std::string> target_col = yield_alias(y, "target");
  const std::optional<std::string> relationship_col = yield_alias(y, "relationship");
  const std::optional<std::string> check_col = yield_alias(y, "check");
  const std::optional<std::string> property_col = yield_alias(y, "property");
  const std::optional<std::string> properties_col = yield_alias(y, "properties");
  const std::optional<std::string> exempt_col = yield_alias(y, "exempt");
  RuleRows out;
  for (const auto& [name, decl] : g.ontology->relationships) {
    for (RuleCheckKind kind : declared_checks(decl)) {
      if (kind != RuleCheckKind::RequiredProperties && kind != RuleCheckKind::PropertyTypes) continue;
      for (const EdgePropertyFinding& f : rule_edge_scan(g, name, decl, kind, poll)) {
        ResultRow row;
        if (source_col) row.bind_node(*source_col, f.source);
        if (target_col) row.bind_node(*target_col, f.target);
        if (relationship_col) row.bind_value(*relationship_col, Value::string(name));
        if (check_col) row.bind_value(*check_col, Value::string(rule_check_name(kind)));
        if (property_col) {
          row.bind_value(*property_col,
                         f.failed.empty() ? Value::null() : Value::string(f.failed.front()));
        }
        if (properties_col) {
          std::vector<Value> names;
          for (const std::string& p : f.failed) names.push_back(Value::string(p));
          row.bind_value(*properties_col, Value::list(std::move(names)));
        }
        if (exempt_col) row.bind_value(*exempt_col, Value::boolean(f.exempt));
        out.push_back(std::move(row));
      }
    }
  }
  return out;
}

}  // namespace tovlex::cypher::rules

namespace tovlex::cypher {

// These names are more than labels: they are the keys for severity overrides and exemptions and
// the second half of each scorecard rule. Changing one would silently detach entries stored under
// the old name.
std::string_view rule_check_name(RuleCheckKind kind) noexcept {
  switch (kind) {
    case RuleCheckKind::Domain: return "domain";
    case RuleCheckKind::Range: return "range";
    case RuleCheckKind::Required: return "required";
    case RuleCheckKind::RequiredProperties: return "required_properties";
    case RuleCheckKind::PropertyTypes: return "property_types";
    case RuleCheckKind::Cardinality: return "cardinality";
    case RuleCheckKind::Inverse: return "inverse";
    case RuleCheckKind::Symmetric: return "symmetric";
    case RuleCheckKind::Transitive: return "transitive";
  }
  // Reached only by a value outside the enumeration.
  return "";
}

// Turns a declaration into the checks to run, in a fixed order that also sets the row order of the
// scorecard. The tests here are what lets run_declared_check treat a missing domain, range,
// cardinality or inverse name as an internal error in the matching case.
std::vector<RuleCheckKind> declared_checks(const RelationshipDecl& decl) {
  std::vector<RuleCheckKind> out;
  if (decl.domain) out.push_back(RuleCheckKind::Domain);
  if (decl.range) out.push_back(RuleCheckKind::Range);
  if (decl.required) out.push_back(RuleCheckKind::Required);
  if (!decl.required_properties.empty()) out.push_back(RuleCheckKind::RequiredProperties);
  if (!decl.property_types.empty()) out.push_back(RuleCheckKind::PropertyTypes);
  if (decl.cardinality) out.push_back(RuleCheckKind::Cardinality);
  // Naming an inverse is not enough to have it checked; it must be marked as enforced as well.
  if (decl.inverse_name && decl.inverse_enforced) out.push_back(RuleCheckKind::Inverse);
  if (decl.symmetric) out.push_back(RuleCheckKind::Symmetric);
  if (decl.transitive) out.push_back(RuleCheckKind::Transitive);
  return out;
}

// Rounds to one decimal by scaling to tenths of a percent: 1 of 3 gives 333.33, rounds to 333 and
// returns 33.3. A total of 0 returns 0.0, which avoids dividing by zero.
double audit_pct(std::uint64_t violations, std::uint64_t total) noexcept {
  if (total == 0) return 0.0;
  const double q = static_cast<double>(violations) / static_cast<double>(total) * 100.0 * 10.0;
  return std::round(q) / 10.0;
}

std::vector<ScorecardRow> ontology_audit(const DirGraph& graph, AuditAxis axis,
                                         RuleLimits limits) {
  // One poll serves the whole audit, so the limits apply to all checks together and do not start
  // afresh with each one.
  rules::RulePoll poll(limits);
  return rules::run_ontology_audit(graph, axis, poll);
}

}  // namespace tovlex::cypher
