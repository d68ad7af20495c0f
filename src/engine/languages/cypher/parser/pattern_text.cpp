/*
 * Turns the text of one graph pattern into a Pattern in two passes. The tokenizer first decodes
 * the whole text to code points and produces a flat token list; PatternReader then walks that list
 * with a single position that its own methods and the relationship parser share.
 * parse_pattern_text drives the walk, reading a node and then edge and node pairs until no edge
 * can start. Parsing never backtracks: choices are made by looking at the current token or the one
 * after it, and the first mismatch throws.
 */
#include "engine/languages/cypher/parser/pattern_text.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/tokenizer.h"

namespace tovlex::cypher {
namespace {

using K = PatternTokenKind;

// Being [[noreturn]] lets value-returning functions end in a call to it without a return
// statement.
[[noreturn]] void fail(std::string message) { throw ParseFailure(std::move(message)); }

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_word_char(char32_t c) { return is_letter(c) || is_digit(c) || c == '_'; }

// Reads one number starting at s[i] (after the minus sign when `negative`).
PatternToken lex_pattern_number(const std::u32string& s, std::size_t& i, bool negative) {
  // The sign goes into the text before conversion, so the smallest int64 is readable:
  // -9223372036854775808 fits, while its digits alone would overflow and fail.
  std::string text = negative ? "-" : "";
  const std::size_t n = s.size();
  bool point = false;
  // The callers send a leading '.' here only when a digit follows. The added zero turns `.5` into
  // "0.5" and `-.5` into "-0.5".
  if (i < n && s[i] == '.') {
    text += "0.";
    point = true;
    ++i;
  }
  // A '.' joins the number only if it is the first one and no second '.' follows. That keeps hop
  // ranges whole: `1..3` stops after "1", leaving DotDot and 3 as separate tokens, while `1.5` is
  // read as one float.
  while (i < n) {
    if (is_digit(s[i])) {
      text.push_back(static_cast<char>(s[i]));
      ++i;
    } else if (s[i] == '.' && !point && !(i + 1 < n && s[i + 1] == '.')) {
      point = true;
      text.push_back('.');
      ++i;
    } else {
      break;
    }
  }
  PatternToken t;
  if (point) {
    double v = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ptr != text.data() + text.size() ||
        (ec != std::errc() && ec != std::errc::result_out_of_range)) {
      fail(fmt::format("Invalid float: {}", text));
    }
    if (ec == std::errc::result_out_of_range) {
      v = negative ? -std::numeric_limits<double>::infinity()
                   : std::numeric_limits<double>::infinity();
    }
    t.kind = K::FloatLit;
    t.float_value = v;
    return t;
  }
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Integers outside the int64 range are rejected here; they are not turned into floats.
  if (ec != std::errc() || ptr != text.data() + text.size()) {
    fail(fmt::format("Invalid integer: {}", text));
  }
  t.kind = K::IntLit;
  t.int_value = v;
  return t;
}

}  // namespace

// Only the field that belongs to the kind is compared, and punctuation tokens are equal as soon as
// their kinds match. A new kind that carries a value needs its own case, or its value would be
// ignored.
bool operator==(const PatternToken& a, const PatternToken& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case K::Identifier: case K::StringLit: case K::Parameter: return a.text == b.text;
    case K::IntLit: return a.int_value == b.int_value;
    case K::FloatLit: return a.float_value == b.float_value;
    case K::BoolLit: return a.bool_value == b.bool_value;
    default: return true;
  }
}

