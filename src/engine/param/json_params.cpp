/*
 * Turns a parsed JSON tree into query parameter values. The recursive work sits in convert, which
 * params_from_json calls once for each member and json_to_param_value calls on a single value. A
 * $duration payload goes through duration_from_json, which can also be called alone. When a nested
 * value fails, the containers around it record one step each on the way out, and params_from_json
 * reverses those steps into a path that begins with the parameter name.
 */
#include "engine/param/json_params.h"

#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/datatypes/date_parse.h"
#include "engine/datatypes/prop_map.h"
#include "engine/util/error.h"
#include "engine/util/stack.h"

namespace tovlex {

namespace {

using nlohmann::json;

// Unsigned, so that a large value is compared before it is cast: 9223372036854775808 is one above
// this bound and would turn negative as a signed integer.
constexpr std::uint64_t kMaxInt64AsUnsigned =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// An integer member of a "$duration" payload within [min, max]; floats (1.0 too), strings and
// every other kind are refused.
std::optional<std::int64_t> duration_component(const json& v, std::int64_t min,
                                               std::int64_t max) {
  std::int64_t n;
  // The unsigned test has to come first, because is_number_integer is also true for unsigned
  // numbers and would read a value above the signed maximum as a negative one.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > kMaxInt64AsUnsigned) return std::nullopt;
    n = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    n = v.get<std::int64_t>();
  } else {
    return std::nullopt;
  }
  if (n < min || n > max) return std::nullopt;
  return n;
}

// Expects a tag that is_tag accepts: whatever is not one of the first two is read as a duration.
// An empty result means that the payload was refused.
std::optional<Value> tagged_value(const std::string& tag, const json& payload) {
  if (tag == "$date") {
    if (!payload.is_string()) return std::nullopt;
    const cypher::DateParseResult parsed =
        cypher::parse_date_string(payload.get_ref<const std::string&>());
    if (!parsed) return std::nullopt;
    return Value::date_time(parsed.date().date);
  }
  if (tag == "$datetime") {
    if (!payload.is_string()) return std::nullopt;
    const auto ts = cypher::parse_datetime_utc(payload.get_ref<const std::string&>());
    if (!ts) return std::nullopt;
    return Value::timestamp(*ts);
  }
  // "$duration"
  const auto d = duration_from_json(payload);
  if (!d) return std::nullopt;
  return Value::duration(*d);
}

bool is_tag(const std::string& key) noexcept {
  return key == "$date" || key == "$datetime" || key == "$duration";
}

// Converts `j` into `out`; on failure fills `fail` (its context gains one step per container
// level on the way out) and returns false.
bool convert(const json& j, Value& out, ParamValueFailure& fail) {
  switch (j.type()) {
    case json::value_t::null:
      out = Value::null();
      return true;
    case json::value_t::boolean:
      out = Value::boolean(j.get<bool>());
      return true;
    case json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u > kMaxInt64AsUnsigned) {
        fail.kind = ParamDecodeKind::IntegerOutOfRange;
        return false;
      }
      out = Value::int64(static_cast<std::int64_t>(u));
      return true;
    }
    case json::value_t::number_integer:
      out = Value::int64(j.get<std::int64_t>());
      return true;
    case json::value_t::number_float:
      // The double is taken as it is. Integer text beyond the unsigned 64-bit range, such as
      // 18446744073709551616, is already a float in the parsed tree and ends up here, so only a
      // check of the raw text can report it.
      out = Value::float64(j.get<double>());
      return true;
    case json::value_t::string:
      out = Value::string(j.get_ref<const std::string&>());
      return true;
    case json::value_t::array:
      // Arrays and objects nest as deep as the client likes; deep levels move to a bigger stack.
      return ensure_stack([&] {
        ValueList list;
        list.reserve(j.size());
        std::uint64_t index = 0;
        for (const json& element : j) {
          Value v;
          if (!convert(element, v, fail)) {
            // The innermost container pushes first. For [[0, 18446744073709551615]] the inner
            // array adds 1 and the outer one adds 0, so the context reads 1, 0 and the path, built
            // in reverse, ends in [0][1].
            fail.context.push_back(JsonPathSegment::index(index));
            return false;
          }
          list.push_back(std::move(v));
          ++index;
        }
        out = Value::list(std::move(list));
        return true;
      });
    case json::value_t::object:
      // A tag counts only as the sole key. With a second member beside "$date" the object becomes
      // an ordinary map that keeps "$date" as a key, while a lone tag with a bad payload is
      // refused and never falls back to a map.
      if (j.size() == 1 && is_tag(j.begin().key())) {
        std::optional<Value> v = tagged_value(j.begin().key(), j.begin().value());
        if (!v) {
          // No step is added for the tag, so the path stops at the tagged object: a parameter p
          // holding {"$date": 5} is reported as $.p.
          fail.kind = ParamDecodeKind::InvalidTaggedValue;
          return false;
        }
        out = std::move(*v);
        return true;
      }
      return ensure_stack([&] {
        std::vector<PropEntry> entries;
        entries.reserve(j.size());
        // The object's members come in ascending key order, so the first failure met is the
        // one whose key sorts first.
        for (const auto& [key, member] : j.items()) {
          Value v;
          if (!convert(member, v, fail)) {
            fail.context.push_back(JsonPathSegment::key(key));
            return false;
          }
          entries.push_back(PropEntry{key, std::move(v)});
        }
        out = Value::map(std::move(entries));
        return true;
      });
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  // Neither comes out of parsing JSON text; only a tree built by hand can hold them.
  TOVLEX_CHECK(false, "query parameter JSON holds a binary or discarded value");
  return false;
}

}  // namespace

