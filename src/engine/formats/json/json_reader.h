// The strict JSON reader of the engine's metadata records.
//
// Metadata documents (the portable file's metadata head, metadata.json and the records nested in
// them) are read by a pull reader that walks the bytes once and lets each record reader ask for
// exactly the value kind it expects. Every failure is a JsonReadError whose text is fixed (the
// readers of older files and the tests compare it): the message, then " at line {} column {}".
//
// Positions: line and column are 1-based; a column counts bytes from the start of its line. A
// syntax error at a byte names that byte; a type or value error names the last byte the reader
// consumed (a scalar is consumed before it is judged, an array or object is judged at its
// opening bracket without consuming it); an end-of-input error names the last byte of the input.
//
// Nesting: the reader holds a budget of 128 levels for the whole document; every array or object
// takes one while it is open, and the one that would take the last level fails with "recursion
// limit exceeded". Skipped values obey the same budget, so no input can exhaust the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovlex {

inline constexpr unsigned kJsonNestingBudget = 128;

class JsonReadError : public std::exception {
 public:
  JsonReadError(std::string message, std::uint32_t line, std::uint32_t column);
  // The message without the position.
  const std::string& message() const noexcept { return message_; }
  std::uint32_t line() const noexcept { return line_; }
  std::uint32_t column() const noexcept { return column_; }
  // The message followed by " at line {} column {}".
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const noexcept { return text_; }

 private:
  std::string message_;
  std::uint32_t line_;
  std::uint32_t column_;
  std::string text_;
};

// A text as type errors quote it: in double quotes, with escapes for the quote, the backslash
// and control characters.
std::string json_message_quote(std::string_view s);

class JsonReader {
 public:
  explicit JsonReader(std::string_view input) noexcept : in_(input) {}

  // ---- position and errors ----
  // Skips whitespace; the next byte, or -1 at the end of the input.
  int peek();
  std::size_t offset() const noexcept { return pos_; }
  // Fails at the position after the last consumed byte.
  [[noreturn]] void fail(std::string message) const;
  // Fails at the position after the closing quote of the last object key read.
  [[noreturn]] void fail_after_key(std::string message) const;
  // Fails naming the next (unconsumed) byte.
  [[noreturn]] void fail_at_next(std::string message) const;
  // Fails at a position the caller noted with offset() earlier (readers that buffer a value
  // first and judge it afterwards report where the judged part ended).
  [[noreturn]] void fail_at_offset(std::size_t end, std::string message) const;
  // "invalid type: {what is here}, expected {expected}"; consumes a scalar first.
  [[noreturn]] void fail_invalid_type(std::string_view expected);
  // "invalid length {n}, expected {expected}".
  [[noreturn]] void fail_invalid_length(std::size_t n, std::string_view expected) const;
  // The description of the value at the cursor as type errors show it ("null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map"); consumes scalars.
  std::string describe_value();

  // ---- scalars ----
  bool at_null();  // true when the next value is null; consumes it
  std::string read_string_token();  // requires peek() == '"'

  struct Number {
    enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  Number read_number();  // requires peek() to be '-' or a digit

  // ---- containers ----
  // Consumes '[' or '{' and takes one nesting level.
  void open(char bracket);
  // Object members: call after open('{'). Returns false after consuming the closing brace (the
  // level is given back); otherwise reads the key and the colon.
  bool next_key(bool& first, std::string& key);
  // Array elements: call after open('['). Returns false after consuming the closing bracket.
  bool next_element(bool& first);

  // An externally tagged value: an object with exactly one member. open_tagged_object consumes
  // '{', the member name and the colon and returns the name; close_tagged_object consumes the
  // closing brace after the member's value ("expected value" when a second member follows).
  std::string open_tagged_object();
  void close_tagged_object();

  // Reads and discards one well-formed value.
  void skip_value();
  // After the document: only whitespace may follow.
  void finish();

 private:
  [[noreturn]] void fail_pos(std::string message, std::size_t end) const;
  void expect_literal(std::string_view rest);
  void close_level() noexcept { ++budget_; }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::size_t key_end_ = 0;
  unsigned budget_ = kJsonNestingBudget;
};

// How a record field behaves when it is missing: required in both forms, defaulted in both, or
// defaulted in the object form but needed in the positional (array) form.
enum class FieldRule : std::uint8_t { Required, Default, DefaultInObjectOnly };

struct RecordField {
  std::string_view name;
  FieldRule rule;
  // A second key that names the same field (empty: none); a repeat through it counts as a
  // repeat of the field and is refused naming `name`.
  std::string_view alias = {};
};

// What a positional record with more elements than fields fails with: "trailing characters"
// at the first extra element (the metadata records), or "invalid length {n}, expected {k}
// elements in sequence" after the closing bracket, n counting every element (the documents
// users write, which say how long the list should be).
enum class ExtraElements : std::uint8_t { Trailing, InvalidLength };

// Reads a record given as an object (members in any order, unknown members skipped, a repeated
// field refused at once, the first missing required field refused after the brace) or as a
// positional array. `read_field(i)` reads the value of field i. Any other value fails with
// "invalid type: {}, expected struct {name}".
void read_record(JsonReader& r, std::string_view name, std::span<const RecordField> fields,
                 const std::function<void(std::size_t)>& read_field,
                 ExtraElements extra = ExtraElements::Trailing);

// The object form alone, the reader standing on '{': as read_record, except that a member
// naming no field goes to `unknown(key)`, which must read its value.
void read_record_object(JsonReader& r, std::span<const RecordField> fields,
                        const std::function<void(std::size_t)>& read_field,
                        const std::function<void(std::string key)>& unknown);

// A data-less enumeration value: a string naming the variant, or an object whose single member
// names it and holds null. Returns the variant's index in `names`.
std::size_t read_unit_variant(JsonReader& r, std::span<const std::string_view> names);
// "unknown variant `{}`, expected {}" with the names listed as the reader lists them.
std::string unknown_variant_message(std::string_view given,
                                    std::span<const std::string_view> names);

// A JSON object read entry by entry; later entries with the same key replace earlier ones (the
// callback decides how). Fails with expectation "a map" for other values.
void read_map_entries(JsonReader& r, const std::function<void(std::string key)>& read_value);
// A JSON array read element by element. Fails with expectation "a sequence".
void read_seq_elements(JsonReader& r, const std::function<void()>& read_element);
// A two-element array (a tuple); expectation "a tuple of size 2".
void read_pair(JsonReader& r, const std::function<void()>& first,
               const std::function<void()>& second);

}  // namespace tovlex
