// The raw query parameter check that guards every query tool.
//
// A JSON reader turns 2^64 into a float and refuses 1e999, after which nobody can tell the client
// which parameter was at fault, or the tool silently runs with a different number. So before a
// query tool runs, its route rereads the request's raw line (attached by the stdio transport)
// and refuses the call with a precise message when a parameter under the tool's key path cannot
// be taken exactly. The wrapped handler then never runs, so nothing is executed.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp_server/raw_stdio.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

inline constexpr std::string_view kLossyDecodingText =
    "query parameters could not be decoded losslessly";

// The key path of `cypher_query`'s parameters inside a raw tools/call line.
inline const std::vector<std::string>& cypher_query_param_path() {
  static const std::vector<std::string> path = {"params", "arguments", "params"};
  return path;
}

// The first key of the call's arguments object that the raw tools/call line repeats, when it
// is one of `fields` (a JSON reader keeps only the last of repeated keys). None without a raw
// line.
std::optional<std::string> repeated_argument_field(const std::string* raw_line,
                                                   std::initializer_list<std::string_view> fields);

// A handler that checks the raw line under `key_path` and then calls `inner` with the very
// same call and context, returning its result unchanged. Without a raw line (a call that did
// not come through the stdio transport) `inner` runs at once.
quillet::ToolHandler raw_query_route(quillet::ToolHandler inner, std::vector<std::string> key_path);

// Replaces the handler of the registered tool `name` by raw_query_route over it; nothing when
// no tool of that name is registered.
void wrap_raw_query_route(quillet::McpServer& server, std::string_view name,
                          std::vector<std::string> key_path);

}  // namespace tovlex::mcp_server
