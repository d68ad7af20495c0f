#include "mcp_server/tools_allow.h"

#include <variant>

namespace tovlex::mcp_server {

void apply_tools_allow(quillet::McpServer& /*server*/, const std::vector<std::string>& /*allowed*/,
                       bool /*has_recipe_catalogue*/) {}

RawRescanTable build_raw_rescan_table(const quillet::Manifest* manifest, bool has_recipe_catalogue,
                                      const std::vector<std::string>& recipe_tool_names) {
  RawRescanTable table;
  table["cypher_query"] = {"params", "arguments", "params"};
  if (manifest != nullptr) {
    for (const quillet::ToolEntry& entry : manifest->tools) {
      if (const auto* cypher = std::get_if<quillet::CypherToolEntry>(&entry)) {
        table[cypher->name] = {"params", "arguments"};
      }
    }
  }
  if (has_recipe_catalogue) table["run_recipe_query"] = {"params", "arguments", "variables"};
  for (const std::string& name : recipe_tool_names) table[name] = {"params", "arguments"};
  return table;
}

}  // namespace tovlex::mcp_server
