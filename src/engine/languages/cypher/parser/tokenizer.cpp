/*
 * Splits query text into tokens, and turns tokens back into text for error messages. tokenize
 * chooses between reading ASCII bytes directly and decoding to code points, and both feed the same
 * scanning template. That scan records a character position per token and, for keywords, the
 * spelling as written, because a keyword token itself carries just its kind. The name tables are
 * indexed by TokenKind, so they must change together with the enum. Bad input throws a Cypher
 * syntax error, and no partial token list is returned.
 */
#include "engine/languages/cypher/parser/tokenizer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/datatypes/format.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

// Indexed by TokenKind, so the order is that of the enum. It serves output; recognition uses
// kReservedTable, and a new reserved word has to be added to both.
constexpr std::array<std::string_view, 52> kReservedWords = {
    "match",  "optional", "where",  "return",  "with",    "order",     "by",      "as",
    "and",    "or",       "not",    "in",      "is",      "null",      "nulls",   "limit",
    "skip",   "unwind",   "union",  "intersect", "except", "all",      "distinct", "create",
    "set",    "delete",   "detach", "merge",   "remove",  "foreach",   "on",      "asc",
    "desc",   "starts",   "ends",   "contains", "case",   "when",      "then",    "else",
    "end",    "true",     "false",  "exists",  "explain", "profile",   "call",    "yield",
    "over",   "partition", "having", "xor"};

// Indexed by the distance from TokenKind::LParen: Dash is ten kinds after it and finds "-" at
// index 10.
constexpr std::array<std::string_view, 26> kPunctuation = {
    "(", ")", "[", "]", "{", "}", ":", ",", ".", ";", "-", ">", "<",
    "*", "..", "=", "<>", "<=", ">=", "=~", "+", "/", "%", "&", "|", "||"};

// Indexed by TokenKind as well. The fixed array size catches surplus entries at compile time, but
// a missing one just leaves an empty name at the end, and a misplaced one shifts names silently.
constexpr std::array<std::string_view, kTokenKindCount> kKindNames = {
    "Match", "Optional", "Where", "Return", "With", "Order", "By", "As", "And", "Or", "Not", "In",
    "Is", "Null", "Nulls", "Limit", "Skip", "Unwind", "Union", "Intersect", "Except", "All",
    "Distinct", "Create", "Set", "Delete", "Detach", "Merge", "Remove", "Foreach", "On", "Asc",
    "Desc", "StartsWith", "EndsWith", "Contains", "Case", "When", "Then", "Else", "End", "True",
    "False", "Exists", "Explain", "Profile", "Call", "Yield", "Over", "Partition", "Having", "Xor",
    "Parameter", "LParen", "RParen", "LBracket", "RBracket", "LBrace", "RBrace", "Colon", "Comma",
    "Dot", "Semicolon", "Dash", "GreaterThan", "LessThan", "Star", "DotDot", "Equals",
    "NotEquals", "LessThanEquals", "GreaterThanEquals", "RegexMatch", "Plus", "Slash", "Percent",
    "Ampersand", "Pipe", "DoublePipe", "Identifier", "StringLit", "IntLit", "FloatLit",
    "BlockCommentOpen"};

struct ReservedEntry {
  std::string_view word;  // upper case
  TokenKind kind;
};

