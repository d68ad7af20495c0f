/*
 * Describes a planned query as a table of step number, operation text and estimated rows, without
 * running the plan. explain_plan_rows walks the clauses in order, takes the name from
 * clause_operator_label and the count from clause_estimate, and puts the detail rows of a MATCH
 * directly after its own row; the optimizer tags close the table. The graph view supplies node
 * counts and closure probes. Rows are numbered from the current table size, so clause, detail and
 * tag rows share one sequence.
 */
#include "engine/languages/cypher/executor/explain_rows.h"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "engine/datatypes/prop_map.h"
#include "engine/languages/cypher/ast/expression_text.h"
#include "engine/languages/cypher/executor/pipeline/sorted_driver_top_k.h"
#include "engine/languages/cypher/planner/where_placement.h"

namespace tovlex::cypher::executor {

namespace {

using C = Clause;
using S = SchemaCommand;

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(separator);
    out.append(parts[i]);
  }
  return out;
}

// Null stands for both an absent and an empty list, so callers need one test before falling back
// to node_type. The pointer refers into `n` and lives no longer than the pattern.
const std::vector<std::string>* alternatives_of(const NodePattern& n) {
  return n.alt_labels && !n.alt_labels->empty() ? &*n.alt_labels : nullptr;
}

// The label text of each node pattern that names labels, patterns and elements in order:
// alternatives joined by "|", else the single label.
std::vector<std::string> pattern_label_texts(const MatchClause& m) {
  std::vector<std::string> out;
  for (const Pattern& pattern : m.patterns) {
    for (const PatternElement& element : pattern.elements) {
      const NodePattern* n = element.node();
      if (n == nullptr) continue;
      if (const auto* alts = alternatives_of(*n)) {
        out.push_back(join(*alts, "|"));
      } else if (n->node_type) {
        out.push_back(*n->node_type);
      }
    }
  }
  return out;
}

// The format writes the first colon and the separator writes the later ones: labels "A|B" and "C"
// give "Match :A|B, :C". Without labels the bare kind is returned, with no dangling colon.
std::string match_label(std::string_view kind, const MatchClause& m) {
  const std::vector<std::string> labels = pattern_label_texts(m);
  if (labels.empty()) return std::string(kind);
  return fmt::format("{} :{}", kind, join(labels, ", :"));
}

std::string_view index_kind_keyword(IndexType t) noexcept {
  switch (t) {
    case IndexType::Unspecified: return "INDEX";
    case IndexType::Range: return "RANGE";
    case IndexType::Text: return "TEXT";
    case IndexType::Point: return "POINT";
    case IndexType::Fulltext: return "FULLTEXT";
    case IndexType::Vector: return "VECTOR";
    case IndexType::Lookup: return "LOOKUP";
  }
  // Reached only for a value outside the enumeration; it then reads like an unspecified kind.
  return "INDEX";
}

std::string schema_label(const SchemaCommand& command) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, S::ShowOntology>) {
          return "ShowOntology";
        } else if constexpr (std::is_same_v<K, S::CreateIndexCmd>) {
          return "CreateIndex";
        } else if constexpr (std::is_same_v<K, S::UnsupportedIndexType>) {
          return fmt::format("CreateIndex ({})", index_kind_keyword(k.index_type));
        } else if constexpr (std::is_same_v<K, S::DropIndexCmd>) {
          return "DropIndex";
        } else if constexpr (std::is_same_v<K, S::ShowIndexes>) {
          return "ShowIndexes";
        } else if constexpr (std::is_same_v<K, S::ShowProcedures>) {
          return "ShowProcedures";
        } else if constexpr (std::is_same_v<K, S::ShowFunctions>) {
          return "ShowFunctions";
        } else {
          // Keeps a newly added schema command from slipping into the constraint branch: it fails
          // to compile until it has a branch of its own.
          static_assert(std::is_same_v<K, S::Constraint>);
          return std::visit(
              [](const auto& c) -> std::string {
                using CK = std::decay_t<decltype(c)>;
                if constexpr (std::is_same_v<CK, ConstraintCommand::Create>) {
                  return "CreateConstraint";
                } else if constexpr (std::is_same_v<CK, ConstraintCommand::Drop>) {
                  return "DropConstraint";
                } else {
                  return "ShowConstraints";
                }
              },
              k.command.kind);
        }
      },
      command.kind);
}

