/*
 * Parses a small subset of JSON Schema into ParamSchema and validates JSON values against the
 * result. Parsing recurses through properties and items, returns the first fault with its path,
 * and ends by running the validator on the schema's own enum members and default. Validation
 * instead appends its findings to a list shared by the whole recursion. Both sides use the same
 * number ordering and value equality, which compare integers and floats without rounding, so a
 * value means the same in a schema as in an argument.
 */
#include "engine/recipes/param_schema.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/datatypes/debug_quote.h"
#include "engine/datatypes/value_json.h"
#include "engine/session/query_defaults.h"

namespace tovlex::recipes {

namespace {

using json = nlohmann::json;
using ParseResult = std::variant<ParamSchema, std::string>;

// Declared ahead because items_path calls it and it calls items_path in turn.
ParseResult parse_schema(const json& schema, const std::string& path);

// This list decides what a schema may contain, and its order is the order in which
// supported_schema_keywords prints them.
constexpr std::string_view kSchemaKeywords[] = {
    "type",     "properties", "required", "items",    "enum",                 "minimum",
    "maximum",  "minItems",   "maxItems", "additionalProperties", "description", "default"};

// The lookup by name walks this table, so a type missing here could not be parsed even if
// schema_type_name knew it.
constexpr SchemaType kAllTypes[] = {SchemaType::Null,   SchemaType::Boolean, SchemaType::Object,
                                    SchemaType::Array,  SchemaType::Number,  SchemaType::Integer,
                                    SchemaType::String};

// Kept unsigned so that it can be compared with a uint64 value without a sign conversion.
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool is_keyword(std::string_view key) {
  return std::find(std::begin(kSchemaKeywords), std::end(kSchemaKeywords), key) !=
         std::end(kSchemaKeywords);
}

std::optional<SchemaType> schema_type_from_name(std::string_view name) {
  for (SchemaType t : kAllTypes) {
    if (schema_type_name(t) == name) return t;
  }
  return std::nullopt;
}

bool is_json_integer(const json& v) { return v.is_number_integer(); }  // signed or unsigned

// A float gives false, even a whole one such as 3.0; bound_problem depends on that.
bool in_signed_range(const json& v) {
  return v.is_number_unsigned() ? v.get<std::uint64_t>() <= kI64Max : v.is_number_integer();
}

// 128 bits hold both the signed and the unsigned 64-bit range, so -1 and 18446744073709551615
// compare correctly. The value must be a JSON integer.
__int128 json_integer_wide(const json& v) {
  if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
  return static_cast<__int128>(v.get<std::int64_t>());
}

// With a NaN both tests fail and the result would be equivalent, so callers sort NaN out first.
template <class T>
std::partial_ordering order_of(T a, T b) {
  if (a < b) return std::partial_ordering::less;
  if (b < a) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

// An integer against a float, exactly: the float's integral part is compared as a 128-bit
// integer, its fraction breaks a tie.
std::partial_ordering integer_vs_float(__int128 i, double f) {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
  // Converting a double outside the 128-bit range to __int128 is undefined, so these are answered
  // before the cast. The integer came from 64 bits and is surely on the inner side.
  if (f >= kTwo127) return std::partial_ordering::less;
  if (f <= -kTwo127) return std::partial_ordering::greater;
  const double whole = std::trunc(f);
  const auto w = static_cast<__int128>(whole);
  if (i != w) return order_of(i, w);
  // Here the integer equals the truncated float and the sign of the rest decides. For 3 against
  // 3.5 the rest is 0.5, so 3 is less; for -3 against -3.5 it is -0.5, so -3 is greater.
  const double fraction = f - whole;
  if (fraction > 0) return std::partial_ordering::less;
  if (fraction < 0) return std::partial_ordering::greater;
  return std::partial_ordering::equivalent;
}

std::string type_names_text(const std::set<SchemaType>& types) {
  std::string out;
  for (SchemaType t : types) {
    if (!out.empty()) out += " | ";
    out += schema_type_name(t);
  }
  return out;
}

bool matches_type(SchemaType t, const json& v) {
  switch (t) {
    case SchemaType::Null: return v.is_null();
    case SchemaType::Boolean: return v.is_boolean();
    case SchemaType::Object: return v.is_object();
    case SchemaType::Array: return v.is_array();
    case SchemaType::Number: return v.is_number();
    case SchemaType::String: return v.is_string();
    // A whole float counts as an integer: 3.0 matches, 3.5 does not.
    case SchemaType::Integer: {
      if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kI64Max;
      if (v.is_number_integer()) return true;
      if (!v.is_number_float()) return false;
      const double f = v.get<double>();
      constexpr double kTwo63 = 9223372036854775808.0;
      // The upper limit is exclusive because 2^63 is one more than the largest signed value, while
      // -2^63 is itself representable and so included.
      return std::isfinite(f) && std::trunc(f) == f && f >= -kTwo63 && f < kTwo63;
    }
  }
  return false;
}

// The value checks a parsed schema runs on its own enum members and default: the integer range
// first, then the schema itself. The first problem's message, if any.
std::optional<std::string> own_value_problem(const ParamSchema& schema, const json& value,
                                             const std::string& path, bool check_enum) {
  std::vector<params::IntRangeProblem> range;
  params::check_json_int_range(value, path, range);
  if (!range.empty()) return range.front().message;
  std::vector<ParamError> errors;
  validate_param_schema(schema, value, path, check_enum, errors);
  if (!errors.empty()) return errors.front().message;
  return std::nullopt;
}

// minimum or maximum (`key`) of the schema at `path`; nothing when it is acceptable.
std::optional<std::string> bound_problem(const json& bound, const std::string& path,
                                         std::string_view key, const std::set<SchemaType>& types) {
  if (!bound.is_number()) return fmt::format("{}.{} must be a number", path, key);
  if (in_signed_range(bound)) return std::nullopt;
  // For integer without number, each float bound is refused, including 3.0, although a value of
  // 3.0 matches type integer. When number is also listed, a bound of 1.5 is fine.
  if (types.contains(SchemaType::Integer) && !types.contains(SchemaType::Number)) {
    return fmt::format("{}.{} must be an exact signed 64-bit integer for type integer", path, key);
  }
  // What remains after this line is an unsigned integer above the signed maximum, for example
  // 9223372036854775808 under type number.
  if (bound.is_number_float()) return std::nullopt;
  return fmt::format("{}.{} integer is outside Tovlex's exact signed 64-bit range", path, key);
}

// A non-negative JSON integer. Documents read from text hold them unsigned; documents built from
// query values hold them signed, and a count of 3 means the same either way.
std::optional<std::uint64_t> item_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  // Negative integers and floats end up here, so minItems of 3.0 is refused.
  return std::nullopt;
}

}  // namespace

std::string_view schema_type_name(SchemaType t) noexcept {
  switch (t) {
    case SchemaType::Null: return "null";
    case SchemaType::Boolean: return "boolean";
    case SchemaType::Object: return "object";
    case SchemaType::Array: return "array";
    case SchemaType::Number: return "number";
    case SchemaType::Integer: return "integer";
    case SchemaType::String: return "string";
  }
  return "";
}

std::string_view param_error_kind_name(ParamErrorKind kind) noexcept {
  switch (kind) {
    case ParamErrorKind::Missing: return "missing";
    case ParamErrorKind::Unknown: return "unknown";
    case ParamErrorKind::WrongType: return "wrong_type";
    case ParamErrorKind::IntegerRange: return "integer_range";
    case ParamErrorKind::Enum: return "enum";
    case ParamErrorKind::Minimum: return "minimum";
    case ParamErrorKind::Maximum: return "maximum";
    case ParamErrorKind::MinItems: return "min_items";
    case ParamErrorKind::MaxItems: return "max_items";
  }
  return "";
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    append_debug_quote(out, names[i]);
  }
  out += "]";
  return out;
}

