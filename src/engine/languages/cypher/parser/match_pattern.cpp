// MATCH and EXISTS pattern bodies.
//
// Patterns are not built from tokens here: the tokens of each pattern are written back as
// pattern text and read by the pattern text parser, the one reader of pattern syntax. Map
// values the text form cannot carry (calls, arithmetic, lists, maps, null) are parsed as
// expressions, kept on the parser and written as numbered placeholder parameters, which are
// put back once the text is parsed.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/languages/cypher/parser/parser.h"
#include "engine/languages/cypher/parser/pattern_text.h"

namespace tovlex::cypher {
namespace {

// Keyword tokens written into pattern text as a quoted name.
bool is_pattern_name_keyword(TokenKind k) {
  // A word listed both here and in ends_pattern, such as UNION, ends a MATCH pattern at depth 0
  // but is a name inside parentheses or brackets. Words in neither this list nor a case of
  // build_pattern_text are refused there.
  switch (k) {
    case TokenKind::Order: case TokenKind::By: case TokenKind::As: case TokenKind::Not:
    case TokenKind::In: case TokenKind::Is: case TokenKind::Union: case TokenKind::Intersect:
    case TokenKind::Except: case TokenKind::All: case TokenKind::Distinct:
    case TokenKind::Create: case TokenKind::Set: case TokenKind::Delete:
    case TokenKind::Detach: case TokenKind::Merge: case TokenKind::Remove:
    case TokenKind::Foreach: case TokenKind::On: case TokenKind::Asc: case TokenKind::Desc:
    case TokenKind::StartsWith: case TokenKind::EndsWith: case TokenKind::Contains:
    case TokenKind::Explain: case TokenKind::Profile: case TokenKind::Call:
    case TokenKind::Yield: case TokenKind::Over: case TokenKind::Partition:
    case TokenKind::Having: case TokenKind::Xor:
      return true;
    default:
      return false;
  }
}

bool is_name_token(TokenKind k) {
  // Used for lookahead only. Parameter counts as a name because a label may be given as one, as in
  // (n:$label).
  return k == TokenKind::Identifier || k == TokenKind::Parameter || k == TokenKind::Null ||
         k == TokenKind::True || k == TokenKind::False || is_pattern_name_keyword(k);
}

// Clause heads and connectives that end a pattern at parenthesis and bracket depth 0.
bool ends_pattern(const Parser& p) {
  // The cursor must be on a token, since the result of peek is used unchecked; build_pattern_text
  // calls this only from its loop over existing tokens. A closing parenthesis counts as an end
  // because at depth 0 it belongs to something around the pattern, such as shortestPath( ).
  const Token* t = p.peek();
  switch (t->kind) {
    case TokenKind::Match: case TokenKind::Where: case TokenKind::Return: case TokenKind::With:
    case TokenKind::Limit: case TokenKind::Skip: case TokenKind::Unwind: case TokenKind::Union:
    case TokenKind::Intersect: case TokenKind::Except: case TokenKind::Create:
    case TokenKind::Set: case TokenKind::Delete: case TokenKind::Detach: case TokenKind::Merge:
    case TokenKind::Remove: case TokenKind::Foreach: case TokenKind::On: case TokenKind::Call:
    case TokenKind::Yield: case TokenKind::Having: case TokenKind::Comma: case TokenKind::As:
    case TokenKind::And: case TokenKind::Or: case TokenKind::Xor: case TokenKind::Then:
    case TokenKind::Else: case TokenKind::End: case TokenKind::Pipe: case TokenKind::RParen:
    case TokenKind::RBrace:
    case TokenKind::Semicolon:  // a semicolon ends the statement
      return true;
    // OPTIONAL and ORDER end the pattern only together with the word that makes them a clause
    // head. An ORDER without BY goes on to be written as a quoted name.
    case TokenKind::Optional: return p.check(TokenKind::Match, 1);
    case TokenKind::Order: return p.check(TokenKind::By, 1);
    case TokenKind::Identifier: return p.is_load_csv() || p.is_contextual_clause_word();
    default: return false;
  }
}

// Escapes backslashes and quotes so that the value can't end its own literal early: it's becomes
// 'it\'s'.
std::string string_piece(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

// A float in pattern text keeps a decimal point, so that it reads back as a float (1.0 stays
// 1.0 rather than turning into the integer 1).
std::string float_piece(double v) {
  std::string s = format_float_shortest(v);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Builds the text of one pattern. `exists_mode` selects the EXISTS rules: the pattern ends only
// at the terminator, a comma, WHERE or MATCH, and pieces are separated by spaces.
std::string build_pattern_text(Parser& p, bool exists_mode, TokenKind terminator) {
  // The cursor stops on the token that ended the pattern, or at the end of input. The text is
  // empty when the first token already ends it, and the callers decide what that means.
  std::vector<std::string> pieces;
  int parens = 0;
  int brackets = 0;
  int braces = 0;
  std::optional<TokenKind> previous;
  while (const Token* t = p.peek()) {
    // Ends are looked for only outside parentheses and brackets, so the comma in (a), (b) splits
    // two patterns while the one in (a {x: 1, y: 2}) stays in the text.
    if (parens == 0 && brackets == 0) {
      if (exists_mode) {
        if (t->kind == terminator || t->kind == TokenKind::Comma ||
            t->kind == TokenKind::Where || t->kind == TokenKind::Match) {
          break;
        }
      } else if (ends_pattern(p)) {
        break;
      }
    } else if (parens == 0 && brackets > 0 && t->kind == TokenKind::RParen) {
      // With only a bracket open, a closing parenthesis can't belong to the pattern, so the text
      // stops here with the bracket unclosed.
      break;
    }
    // True where a word must be a name: after a colon or pipe outside braces, as in (n:Null), or
    // before a colon inside them, as in {true: 1}. It has to be worked out before previous is
    // overwritten with the current token.
    const bool name_position =
        (braces == 0 && previous &&
         (*previous == TokenKind::Colon || *previous == TokenKind::Pipe)) ||
        (braces > 0 && p.check(TokenKind::Colon, 1));
    const std::size_t index = p.pos;
    previous = t->kind;
    switch (t->kind) {
      case TokenKind::LParen: pieces.emplace_back("("); ++parens; break;
      case TokenKind::RParen: pieces.emplace_back(")"); --parens; break;
      case TokenKind::LBracket: pieces.emplace_back("["); ++brackets; break;
      case TokenKind::RBracket: pieces.emplace_back("]"); --brackets; break;
      case TokenKind::LBrace: pieces.emplace_back("{"); ++braces; break;
      case TokenKind::RBrace: pieces.emplace_back("}"); --braces; break;
      case TokenKind::Colon:
        pieces.emplace_back(":");
        // Inside braces a colon is followed by a value. record_inline_expression either writes a
        // placeholder and moves past the value, or leaves the cursor on it for the next rounds of
        // this loop. The cursor is already placed, so continue skips the advance at the bottom.
        if (braces > 0) {
          p.advance();
          p.record_inline_expression(pieces);
          continue;
        }
        break;
      case TokenKind::Comma: pieces.emplace_back(","); break;
      case TokenKind::Dot: pieces.emplace_back("."); break;
      case TokenKind::Dash: pieces.emplace_back("-"); break;
      case TokenKind::GreaterThan: pieces.emplace_back(">"); break;
      case TokenKind::LessThan: pieces.emplace_back("<"); break;
      case TokenKind::Star: pieces.emplace_back("*"); break;
      case TokenKind::DotDot: pieces.emplace_back(".."); break;
      case TokenKind::Pipe: pieces.emplace_back("|"); break;
      case TokenKind::Parameter:
        // The placeholder names of inline expressions are reserved: a user parameter spelled
        // like one would silently be replaced by another expression of the query.
        if (t->text.rfind(kInlineExprPrefix, 0) == 0) {
          p.fail(fmt::format("Parameter names starting with '{}' are reserved: ${}",
                             kInlineExprPrefix, t->text));
        }
        pieces.push_back("$" + t->text);
        break;
      case TokenKind::Identifier: pieces.push_back(quote_identifier_for_pattern(t->text)); break;
      case TokenKind::StringLit: pieces.push_back(string_piece(t->text)); break;
      case TokenKind::IntLit: pieces.push_back(std::to_string(t->int_value)); break;
      case TokenKind::FloatLit: pieces.push_back(float_piece(t->float_value)); break;
      case TokenKind::True: case TokenKind::False:
        // As a name the word keeps its source spelling, so the label in (n:True) stays True; as a
        // value it is written in lower case.
        if (name_position) {
          pieces.push_back(backtick_quote(
              p.keyword_text(index, t->kind == TokenKind::True ? "TRUE" : "FALSE")));
        } else {
          pieces.emplace_back(t->kind == TokenKind::True ? "true" : "false");
        }
        break;
      case TokenKind::Null:
        if (name_position) {
          pieces.push_back(backtick_quote(p.keyword_text(index, "NULL")));
          break;
        }
        // A null given as a map value has already become a placeholder, so a null that gets here
        // is neither a name nor a value and is refused below.
        [[fallthrough]];
      default:
        if (is_pattern_name_keyword(t->kind)) {
          pieces.push_back(backtick_quote(p.keyword_text(index, ascii_upper(*reserved_word_text(t->kind)))));
          break;
        }
        // fmt checks format strings at compile time, so one chosen at run time has to be wrapped
        // in fmt::runtime.
        p.fail(fmt::format(fmt::runtime(exists_mode ? "Unexpected token in EXISTS pattern: {}"
                                       : "Unexpected token in MATCH pattern: {}"),
                           p.token_text_with_keyword_hint(*t)));
    }
    p.advance();
  }
  std::string text;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (exists_mode && i > 0) text.push_back(' ');
    text += pieces[i];
  }
  return text;
}

// Undoes the work of record_inline_expression: a matcher on the placeholder numbered 0 becomes
// EqualsExpr with a copy of recorded[0]. The list itself is unchanged, so the numbers stay valid
// for later patterns.
void restore_inline_expressions(PropertyMatcherMap& map, const std::vector<Expression>& recorded) {
  for (auto& [key, matcher] : map) {
    const auto* param = matcher.as<PropertyMatcher::EqualsParam>();
    if (!param || param->name.size() <= kInlineExprPrefix.size() ||
        param->name.rfind(kInlineExprPrefix, 0) != 0) {
      continue;
    }
    std::string_view rest = std::string_view(param->name).substr(kInlineExprPrefix.size());
    // from_chars accepts no leading plus sign, so one is dropped first.
    if (!rest.empty() && rest[0] == '+') rest.remove_prefix(1);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    // The whole rest must be a number that fits 64 bits. from_chars stops at the first other
    // character, so for 12ab ptr falls short of the end and the matcher stays an ordinary
    // parameter.
    if (rest.empty() || ec != std::errc() || ptr != rest.data() + rest.size()) continue;
    if (n >= recorded.size()) {
      throw ParseFailure(fmt::format("internal error: inline map expression {} was not recorded", n));
    }
    matcher = PropertyMatcher::EqualsExpr{recorded[n]};
  }
}

}  // namespace

Clause Parser::parse_match_clause(bool optional) {
  expect_token(TokenKind::Match);
  MatchClause m;
  // An identifier followed by = names a path, as in p = (a)-->(b). Both tokens are checked before
  // either is consumed, because a pattern without a path variable goes to the other branch.
  if (check(TokenKind::Identifier) && check(TokenKind::Equals, 1)) {
    std::string variable = expect_identifier();
    expect_token(TokenKind::Equals);
    std::optional<std::string_view> wrapper;
    if (check_word("allShortestPaths") && check(TokenKind::LParen, 1)) wrapper = "allShortestPaths";
    else if (check_word("shortestPath") && check(TokenKind::LParen, 1)) wrapper = "shortestPath";
    if (wrapper) {
      advance();
      expect_token(TokenKind::LParen);
      // The list stops at the closing parenthesis of the wrapper, which ends_pattern treats as an
      // end at depth 0. patterns[0] exists below because parse_pattern_list returns at least one
      // pattern or fails.
      m.patterns = parse_pattern_list();
      expect_token(TokenKind::RParen);
      if (auto message = check_shortest_path_pattern(m.patterns[0].elements, *wrapper)) {
        fail(*message);
      }
    } else {
      m.patterns = parse_pattern_list();
    }
    // The 0 is the index of the pattern the variable names: in p = (a)-->(b), (c) the path is the
    // first pattern only.
    m.path_assignments.push_back(PathAssignment{std::move(variable), 0, wrapper.has_value(),
                                                wrapper == std::optional<std::string_view>("allShortestPaths")});
  } else {
    m.patterns = parse_pattern_list();
  }
  // In Cypher the WHERE of an OPTIONAL MATCH takes part in the match and decides whether the row
  // gets nulls, so it is stored in the clause. After a plain MATCH the WHERE is left unread.
  if (optional && check(TokenKind::Where)) {
    advance();
    m.where_clause = WhereClause{predicate_from_expression()};
  }
  if (optional) return Clause::OptionalMatch{std::move(m)};
  return Clause::Match{std::move(m)};
}

std::vector<Pattern> Parser::parse_pattern_list() {
  std::vector<Pattern> patterns;
  for (;;) {
    std::string text = match_pattern_text();
    // Also reached after a trailing comma, since the loop expects another pattern there.
    if (text.empty()) fail("Expected a pattern in MATCH clause");
    try {
      patterns.push_back(parse_pattern_with_inline_expressions(text));
    } catch (const ParseFailure& f) {
      // The tokens of the pattern are already consumed, so the error is placed at the token after
      // it, not inside it.
      fail(fmt::format("Pattern parse error: {}", f.message()));
    }
    if (!check(TokenKind::Comma)) return patterns;
    advance();
  }
}

std::string Parser::match_pattern_text() {
  // The terminator has no effect in this mode, where ends_pattern decides.
  return build_pattern_text(*this, false, TokenKind::RParen);
}

// Called with the cursor on a map value. The value is parsed in any case, since only that shows
// where it ends and whether it is simple: 1 is, but 1 + 2 and -5 (a Negate) are not.
void Parser::record_inline_expression(std::vector<std::string>& pieces) {
  const std::size_t start = pos;
  Expression e = parse_full_expression();
  bool simple = e.is<Expression::PropertyAccess>() || e.is<Expression::Variable>() ||
                e.is<Expression::Parameter>();
  if (const auto* lit = e.as<Expression::Literal>()) {
    // A null literal is none of these types, so it becomes a placeholder.
    const Value& v = lit->value;
    // Non-finite floats have no text form the pattern reader takes back as a number.
    simple = v.is_int64() || v.is_string() || v.is_boolean() ||
             (v.is_float64() && std::isfinite(v.as_float64()));
  }
  if (simple) {
    // Goes back to the start of the value, so that build_pattern_text writes its tokens as
    // ordinary pieces.
    pos = start;
    return;
  }
  // The number is the index the expression gets in the push below, so the two lines must stay in
  // this order. The size is read after parsing, because an expression with a pattern of its own
  // may have recorded entries first.
  pieces.push_back(fmt::format("${}{}", kInlineExprPrefix, inline_expressions.size()));
  inline_expressions.push_back(std::move(e));
}

Pattern Parser::parse_pattern_with_inline_expressions(const std::string& text) {
  Pattern pattern = parse_pattern_text(text);
  for (auto& element : pattern.elements) {
    if (auto* n = element.node(); n && n->properties) {
      restore_inline_expressions(*n->properties, inline_expressions);
    } else if (auto* e = element.edge()) {
      // Every matched pattern of the statement passes through here, subqueries included, so
      // the numbers never repeat within it.
      e->serial.value = ++relationship_serial;
      if (e->properties) restore_inline_expressions(*e->properties, inline_expressions);
    }
  }
  return pattern;
}

// The two lists run in parallel: groups[i] tells which MATCH patterns[i] came from. MATCH
// (a)-->(b), (b)-->(c) MATCH (d) gives groups 0, 0, 1.
std::pair<std::vector<Pattern>, std::vector<std::uint64_t>> Parser::parse_exists_patterns(
    TokenKind terminator) {
  std::vector<Pattern> patterns;
  std::vector<std::uint64_t> groups;
  std::uint64_t group = 0;
  for (;;) {
    if (check(TokenKind::Match)) advance();
    std::string text = build_pattern_text(*this, true, terminator);
    // Empty text is an error only before the first pattern; later it just ends the list.
    if (text.empty()) {
      if (patterns.empty()) fail("Expected a pattern inside EXISTS { }");
      break;
    }
    try {
      patterns.push_back(parse_pattern_with_inline_expressions(text));
    } catch (const ParseFailure& f) {
      fail(fmt::format("Pattern parse error in EXISTS: {}", f.message()));
    }
    groups.push_back(group);
    if (at_end()) break;
    if (check(TokenKind::Comma)) {
      advance();
      continue;
    }
    if (check(TokenKind::Match)) {
      // MATCH is not consumed here, as the top of the loop skips it. The first MATCH is skipped
      // there as well, without raising the group, so numbering starts at 0.
      ++group;
      continue;
    }
    break;
  }
  return {std::move(patterns), std::move(groups)};
}

// Expects the cursor on an opening parenthesis and doesn't move it. The answer decides between a
// pattern predicate and a grouped expression; running out of tokens gives false.
bool Parser::is_pattern_ahead() const noexcept {
  auto kind = [&](std::size_t k) -> std::optional<TokenKind> {
    const Token* t = peek(k);
    return t ? std::optional<TokenKind>(t->kind) : std::nullopt;
  };
  // True for <-, -[, -- and -> at offset k. A dash before anything else is taken as a minus, so
  // (a) - (b) stays a subtraction.
  auto arrow_after = [&](std::size_t k) {
    auto a = kind(k);
    auto b = kind(k + 1);
    if (!a || !b) return false;
    if (*a == TokenKind::LessThan && *b == TokenKind::Dash) return true;
    return *a == TokenKind::Dash &&
           (*b == TokenKind::LBracket || *b == TokenKind::Dash || *b == TokenKind::GreaterThan);
  };
  auto t1 = kind(1);
  if (!t1) return false;
  if (*t1 == TokenKind::Colon) return true;
  if (*t1 == TokenKind::RParen) return arrow_after(2);
  if (*t1 != TokenKind::Identifier) return false;
  auto t2 = kind(2);
  if (!t2) return false;
  if (*t2 == TokenKind::LBrace) {
    // (COUNT { ... } > 0) opens an expression with a COUNT subquery; it is read as a node
    // pattern only when the braces hold a property map, as in (count {id: 1})-->(m).
    if (!check_word("count", 1)) return true;
    auto t3 = kind(3);
    return t3 && (*t3 == TokenKind::RBrace || (is_name_token(*t3) && check(TokenKind::Colon, 4)));
  }
  // (n) alone may be a variable in parentheses, so an arrow must follow: (a)-->(b) is a pattern,
  // (a) + 1 is not.
  if (*t2 == TokenKind::RParen) return arrow_after(3);
  if (*t2 != TokenKind::Colon) return false;
  // Walks pairs of separator and name from the first colon. In (n:A|B {x: 1}) the pairs start at
  // offsets 2 and 4, and the brace at 6 makes it a pattern. In (n:A OR n:B) offset 4 holds OR, so
  // it is read as an expression with label checks.
  std::size_t k = 2;
  for (;;) {
    auto tk = kind(k);
    if (!tk) return false;
    if (*tk != TokenKind::Colon && *tk != TokenKind::Pipe) {
      return *tk == TokenKind::LBrace || *tk == TokenKind::RParen;
    }
    auto next = kind(k + 1);
    if (!next || !is_name_token(*next)) return false;
    k += 2;
  }
}

}  // namespace tovlex::cypher
