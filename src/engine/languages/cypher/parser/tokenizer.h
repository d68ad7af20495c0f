// The Cypher tokenizer: statement text to a flat list of tokens with character positions.
//
// Positions are indices into the statement's Unicode scalar values, never byte offsets, so that
// error columns match what the user sees. Words that act as clause heads only in some places
// (LOAD, CSV, FINISH, FILTER, INSERT, FORMAT, ...) stay identifiers; the parser tests them by
// text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/datatypes/debug_quote.h"
#include "engine/util/utf8.h"

namespace tovlex::cypher {

// Token kinds in their fixed order: 52 reserved words, Parameter, 26 punctuation and operator
// kinds, then the payload kinds and the block-comment opener.
enum class TokenKind : std::uint8_t {
  Match, Optional, Where, Return, With, Order, By, As, And, Or, Not, In, Is, Null, Nulls, Limit,
  Skip, Unwind, Union, Intersect, Except, All, Distinct, Create, Set, Delete, Detach, Merge,
  Remove, Foreach, On, Asc, Desc, StartsWith, EndsWith, Contains, Case, When, Then, Else, End,
  True, False, Exists, Explain, Profile, Call, Yield, Over, Partition, Having, Xor,  // 0-51
  Parameter,                                                                         // 52
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Comma, Dot, Semicolon, Dash,
  GreaterThan, LessThan, Star, DotDot, Equals, NotEquals, LessThanEquals, GreaterThanEquals,
  RegexMatch, Plus, Slash, Percent, Ampersand, Pipe, DoublePipe,                     // 53-78
  Identifier,                                                                        // 79
  StringLit,                                                                         // 80
  IntLit,                                                                            // 81
  FloatLit,                                                                          // 82
  BlockCommentOpen,                                                                  // 83
};

inline constexpr int kTokenKindCount = 84;

inline bool is_reserved_word(TokenKind k) noexcept {
  return static_cast<int>(k) <= static_cast<int>(TokenKind::Xor);
}

struct Token {
  TokenKind kind = TokenKind::Semicolon;
  std::string text;        // Parameter, Identifier, StringLit
  // A statement has a token for every word, sign and literal: the number is kept in one place.
  union {
    std::int64_t int_value = 0;  // IntLit
    double float_value;          // FloatLit
  };

  static Token of(TokenKind k) {
    Token t;
    t.kind = k;
    return t;
  }
  static Token identifier(std::string s) { return with_text(TokenKind::Identifier, std::move(s)); }
  static Token string_lit(std::string s) { return with_text(TokenKind::StringLit, std::move(s)); }
  static Token parameter(std::string s) { return with_text(TokenKind::Parameter, std::move(s)); }
  static Token int_lit(std::int64_t v) {
    Token t = of(TokenKind::IntLit);
    t.int_value = v;
    return t;
  }
  static Token float_lit(double v) {
    Token t = of(TokenKind::FloatLit);
    t.float_value = v;
    return t;
  }
  static Token with_text(TokenKind k, std::string s) {
    Token t = of(k);
    t.text = std::move(s);
    return t;
  }

  // Kind and payload: texts byte for byte, integers exactly, floats numerically (NaN never
  // matches).
  friend bool operator==(const Token& a, const Token& b) noexcept;
};

struct TokenizedStatement {
  std::vector<Token> tokens;
  std::vector<std::uint32_t> positions;  // parallel to tokens
  // (token index, the reserved word as written) for every reserved-word token, in order.
  std::vector<std::pair<std::size_t, std::string>> keyword_spellings;
};

// The most tokens one statement may have. Parsing a statement takes memory in proportion to its
// tokens (each literal of a written list becomes a token, a tree node and a value, a few hundred
// bytes in all), and a text can hold a token in every other byte; large values belong in
// parameters, which cost nothing to parse. A long string literal is one token and costs its
// length.
inline constexpr std::size_t kMaxStatementTokens = std::size_t{1} << 19;

// Tokenizes one statement; more than kMaxStatementTokens tokens fail. Failures throw EngineError CypherSyntax
// without line or column; the message carries the 0-based character position where one applies.
TokenizedStatement tokenize(std::string_view text);

// Decodes UTF-8 into Unicode scalar values; throws EngineError CypherSyntax on malformed input.
std::u32string decode_utf8(std::string_view text);
using ::tovlex::append_utf8;

// The kind name ("RParen", "Identifier", ...).
std::string_view token_kind_name(TokenKind k) noexcept;
// Lower-case canonical word of a reserved-word kind ("match", "starts"), else empty.
std::optional<std::string_view> reserved_word_text(TokenKind k) noexcept;
// Display text for messages: keywords upper-case, punctuation as its symbol, identifiers as is,
// strings in single quotes, parameters as $name, numbers in decimal.
std::string token_display_text(const Token& t);
// The same for an optional token: "end of input" when there is none.
std::string token_display_text_or_end(const Token* t);
// Debug text: kind name, with the payload in parentheses for payload kinds (Identifier("x")).
std::string token_debug_text(const Token& t);
// "Some(<debug>)" or "None".
std::string token_debug_option(const Token* t);

// Shared text helpers.
using ::tovlex::append_debug_quote;
using ::tovlex::debug_quote;
std::string float_display_text(double v);           // shortest, fixed notation, 1.0 -> 1, inf
std::string float_debug_text(double v);             // shortest, always with '.' or exponent
using ::tovlex::ascii_iequals;
using ::tovlex::ascii_lower;
std::string ascii_upper(std::string_view s);

}  // namespace tovlex::cypher
