// The pattern text parser: one graph pattern such as (a:Person {name: 'Ann'})-[r:KNOWS*1..3]->(b)
// read from text into a Pattern.
//
// The Cypher parser rebuilds the text of every MATCH and EXISTS pattern from its tokens and
// hands it here; KnowledgeGraph.match_pattern passes the user's pattern string straight in. The
// reader has its own small tokenizer. Failures throw ParseFailure with a message and no
// position; the callers wrap it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/languages/cypher/ast/ast.h"

namespace tovlex::cypher {

enum class PatternTokenKind : std::uint8_t {
  LParen, RParen, LBracket, RBracket, LBrace, RBrace, Colon, Comma, Dash, GreaterThan, LessThan,
  Star, DotDot, Dot, Pipe, Identifier, StringLit, IntLit, FloatLit, BoolLit, Parameter
};

struct PatternToken {
  PatternTokenKind kind = PatternTokenKind::LParen;
  std::string text;  // Identifier, StringLit, Parameter
  std::int64_t int_value = 0;
  double float_value = 0;
  bool bool_value = false;

  static PatternToken of(PatternTokenKind k) { return PatternToken{k, {}, 0, 0, false}; }
  friend bool operator==(const PatternToken& a, const PatternToken& b) noexcept;
};

std::vector<PatternToken> tokenize_pattern_text(std::string_view text);
std::string pattern_token_debug_text(const PatternToken& t);
// The name used in "expected '{}'" messages: the symbol, or "identifier", "string", ...
std::string_view pattern_token_display_name(PatternTokenKind k);

Pattern parse_pattern_text(std::string_view text);

// Reads node patterns and property maps over a token list; the path loop uses it too.
class PatternReader {
 public:
  explicit PatternReader(std::vector<PatternToken> tokens) : tokens_(std::move(tokens)) {}

  const PatternToken* peek(std::size_t ahead = 0) const noexcept {
    return pos_ + ahead < tokens_.size() ? &tokens_[pos_ + ahead] : nullptr;
  }
  bool check(PatternTokenKind k, std::size_t ahead = 0) const noexcept {
    const auto* t = peek(ahead);
    return t && t->kind == k;
  }
  void advance() noexcept { ++pos_; }
  bool at_end() const noexcept { return pos_ >= tokens_.size(); }

  void expect(PatternTokenKind kind);
  std::pair<std::string, std::optional<std::string>> parse_label_or_parameter(
      std::string_view message);
  NodePattern parse_node_pattern();
  PropertyMatcherMap parse_property_map();

 private:
  std::vector<PatternToken> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace tovlex::cypher
