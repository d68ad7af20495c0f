// The gate of a skill (`applies_when`): conditions under which the skill is offered. Read from
// an already parsed YAML value, strictly: only values the YAML parser typed as strings are
// strings, null means absent, tags are disregarded.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tovlex::quillet {

struct YamlValue;

struct GraphPropertyCheck {
  std::string node_type;
  std::string prop_name;
  bool operator==(const GraphPropertyCheck&) const = default;
};

struct AppliesWhen {
  std::optional<std::vector<std::string>> graph_has_node_type;
  std::optional<GraphPropertyCheck> graph_has_property;
  std::optional<std::string> tool_registered;
  std::optional<std::string> extension_enabled;
  bool operator==(const AppliesWhen&) const = default;
};

// A refusal of the gate reader: "unknown field `tool`, expected one of ...",
// "missing field `prop_name`", "invalid type: integer `5`, expected a string", ...
struct GateError {
  std::string message;
};

// Reads a gate from a mapping (a null value reads as the empty gate). Throws GateError.
AppliesWhen read_applies_when(const YamlValue& value);

}  // namespace tovlex::quillet
