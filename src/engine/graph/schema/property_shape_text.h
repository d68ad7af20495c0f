// The text form of table-property shapes: a parser for declarations such as
// list<map{name: string!, qty: int}> and the canonical text of a shape.
//
// Grammar, read one Unicode character at a time over UTF-8:
//   shape := "list" "<" shape ">" | "map" "{" (name ":" shape ["!"] [","])* "}" | scalar word
// White space (the Unicode White_Space property) may stand before any token. A word is the
// longest run of alphabetic, numeric and underscore characters and may be empty. Every failure
// is a text beginning "property shape: "; there is no recovery and no partial shape.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/formats/records/type_config_records.h"

namespace tovlex {

// Nesting deeper than this is refused: a declaration is written by hand, and unbounded
// recursion over a hostile text would exhaust the stack.
inline constexpr std::size_t kMaxShapeDepth = 64;

// The parser's position in the text, with one peeked character.
class ShapeCursor {
 public:
  explicit ShapeCursor(std::string_view text) : text_(text) {}

  // Skips white space and peeks the next character; none at the end of the text.
  std::optional<char32_t> token();
  // Skips white space and consumes the next character, which must be `c`.
  std::optional<std::string> expect_char(char32_t c);
  // Skips white space and reads a word (possibly empty).
  std::string read_word();
  // Consumes the peeked character (after token() saw one).
  void advance();

  // Bytes consumed so far, and the text from the peeked character on.
  std::size_t offset() const noexcept { return offset_; }
  std::string_view rest() const noexcept { return text_.substr(offset_); }

 private:
  // The character at the offset and its length in bytes (bytes that are not UTF-8 read as one
  // U+FFFD each); none at the end.
  std::optional<std::pair<char32_t, std::size_t>> peek_raw() const;
  void skip_white_space();

  std::string_view text_;
  std::size_t offset_ = 0;
};

// One shape from the cursor, or the error text. Consumes exactly the shape.
std::variant<PropertyShape, std::string> property_shape_parse(ShapeCursor& cursor);

// A whole declaration: one shape and nothing but white space after it ("property shape:
// unexpected trailing input at '...'" otherwise).
std::variant<PropertyShape, std::string> parse_property_shape_text(std::string_view text);

// The canonical text: scalars by canonical name, list<...>, map{a: ..., b: ...!} in name order.
std::string property_shape_text(const PropertyShape& shape);

// Some('x') for a character (escaped as a character literal), None at the end of the text.
std::string debug_optional_char(std::optional<char32_t> c);

}  // namespace tovlex
