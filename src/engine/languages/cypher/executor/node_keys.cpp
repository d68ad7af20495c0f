/*
 * Gathers the names in one ordered set: the built-ins, then the stored names, then the loader's
 * aliases, then the declared names of a columnar type. Each later step looks at what the set
 * already holds, so a name listed earlier is not read again. An alias or declared name gets in
 * only when its value on this node is not Null.
 */
#include "engine/languages/cypher/executor/node_keys.h"

#include "engine/graph/dir_graph/dir_graph.h"
#include "engine/languages/cypher/executor/node_reads.h"

namespace tovlex::cypher {

namespace {

// The loader's source name of the id or title column, listed while the node has that value.
void add_alias_key(const FieldAliasMap& aliases, const std::string& type_name, const Value& value,
                   NodeKeySet& keys) {
  if (aliases.empty()) return;
  auto it = aliases.find(type_name);
  if (it == aliases.end()) return;
  const std::string& alias = it->second;
  if (alias == "id" || alias == "type" || alias == "title") return;
  if (keys.contains(alias) || value.is_null()) return;
  keys.insert(alias);
}

}  // namespace

void add_key_if_present(const NodeView& view, const DirGraph& graph, NodeKeySet& keys,
                        std::string_view name) {
  if (is_reserved_property_name(name) || keys.contains(name)) return;
  // This is the full read of the property, so a name can pass without being stored: "name" on a
  // node that has only a title reads as that title.
  if (node_property_with_aliases(view, name, graph).is_null()) return;
  keys.emplace(name);
}

std::vector<std::string> node_keys(const NodeView& view, const DirGraph& graph) {
  const std::string& type_name = graph.interner.resolve(view.record->node_type);
  NodeKeySet keys{"id", "title", "type"};

  // A columnar record whose type has no column store holds no properties to list.
  const bool columnar = view.record->is_columnar();
  bool unnamed_key = false;
  // For a columnar record without a store the flag stays false, so the short list of declared
  // names below is still tried.
  if (!columnar || view.store != nullptr)
    unnamed_key = view.collect_property_names(keys, graph.interner);

  add_alias_key(*graph.title_field_aliases, type_name, view.title(), keys);
  add_alias_key(*graph.id_field_aliases, type_name, view.id(), keys);

  if (columnar) {
    auto declared = graph.node_type_metadata->find(type_name);
    if (declared != graph.node_type_metadata->end()) {
      const TextMap& names = declared->second;
      if (unnamed_key) {
        // Some stored names were lost; the declared names stand in for them.
        for (const auto& [name, kind] : names) add_key_if_present(view, graph, keys, name);
      } else {
        auto add_declared = [&](std::string_view name) {
          // The declaration is checked before the read because some names answer on every node:
          // "label" reads as the type's name, and would otherwise be listed even where the type
          // never declares it.
          if (names.contains(std::string(name))) add_key_if_present(view, graph, keys, name);
        };
        for (std::string_view alias : {"name", "type", "node_type", "label"}) add_declared(alias);
        auto spatial = graph.spatial_configs.find(type_name);
        if (spatial != graph.spatial_configs.end()) {
          const SpatialConfig& config = spatial->second;
          add_declared("location");
          add_declared("geometry");
          for (const auto& [point, fields] : config.points) add_declared(point);
          for (const auto& [shape, field] : config.shapes) add_declared(shape);
        }
      }
    }
  }
  return {keys.begin(), keys.end()};
}

}  // namespace tovlex::cypher
