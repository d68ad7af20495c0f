// How a count of a pattern's matches that share no relationship with the row is written: the
// matches of the pattern alone less those through the row's relationship. That the counts equal
// the plain ones is checked end to end in tests/python/test_cypher_counted_apart.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../cypher_test_util.h"
#include "engine/languages/cypher/planner/counted_apart.h"

namespace tovlex::cypher::counted_apart_test {
namespace {

using testing::sx;
using E = Expression;

std::string relationship_names(const std::vector<Pattern>& patterns) {
  std::string out;
  for (const Pattern& p : patterns) {
    for (const PatternElement& e : p.elements) {
      if (const EdgePattern* r = e.edge()) out += "[" + r->variable.value_or("") + "]";
    }
  }
  return out;
}

// Each count as the names of its relationships, and its condition.
std::string shape(const Expression& e) {
  if (const auto* x = e.as<E::Add>()) return "(+ " + shape(*x->left) + " " + shape(*x->right) + ")";
  if (const auto* x = e.as<E::Subtract>()) return "(- " + shape(*x->left) + " " + shape(*x->right) + ")";
  if (const auto* c = e.as<E::CountSubquery>()) {
    return "count" + relationship_names(c->patterns) + (c->where_clause ? " " + sx(**c->where_clause) : "");
  }
  // A count first tested on its own part alone: CASE WHEN EXISTS { own part } THEN count ELSE 0.
  if (const auto* c = e.as<E::Case>(); c != nullptr && c->when_clauses.size() == 1) {
    const auto* test = std::get_if<Predicate>(&c->when_clauses[0].condition.kind);
    const auto* exists = test != nullptr ? test->as<Predicate::Exists>() : nullptr;
    if (exists != nullptr) {
      return "(own exists" + relationship_names(exists->patterns) +
             (exists->where_clause ? " " + sx(**exists->where_clause) : "") + " " +
             shape(c->when_clauses[0].result) + ")";
    }
  }
  return "?";
}

std::vector<Pattern> patterns_of(const char* match) {
  CypherQuery q = parse_query(std::string(match) + " RETURN 1");
  return q.clauses.at(0).as<Clause::Match>()->clause.patterns;
}

std::optional<Predicate> where_of(const char* text) {
  if (text == nullptr) return std::nullopt;
  CypherQuery q = parse_query(std::string("MATCH (x) WHERE ") + text + " RETURN 1");
  for (const Clause& c : q.clauses) {
    if (const auto* w = c.as<Clause::Where>()) return w->clause.predicate;
    if (const auto* m = c.as<Clause::Match>(); m != nullptr && m->clause.where_clause) return m->clause.where_clause->predicate;
  }
  return std::nullopt;
}

struct ApartCase {
  const char* match;
  const char* where;
  std::vector<ToldApart> apart;
  const char* shape;
};

class CountToldApart : public ::testing::TestWithParam<ApartCase> {};

TEST_P(CountToldApart, WritesTheCount) {
  const ApartCase& c = GetParam();
  EXPECT_EQ(shape(count_told_apart(patterns_of(c.match), where_of(c.where), c.apart)), c.shape);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountToldApart,
    ::testing::Values(
        // nothing told apart: the plain count
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:B]->(c)", nullptr, {}, "count[r][q]"},
        // one pair: all matches less those through the row's relationship
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:B]->(c)", nullptr, {{"r", "s"}}, "(- count[r][q] count[s][q])"},
        // conditions that read neither stay in every term; as they read only the pattern's own
        // names, the pattern alone is tested with them first (pushed into its map)
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:B]->(c)", "c.x > 1", {{"r", "s"}},
                  "(own exists[r][q] (- count[r][q] (> c.x 1) count[s][q] (> c.x 1)))"},
        // two pairs of two relationships: inclusion and exclusion over both
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:K]->(c)", nullptr, {{"r", "s"}, {"q", "t"}},
                  "(+ (- (- count[r][q] count[s][q]) count[r][t]) count[s][t])"},
        // two pairs of one relationship cannot both hold: no term for both
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:K]->(c)", nullptr, {{"r", "s"}, {"r", "t"}},
                  "(- (- count[r][q] count[s][q]) count[t][q])"},
        // a condition on the relationship itself, or a walk, keep the plain form, the tests
        // first (the condition is never met on the row's own relationship)
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:B]->(c)", "r.w > 1", {{"r", "s"}},
                  "(own exists[r][q] (> r.w 1) count[r][q] (and (<> r s) (> r.w 1)))"},
        // so does a condition that may fail: the terms through the row's relationship would
        // meet it where the plain count does not
        ApartCase{"MATCH (a)<-[r:K]-(b)-[q:B]->(c)", "10 / c.x > 1", {{"r", "s"}},
                  "count[r][q] (and (<> r s) (> (/ 10 c.x) 1))"},
        ApartCase{"MATCH (a)<-[r:K*1..2]-(b)", nullptr, {{"r", "s"}}, "count[r] (<> r s)"},
        ApartCase{"MATCH (a)<-[r:K]-(b)", nullptr, {{"r", "s"}, {"r", "t"}, {"r", "u"}, {"r", "v"}},
                  "count[r] (and (and (and (<> r s) (<> r t)) (<> r u)) (<> r v))"}));

}  // namespace
}  // namespace tovlex::cypher::counted_apart_test