std::optional<Duration> duration_from_json(const json& j) {
  if (!j.is_object()) return std::nullopt;
  constexpr auto kI32Min = std::numeric_limits<std::int32_t>::min();
  constexpr auto kI32Max = std::numeric_limits<std::int32_t>::max();
  constexpr auto kI64Min = std::numeric_limits<std::int64_t>::min();
  constexpr auto kI64Max = std::numeric_limits<std::int64_t>::max();
  Duration d;
  for (const auto& [key, v] : j.items()) {
    if (key == "months") {
      const auto n = duration_component(v, kI32Min, kI32Max);
      if (!n) return std::nullopt;
      // The range check has already refused anything a 32-bit field cannot hold, such as
      // 2147483648, so this cast loses nothing.
      d.months = static_cast<std::int32_t>(*n);
    } else if (key == "days") {
      const auto n = duration_component(v, kI32Min, kI32Max);
      if (!n) return std::nullopt;
      d.days = static_cast<std::int32_t>(*n);
    } else if (key == "seconds") {
      const auto n = duration_component(v, kI64Min, kI64Max);
      if (!n) return std::nullopt;
      d.seconds = *n;
    } else {
      // One unknown key refuses the whole payload, so a misspelt unit is not silently read as 0.
      return std::nullopt;
    }
  }
  return d;
}

std::variant<Value, ParamValueFailure> json_to_param_value(const json& j) {
  Value out;
  ParamValueFailure fail;
  if (!convert(j, out, fail)) return fail;
  return out;
}

// The outer object is always the parameter map, even when its only key looks like a tag: {"$date":
// "2024-02-29"} gives a parameter named $date that holds a string.
std::variant<ParamMap, ParamDecodeError> params_from_json(const json& object) {
  // The request shape is the client's doing, so a wrong one is an argument error, not a bug.
  if (!object.is_object()) {
    throw EngineError::invalid_argument("Query parameters must be a JSON object");
  }
  ParamMap params;
  params.reserve(object.size());
  for (const auto& [name, member] : object.items()) {
    Value v;
    ParamValueFailure fail;
    if (!convert(member, v, fail)) {
      ParamDecodeError err;
      err.kind = fail.kind;
      err.path = "$";
      // The name is added here because convert sees only the member's value and its context starts
      // below it.
      append_path_key(err.path, name);
      for (auto it = fail.context.rbegin(); it != fail.context.rend(); ++it) {
        append_path_segment(err.path, *it);
      }
      return err;
    }
    params.insert_or_assign(name, std::move(v));
  }
  return params;
}

}  // namespace tovlex