// The kinds whose label is a fixed word.
template <class K>
constexpr std::string_view fixed_label() noexcept {
  // Resolved at compile time. The closing static_assert depends on K, so it fires only when this
  // is instantiated for a kind not listed here, which turns a forgotten label into a build error.
  if constexpr (std::is_same_v<K, C::Where>) return "Where";
  else if constexpr (std::is_same_v<K, C::Filter>) return "Filter";
  else if constexpr (std::is_same_v<K, C::Return>) return "Return";
  else if constexpr (std::is_same_v<K, C::Finish>) return "Finish";
  else if constexpr (std::is_same_v<K, C::With>) return "With";
  else if constexpr (std::is_same_v<K, C::OrderBy>) return "OrderBy";
  else if constexpr (std::is_same_v<K, C::Skip>) return "Skip";
  else if constexpr (std::is_same_v<K, C::Limit>) return "Limit";
  else if constexpr (std::is_same_v<K, C::Unwind>) return "Unwind";
  else if constexpr (std::is_same_v<K, C::Union>) return "Union";
  else if constexpr (std::is_same_v<K, C::Create>) return "Create";
  else if constexpr (std::is_same_v<K, C::Set>) return "Set";
  else if constexpr (std::is_same_v<K, C::Delete>) return "Delete";
  else if constexpr (std::is_same_v<K, C::Remove>) return "Remove";
  else if constexpr (std::is_same_v<K, C::Merge>) return "Merge";
  else if constexpr (std::is_same_v<K, C::Foreach>) return "Foreach";
  else if constexpr (std::is_same_v<K, C::Call>) return "Call";
  else if constexpr (std::is_same_v<K, C::CallSubquery>) return "CallSubquery";
  else if constexpr (std::is_same_v<K, C::FusedOptionalMatchAggregate>)
    return "FusedOptionalMatchAggregate";
  else if constexpr (std::is_same_v<K, C::FusedVectorScoreTopK>) return "FusedVectorScoreTopK";
  else if constexpr (std::is_same_v<K, C::FusedTextBm25TopK>) return "FusedTextBm25TopK";
  else if constexpr (std::is_same_v<K, C::FusedMatchReturnAggregate>)
    return "FusedMatchReturnAggregate";
  else if constexpr (std::is_same_v<K, C::FusedMatchWithAggregate>)
    return "FusedMatchWithAggregate";
  else if constexpr (std::is_same_v<K, C::FusedOrderByTopK>) return "FusedOrderByTopK";
  else if constexpr (std::is_same_v<K, C::FusedCountAll>) return "FusedCountAll";
  else if constexpr (std::is_same_v<K, C::FusedCountAllEdges>) return "FusedCountAllEdges";
  else if constexpr (std::is_same_v<K, C::FusedCountByType>) return "FusedCountByType";
  else if constexpr (std::is_same_v<K, C::FusedCountEdgesByType>) return "FusedCountEdgesByType";
  else static_assert(sizeof(K) == 0, "clause kind without a label");
}

Value count_value(std::uint64_t n) {
  // The result is a signed 64-bit value, so a count above its maximum is capped there instead of
  // turning negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return Value::int64(static_cast<std::int64_t>(std::min(n, kMax)));
}

// The smallest type count among the labels the node patterns name (alternatives each count;
// extra labels do not); the node total when no pattern names a label.
Value match_estimate(const MatchClause& m, const ExplainGraphView& graph) {
  // Stays empty until a label has been seen, which keeps "no label named" (falls back to the node
  // total) apart from "a label with 0 nodes" (estimate 0). A pattern joining a label of 1000 nodes
  // to one of 50 gives 50; relationships and property filters play no part.
  std::optional<std::uint64_t> smallest;
  auto consider = [&](std::string_view label) {
    const std::uint64_t n = graph.node_type_count(label);
    if (!smallest || n < *smallest) smallest = n;
  };
  for (const Pattern& pattern : m.patterns) {
    for (const PatternElement& element : pattern.elements) {
      const NodePattern* node = element.node();
      if (node == nullptr) continue;
      if (const auto* alts = alternatives_of(*node)) {
        // The counts of alternatives are not added up: A|B with 30 and 70 nodes contributes 30.
        for (const std::string& label : *alts) consider(label);
      } else if (node->node_type) {
        consider(*node->node_type);
      }
    }
  }
  return count_value(smallest ? *smallest : graph.node_total());
}

