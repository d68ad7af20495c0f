/*
 * Checks how a query session settles its limits, judges a statement, runs it, and finishes its
 * result or its error. The helpers are tested first, mostly through tables of cases, and then
 * execute_read and execute_mut run whole statements that go through the same rules. Tests build
 * their own graph and options, so the counters and stored state they compare start from known
 * values. Timeouts are made with deadlines that already lie in the past, so no test has to wait
 * for one.
 */
#include "engine/session/execute.h"

#include <cmath>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/planner/parse_cache.h"
#include "engine/session/query_defaults.h"

namespace tovlex::session {
namespace execute_test {

using cypher::Clause;
using cypher::CypherQuery;
using cypher::Expression;
using cypher::ValueCodec;

// The limit is a fixed 500 ms counted from start, so the deadline has passed only when the
// caller's start lies further back than that. A start 1500 ms ago gives a deadline that ended 1000
// ms ago.
Deadline passed_deadline(Clock::time_point start) {
  return Deadline::at(start, start + std::chrono::milliseconds(500));
}

// ---- limits against handle defaults ---------------------------------------------------------

TEST(QueryDefaultsTest, ResolveLimitsTable) {
  using query_defaults::QueryDefaults;
  // An empty optional among the inputs means the caller gave nothing; among the expected values it
  // means that no such limit applies.
  struct Case {
    const char* name;
    QueryDefaults defaults;
    std::optional<std::uint64_t> timeout, budget, rows;
    std::optional<std::uint64_t> want_timeout, want_budget, want_rows;
  };
  // Each limit is settled on its own: the call's value first, then the handle's default, and for
  // the timeout alone 180000 ms when both are absent. A timeout of 0 counts as given and means no
  // deadline, so it ends the search: call 0 over default 5000 yields no timeout, neither 5000 nor
  // 180000.
  const Case cases[] = {
      {"nothing given: three minutes", {}, {}, {}, {}, 180000, {}, {}},
      {"call 0 beats default 5000: no deadline", {5000, {}, {}}, 0, {}, {}, {}, {}, {}},
      {"default 0 disables the deadline", {0, {}, {}}, {}, {}, {}, {}, {}, {}},
      {"call timeout beats default", {5000, {}, {}}, 50, {}, {}, 50, {}, {}},
      {"default row limit applies", {{}, {}, 100}, {}, {}, {}, 180000, {}, 100},
      {"call row limit wins", {{}, {}, 100}, {}, {}, 10, 180000, {}, 10},
      {"budget default and override", {{}, 7, {}}, {}, 9, {}, 180000, 9, {}},
      {"budget default alone", {{}, 7, {}}, {}, {}, {}, 180000, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken before the call so that it is a lower bound for the deadline. The exact length is
    // checked against the deadline's own start, because the clock moves on between this line and
    // the call.
    const Clock::time_point before = Clock::now();
    query_defaults::ResolvedLimits r =
        query_defaults::resolve_limits(c.defaults, c.timeout, c.budget, c.rows);
    EXPECT_EQ(r.timeout_ms, c.want_timeout);
    EXPECT_EQ(r.max_work_units, c.want_budget);
    EXPECT_EQ(r.row_limit, c.want_rows);
    ASSERT_EQ(r.deadline.is_set(), c.want_timeout.has_value());
    if (c.want_timeout) {
      EXPECT_GE(r.deadline.instant(), before + std::chrono::milliseconds(*c.want_timeout));
      EXPECT_EQ(r.deadline.instant() - r.deadline.start(),
                std::chrono::milliseconds(*c.want_timeout));
    }
  }
}

// 2^63 and 2^64-1 milliseconds do not fit a signed 64-bit count, so adding them to a time point
// would overflow. Both the number and the deadline must then be absent, so that a caller never
// sees a timeout reported without a deadline behind it.
TEST(QueryDefaultsTest, ATimeoutPastTheClockIsNoDeadline) {
  for (const std::uint64_t ms : {std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    const auto limits = query_defaults::resolve_limits({}, ms, {}, {});
    EXPECT_FALSE(limits.timeout_ms.has_value());
    EXPECT_FALSE(limits.deadline.is_set());
  }
  // An ordinary value must still set a deadline, or a resolver that drops them all would pass the
  // loop above.
  EXPECT_TRUE(query_defaults::resolve_limits({}, 1000, {}, {}).deadline.is_set());
}

TEST(JsonIntRangeTest, ReportsPathsInDocumentOrder) {
  struct Case {
    const char* json;
    std::vector<std::string> paths;
  };
  // The limits are those of a signed 64-bit integer: 9223372036854775807 passes and the next
  // number is reported, while -9223372036854775808 still passes. 1.5e300 is a floating-point
  // number, so the integer range does not apply to it. Paths grow from the given root "x", with
  // ".key" for a member and "[i]" for a zero-based array position.
  const Case cases[] = {
      {"9223372036854775807", {}},
      {"-9223372036854775808", {}},
      {"1.5e300", {}},
      {"9223372036854775808", {"x"}},
      {R"({"a": 9223372036854775808})", {"x.a"}},
      {"[1, 2, 9223372036854775808]", {"x[2]"}},
      // Members in byte order of their keys, whatever order the text has.
      {R"({"b": [18446744073709551615], "a": {"c": 9223372036854775809}, "s": "t", "n": null})",
       {"x.a.c", "x.b[0]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<params::IntRangeProblem> problems;
    // nlohmann::json keeps object members in a sorted map by default, so the order in the text is
    // already lost after parsing. That is why "a" is reported before "b" in the last case.
    params::check_json_int_range(nlohmann::json::parse(c.json), "x", problems);
    // Must stop the test on a mismatch, since the loop below uses the same index for both lists.
    ASSERT_EQ(problems.size(), c.paths.size());
    for (std::size_t i = 0; i < problems.size(); ++i) {
      EXPECT_EQ(problems[i].path, c.paths[i]);
      EXPECT_EQ(problems[i].kind, params::kIntOutOfRange);
      EXPECT_EQ(problems[i].message,
                c.paths[i] + " integer is outside Tovlex's exact signed 64-bit range");
    }
  }
}

// ---- result finishing -------------------------------------------------------------------------

ValueCodec prefix_codec(std::string prefix, ValueCodec::StoredType type) {
  ValueCodec c;
  c.property = "id";
  c.kind = ValueCodec::Kind::Prefix;
  c.prefix = std::move(prefix);
  c.stored_type = type;
  return c;
}

TEST(ResultCodecTest, OnlyValuesOfTheStoredKindAreEncoded) {
  using T = ValueCodec::StoredType;
  // An empty out means that the codec does not apply to the value, which is different from
  // encoding it to null.
  struct Case {
    ValueCodec codec;
    Value in;
    std::optional<Value> out;
  };
  // Starts as a prefix codec and only then changes kind, so the prefix "Q" is still set. With no
  // map entries, 42 must stay unencoded; a result of "Q42" would mean that the kind was ignored.
  ValueCodec map_codec = prefix_codec("Q", T::Int);
  map_codec.kind = ValueCodec::Kind::Map;
  // The kind of the value decides, not how it looks: the string "42" is refused by an Int codec,
  // and the integer 2 by a Float codec, without any conversion.
  const Case cases[] = {
      {prefix_codec("Q", T::Int), Value::int64(42), Value::string("Q42")},
      {prefix_codec("Q", T::Int), Value::string("42"), std::nullopt},
      {prefix_codec("Q", T::Int), Value::null(), std::nullopt},
      {prefix_codec("s:", T::Str), Value::string("abc"), Value::string("s:abc")},
      {prefix_codec("s:", T::Str), Value::int64(1), std::nullopt},
      {prefix_codec("f", T::Float), Value::float64(2.5), Value::string("f2.5")},
      {prefix_codec("f", T::Float), Value::int64(2), std::nullopt},
      {map_codec, Value::int64(42), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_display_string());
    EXPECT_EQ(apply_value_codec(c.codec, c.in), c.out);
  }
}

TEST(ResultCodecTest, PrefixMapAndRegexCodecsEncodeOnlyWhatTheyDeclare) {
  using T = ValueCodec::StoredType;
  ValueCodec colours;
  colours.property = "colour";
  colours.kind = ValueCodec::Kind::Map;
  // The map leads from the outside name to the stored value, so encoding searches it backwards: 2
  // gives "blue" and 3 has no entry. Kinds must agree, so 2.0 does not find the integer 2. NaN has
  // to find the NaN entry, which a plain floating-point comparison would miss because NaN is
  // unequal to itself.
  colours.map = {{"red", Value::int64(1)}, {"blue", Value::int64(2)},
                 {"none", Value::float64(std::nan(""))}};
  ValueCodec ids;
  ids.property = "code";
  ids.kind = ValueCodec::Kind::Regex;
  // match and decode describe the opposite direction; encoding uses the encode_match and
  // encode_replace pair. The pattern must cover the whole value: "123" becomes "ID-123", but
  // "123a" is left alone although it begins with digits.
  ids.match = "ID-(\\d+)";
  ids.decode = "$1";
  ids.encode_match = "(\\d+)";
  ids.encode_replace = "ID-$1";
  ValueCodec named = ids;
  // Covers named groups in both reference forms. For "ab-12", b is "12", a is "ab" and c took no
  // part, so the template gives "12:ab$". For "x" only c is set and the result is ":x$". A group
  // that took no part expands to nothing, and $$ stands for one dollar sign.
  named.encode_match = "(?P<a>[a-z]+)-(?P<b>\\d+)|(?P<c>x)";
  named.encode_replace = "${b}:$a$c$$";
  // With both encode fields empty the codec works in one direction only, so even a value the other
  // pattern would accept comes back unencoded.
  ValueCodec decode_only = ids;
  decode_only.encode_match.clear();
  decode_only.encode_replace.clear();
  struct Case {
    const ValueCodec& codec;
    Value in;
    std::optional<Value> out;
  };
  const ValueCodec q_int = prefix_codec("Q", T::Int);
  const ValueCodec f = prefix_codec("f", T::Float);
  // A unique id counts as an integer for an Int codec. Floats are written in plain decimal without
  // an exponent, so 1e21 is spelled out in full, and a whole number such as 2.0 loses its fraction
  // and becomes "f2".
  const Case cases[] = {
      {q_int, Value::unique_id(7), Value::string("Q7")},
      {q_int, Value::int64(-5), Value::string("Q-5")},
      {f, Value::float64(2.0), Value::string("f2")},
      {f, Value::float64(0.1), Value::string("f0.1")},
      {f, Value::float64(1e21), Value::string("f1000000000000000000000")},
      {f, Value::float64(std::nan("")), Value::string("fNaN")},
      {f, Value::float64(-HUGE_VAL), Value::string("f-inf")},
      {f, Value::float64(HUGE_VAL), Value::string("finf")},
      {colours, Value::int64(2), Value::string("blue")},
      {colours, Value::int64(3), std::nullopt},
      {colours, Value::float64(2.0), std::nullopt},
      {colours, Value::float64(std::nan("")), Value::string("none")},
      {colours, Value::string("red"), std::nullopt},
      {ids, Value::string("123"), Value::string("ID-123")},
      {ids, Value::string("123a"), std::nullopt},
      {ids, Value::int64(123), std::nullopt},
      {named, Value::string("ab-12"), Value::string("12:ab$")},
      {named, Value::string("x"), Value::string(":x$")},
      {decode_only, Value::string("123"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.to_display_string());
    EXPECT_EQ(apply_value_codec(c.codec, c.in), c.out);
  }
}

TEST(ResultCodecTest, CodecsFollowColumnsAndSkipShortRows) {
  // Codecs are matched to cells by column position, and an empty entry leaves its column as it is.
  std::vector<std::optional<ValueCodec>> codecs = {std::nullopt,
                                                   prefix_codec("Q", ValueCodec::StoredType::Int)};
  std::vector<std::vector<Value>> rows = {
      {Value::int64(1), Value::int64(2)},
      {Value::int64(3)},
      {Value::int64(4), Value::string("kept")},
  };
  // Row by row: 2 in the coded column becomes "Q2"; the row with one cell has nothing in that
  // column and must be neither read past its end nor made longer; the string in the last row is
  // not an integer and stays.
  apply_result_codecs(codecs, rows);
  EXPECT_EQ(rows[0][0], Value::int64(1));
  EXPECT_EQ(rows[0][1], Value::string("Q2"));
  EXPECT_EQ(rows[1].size(), 1u);
  EXPECT_EQ(rows[2][1], Value::string("kept"));
}

TEST(RebindRowsTest, ValuesWithoutReferencesStayAsTheyAre) {
  DirGraph graph;
  std::vector<Value> ints;
  for (int i = 0; i < 1000; ++i) ints.push_back(Value::int64(i));
  std::vector<std::vector<Value>> rows = {{Value::list(ints), Value::string("a"), Value::null()}};
  // Rebinding works on the rows in place, so the comparison needs a copy made beforehand.
  const std::vector<std::vector<Value>> before = rows;
  rebind_result_rows(graph, rows);
  EXPECT_EQ(rows, before);
}

// The graph is empty, so 5 and 7 refer to no node. Inside a list only the dead reference turns
// into null: the list keeps its length and the 1 its position.
TEST(RebindRowsTest, ReferenceToAMissingNodeBecomesNull) {
  DirGraph graph;
  std::vector<std::vector<Value>> rows = {
      {Value::list({Value::int64(1), Value::node_ref(5)}), Value::node_ref(7)}};
  rebind_result_rows(graph, rows);
  EXPECT_EQ(rows[0][0], Value::list({Value::int64(1), Value::null()}));
  EXPECT_EQ(rows[0][1], Value::null());
}

TEST(DiagnosticsTest, PlanWarningsGoFirstAndTimeoutIsDistanceToDeadline) {
  const Clock::time_point start = Clock::now();
  cypher::QueryResult result;
  result.ensure_diagnostics().warnings = {"run 1", "run 2"};
  const cypher::PlanWarnings plan = {"plan 1", "plan 2"};
  // The deadline is given a start later than the start argument, so its own length is at most 2500
  // ms. Getting exactly 2500 shows that the timeout is measured from the start argument to the
  // deadline.
  finish_diagnostics(result, &plan, start,
                     Deadline::at(Clock::now(), start + std::chrono::milliseconds(2500)));
  ASSERT_TRUE(result.diagnostics);
  EXPECT_EQ(result.diagnostics->warnings,
            (std::vector<std::string>{"plan 1", "plan 2", "run 1", "run 2"}));
  EXPECT_EQ(result.diagnostics->timeout_ms, 2500u);

  cypher::QueryResult bare;
  // Without plan warnings and without a deadline the diagnostics object must still be created; the
  // timeout is then absent, not 0.
  finish_diagnostics(bare, nullptr, start, Deadline());
  ASSERT_TRUE(bare.diagnostics);
  EXPECT_FALSE(bare.diagnostics->timeout_ms.has_value());
  EXPECT_TRUE(bare.diagnostics->warnings.empty());
}

// Parts of a millisecond are cut off, so 1999 microseconds give 1. The result is unsigned, so an
// end before the start has to be held at 0; otherwise a difference of -1000 would turn into a huge
// number.
TEST(DiagnosticsTest, WholeMillisecondsNeverGoNegative) {
  const Clock::time_point t = Clock::now();
  EXPECT_EQ(whole_ms_between(t, t + std::chrono::microseconds(1999)), 1u);
  EXPECT_EQ(whole_ms_between(t, t - std::chrono::seconds(1)), 0u);
}

// ---- failure classification -------------------------------------------------------------------

TEST(ClassifyQueryFailureTest, LimitsDecideBeforeTheText) {
  // Lies 1500 ms back, so with the 500 ms limit the deadline is clearly over, and the elapsed time
  // can be checked against a fixed lower bound.
  const Clock::time_point start = Clock::now() - std::chrono::milliseconds(1500);
  CancelFlag cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    bool passed_deadline;
    bool cancel;
    EngineError failure;
    ErrorKind want;
    // Left empty for timeouts, whose text holds the measured time and so differs between runs.
    std::string want_display;
  };
  // The order of the decision is cancel, then deadline, then the failure itself. The last two rows
  // show that a constraint violation keeps its kind only while the deadline has not passed.
  const Case cases[] = {
      {"plain failure", false, false, EngineError::cypher_execution("boom"),
       ErrorKind::CypherExecution, "Cypher execution error: boom"},
      {"position is dropped", false, false, EngineError::cypher_execution_at("boom", 3, 4),
       ErrorKind::CypherExecution, "Cypher execution error: boom"},
      {"past the deadline", true, false, EngineError::cypher_execution("budget spent"),
       ErrorKind::CypherTimeout, ""},
      {"cancel beats deadline", true, true, EngineError::cypher_execution("budget spent"),
       ErrorKind::Cancelled, "Query cancelled"},
      {"typed failure kept", false, false, EngineError::constraint_violation("dup"),
       ErrorKind::ConstraintViolation, EngineError::constraint_violation("dup").display()},
      {"typed failure after deadline", true, false, EngineError::constraint_violation("dup"),
       ErrorKind::CypherTimeout, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteOptions options;
    if (c.passed_deadline) options.deadline = passed_deadline(start);
    if (c.cancel) options.cancel = cancelled;
    EngineError e = classify_query_failure(options, start, c.failure);
    EXPECT_EQ(e.kind(), c.want);
    if (!c.want_display.empty()) {
      EXPECT_EQ(e.display(), c.want_display);
    }
    // Holds for each row, including the failure made with position 3, 4, whose line must not reach
    // the caller.
    EXPECT_FALSE(e.line().has_value());
    if (c.want == ErrorKind::CypherTimeout) {
      // A timeout keeps the text of the failure it replaces, so what stopped the run can still be
      // read. The limit is the distance from start to deadline, here 500, whatever the elapsed
      // time.
      EXPECT_EQ(e.message(), c.failure.message());
      EXPECT_EQ(e.limit_ms(), 500u);
      EXPECT_GE(e.elapsed_ms(), 1500u);
    }
  }
}

TEST(ClassifyWriteFailureTest, StashedTypedErrorWinsOnlyForItsOwnText) {
  const Clock::time_point start = Clock::now();
  ExecuteOptions options;
  DirGraph graph;

  // Recording keeps the typed error on the graph and returns a text for it. When the run later
  // fails with that same text, the classifier can swap the plain execution error for the typed
  // one.
  std::string text = graph.record_constraint_violation(EngineError::constraint_violation("dup"));
  EngineError typed = classify_write_failure(graph, options, start,
                                             EngineError::cypher_execution(text));
  EXPECT_EQ(typed.kind(), ErrorKind::ConstraintViolation);
  // The stored error must be taken off the graph whatever the outcome, or a later statement could
  // be given a violation that is not its own.
  EXPECT_FALSE(graph.pending_constraint_violation.has_value());

  // The returned text is ignored on purpose: the failure below has another text, so the stored
  // violation is not its cause and the plain kind has to stay.
  graph.record_constraint_violation(EngineError::constraint_violation("dup"));
  EngineError other = classify_write_failure(graph, options, start,
                                             EngineError::cypher_execution("something else"));
  EXPECT_EQ(other.kind(), ErrorKind::CypherExecution);
  EXPECT_FALSE(graph.pending_constraint_violation.has_value());

  // Cancellation wins even when the text matches the stored violation. The store must be emptied
  // on this path too, although its error is not used.
  CancelFlag cancel;
  cancel.cancel();
  options.cancel = cancel;
  text = graph.record_constraint_violation(EngineError::constraint_violation("dup"));
  EngineError stopped = classify_write_failure(graph, options, start,
                                               EngineError::cypher_execution(text));
  EXPECT_EQ(stopped.kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(graph.pending_constraint_violation.has_value());
}

// ---- statement classification -----------------------------------------------------------------

Clause call_clause(std::string name) {
  cypher::CallClause call;
  call.procedure_name = std::move(name);
  return Clause::Call{std::move(call)};
}

TEST(FindEmbedProceduresTest, SearchesNestedBodiesAndComparesWholeNames) {
  Clause plain = call_clause("DB.Node_Embeddings.EMBED");
  // Names are compared without regard to case, and a leading "tovlex." is accepted. The comparison
  // covers the whole name, so "embed_all" does not match although it begins with "embed".
  EXPECT_TRUE(find_embed_procedures(plain));
  EXPECT_TRUE(find_embed_procedures(call_clause("db.relationship_embeddings.embed")));
  EXPECT_TRUE(find_embed_procedures(call_clause("tovlex.DB.relationship_embeddings.embed")));
  EXPECT_FALSE(find_embed_procedures(call_clause("db.node_embeddings.embed_all")));
  EXPECT_FALSE(find_embed_procedures(call_clause("db.node_embeddings.query")));

  Clause foreach_clause = Clause::Foreach{"x", Expression::Literal{Value::null()}, {plain}};
  EXPECT_TRUE(find_embed_procedures(foreach_clause));

  CypherQuery body;
  // Puts the FOREACH from above into a query body, so the subquery and union checks have to go two
  // levels down before they reach the call.
  body.clauses.push_back(foreach_clause);
  Clause subquery =
      Clause::CallSubquery{cypher::SubqueryImport{cypher::SubqueryImport::All{}}, body};
  EXPECT_TRUE(find_embed_procedures(subquery));

  cypher::UnionClause arm{false, body, cypher::UnionKind::Union};
  EXPECT_TRUE(find_embed_procedures(Clause::Union{arm}));

  // The same kind of container around a name that only begins like a match. It shows that the
  // answer comes from the call inside and not from the presence of a subquery.
  CypherQuery other;
  other.clauses.push_back(call_clause("db.node_embeddings.embedder"));
  EXPECT_FALSE(find_embed_procedures(
      Clause::CallSubquery{cypher::SubqueryImport{cypher::SubqueryImport::All{}}, other}));
}

// Whether planning hands a statement's query texts to the embedder: text_score() anywhere in a
// write, nested bodies included, and a refused call (the plan fails after asking the embedder
// for nothing, or for the texts before it). Vectors and parameters holding vectors need none.
TEST(StatementEmbedsQueryTextsTest, FindsTheTextsPlanningEmbeds) {
  ParamMap params;
  params["q"] = Value::string("probe");
  // The queries with $q and $v have the same form and differ only in the bound value, so the
  // answer has to look at the parameters: a string must be embedded, while a list of floats is
  // already a vector.
  params["v"] = Value::list({Value::float64(0.0), Value::float64(1.0)});
  const struct {
    const char* query;
    bool embeds;
  } cases[] = {
      {"MATCH (d:Doc) SET d.s = text_score(d, 'body', 'probe')", true},
      {"MATCH (d:Doc) SET d.s = text_score(d, 'body', $q)", true},
      {"MATCH (d:Doc) SET d.s = text_score(d, 'body', $v)", false},
      {"MATCH (d:Doc) SET d.s = vector_score(d, 'body_emb', [0.0, 1.0])", false},
      {"CREATE (:Doc {id: 1}) WITH 1 AS one MATCH (d:Doc) RETURN text_score(d, 'body', 'p') AS s",
       true},
      {"CALL { MATCH (d:Doc) RETURN text_score(d, 'body', 'p') AS s } CREATE (:Doc {s: s})", true},
      {"FOREACH (x IN [1] | CREATE (:Doc {s: text_score(null, 'body', 'p')}))", true},
      {"MATCH (d:Doc) SET d.s = text_score(d, 'body')", true},
      {"CREATE (:Doc {id: 1})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(statement_embeds_query_texts(cypher::parse_cache_get_or_parse(c.query), params),
              c.embeds);
  }
}

TEST(QueryClassificationTest, FlagsLimitsAndLoadCsv) {
  struct Case {
    const char* query;
    bool mutates, explain, profile, csv, load_csv;
    // Holds the LIMIT numbers written in the statement, in the order they are met. A LIMIT given
    // as a parameter adds nothing, because its value is not known from the text.
    std::vector<std::int64_t> limits;
  };
  // EXPLAIN does not clear the mutates flag: the flag describes the statement, and callers combine
  // the two. Limits are gathered from union arms and nested bodies as well, so the subquery's 3
  // comes before the outer 4.
  const Case cases[] = {
      {"MATCH (n) RETURN n LIMIT 5", false, false, false, false, false, {5}},
      {"MATCH (n) RETURN n LIMIT $k", false, false, false, false, false, {}},
      {"EXPLAIN MATCH (n) SET n.x = 1", true, true, false, false, false, {}},
      {"PROFILE MATCH (n) RETURN n", false, false, true, false, false, {}},
      {"CREATE (:A)", true, false, false, false, false, {}},
      {"MATCH (a) RETURN a LIMIT 1 UNION MATCH (b) RETURN b AS a LIMIT 2", false, false, false,
       false, false, {1, 2}},
      {"LOAD CSV FROM 'file:///x.csv' AS r CALL { WITH r RETURN r AS s LIMIT 3 } RETURN s LIMIT 4",
       false, false, false, false, true, {3, 4}},
      {"EXPLAIN RETURN 1 FORMAT CSV", false, true, false, true, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QueryClassification q;
    try {
      q = query_mutates_cached(c.query);
    } catch (const EngineError& e) {
      // The parser may not accept every shape yet; a syntax error is reported unchanged.
      ADD_FAILURE() << e.display();
      // After an error q holds only its initial values, so comparing them would add misleading
      // failures to the one just reported.
      continue;
    }
    EXPECT_EQ(q.mutates, c.mutates);
    EXPECT_EQ(q.explain, c.explain);
    EXPECT_EQ(q.profile, c.profile);
    EXPECT_EQ(q.csv_output, c.csv);
    EXPECT_EQ(q.has_load_csv, c.load_csv);
    EXPECT_EQ(q.literal_limits, c.limits);
  }
}

TEST(QueryClassificationTest, SyntaxErrorPassesThrough) {
  try {
    query_mutates_cached("MATCH (n RETURN n");
    FAIL() << "no error";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherSyntax);
  }
  // Goes through the entry without the cache and expects the same behaviour: bad syntax throws,
  // MERGE counts as a write even though it may find an existing node, and a plain RETURN does not.
  EXPECT_THROW(parse_and_classify("RETURN ("), EngineError);
  EXPECT_TRUE(parse_and_classify("MERGE (:A {x: 1})").mutates);
  EXPECT_FALSE(parse_and_classify("RETURN 1").mutates);
}

// ---- the entries ------------------------------------------------------------------------------

TEST(ExecuteReadTest, RefusesAMutationUnlessExplained) {
  DirGraph graph;
  ExecuteOptions options;
  try {
    execute_read(graph, "MATCH (n) SET n.x = 1", options);
    FAIL() << "no refusal";
  } catch (const EngineError& e) {
    // The refusal is about using the wrong entry, so its kind is an invalid argument and not a
    // failed execution.
    EXPECT_EQ(e.kind(), ErrorKind::InvalidArgumentMessage);
    EXPECT_EQ(e.message(), kExecuteReadMutationText);
  }

  // An explained write may pass the read entry because only its plan is produced. The result still
  // says mutated, so the caller can tell what the statement would do if it were run.
  const ExecuteOutcome out = execute_read(graph, "EXPLAIN MATCH (n) SET n.x = 1", options);
  EXPECT_TRUE(out.explained);
  EXPECT_TRUE(out.mutated);
  EXPECT_FALSE(out.csv_output);
  EXPECT_EQ(out.result.columns,
            (std::vector<std::string>{"step", "operation", "estimated_rows"}));
  ASSERT_TRUE(out.result.diagnostics);
  // The options carry no deadline and the entry adds none; the three-minute default comes from
  // resolve_limits, which is not called here.
  EXPECT_FALSE(out.result.diagnostics->timeout_ms.has_value());
}

TEST(ExecuteMutTest, ExplainOfACreateCreatesNothing) {
  DirGraph graph;
  // Read before the run, so the check below compares with the graph's own starting value and does
  // not assume a number.
  const std::uint64_t version = graph.change_counter;
  ExecuteOptions options;
  options.deadline = Deadline::after_ms(60'000);
  const ExecuteOutcome out = execute_mut(graph, "EXPLAIN CREATE (:Person {name: 'A'})", options);
  EXPECT_TRUE(out.explained);
  EXPECT_TRUE(out.mutated);
  EXPECT_FALSE(out.result.rows.empty());
  EXPECT_EQ(graph.node_total(), 0u);
  EXPECT_EQ(graph.change_counter, version);
  ASSERT_TRUE(out.result.diagnostics);
  ASSERT_TRUE(out.result.diagnostics->timeout_ms.has_value());
  // The reported timeout runs from the start of the execution to the deadline, which was set
  // slightly earlier. It can therefore be a little under 60000, and the lower bound leaves one
  // second for a slow machine.
  EXPECT_LE(*out.result.diagnostics->timeout_ms, 60'000u);
  EXPECT_GE(*out.result.diagnostics->timeout_ms, 59'000u);
}

TEST(ExecuteReadTest, ReturnsRowsWithDiagnostics) {
  DirGraph graph;
  ExecuteOptions options;
  ParamMap params = {{"x", Value::int64(41)}};
  // The options hold only a pointer, so params has to stay alive until the run is over.
  options.params = &params;
  const ExecuteOutcome out = execute_read(graph, "RETURN $x + 1 AS y", options);
  EXPECT_FALSE(out.mutated);
  EXPECT_FALSE(out.explained);
  EXPECT_EQ(out.result.columns, std::vector<std::string>{"y"});
  ASSERT_EQ(out.result.rows.size(), 1u);
  EXPECT_EQ(out.result.rows[0][0], Value::int64(42));
}

TEST(ExecuteReadTest, LimitsClassifyARunThatStopped) {
  // The pipeline looks at its limits before its first row, so a flag set up front stops it.
  struct Case {
    const char* name;
    bool cancel;
    ErrorKind want;
  };
  const Case cases[] = {
      {"cancel wins over a passed deadline", true, ErrorKind::Cancelled},
      {"passed deadline alone", false, ErrorKind::CypherTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DirGraph graph;
    ExecuteOptions options;
    CancelFlag cancel;
    if (c.cancel) {
      cancel.cancel();
      options.cancel = cancel;
    }
    // Starts two seconds ago with a 500 ms limit, so the deadline is 1.5 seconds past before the
    // query begins. Both cases share it, and only the cancel flag changes the expected kind.
    options.deadline = passed_deadline(Clock::now() - std::chrono::seconds(2));
    try {
      execute_read(graph, "UNWIND range(1, 100000) AS i RETURN count(i)", options);
      // Records the failure without leaving the test, so the other case still runs.
      ADD_FAILURE() << "the run was not stopped";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.kind(), c.want) << e.display();
    }
  }
}

TEST(ExecuteMutTest, CommittedWriteMovesTheVersionOnceAndReportsStatistics) {
  DirGraph graph;
  ExecuteOptions options;
  const ExecuteOutcome out =
      execute_mut(graph, "CREATE (:Person {name: 'Ann'}), (:Person {name: 'Bob'})", options);
  EXPECT_TRUE(out.mutated);
  EXPECT_FALSE(out.explained);
  ASSERT_TRUE(out.result.stats);
  EXPECT_EQ(out.result.stats->nodes_created, 2u);
  // Without RETURN the statement has no table.
  EXPECT_TRUE(out.result.columns.empty());
  EXPECT_TRUE(out.result.rows.empty());
  // The version counts committed statements, not changes: two nodes from one CREATE move it from 0
  // to 1.
  EXPECT_EQ(graph.change_counter, 1u);

  // A read through the write entry runs the read path and moves nothing.
  ExecuteOutcome read =
      execute_mut(graph, "MATCH (n:Person) RETURN n.name ORDER BY n.name", options);
  EXPECT_FALSE(read.mutated);
  EXPECT_FALSE(read.result.stats.has_value());
  ASSERT_EQ(read.result.rows.size(), 2u);
  EXPECT_EQ(read.result.rows[0][0], Value::string("Ann"));
  EXPECT_EQ(graph.change_counter, 1u);
}

TEST(ExecuteMutTest, ReturnedRowsObeyTheRowLimit) {
  DirGraph graph;
  ExecuteOptions options;
  // The limit cuts the returned table and not the work. All five nodes are created and total_rows
  // says 5, but only the rows for 1 and 2 come back.
  options.row_limit = 2;
  const ExecuteOutcome out =
      execute_mut(graph, "UNWIND range(1, 5) AS i CREATE (n:N {i: i}) RETURN n.i AS i", options);
  EXPECT_EQ(out.result.columns, std::vector<std::string>{"i"});
  ASSERT_EQ(out.result.rows.size(), 2u);
  EXPECT_EQ(out.result.rows[1][0], Value::int64(2));
  ASSERT_TRUE(out.result.diagnostics);
  EXPECT_EQ(out.result.diagnostics->row_limit, 2u);
  EXPECT_EQ(out.result.diagnostics->total_rows, 5u);
  ASSERT_FALSE(out.result.diagnostics->warnings.empty());
  // Searching backwards from position 0 can match only at the very beginning, so this is a test
  // for a prefix and lets more text follow. The notice is looked for at the end of the list.
  EXPECT_EQ(out.result.diagnostics->warnings.back().rfind(
                "Result truncated by row_limit: showing 2 of 5 rows.", 0),
            0u);
  EXPECT_EQ(out.result.stats->nodes_created, 5u);
}

TEST(ExecuteMutTest, FailedWriteKeepsVersionAndProvenance) {
  DirGraph graph;
  // A value set beforehand shows the difference between restoring the old provenance and merely
  // clearing it. modified_by starts out empty and has to be empty again.
  graph.git_sha = "before";
  cypher::NameSet scope = {"A"};
  ExecuteOptions options;
  // Only type A may be written, so creating a B must fail. The scope is passed by pointer and has
  // to outlive both runs below.
  options.write_scope = &scope;
  options.git_sha = "statement";
  options.modified_by = "someone";
  try {
    execute_mut(graph, "CREATE (:B {x: 1})", options);
    ADD_FAILURE() << "the write scope did not refuse";
  } catch (const EngineError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::CypherExecution);
    EXPECT_NE(e.message().find("write scope"), std::string::npos) << e.message();
  }
  // A refused write must leave no trace: the version does not move, and the statement's git_sha
  // and modified_by do not stay on the graph.
  EXPECT_EQ(graph.change_counter, 0u);
  EXPECT_EQ(graph.git_sha, "before");
  EXPECT_FALSE(graph.modified_by.has_value());

  // The same statement inside the scope commits, and the provenance is gone afterwards too.
  ExecuteOutcome ok = execute_mut(graph, "CREATE (:A {x: 1})", options);
  EXPECT_EQ(ok.result.stats->nodes_created, 1u);
  EXPECT_EQ(graph.change_counter, 1u);
  EXPECT_EQ(graph.git_sha, "before");
  EXPECT_FALSE(graph.modified_by.has_value());
}

TEST(ExecuteReadTest, RefusesEveryKindOfWrite) {
  DirGraph graph;
  ExecuteOptions options;
  // On an empty graph the DELETE and REMOVE statements would find nothing to change. They are
  // refused all the same, because the decision rests on the form of the statement and not on its
  // effect.
  for (const char* q : {"CREATE (:A)", "MATCH (n) DELETE n", "MERGE (:A {x: 1})",
                        "MATCH (n) REMOVE n.x"}) {
    SCOPED_TRACE(q);
    try {
      execute_read(graph, q, options);
      ADD_FAILURE() << "no refusal";
    } catch (const EngineError& e) {
      EXPECT_EQ(e.message(), kExecuteReadMutationText);
    }
  }
  // CREATE and MERGE would each have left a node, so a count of zero shows that the refusal came
  // before any of their work.
  EXPECT_EQ(graph.node_total(), 0u);
}

}  // namespace
}  // namespace tovlex::session
