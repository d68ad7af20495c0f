/*
 * Reads go straight to the graph's backend, while writes run as statements through the session
 * layer. The text reader and the key search both build on the single-property read, and no
 * function here pins the backend's reads: the skill store takes that pin around its own lookups.
 */
#include "engine/recipes/store_nodes.h"

#include "engine/datatypes/interned_key.h"
#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/graph/storage/node_view.h"
#include "engine/session/execute.h"
#include "engine/util/utf8.h"

namespace tovlex::recipes {

std::optional<Value> stored_property(const DirGraph& graph, std::uint32_t node,
                                     std::string_view key) {
  std::optional<NodeView> view = graph.backend.node_view(node);
  if (!view) return std::nullopt;
  return property_storage_get(*view, InternedKey::from_name(key));
}

std::string text_property(const DirGraph& graph, std::uint32_t node, std::string_view key) {
  std::optional<Value> v = stored_property(graph, node, key);
  if (!v || v->is_null()) return {};
  if (v->is_string()) return std::string(v->as_str());
  return v->to_display_string();
}

std::vector<std::uint32_t> store_nodes(const DirGraph& graph, std::string_view type) {
  std::optional<NodeList> list = graph.nodes_of_type(type);
  if (!list) return {};
  return list->to_vec();
}

// A linear scan over the type's nodes that stops at the first full match, so a miss costs a read
// of every node. With an empty `keys` the first node of the type matches.
std::optional<std::uint32_t> find_store_node(
    const DirGraph& graph, std::string_view type,
    const std::vector<std::pair<std::string_view, std::string_view>>& keys) {
  for (std::uint32_t node : store_nodes(graph, type)) {
    bool all = true;
    for (const auto& [key, wanted] : keys) {
      std::optional<Value> v = stored_property(graph, node, key);
      // The order matters: presence, then kind, then text, so `as_str` is reached only for a
      // String.
      if (!v || !v->is_string() || v->as_str() != wanted) {
        all = false;
        break;
      }
    }
    if (all) return node;
  }
  return std::nullopt;
}

void run_store_write(DirGraph& graph, std::string_view statement, const ParamMap& params) {
  session::ExecuteOptions options;
  // The options hold only a pointer, so `params` must outlive the call below.
  options.params = &params;
  session::execute_mut(graph, statement, options);
}

bool blank_text(std::string_view text) { return trim_unicode_white_space(text).empty(); }

}  // namespace tovlex::recipes
