/*
 * Pins down when PlanCache may hand back a stored plan and when it must plan afresh, mostly by
 * asking for a text twice and watching plans_built() and size(). Requests go through get_or_plan
 * with a FakePlanningGraph whose version, lock flag and lineage the tests change by hand to
 * imitate writes and copies. Planner hooks such as lints, procedure rules and embedding checks are
 * installed through a scope object, which has to exist before the first request and outlive the
 * last. The closing tests cover the flag that marks a RETURN as lazily evaluable, first on bare
 * parse trees and then through the cache.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/lazy_return.h"
#include "engine/languages/cypher/planner/plan_cache.h"
#include "engine/languages/cypher/planner/schema_check/schema_error.h"
#include "engine/languages/cypher/planner/statement_mutates.h"
#include "engine/util/error.h"
#include "fake_planning_graph.h"

namespace tovlex::cypher {
namespace {

using testing::FakePlanningGraph;

// Captures emitted warnings instead of printing them; lets procedure calls count as reads.
struct QuietServices {
  // Must be declared before scope: members are built in order and destroyed in reverse, so the
  // vector exists before the hook that appends to it is installed and is still there while scope
  // is torn down.
  std::vector<std::string> emitted;
  ScopedPlanningServices scope;
  // The hook built here captures this, so the object has to stay where it was constructed; a copy
  // would go on appending to the first object's vector.
  explicit QuietServices(PlanningServices s = {}) : scope(with_capture(std::move(s))) {}

 private:
  // Replaces a caller's emit_plan_warnings unconditionally, but fills in procedure_mutates just
  // when the caller left it unset, so a test can bring its own rule for procedures.
  PlanningServices with_capture(PlanningServices s) {
    s.emit_plan_warnings = [this](const std::vector<std::string>& w) {
      emitted.insert(emitted.end(), w.begin(), w.end());
    };
    // Under this rule a call to db.write is a write and a call to another procedure, such as
    // db.labels, is a read whose plan may be stored.
    if (!s.procedure_mutates) s.procedure_mutates = [](std::string_view n) { return n == "db.write"; };
    return s;
  }
};

// Gives the error's display text, or an empty string when planning succeeded. A success goes
// through the cache like any other request, so it can store a plan and raise plans_built().
// Exceptions other than EngineError are let through and fail the test.
std::string error_of(PlanCache& cache, const PlanningGraphView& g, const std::string& text,
                     const PlanOptions& o = {}) {
  try {
    cache.get_or_plan(g, text, o);
  } catch (const EngineError& e) {
    return e.display();
  }
  return "";
}

TEST(PlanCacheTest, RepeatedReadOnlyTextIsPlannedOnce) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  PreparedQuery a = cache.get_or_plan(g, "MATCH (n) RETURN n.name", {});
  PreparedQuery b = cache.get_or_plan(g, "MATCH (n) RETURN n.name", {});
  EXPECT_EQ(cache.plans_built(), 1u);
  EXPECT_TRUE(Arc<const CypherQuery>::ptr_eq(a.plan, b.plan));
  // Planning leaves this simple text as it was parsed, so the plan can be compared with a bare
  // parse.
  EXPECT_EQ(*a.plan, parse_query("MATCH (n) RETURN n.name"));
  EXPECT_TRUE(b.params.empty());
  EXPECT_TRUE(b.result_codecs.empty());
}

TEST(PlanCacheTest, KeyCoversGraphStateAndOptions) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  const std::string text = "MATCH (n) RETURN n";
  // Counts the plans caused by a change. The first request makes sure the current state is cached,
  // and the count is read after the change, so the result is 1 when the new state needs a plan and
  // 0 when one is already stored for it.
  auto plans_after = [&](auto&& change) {
    cache.get_or_plan(g, text, {});
    change();
    const auto before = cache.plans_built();
    cache.get_or_plan(g, text, {});
    return cache.plans_built() - before;
  };
  EXPECT_EQ(plans_after([] {}), 0u);
  EXPECT_EQ(plans_after([&] { ++g.version; }), 1u);
  EXPECT_EQ(plans_after([&] { g.locked = true; }), 1u);
  // The version was raised two steps earlier and planned while unlocked. Locking added a second
  // plan without dropping that one, so unlocking finds it again and nothing is built.
  EXPECT_EQ(plans_after([&] { g.locked = false; }), 0u);  // back to a cached state
  // Streaming on and off are two plans.
  PlanOptions streaming;
  streaming.streaming = true;
  const auto before = cache.plans_built();
  // The non-streaming plan for this text and state is already stored. One new plan over these two
  // calls shows that the first did not take it and that the second hit the streaming plan.
  cache.get_or_plan(g, text, streaming);
  cache.get_or_plan(g, text, streaming);
  EXPECT_EQ(cache.plans_built() - before, 1u);
}

TEST(PlanCacheTest, DivergingCopiesAndOtherGraphsNeverShareAPlan) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph base;
  // Two copies of one graph keep its id and version; each changed once, they reach the same
  // (id, version) with different contents. Only the lineage tells them apart.
  FakePlanningGraph copy1 = base, copy2 = base;
  // A fresh lineage for each copy does by hand what diverging writes do to a real graph. Without
  // it both copies would present the same key after their version bumps, and copy2 would be served
  // copy1's plan.
  copy1.lineage = testing::next_fake_graph_id();
  copy2.lineage = testing::next_fake_graph_id();
  ++copy1.version;
  ++copy2.version;
  const std::string text = "MATCH (n) RETURN count(n)";
  cache.get_or_plan(copy1, text, {});
  cache.get_or_plan(copy2, text, {});
  EXPECT_EQ(cache.plans_built(), 2u);
  FakePlanningGraph other;
  cache.get_or_plan(other, text, {});
  EXPECT_EQ(cache.plans_built(), 3u);
  // Planning for copy2 and the other graph did not displace this plan, so the count stays at 3.
  cache.get_or_plan(copy1, text, {});
  EXPECT_EQ(cache.plans_built(), 3u);
}

TEST(PlanCacheTest, TextsSharingAHashNeverShareAPlan) {
  QuietServices quiet;
  // With every text hashing to 7, a match on the hash proves nothing and the stored text itself
  // has to be compared. The second text is planned but does not replace the first, which is why
  // the third request is a hit: 2 plans built, 1 entry.
  PlanCache cache([](std::string_view) { return std::uint64_t{7}; });
  FakePlanningGraph g;
  PreparedQuery a = cache.get_or_plan(g, "RETURN 1 AS a", {});
  PreparedQuery b = cache.get_or_plan(g, "RETURN 2 AS b", {});
  EXPECT_EQ(*a.plan, parse_query("RETURN 1 AS a"));
  EXPECT_EQ(*b.plan, parse_query("RETURN 2 AS b"));
  // The first text keeps its entry and is still served from the cache.
  cache.get_or_plan(g, "RETURN 1 AS a", {});
  EXPECT_EQ(cache.plans_built(), 2u);
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PlanCacheTest, CallsWithParametersPassesOrCodecsAreNeverCached) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  PlanOptions with_param;
  // The text never mentions $unused, yet passing it is enough to have both calls planned. A text
  // that does read its parameter can share a plan, as the next test shows.
  with_param.params = {{"unused", Value::int64(1)}};
  PlanOptions with_disabled;
  with_disabled.disabled_passes = NameSet{"fold_or_to_in"};
  PlanOptions with_codec;
  ValueCodec c;
  c.property = "id";
  with_codec.value_codecs = std::vector<ValueCodec>{c};
  for (const PlanOptions* o : {&with_param, &with_disabled, &with_codec}) {
    // Each option set is used twice, because a plan that had been stored would show up as a
    // difference of 1 instead of 2.
    const auto before = cache.plans_built();
    cache.get_or_plan(g, "MATCH (n) RETURN n", *o);
    cache.get_or_plan(g, "MATCH (n) RETURN n", *o);
    EXPECT_EQ(cache.plans_built() - before, 2u);
  }
  EXPECT_EQ(cache.size(), 0u);
  // Given but empty: cacheable.
  PlanOptions empty_sets;
  empty_sets.disabled_passes = NameSet{};
  empty_sets.value_codecs = std::vector<ValueCodec>{};
  cache.get_or_plan(g, "MATCH (n) RETURN n", empty_sets);
  EXPECT_EQ(cache.size(), 1u);
  // The parameters come back for execution on a miss.
  PreparedQuery p = cache.get_or_plan(g, "MATCH (n) RETURN n", with_param);
  // A plain plan for this very text is in the cache by now. Getting the parameter back shows that
  // the call was treated as a miss and not served from that entry.
  EXPECT_EQ(p.params.size(), 1u);
}

TEST(PlanCacheTest, AParameterPlanServesOtherValuesOfTheSameKinds) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  const std::string text = "MATCH (n {id: $id}) RETURN n.name";
  // Builds options that differ in nothing but the value of $id, so a change in the plan count
  // comes from the value's kind.
  const auto with = [](Value v) {
    PlanOptions o;
    o.params = {{"id", std::move(v)}};
    return o;
  };
  PreparedQuery first = cache.get_or_plan(g, text, with(Value::int64(1)));
  // A miss hands the caller's parameters back; a hit hands none (the caller's are used).
  EXPECT_EQ(first.params.size(), 1u);
  PreparedQuery second = cache.get_or_plan(g, text, with(Value::int64(2)));
  EXPECT_EQ(cache.plans_built(), 1u);
  EXPECT_TRUE(Arc<const CypherQuery>::ptr_eq(first.plan, second.plan));
  EXPECT_TRUE(second.params.empty());
  // Another kind of value, or another set of names, is planned on its own.
  cache.get_or_plan(g, text, with(Value::string("x")));
  EXPECT_EQ(cache.plans_built(), 2u);
  PlanOptions more = with(Value::int64(3));
  more.params["extra"] = Value::int64(0);
  cache.get_or_plan(g, text, more);
  EXPECT_EQ(cache.plans_built(), 3u);
  // Lists are not varied by the check: such calls are planned every time.
  cache.get_or_plan(g, text, with(Value::list({Value::int64(1)})));
  cache.get_or_plan(g, text, with(Value::list({Value::int64(1)})));
  // The string and the extra name brought the count to 3, and the two identical list calls add one
  // each: 3 + 2 = 5.
  EXPECT_EQ(cache.plans_built(), 5u);
}

// Both values are strings under the same name, so names and kinds alone would make the second call
// a hit. The label is part of the plan itself, and sharing it would make a call with t = 'B' match
// nodes labelled A.
TEST(PlanCacheTest, APlanThatTookAParameterAsALabelIsNotShared) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  PlanOptions a;
  a.params = {{"t", Value::string("A")}};
  PlanOptions b;
  b.params = {{"t", Value::string("B")}};
  PreparedQuery pa = cache.get_or_plan(g, "MATCH (n:$t) RETURN n", a);
  PreparedQuery pb = cache.get_or_plan(g, "MATCH (n:$t) RETURN n", b);
  EXPECT_EQ(cache.plans_built(), 2u);
  EXPECT_NE(*pa.plan, *pb.plan);
}

TEST(PlanCacheTest, MissingParametersAreReportedByName) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  const std::string text = "MATCH (n) WHERE n.x = $b AND n.y = $a RETURN n";
  // With both parameters absent $a is the one named, although $b comes first in the text.
  EXPECT_EQ(error_of(cache, g, text), "Cypher execution error: Missing parameter: $a");
  PlanOptions only_b;
  only_b.params = {{"b", Value::int64(1)}};
  EXPECT_EQ(error_of(cache, g, text, only_b), "Cypher execution error: Missing parameter: $a");
  PlanOptions both = only_b;
  both.params["a"] = Value::int64(2);
  EXPECT_EQ(error_of(cache, g, text, both), "");
  EXPECT_EQ(cache.size(), 0u);
}

TEST(PlanCacheTest, PlanTimeRefusalsPassThroughAndCacheNothing) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  // Person is made known with one property, so that 'nme' is refused as a misspelling on a known
  // type. The graph is unlocked: this refusal of a pattern map does not depend on the schema lock.
  g.with_type("Person", {"name"});
  EXPECT_EQ(error_of(cache, g, "MATCH (n) RETURN m"), "Schema error: Undefined variable 'm'");
  EXPECT_EQ(error_of(cache, g, "MATCH (n:Person {nme: 1}) RETURN n"),
            "Schema error: Unknown property 'nme' on Person. Did you mean 'name'?\n  Valid "
            "properties: name"
            "\n  A pattern map names only properties some Person node has or the schema declares: to add 'nme', "
            "SET it first (MATCH (n:Person) … SET n.nme = …) or declare it in the schema.");
  EXPECT_EQ(error_of(cache, g, "MATCH (n:$t) RETURN n"),
            "Cypher execution error: Missing parameter: $t (used as a label or relationship type)");
  EXPECT_NE(error_of(cache, g, "MATCH (n RETURN n"), "");
  EXPECT_EQ(cache.size(), 0u);
  // error_of keeps just the text, so the exception is caught here directly to read the kind that
  // callers can branch on.
  try {
    cache.get_or_plan(g, "MATCH (n) RETURN m", {});
  } catch (const EngineError& e) {
    EXPECT_EQ(schema_error_kind(e), SchemaErrorKind::UndefinedVariable);
  }
}

TEST(PlanCacheTest, WritingStatementsArePlannedEveryTime) {
  QuietServices quiet;
  const char* writes[] = {
      "CREATE (:T {v: 1})",
      "MERGE (n:T {v: 1})",
      "MATCH (n) SET n.v = 1",
      "MATCH (n) DELETE n",
      "MATCH (n) REMOVE n.v",
      "FOREACH (x IN [1] | CREATE (:T {v: x}))",
      "CALL db.write()",
      "MATCH (n) RETURN n UNION CREATE (m:T) RETURN m AS n",
      "CREATE INDEX FOR (n:T) ON (n.v)",
  };
  for (const char* text : writes) {
    // A new cache and graph for each statement let every count start at zero, so 2 means that the
    // repeat was planned again. The list includes writes that sit below the top level or in a
    // later branch, such as the body of FOREACH and the second half of a UNION.
    PlanCache cache;
    FakePlanningGraph g;
    cache.get_or_plan(g, text, {});
    cache.get_or_plan(g, text, {});
    EXPECT_EQ(cache.plans_built(), 2u) << text;
  }
  PlanCache cache;
  FakePlanningGraph g;
  // The counterpart to db.write above: a CALL is not kept out merely for being a CALL, since the
  // procedure's name decides.
  cache.get_or_plan(g, "CALL db.labels()", {});
  EXPECT_EQ(cache.size(), 1u);
}

// The parser refuses writes inside CALL { } today; a body that writes still marks the statement
// as a write, so such a plan would never be cached.
TEST(PlanCacheTest, SubqueryBodyThatWritesIsAWrite) {
  QuietServices quiet;
  CypherQuery q = parse_query("MATCH (n) CALL { WITH n RETURN n.v AS v } RETURN v");
  EXPECT_FALSE(statement_mutates(q.clauses[1]));
  // The writing clause is put into the parsed body by hand. Clause 1 is the CALL after the MATCH,
  // and it turns from read to write with nothing else changed, so the answer must come from
  // looking inside the body.
  q.clauses[1].as<Clause::CallSubquery>()->body->clauses.push_back(parse_query("CREATE (:T)").clauses[0]);
  EXPECT_TRUE(statement_mutates(q.clauses[1]));
}

TEST(PlanCacheTest, OnlyCallsOfStateChangingProceduresAreKeptOutOfTheCache) {
  PlanningServices defaults_for_procedures;
  // procedure_mutates is left unset on purpose; QuietServices would install its db.write rule and
  // hide the planner's own judgement of procedures, which is what is under test.
  defaults_for_procedures.emit_plan_warnings = [](const std::vector<std::string>&) {};
  ScopedPlanningServices scope(defaults_for_procedures);
  PlanCache cache;
  FakePlanningGraph g;
  cache.get_or_plan(g, "CALL db.labels()", {});
  EXPECT_EQ(cache.size(), 1u);
  cache.get_or_plan(g, "CALL tovlex.table.upsert({})", {});
  // The size stays at the 1 left by db.labels, so the upsert added no entry.
  EXPECT_EQ(cache.size(), 1u);
}

TEST(PlanCacheTest, EvictsOldestStoredPlanFirst) {
  QuietServices quiet;
  PlanCache cache({}, 3);
  FakePlanningGraph g;
  auto text = [](int i) { return "RETURN " + std::to_string(i) + " AS v"; };
  for (int i = 0; i < 3; ++i) cache.get_or_plan(g, text(i), {});
  cache.get_or_plan(g, text(0), {});  // a hit does not protect it
  cache.get_or_plan(g, text(3), {});
  EXPECT_EQ(cache.size(), 3u);
  const auto before = cache.plans_built();
  // Text 1 has to be asked for before text 0. Replanning text 0 stores it again and pushes out
  // text 1, by then the oldest, so the reverse order would count two plans instead of one.
  cache.get_or_plan(g, text(1), {});
  cache.get_or_plan(g, text(0), {});
  EXPECT_EQ(cache.plans_built() - before, 1u);  // text 1 hit, text 0 replanned
}

// A plan grows with its text: a few long texts push out the oldest plans, short ones do not
// count against each other beyond the number of entries.
TEST(PlanCacheTest, LongTextsAreBoundedByTheirBytes) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  auto text = [](char c) {
    const std::string head = "RETURN '";
    const std::string tail = "' AS v";
    // The head and tail are taken off the filler so that the whole statement is a third of the
    // byte limit. Three such texts fit and a fourth goes over, which leaves b, c and d.
    return head + std::string(PlanCache::kTextBytes / 3 - head.size() - tail.size(), c) + tail;
  };
  for (char c : {'a', 'b', 'c', 'd'}) cache.get_or_plan(g, text(c), {});
  EXPECT_EQ(cache.size(), 3u);
  auto before = cache.plans_built();
  cache.get_or_plan(g, text('d'), {});
  cache.get_or_plan(g, text('b'), {});
  EXPECT_EQ(cache.plans_built() - before, 0u);
  cache.get_or_plan(g, text('a'), {});  // pushed out: planned again, and pushes out b
  EXPECT_EQ(cache.plans_built() - before, 1u);
  // Storing a again pushed out b, whose hit a moment ago gave it no protection, so b is the second
  // plan built since the count was taken.
  cache.get_or_plan(g, text('b'), {});
  EXPECT_EQ(cache.plans_built() - before, 2u);

  // The long texts are the oldest entries and leave first. After that the short ones are far below
  // the byte limit, and the number of entries is what bounds the cache.
  for (int i = 0; i < 600; ++i) cache.get_or_plan(g, "RETURN " + std::to_string(i) + " AS v", {});
  EXPECT_EQ(cache.size(), PlanCache::kCapacity);
}

TEST(PlanCacheTest, WarningsAreKeptWithThePlanAndEmittedOnEveryRun) {
  LintReport report;
  report.warnings = {"a note"};
  report.comparison_lints = {{"label finding", false}};
  // The lint hook holds report by reference, so the edits further down change what the next
  // planned statement is told without installing new services.
  QuietServices quiet({.lint_unknown_labels = [&](const CypherQuery&, const PlanningGraphView&,
                                                  const ParamMap&) { return report; }});
  PlanCache cache;
  FakePlanningGraph g;
  PreparedQuery first = cache.get_or_plan(g, "MATCH (n) RETURN n", {});
  PreparedQuery second = cache.get_or_plan(g, "MATCH (n) RETURN n", {});
  EXPECT_EQ(cache.plans_built(), 1u);
  const std::vector<std::string> want = {"a note", "label finding"};
  EXPECT_EQ(*second.warnings, want);
  EXPECT_EQ(quiet.emitted, (std::vector<std::string>{"a note", "label finding", "a note",
                                                     "label finding"}));

  // A blocking comparison finding or an unknown property keeps the plan out of the cache.
  report.comparison_lints[0].blocking = true;
  // The text uses a new variable name because the plan stored for n would otherwise be served
  // without linting again. Two calls give two plans, from 1 to 3, and the k text below takes the
  // count to 5 in the same way.
  cache.get_or_plan(g, "MATCH (m) RETURN m", {});
  cache.get_or_plan(g, "MATCH (m) RETURN m", {});
  EXPECT_EQ(cache.plans_built(), 3u);
  report.comparison_lints.clear();
  report.findings = {{"agee", "Person", " Did you mean 'age'?", LintPlace::Where}};
  cache.get_or_plan(g, "MATCH (k) RETURN k", {});
  cache.get_or_plan(g, "MATCH (k) RETURN k", {});
  EXPECT_EQ(cache.plans_built(), 5u);
}

TEST(PlanCacheTest, WarningTextsFromLints) {
  LintReport r;
  const std::pair<LintPlace, const char*> places[] = {
      {LintPlace::OrderBy,
       "ORDER BY sorts on property 'p' which no T node has — every key is null, so the sort does "
       "nothing. hint"},
      {LintPlace::Where,
       "WHERE references property 'p' which no T node has — every T node reads it as null, so "
       "a comparison with it keeps no row (and an IS NULL test holds for every row). hint"},
      {LintPlace::Return, "RETURN projects property 'p' which no T node has — every value will be null. hint"},
      {LintPlace::With, "WITH projects property 'p' which no T node has — every value will be null. hint"},
      {LintPlace::Filter,
       "FILTER references property 'p' which no T node has — every T node reads it as null, so "
       "a comparison with it keeps no row (and an IS NULL test holds for every row). hint"},
  };
  std::vector<std::string> want;
  for (const auto& [place, text] : places) {
    r.findings.push_back({"p", "T", " hint", place});
    want.push_back(text);
  }
  // The expected order is property findings first, in the order they were added, then the notes,
  // then the comparison lints. A blocking lint is worded like a plain one; its flag does not show
  // in the text.
  r.warnings = {"note"};
  r.comparison_lints = {{"blocking", true}, {"plain", false}};
  want.insert(want.end(), {"note", "blocking", "plain"});
  EXPECT_EQ(plan_warnings_from_lints(r), want);
}

TEST(PlanCacheTest, LockedSchemaTurnsFindingsIntoErrors) {
  int calls = 0;
  // Throwing from the hook shows that its error reaches the caller, and the counter shows whether
  // it was consulted at all.
  QuietServices quiet({.check_locked_schema_findings = [&](const LintReport&, const PlanningGraphView&) {
    ++calls;
    throw EngineError::schema("locked");
  }});
  PlanCache cache;
  FakePlanningGraph g;
  EXPECT_EQ(error_of(cache, g, "MATCH (n) RETURN n"), "");
  EXPECT_EQ(calls, 0);
  // The same text was just planned and stored while unlocked. The lock state is part of the key,
  // so that plan cannot be used to slip past the check.
  g.locked = true;
  EXPECT_EQ(error_of(cache, g, "MATCH (n) RETURN n"), "Schema error: locked");
  EXPECT_EQ(calls, 1);
}

TEST(PlanCacheTest, TextScoreInputsAreEmbeddedBeforeOptimising) {
  QuietServices quiet({.embedding_query_call_check = [](EmbeddingTexts& acc, const Clause& c,
                                                        const ParamMap&) -> std::optional<std::string> {
    // The hook looks at one clause at a time and reports what needs embedding through acc. Here
    // the RETURN contributes one text and its store, and the MATCH nothing; returning no string
    // means no error.
    if (c.is<Clause::Return>()) {
      acc.texts.push_back("find me");
      acc.stores.push_back("docs");
    }
    return std::nullopt;
  }});
  PlanCache cache;
  FakePlanningGraph g;
  int embed_calls = 0;
  PlanOptions o;
  o.embed_query_texts = [&](const ParamMap& p, const std::vector<std::string>& texts) {
    ++embed_calls;
    ParamMap out = p;
    // Records how many texts arrived in place of a real vector. The result starts from a copy of
    // the parameters passed in, so the caller's own would be kept.
    out["__ts_q0"] = Value::int64(static_cast<std::int64_t>(texts.size()));
    return out;
  };
  PreparedQuery p = cache.get_or_plan(g, "MATCH (n) RETURN n", o);
  EXPECT_EQ(embed_calls, 1);
  EXPECT_TRUE(p.params.contains("__ts_q0"));
  ASSERT_TRUE(p.params.contains("__ts_stores"));
  // The embedder never sets this entry: the planner adds it from the stores that the check
  // collected.
  EXPECT_EQ(p.params.at("__ts_stores"), Value::list({Value::string("docs")}));
  EXPECT_EQ(cache.size(), 0u);  // a plan built with parameters is not cached

  // EXPLAIN does not call the embedder; the stores are still added.
  PreparedQuery e = cache.get_or_plan(g, "EXPLAIN MATCH (n) RETURN n", o);
  EXPECT_EQ(embed_calls, 1);
  EXPECT_TRUE(e.params.contains("__ts_stores"));

  // Without an embedding model the query is refused.
  EXPECT_NE(error_of(cache, g, "MATCH (n) RETURN n").find("requires a registered embedding model"),
            std::string::npos);
}

TEST(PlanCacheTest, EmbeddingCheckErrorsBecomeExecutionErrors) {
  QuietServices quiet({.embedding_query_call_check = [](EmbeddingTexts&, const Clause&,
                                                        const ParamMap&) -> std::optional<std::string> {
    // A string returned from the hook is an error message. The statement below calls no procedure,
    // so the message can have come from nowhere else, and planning adds the execution error
    // prefix.
    return "CALL db.node_embeddings.query: parameter $q not found";
  }});
  PlanCache cache;
  FakePlanningGraph g;
  EXPECT_EQ(error_of(cache, g, "RETURN 1 AS x"),
            "Cypher execution error: CALL db.node_embeddings.query: parameter $q not found");
}

TEST(PlanCacheTest, CodecsDecodeLiteralsAndPickResultCodecs) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  ValueCodec c;
  c.property = "id";
  c.kind = ValueCodec::Kind::Prefix;
  c.prefix = "Q";
  c.stored_type = ValueCodec::StoredType::Int;
  PlanOptions o;
  o.value_codecs = std::vector<ValueCodec>{c};
  PreparedQuery p = cache.get_or_plan(g, "MATCH (n {id: 'Q42'}) RETURN n.id, n.name", o);
  // The codec strips the Q and stores the rest as an integer, so the literal 'Q42' must become 42
  // before the plan is finished; left as text it would not match the stored ids.
  EXPECT_EQ(*p.plan, parse_query("MATCH (n {id: 42}) RETURN n.id, n.name"));
  // There is one slot per returned column, in column order: n.id gets the codec that restores its
  // prefix, and n.name, which no codec covers, gets an empty slot.
  ASSERT_EQ(p.result_codecs.size(), 2u);
  EXPECT_TRUE(p.result_codecs[0].has_value());
  EXPECT_FALSE(p.result_codecs[1].has_value());
}

TEST(PlanCacheTest, ProcessCacheServesThePlanningEntry) {
  QuietServices quiet;
  FakePlanningGraph g;
  // The process cache is shared with whatever else ran in this process, so the test measures from
  // the current count and does not expect zero.
  const auto before = process_plan_cache().plans_built();
  PreparedQuery a = plan_cache_get_or_plan(g, "MATCH (n) RETURN n.k AS k", {});
  PreparedQuery b = plan_cache_get_or_plan(g, "MATCH (n) RETURN n.k AS k", {});
  EXPECT_EQ(process_plan_cache().plans_built() - before, 1u);
  EXPECT_TRUE(Arc<const CypherQuery>::ptr_eq(a.plan, b.plan));
}

TEST(PlanCacheTest, ConcurrentCallersGetTheirOwnTextsPlan) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  const std::vector<std::string> texts = {"MATCH (n) RETURN n.a AS v", "MATCH (n) RETURN n.b AS v",
                                          "MATCH (n)-->(m) RETURN m.c AS v", "RETURN 4 AS v"};
  std::vector<CypherQuery> expected;
  // The reference trees are parsed before any thread starts and are then only read, so the threads
  // can share them without a lock.
  for (const auto& t : texts) expected.push_back(parse_query(t));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Starting each thread at an offset makes neighbouring threads ask for different texts at
        // about the same time, which is when a mixed-up entry would show.
        const std::size_t k = static_cast<std::size_t>(i + t) % texts.size();
        // The temporary PreparedQuery lives until the comparison ends and keeps its plan alive
        // meanwhile. Mismatches go into an atomic counter that is checked once, after the joins.
        if (*cache.get_or_plan(g, texts[k], {}).plan != expected[k]) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // The 1600 requests must leave one entry per text, even where several threads missed on the same
  // text together.
  EXPECT_EQ(cache.size(), texts.size());
}

// ---- lazy RETURN ----

bool lazy(const std::string& text) {
  CypherQuery q = parse_query(text);
  mark_lazy_return(q);
  // Reports the flag of the first top-level RETURN, which for a UNION is the left branch; a
  // statement without a RETURN counts as not lazy.
  for (const auto& c : q.clauses) {
    if (const auto* r = c.as<Clause::Return>()) return r->clause.lazy_eligible;
  }
  return false;
}

TEST(LazyReturnTest, OnlyPlainPropertyReturnsQualify) {
  // Aliases, SKIP, LIMIT and a WHERE on a plain MATCH are allowed, but one computed column such as
  // a.x + 1 disqualifies the whole RETURN. A WHERE on an OPTIONAL MATCH also rules it out,
  // although the same clause without a WHERE is accepted.
  const std::pair<const char*, bool> cases[] = {
      {"MATCH (a) RETURN a.name LIMIT 5", true},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) RETURN a.name, b.name SKIP 1 LIMIT 5", true},
      {"MATCH (a) RETURN a", false},
      {"MATCH (a) RETURN DISTINCT a.name", false},
      {"MATCH (a) WHERE a.x = 1 RETURN a.name", true},
      {"MATCH (a)-->(b) WHERE a.x < 3 AND b.y = 1 RETURN a.id, b.id LIMIT 5", true},
      {"MATCH (a) WHERE a.x = 1 RETURN a.name, a.x + 1", false},
      {"MATCH (a) OPTIONAL MATCH (a)-->(b) WHERE b.x = 1 RETURN b.name", false},
      {"MATCH (a) RETURN a.name UNION MATCH (a) RETURN a.name", false},
      {"MATCH (a) RETURN a.name ORDER BY a.name", false},
      {"MATCH (a) WITH a RETURN a.name", false},
      {"MATCH (a) RETURN a.name AS n, a.age AS g", true},
      {"MATCH (a) RETURN a.name HAVING a.name = 'x'", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lazy(text), want) << text;
}

TEST(LazyReturnTest, MarkedOnlyWhenStreaming) {
  QuietServices quiet;
  PlanCache cache;
  FakePlanningGraph g;
  PlanOptions streaming;
  streaming.streaming = true;
  auto flag = [](const PreparedQuery& p) {
    // Assumes the statement ends in RETURN, since the pointer from as is used without a check.
    return p.plan->clauses.back().as<Clause::Return>()->clause.lazy_eligible;
  };
  EXPECT_FALSE(flag(cache.get_or_plan(g, "MATCH (a) RETURN a.name", {})));
  // The unmarked plan for this text was stored by the line before. Serving it here would lose the
  // flag, which is why streaming has to be part of the key.
  EXPECT_TRUE(flag(cache.get_or_plan(g, "MATCH (a) RETURN a.name", streaming)));
}

}  // namespace
}  // namespace tovlex::cypher
