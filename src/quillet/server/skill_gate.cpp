/*
 * Turns the parsed YAML value of a skill's gate into an AppliesWhen and refuses with a GateError
 * whatever does not fit. read_applies_when walks the mapping through read_entries, which vets a
 * key before a callback picks the field by name and passes the value to the reader for its type.
 * The first misfit ends the read, and the record is returned only at the end, so a caller gets a
 * whole gate or an exception.
 */
#include "quillet/server/skill_gate.h"

#include <fmt/format.h>

#include "quillet/server/yaml_value.h"

namespace tovlex::quillet {
namespace {

[[noreturn]] void invalid_type(const YamlValue& v, std::string_view expected) {
  throw GateError{fmt::format("invalid type: {}, expected {}", yaml_found_description(v), expected)};
}

std::string read_text(const YamlValue& raw) {
  const YamlValue& v = raw.untagged();
  if (!v.is_string()) invalid_type(v, "a string");
  return v.text;
}

std::vector<std::string> read_text_list(const YamlValue& raw) {
  const YamlValue& v = raw.untagged();
  if (!v.is_sequence()) invalid_type(v, "a sequence");
  // An empty sequence gives an empty vector, so `graph_has_node_type: []` sets the field, unlike
  // null.
  std::vector<std::string> out;
  for (const YamlValue& item : v.items) out.push_back(read_text(item));
  return out;
}

// Runs `on_key` for each entry of a mapping, refusing repeated keys; non-string keys are
// described as they were found.
template <class OnKey>
void read_entries(const YamlValue& map, OnKey&& on_key) {
  std::vector<std::string> seen;
  for (const auto& [raw_key, value] : map.entries) {
    const YamlValue& key = raw_key.untagged();
    if (!key.is_string()) invalid_type(key, "a field name");
    // A repeat is refused even when its value is equal, and before on_key sees it.
    for (const std::string& s : seen) {
      if (s == key.text) throw GateError{fmt::format("duplicate field `{}`", key.text)};
    }
    seen.push_back(key.text);
    on_key(key.text, value);
  }
}

GraphPropertyCheck read_property_check(const YamlValue& raw) {
  const YamlValue& v = raw.untagged();
  if (!v.is_mapping()) invalid_type(v, "struct GraphPropertyCheck");
  std::optional<std::string> node_type;
  std::optional<std::string> prop_name;
  read_entries(v, [&](const std::string& key, const YamlValue& value) {
    if (key == "node_type") {
      node_type = read_text(value);
    } else if (key == "prop_name") {
      prop_name = read_text(value);
    } else {
      throw GateError{fmt::format("unknown field `{}`, expected `node_type` or `prop_name`", key)};
    }
  });
  // Checked after the loop because the keys may come in either order. Null is not absence here:
  // `prop_name: ~` reaches read_text and is refused as no string.
  if (!node_type) throw GateError{"missing field `node_type`"};
  if (!prop_name) throw GateError{"missing field `prop_name`"};
  return {std::move(*node_type), std::move(*prop_name)};
}

}  // namespace

AppliesWhen read_applies_when(const YamlValue& raw) {
  const YamlValue& v = raw.untagged();
  AppliesWhen out;
  if (v.is_null()) return out;
  if (!v.is_mapping()) invalid_type(v, "struct AppliesWhen");
  read_entries(v, [&](const std::string& key, const YamlValue& value) {
    // Null only skips the store; the key must still be a known one, so `foo: ~` is refused.
    const bool absent = value.untagged().is_null();
    if (key == "graph_has_node_type") {
      if (!absent) out.graph_has_node_type = read_text_list(value);
    } else if (key == "graph_has_property") {
      if (!absent) out.graph_has_property = read_property_check(value);
    } else if (key == "tool_registered") {
      if (!absent) out.tool_registered = read_text(value);
    } else if (key == "extension_enabled") {
      if (!absent) out.extension_enabled = read_text(value);
    } else {
      throw GateError{fmt::format(
          "unknown field `{}`, expected one of `graph_has_node_type`, `graph_has_property`, "
          "`tool_registered`, `extension_enabled`",
          key)};
    }
  });
  return out;
}

}  // namespace tovlex::quillet