std::string supported_schema_keywords() {
  return quoted_name_list(std::vector<std::string>(std::begin(kSchemaKeywords), std::end(kSchemaKeywords)));
}

// Both values must be numbers. A NaN on either side gives unordered, which is neither less,
// greater nor equivalent.
std::partial_ordering json_number_order(const json& a, const json& b) {
  const bool a_int = is_json_integer(a);
  const bool b_int = is_json_integer(b);
  // Two integers never pass through double, where 9007199254740993 and 9007199254740992 would
  // become the same number.
  if (a_int && b_int) return order_of(json_integer_wide(a), json_integer_wide(b));
  if (!a_int && !b_int) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    if (std::isnan(x) || std::isnan(y)) return std::partial_ordering::unordered;
    return order_of(x, y);
  }
  if (a_int) return integer_vs_float(json_integer_wide(a), b.get<double>());
  // The helper takes the integer first, so the operands are swapped and the answer is turned round
  // afterwards. Equivalent and unordered read the same both ways.
  const std::partial_ordering reversed = integer_vs_float(json_integer_wide(b), a.get<double>());
  if (reversed == std::partial_ordering::less) return std::partial_ordering::greater;
  if (reversed == std::partial_ordering::greater) return std::partial_ordering::less;
  return reversed;
}