// Several words can share a kind: ASC and ASCENDING both give Asc. STARTS alone gives StartsWith,
// and the WITH behind it is a separate token. The lookup scans linearly, so the order of entries
// does not matter.
constexpr ReservedEntry kReservedTable[] = {
    {"BY", TokenKind::By},          {"AS", TokenKind::As},
    {"OR", TokenKind::Or},          {"IN", TokenKind::In},
    {"IS", TokenKind::Is},          {"ON", TokenKind::On},
    {"AND", TokenKind::And},        {"NOT", TokenKind::Not},
    {"ALL", TokenKind::All},        {"SET", TokenKind::Set},
    {"ASC", TokenKind::Asc},        {"END", TokenKind::End},
    {"XOR", TokenKind::Xor},        {"WITH", TokenKind::With},
    {"NULL", TokenKind::Null},      {"SKIP", TokenKind::Skip},
    {"DESC", TokenKind::Desc},      {"CASE", TokenKind::Case},
    {"WHEN", TokenKind::When},      {"THEN", TokenKind::Then},
    {"ELSE", TokenKind::Else},      {"TRUE", TokenKind::True},
    {"ENDS", TokenKind::EndsWith},  {"CALL", TokenKind::Call},
    {"OVER", TokenKind::Over},      {"MATCH", TokenKind::Match},
    {"WHERE", TokenKind::Where},    {"ORDER", TokenKind::Order},
    {"NULLS", TokenKind::Nulls},    {"LIMIT", TokenKind::Limit},
    {"UNION", TokenKind::Union},    {"MERGE", TokenKind::Merge},
    {"FALSE", TokenKind::False},    {"YIELD", TokenKind::Yield},
    {"RETURN", TokenKind::Return},  {"UNWIND", TokenKind::Unwind},
    {"EXCEPT", TokenKind::Except},  {"CREATE", TokenKind::Create},
    {"DELETE", TokenKind::Delete},  {"DETACH", TokenKind::Detach},
    {"REMOVE", TokenKind::Remove},  {"STARTS", TokenKind::StartsWith},
    {"EXISTS", TokenKind::Exists},  {"HAVING", TokenKind::Having},
    {"FOREACH", TokenKind::Foreach}, {"EXPLAIN", TokenKind::Explain},
    {"PROFILE", TokenKind::Profile}, {"OPTIONAL", TokenKind::Optional},
    {"DISTINCT", TokenKind::Distinct}, {"CONTAINS", TokenKind::Contains},
    {"INTERSECT", TokenKind::Intersect}, {"ASCENDING", TokenKind::Asc},
    {"PARTITION", TokenKind::Partition}, {"DESCENDING", TokenKind::Desc},
};

// Expects upper case. The length bounds match the table, from BY with 2 letters to DESCENDING with
// 10; a longer word added to the table would not be found until the upper bound is raised.
std::optional<TokenKind> lookup_reserved(std::string_view upper) {
  if (upper.size() < 2 || upper.size() > 10) return std::nullopt;
  for (const auto& e : kReservedTable) {
    if (e.word == upper) return e.kind;
  }
  return std::nullopt;
}

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool tok_is_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Word characters are ASCII only, so a name with a letter such as é has to be written in
// backticks.
bool tok_is_word_char(char32_t c) { return is_ascii_letter(c) || tok_is_digit(c) || c == '_'; }
int hex_value(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

[[noreturn]] void tok_fail(std::string message) { throw EngineError::cypher_syntax(std::move(message)); }

// The characters of an all-ASCII statement by index: its own bytes, with no decoded copy.
struct AsciiChars {
  // A view into the caller's text, which must outlive the scan. Tokens hold strings of their own,
  // so nothing in the result refers back to it.
  std::string_view text;
  char32_t operator[](std::size_t i) const noexcept {
    return static_cast<unsigned char>(text[i]);
  }
  std::size_t size() const noexcept { return text.size(); }
};

// Converts the half-open range [from, to) of characters. from must not exceed to, because the
// difference is unsigned and sizes the reservation.
template <class Chars>
std::string to_utf8(const Chars& s, std::size_t from, std::size_t to) {
  std::string out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) {
    if (s[i] < 0x80) {
      out.push_back(static_cast<char>(s[i]));
    } else {
      append_utf8(out, s[i]);
    }
  }
  return out;
}

