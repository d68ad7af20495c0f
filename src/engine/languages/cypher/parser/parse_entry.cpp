// parse_query: text to CypherQuery, with syntax errors placed by line, column and caret.
#include <fmt/format.h>

#include "engine/languages/cypher/parser/parser.h"
#include "engine/util/error.h"

namespace tovlex::cypher {
namespace {

struct LineCol {
  std::uint32_t line = 1;
  std::uint32_t col = 1;
};

// The line and column of the character at `position` (counted in characters, as the tokenizer
// counts them) in text that has tokenized, so is well-formed UTF-8; past the end, the end.
LineCol line_col(std::string_view text, std::size_t position) {
  LineCol lc;
  std::size_t chars = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // inside a character
    if (chars++ == position) break;
    if (c == '\n') {
      ++lc.line;
      lc.col = 1;
    } else {
      ++lc.col;
    }
  }
  return lc;
}

// The failing line and a caret under the failing column, or nothing when the failure lies
// after a final line feed.
std::string excerpt(std::string_view text, LineCol lc) {
  std::size_t start = 0;
  for (std::uint32_t line = 1; line < lc.line; ++line) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  if (start >= text.size()) return {};
  const std::size_t nl = text.find('\n', start);
  std::string_view line = text.substr(start, (nl == std::string_view::npos ? text.size() : nl) - start);
  if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t indent = std::min<std::size_t>(lc.col - 1, line.size());
  std::string out = "\n   ";
  out += line;
  out += "\n   ";
  out.append(indent, ' ');
  out += "^";
  return out;
}

}  // namespace

CypherQuery parse_query(std::string_view text) {
  TokenizedStatement ts = tokenize(text);

  for (std::size_t i = 0; i < ts.tokens.size(); ++i) {
    if (ts.tokens[i].kind == TokenKind::BlockCommentOpen) {
      LineCol lc = line_col(text, ts.positions[i]);
      throw EngineError::cypher_syntax(
          "Block comments (/* ... */) are not supported; use a // line comment instead" +
              excerpt(text, lc),
          lc.line, lc.col);
    }
  }

  std::unordered_map<std::size_t, std::string> spellings;
  spellings.reserve(ts.keyword_spellings.size());
  for (auto& [index, word] : ts.keyword_spellings) spellings.emplace(index, std::move(word));

  Parser parser(std::move(ts.tokens), std::move(spellings));
  try {
    // Empty statements before the first one are nothing; a text of semicolons only is empty.
    while (parser.check(TokenKind::Semicolon)) parser.advance();
    return parser.parse_statement();
  } catch (const ParseFailure& f) {
    const std::size_t position = parser.pos < ts.positions.size() ? ts.positions[parser.pos]
                                                                  : std::string_view::npos;
    LineCol lc = line_col(text, position);
    throw EngineError::cypher_syntax(f.message() + excerpt(text, lc), lc.line, lc.col);
  }
}

}  // namespace tovlex::cypher
