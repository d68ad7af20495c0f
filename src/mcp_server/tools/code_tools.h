// The code, exploration and image tools of the graph server: `read_code_source`, `explore` and
// `fetch_images`, with their hand-written definitions, and the tips that point agents on a code
// graph from grep and Cypher towards them.
//
// The tools reach the served graph only through `ServedGraphAccess`: the refresh that runs before
// a tool, a read of the active graph under the served-graph read lock, and the current source
// roots. The server's graph state fills it in; tests fill it with a plain graph.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/server/jsonrpc.h"

namespace tovlex {
class DirGraph;
}

namespace tovlex::quillet {
class McpServer;
}

namespace tovlex::mcp_server {

class GraphState;

using Json = quillet::jsonrpc::Json;

struct ServedGraphAccess {
  // The served graph's refresh before a tool; may be empty.
  std::function<void()> refresh_before_tool;
  // Runs the callable with the active graph (null when none is active) while the served-graph
  // read lock is held; may be empty, which counts as no active graph.
  std::function<void(const std::function<void(const DirGraph*)>&)> read_active_graph;
  // The current source roots; may be empty, which counts as no roots.
  std::function<std::vector<std::string>()> source_roots;

  void refresh() const {
    if (refresh_before_tool) refresh_before_tool();
  }
  std::vector<std::string> roots() const {
    return source_roots ? source_roots() : std::vector<std::string>{};
  }
  // Whether the active graph knows the node type; false without an active graph.
  bool active_graph_knows(std::string_view type) const;
  // A code graph knows the node type "Function", or else "Class" (one locked test each).
  bool serves_code_graph() const;
};

// The access through the server's served-graph state: its refresh, the active graph under the
// `served` read lock, and the roots of `roots` (may be empty).
ServedGraphAccess served_graph_access(const GraphState& state, std::function<std::vector<std::string>()> roots);

// A non-negative integer argument; a negative or fractional number, or a value of another type,
// counts as absent.
std::optional<std::uint64_t> non_negative_integer_arg(const Json& args, std::string_view key);

// The three code and image tools after the core graph tools (`core_tools`, may be empty):
// `read_code_source`, `explore` and `fetch_images` with the caps of `extensions` (the
// manifest's mapping, may be null). `fetch_images` is withdrawn again when there is no source
// root. The configuration error of `extensions.fetch_images` is returned; it stops the start.
std::optional<std::string> tool_definitions(quillet::McpServer& server, const ServedGraphAccess& access,
                                            const Json* extensions,
                                            const std::function<void(quillet::McpServer&)>& core_tools);

Json read_code_source_definition();
Json explore_definition();

// One tool result with a single text block.
Json text_tool_result(std::string text, bool is_error);

}  // namespace tovlex::mcp_server