std::string char_text(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

// Parses the text of a float literal. An exponent beyond the range gives infinity (or zero for a
// tiny value) rather than a failure.
std::optional<double> parse_float_text(const std::string& s) {
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so this check demands a full match. For
  // `1e` it reads the 1 and stops at the e, and the literal is refused.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars does not say in which direction the value went out of range, so the exponent's
    // sign decides: `1e999` gives infinity, `1e-999` gives 0.
    auto e = s.find_first_of("eE");
    bool negative_exponent = e != std::string::npos && e + 1 < s.size() && s[e + 1] == '-';
    return negative_exponent ? 0.0 : std::numeric_limits<double>::infinity();
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// Kinds after which a minus sign is a binary operator: the previous token ends an operand.
bool ends_operand(TokenKind k) {
  // END is in the list because it closes a CASE expression, and the closing brackets because a
  // grouped, indexed or map value can end there.
  switch (k) {
    case TokenKind::Identifier: case TokenKind::StringLit: case TokenKind::IntLit:
    case TokenKind::FloatLit: case TokenKind::Parameter: case TokenKind::RParen:
    case TokenKind::RBracket: case TokenKind::RBrace: case TokenKind::True:
    case TokenKind::False: case TokenKind::Null: case TokenKind::End:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Compares the kind and then just the payload that kind uses. Keywords and punctuation are equal
// by kind alone, so two spellings of a keyword match.
bool operator==(const Token& a, const Token& b) noexcept {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TokenKind::Identifier: case TokenKind::StringLit: case TokenKind::Parameter:
      return a.text == b.text;
    case TokenKind::IntLit:
      return a.int_value == b.int_value;
    case TokenKind::FloatLit:
      return a.float_value == b.float_value;
    default:
      return true;
  }
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  // The byte count is an upper bound on the number of code points, so the string does not regrow.
  out.reserve(text.size());
  // A run of ASCII bytes is its own code points.
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80)
    out.push_back(static_cast<char32_t>(static_cast<unsigned char>(text[i++])));
  while (i < text.size()) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(text.substr(i), cp);
    // A zero length marks an invalid sequence, and without this exit i would never advance. The
    // number reported is a byte offset, unlike the character positions in the tokenizer's other
    // messages.
    if (len == 0) tok_fail(fmt::format("Invalid UTF-8 in query text at byte {}", i));
    out.push_back(cp);
    i += len;
  }
  return out;
}

namespace {

[[noreturn]] void fail_too_many_tokens() {
  tok_fail(fmt::format(
      "The statement has more than {} tokens (names, numbers, symbols and literals), past the "
      "limit for one statement. Pass large values as parameters ($name) instead of writing them "
      "into the text, load data with the bulk loaders (add_nodes, add_relationships, the shell's "
      ".import), or split the work into several statements",
      kMaxStatementTokens));
}

}  // namespace

namespace {

// Tokenizes the characters `s` (anything indexed by character that gives char32_t).
template <class Chars>
TokenizedStatement tokenize_chars(const Chars& s) {
  const std::size_t n = s.size();
  TokenizedStatement out;
  // Most statements are short: room for their tokens up front spares the lists' regrowth.
  const std::size_t expected_tokens = std::min<std::size_t>(n / 2 + 1, 64);
  out.tokens.reserve(expected_tokens);
  out.positions.reserve(expected_tokens);
  // The one place that adds a token. It keeps tokens and positions the same length, index for
  // index, and it tests the limit before adding, so a statement of exactly kMaxStatementTokens
  // tokens is still accepted.
  auto emit = [&](Token t, std::size_t pos) {
    if (out.tokens.size() == kMaxStatementTokens) fail_too_many_tokens();
    out.tokens.push_back(std::move(t));
    out.positions.push_back(static_cast<std::uint32_t>(pos));
  };
  // Reads as 0 past the end, which spares a bounds check when looking ahead.
  auto at = [&](std::size_t i) -> char32_t { return i < n ? s[i] : 0; };

  std::size_t i = 0;
  while (i < n) {
    const char32_t c = s[i];
    // Just these five characters count as space. Others, such as a no-break space, reach the
    // unexpected-character error at the end of the loop.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      ++i;
      continue;
    }
    // The cases either emit and continue the outer loop or fail; only the default breaks out, to
    // the number and word handling below the switch.
    switch (c) {
      case '!':
        if (at(i + 1) == '=' && i + 1 < n) {
          emit(Token::of(TokenKind::NotEquals), i);
          i += 2;
          continue;
        }
        // tok_fail throws, so control does not run on into the string case.
        tok_fail(fmt::format("Unexpected character '!' at position {}. Did you mean '!='?", i));
      case '\'': case '"': {
        const char32_t quote = c;
        const std::size_t start = i;
        std::string value;
        ++i;
        bool closed = false;
        while (i < n) {
          char32_t d = s[i];
          // The other quote character is plain text here, so "it's" needs no escape. Doubling a
          // quote does not escape it: 'it''s' ends at the second quote and gives two string
          // tokens.
          if (d == quote) {
            ++i;
            closed = true;
            break;
          }
          if (d != '\\') {
            append_utf8(value, d);
            ++i;
            continue;
          }
          if (i + 1 >= n) {  // a trailing backslash stays a backslash
            // The closing quote is missing in this situation, so the kept backslash shows up in
            // the unterminated-string message and not in a token.
            value.push_back('\\');
            ++i;
            continue;
          }
          char32_t e = s[i + 1];
          switch (e) {
            case '\\': value.push_back('\\'); i += 2; break;
            case 'n': value.push_back('\n'); i += 2; break;
            case 'r': value.push_back('\r'); i += 2; break;
            case 't': value.push_back('\t'); i += 2; break;
            case 'u': {
              char32_t cp = 0;
              bool ok = i + 5 < n;
              for (std::size_t k = 0; ok && k < 4; ++k) {
                int h = hex_value(s[i + 2 + k]);
                if (h < 0) ok = false;
                else cp = cp * 16 + static_cast<char32_t>(h);
              }
              if (ok && !(cp >= 0xD800 && cp <= 0xDFFF)) {
                append_utf8(value, cp);
                i += 6;
              } else {
                value.push_back('u');
                i += 2;
              }
              break;
            }
            // This covers escaped quotes, and any other escaped character simply loses its
            // backslash: `\d` becomes d, so a regular expression needs `\\d`.
            default:
              append_utf8(value, e);
              i += 2;
              break;
          }
        }
        if (!closed) {
          tok_fail(fmt::format("Unterminated string literal: {}{}", char_text(quote), value));
        }
        emit(Token::string_lit(std::move(value)), start);
        continue;
      }
      case '$': {
        // Both `$name` and `$(name)` are accepted, with no spaces inside the parentheses. The name
        // may start with a digit, so `$1` is a parameter called 1.
        const bool bracketed = at(i + 1) == '(' && i + 1 < n;
        const std::size_t name_start = i + (bracketed ? 2 : 1);
        std::size_t j = name_start;
        while (j < n && tok_is_word_char(s[j])) ++j;
        if (name_start >= n || j == name_start) {
          tok_fail(fmt::format("Expected parameter name after '$' at position {}", name_start));
        }
        std::string name = to_utf8(s, name_start, j);
        if (bracketed) {
          if (j >= n || s[j] != ')') {
            tok_fail(fmt::format(
                "Expected ')' closing '$({}' at position {}. $(...) takes a parameter name only.",
                name, j));
          }
          i = j + 1;
        } else {
          i = j;
        }
        // The recorded position is that of the name, not of the dollar sign: for `$x` at the start
        // of the text it is 1.
        emit(Token::parameter(std::move(name)), name_start);
        continue;
      }
      case '%': emit(Token::of(TokenKind::Percent), i); ++i; continue;
      case '&': emit(Token::of(TokenKind::Ampersand), i); ++i; continue;
      case '(': emit(Token::of(TokenKind::LParen), i); ++i; continue;
      case ')': emit(Token::of(TokenKind::RParen), i); ++i; continue;
      case '*': emit(Token::of(TokenKind::Star), i); ++i; continue;
      case '+': emit(Token::of(TokenKind::Plus), i); ++i; continue;
      case ',': emit(Token::of(TokenKind::Comma), i); ++i; continue;
      case '-': emit(Token::of(TokenKind::Dash), i); ++i; continue;
      case ':': emit(Token::of(TokenKind::Colon), i); ++i; continue;
      case ';': emit(Token::of(TokenKind::Semicolon), i); ++i; continue;
      case '[': emit(Token::of(TokenKind::LBracket), i); ++i; continue;
      case ']': emit(Token::of(TokenKind::RBracket), i); ++i; continue;
      case '{': emit(Token::of(TokenKind::LBrace), i); ++i; continue;
      case '}': emit(Token::of(TokenKind::RBrace), i); ++i; continue;
      case '.': {
        // `..` is tested before a leading-dot number, so `*..3` gives Star, DotDot and 3 and not
        // the float .3. A single dot before a digit starts a float, and any other dot is a Dot
        // token, as in `n.name`.
        if (i + 1 < n && s[i + 1] == '.') {
          emit(Token::of(TokenKind::DotDot), i);
          i += 2;
        } else if (i + 1 < n && tok_is_digit(s[i + 1])) {
          std::size_t j = i + 1;
          while (j < n && tok_is_digit(s[j])) ++j;
          std::string t = to_utf8(s, i, j);
          auto v = parse_float_text(t);
          if (!v) tok_fail(fmt::format("Invalid float: {}", t));
          emit(Token::float_lit(*v), i);
          i = j;
        } else {
          emit(Token::of(TokenKind::Dot), i);
          ++i;
        }
        continue;
      }
      case '/': {
        // A block comment is not skipped: its opening becomes a token and the text behind it is
        // tokenized as usual. A `//` comment is dropped up to the newline, which the whitespace
        // test then takes.
        if (i + 1 < n && s[i + 1] == '*') {
          emit(Token::of(TokenKind::BlockCommentOpen), i);
          i += 2;
        } else if (i + 1 < n && s[i + 1] == '/') {
          while (i < n && s[i] != '\n') ++i;
        } else {
          emit(Token::of(TokenKind::Slash), i);
          ++i;
        }
        continue;
      }
      case '<':
        // `<>` and `!=` give the same kind, so messages show `<>` for either. Arrows have no token
        // of their own: `<-` comes out as LessThan and Dash, which the parser has to combine.
        if (i + 1 < n && s[i + 1] == '=') { emit(Token::of(TokenKind::LessThanEquals), i); i += 2; }
        else if (i + 1 < n && s[i + 1] == '>') { emit(Token::of(TokenKind::NotEquals), i); i += 2; }
        else { emit(Token::of(TokenKind::LessThan), i); ++i; }
        continue;
      case '=':
        if (i + 1 < n && s[i + 1] == '~') { emit(Token::of(TokenKind::RegexMatch), i); i += 2; }
        else { emit(Token::of(TokenKind::Equals), i); ++i; }
        continue;
      case '>':
        if (i + 1 < n && s[i + 1] == '=') { emit(Token::of(TokenKind::GreaterThanEquals), i); i += 2; }
        else { emit(Token::of(TokenKind::GreaterThan), i); ++i; }
        continue;
      case '|':
        if (i + 1 < n && s[i + 1] == '|') { emit(Token::of(TokenKind::DoublePipe), i); i += 2; }
        else { emit(Token::of(TokenKind::Pipe), i); ++i; }
        continue;
      case '`': {
        std::string name;
        std::size_t j = i + 1;
        bool closed = false;
        while (j < n) {
          // A doubled backtick stands for one literal backtick, so `a``b` names a`b. Names quoted
          // this way skip the keyword lookup, so a reserved word in backticks is an identifier.
          if (s[j] == '`') {
            if (j + 1 < n && s[j + 1] == '`') {
              name.push_back('`');
              j += 2;
              continue;
            }
            closed = true;
            break;
          }
          append_utf8(name, s[j]);
          ++j;
        }
        if (!closed) tok_fail(fmt::format("Unterminated backtick identifier: `{}", name));
        emit(Token::identifier(std::move(name)), i + 1);
        i = j + 1;
        continue;
      }
      default:
        break;
    }
    if (tok_is_digit(c)) {
      const std::size_t start = i;
      std::size_t j = i;
      bool is_float = false;
      bool seen_point = false;
      // A dot joins the number only if a digit follows and no dot came before: `1.5` is one float,
      // while `1..3` gives 1, DotDot and 3. An e always joins and ends the scan after its digits,
      // so `12e` fails as a float, whereas `12abc` splits into 12 and abc.
      while (j < n) {
        char32_t d = s[j];
        if (tok_is_digit(d)) {
          ++j;
        } else if (d == '.' && !seen_point && j + 1 < n && tok_is_digit(s[j + 1])) {
          seen_point = true;
          is_float = true;
          ++j;
        } else if (d == 'e' || d == 'E') {
          is_float = true;
          ++j;
          if (j < n && (s[j] == '+' || s[j] == '-')) ++j;
          while (j < n && tok_is_digit(s[j])) ++j;
          break;
        } else {
          break;
        }
      }
      std::string t = to_utf8(s, start, j);
      i = j;
      if (is_float) {
        auto v = parse_float_text(t);
        if (!v) tok_fail(fmt::format("Invalid float: {}", t));
        emit(Token::float_lit(*v), start);
        continue;
      }
      // The digits carry no sign here, so the largest value that fits is 9223372036854775807.
      std::int64_t v = 0;
      auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      if (ec == std::errc() && ptr == t.data() + t.size()) {
        emit(Token::int_lit(v), start);
        continue;
      }
      // 2^63 only exists as the operand of a minus sign. After an operand the minus is binary,
      // so a - 9223372036854775808 becomes a + (-9223372036854775808), which is the same value;
      // otherwise the minus is unary and is folded into the literal.
      if (t == "9223372036854775808" && !out.tokens.empty() &&
          out.tokens.back().kind == TokenKind::Dash) {
        const std::size_t dash_index = out.tokens.size() - 1;
        // In `a - 9223372036854775808` the Dash has index 1 and token 0 is an identifier, so the
        // minus is binary. After RETURN or an opening parenthesis it is unary, as it is when the
        // Dash is the first token.
        const bool binary = dash_index > 0 && ends_operand(out.tokens[dash_index - 1].kind);
        const std::uint32_t dash_pos = out.positions.back();
        if (binary) {
          out.tokens.back() = Token::of(TokenKind::Plus);
          emit(Token::int_lit(std::numeric_limits<std::int64_t>::min()), start);
        } else {
          // Both lists lose the Dash together, and the literal takes over its position, which had
          // to be read before the pop. The indexes stored in keyword_spellings stay valid, because
          // only the last token goes and it is not a keyword.
          out.tokens.pop_back();
          out.positions.pop_back();
          emit(Token::int_lit(std::numeric_limits<std::int64_t>::min()), dash_pos);
        }
        continue;
      }
      tok_fail(fmt::format("Invalid integer: {}", t));
    }
    if (is_ascii_letter(c) || c == '_') {
      std::size_t j = i;
      while (j < n && tok_is_word_char(s[j])) ++j;
      std::string word = to_utf8(s, i, j);
      // The lookup sees an upper-case copy, so keywords match in any letter case while identifiers
      // keep theirs.
      if (auto kind = lookup_reserved(ascii_upper(word))) {
        // Must come before emit: the current size is the index the token is about to receive. The
        // spelling lets a keyword be recovered as the user wrote it.
        out.keyword_spellings.emplace_back(out.tokens.size(), word);
        emit(Token::of(*kind), i);
      } else {
        emit(Token::identifier(std::move(word)), i);
      }
      i = j;
      continue;
    }
    tok_fail(fmt::format("Unexpected character '{}' at position {}", char_text(c), i));
  }
  return out;
}

}  // namespace