// Each branch that accepts input moves `i` forward and uses `continue`, which restarts the while
// loop from inside the switch. Working on code points means `i` never lands inside a multi-byte
// character, so strings and backticked names can hold any text; it is re-encoded as UTF-8 on the
// way out.
std::vector<PatternToken> tokenize_pattern_text(std::string_view text) {
  const std::u32string s = decode_utf8(text);
  const std::size_t n = s.size();
  std::vector<PatternToken> out;
  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    switch (c) {
      case ' ': case '\t': case '\r': case '\n': ++i; continue;
      case '(': out.push_back(PatternToken::of(K::LParen)); ++i; continue;
      case ')': out.push_back(PatternToken::of(K::RParen)); ++i; continue;
      case '[': out.push_back(PatternToken::of(K::LBracket)); ++i; continue;
      case ']': out.push_back(PatternToken::of(K::RBracket)); ++i; continue;
      case '{': out.push_back(PatternToken::of(K::LBrace)); ++i; continue;
      case '}': out.push_back(PatternToken::of(K::RBrace)); ++i; continue;
      case ':': out.push_back(PatternToken::of(K::Colon)); ++i; continue;
      case ',': out.push_back(PatternToken::of(K::Comma)); ++i; continue;
      case '>': out.push_back(PatternToken::of(K::GreaterThan)); ++i; continue;
      case '<': out.push_back(PatternToken::of(K::LessThan)); ++i; continue;
      case '*': out.push_back(PatternToken::of(K::Star)); ++i; continue;
      case '|': out.push_back(PatternToken::of(K::Pipe)); ++i; continue;
      case '-': {
        // A minus joins the number only when a digit, or '.' and a digit, follows directly. In
        // `-[` or `-->` it stays a Dash, and `{temp: - 1}` gives Dash and IntLit, which
        // parse_property_map puts together.
        const bool number = (i + 1 < n && is_digit(s[i + 1])) ||
                            (i + 2 < n && s[i + 1] == '.' && is_digit(s[i + 2]));
        ++i;
        if (number) out.push_back(lex_pattern_number(s, i, true));
        else out.push_back(PatternToken::of(K::Dash));
        continue;
      }
      case '.':
        // The two-character `..` must be tested before the fraction and single-dot cases. Thus
        // `*..3` gives Star, DotDot and 3, and `other.id` gives a single Dot between two
        // identifiers.
        if (i + 1 < n && s[i + 1] == '.') {
          out.push_back(PatternToken::of(K::DotDot));
          i += 2;
        } else if (i + 1 < n && is_digit(s[i + 1])) {
          out.push_back(lex_pattern_number(s, i, false));
        } else {
          out.push_back(PatternToken::of(K::Dot));
          ++i;
        }
        continue;
      case '\'': case '"': {
        const char32_t quote = c;
        std::string value;
        ++i;
        while (i < n && s[i] != quote) {
          // Only n, r and t have a special meaning; any other escaped character stands for itself,
          // which covers \' and \\. A backslash as the very last character has nothing to escape
          // and is kept literally.
          if (s[i] == '\\' && i + 1 < n) {
            char32_t e = s[i + 1];
            if (e == 'n') value.push_back('\n');
            else if (e == 'r') value.push_back('\r');
            else if (e == 't') value.push_back('\t');
            else append_utf8(value, e);
            i += 2;
          } else {
            append_utf8(value, s[i]);
            ++i;
          }
        }
        if (i < n) ++i;  // closing quote; the end of the text also ends the string
        PatternToken t = PatternToken::of(K::StringLit);
        t.text = std::move(value);
        out.push_back(std::move(t));
        continue;
      }
      case '`': {
        std::string name;
        ++i;
        while (i < n) {
          if (s[i] == '`') {
            // A doubled backtick is one literal backtick inside the name, and a single one closes
            // it. Reaching the end of the text also closes the name.
            if (i + 1 < n && s[i + 1] == '`') {
              name.push_back('`');
              i += 2;
              continue;
            }
            ++i;
            break;
          }
          append_utf8(name, s[i]);
          ++i;
        }
        if (name.empty()) fail("Empty backtick identifier");
        PatternToken t = PatternToken::of(K::Identifier);
        t.text = std::move(name);
        out.push_back(std::move(t));
        continue;
      }
      case '$': {
        std::size_t j = i + 1;
        while (j < n && is_word_char(s[j])) ++j;
        if (j == i + 1) fail("Expected parameter name after '$'");
        PatternToken t = PatternToken::of(K::Parameter);
        // Narrowing to char loses nothing, because is_word_char admits only ASCII letters, digits
        // and the underscore.
        for (std::size_t k = i + 1; k < j; ++k) t.text.push_back(static_cast<char>(s[k]));
        out.push_back(std::move(t));
        i = j;
        continue;
      }
      default:
        // Leaves only the switch; numbers, bare words and the error for unknown characters are
        // handled below it.
        break;
    }
    if (is_digit(c)) {
      out.push_back(lex_pattern_number(s, i, false));
      continue;
    }
    if (is_letter(c) || c == '_') {
      std::size_t j = i;
      std::string word;
      while (j < n && is_word_char(s[j])) word.push_back(static_cast<char>(s[j++]));
      i = j;
      // Backticked names never reach this test, so `true` in backticks stays an Identifier and can
      // serve as a label.
      if (word == "true" || word == "false") {
        PatternToken t = PatternToken::of(K::BoolLit);
        t.bool_value = word == "true";
        out.push_back(std::move(t));
      } else {
        PatternToken t = PatternToken::of(K::Identifier);
        t.text = std::move(word);
        out.push_back(std::move(t));
      }
      continue;
    }
    std::string ch;
    append_utf8(ch, c);
    fail(fmt::format(
        "Unexpected character '{}' in pattern. Valid pattern syntax: (node)-[:EDGE]->(node). Use "
        "() for nodes, [] for edges, : for types, {{}} for properties.",
        ch));
  }
  return out;
}

