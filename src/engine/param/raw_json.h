// A check on the raw text of a JSON request for numbers that cannot be decoded losslessly.
//
// A JSON reader turns 18446744073709551616 into a float and 1e999 into an error or an infinity,
// after which nobody can tell the client which parameter was at fault. This scanner reads the
// raw text once, without building a tree, and names the first such number by its JSON path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/param/param_path.h"

namespace tovlex {

// Maximum nesting of arrays and objects the scanner follows; deeper text is not checked.
inline constexpr int kRawJsonMaxDepth = 127;

// Finds the first number at or below `pattern` that lies outside the signed 64-bit integer
// range (integer text) or the finite 64-bit float range (any other number), and returns its
// path with kind IntegerOutOfRange or FloatOutOfRange.
//
// `pattern` lists the keys leading to the checked place; the element "[]" matches any array
// position. The returned path covers the pattern's positions ("[2]") but not its keys, then
// the full path below it: with the pattern {"arguments", "params"} a bad number at
// arguments.params.limit is reported as $.limit.
//
// When an object repeats a key, the later value replaces the earlier one, as a JSON reader
// would do, so findings under the earlier value are forgotten.
//
// Returns nothing when all numbers fit, and also when the text is not one well-formed JSON
// document (malformed, nested more than kRawJsonMaxDepth deep, or holding a key that does not
// decode): the JSON reader reports those itself.
std::optional<ParamDecodeError> find_lossy_number(std::string_view text,
                                                  const std::vector<std::string>& pattern);

// Everything find_lossy_number reports, and also a tagged value ({"$date": ...},
// {"$datetime": ...}, {"$duration": {...}}) strictly below `key_path` whose payload the query
// parameter reader refuses (kind InvalidTaggedValue). The first finding in text order wins; a
// tagged value whose payload holds an unrepresentable number is reported as that number. The
// object at `key_path` itself is the parameter map, never a tagged value. This is the check
// that query tools run on a request's raw text before its decoded parameters are used.
std::optional<ParamDecodeError> params_from_json_text(std::string_view text,
                                                      const std::vector<std::string>& key_path);

// The first key that the object at `object_path` (keys, "[]" for any array position) repeats,
// in text order. A JSON reader keeps the last value of a repeated key without a word; a record
// reader that must refuse a duplicate field asks the raw text. Nothing when the text is not one
// well-formed document or the object repeats no key.
std::optional<std::string> find_repeated_key(std::string_view text,
                                             const std::vector<std::string>& object_path);

// The grammar walk behind find_lossy_number, for callers that act on the numbers themselves
// (the MCP transport rewrites the ones no reader can take). It follows the JSON grammar over
// one document with nothing but whitespace after it, nested at most kRawJsonMaxDepth deep, and
// reports every number at or below the pattern (an empty pattern matches every number).
class RawJsonWalk {
 public:
  RawJsonWalk(std::string_view text, const std::vector<std::string>& pattern)
      : in_(text), pattern_(pattern) {}
  virtual ~RawJsonWalk() = default;

  // False when the text is not one well-formed document, or holds a key that does not decode.
  bool run();

 protected:
  // A number at or below the pattern: its text, which starts at byte `offset` of the input.
  virtual void on_number(std::string_view token, std::size_t offset, bool integer) = 0;
  // A key that its object already had, before the walk enters its value.
  virtual void on_repeated_key(const std::string& key) {}
  // An object at or below the pattern, once it is closed: its text (which starts at byte
  // `offset` of the input), how many distinct keys it has and its first key. path() is the
  // object's own.
  virtual void on_object(std::string_view text, std::size_t offset, std::size_t keys,
                         const std::string& first_key) {}
  // The keys and positions leading to the current value.
  const std::vector<JsonPathSegment>& path() const noexcept { return path_; }
  const std::vector<std::string>& pattern() const noexcept { return pattern_; }

 private:
  void skip_whitespace() noexcept;
  bool eat(char c) noexcept;
  bool eat_literal(std::string_view word) noexcept;
  bool scan_string(std::string_view& body) noexcept;
  bool scan_number();
  bool under_pattern() const noexcept;
  bool scan_value(int depth);
  bool scan_array(int depth);
  bool scan_object(int depth);

  std::string_view in_;
  std::size_t pos_ = 0;
  const std::vector<std::string>& pattern_;
  std::vector<JsonPathSegment> path_;
};

// Whether a number token with a fraction or an exponent reads as an infinite double: its
// magnitude lies beyond the largest finite one (numbers that merely underflow do not count).
bool float_token_overflows(std::string_view token) noexcept;

}  // namespace tovlex