TokenizedStatement tokenize(std::string_view text) {
  // Positions count characters: an all-ASCII text is read as it stands, any other is decoded
  // first.
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // The choice affects cost, not results. In `'é' x` the x is at character 4 but at byte 5, and
  // decoding first is what makes positions count characters. An empty text takes the ASCII path
  // and gives empty lists.
  if (ascii) return tokenize_chars(AsciiChars{text});
  return tokenize_chars(decode_utf8(text));
}

std::string_view token_kind_name(TokenKind k) noexcept {
  return kKindNames[static_cast<std::size_t>(k)];
}

std::optional<std::string_view> reserved_word_text(TokenKind k) noexcept {
  if (!is_reserved_word(k)) return std::nullopt;
  return kReservedWords[static_cast<std::size_t>(k)];
}

// Gives a standard form, not the source text: DESCENDING is shown as DESC, a backticked name loses
// its backticks, and a quote inside a string is not escaped.
std::string token_display_text(const Token& t) {
  const auto k = static_cast<int>(t.kind);
  if (is_reserved_word(t.kind)) return ascii_upper(kReservedWords[static_cast<std::size_t>(k)]);
  switch (t.kind) {
    case TokenKind::Parameter: return "$" + t.text;
    case TokenKind::Identifier: return t.text;
    case TokenKind::StringLit: return "'" + t.text + "'";
    case TokenKind::IntLit: return std::to_string(t.int_value);
    case TokenKind::FloatLit: return float_display_text(t.float_value);
    case TokenKind::BlockCommentOpen: return "/*";
    default:
      // The kinds left over must lie between LParen and DoublePipe. A new kind outside that range
      // needs its own case above, or the index leaves the table.
      return std::string(kPunctuation[static_cast<std::size_t>(k - static_cast<int>(TokenKind::LParen))]);
  }
}

std::string token_display_text_or_end(const Token* t) {
  return t ? token_display_text(*t) : std::string("end of input");
}

// Shows kind and payload, such as `IntLit(5)`, so that a string, a name and a number with the same
// characters can be told apart in a message. Kinds without a payload give the bare name.
std::string token_debug_text(const Token& t) {
  std::string name(token_kind_name(t.kind));
  switch (t.kind) {
    case TokenKind::Parameter: case TokenKind::Identifier: case TokenKind::StringLit:
      return name + "(" + debug_quote(t.text) + ")";
    case TokenKind::IntLit:
      return name + "(" + std::to_string(t.int_value) + ")";
    case TokenKind::FloatLit:
      return name + "(" + float_debug_text(t.float_value) + ")";
    default:
      return name;
  }
}

std::string token_debug_option(const Token* t) {
  return t ? "Some(" + token_debug_text(*t) + ")" : std::string("None");
}

std::string float_display_text(double v) { return format_float_shortest(v); }

std::string float_debug_text(double v) { return format_float_debug(v); }

// Changes ASCII letters only, regardless of locale, and keeps the length. Bytes of multi-byte
// characters pass through untouched, so UTF-8 text stays valid.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace tovlex::cypher
