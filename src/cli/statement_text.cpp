#include "cli/statement_text.h"

#include <cstddef>

#include <fmt/format.h>

namespace tovlex::cli {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The characters of a statement text, each with where it stands: in code, in a quote (its
// opening and closing quote characters included), or in a comment ("//" to the end of the line;
// the line feed or carriage return that ends it is code again).
enum class Place : unsigned char { Code, Quoted, Comment };

struct ScanEnd {
  bool open_quote = false;
};

template <class Visit>
ScanEnd scan(std::string_view text, Visit&& visit) {
  char quote = 0;
  bool escaped = false;
  bool comment = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (comment) {
      comment = c != '\n' && c != '\r';
      visit(i, c, comment ? Place::Comment : Place::Code);
      escaped = false;
      continue;
    }
    if (quote != 0) {
      visit(i, c, Place::Quoted);
      // A backslash escapes nothing inside a backtick name: only a backtick ends it (a doubled
      // one ends it and opens it again at once, so it stays inside).
      if (c == quote && (!escaped || quote == '`')) quote = 0;
    } else if (escaped) {
      visit(i, c, Place::Code);
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      comment = true;
      visit(i, c, Place::Comment);
    } else if (c == '"' || c == '\'' || c == '`') {
      quote = c;
      visit(i, c, Place::Quoted);
    } else {
      visit(i, c, Place::Code);
    }
    escaped = c == '\\' && !escaped && quote != '`';
  }
  return ScanEnd{quote != 0};
}

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) {
  constexpr std::string_view kMark = "\xEF\xBB\xBF";
  if (text.substr(0, kMark.size()) == kMark) text.remove_prefix(kMark.size());
  return text;
}

bool statement_is_complete(std::string_view text) {
  long depth = 0;
  const ScanEnd end = scan(text, [&](std::size_t, char c, Place place) {
    if (place != Place::Code) return;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
  });
  return !end.open_quote && depth <= 0;
}

bool holds_statement(std::string_view text) {
  bool found = false;
  scan(text, [&](std::size_t, char c, Place place) {
    found = found || place == Place::Quoted || (place == Place::Code && c != ';' && !is_blank(c));
  });
  return found;
}

bool ends_statement(std::string_view text) {
  char last = 0;
  long depth = 0;
  const ScanEnd end = scan(text, [&](std::size_t, char c, Place place) {
    if (place == Place::Comment || (place == Place::Code && is_blank(c))) return;
    last = place == Place::Code ? c : 0;
    if (place != Place::Code) return;
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') --depth;
  });
  return last == ';' && !end.open_quote && depth <= 0;
}

namespace {

// The piece with each carriage return that ends a line alone (outside quotes, not followed by a
// line feed) made a line feed: the Cypher lexer ends a comment at a line feed only.
std::string with_line_feeds(std::string_view piece) {
  std::string out(piece);
  scan(piece, [&](std::size_t i, char c, Place place) {
    if (c == '\r' && place != Place::Quoted && (i + 1 == piece.size() || piece[i + 1] != '\n'))
      out[i] = '\n';
  });
  return out;
}

}  // namespace

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::size_t> cuts;
  scan(text, [&](std::size_t i, char c, Place place) {
    if (place == Place::Code && c == ';') cuts.push_back(i);
  });
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    const std::size_t end = k < cuts.size() ? cuts[k] : text.size();
    const std::string_view piece = trimmed(text.substr(start, end - start));
    if (holds_statement(piece)) out.push_back(with_line_feeds(piece));
    start = end + 1;
  }
  return out;
}

std::size_t unended_statement_lines(std::string_view text) {
  std::size_t lines = 0;
  bool line_holds_code = false;
  const auto end_line = [&] {
    if (line_holds_code) ++lines;
    line_holds_code = false;
  };
  scan(text, [&](std::size_t i, char c, Place place) {
    if (place == Place::Comment) return;
    if (place == Place::Quoted) {
      line_holds_code = true;
    } else if (c == ';') {
      lines = 0;
      line_holds_code = false;
    } else if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      end_line();
    } else if (!is_blank(c)) {
      line_holds_code = true;
    }
  });
  end_line();
  return lines;
}

std::vector<std::size_t> lone_carriage_returns(std::string_view before, std::string_view line) {
  std::string text(before);
  text += '\n';
  const std::size_t offset = text.size();
  text += line;
  std::vector<std::size_t> out;
  scan(text, [&](std::size_t i, char c, Place place) {
    if (i >= offset && c == '\r' && place != Place::Quoted &&
        (i + 1 == text.size() || text[i + 1] != '\n'))
      out.push_back(i - offset);
  });
  return out;
}

std::string unended_lines_refusal(std::size_t lines) {
  return fmt::format(
      "{} lines without a ';' to end them could be one statement or one statement per line — "
      "end each statement with ';' (a statement may span lines up to its ';')",
      lines);
}

}  // namespace tovlex::cli
