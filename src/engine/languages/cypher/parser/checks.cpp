// Structural checks the clause parsers share: shortest-path pattern shapes and the body and
// importing WITH of CALL { } subqueries.
#include <algorithm>

#include <fmt/format.h>

#include "engine/languages/cypher/ast/output_columns.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// Checks the shape of shortest-path patterns and CALL { } subqueries once they are parsed into
// clause and pattern lists. The shortest-path check hands its message back to the caller, while
// the subquery checks throw ParseFailure through this helper. A UNION clause holds the branch
// after it in a nested query, so the import collector and the body check both step from one clause
// list into the next until a list has no UNION.
[[noreturn]] void fail_check(std::string message) { throw ParseFailure(std::move(message)); }

const char* const kBodyMustReturn =
    "a CALL { } subquery body must end with RETURN; unit subqueries (no RETURN) are not "
    "supported in this version";

// Returns size() when there is no UNION, so the result serves both as the end of the current
// branch and as the callers' stop test.
std::size_t first_union(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i < clauses.size(); ++i) {
    if (clauses[i].is<Clause::Union>()) return i;
  }
  return clauses.size();
}

void add_name(std::vector<std::string>& names, const std::string& name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

std::optional<std::string> check_shortest_path_pattern(const std::vector<PatternElement>& elements,
                                                       std::string_view function_name) {
  std::size_t rels = 0;
  const EdgePattern* rel = nullptr;
  for (const auto& e : elements) {
    if (const auto* r = e.edge()) {
      ++rels;
      rel = r;
    }
  }
  const std::size_t nodes = elements.size() - rels;
  // This test must come before `rel` is dereferenced, since it guarantees the pointer is set. A
  // pattern (a)-[:R]->(b)-[:S]->(c) has 2 relationships and 3 nodes and is refused here.
  if (rels != 1) {
    return fmt::format(
        "{}() requires a pattern of two nodes joined by exactly one relationship, like "
        "(a)-[:R*..5]-(b); this pattern has {} relationships across {} nodes.",
        function_name, rels, nodes);
  }
  // A plain relationship without a length passes, as do `*0..5` and `*1..3`; `*2..4` goes on to
  // the message.
  if (!rel->var_length || rel->var_length->min <= 1) return std::nullopt;
  const auto [min, max] = *rel->var_length;
  std::string written;
  // The flag, not the value of max, decides whether the upper bound is shown as open. Equal bounds
  // collapse, so a minimum and maximum of 3 print as `*3`.
  if (!rel->var_length_max_written) written = fmt::format("*{}..", min);
  else if (max == min) written = fmt::format("*{}", min);
  else written = fmt::format("*{}..{}", min, max);
  return fmt::format(
      "{}() does not support a minimum length other than 0 or 1, but the pattern writes `{}` "
      "(minimum {}).",
      function_name, written, min);
}

// Keeps the written order and any duplicates; collect_subquery_imports drops repeats when it
// merges the branches.
std::vector<std::string> subquery_import_names(const WithClause& with) {
  static constexpr std::string_view kMessage =
      "the importing WITH of a CALL { } subquery may only list plain variables (no aliasing, "
      "projection, aggregation, DISTINCT, or WHERE)";
  if (with.distinct || with.where_clause) fail_check(std::string(kMessage));
  std::vector<std::string> names;
  for (const auto& item : with.items) {
    const auto* v = item.expression.as<Expression::Variable>();
    if (!v || item.alias) fail_check(std::string(kMessage));
    names.push_back(v->name);
  }
  return names;
}

void collect_subquery_imports(const std::vector<Clause>& body, std::vector<std::string>& names) {
  const std::vector<Clause>* clauses = &body;
  for (;;) {
    if (!clauses->empty()) {
      // Only a WITH that opens a branch counts as importing. One placed later may alias, filter or
      // aggregate, because it never reaches subquery_import_names.
      if (const auto* w = clauses->front().as<Clause::With>()) {
        for (const auto& name : subquery_import_names(w->clause)) add_name(names, name);
      }
    }
    const std::size_t u = first_union(*clauses);
    if (u == clauses->size()) return;
    clauses = &(*clauses)[u].as<Clause::Union>()->clause.query->clauses;
  }
}

void check_subquery_body(const std::vector<Clause>& body) {
  const std::vector<Clause>* clauses = &body;
  for (;;) {
    const std::size_t u = first_union(*clauses);
    // Zero means an empty clause list or one that starts with UNION, so a branch with no clauses
    // is refused on either side of a UNION.
    if (u == 0) fail_check(kBodyMustReturn);
    std::optional<std::size_t> ret;
    // The whole branch is scanned for writes before RETURN is sought, so a body holding just
    // CREATE reports the write clause and not the missing RETURN.
    for (std::size_t i = 0; i < u; ++i) {
      const Clause& c = (*clauses)[i];
      if (c.is<Clause::Create>() || c.is<Clause::Set>() || c.is<Clause::Delete>() ||
          c.is<Clause::Remove>() || c.is<Clause::Merge>() || c.is<Clause::Foreach>()) {
        fail_check("write clauses (CREATE / SET / DELETE / REMOVE / MERGE / FOREACH) inside a CALL { } "
             "subquery are not supported in this version");
      }
    }
    for (std::size_t i = 0; i < u; ++i) {
      if ((*clauses)[i].is<Clause::Return>()) {
        ret = i;
        break;
      }
    }
    if (!ret) fail_check(kBodyMustReturn);
    // After the first RETURN only ORDER BY, SKIP and LIMIT may follow, so a second RETURN in the
    // same branch fails here too.
    for (std::size_t i = *ret + 1; i < u; ++i) {
      const Clause& c = (*clauses)[i];
      if (!c.is<Clause::OrderBy>() && !c.is<Clause::Skip>() && !c.is<Clause::Limit>()) {
        fail_check(kBodyMustReturn);
      }
    }
    if (u == clauses->size()) return;
    clauses = &(*clauses)[u].as<Clause::Union>()->clause.query->clauses;
  }
}

void validate_call_subquery(const std::vector<Clause>& body, const SubqueryImport& import) {
  // Runs for every import kind, ahead of the early return for All, which skips only the column
  // check.
  check_subquery_body(body);
  if (std::holds_alternative<SubqueryImport::All>(import.kind)) return;
  std::vector<std::string> names;
  if (const auto* l = std::get_if<SubqueryImport::Legacy>(&import.kind)) names = l->names;
  const auto* named = std::get_if<SubqueryImport::Named>(&import.kind);
  if (named) names = named->names;
  std::sort(names.begin(), names.end());
  // Named and Legacy imports both supply the sorted names as the second argument, but only Named
  // repeats them as the third; Legacy passes an empty list there.
  OutputColumns columns =
      check_union_columns(body, names, named ? names : std::vector<std::string>{});
  if (columns.error) fail_check(*columns.error);
}

}  // namespace tovlex::cypher