Value clause_estimate(const Clause& clause, const ExplainGraphView& graph) {
  return std::visit(
      [&](const auto& k) -> Value {
        using K = std::decay_t<decltype(k)>;
        // Both forms share one estimate, so an optional match is not raised for the rows it keeps
        // without a match.
        if constexpr (std::is_same_v<K, C::Match> || std::is_same_v<K, C::OptionalMatch>) {
          return match_estimate(k.clause, graph);
        } else if constexpr (std::is_same_v<K, C::FusedOptionalMatchAggregate> ||
                             std::is_same_v<K, C::FusedMatchReturnAggregate> ||
                             std::is_same_v<K, C::FusedCountAll> ||
                             std::is_same_v<K, C::FusedCountAllEdges> ||
                             std::is_same_v<K, C::FusedCountLabelUnion> ||
                             std::is_same_v<K, C::FusedCountTypedEdge> ||
                             std::is_same_v<K, C::FusedCountAnchoredEdges> ||
                             std::is_same_v<K, C::FusedCountFilteredHop>) {
          return Value::int64(1);
        } else if constexpr (std::is_same_v<K, C::FusedVectorScoreTopK> ||
                             std::is_same_v<K, C::FusedTextBm25TopK> ||
                             std::is_same_v<K, C::FusedOrderByTopK> ||
                             std::is_same_v<K, C::FusedNodeScanTopK>) {
          // The limit is shown as it stands, without looking at the graph: a limit of 10 reads 10
          // even over 3 nodes.
          return count_value(k.limit);
        } else if constexpr (std::is_same_v<K, C::FusedCountByType>) {
          return count_value(graph.indexed_node_type_count());
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedNode>) {
          // The estimate is about result rows, not counted nodes: a type with 7 nodes gives 1, a
          // type with none gives 0.
          return Value::int64(graph.node_type_count(k.node_type) > 0 ? 1 : 0);
        } else {
          // Null means that no estimate is made for this kind, which a reader must be able to tell
          // from an estimate of 0.
          return Value::null();
        }
      },
      clause.kind);
}

// The retrieval mode a vector top-k asks for, judged from how its score call is written:
// "exact" or "auto" when the plan fixes it, "dynamic" when it depends on values bound later.
std::string_view requested_retrieval_mode(const Expression& score_call) {
  // Anything but a plain function call cannot be judged from its arguments, so it counts as
  // undecided. For a call, the options are looked for in the last argument only.
  const auto* call = score_call.as<Expression::FunctionCall>();
  if (call == nullptr) return "dynamic";
  if (call->args.empty()) return "auto";
  const Expression& last = call->args.back();
  auto by_flag = [](bool exact) -> std::string_view { return exact ? "exact" : "auto"; };
  // A map can arrive as one finished literal value or still as a map expression with separate
  // entries. This branch reads the finished value; the next one handles the entries.
  if (const auto* lit = last.as<Expression::Literal>(); lit != nullptr && lit->value.is_map()) {
    const Value* exact = lit->value.as_map()->get("exact");
    if (exact == nullptr) return "auto";
    // An "exact" entry that is not a boolean leaves the mode undecided instead of being read as
    // false.
    return exact->is_boolean() ? by_flag(exact->as_bool()) : "dynamic";
  }
  if (const auto* map = last.as<Expression::MapLiteral>()) {
    // A repeated key: the entry written last is the one the map keeps.
    const MapEntry* exact = nullptr;
    for (const MapEntry& entry : map->entries) {
      if (entry.key == "exact") exact = &entry;
    }
    if (exact == nullptr) return "auto";
    // Only a literal boolean settles the mode here: {exact: true} gives "exact", {exact: false}
    // gives "auto", and an entry whose value is a parameter gives "dynamic".
    const auto* lit = exact->value.as<Expression::Literal>();
    if (lit != nullptr && lit->value.is_boolean()) return by_flag(lit->value.as_bool());
    return "dynamic";
  }
  // From here on the last argument is not a visible map. With up to three arguments the answer is
  // "auto" whatever they are. A literal in fourth place is known not to be a map, so it is "auto"
  // too, while another expression there may still yield one and gives "dynamic", as do five or
  // more arguments.
  if (call->args.size() < 4) return "auto";
  if (call->args.size() == 4 && last.is<Expression::Literal>()) return "auto";
  return "dynamic";
}

