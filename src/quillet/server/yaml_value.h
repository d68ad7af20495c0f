// A parsed YAML value with the kinds the framework's readers distinguish: null, boolean, integer,
// floating point, string, sequence, mapping and tagged value. Scalars are typed the way the YAML
// core schema types plain scalars (quoted scalars are always strings) and keep their text, so
// messages can show a value as written and keys can become JSON text.
//
// The YAML library stays inside yaml_value.cpp; readers work on this tree.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tovlex::quillet {

struct YamlValue {
  enum class Kind : std::uint8_t { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  Kind kind = Kind::Null;
  bool boolean = false;
  // Integers that fit neither 64-bit form are floating point.
  bool is_unsigned = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;  // a string's text, a scalar as written, a tag's name (without "!")
  std::vector<YamlValue> items;                             // a sequence
  std::vector<std::pair<YamlValue, YamlValue>> entries;     // a mapping, in document order
  std::unique_ptr<YamlValue> inner;                         // a tagged value

  YamlValue() = default;
  YamlValue(const YamlValue& other);
  YamlValue& operator=(const YamlValue& other);
  YamlValue(YamlValue&&) noexcept = default;
  YamlValue& operator=(YamlValue&&) noexcept = default;

  bool is_null() const { return kind == Kind::Null; }
  bool is_string() const { return kind == Kind::String; }
  bool is_mapping() const { return kind == Kind::Mapping; }
  bool is_sequence() const { return kind == Kind::Sequence; }
  bool is_bool() const { return kind == Kind::Bool; }

  // The value with any tags looked through.
  const YamlValue& untagged() const;

  // The value of the entry whose key is the plain string `key` (exact, case-sensitive), or null
  // when there is none. A tagged key is not matched.
  const YamlValue* find(std::string_view key) const;
};

// Reads `text` as at most one YAML document. An empty text, or one of comments only, gives an
// empty mapping. Aliases are expanded, and merge keys (`<<: *defaults`, `<<: [*a, *b]`) resolved
// into the mappings that hold them (see yaml_merge.h). Throws YamlError on a syntax error, on
// more than one document, on a mapping that repeats a key, on a merge of anything but maps and
// on a document whose aliases expand past the reader's bound or nest without end.
YamlValue parse_yaml_document(std::string_view text);

struct YamlError {
  std::string message;
};

// What is wrong with a document nested past the reader's limit of `limit` levels, noticed near
// `line` (1-based): "is nested too deeply (...)", to follow what names the document.
std::string yaml_nested_too_deeply_text(int limit, int line);

// The text of a number or boolean key in canonical form ("true", "1", "1.5").
std::string yaml_scalar_key_text(const YamlValue& v);

// "String(\"Lazy\")", "Number(5)", "Bool(true)", "Null", "Sequence", "Mapping", "Tagged(!x)":
// how messages show an offending value.
std::string yaml_debug_notation(const YamlValue& v);

// How the typed readers describe a found value: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string yaml_found_description(const YamlValue& v);

// A text shown in double quotes with backslash escapes for quotes, backslashes and control
// characters, as messages show text values.
std::string quote_text(std::string_view text);
// Texts shown as ["a", "b"].
std::string quote_list(const std::vector<std::string>& texts);

}  // namespace tovlex::quillet
