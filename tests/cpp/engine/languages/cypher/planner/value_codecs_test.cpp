/*
 * Covers codecs that translate a string such as 'Q42' into another value, here 42. The first tests
 * decode single values by prefix, map or regular expression, and a value that does not fit gives
 * no result rather than an error. The later ones look codecs up by property, edit the clauses of a
 * parsed statement in place and compare the tree with the one expected. The last test picks a
 * codec for each returned column.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/planner/value_codecs.h"

namespace tovlex::cypher {
namespace {

ValueCodec prefix_codec(std::string property, std::string prefix, ValueCodec::StoredType t) {
  ValueCodec c;
  c.property = std::move(property);
  c.kind = ValueCodec::Kind::Prefix;
  c.prefix = std::move(prefix);
  c.stored_type = t;
  return c;
}

std::string decoded(const ValueCodec& c, const Value& v) {
  auto d = decode_codec_value(c, v);
  return d ? debug_text(*d) : "-";
}

TEST(ValueCodecsTest, PrefixCodecs) {
  // After the prefix the whole rest must be an integer with at most one sign and no spaces. The
  // range is that of int64: -9223372036854775808 fits, while 9223372036854775808 is one past the
  // maximum and decodes to nothing instead of wrapping.
  const ValueCodec q_int = prefix_codec("id", "Q", ValueCodec::StoredType::Int);
  const std::pair<const char*, std::string> int_cases[] = {
      {"Q42", debug_text(Value::int64(42))},
      {"Q+7", debug_text(Value::int64(7))},
      {"Q-7", debug_text(Value::int64(-7))},
      {"Q-9223372036854775808", debug_text(Value::int64(INT64_MIN))},
      {"Q9223372036854775808", "-"},
      {"Q", "-"},
      {"Q+", "-"},
      {"Q-", "-"},
      {"Q12a", "-"},
      {"Q 1", "-"},
      {"P42", "-"},
  };
  for (const auto& [text, want] : int_cases) EXPECT_EQ(decoded(q_int, Value::string(text)), want) << text;
  EXPECT_EQ(decoded(q_int, Value::int64(42)), "-");  // only strings decode

  // Overflow is treated differently from the integer codec: 1e999 becomes infinity instead of
  // being refused.
  const ValueCodec f = prefix_codec("w", "w:", ValueCodec::StoredType::Float);
  const std::pair<const char*, std::string> float_cases[] = {
      {"w:1.5", debug_text(Value::float64(1.5))},
      {"w:+2e3", debug_text(Value::float64(2000))},
      {"w:-0.25", debug_text(Value::float64(-0.25))},
      {"w:INF", debug_text(Value::float64(INFINITY))},
      {"w:-Infinity", debug_text(Value::float64(-INFINITY))},
      {"w:1e999", debug_text(Value::float64(INFINITY))},
      {"w:", "-"},
      {"w:+-1", "-"},
      {"w:1.5x", "-"},
  };
  for (const auto& [text, want] : float_cases) EXPECT_EQ(decoded(f, Value::string(text)), want) << text;
  EXPECT_TRUE(decode_codec_value(f, Value::string("w:nan"))->as_float64() != 0);

  const ValueCodec s = prefix_codec("k", "key/", ValueCodec::StoredType::Str);
  EXPECT_EQ(decoded(s, Value::string("key/abc")), debug_text(Value::string("abc")));
  // An empty rest is a valid string, whereas the number codecs refuse it.
  EXPECT_EQ(decoded(s, Value::string("key/")), debug_text(Value::string("")));
}

TEST(ValueCodecsTest, MapAndRegexCodecs) {
  ValueCodec m;
  m.property = "status";
  m.kind = ValueCodec::Kind::Map;
  m.map = {{"open", Value::int64(1)}, {"closed", Value::int64(0)}};
  EXPECT_EQ(decoded(m, Value::string("open")), debug_text(Value::int64(1)));
  EXPECT_EQ(decoded(m, Value::string("Open")), "-");

  ValueCodec r;
  r.property = "doi";
  r.kind = ValueCodec::Kind::Regex;
  r.match = "doi:(?P<pre>[0-9.]+)/(\\w+)";
  // For 'doi:10.1/abc' the named group gives 10.1, group 2 gives abc, `$$` gives one dollar sign,
  // and `${9}` names no group and gives nothing, so the result ends in a bar.
  r.decode = "${pre}|$2|$$|${9}";
  EXPECT_EQ(decoded(r, Value::string("doi:10.1/abc")), debug_text(Value::string("10.1|abc|$|")));
  // The first match must cover the whole text.
  EXPECT_EQ(decoded(r, Value::string("see doi:10.1/abc")), "-");
  EXPECT_EQ(decoded(r, Value::string("doi:10.1/abc!")), "-");
  r.match = "(";  // a pattern that does not compile decodes nothing
  EXPECT_EQ(decoded(r, Value::string("(")), "-");
}

TEST(ValueCodecsTest, ReplacementTemplates) {
  auto group = [](std::string_view name) -> std::optional<std::string> {
    if (name == "1") return "one";
    if (name == "name") return "N";
    return std::nullopt;
  };
  // A name without braces takes in the letters and digits that follow, so `$1x` asks for the
  // unknown group `1x` and gives an empty text, while `${1}x` gives `onex`. A dollar sign that
  // starts no complete reference is copied as it is.
  const std::pair<const char*, const char*> cases[] = {
      {"$1", "one"}, {"${1}x", "onex"}, {"$1x", ""}, {"$name-", "N-"}, {"$$1", "$1"},
      {"a$", "a$"},  {"$-", "$-"},      {"${unclosed", "${unclosed"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(expand_replacement_template(t, group), want) << t;
}

TEST(ValueCodecsTest, QueryLiteralsDecodeWhereTheyMeetTheProperty) {
  const CodecMap codecs = codec_map_from_list(
      {prefix_codec("id", "X", ValueCodec::StoredType::Int),
       prefix_codec("id", "Q", ValueCodec::StoredType::Int)});  // the later one wins
  // Literals are decoded in equality, inequality, IN lists and writes to the property. An ordering
  // test such as `>` and a plain returned string keep the literal. 'X1' stays because the Q codec
  // replaced the X codec, and 'bad' stays in a list whose other items are decoded.
  const std::pair<const char*, const char*> cases[] = {
      {"MATCH (n {id: 'Q42'}) RETURN n", "MATCH (n {id: 42}) RETURN n"},
      {"MATCH (n) WHERE n.id = 'Q42' RETURN n", "MATCH (n) WHERE n.id = 42 RETURN n"},
      {"MATCH (n) WHERE 'Q42' = n.id RETURN n", "MATCH (n) WHERE 42 = n.id RETURN n"},
      {"MATCH (n) WHERE n.id <> 'Q4' AND NOT n.id = 'Q5' RETURN n",
       "MATCH (n) WHERE n.id <> 4 AND NOT n.id = 5 RETURN n"},
      {"MATCH (n) WHERE n.id IN ['Q1', 'Q2', 'bad'] RETURN n",
       "MATCH (n) WHERE n.id IN [1, 2, 'bad'] RETURN n"},
      {"MATCH (n) WHERE n.id > 'Q5' RETURN n", "MATCH (n) WHERE n.id > 'Q5' RETURN n"},
      {"MATCH (n) WHERE n.id = 'X1' RETURN n", "MATCH (n) WHERE n.id = 'X1' RETURN n"},
      {"MATCH (n) WHERE n.other = 'Q1' RETURN n", "MATCH (n) WHERE n.other = 'Q1' RETURN n"},
      {"CREATE (:T {id: 'Q9'})", "CREATE (:T {id: 9})"},
      {"MATCH (n) SET n.id = 'Q3'", "MATCH (n) SET n.id = 3"},
      {"MERGE (n:T {id: 'Q1'}) ON CREATE SET n.id = 'Q2'", "MERGE (n:T {id: 1}) ON CREATE SET n.id = 2"},
      {"MATCH (n) WITH n WHERE n.id = 'Q8' RETURN n", "MATCH (n) WITH n WHERE n.id = 8 RETURN n"},
      {"MATCH (n) CALL { WITH n MATCH (m {id: 'Q6'}) RETURN m } RETURN m",
       "MATCH (n) CALL { WITH n MATCH (m {id: 6}) RETURN m } RETURN m"},
      {"RETURN 'Q1' AS id", "RETURN 'Q1' AS id"},
  };
  for (const auto& [text, plain] : cases) {
    CypherQuery q = parse_query(text);
    decode_query_literals(q.clauses, codecs);
    EXPECT_EQ(debug_text(q.clauses), debug_text(parse_query(plain).clauses)) << text;
  }
}

TEST(ValueCodecsTest, MembershipSetsAreRebuilt) {
  const CodecMap codecs = codec_map_from_list({prefix_codec("id", "Q", ValueCodec::StoredType::Int)});
  CypherQuery q = parse_query("MATCH (n) WHERE n.id IN ['Q2', 'Q1'] RETURN n");
  // A reference into the query, so the hand-made set is what gets decoded and the result can be
  // read back through it.
  auto& where = q.clauses[1].as<Clause::Where>()->clause.predicate;
  ASSERT_NE(where.as<Predicate::In>(), nullptr) << debug_text(where);
  // A copy, because the assignment below overwrites the node, and `in.expr` is needed again for
  // the expected value.
  Predicate::In in = *where.as<Predicate::In>();
  where = Predicate::InLiteralSet{
      in.expr, MembershipSet(std::vector<Value>{Value::string("Q2"), Value::string("Q1")})};
  decode_query_literals(q.clauses, codecs);
  EXPECT_EQ(debug_text(where),
            debug_text(Predicate(Predicate::InLiteralSet{
                in.expr, MembershipSet(std::vector<Value>{Value::int64(2), Value::int64(1)})})));
}

TEST(ValueCodecsTest, ResultCodecsFollowTheLastReturn) {
  const CodecMap codecs = codec_map_from_list({prefix_codec("id", "Q", ValueCodec::StoredType::Int)});
  auto picked = [&](const std::string& text) {
    std::string out;
    for (const auto& c : result_codecs_for_return(parse_query(text).clauses, codecs)) {
      out += c ? c->property : "-";
      out += ";";
    }
    return out;
  };
  // One entry per returned column: a bare `n.id` has a codec with or without an alias, but a
  // function call on it, the whole node and a property without a codec have none.
  EXPECT_EQ(picked("MATCH (n) RETURN n.id, n.id AS x, toString(n.id), n, n.name"), "id;id;-;-;-;");
  EXPECT_EQ(picked("CREATE (:T {id: 'Q1'})"), "");
  // The codecs follow the RETURN before UNION, where `n.name` has none, although the other branch
  // returns `n.id`.
  EXPECT_EQ(picked("MATCH (n) RETURN n.name UNION MATCH (n) RETURN n.id AS name"), "-;");
}

}  // namespace
}  // namespace tovlex::cypher