// Numbers are equal by value whatever their JSON kind, so 1 equals 1.0, also inside arrays and
// objects. The library's own comparison would convert a mixed integer and float pair to double and
// could round.
bool json_value_equal(const json& a, const json& b) {
  if (a.is_number() && b.is_number()) {
    return json_number_order(a, b) == std::partial_ordering::equivalent;
  }
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_value_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object() && b.is_object()) {
    // With equal sizes, finding each key of one object in the other proves that neither has an
    // extra key.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto found = b.find(it.key());
      if (found == b.end() || !json_value_equal(it.value(), *found)) return false;
    }
    return true;
  }
  if (a.type() != b.type()) return false;
  return a == b;
}

// The element schema is held through a shared pointer to const, so copies of the outer schema
// share it and must not expect to change it.
std::variant<std::shared_ptr<const ParamSchema>, std::string> items_path(const std::string& path,
                                                                        const json& items) {
  ParseResult parsed = parse_schema(items, path + ".items");
  if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
  return std::make_shared<const ParamSchema>(std::move(std::get<ParamSchema>(parsed)));
}

// Parsing has to enter here. The depth is tested once for the whole document, nested defaults and
// enum values included, and parse_schema then recurses without a counter of its own.
ParseResult recipe_parameters_schema(const json& schema, const std::string& path) {
  // Parsing, equality and the range check recurse once per level; a hostile document (a
  // catalogue file, a manifest) nested a million levels deep would otherwise exhaust the stack.
  if (json_nesting_depth(schema, kMaxJsonValueDepth) > kMaxJsonValueDepth) {
    return fmt::format("{} nests deeper than {} levels", path, kMaxJsonValueDepth);
  }
  return parse_schema(schema, path);
}

namespace {

// Works in three stages: each keyword by itself, then the rules between keywords, then the
// schema's own values. The later stages rely on `out` being filled by the earlier ones.
ParseResult parse_schema(const json& schema, const std::string& path) {
  const std::string& P = path;
  if (!schema.is_object()) return fmt::format("{} must be a schema mapping", P);

  std::vector<std::string> unsupported;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    if (!is_keyword(it.key())) unsupported.push_back(it.key());
  }
  if (!unsupported.empty()) {
    std::sort(unsupported.begin(), unsupported.end());
    return fmt::format("{} uses unsupported JSON Schema keywords {}", P,
                       quoted_name_list(unsupported));
  }
  // Gives null only for an absent key. A key that is present with a JSON null still gives a
  // pointer, so "items": null is a fault and not an omission.
  auto member = [&](std::string_view key) -> const json* {
    auto it = schema.find(key);
    return it == schema.end() ? nullptr : &*it;
  };

  if (const json* d = member("description"); d && !d->is_string()) {
    return fmt::format("{}.description must be a string", P);
  }

  ParamSchema out;
  const json* type = member("type");
  if (type == nullptr) return fmt::format("{}.type is required", P);
  // A single name and an array of names are brought to one list, so the checks below exist once.
  std::vector<std::string> names;
  if (type->is_string()) {
    names.push_back(type->get<std::string>());
  } else if (type->is_array()) {
    if (type->empty()) return fmt::format("{}.type array must not be empty", P);
    for (const json& t : *type) {
      if (!t.is_string()) return fmt::format("{}.type array must contain strings", P);
    }
    for (const json& t : *type) names.push_back(t.get<std::string>());
  } else {
    return fmt::format("{}.type must be a string or non-empty string array", P);
  }
  for (const std::string& name : names) {
    std::optional<SchemaType> t = schema_type_from_name(name);
    if (!t) {
      return fmt::format("{}.type: unsupported JSON Schema type {}", P, debug_quote(name));
    }
    if (!out.types.insert(*t).second) {
      return fmt::format("{}.type contains duplicate type {}", P, debug_quote(name));
    }
  }