std::string_view pattern_token_display_name(PatternTokenKind k) {
  // Indexed by the numeric value of the kind, so the entries must follow the order of
  // PatternTokenKind exactly. The table in pattern_token_debug_text depends on the same order; a
  // new kind needs an entry in both.
  static constexpr std::string_view kNames[] = {
      "(", ")", "[", "]", "{", "}", ":", ",", "-", ">", "<", "*", "..", ".", "|",
      "identifier", "string", "number", "decimal", "boolean", "parameter"};
  return kNames[static_cast<int>(k)];
}

std::string pattern_token_debug_text(const PatternToken& t) {
  static constexpr std::string_view kNames[] = {
      "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Colon",
      "Comma", "Dash", "GreaterThan", "LessThan", "Star", "DotDot", "Dot",
      "Pipe", "Identifier", "StringLit", "IntLit", "FloatLit", "BoolLit", "Parameter"};
  std::string name(kNames[static_cast<int>(t.kind)]);
  switch (t.kind) {
    case K::Identifier: case K::StringLit: case K::Parameter:
      return name + "(" + debug_quote(t.text) + ")";
    case K::IntLit: return name + "(" + std::to_string(t.int_value) + ")";
    case K::FloatLit: return name + "(" + format_float_debug(t.float_value) + ")";
    case K::BoolLit: return name + (t.bool_value ? "(true)" : "(false)");
    default: return name;
  }
}

// The position moves before the token is judged, even past the end of the list; that is harmless
// because peek() tests its bounds. The fetched pointer stays valid, as advancing does not touch
// the token list.
void PatternReader::expect(PatternTokenKind kind) {
  const PatternToken* t = peek();
  advance();
  if (!t) {
    fail(fmt::format(
        "Syntax error: expected '{}', but reached end of pattern. Pattern may be incomplete.",
        pattern_token_display_name(kind)));
  }
  if (t->kind != kind) {
    fail(fmt::format("Syntax error: expected '{}', but found '{}'. Check your pattern syntax.",
                     pattern_token_display_name(kind), pattern_token_display_name(t->kind)));
  }
}

// A parameter keeps its `$` in the first element and appears bare in the second: `$label` gives
// {"$label", "label"}. Callers store the first as the name and record the second in a ParamLabel
// with the position it fills.
std::pair<std::string, std::optional<std::string>> PatternReader::parse_label_or_parameter(
    std::string_view message) {
  const PatternToken* t = peek();
  advance();
  if (t && t->kind == K::Identifier) return {t->text, std::nullopt};
  if (t && t->kind == K::Parameter) return {"$" + t->text, t->text};
  fail(std::string(message));
}