// A non-empty type list wins over the single type. Types KNOWS and LIKES with range 1 to 3 give
// "[:KNOWS|LIKES*1..3]"; with no type at all the text is "[*1..3]".
std::string relationship_text(const EdgePattern& edge, const VarLength& range) {
  std::string types;
  if (edge.connection_types && !edge.connection_types->empty()) {
    types = ":" + join(*edge.connection_types, "|");
  } else if (edge.connection_type) {
    types = ":" + *edge.connection_type;
  }
  return fmt::format("[{}*{}..{}]", types, range.min, range.max);
}

void append_row(QueryResult& out, std::string operation, Value estimate) {
  std::vector<Value> row;
  row.reserve(3);
  // Taken before the row is added, so the first row gets 1. Steps count rows, not clauses: after a
  // MATCH with two detail rows, the next clause is step 4.
  row.push_back(Value::int64(static_cast<std::int64_t>(out.rows.size()) + 1));
  row.push_back(Value::string(operation));
  row.push_back(std::move(estimate));
  out.rows.push_back(std::move(row));
}

// The text of a WHERE conjunct in an EXPLAIN row.
std::string conjunct_text(const Predicate& p) {
  using P = Predicate;
  // AND, OR and XOR bracket themselves, so nested groups stay readable and the NOT below needs no
  // brackets of its own: NOT over an AND prints "NOT (a AND b)".
  if (const auto* a = p.as<P::And>()) return "(" + conjunct_text(*a->left) + " AND " + conjunct_text(*a->right) + ")";
  if (const auto* o = p.as<P::Or>()) return "(" + conjunct_text(*o->left) + " OR " + conjunct_text(*o->right) + ")";
  if (const auto* x = p.as<P::Xor>()) return "(" + conjunct_text(*x->left) + " XOR " + conjunct_text(*x->right) + ")";
  if (const auto* n = p.as<P::Not>()) return "NOT " + conjunct_text(*n->operand);
  if (const auto* n = p.as<P::IsNull>()) return expression_to_text(n->expr) + " IS NULL";
  if (const auto* n = p.as<P::IsNotNull>()) return expression_to_text(n->expr) + " IS NOT NULL";
  if (p.is<P::Exists>()) return "EXISTS { ... }";
  // The IN forms are cut to a fixed text, so neither the tested expression nor the list, which may
  // be long, appears in the plan.
  if (p.is<P::In>() || p.is<P::InLiteralSet>() || p.is<P::InExpression>()) return "... IN ...";
  // The remaining kinds are wrapped as an expression so that the expression printer can word them;
  // whatever is nested inside them is printed by it too, not by this function.
  return expression_to_text(Expression(Expression::PredicateExpr{Box<Predicate>(p)}));
}

