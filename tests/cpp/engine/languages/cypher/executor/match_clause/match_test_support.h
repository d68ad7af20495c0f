// Helpers of the MATCH tests: parsed clauses, and rows written as short texts so that a test can
// state its expected rows exactly.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "engine/languages/cypher/executor/cypher_executor.h"
#include "engine/languages/cypher/executor/cypher_fixture.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::testing {

// Clause `index` of `text` as a MATCH clause (plain or OPTIONAL).
inline cypher::MatchClause match_clause_of(std::string_view text, std::size_t index = 0) {
  cypher::CypherQuery q = cypher::parse_query(text);
  const cypher::Clause& c = q.clauses.at(index);
  if (const auto* m = c.as<cypher::Clause::Match>()) return m->clause;
  if (const auto* o = c.as<cypher::Clause::OptionalMatch>()) return o->clause;
  throw std::runtime_error("not a MATCH clause");
}

// Every relationship pattern of the clause, for tests that change the planner's annotations.
inline std::vector<cypher::EdgePattern*> edges_of(cypher::MatchClause& clause) {
  std::vector<cypher::EdgePattern*> out;
  for (auto& p : clause.patterns) {
    for (auto& e : p.elements) {
      if (auto* r = e.edge()) out.push_back(r);
    }
  }
  return out;
}

inline std::string node_name(const DirGraph& g, std::uint32_t n) {
  std::optional<Value> title = g.backend.node_title(n);
  if (title && title->is_string()) return std::string(title->as_str());
  return fmt::format("n{}", n);
}

// "a=Alice b=Bob r=#0 p=Alice>Bob>Carol x=null", internal names left out, in binding order per
// kind (nodes, relationships, paths, values).
inline std::string row_text(const DirGraph& g, const cypher::ResultRow& row) {
  std::vector<std::string> parts;
  for (const auto& b : row.nodes) {
    if (b.name.starts_with("__")) continue;
    parts.push_back(b.name + "=" + node_name(g, b.value));
  }
  for (const auto& b : row.edges) {
    if (b.name.starts_with("__")) continue;
    parts.push_back(fmt::format("{}=#{}", b.name, b.value.edge));
  }
  for (const auto& b : row.paths) {
    if (b.name.starts_with("__")) continue;
    std::string text = node_name(g, b.value.start);
    for (const auto& s : b.value.steps) text += ">" + node_name(g, s.node);
    parts.push_back(b.name + "=" + text);
  }
  for (const auto& b : row.projected) {
    parts.push_back(b.name + "=" + (b.value.is_null() ? std::string("null") : b.value.to_display_string()));
  }
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += " ";
    out += p;
  }
  return out;
}

inline std::vector<std::string> rows_text(const DirGraph& g, const std::vector<cypher::ResultRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(row_text(g, r));
  return out;
}

inline std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

}  // namespace tovlex::testing
