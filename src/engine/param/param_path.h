// What goes wrong when JSON query parameters become values, and where: the failure kinds with
// their fixed phrases, and the JSON path that names the offending value.
//
// Paths start with "$"; each step inwards appends "[3]" for an array position, ".name" for a
// key of ASCII letters, digits and "_", and ["..."] (the key as a JSON string literal) for any
// other key: $.limit, $.ids[3], $["x y"].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovlex {

enum class ParamDecodeKind : std::uint8_t {
  IntegerOutOfRange = 0,
  FloatOutOfRange = 1,
  InvalidTaggedValue = 2,
};

// The phrase printed after the path: "integer is outside the signed 64-bit range", ...
std::string_view param_decode_phrase(ParamDecodeKind kind) noexcept;

// One step of a JSON path: an object key (decoded UTF-8) or an array position.
class JsonPathSegment {
 public:
  static JsonPathSegment key(std::string k) { return JsonPathSegment(std::move(k), 0, false); }
  static JsonPathSegment index(std::uint64_t i) { return JsonPathSegment({}, i, true); }

  bool is_index() const noexcept { return is_index_; }
  // Only for keys.
  const std::string& key_name() const noexcept { return key_; }
  // Only for positions.
  std::uint64_t position() const noexcept { return index_; }

  bool operator==(const JsonPathSegment&) const = default;

 private:
  JsonPathSegment(std::string k, std::uint64_t i, bool is_index)
      : key_(std::move(k)), index_(i), is_index_(is_index) {}
  std::string key_;
  std::uint64_t index_;
  bool is_index_;
};

// Appends one step in the path syntax.
void append_path_key(std::string& out, std::string_view key);
void append_path_index(std::string& out, std::uint64_t index);
void append_path_segment(std::string& out, const JsonPathSegment& segment);

// The failure of turning JSON query parameters into values.
struct ParamDecodeError {
  std::string path;  // starts with "$"
  ParamDecodeKind kind = ParamDecodeKind::InvalidTaggedValue;

  // "Query parameter {path} {phrase}", as the front ends print it.
  std::string message() const;

  bool operator==(const ParamDecodeError&) const = default;
};

}  // namespace tovlex