  const json* properties = member("properties");
  if (properties != nullptr) {
    if (!properties->is_object()) return fmt::format("{}.properties must be a mapping", P);
    for (auto it = properties->begin(); it != properties->end(); ++it) {
      // The path grows with each level, so a fault deep inside names its exact place, and the
      // child's message is passed up unchanged.
      ParseResult child = parse_schema(it.value(), fmt::format("{}.properties.{}", P, it.key()));
      if (auto* message = std::get_if<std::string>(&child)) return std::move(*message);
      out.properties.emplace(it.key(), std::move(std::get<ParamSchema>(child)));
    }
  }

  const json* required = member("required");
  if (required != nullptr) {
    if (!required->is_array()) return fmt::format("{}.required must be an array of strings", P);
    for (const json& r : *required) {
      if (!r.is_string() || r.get_ref<const std::string&>().empty()) {
        return fmt::format("{}.required must contain non-empty strings", P);
      }
      const std::string& name = r.get_ref<const std::string&>();
      if (!out.required.insert(name).second) {
        return fmt::format("{}.required contains duplicate property {}", P, debug_quote(name));
      }
    }
  }

  const json* additional = member("additionalProperties");
  // Without the keyword the optional stays empty, which the validator treats as permission for
  // undeclared properties.
  if (additional != nullptr) {
    if (!additional->is_boolean()) {
      return fmt::format("{}.{} must be a boolean", P, "additionalProperties");
    }
    out.additional_properties = additional->get<bool>();
  }

  const json* items = member("items");
  if (items != nullptr) {
    auto parsed = items_path(P, *items);
    if (auto* message = std::get_if<std::string>(&parsed)) return std::move(*message);
    out.items = std::move(std::get<std::shared_ptr<const ParamSchema>>(parsed));
  }

  const json* enumeration = member("enum");
  if (enumeration != nullptr) {
    if (!enumeration->is_array() || enumeration->empty()) {
      return fmt::format("{}.enum must be a non-empty array", P);
    }
    std::vector<json> values;
    for (const json& v : *enumeration) {
      // Compared by value, so [1, 1.0] is refused as a duplicate.
      for (const json& earlier : values) {
        if (json_value_equal(earlier, v)) {
          return fmt::format("{}.enum contains duplicate value {}", P, v.dump());
        }
      }
      values.push_back(v);
    }
    out.enum_values = std::move(values);
  }

  for (std::string_view key : {std::string_view("minimum"), std::string_view("maximum")}) {
    const json* bound = member(key);
    if (bound == nullptr) continue;
    // Which bounds are acceptable depends on the types, so "type" must have been parsed before
    // this.
    if (auto problem = bound_problem(*bound, P, key, out.types)) return std::move(*problem);
    (key == "minimum" ? out.minimum : out.maximum) = *bound;
  }

  for (std::string_view key : {std::string_view("minItems"), std::string_view("maxItems")}) {
    const json* count = member(key);
    if (count == nullptr) continue;
    std::optional<std::uint64_t> n = item_count(*count);
    if (!n) return fmt::format("{}.{} must be a non-negative integer", P, key);
    (key == "minItems" ? out.min_items : out.max_items) = *n;
  }

  const bool object = out.types.contains(SchemaType::Object);
  const bool array = out.types.contains(SchemaType::Array);
  // Tests the presence of the keyword and not its content, so even an empty "properties" is
  // refused without type object.
  if ((properties || required || additional) && !object) {
    return fmt::format("{} uses object keywords without type object", P);
  }
  if (items && !array) return fmt::format("{}.items requires type array", P);
  if ((out.min_items || out.max_items) && !array) {
    return fmt::format("{} uses minItems/maxItems without type array", P);
  }
  if ((out.minimum || out.maximum) && !out.types.contains(SchemaType::Number) &&
      !out.types.contains(SchemaType::Integer)) {
    return fmt::format("{} uses minimum/maximum without type number or integer", P);
  }

  // Checked after the properties are parsed; otherwise each required name would look unknown.
  std::vector<std::string> unknown;
  for (const std::string& name : out.required) {
    if (!out.properties.contains(name)) unknown.push_back(name);
  }
  if (!unknown.empty()) {
    return fmt::format("{}.required names unknown properties {}", P, quoted_name_list(unknown));
  }

  if (out.minimum && out.maximum &&
      json_number_order(*out.minimum, *out.maximum) == std::partial_ordering::greater) {
    return fmt::format("{}.minimum must not exceed maximum", P);
  }
  if (out.min_items && out.max_items && *out.min_items > *out.max_items) {
    return fmt::format("{}.minItems must not exceed maxItems", P);
  }

