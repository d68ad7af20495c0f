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
// holds only comments is no statement. A script without any such semicolon is one statement,
// its "//" lines left out: cutting it at line ends would run the pieces of a statement written
// over several lines as statements of their own.
std::vector<std::string> split_statements(std::string_view text);

}  // namespace tovlex::cli