// Accepts an optional variable, an optional label part and an optional property map, in that
// order. `()`, `(n)`, `(:Person)` and `(n:Person {name: 'Ann'})` are all complete nodes.
NodePattern PatternReader::parse_node_pattern() {
  NodePattern node;
  expect(K::LParen);
  auto read_type = [&] {
    auto [label, param] = parse_label_or_parameter(
        "Expected node type name after ':'. Example: (:Person), (n:Person) or (n:$label)");
    node.node_type = label;
    // Slot 0 is the first label, held in node_type; later labels count on from 1.
    if (param) node.label_params.push_back(ParamLabel{0, *param});
  };
  if (check(K::Colon)) {
    advance();
    read_type();
  } else if (check(K::Identifier)) {
    node.variable = peek()->text;
    advance();
    if (check(K::Colon)) {
      advance();
      read_type();
    }
  }
  bool done = false;
  if (check(K::Pipe)) {
    // Without this check `(n|B)` would go on to dereference an empty node_type.
    if (!node.node_type) fail("Label alternation needs a first label: (n:A|B)");
    // The alternatives include the first label, which also stays in node_type. Repeats are
    // dropped, so (n:A|B|A) keeps A and B.
    std::vector<std::string> alts{*node.node_type};
    while (check(K::Pipe)) {
      advance();
      auto [label, param] = parse_label_or_parameter(
          "Expected node label name after '|'. Example: (n:Law|Regulation)");
      if (std::find(alts.begin(), alts.end(), label) == alts.end()) alts.push_back(label);
      if (param) node.label_params.push_back(ParamLabel{alts.size() - 1, *param});
    }
    node.alt_labels = std::move(alts);
    if (at_end()) done = true;
  }
  // Each pass takes one more ':' label, and a property map ends the loop because nothing but ')'
  // may follow it. Any other token also ends it and is left for the final expect() to report.
  while (!done) {
    if (check(K::Colon)) {
      if (node.alt_labels) {
        fail("Cannot mix label alternation '|' with a ':' label chain in one node pattern — "
             "write (n:A|B) or (n:A:B), or split the predicate into WHERE");
      }
      advance();
      auto [label, param] = parse_label_or_parameter(
          "Expected node label name after ':'. Example: (n:Person:Manager)");
      node.extra_labels.push_back(label);
      // The size is taken after the push, which allows for node_type in slot 0: in (n:A:$b) the
      // list then holds one entry, so `b` is recorded at position 1.
      if (param) node.label_params.push_back(ParamLabel{node.extra_labels.size(), *param});
      if (at_end()) done = true;
    } else if (check(K::LBrace)) {
      node.properties = parse_property_map();
      done = true;
    } else {
      done = true;
    }
  }
  expect(K::RParen);
  return node;
}

