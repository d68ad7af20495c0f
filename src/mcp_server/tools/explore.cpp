/*
 * Turns the JSON arguments of one `explore` call into digest options and runs the digest on the
 * active graph, answering a missing query or graph with plain text.
 */
#include "mcp_server/tools/explore.h"

#include <cstdint>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex::mcp_server {

explore::ExploreOptions explore_options_from_args(const Json& args) {
  explore::ExploreOptions options;
  options.max_entities = non_negative_integer_arg(args, "max_entities").value_or(10);
  options.max_depth = non_negative_integer_arg(args, "max_depth").value_or(2);
  options.source_budget = explore::kExploreSourceBudget;
  // The graph's file paths are read inside the server's source roots only.
  options.read_current_directory = false;
  const auto it = args.find("include_source");
  // Only a real boolean counts: the string "false" leaves source on.
  options.include_source = it != args.end() && it->is_boolean() ? it->get<bool>() : true;
  return options;
}

std::string explore_text(const std::optional<Json>& arguments, const ServedGraphAccess& access) {
  const Json args = arguments && arguments->is_object() ? *arguments : Json::object();
  const auto query = args.find("query");
  if (query == args.end() || !query->is_string()) return "explore: missing required argument `query`.";
  const std::string text = query->get<std::string>();
  const explore::ExploreOptions options = explore_options_from_args(args);
  const std::vector<std::string> roots = access.roots();
  // Comes after the query check, so a malformed call causes no refresh, and before the graph is
  // read.
  access.refresh();
  std::optional<std::string> digest;
  if (access.read_active_graph) {
    access.read_active_graph([&](const DirGraph* graph) {
      // The digest is built inside the callback, where the graph pointer is handed over. A null
      // graph leaves it empty, as a missing callback does, and both get the answer below.
      if (graph != nullptr) digest = explore::explore_digest(*graph, text, options, roots);
    });
  }
  if (!digest) {
    return "explore: no graph is currently active. Load a graph with `cypher_query` or build one "
           "first.";
  }
  return std::move(*digest);
}

}  // namespace tovlex::mcp_server
