/*
 * Turns the text of a property shape into a PropertyShape by recursive descent, and writes a shape
 * back as text. ShapeCursor holds the only parsing state, a byte offset into text it does not own,
 * so that text must outlive the cursor. parse_shape and parse_map call each other, passing the
 * nesting depth down and handing the first error text back unchanged. Each consumes just its own
 * shape and leaves what follows to its caller, which is how a map finds the '!' after a field and
 * how the whole-text entry point finds trailing input.
 */
#include "engine/graph/schema/property_shape_text.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/graph/schema/declared_types.h"
#include "engine/util/utf8.h"

namespace tovlex {

namespace {


// Numeric characters count at any place, so a key may begin with a digit. A hyphen does not count:
// in map{a-b: int} the key is read as "a" and the missing ':' is reported at '-'.
bool is_word_char(char32_t c) {
  if (c == U'_') return true;
  const auto cp = static_cast<UChar32>(c);
  return u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) != 0 ||
         u_getIntPropertyValue(cp, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

std::string unknown_type_text(std::string_view word) {
  return fmt::format(
      "property shape: unknown type '{}' (accepted: string, int, float, bool, date, list<...>, "
      "map{{...}})",
      word);
}

std::variant<PropertyShape, std::string> parse_shape(ShapeCursor& cursor, std::size_t depth);

// Called once the word "map" has been consumed. The map itself stands at `depth` and its field
// shapes one level deeper.
std::variant<PropertyShape, std::string> parse_map(ShapeCursor& cursor, std::size_t depth) {
  if (auto failed = cursor.expect_char(U'{')) return std::move(*failed);
  std::vector<PropertyShapeField> fields;
  for (;;) {
    // Testing for '}' at the top of each round accepts both the empty map{} and a comma before the
    // closing brace. At the end of the text there is no token to match, so an unclosed map fails
    // below on its empty key name.
    if (cursor.token() == std::optional<char32_t>(U'}')) {
      cursor.advance();
      break;
    }
    std::string name = cursor.read_word();
    if (name.empty()) return std::string("property shape: expected a key name in map{...}");
    if (auto failed = cursor.expect_char(U':')) return std::move(*failed);
    std::variant<PropertyShape, std::string> field_shape = parse_shape(cursor, depth + 1);
    if (auto* failed = std::get_if<std::string>(&field_shape)) return std::move(*failed);
    bool required = false;
    if (cursor.token() == std::optional<char32_t>(U'!')) {
      cursor.advance();
      required = true;
    }
    // The duplicate test runs after the field's shape was read, so an error inside a repeated
    // key's shape is reported ahead of the repetition.
    for (const PropertyShapeField& f : fields) {
      if (f.name == name) return fmt::format("property shape: duplicate key '{}'", name);
    }
    fields.push_back(PropertyShapeField{std::move(name),
                                        std::get<PropertyShape>(std::move(field_shape)), required});
    // The comma is optional, so map{a: int b: int} reads as two fields. A second comma in a row is
    // refused, since the next round finds no key name there.
    if (cursor.token() == std::optional<char32_t>(U',')) cursor.advance();
  }
  return PropertyShape::make_map(std::move(fields));
}

// Depth starts at 1 and is tested before anything is read. With the limit of 64, an int inside 63
// lists stands at depth 64 and passes; one more list puts it at 65 and is refused.
std::variant<PropertyShape, std::string> parse_shape(ShapeCursor& cursor, std::size_t depth) {
  if (depth > kMaxShapeDepth) {
    return fmt::format("property shape: nesting deeper than {} levels", kMaxShapeDepth);
  }
  const std::string word = cursor.read_word();
  if (word == "map") return parse_map(cursor, depth);
  if (word == "list") {
    if (auto failed = cursor.expect_char(U'<')) return std::move(*failed);
    std::variant<PropertyShape, std::string> item = parse_shape(cursor, depth + 1);
    if (auto* failed = std::get_if<std::string>(&item)) return std::move(*failed);
    if (auto failed = cursor.expect_char(U'>')) return std::move(*failed);
    return PropertyShape::make_list(std::get<PropertyShape>(std::move(item)));
  }
  // Nothing after the scalar word is consumed, so a following '!', ',' or '>' is still there for
  // the caller.
  if (std::optional<ScalarKind> scalar = shape_scalar_from_word(word))
    return PropertyShape::make_scalar(*scalar);
  return unknown_type_text(word);
}

// Fields are written in the order the shape holds them; no sorting happens here. The '!' belongs
// to the field, so it follows the field's complete shape, as in tags: list<string>!.
void append_shape_text(std::string& out, const PropertyShape& shape) {
  switch (shape.kind) {
    case PropertyShape::Kind::Scalar: out += shape_scalar_canonical_name(shape.scalar); return;
    case PropertyShape::Kind::List:
      out += "list<";
      append_shape_text(out, shape.element.at(0));
      out += '>';
      return;
    case PropertyShape::Kind::Map: {
      out += "map{";
      bool first = true;
      for (const PropertyShapeField& f : shape.fields) {
        if (!first) out += ", ";
        first = false;
        out += f.name;
        out += ": ";
        append_shape_text(out, f.shape);
        if (f.required) out += '!';
      }
      out += '}';
      return;
    }
  }
}

}  // namespace

std::optional<std::pair<char32_t, std::size_t>> ShapeCursor::peek_raw() const {
  const std::string_view rest = text_.substr(offset_);
  if (rest.empty()) return std::nullopt;
  char32_t c = 0;
  const std::size_t n = utf8_decode(rest, c);
  // An undecodable byte gets length 1 and not 0, so that consuming it still moves the offset
  // forward.
  if (n == 0) return std::make_pair(char32_t{0xFFFD}, std::size_t{1});
  return std::make_pair(c, n);
}

void ShapeCursor::skip_white_space() {
  while (auto c = peek_raw()) {
    if (!is_unicode_white_space(c->first)) return;
    offset_ += c->second;
  }
}

// Moves the offset past white space but not past the character it returns, so calling it again
// gives the same answer and rest() begins at that character.
std::optional<char32_t> ShapeCursor::token() {
  skip_white_space();
  auto c = peek_raw();
  if (!c) return std::nullopt;
  return c->first;
}

// Skips no white space itself: without a token() call before it, this could consume a blank in
// place of the intended character.
void ShapeCursor::advance() {
  if (auto c = peek_raw()) offset_ += c->second;
}

// None means success here, and a text means failure. On a mismatch the found character stays
// unconsumed: for "list int" the text is "property shape: expected '<', found Some('i')".
std::optional<std::string> ShapeCursor::expect_char(char32_t expected) {
  const std::optional<char32_t> found = token();
  if (found == std::optional<char32_t>(expected)) {
    advance();
    return std::nullopt;
  }
  std::string expected_text;
  append_utf8(expected_text, expected);
  return fmt::format("property shape: expected '{}', found {}", expected_text,
                     debug_optional_char(found));
}

std::string ShapeCursor::read_word() {
  skip_white_space();
  const std::size_t start = offset_;
  while (auto c = peek_raw()) {
    if (!is_word_char(c->first)) break;
    offset_ += c->second;
  }
  return std::string(text_.substr(start, offset_ - start));
}

std::variant<PropertyShape, std::string> property_shape_parse(ShapeCursor& cursor) {
  return parse_shape(cursor, 1);
}

std::variant<PropertyShape, std::string> parse_property_shape_text(std::string_view text) {
  ShapeCursor cursor(text);
  std::variant<PropertyShape, std::string> shape = property_shape_parse(cursor);
  if (std::holds_alternative<std::string>(shape)) return shape;
  // token() has skipped the white space by the time rest() is quoted, so "int  x" reports 'x'
  // without the blanks.
  if (cursor.token()) {
    return fmt::format("property shape: unexpected trailing input at '{}'", cursor.rest());
  }
  return shape;
}

std::string property_shape_text(const PropertyShape& shape) {
  std::string out;
  append_shape_text(out, shape);
  return out;
}

std::string debug_optional_char(std::optional<char32_t> c) {
  if (!c) return "None";
  std::string body;
  if (*c == U'\'') {
    body = "\\'";
  } else if (*c == U'"') {
    // A character literal leaves the double quote as it is.
    body = "\"";
  } else {
    std::string one;
    append_utf8(one, *c);
    const std::string quoted = debug_quote(one);
    // Cuts off the first and last character, the quotes around the string form, because the format
    // below supplies single quotes.
    body = quoted.substr(1, quoted.size() - 2);
  }
  return fmt::format("Some('{}')", body);
}

}  // namespace tovlex
