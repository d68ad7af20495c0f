// The parameter documents of recipe queries: a small, strict subset of JSON Schema.
//
// A recipe query declares its $parameters with one JSON-Schema mapping. The parser here turns such
// a mapping into a ParamSchema and refuses everything outside the subset with a message that
// starts with the path of the schema at fault ("parameters.properties.limit.minimum ..."), so a
// user can find the fault in a nested document. validate_param_schema then holds a JSON value
// against a parsed schema and lists every problem, each tagged with the path of the value.
//
// Numbers are compared exactly whatever their JSON representation (unsigned, signed or float):
// 1 equals 1.0, while 9007199254740993 and 9007199254740992.0 differ, which a comparison through
// doubles would miss.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovlex::recipes {

// The seven JSON Schema type names; the enumerator order is the order of a type set.
enum class SchemaType : std::uint8_t { Null, Boolean, Object, Array, Number, Integer, String };

std::string_view schema_type_name(SchemaType t) noexcept;

struct ParamSchema {
  std::set<SchemaType> types;  // never empty
  std::map<std::string, ParamSchema> properties;
  std::set<std::string> required;
  std::optional<bool> additional_properties;
  // Immutable once parsed, so copies of a schema may share it.
  std::shared_ptr<const ParamSchema> items;
  std::optional<std::vector<nlohmann::json>> enum_values;
  std::optional<nlohmann::json> minimum;
  std::optional<nlohmann::json> maximum;
  std::optional<std::uint64_t> min_items;
  std::optional<std::uint64_t> max_items;
  std::optional<nlohmann::json> default_value;
};

// Parses one schema mapping; `path` names it in messages. The message of the first fault
// otherwise.
std::variant<ParamSchema, std::string> recipe_parameters_schema(const nlohmann::json& schema,
                                                                const std::string& path);

// The item schema of the schema at `path`, parsed with the path "{path}.items".
std::variant<std::shared_ptr<const ParamSchema>, std::string> items_path(
    const std::string& path, const nlohmann::json& items);

// Equality of JSON values with exact number comparison across representations.
bool json_value_equal(const nlohmann::json& a, const nlohmann::json& b);

// The exact order of two JSON numbers (unordered only for a NaN float).
std::partial_ordering json_number_order(const nlohmann::json& a, const nlohmann::json& b);

// What went wrong with one value; the numbers are the kinds' wire order.
enum class ParamErrorKind : std::uint8_t {
  Missing = 0,
  Unknown = 1,
  WrongType = 2,
  IntegerRange = 3,
  Enum = 4,
  Minimum = 5,
  Maximum = 6,
  MinItems = 7,
  MaxItems = 8,
};

// "missing", "unknown", "wrong_type", "integer_range", "enum", "minimum", "maximum",
// "min_items", "max_items".
std::string_view param_error_kind_name(ParamErrorKind kind) noexcept;

struct ParamError {
  std::string path;
  std::string message;
  ParamErrorKind kind = ParamErrorKind::WrongType;

  bool operator==(const ParamError&) const = default;
};

// Holds `value` against `schema` and appends every problem found, in the order found. Array
// elements extend `path` with "[i]", object members with ".name". A value of the wrong type is
// not checked any further. `check_enum` switches the enum constraint of `schema` itself on or off
// (nested values are always checked against their enums).
void validate_param_schema(const ParamSchema& schema, const nlohmann::json& value,
                           const std::string& path, bool check_enum,
                           std::vector<ParamError>& errors);

// A bracketed list of quoted texts: ["a", "b"].
std::string quoted_name_list(const std::vector<std::string>& names);

// The keywords a parameter schema may use, as a bracketed list of quoted texts.
std::string supported_schema_keywords();

}  // namespace tovlex::recipes
