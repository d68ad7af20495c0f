// The response-options argument in tool listings: every listed tool gains an optional argument
// that carries its ResponseOptions, a note in its description, and, when it declares an output
// schema, an alternative that admits a preview answer.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tovlex::quillet {

using Json = nlohmann::json;

// The name of a tool's response-options argument: "_response", with "_" appended while the
// tool's own input schema has a property of that name.
std::string response_option_key(const Json& input_schema);

// The listed form of a tool definition (an MCP tool object with "name", "description",
// "inputSchema" and optionally "outputSchema"). Works on a copy: the router's definitions and
// their cached schemas never change.
Json decorate_listed_tool(const Json& definition);

}  // namespace tovlex::quillet
