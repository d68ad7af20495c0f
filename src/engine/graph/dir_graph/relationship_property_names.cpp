#include "engine/graph/dir_graph/relationship_property_names.h"

#include <algorithm>
#include <set>

#include "engine/graph/dir_graph/dir_graph.h"

namespace tovlex {

std::optional<std::vector<std::string>> relationship_property_names(const DirGraph& graph,
                                                                    std::string_view type,
                                                                    std::uint64_t max_edges) {
  if (!graph.connection_type_metadata->contains(std::string(type))) return std::nullopt;
  const InternedKey key = InternedKey::from_name(type);
  PinGuard pin = graph.backend.pin_reads();
  ScratchReads scratch(graph.backend.innermost());
  std::set<std::uint64_t> seen;
  std::vector<std::string> names;
  bool any = false;
  std::uint64_t read = 0;
  EdgeIndexIter edges = graph.backend.edge_indices();
  while (std::optional<std::uint32_t> e = edges.next()) {
    if (++read > max_edges) return std::nullopt;
    const EdgeData* record = graph.backend.edge_record(*e);
    if (record != nullptr && record->connection_type == key) {
      any = true;
      for (const auto& [k, v] : record->properties)
        if (seen.insert(k.as_u64()).second)
          if (const std::string* name = graph.interner.find(k)) names.push_back(*name);
    }
    scratch.drop();
  }
  if (!any) return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tovlex