// Makes three separate passes, so the rows come grouped: early filters first, then closure probes,
// then variable-length expansions, each group covering all patterns of the clause.
void append_match_detail_rows(QueryResult& out, const MatchClause& m,
                              const ExplainGraphView& graph) {
  for (const EarlyCheck& check : m.early_checks) {
    const std::size_t p = early_check_position(m, check);
    // The position is zero-based, and a check placed at the last pattern gets no row, as no
    // further pattern follows it. With three patterns, positions 0 and 1 print as "after pattern 1
    // of 3" and "2 of 3". Adding to p instead of subtracting from the size avoids unsigned
    // wrap-around when there are no patterns.
    if (p + 1 >= m.patterns.size()) continue;
    append_row(out,
               fmt::format("Filter after pattern {} of {} ({}): {}", p + 1, m.patterns.size(),
                           check.reads.empty() ? std::string("reads no pattern variable")
                                               : "reads " + join(check.reads, ", "),
                           conjunct_text(check.predicate)),
               Value::null());
  }
  for (const Pattern& pattern : m.patterns) {
    for (const PatternElement& element : pattern.elements) {
      const NodePattern* n = element.node();
      if (n == nullptr || !n->node_type || alternatives_of(*n) != nullptr || !n->properties ||
          n->properties->empty()) {
        continue;
      }
      // Only fixed values: a parameter's value is unknown while the plan is described.
      std::vector<std::string> names;
      // Properties matched in another way than by a fixed equal value are left out of the probe,
      // though the node may still qualify through its remaining names.
      for (const auto& [name, matcher] : *n->properties) {
        if (matcher.as<PropertyMatcher::Equals>() != nullptr) names.push_back(name);
      }
      // The graph view decides whether a probe applies. The name list can be empty at this point
      // and is passed on all the same; no answer means no row.
      const auto members = graph.closure_probe(*n->node_type, names);
      if (!members) continue;
      append_row(out, fmt::format("ClosureProbe :{} ({})", *n->node_type, join(*members, ", ")),
                 Value::null());
    }
  }
  for (const Pattern& pattern : m.patterns) {
    const std::vector<PatternElement>& elements = pattern.elements;
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const EdgePattern* edge = elements[i].edge();
      // Only variable-length relationships get a row; a fixed single hop is passed over.
      if (edge == nullptr || !edge->var_length) continue;
      // The neighbours in the element list are the two ends of the relationship. The bounds checks
      // cover an edge at either end of the list, and a missing or non-node neighbour becomes null,
      // which prints as "()".
      const NodePattern* left = i > 0 ? elements[i - 1].node() : nullptr;
      const NodePattern* right = i + 1 < elements.size() ? elements[i + 1].node() : nullptr;
      const std::string l = explain_pattern_text(left);
      const std::string r = explain_pattern_text(right);
      const std::string rel = relationship_text(*edge, *edge->var_length);
      std::string text;
      // The ends keep their written order and only the arrow changes: an incoming relationship
      // reads "(:A)<-[:R*1..2]-(:B)", not its mirror image.
      switch (edge->direction) {
        case Direction::Outgoing: text = fmt::format("{}-{}->{}", l, rel, r); break;
        case Direction::Incoming: text = fmt::format("{}<-{}-{}", l, rel, r); break;
        case Direction::Both: text = fmt::format("{}-{}-{}", l, rel, r); break;
      }
      append_row(out, "Expand " + text, Value::null());
    }
  }
}

}  // namespace

std::string explain_pattern_text(const NodePattern* pattern) {
  if (pattern == nullptr || !pattern->node_type) return "()";
  // Alternatives replace the whole label text, so extra labels appear only without them: "(:A|B)"
  // for alternatives, "(:A:B)" for a label with one extra. Variables and properties are not shown.
  if (const auto* alts = alternatives_of(*pattern)) return "(:" + join(*alts, "|") + ")";
  std::string out = "(:" + *pattern->node_type;
  for (const std::string& extra : pattern->extra_labels) out += ":" + extra;
  out += ")";
  return out;
}