  // A null default is still a default, and it has to pass the type check below like any other.
  if (const json* d = member("default")) out.default_value = *d;

  if (out.enum_values) {
    for (std::size_t i = 0; i < out.enum_values->size(); ++i) {
      // Enum members must satisfy the type and the bounds: with type integer and minimum 1, an
      // enum of [0, 1] fails at its first member.
      if (auto problem = own_value_problem(out, (*out.enum_values)[i],
                                           fmt::format("{}.enum[{}]", P, i), false)) {
        return std::move(*problem);
      }
    }
  }
  if (out.default_value) {
    // Runs last because the default is also held against the enum, whose members have been checked
    // by now.
    if (auto problem = own_value_problem(out, *out.default_value, P + ".default", true)) {
      return std::move(*problem);
    }
  }
  return out;
}

}  // namespace

// Adds to `errors` without clearing it. Nested values are checked with `check_enum` on, whatever
// the caller passed for the outer value.
void validate_param_schema(const ParamSchema& schema, const json& value, const std::string& path,
                           bool check_enum, std::vector<ParamError>& errors) {
  // An empty set accepts any type, though parse_schema does not produce one.
  if (!schema.types.empty()) {
    const bool any = std::any_of(schema.types.begin(), schema.types.end(),
                                 [&](SchemaType t) { return matches_type(t, value); });
    if (!any) {
      errors.push_back({path,
                        fmt::format("{} must have type {}", path, type_names_text(schema.types)),
                        ParamErrorKind::WrongType});
      // A value of the wrong type gets this one error, since its bounds, items and properties
      // would say nothing useful. The later checks do not return, so 7 against enum [1, 2] and
      // maximum 5 gives two errors.
      return;
    }
  }
  if (check_enum && schema.enum_values) {
    const bool member = std::any_of(schema.enum_values->begin(), schema.enum_values->end(),
                                    [&](const json& e) { return json_value_equal(e, value); });
    if (!member) {
      errors.push_back({path, fmt::format("{} is not one of the allowed enum values", path),
                        ParamErrorKind::Enum});
    }
  }
  // The checks from here on follow the kind of the value, not the declared types. Under ["string",
  // "number"] with a minimum, a string passes and only a number is compared.
  if (value.is_number()) {
    if (schema.minimum &&
        json_number_order(value, *schema.minimum) == std::partial_ordering::less) {
      errors.push_back({path, fmt::format("{} is below minimum", path), ParamErrorKind::Minimum});
    }
    if (schema.maximum &&
        json_number_order(value, *schema.maximum) == std::partial_ordering::greater) {
      errors.push_back({path, fmt::format("{} exceeds maximum", path), ParamErrorKind::Maximum});
    }
  }
  if (value.is_array()) {
    if (schema.min_items && value.size() < *schema.min_items) {
      errors.push_back({path, fmt::format("{} has fewer than {} items", path, *schema.min_items),
                        ParamErrorKind::MinItems});
    }
    if (schema.max_items && value.size() > *schema.max_items) {
      errors.push_back({path, fmt::format("{} has more than {} items", path, *schema.max_items),
                        ParamErrorKind::MaxItems});
    }
    if (schema.items) {
      for (std::size_t i = 0; i < value.size(); ++i) {
        // The index becomes part of the path, as in $.ids[2], so a caller can tell which element
        // failed.
        validate_param_schema(*schema.items, value[i], fmt::format("{}[{}]", path, i), true,
                              errors);
      }
    }
  }
  if (value.is_object()) {
    for (const std::string& name : schema.required) {
      // Presence alone counts here; a null is judged by the property's own schema in the loop
      // below.
      if (!value.contains(name)) {
        const std::string at = fmt::format("{}.{}", path, name);
        errors.push_back({at, fmt::format("{} is required", at), ParamErrorKind::Missing});
      }
    }
    for (auto it = value.begin(); it != value.end(); ++it) {
      const std::string at = fmt::format("{}.{}", path, it.key());
      auto property = schema.properties.find(it.key());
      if (property != schema.properties.end()) {
        validate_param_schema(property->second, it.value(), at, true, errors);
      } else if (schema.additional_properties == false) {
        // Reached only when additionalProperties is explicitly false.
        errors.push_back({at, fmt::format("{} is not an allowed property", at),
                          ParamErrorKind::Unknown});
      }
    }
  }
}

}  // namespace tovlex::recipes
