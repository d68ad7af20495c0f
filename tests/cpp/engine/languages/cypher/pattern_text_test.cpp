/*
 * Checks the parser that reads a graph pattern from a bare string, without a surrounding query.
 * Good patterns are examined field by field through the edge and node helpers or by their debug
 * text, and bad ones through pattern_error, which turns the thrown ParseFailure into its message.
 * The last test looks one step lower, at the tokens, where number, string and name spellings are
 * settled.
 */
#include "engine/languages/cypher/parser/pattern_text.h"

#include <gtest/gtest.h>

#include "engine/languages/cypher/ast/ast_debug.h"
#include "engine/languages/cypher/parser/parser.h"

namespace tovlex::cypher {
namespace {

// Returns a marker text when parsing succeeds, so a pattern that is wrongly accepted shows up as
// an ordinary mismatch in the table. Exceptions other than ParseFailure pass through to the test
// framework.
std::string pattern_error(std::string_view text) {
  try {
    parse_pattern_text(text);
  } catch (const ParseFailure& f) {
    return f.message();
  }
  return "<no error>";
}

// Elements alternate between nodes and edges, so index 1 is the first relationship; at() throws
// for a pattern that is a lone node. The returned reference points into p and is valid only as
// long as p is.
const EdgePattern& edge(const Pattern& p) { return *p.elements.at(1).edge(); }
// Index i counts elements and not nodes: the second node of (a)-->(b) is at 2. A temporary pattern
// may be passed only if the result is used up within the same full expression.
const NodePattern& node(const Pattern& p, std::size_t i = 0) { return *p.elements.at(i).node(); }

TEST(CypherPatternText, Relationships) {
  struct Case {
    const char* text;
    Direction direction;
    // An empty length means that no star was written, which differs from a star without numbers.
    std::optional<VarLength> length;
    bool max_written;
  };
  // A star without numbers reads as 1 to 10. An open upper end also becomes 10, unless the lower
  // bound is higher: *2.. gives 2 to 10, but *12.. gives 12 to 12. The flag keeps the difference
  // between a maximum from the text and one filled in, so *3 sets it and *2.. does not. Zero is a
  // valid lower bound, and spaces may stand between the parts of an arrow.
  const Case cases[] = {
      {"(a)-->(b)", Direction::Outgoing, std::nullopt, false},
      {"(a)<--(b)", Direction::Incoming, std::nullopt, false},
      {"(a)--(b)", Direction::Both, std::nullopt, false},
      {"(a)-[]->(b)", Direction::Outgoing, std::nullopt, false},
      {"(a)<-[]-(b)", Direction::Incoming, std::nullopt, false},
      {"(a)-[*]->(b)", Direction::Outgoing, VarLength{1, 10}, false},
      {"(a)-[*3]->(b)", Direction::Outgoing, VarLength{3, 3}, true},
      {"(a)-[*2..]->(b)", Direction::Outgoing, VarLength{2, 10}, false},
      {"(a)-[*12..]->(b)", Direction::Outgoing, VarLength{12, 12}, false},
      {"(a)-[*..4]->(b)", Direction::Outgoing, VarLength{1, 4}, true},
      {"(a)-[*1..3]-(b)", Direction::Both, VarLength{1, 3}, true},
      {"(a) - [ * 0 .. 2 ] - > (b)", Direction::Outgoing, VarLength{0, 2}, true},
  };
  for (const auto& c : cases) {
    Pattern p = parse_pattern_text(c.text);
    // Stops before edge(p) is called on a pattern of the wrong size.
    ASSERT_EQ(p.elements.size(), 3u) << c.text;
    EXPECT_EQ(edge(p).direction, c.direction) << c.text;
    EXPECT_EQ(edge(p).var_length, c.length) << c.text;
    EXPECT_EQ(edge(p).var_length_max_written, c.max_written) << c.text;
    // Holds for each row, with or without a star. The next check expects no type, as none of these
    // patterns names one.
    EXPECT_TRUE(edge(p).needs_path_info);
    EXPECT_FALSE(edge(p).connection_type);
  }
}

TEST(CypherPatternText, TypesVariablesAndParameters) {
  Pattern p = parse_pattern_text("(a:Person {name: 'Ann'})-[r:KNOWS|LIKES|$t*1..3 {w: 2}]->(b)");
  EXPECT_EQ(edge(p).variable, "r");
  // With several types this field holds the first one, while the list below holds them all, first
  // included.
  EXPECT_EQ(edge(p).connection_type, "KNOWS");
  EXPECT_EQ(edge(p).connection_types, (std::vector<std::string>{"KNOWS", "LIKES", "$t"}));
  // The slot is the zero-based position in the type list: KNOWS is 0, LIKES is 1 and $t is 2. The
  // list keeps the dollar sign, the parameter name drops it.
  EXPECT_EQ(edge(p).type_params, (std::vector<ParamLabel>{{2, "t"}}));
  ASSERT_TRUE(edge(p).properties);
  EXPECT_EQ(edge(p).properties->at("w"), PropertyMatcher{PropertyMatcher::Equals{Value::int64(2)}});

  Pattern single = parse_pattern_text("(a)-[:KNOWS]->(b)");
  EXPECT_EQ(edge(single).connection_type, "KNOWS");
  // A single type leaves the list unset, so code that reads types has to look at both fields.
  EXPECT_FALSE(edge(single).connection_types);

  Pattern param = parse_pattern_text("(a)-[:$t]->(b)");
  EXPECT_EQ(edge(param).connection_type, "$t");
  EXPECT_EQ(edge(param).type_params, (std::vector<ParamLabel>{{0, "t"}}));
}

TEST(CypherPatternText, NodePatterns) {
  struct Case {
    const char* text;
    const char* dump;
  };
  // Label slots count from node_type as 0, so $lbl in (n:$lbl) has slot 0 and $b in (n:A:$b) has
  // slot 1, although it is the first entry of extra_labels. With alternation the first label
  // appears in node_type and again in alt_labels, and a repeated label is dropped: A|B|A becomes
  // A, B. Empty braces give an empty map, which is distinct from having no properties.
  const Case cases[] = {
      {"(n)", "NodePattern { variable: Some(\"n\"), node_type: None, extra_labels: [], alt_labels: None, properties: None, label_params: [] }"},
      {"()", "NodePattern { variable: None, node_type: None, extra_labels: [], alt_labels: None, properties: None, label_params: [] }"},
      {"(:Person)", "NodePattern { variable: None, node_type: Some(\"Person\"), extra_labels: [], alt_labels: None, properties: None, label_params: [] }"},
      {"(n:Person:Manager)", "NodePattern { variable: Some(\"n\"), node_type: Some(\"Person\"), extra_labels: [\"Manager\"], alt_labels: None, properties: None, label_params: [] }"},
      {"(n:$lbl)", "NodePattern { variable: Some(\"n\"), node_type: Some(\"$lbl\"), extra_labels: [], alt_labels: None, properties: None, label_params: [ParamLabel { slot: 0, param: \"lbl\" }] }"},
      {"(n:A:$b)", "NodePattern { variable: Some(\"n\"), node_type: Some(\"A\"), extra_labels: [\"$b\"], alt_labels: None, properties: None, label_params: [ParamLabel { slot: 1, param: \"b\" }] }"},
      {"(n:A|B|A)", "NodePattern { variable: Some(\"n\"), node_type: Some(\"A\"), extra_labels: [], alt_labels: Some([\"A\", \"B\"]), properties: None, label_params: [] }"},
      {"(n:A|$b)", "NodePattern { variable: Some(\"n\"), node_type: Some(\"A\"), extra_labels: [], alt_labels: Some([\"A\", \"$b\"]), properties: None, label_params: [ParamLabel { slot: 1, param: \"b\" }] }"},
      {"(n {})", "NodePattern { variable: Some(\"n\"), node_type: None, extra_labels: [], alt_labels: None, properties: Some({}), label_params: [] }"},
      {"(`a b`:`Type-1`)", "NodePattern { variable: Some(\"a b\"), node_type: Some(\"Type-1\"), extra_labels: [], alt_labels: None, properties: None, label_params: [] }"},
  };
  for (const auto& c : cases) {
    // Each pattern is a single node, so the common wrapper is added here and the rows hold the
    // node alone.
    EXPECT_EQ(debug_text(parse_pattern_text(c.text)), "Pattern { elements: [Node(" + std::string(c.dump) + ")] }") << c.text;
  }
}

TEST(CypherPatternText, PropertyMaps) {
  // One map covers each kind of value. The two entries for a have no comma between them, which the
  // parser accepts.
  Pattern p = parse_pattern_text(
      "(n {age: 30, name: 'A', ok: true, w: 1.5, t: -1, u: - 1, x: - 1.5, v: -.5, id: other.id, "
      "o: other, p: $p, a: 1 a: 2, q: \"it's\", e: 'a\\'b\\\\c'})");
  // A reference into p, so p has to stay in scope for the checks below.
  const auto& props = *node(p).properties;
  using M = PropertyMatcher;
  EXPECT_EQ(props.at("age"), M{M::Equals{Value::int64(30)}});
  EXPECT_EQ(props.at("name"), M{M::Equals{Value::string("A")}});
  EXPECT_EQ(props.at("ok"), M{M::Equals{Value::boolean(true)}});
  EXPECT_EQ(props.at("w"), M{M::Equals{Value::float64(1.5)}});
  EXPECT_EQ(props.at("t"), M{M::Equals{Value::int64(-1)}});
  // The minus stands apart from its digit here, yet the result is the same literal as for -1.
  EXPECT_EQ(props.at("u"), M{M::Equals{Value::int64(-1)}});
  EXPECT_EQ(props.at("x"), M{M::Equals{Value::float64(-1.5)}});
  EXPECT_EQ(props.at("v"), M{M::Equals{Value::float64(-0.5)}});
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces. A dotted name refers to a property of another variable, while a bare name, as in the
  // next check, refers to the variable itself.
  EXPECT_EQ(props.at("id"), (M{M::EqualsNodeProp{"other", "id"}}));
  EXPECT_EQ(props.at("o"), M{M::EqualsVar{"other"}});
  EXPECT_EQ(props.at("p"), M{M::EqualsParam{"p"}});
  EXPECT_EQ(props.at("a"), M{M::Equals{Value::int64(2)}});  // a repeated key keeps the last
  EXPECT_EQ(props.at("q"), M{M::Equals{Value::string("it's")}});
  // After the C++ escapes the pattern holds 'a\'b\\c', and its own two escapes then leave a'b\c.
  EXPECT_EQ(props.at("e"), M{M::Equals{Value::string("a'b\\c")}});
  // True with a capital T is a name, not a boolean; an unterminated string runs to the end.
  EXPECT_EQ(node(parse_pattern_text("(n {a: True})")).properties->at("a"), M{M::EqualsVar{"True"}});
}

TEST(CypherPatternText, Failures) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Some near twins take different paths. In (n:A|B:C) the alternation has already begun, so the
  // mix with a chain is named; in (n:A:B|C) the chain came first and the bar is just an unexpected
  // character. In - -1 the second minus already belongs to the number, so the first one finds
  // IntLit(-1), which is not accepted after a minus. A reversed range is reported with its bounds
  // swapped: *3..1 suggests *1..3. The character é is quoted whole, not as its first byte.
  const Case cases[] = {
      {"(a)<-->(b)", "Invalid edge pattern: cannot have both '<' and '>' arrows. Use --> for outgoing, <-- for incoming, or -- for both directions."},
      {"(a)<-[]->(b)", "Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, <-[]- for incoming, or -[]- for both directions."},
      {"(a)->(b)", "Syntax error: expected '[', but found '>'. Check your pattern syntax."},
      {"(a)-[*3..1]->(b)", "Invalid variable-length range *3..1: minimum hop count (3) exceeds maximum (1). Use *1..3 instead."},
      {"(a)-[*-1]->(b)", "Invalid hop count -1 in variable-length path: hop counts must not be negative. Examples: *2, *1..3, *..5, *1.."},
      {"(a)-[*..]->(b)", "Expected max hop count after '*..'. Example: *..3 means up to 3 hops"},
      {"(a)-[:]->(b)", "Expected connection/edge type after ':'. Example: -[:KNOWS]->, -[e:WORKS_AT]-> or -[:$type]->"},
      {"(a)-[:A|]->(b)", "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->"},
      {"(a), (b)", "unexpected trailing input after pattern: Comma (in (a), (b))"},
      {"(n {x: 99999999999999999999})", "Invalid integer: 99999999999999999999"},
      {"(n:Café)", "Unexpected character 'é' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use () for nodes, [] for edges, : for types, {} for properties."},
      {"(n|A)", "Label alternation needs a first label: (n:A|B)"},
      {"(n:A|B:C)", "Cannot mix label alternation '|' with a ':' label chain in one node pattern — write (n:A|B) or (n:A:B), or split the predicate into WHERE"},
      {"(n:A:B|C)", "Syntax error: expected ')', but found '|'. Check your pattern syntax."},
      {"(n:'Person')", "Expected node type name after ':'. Example: (:Person), (n:Person) or (n:$label)"},
      {"(n:A|)", "Expected node label name after '|'. Example: (n:Law|Regulation)"},
      {"(n:A:)", "Expected node label name after ':'. Example: (n:Person:Manager)"},
      {"(n {a: 1}:L)", "Syntax error: expected ')', but found ':'. Check your pattern syntax."},
      {"(n {a: 1}", "Syntax error: expected ')', but reached end of pattern. Pattern may be incomplete."},
      {"(n {a: 1", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
      {"(n {'a': 1})", "Expected property key or '}' to close properties block. Example: {name: 'Alice'}"},
      {"(n {a: })", "Expected value, got RBrace"},
      {"(n {a:", "Expected value, got end of input"},
      {"(n {id: other.})", "Expected a property name after '.' in inline map value (e.g. {id: other.id})"},
      {"(n {x: - -1})", "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got IntLit(-1)"},
      {"(n {x: -true})", "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got BoolLit(true)"},
      {"(n {x: -", "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got end of input"},
      {"(``)", "Empty backtick identifier"},
      {"(n {a: $})", "Expected parameter name after '$'"},
      {"(a)-(b)", "Syntax error: expected '[', but found '('. Check your pattern syntax."},
  };
  for (const auto& c : cases) EXPECT_EQ(pattern_error(c.text), c.message) << c.text;
}

TEST(CypherPatternText, Tokens) {
  // Puts a space after each token, the last one included, which is why the expected strings end in
  // a space.
  auto kinds = [](std::string_view text) {
    std::string out;
    for (const auto& t : tokenize_pattern_text(text)) out += pattern_token_debug_text(t) + " ";
    return out;
  };
  // A digit followed by two dots must stay an integer; reading "1." as a decimal would break
  // ranges such as *1..3.
  EXPECT_EQ(kinds("1..3"), "IntLit(1) DotDot IntLit(3) ");
  EXPECT_EQ(kinds("1.5 -2 -.5"), "FloatLit(1.5) IntLit(-2) FloatLit(-0.5) ");
  // Exponents are not part of a number here, so the digit ends the literal and e5 starts a name.
  EXPECT_EQ(kinds("1e5"), "IntLit(1) Identifier(\"e5\") ");
  // A quote of the other kind is ordinary text inside a string, and a string with no closing quote
  // ends with the input.
  EXPECT_EQ(kinds("'a\"b' \"it's\" 'open"), "StringLit(\"a\\\"b\") StringLit(\"it's\") StringLit(\"open\") ");
  // Only lower-case true is a boolean, and a doubled backtick inside a quoted name stands for one
  // backtick.
  EXPECT_EQ(kinds("true True `a``b`"), "BoolLit(true) Identifier(\"True\") Identifier(\"a`b\") ");
}

}  // namespace
}  // namespace tovlex::cypher
