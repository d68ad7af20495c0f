// Node types with their sizes, read from the type index without visiting the nodes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/graph/storage/type_index.h"

namespace tovlex {

class DirGraph;

// The engine's own node types (skills and query recipes), left out of user-facing counts.
inline constexpr std::string_view kSkillNodeType = "TovlexSkill";
inline constexpr std::string_view kRecipeNodeType = "TovlexRecipe";

struct TypeIndexEntry {
  std::string name;
  NodeList nodes;
};

// Every type the index holds, once: the in-memory buckets first, then the types of the loaded
// index file that no bucket holds and that are not shadowed. Each level is listed in name order,
// so the listing is the same in every process.
std::vector<TypeIndexEntry> type_index_entries_all(const TypeIndex& index);

// 0 for fewer than 16 top-level user types (not internal, no parent type), 1 for 16 to 200,
// 2 for 201 to 5000, 3 above.
int user_type_scale(const DirGraph& graph);

// The backend's node count less the nodes of the internal types (0 rather than below).
std::uint64_t count_user_nodes(const DirGraph& graph);

// Every node type name the graph knows, once each and in no particular order: the types of the
// type index and the types with recorded metadata (declared or recorded types without nodes).
std::vector<std::string> collect_node_type_names(const DirGraph& graph);

// collect_node_type_names without the two internal types, order kept. Every user-facing listing
// of node types (db.labels, the Python node_types getters, repr counts) reads this one.
std::vector<std::string> node_type_names(const DirGraph& graph);

// The refusal of a node type the graph does not hold, "Node type '{name}' {missing}", and when
// a type the graph holds is close to the name, ". Did you mean '{type}'?" after it.
std::string missing_node_type_text(const DirGraph& graph, std::string_view name,
                                   std::string_view missing = "not found");

}  // namespace tovlex
