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

LineCol line_col(const std::u32string& chars, std::size_t position) {
  LineCol lc;
  for (std::size_t i = 0; i < position && i < chars.size(); ++i) {
    if (chars[i] == '\n') {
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
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (lc.line < 1 || lc.line > lines.size()) return {};
  std::string_view line = lines[lc.line - 1];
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
      LineCol lc = line_col(decode_utf8(text), ts.positions[i]);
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
    return parser.parse_statement();
  } catch (const ParseFailure& f) {
    // Positions count characters; the text is decoded again only to place a failure.
    const std::u32string chars = decode_utf8(text);
    const std::size_t position =
        parser.pos < ts.positions.size() ? ts.positions[parser.pos] : chars.size();
    LineCol lc = line_col(chars, position);
    throw EngineError::cypher_syntax(f.message() + excerpt(text, lc), lc.line, lc.col);
  }
}

}  // namespace tovlex::cypher