// Reads from '{' through the matching '}' and returns an empty map for `{}`. Nodes and
// relationships share it. Running out of tokens leaves the loop and fails at the bottom.
PropertyMatcherMap PatternReader::parse_property_map() {
  static constexpr std::string_view kCloseMessage =
      "Expected property key or '}' to close properties block. Example: {name: 'Alice'}";
  static constexpr std::string_view kMinusMessage =
      "Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), got ";
  expect(K::LBrace);
  PropertyMatcherMap map;
  while (!at_end()) {
    const PatternToken& t = *peek();
    if (t.kind == K::RBrace) {
      advance();
      return map;
    }
    if (t.kind != K::Identifier) fail(std::string(kCloseMessage));
    std::string key = t.text;
    advance();
    expect(K::Colon);
    const PatternToken* v = peek();
    if (!v) fail("Expected value, got end of input");
    std::optional<PropertyMatcher> matcher;
    switch (v->kind) {
      case K::Identifier:
        // One token of lookahead separates a property of another variable, `{id: other.id}`, from
        // a plain variable, `{id: other}`.
        if (check(K::Dot, 1)) {
          std::string var = v->text;
          advance();
          advance();
          const PatternToken* p = peek();
          if (!p || p->kind != K::Identifier) {
            fail("Expected a property name after '.' in inline map value (e.g. {id: other.id})");
          }
          matcher = PropertyMatcher::EqualsNodeProp{std::move(var), p->text};
          advance();
        } else {
          matcher = PropertyMatcher::EqualsVar{v->text};
          advance();
        }
        break;
      case K::Parameter:
        matcher = PropertyMatcher::EqualsParam{v->text};
        advance();
        break;
      case K::StringLit:
        matcher = PropertyMatcher::Equals{Value::string(v->text)};
        advance();
        break;
      case K::IntLit:
        matcher = PropertyMatcher::Equals{Value::int64(v->int_value)};
        advance();
        break;
      case K::FloatLit:
        matcher = PropertyMatcher::Equals{Value::float64(v->float_value)};
        advance();
        break;
      case K::BoolLit:
        matcher = PropertyMatcher::Equals{Value::boolean(v->bool_value)};
        advance();
        break;
      // Reached only when the minus was not directly followed by a number, as in `- 1`, since the
      // tokenizer already folds `-1` into the literal.
      case K::Dash: {
        advance();
        const PatternToken* num = peek();
        if (!num) {
          fail("Expected a numeric literal after '-' in an inline map value (e.g. {temp: -1}), "
               "got end of input");
        }
        // Only a literal without its own sign may follow, so `- -1` is rejected. Requiring a
        // non-negative value also keeps the negation from overflowing; signbit makes the float
        // case refuse -0.0 too.
        if (num->kind == K::IntLit && num->int_value >= 0) {
          matcher = PropertyMatcher::Equals{Value::int64(-num->int_value)};
        } else if (num->kind == K::FloatLit && !std::signbit(num->float_value)) {
          matcher = PropertyMatcher::Equals{Value::float64(-num->float_value)};
        } else {
          fail(std::string(kMinusMessage) + pattern_token_debug_text(*num));
        }
        advance();
        break;
      }
      default:
        fail(fmt::format("Expected value, got {}", pattern_token_debug_text(*v)));
    }
    // A repeated key overwrites the earlier entry, so {a: 1, a: 2} keeps 2.
    map.insert_or_assign(std::move(key), std::move(*matcher));
    // The comma is optional and may also stand before the closing brace: {a: 1 b: 2} and {a: 1,}
    // both parse.
    if (check(K::Comma)) advance();
  }
  fail(std::string(kCloseMessage));
}

