// The debug text of tokens, expressions, conditions, clauses and patterns, byte for byte.

#include "engine/languages/cypher/ast/ast_debug.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <string>

#include "cypher_test_util.h"
#include "engine/languages/cypher/parser/pattern_text.h"
#include "engine/languages/cypher/parser/tokenizer.h"

namespace tovlex::cypher {
namespace {

// Returns the alternative and lets it convert to Expression, which keeps the tables below short.
Expression var(std::string name) { return Expression::Variable{std::move(name)}; }
Expression lit(Value v) { return Expression::Literal{std::move(v)}; }

// A template because the tests pass it expressions, clauses, node patterns and hop ranges alike.
template <class T>
std::string multi(const T& v) {
  return debug_text(v, DebugForm::MultiLine);
}

// Sets just two fields; the others keep their defaults. kPersonN spells out the resulting text, so
// the two must change together.
NodePattern person_n() {
  NodePattern n;
  n.variable = "n";
  n.node_type = "Person";
  return n;
}

// Also spliced into the expected text of a whole MATCH clause, so a changed field of NodePattern
// is edited here once for both checks.
constexpr const char* kPersonN =
    "NodePattern { variable: Some(\"n\"), node_type: Some(\"Person\"), extra_labels: [], "
    "alt_labels: None, properties: None, label_params: [] }";

// ---- text and float rules ---------------------------------------------------------------------

TEST(CypherDebugText, TextEscaping) {
  struct Case {
    // A std::string, not a C string, because one input contains a zero byte.
    std::string text;
    const char* quoted;
  };
  // The explicit length 7 keeps the zero byte and the full stop after it, where a plain C string
  // would end early. "a\xff" "b" is split because b is a hex digit and would otherwise join the
  // escape. The bytes ed a0 80 carry the bits of d800, hence the surrogate form, while the
  // overlong pair c0 af is shown byte by byte.
  const Case cases[] = {
      {"a\"b\\c\nd", R"("a\"b\\c\nd")"},
      {std::string("t\tr\rz\0.", 7), R"("t\tr\rz\0.")"},
      {"it's", R"("it's")"},                     // single quote stays
      {"caf\u00e9 \u65e5\u672c \U0001F600", "\"caf\u00e9 \u65e5\u672c \U0001F600\""},  // letters, emoji
      {"a\u200bb", R"("a\u{200b}b")"},           // format character
      {"e\u0301", R"("e\u{301}")"},              // combining mark
      {"\x1b\x7f", R"("\u{1b}\u{7f}")"},         // controls
      {"a\u00a0b\u3000c", R"("a\u{a0}b\u{3000}c")"},  // space separators other than the space
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},  // line and paragraph separators
      {"\ue000\U0010FFFD", R"("\u{e000}\u{10fffd}")"},  // private use
      {"\u0378", R"("\u{378}")"},                // unassigned
      {"\u00ad", R"("\u{ad}")"},                 // soft hyphen (format)
      {"\u0915\u094d", "\"\u0915\\u{94d}\""},    // a virama extends its letter
      {"\u0903", "\"\u0903\""},                  // a spacing mark that does not extend
      // Bytes that are not UTF-8 show as themselves; encoded surrogates by the surrogate rule.
      {"a\xff" "b", R"("a\xffb")"},
      {"\xc3", R"("\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\u{d800}")"},
      {"", R"("")"},
  };
  // The expected text is streamed as well, so a failure names its row.
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.quoted;
}

TEST(CypherDebugText, Tokens) {
  const double inf = std::numeric_limits<double>::infinity();
  // The float rows pin where the notation changes: 0.0001 stays decimal but 1e-5 takes an
  // exponent, and 100.0 stays decimal but 1e16 does not. Whole numbers keep ".0", which separates
  // them from integers. Comparing text also catches the sign of -0.0, which == on doubles would
  // miss. The smallest 64-bit integer is included because its magnitude does not fit the signed
  // type.
  const std::pair<Token, const char*> cases[] = {
      {Token::identifier("n"), R"(Identifier("n"))"},
      {Token::int_lit(42), "IntLit(42)"},
      {Token::int_lit(std::numeric_limits<std::int64_t>::min()), "IntLit(-9223372036854775808)"},
      {Token::float_lit(2.0), "FloatLit(2.0)"},
      {Token::float_lit(0.1), "FloatLit(0.1)"},
      {Token::float_lit(1e16), "FloatLit(1e16)"},
      {Token::float_lit(1e-5), "FloatLit(1e-5)"},
      {Token::float_lit(100.0), "FloatLit(100.0)"},
      {Token::float_lit(0.0001), "FloatLit(0.0001)"},
      {Token::float_lit(1.5e-7), "FloatLit(1.5e-7)"},
      {Token::float_lit(-0.0), "FloatLit(-0.0)"},
      {Token::float_lit(-inf), "FloatLit(-inf)"},
      {Token::float_lit(std::numeric_limits<double>::quiet_NaN()), "FloatLit(NaN)"},
      {Token::parameter("limit"), R"(Parameter("limit"))"},
      {Token::string_lit("a\nb"), R"(StringLit("a\nb"))"},
      {Token::of(TokenKind::RParen), "RParen"},
      {Token::of(TokenKind::Comma), "Comma"},
      {Token::of(TokenKind::Xor), "Xor"},
      {Token::of(TokenKind::BlockCommentOpen), "BlockCommentOpen"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(debug_text(t), want);
  // An optional wraps its content in Some(...), and an empty one prints None without naming the
  // token type.
  EXPECT_EQ(debug_text(std::optional<Token>(Token::of(TokenKind::Comma))), "Some(Comma)");
  EXPECT_EQ(debug_text(std::optional<Token>()), "None");

  // The parser's messages print tokens with the tokenizer's own helper: both texts agree for
  // every kind.
  for (int k = 0; k < kTokenKindCount; ++k) {
    Token t = Token::of(static_cast<TokenKind>(k));
    // Fills every payload field used here, whatever the kind, so a kind that prints text, an
    // integer or a float has a recognisable value to show. The two helpers must also agree on
    // which field a kind prints.
    t.text = "x";
    t.int_value = 7;
    t.float_value = 0.5;
    EXPECT_EQ(debug_text(t), token_debug_text(t)) << k;
  }
}

// The pattern reader's messages ("Expected value, got {}") show these texts to users.
TEST(CypherDebugText, PatternTokens) {
  using K = PatternTokenKind;
  // Builds a token of the given kind and lets the callback fill in its payload, so each table row
  // stays a single expression.
  auto with = [](K kind, auto set) {
    PatternToken t = PatternToken::of(kind);
    set(t);
    return t;
  };
  const std::pair<PatternToken, const char*> cases[] = {
      {PatternToken::of(K::LParen), "LParen"},
      {PatternToken::of(K::DotDot), "DotDot"},
      {PatternToken::of(K::Pipe), "Pipe"},
      {with(K::Identifier, [](PatternToken& t) { t.text = "n"; }), R"(Identifier("n"))"},
      {with(K::StringLit, [](PatternToken& t) { t.text = "say \"hi\""; }),
       R"(StringLit("say \"hi\""))"},
      {with(K::StringLit, [](PatternToken& t) { t.text = "a\nb"; }), R"(StringLit("a\nb"))"},
      {with(K::Parameter, [](PatternToken& t) { t.text = "p"; }), R"(Parameter("p"))"},
      {with(K::IntLit, [](PatternToken& t) { t.int_value = -3; }), "IntLit(-3)"},
      {with(K::FloatLit, [](PatternToken& t) { t.float_value = 1.0; }), "FloatLit(1.0)"},
      {with(K::FloatLit, [](PatternToken& t) { t.float_value = 1e-5; }), "FloatLit(1e-5)"},
      {with(K::BoolLit, [](PatternToken& t) { t.bool_value = true; }), "BoolLit(true)"},
      {with(K::BoolLit, [](PatternToken& t) { t.bool_value = false; }), "BoolLit(false)"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(debug_text(t), want);
  // The multi-line form puts even a single payload on its own line, indented by four spaces and
  // followed by a comma.
  EXPECT_EQ(debug_text(with(K::IntLit, [](PatternToken& t) { t.int_value = 5; }),
                       DebugForm::MultiLine),
            "IntLit(\n    5,\n)");

  // The reader's own helper writes its messages: both texts agree on every kind.
  for (int k = 0; k <= static_cast<int>(K::Parameter); ++k) {
    // As with the query tokens, all payload fields are set so that a kind cannot agree merely by
    // printing an empty default.
    PatternToken t = PatternToken::of(static_cast<K>(k));
    t.text = "x";
    t.int_value = 7;
    t.float_value = 0.5;
    t.bool_value = true;
    EXPECT_EQ(debug_text(t), pattern_token_debug_text(t)) << k;
  }
  // And the tokens of a real pattern.
  std::string seen;
  // The input has spots where splitting matters: "1..2" must give two integers around DotDot and
  // not a float, while "2.5" is one float, and "->" is two tokens, Dash and GreaterThan. Each text
  // is followed by a space, so the expected string ends with one too.
  for (const PatternToken& t : tokenize_pattern_text("(a:P {x: 2.5})-[*1..2]->($b)"))
    seen += debug_text(t) + " ";
  EXPECT_EQ(seen,
            "LParen Identifier(\"a\") Colon Identifier(\"P\") LBrace Identifier(\"x\") Colon "
            "FloatLit(2.5) RBrace RParen Dash LBracket Star IntLit(1) DotDot IntLit(2) RBracket "
            "Dash GreaterThan LParen Parameter(\"b\") RParen ");
}

// ---- expressions and conditions ---------------------------------------------------------------

TEST(CypherDebugText, Expressions) {
  // Positional payloads print in parentheses and named fields in braces. The nested Add shows that
  // grouping survives: (a + b) + c keeps the inner sum on the left. In the QuantifiedList row None
  // is the quantifier itself, whereas in ListSlice it means an absent bound. Map entries print as
  // pairs of key and value.
  const std::pair<Expression, const char*> cases[] = {
      {Expression::PropertyAccess{"n", "name"}, R"(PropertyAccess { variable: "n", property: "name" })"},
      {var("n"), R"(Variable("n"))"},
      {Expression::Star{}, "Star"},
      {Expression::FunctionCall{"count", {Expression::Star{}}, false},
       R"(FunctionCall { name: "count", args: [Star], distinct: false })"},
      {Expression::FunctionCall{"rand", {}, false}, R"(FunctionCall { name: "rand", args: [], distinct: false })"},
      {Expression::Negate{var("x")}, R"(Negate(Variable("x")))"},
      {Expression::Add{Expression{Expression::Add{var("a"), var("b")}}, var("c")},
       R"(Add(Add(Variable("a"), Variable("b")), Variable("c")))"},
      {lit(Value::float64(1.0)), "Literal(Float64(1.0))"},
      {lit(Value::list({Value::int64(1), Value::null()})), "Literal(List([Int64(1), Null]))"},
      {Expression::Parameter{"p"}, R"(Parameter("p"))"},
      {Expression::MapLiteral{{MapEntry{"k", lit(Value::int64(1))}}},
       R"(MapLiteral([("k", Literal(Int64(1)))]))"},
      {Expression::ListSlice{var("l"), std::nullopt, Box<Expression>(lit(Value::int64(2)))},
       R"(ListSlice { expr: Variable("l"), start: None, end: Some(Literal(Int64(2))) })"},
      {Expression::MapProjection{"n", {MapProjectionItem{MapProjectionItem::Property{"a"}},
                                       MapProjectionItem{MapProjectionItem::AllProperties{}},
                                       MapProjectionItem{MapProjectionItem::Alias{"k", var("v")}}}},
       R"(MapProjection { variable: "n", items: [Property("a"), AllProperties, Alias { key: "k", expr: Variable("v") }] })"},
      {Expression::WindowFunction{"rank", {}, {OrderItem{var("x"), false, NullsOrder::Last}}},
       R"(WindowFunction { name: "rank", partition_by: [], order_by: [OrderItem { expression: Variable("x"), ascending: false, nulls: Some(Last) }] })"},
      {Expression::QuantifiedList{ListQuantifier::None, "x", var("l"),
                                  Predicate{Predicate::IsNull{var("x")}}},
       R"(QuantifiedList { quantifier: None, variable: "x", list_expr: Variable("l"), filter: IsNull(Variable("x")) })"},
  };
  // Comparing whole strings also fixes the order of the fields, the spacing and the punctuation.
  for (const auto& [e, want] : cases) EXPECT_EQ(debug_text(e), want);

  // A searched CASE carries a condition, a simple CASE an expression per branch.
  EXPECT_EQ(debug_text(testing::parse_expr("CASE WHEN x IS NULL THEN y END")),
            R"(Case { operand: None, when_clauses: [(Predicate(IsNull(Variable("x"))), Variable("y"))], else_expr: None })");
  EXPECT_EQ(debug_text(testing::parse_expr("CASE a WHEN b THEN 1 ELSE 2 END")),
            R"(Case { operand: Some(Variable("a")), when_clauses: [(Expression(Variable("b")), Literal(Int64(1)))], else_expr: Some(Literal(Int64(2))) })");
}

TEST(CypherDebugText, Predicates) {
  // Passing nullopt gives label_param None, and passing text gives Some, so one helper serves both
  // rows.
  const auto label = [](std::optional<std::string> param) {
    return Predicate{Predicate::LabelCheck{"n", "Person", std::move(param)}};
  };
  // The field behind the comparison operator prints under the name "operator". In InLiteralSet,
  // has_null is true because one of the two values is null. Exists is built from four members but
  // prints three: the last one does not appear in the text.
  const std::pair<Predicate, const char*> cases[] = {
      {Predicate::Not{label(std::nullopt)},
       R"(Not(LabelCheck { variable: "n", label: "Person", label_param: None }))"},
      {label("lbl"), R"(LabelCheck { variable: "n", label: "Person", label_param: Some("lbl") })"},
      {Predicate::Comparison{var("a"), ComparisonOp::RegexMatch, Expression::Parameter{"p"}},
       R"(Comparison { left: Variable("a"), operator: RegexMatch, right: Parameter("p") })"},
      {Predicate::And{Predicate{Predicate::IsNull{var("a")}}, Predicate{Predicate::IsNotNull{var("b")}}},
       R"(And(IsNull(Variable("a")), IsNotNull(Variable("b"))))"},
      {Predicate::In{var("x"), {lit(Value::int64(1))}}, R"(In { expr: Variable("x"), list: [Literal(Int64(1))] })"},
      {Predicate::InLiteralSet{var("x"), MembershipSet({Value::null(), Value::string("a")})},
       R"(InLiteralSet { expr: Variable("x"), values: MembershipSet { values: [Null, String("a")], has_null: true, index: None } })"},
      {Predicate::Exists{{}, {}, std::nullopt, {}}, "Exists { patterns: [], pattern_groups: [], where_clause: None }"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(debug_text(p), want);
}

TEST(CypherDebugText, MembershipStructures) {
  using K = MembershipKey::Kind;
  // A float key holds the bit pattern of the double and prints it as an unsigned number. For 1.0
  // that is 0x3FF0000000000000, or 4607182418800017408; for -0.5 the sign bit is set, so the
  // printed number exceeds the signed 64-bit range. A timestamp key holds days since 1970-01-01
  // and seconds of the day: day 19724 is 2024-01-02, and 11045 seconds are 03:04:05.
  const std::pair<MembershipKey, const char*> keys[] = {
      {{K::Int, -4, 0, 0}, "Int(-4)"},
      {{K::Float, std::bit_cast<std::int64_t>(1.0), 0, 0}, "Float(4607182418800017408)"},
      {{K::Float, std::bit_cast<std::int64_t>(-0.5), 0, 0}, "Float(13826050856027422720)"},
      {{K::Bool, 1, 0, 0}, "Bool(true)"},
      {{K::Timestamp, 19724, 3 * 3600 + 4 * 60 + 5, 0}, "Timestamp(2024-01-02T03:04:05)"},
  };
  for (const auto& [k, want] : keys) EXPECT_EQ(debug_text(k), want);

  // A short list is scanned and carries no index; a long one prints its index.
  EXPECT_EQ(debug_text(MembershipSet({Value::int64(1)})),
            "MembershipSet { values: [Int64(1)], has_null: false, index: None }");
  std::vector<Value> many;
  // Nine values are enough to get an index while the single value above is not. The exact limit is
  // not pinned by this test.
  for (int i = 0; i < 9; ++i) many.push_back(Value::int64(i));
  const std::string text = debug_text(MembershipSet(many));
  // Checks just the opening of the index, so its inner layout may change without touching this
  // expectation.
  EXPECT_NE(text.find("has_null: false, index: Some(MembershipIndex {"), std::string::npos) << text;
  // A second set built from the same values must print the same, so the text may not depend on an
  // unstable iteration order inside the index.
  EXPECT_EQ(text, debug_text(MembershipSet(many)));
}

TEST(CypherDebugText, StatementRecords) {
  // A default query fixes the starting values: no clauses, both flags off, the default output
  // format and no tags.
  EXPECT_EQ(debug_text(CypherQuery{}),
            "CypherQuery { clauses: [], explain: false, profile: false, output_format: Default, "
            "optimizer_tags: [] }");
  CypherQuery q = parse_query("EXPLAIN RETURN 1 AS x FORMAT CSV");
  // The tags are filled in by hand, so the check does not depend on running an optimizer.
  q.optimizer_tags = {"fold_constants"};
  const std::string text = debug_text(q);
  // Looks for the tail instead of the whole text, which leaves the printed RETURN clause out of
  // this check. The closing brace still pins optimizer_tags as the last field.
  EXPECT_NE(text.find("explain: true, profile: false, output_format: Csv, optimizer_tags: [\"fold_constants\"] }"),
            std::string::npos)
      << text;

  // Member order and print order differ: the leading nullopt is return_item, printed last. The
  // final false prints as First, so that flag shows as a named order and not as a boolean.
  EXPECT_EQ(debug_text(FusedSortKey{std::nullopt, var("x"), true, false}),
            R"(FusedSortKey { expression: Variable("x"), ascending: true, nulls: First, return_item: None })");
  EXPECT_EQ(debug_text(PathAssignment{"p", 0, true, false}),
            R"(PathAssignment { variable: "p", pattern_index: 0, is_shortest_path: true, all_shortest: false })");
  // Here the null order is optional and None means that none was given, unlike the sort key above,
  // which has a definite order.
  EXPECT_EQ(debug_text(OrderItem{var("x"), true, std::nullopt}),
            R"(OrderItem { expression: Variable("x"), ascending: true, nulls: None })");
}

TEST(CypherDebugText, MultiLineForm) {
  // A payload opens the parentheses over several lines, with a comma even after the last entry.
  EXPECT_EQ(multi(var("x")), "Variable(\n    \"x\",\n)");
  // An alternative without a payload stays on one line, and so does the empty argument list in the
  // next check.
  EXPECT_EQ(multi(Expression{Expression::Star{}}), "Star");
  EXPECT_EQ(multi(Expression{Expression::FunctionCall{"count", {}, true}}),
            "FunctionCall {\n"
            "    name: \"count\",\n"
            "    args: [],\n"
            "    distinct: true,\n"
            "}");
  // Each level adds four spaces, so the name inside WhereClause, IsNull and Variable stands 12
  // spaces in.
  EXPECT_EQ(multi(WhereClause{Predicate::IsNull{var("x")}}),
            "WhereClause {\n"
            "    predicate: IsNull(\n"
            "        Variable(\n"
            "            \"x\",\n"
            "        ),\n"
            "    ),\n"
            "}");
  // Starts from the shared pattern and fills a list and a map, so one text shows both opened and
  // empty containers. A map key stays on the line where its value begins, and "a" ends up 16
  // spaces deep, below Some, the map and EqualsParam.
  NodePattern n = person_n();
  n.properties = PropertyMatcherMap{{"age", PropertyMatcher::EqualsParam{"a"}}};
  n.extra_labels = {"A"};
  EXPECT_EQ(multi(n),
            "NodePattern {\n"
            "    variable: Some(\n"
            "        \"n\",\n"
            "    ),\n"
            "    node_type: Some(\n"
            "        \"Person\",\n"
            "    ),\n"
            "    extra_labels: [\n"
            "        \"A\",\n"
            "    ],\n"
            "    alt_labels: None,\n"
            "    properties: Some(\n"
            "        {\n"
            "            \"age\": EqualsParam(\n"
            "                \"a\",\n"
            "            ),\n"
            "        },\n"
            "    ),\n"
            "    label_params: [],\n"
            "}");
  // A hop range prints as a bare pair, without a type name or field names.
  EXPECT_EQ(multi(VarLength{1, 3}), "(\n    1,\n    3,\n)");
  // A line feed inside a text stays escaped, so it never breaks a line of the layout.
  EXPECT_EQ(multi(lit(Value::string("a\nb"))), "Literal(\n    String(\n        \"a\\nb\",\n    ),\n)");
}

// ---- clauses and patterns ---------------------------------------------------------------------

TEST(CypherDebugText, ClausesAndPatterns) {
  // Builds the clause once for several checks. The fields left alone must print as None, false or
  // empty lists in the expected text.
  MatchClause m;
  m.patterns.push_back(Pattern{{PatternElement{person_n()}}});
  // The first literal is wrapped in std::string because kPersonN is a pointer, and two character
  // pointers cannot be added with +.
  const std::string match =
      std::string("Match(MatchClause { patterns: [Pattern { elements: [Node(") + kPersonN +
      ")] }], path_assignments: [], limit_hint: None, distinct_node_hint: None, distinct_limit_hint: None, first_match_keys: [], where_clause: "
      "None, node_anchors: [] })";

  // The three fields the expected text depends on are assigned here; the others print their
  // defaults. var_length must stay unset until knows_text has been compared.
  EdgePattern knows;
  knows.connection_type = "KNOWS";
  knows.direction = Direction::Outgoing;
  knows.needs_path_info = false;
  const std::string knows_text =
      "Edge(EdgePattern { variable: None, connection_type: Some(\"KNOWS\"), connection_types: "
      "None, direction: Outgoing, properties: None, var_length: None, var_length_max_written: "
      "false, needs_path_info: false, skip_target_type_check: false, edge_filter: None, "
      "type_params: [] })";

  EXPECT_EQ(debug_text(person_n()), kPersonN);
  EXPECT_EQ(debug_text(Clause{Clause::Match{m}}), match);
  // Converting to PatternElement adds the outer "Edge(...)", just as a node element prints inside
  // "Node(...)".
  EXPECT_EQ(debug_text(PatternElement{knows}), knows_text);
  // A vector prints its clauses in order, and Finish, having no payload, appears as a bare name.
  EXPECT_EQ(debug_text(std::vector<Clause>{Clause::Match{m}, Clause::Finish{}}), "[" + match + ", Finish]");
  EXPECT_EQ(debug_text(Clause{Clause::Where{WhereClause{Predicate::IsNull{var("x")}}}}),
            R"(Where(WhereClause { predicate: IsNull(Variable("x")) }))");
  EXPECT_EQ(debug_text(ReturnItem{var("n"), std::nullopt}), R"(ReturnItem { expression: Variable("n"), alias: None })");
  EXPECT_EQ(debug_text(ReturnItem{var("n"), "m"}), R"(ReturnItem { expression: Variable("n"), alias: Some("m") })");

  // Property maps: present, empty or absent; a hop range as a pair.
  NodePattern n = person_n();
  // Cuts out the properties field alone, from its name up to ", label_params". This relies on
  // label_params being the next field of NodePattern, so reordering the fields means changing this
  // helper.
  auto props_of = [](const NodePattern& p) {
    const std::string t = debug_text(p);
    const auto at = t.find("properties: ");
    return t.substr(at, t.find(", label_params") - at);
  };
  n.properties = PropertyMatcherMap{{"age", PropertyMatcher::EqualsParam{"a"}}};
  EXPECT_EQ(props_of(n), R"(properties: Some({"age": EqualsParam("a")}))");
  // An assigned empty map is still present and prints as Some({}); reset below removes it and
  // gives None.
  n.properties = PropertyMatcherMap{};
  EXPECT_EQ(props_of(n), "properties: Some({})");
  n.properties.reset();
  EXPECT_EQ(props_of(n), "properties: None");
  knows.var_length = VarLength{1, 3};
  // The double parentheses are Some around the pair. The neighbouring field name is included so
  // that the match ends exactly after the range.
  EXPECT_NE(debug_text(knows).find("var_length: Some((1, 3)), var_length_max_written"), std::string::npos);

  // Anchors name the node index in the graph's own form.
  m.node_anchors = {{"a", 5}};
  // Anchors are added after the clause was compared with match, which expects an empty list. The
  // anchor's number prints inside NodeIndex(...).
  EXPECT_NE(debug_text(m).find(R"(node_anchors: [("a", NodeIndex(5))] })"), std::string::npos);

  // Printing is deterministic: a copy prints the same, and so does a second print.
  MatchClause copy = m;
  // Equal text for the copy shows that nothing tied to the object's own address leaks into the
  // output.
  EXPECT_EQ(debug_text(copy), debug_text(m));
  EXPECT_EQ(debug_text(m), debug_text(m));
}

TEST(CypherDebugText, PropertyMatchers) {
  using M = PropertyMatcher;
  // The rows show that each way of comparing keeps its own name: with a value, a variable, another
  // node's property or an expression. In the Range row the two flags differ, so swapping them
  // would be noticed: it stands for 1 <= x < 9.
  const std::pair<M, const char*> cases[] = {
      {M::Equals{Value::int64(3)}, "Equals(Int64(3))"},
      {M::EqualsVar{"v"}, R"(EqualsVar("v"))"},
      {M::EqualsNodeProp{"o", "id"}, R"(EqualsNodeProp { var: "o", prop: "id" })"},
      {M::EqualsExpr{var("x")}, R"(EqualsExpr(Variable("x")))"},
      {M::In{MembershipSet({Value::int64(1)})},
       "In(MembershipSet { values: [Int64(1)], has_null: false, index: None })"},
      {M::LessOrEqual{Value::float64(0.5)}, "LessOrEqual(Float64(0.5))"},
      {M::Range{Value::int64(1), true, Value::int64(9), false},
       "Range { lower: Int64(1), lower_inclusive: true, upper: Int64(9), upper_inclusive: false }"},
      {M::EndsWith{"x"}, R"(EndsWith("x"))"},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(debug_text(m), want);

  // A nested filter prints from the outside in, and the node number again takes the NodeIndex
  // form.
  RelEdgeFilter f{EdgeFilterPredicate::Not{EdgeFilterPredicate{EdgeFilterPredicate::EndNodeIs{4}}},
                  EdgeAnchor::Source};
  EXPECT_EQ(debug_text(f), "RelEdgeFilter { predicate: Not(EndNodeIs(NodeIndex(4))), anchor: Source }");
  // The key prints as its raw number, so the test needs no lookup from keys to type names.
  EXPECT_EQ(debug_text(EdgeFilterPredicate{EdgeFilterPredicate::TypeIn{{InternedKey(42)}}}),
            "TypeIn([InternedKey(42)])");
}

TEST(CypherDebugText, WriteClauses) {
  // The direction is not set here, so the expected Outgoing is the default of the pattern.
  CreateEdgePattern e;
  e.connection_type = "KNOWS";
  // Entries are a list and must print in the order given: "name" comes before "age" although
  // sorting by key would reverse them.
  e.properties = {PropertyEntry{"name", Expression::Parameter{"n"}},
                  PropertyEntry{"age", lit(Value::int64(3))}};
  EXPECT_EQ(debug_text(CreateElement{e}),
            R"(Edge(CreateEdgePattern { variable: None, connection_type: "KNOWS", direction: Outgoing, )"
            R"(properties: [("name", Parameter("n")), ("age", Literal(Int64(3)))], type_param: None }))");
  EXPECT_EQ(debug_text(Clause{Clause::Delete{DeleteClause{true, {var("n")}}}}),
            R"(Delete(DeleteClause { detach: true, expressions: [Variable("n")] }))");
  // An alternative prints under its own name; the enclosing type RemoveItem does not appear.
  EXPECT_EQ(debug_text(RemoveItem{RemoveItem::Property{"n", "a"}}), R"(Property { variable: "n", property: "a" })");
  // An empty list of actions differs from no list at all: on_create prints Some([]) while on_match
  // prints None.
  EXPECT_EQ(debug_text(MergeClause{CreatePattern{}, std::vector<SetItem>{}, std::nullopt}),
            "MergeClause { pattern: CreatePattern { elements: [] }, on_create: Some([]), on_match: None }");

  // The separator prints as its character code, so ';' appears as 59.
  CypherQuery load = parse_query("LOAD CSV WITH HEADERS FROM $path AS row FIELDTERMINATOR ';' RETURN row");
  EXPECT_EQ(debug_text(load.clauses.at(0)),
            R"(LoadCsv(LoadCsvClause { with_headers: true, source: Parameter("path"), variable: "row", field_terminator: Some(59) }))");
  // The dotted procedure name stays one string, and the alias after AS is kept apart from the
  // yielded name.
  CypherQuery call = parse_query("CALL db.labels() YIELD label AS l");
  EXPECT_EQ(debug_text(call.clauses.at(0)),
            R"(Call(CallClause { procedure_name: "db.labels", parameters: [], yield_items: [YieldItem { name: "label", alias: Some("l") }] }))");
}

TEST(CypherDebugText, SchemaAndFusedClauses) {
  // SchemaCommand and ConstraintCommand are wrappers that add no text, so the first row is just
  // "Schema(Constraint(Show))". Absent edge types print None, and the subquery row prints its
  // whole body, including the defaults of an empty query.
  const std::pair<Clause, const char*> cases[] = {
      {Clause::Schema{SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Show{}}}}},
       "Schema(Constraint(Show))"},
      {Clause::Schema{SchemaCommand{SchemaCommand::Constraint{ConstraintCommand{ConstraintCommand::Drop{"c1", true}}}}},
       R"(Schema(Constraint(Drop { name: "c1", if_exists: true })))"},
      {Clause::FusedCountAll{"c"}, R"(FusedCountAll { alias: "c" })"},
      {Clause::FusedCountTypedEdge{"KNOWS", "c", false},
       R"(FusedCountTypedEdge { edge_type: "KNOWS", alias: "c", undirected: false })"},
      {Clause::FusedCountAnchoredEdges{7, CreateDirection::Incoming, std::nullopt, "c"},
       R"(FusedCountAnchoredEdges { anchor_idx: 7, anchor_direction: Incoming, edge_types: None, alias: "c" })"},
      {Clause::FusedCountLabelUnion{{"A", "B"}, "n"}, R"(FusedCountLabelUnion { labels: ["A", "B"], alias: "n" })"},
      {Clause::CallSubquery{SubqueryImport{SubqueryImport::Named{{"a"}}}, CypherQuery{}},
       R"(CallSubquery { import: Named(["a"]), body: CypherQuery { clauses: [], explain: false, profile: false, output_format: Default, optimizer_tags: [] } })"},
  };
  for (const auto& [c, want] : cases) EXPECT_EQ(debug_text(c), want);

  EXPECT_EQ(debug_text(IndexTarget{IndexTarget::Node{std::nullopt, "Person"}}),
            R"(Node { variable: None, label: "Person" })");
  // CreateIndex appears twice: once as the alternative and once as the record inside it. With no
  // index type written the parser leaves it Unspecified, and the variable from the FOR part is
  // kept as Some("p").
  EXPECT_EQ(debug_text(parse_query("CREATE INDEX FOR (p:Person) ON (p.name)").clauses.at(0)),
            R"(Schema(CreateIndex(CreateIndex { name: None, index_type: Unspecified, if_not_exists: false, )"
            R"(target: Node { variable: Some("p"), label: "Person" }, properties: ["name"], has_options: false })))");

  Clause::FusedMatchReturnAggregate agg;
  // The limit prints as an unnamed triple in member order, (1, true, 10), within Some.
  agg.top_k = ItemTopK{1, true, 10};
  const std::string text = debug_text(Clause{agg});
  // Checks the last four fields only, as the clause has others that this test does not set. The
  // closing brace pins chain_walk as the last one.
  EXPECT_NE(text.find("top_k: Some((1, true, 10)), candidate_emit: None, distinct_count: false, "
                      "chain_walk: false }"),
            std::string::npos)
      << text;
  // Reuses the same object, so the flag is the one difference between the two texts.
  agg.chain_walk = true;
  const std::string walked = debug_text(Clause{agg});
  EXPECT_NE(walked.find("distinct_count: false, chain_walk: true }"), std::string::npos) << walked;
}

}  // namespace
}  // namespace tovlex::cypher