std::string clause_operator_label(const Clause& clause) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, C::Match>) {
          return match_label("Match", k.clause);
        } else if constexpr (std::is_same_v<K, C::OptionalMatch>) {
          return match_label("OptionalMatch", k.clause);
        } else if constexpr (std::is_same_v<K, C::LoadCsv>) {
          return k.clause.with_headers ? "LoadCsv (with headers)" : "LoadCsv";
        } else if constexpr (std::is_same_v<K, C::Schema>) {
          return schema_label(k.command);
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedNode>) {
          return "FusedCountTypedNode :" + k.node_type;
        } else if constexpr (std::is_same_v<K, C::FusedCountLabelUnion>) {
          return "FusedCountLabelUnion :" + join(k.labels, "|");
        } else if constexpr (std::is_same_v<K, C::FusedCountTypedEdge>) {
          return "FusedCountTypedEdge :" + k.edge_type + (k.undirected ? " undirected" : "");
        } else if constexpr (std::is_same_v<K, C::FusedCountAnchoredEdges>) {
          // An anchor index of 2 with extra anchors 5 and 7 reads "anchor#2+#5+#7". When no edge
          // types are given, "*" takes their place, as in "(anchor#2 → :*)".
          std::string anchors = fmt::format("anchor#{}", k.anchor_idx);
          for (std::uint32_t extra : k.extra_anchors) anchors += fmt::format("+#{}", extra);
          return fmt::format("FusedCountAnchoredEdges ({} {} :{})", anchors,
                             k.anchor_direction == CreateDirection::Outgoing ? "→" : "←",
                             k.edge_types ? join(*k.edge_types, "|") : std::string("*"));
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanAggregate>) {
          // The suffix tells only that a predicate was folded into the scan, not what it tests.
          return k.where_predicate ? "FusedNodeScanAggregate +filter" : "FusedNodeScanAggregate";
        } else if constexpr (std::is_same_v<K, C::FusedNodeScanTopK>) {
          return fmt::format("FusedNodeScanTopK (k={}){}", k.limit,
                             k.where_predicate ? " +filter" : "");
        } else if constexpr (std::is_same_v<K, C::FusedCountFilteredHop>) {
          // Relies on the plan holding at least node, edge, node in that order, with both node
          // types and the connection type set: all of them are dereferenced directly. Code that
          // builds this clause kind must keep to that shape.
          const std::vector<PatternElement>& els = k.pattern.elements;
          return fmt::format("FusedCountFilteredHop (:{})-[:{}]-(:{}){}", *els[0].node()->node_type,
                             *els[1].edge()->connection_type, *els[2].node()->node_type,
                             k.compared.empty() ? "" : " +compared ends");
        } else if constexpr (std::is_same_v<K, C::SpatialJoin>) {
          return fmt::format("SpatialJoin :{} ⊇ :{}", k.container_type, k.probe_type);
        } else {
          // Every kind without a branch above must have an entry in fixed_label, or the build
          // fails. A new clause kind therefore needs a label in one of the two places.
          return std::string(fixed_label<K>());
        }
      },
      clause.kind);
}

QueryResult explain_plan_rows(const CypherQuery& plan, const ExplainGraphView& graph) {
  QueryResult out;
  // The order must match the three values that append_row pushes.
  out.columns = {"step", "operation", "estimated_rows"};
  for (const Clause& clause : plan.clauses) {
    std::string operation = clause_operator_label(clause);
    // This suffix and the ones below are added here, so clause_operator_label on its own returns
    // the name without them.
    if (const auto* vector = clause.as<C::FusedVectorScoreTopK>()) {
      operation += fmt::format(" [requested={}]", requested_retrieval_mode(vector->score_call));
    }
    if (const auto* top = clause.as<C::FusedOrderByTopK>(); top != nullptr && top->row_weight) {
      operation += " of weighted rows";
    }
    if (clause.is<C::FusedOrderByTopK>()) {
      // The walk is worked out from the whole plan, not from this clause alone, so its `top` index
      // must be matched back to the clause at hand. Comparing addresses works because the loop
      // takes the clauses by reference from the same vector, and it keeps the suffix off any other
      // top-k clause.
      const std::optional<pipeline::SortedDriver> walk = pipeline::sorted_driver_of(plan.clauses);
      if (walk && &plan.clauses[walk->top] == &clause) operation += " walking " + walk->driver + " in key order";
    }
    // Must come before the detail rows below, which are read as belonging to the row above them.
    append_row(out, std::move(operation), clause_estimate(clause, graph));
    if (const auto* m = clause.as<C::Match>()) {
      append_match_detail_rows(out, m->clause, graph);
    } else if (const auto* om = clause.as<C::OptionalMatch>()) {
      append_match_detail_rows(out, om->clause, graph);
    }
  }
  // Tags belong to the plan as a whole, so they follow the last clause; they continue the step
  // numbers and carry no estimate.
  for (const std::string& tag : plan.optimizer_tags) {
    append_row(out, "OptimizerPass " + tag, Value::null());
  }
  return out;
}

}  // namespace tovlex::cypher::executor
