// How a text of statements is read: where a statement ends and where a script is cut.
//
// Every road that takes statements from a text reads it by these rules: `.read`, `tovlex
// migrate` and each entry of piped or typed input (split_statements); piped input and the
// interactive shell also find where an entry ends by them (ends_statement,
// statement_is_complete). Outside quotes and backtick names, "//" starts a comment that runs to
// the end of its line: a ";", a quote or a bracket in it is part of the comment, so it neither
// cuts a statement nor keeps one open.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovlex::cli {

// The text without the UTF-8 byte-order mark that some editors write at the start of a file.
std::string_view without_byte_order_mark(std::string_view text);

// Whether every quote is closed and every bracket balanced, comments left out. Texts in single or
// double quotes take a backslash escape (a backslash escapes the next character also outside
// quotes); a name in backticks ends only at a backtick, a doubled one staying inside, as the
// Cypher lexer reads it.
bool statement_is_complete(std::string_view text);

// Whether the text holds anything besides white space, semicolons and comments.
bool holds_statement(std::string_view text);

// Whether the text is complete and its last character outside comments and white space is a
// ";": an entry of piped or typed input that ends there.
bool ends_statement(std::string_view text);

// The statements of a script, cut at the semicolons outside quotes and comments; a piece that
// holds only comments is no statement. A line ends at a line feed, a carriage return or both: in
// each statement a carriage return alone outside quotes becomes a line feed, so that it ends a
// "//" comment for the Cypher lexer too.
std::vector<std::string> split_statements(std::string_view text);

// The lines that hold code after the text's last semicolon outside quotes and comments (a quote
// over several lines counts once). More than one of them is refused by every road that runs a
// script: they may be one statement written over several lines or one statement per line, and
// running either reading in silence may run something else than was meant.
std::size_t unended_statement_lines(std::string_view text);

// The refusal of a text whose last `lines` lines end in no ';' (unended_statement_lines), saying
// what to do; the caller adds what was not run.
std::string unended_lines_refusal(std::size_t lines);

// Where `line` (read after the text `before`, on a line of its own) holds a carriage return that
// ends a line alone: outside quotes and not followed by a line feed.
std::vector<std::size_t> lone_carriage_returns(std::string_view before, std::string_view line);

}  // namespace tovlex::cli
