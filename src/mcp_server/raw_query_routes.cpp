/*
 * Puts a check in front of a tool handler: it reads the request's raw line from the context's
 * extensions and answers with an error result, leaving the wrapped handler uncalled, when that
 * text has a problem. The server hands over the registered handler and takes back the wrapped one,
 * so a tool has to be inserted before it can be wrapped. A separate helper searches the same raw
 * text for a repeated argument name.
 */
#include "mcp_server/raw_query_routes.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "engine/param/raw_json.h"
#include "quillet/response_budget.h"

namespace tovlex::mcp_server {

quillet::ToolHandler raw_query_route(quillet::ToolHandler inner, std::vector<std::string> key_path) {
  auto path = std::make_shared<const std::vector<std::string>>(std::move(key_path));
  return [inner = std::move(inner), path](const quillet::ToolCall& call,
                                          quillet::RequestContext& ctx) -> quillet::ToolResult {
    const RawRequestLine* raw =
        ctx.extensions == nullptr ? nullptr : ctx.extensions->get<RawRequestLine>();
    if (raw == nullptr || !raw->text) return inner(call, ctx);
    if (const auto problem = params_from_json_text(*raw->text, *path)) {
      return quillet::ToolResult{quillet::text_tool_result_json(problem->message(), true)};
    }
    // The parameter check goes first because its message describes the problem. This general text
    // is left for a line that passed the check although its decoded arguments hold 0 in place of a
    // number.
    if (raw->rescanned) {
      return quillet::ToolResult{quillet::text_tool_result_json(std::string(kLossyDecodingText), true)};
    }
    return inner(call, ctx);
  };
}

void wrap_raw_query_route(quillet::McpServer& server, std::string_view name,
                          std::vector<std::string> key_path) {
  server.wrap_tool_handler(name, [&](quillet::ToolHandler inner) {
    // Captures by reference and moves key_path out, so the callback has to run before this
    // function returns, and no more than once.
    return raw_query_route(std::move(inner), std::move(key_path));
  });
}

std::optional<std::string> repeated_argument_field(const std::string* raw_line,
                                                   std::initializer_list<std::string_view> fields) {
  if (raw_line == nullptr) return std::nullopt;
  static const std::vector<std::string> kArgumentsPath = {"params", "arguments"};
  std::optional<std::string> repeated = find_repeated_key(*raw_line, kArgumentsPath);
  if (!repeated || std::find(fields.begin(), fields.end(), *repeated) == fields.end()) {
    return std::nullopt;
  }
  return repeated;
}

}  // namespace tovlex::mcp_server
