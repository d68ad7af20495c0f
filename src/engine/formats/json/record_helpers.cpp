#include "engine/formats/json/record_helpers.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/datatypes/format.h"
#include "engine/formats/codec/compact.h"
#include "engine/formats/json/json_reader.h"

namespace tovlex {

namespace {

template <std::size_t N>
std::size_t index_of(const std::string_view (&names)[N], std::string_view key) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == key) return i;
  return N;
}

std::string describe_content(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case T::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case T::number_float:
      return fmt::format("floating point `{}`", format_float_type_error(v.get<double>()));
    case T::string: return "string";
    case T::binary: return "byte array";
    case T::array: return "sequence";
    case T::object: return "map";
  }
  return "value";
}

}  // namespace

std::size_t calendar_field_index(std::string_view key) noexcept {
  static constexpr std::string_view kNames[] = {"type",          "start",           "end",
                                                "next_edge",     "in_month_edge",   "in_quarter_edge",
                                                "in_year_edge",  "links"};
  return index_of(kNames, key);
}

std::size_t chain_field_index(std::string_view key) noexcept {
  static constexpr std::string_view kNames[] = {"from", "group_by", "order_by", "edge"};
  return index_of(kNames, key);
}

std::string read_content_string(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (content.is_binary()) {
    const auto& bytes = content.get_binary();
    std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (!binary_codec::is_utf8(s))
      throw JsonContentError("invalid value: byte array, expected a string");
    return std::string(s);
  }
  throw JsonContentError(
      fmt::format("invalid type: {}, expected a string", describe_content(content)));
}

std::map<std::string, nlohmann::json> read_content_json_map(
    std::span<const std::pair<nlohmann::json, nlohmann::json>> entries) {
  std::map<std::string, nlohmann::json> out;
  for (const auto& [k, v] : entries) out[read_content_string(k)] = copy_json_value(v);
  return out;
}

nlohmann::json copy_json_value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::number_integer: {
      std::int64_t i = v.get<std::int64_t>();
      if (i < 0) return nlohmann::json(i);
      return nlohmann::json(static_cast<std::uint64_t>(i));
    }
    case T::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& e : v) out.push_back(copy_json_value(e));
      return out;
    }
    case T::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [k, e] : v.items()) out[k] = copy_json_value(e);
      return out;
    }
    default: return v;
  }
}

}  // namespace tovlex