namespace {

// Signs can reach this point because the tokenizer reads `-2` as one IntLit, as in `*1..-2`. Once
// negatives are refused, the conversion to unsigned keeps the value.
std::uint64_t hop_count(const PatternToken& t) {
  if (t.int_value < 0) {
    fail(fmt::format(
        "Invalid hop count {} in variable-length path: hop counts must not be negative. "
        "Examples: *2, *1..3, *..5, *1..",
        t.int_value));
  }
  return static_cast<std::uint64_t>(t.int_value);
}

// Reads one edge between two nodes, with or without brackets. An opening '<' is only remembered in
// `left`; the direction is settled at the closing end, where a '>' may turn out to contradict it.
EdgePattern parse_relationship(PatternReader& r) {
  EdgePattern edge;
  bool left = false;
  if (r.check(K::LessThan)) {
    left = true;
    r.advance();
  }
  r.expect(K::Dash);
  // A second dash means the short form: `-->` is Outgoing, `<--` is Incoming and `--` is Both. No
  // variable, type or hop count is possible here, so the edge is returned at once.
  if (r.check(K::Dash)) {
    if (r.check(K::GreaterThan, 1)) {
      r.advance();
      r.advance();
      if (left) {
        fail("Invalid edge pattern: cannot have both '<' and '>' arrows. Use --> for outgoing, "
             "<-- for incoming, or -- for both directions.");
      }
      edge.direction = Direction::Outgoing;
    } else {
      r.advance();
      edge.direction = left ? Direction::Incoming : Direction::Both;
    }
    return edge;
  }
  r.expect(K::LBracket);
  if (r.check(K::Identifier)) {
    edge.variable = r.peek()->text;
    r.advance();
  }
  if (r.check(K::Colon)) {
    r.advance();
    auto [first, param] = r.parse_label_or_parameter(
        "Expected connection/edge type after ':'. Example: -[:KNOWS]->, -[e:WORKS_AT]-> or "
        "-[:$type]->");
    edge.connection_type = first;
    if (param) edge.type_params.push_back(ParamLabel{0, *param});
    std::vector<std::string> all{first};
    bool piped = false;
    while (r.check(K::Pipe)) {
      piped = true;
      r.advance();
      auto [name, p] = r.parse_label_or_parameter(
          "Expected connection/edge type after '|'. Example: -[:KNOWS|LIKES]->");
      all.push_back(name);
      // Types are kept in written order with repeats, so the last index is the one just added: in
      // [:KNOWS|$t] the parameter `t` gets position 1.
      if (p) edge.type_params.push_back(ParamLabel{all.size() - 1, *p});
    }
    // The full list is set only when a '|' was written; a single type is found in connection_type
    // alone.
    if (piped) edge.connection_types = std::move(all);
  }
  if (r.check(K::Star)) {
    r.advance();
    if (r.check(K::IntLit)) {
      const std::uint64_t lo = hop_count(*r.peek());
      r.advance();
      if (r.check(K::DotDot)) {
        r.advance();
        if (r.check(K::IntLit)) {
          const std::uint64_t hi = hop_count(*r.peek());
          r.advance();
          // Equal bounds are allowed, so `*2..2` means exactly two hops, while `*3..1` fails with
          // a message that suggests `*1..3`.
          if (hi < lo) {
            fail(fmt::format(
                "Invalid variable-length range *{}..{}: minimum hop count ({}) exceeds maximum "
                "({}). Use *{}..{} instead.",
                lo, hi, lo, hi, hi, lo));
          }
          edge.var_length = VarLength{lo, hi};
          edge.var_length_max_written = true;
        } else {
          // An open upper end gets a default of 10, raised to the minimum if that is larger:
          // `*3..` becomes 3 to 10 and `*12..` becomes 12 to 12. Since the query did not state
          // this maximum, var_length_max_written is left alone.
          edge.var_length = VarLength{lo, std::max<std::uint64_t>(lo, 10)};
        }
      } else {
        // A lone number is both minimum and maximum and counts as a written maximum: `*2` becomes
        // 2 to 2.
        edge.var_length = VarLength{lo, lo};
        edge.var_length_max_written = true;
      }
    } else if (r.check(K::DotDot)) {
      r.advance();
      if (!r.check(K::IntLit)) {
        fail("Expected max hop count after '*..'. Example: *..3 means up to 3 hops");
      }
      const std::uint64_t hi = hop_count(*r.peek());
      r.advance();
      edge.var_length = VarLength{1, hi};
      edge.var_length_max_written = true;
    } else {
      // A bare `*` means 1 to 10 hops, again without marking the maximum as written.
      edge.var_length = VarLength{1, 10};
    }
  }
  // Properties come after the hop range, as in [r:KNOWS*1..3 {since: 2020}]; a map placed before
  // the star makes the ']' check fail.
  if (r.check(K::LBrace)) edge.properties = r.parse_property_map();
  r.expect(K::RBracket);
  r.expect(K::Dash);
  if (r.check(K::GreaterThan)) {
    r.advance();
    if (left) {
      fail("Invalid edge pattern: cannot have both '<' and '>' arrows. Use -[]-> for outgoing, "
           "<-[]- for incoming, or -[]- for both directions.");
    }
    edge.direction = Direction::Outgoing;
  } else {
    edge.direction = left ? Direction::Incoming : Direction::Both;
  }
  return edge;
}

}  // namespace

// Elements alternate between node and edge and both start and end with a node, so two edges give
// five elements. Empty text fails in the first node pattern, which needs '('.
Pattern parse_pattern_text(std::string_view text) {
  PatternReader r(tokenize_pattern_text(text));
  Pattern p;
  p.elements.push_back(PatternElement{r.parse_node_pattern()});
  // A relationship can begin only with '-' or '<'. Once one is read a node must follow, so
  // `(a)-->` fails instead of returning a dangling edge.
  while (r.check(K::Dash) || r.check(K::LessThan)) {
    p.elements.push_back(PatternElement{parse_relationship(r)});
    p.elements.push_back(PatternElement{r.parse_node_pattern()});
  }
  // Leftover tokens are an error, so a second pattern after a comma, as in `(a), (b)`, is refused
  // here and not silently dropped.
  if (!r.at_end()) {
    fail(fmt::format("unexpected trailing input after pattern: {} (in {})",
                     pattern_token_debug_text(*r.peek()), text));
  }
  return p;
}

}  // namespace tovlex::cypher
