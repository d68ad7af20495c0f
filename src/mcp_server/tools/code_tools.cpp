/*
 * Builds the definitions of the code, exploration and image tools and registers them with handlers
 * that reach the graph through one shared `ServedGraphAccess`. A call passes its arguments to the
 * tool's text or result function, adds the current skill hints and wraps the outcome as a tool
 * result. The access built from the server's state takes the read lock anew for each graph read,
 * so nothing obtained from the graph may be kept between reads. Registration runs the core tools
 * first and stops with an error text when the image settings are invalid.
 */
#include "mcp_server/tools/code_tools.h"

#include <shared_mutex>

#include <fmt/format.h>

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/dir_graph/node_type_known.h"
#include "mcp_server/tools/code_source.h"
#include "mcp_server/tools/explore.h"
#include "mcp_server/tools/fetch_images.h"
#include "mcp_server/tools/state.h"
#include "quillet/response_budget.h"
#include "quillet/server/builtin_tools.h"
#include "quillet/server/logging.h"
#include "quillet/server/mcp_server.h"

namespace tovlex::mcp_server {

namespace {

constexpr std::string_view kToolsTarget = "tovlex_mcp_server::tools";

// Listing "null" beside the type lets a client send an explicit null for an optional argument
// instead of leaving it out.
Json nullable_property(std::string_view type, std::string_view description, std::optional<int> minimum = std::nullopt) {
  Json p = {{"type", Json::array({std::string(type), "null"})}, {"description", std::string(description)}};
  // Tests whether a minimum was given, not its value, so a minimum of 0 is still written to the
  // schema.
  if (minimum) p["minimum"] = *minimum;
  return p;
}

Json tool_definition_json(std::string_view name, std::string description, Json properties, Json required) {
  return Json{{"name", std::string(name)},
              {"description", std::move(description)},
              {"inputSchema",
               {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}};
}

// The text, then the skill hints of the tool after a blank line when there are any.
std::string with_skill_hints(const quillet::McpServer& server, std::string_view tool, std::string text) {
  // The hints are looked up on every call, so a later change to them shows without registering the
  // tool again.
  return quillet::append_tool_note(std::move(text), server.skill_hints(tool));
}

}  // namespace

// The closures hold their own copies of `state`, so they do not depend on the caller's reference
// after this returns.
ServedGraphAccess served_graph_access(const GraphState& state, std::function<std::vector<std::string>()> roots) {
  ServedGraphAccess access;
  access.refresh_before_tool = [state] { state.refresh_before_tool(); };
  access.read_active_graph = [state](const std::function<void(const DirGraph*)>& fn) {
    // Held until `fn` returns, so the graph cannot be swapped by a holder of the write lock during
    // the read. The pointer must not be kept after that, and `fn` should not start another read,
    // since locking a shared mutex again on the same thread is undefined.
    std::shared_lock lock(state.served().mu);
    const ServedGraph& served = state.served().value;
    fn(served.has_graph() && served.graph ? &*served.graph : nullptr);
  };
  access.source_roots = std::move(roots);
  return access;
}

// Gives 5 for 5, and nothing for -3, 2.0, "5" or null. Since null reads as absent, an optional
// argument sent as null behaves like one left out.
std::optional<std::uint64_t> non_negative_integer_arg(const Json& args, std::string_view key) {
  const auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Covers non-negative values stored as signed, as happens when the JSON is built in code from a
  // signed integer; the sign is checked before the cast.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// The answer is carried out of the callback in a local, which stays false if there is no graph.
bool ServedGraphAccess::active_graph_knows(std::string_view type) const {
  bool known = false;
  if (!read_active_graph) return false;
  read_active_graph([&](const DirGraph* graph) { known = graph != nullptr && node_type_known(*graph, type); });
  return known;
}

// The second read happens only when "Function" is unknown. The two tests lock separately, so they
// do not form one snapshot of the graph.
bool ServedGraphAccess::serves_code_graph() const {
  return active_graph_knows("Function") || active_graph_knows("Class");
}

Json text_tool_result(std::string text, bool is_error) {
  return quillet::text_tool_result_json(std::move(text), is_error);
}

// Only `qualified_name` is required. The property names must match the keys that
// `read_code_source_text` looks up, because a misspelt key there would just read as absent.
Json read_code_source_definition() {
  Json props = {
      {"qualified_name",
       {{"type", "string"},
        {"description",
         "Fully-qualified entity name to resolve (e.g. 'mypkg.parser.parse_file', 'KnowledgeGraph::cypher')."}}},
      {"node_type", nullable_property("string", "Optional node-type hint when the qualified name is ambiguous (e.g. 'Function', 'Struct').")},
      {"start_line", nullable_property("integer", "Override the entity's start line (1-indexed). Defaults to the entity's defined start.", 0)},
      {"end_line", nullable_property("integer", "Override the entity's end line (1-indexed, inclusive). Defaults to the entity's defined end.", 0)},
      {"grep", nullable_property("string", "Regex pattern to filter lines. Returns matching lines plus context.")},
      {"grep_context", nullable_property("integer", "Lines of context around each grep match (default 2).", 0)},
      {"max_chars", nullable_property("integer", "Cap output size in characters.", 0)},
  };
  return tool_definition_json(
      "read_code_source",
      "Read source code by fully-qualified entity name. Resolves the name through the active graph's "
      "`graph.source()` (which uses the code-graph node attributes), then reads the corresponding file "
      "slice from the configured source root(s). Equivalent to cypher \xE2\x86\x92 graph.source \xE2\x86\x92 "
      "read_source in a single MCP call. Same line-range / grep / max_chars filters as `read_source`.",
      std::move(props), Json::array({"qualified_name"}));
}

Json explore_definition() {
  Json props = {
      {"query",
       {{"type", "string"},
        {"description",
         "Free-text topic. Matched against Function/Class names, signatures, and docstrings \xE2\x80\x94 exact "
         "name matches rank highest. Pass a symbol or a short phrase, not a sentence."}}},
      {"max_entities", nullable_property("integer", "Top N entry points after lexical ranking. Default 10.", 1)},
      {"max_depth", nullable_property("integer", "Hops for the neighborhood traversal. Default 2.", 0)},
      {"include_source", nullable_property("boolean", "Whether to include grouped source slices for the entry points. Default true.")},
  };
  return tool_definition_json(
      "explore",
      "One-call codebase exploration. Lexically ranks Function / Class / Interface nodes against `query`, "
      "takes the top entries, 2-hop traverses CALLS / USES_TYPE / HAS_METHOD / DEFINES / REFERENCES_FN, and "
      "returns a markdown report with entry points, a relationship map, and grouped source slices. Designed "
      "to replace chains of grep + read calls when answering 'how does X work' over a code graph.",
      std::move(props), Json::array({"query"}));
}

// The description is generated from `caps`, so the caps must be settled before the tool is
// registered.
Json fetch_images_definition(const ImageCaps& caps) {
  Json props = {
      {"items",
       {{"type", "array"},
        {"minItems", 1},
        {"items", {{"type", "string"}}},
        {"description",
         "Vault-relative image paths or `Image` node ids (identical under the vault model), e.g. "
         "'img/faults.png'. Absolute paths and `..` segments are refused."}}},
      {"max_bytes", nullable_property("integer", "Lower the per-image byte cap for this call. Cannot raise the server's configured cap.", 1)},
  };
  return tool_definition_json("fetch_images", fetch_images_description(caps), std::move(props), Json::array({"items"}));
}

// Returns nothing on success. On an image configuration error, the core tools, `read_code_source`
// and `explore` are already registered, so the caller must treat the server as not ready.
std::optional<std::string> tool_definitions(quillet::McpServer& server, const ServedGraphAccess& access,
                                            const Json* extensions,
                                            const std::function<void(quillet::McpServer&)>& core_tools) {
  if (core_tools) core_tools(server);
  // One copy of the access, shared by the three handlers and kept alive by them after the caller's
  // object is gone.
  auto shared = std::make_shared<const ServedGraphAccess>(access);
  // The handlers keep this raw pointer to the server they are registered with, so the server must
  // stay at the same address for as long as they can be called.
  quillet::McpServer* srv = &server;
  server.insert_tool({read_code_source_definition(), [shared, srv](const quillet::ToolCall& call, quillet::RequestContext&) {
                        std::string text = read_code_source_text(call.arguments, *shared);
                        return quillet::ToolResult{text_tool_result(with_skill_hints(*srv, "read_code_source", std::move(text)), false)};
                      }});
  server.insert_tool({explore_definition(), [shared, srv](const quillet::ToolCall& call, quillet::RequestContext&) {
                        std::string text = explore_text(call.arguments, *shared);
                        return quillet::ToolResult{text_tool_result(with_skill_hints(*srv, "explore", std::move(text)), false)};
                      }});
  // Holds either the caps or the error text. The error leaves before `fetch_images` is inserted,
  // so that tool never runs with unusable caps.
  std::variant<ImageCaps, std::string> caps = image_caps_from_extensions(extensions);
  if (auto* failure = std::get_if<std::string>(&caps)) return std::move(*failure);
  const ImageCaps image_caps = std::get<ImageCaps>(caps);
  server.insert_tool({fetch_images_definition(image_caps), [shared, srv, image_caps](const quillet::ToolCall& call,
                                                                                   quillet::RequestContext&) {
                        Json result = fetch_images_result(call.arguments, image_caps, shared->roots());
                        // The hints go into the last content block, which relies on
                        // `fetch_images_result` returning a non-empty `content` that ends in a
                        // text block, for failures too.
                        Json& last = result["content"].back();
                        last["text"] = with_skill_hints(*srv, "fetch_images", last["text"].get<std::string>());
                        return quillet::ToolResult{std::move(result)};
                      }});
  // Checked once, at registration. A root that appears later does not bring the tool back by
  // itself, whereas a tool that stays registered asks for the roots on every call.
  if (access.roots().empty()) {
    server.remove_tool("fetch_images");
    quillet::log::event(quillet::log::Level::Info, kToolsTarget, "fetch_images registered but disabled",
                        {{"reason", "no source root: images are served from the vault root or `source_root`"}});
  }
  return std::nullopt;
}

}  // namespace tovlex::mcp_server
